#include "term/workers.h"

#include <algorithm>
#include <utility>

#include "term/msg.h"

namespace term {

WorkerPool::WorkerPool(std::size_t maxWorkers) : maxWorkers_(std::max<std::size_t>(maxWorkers, 1)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(Job job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(job));
  // An idle worker takes it; a new worker only when the queue holds more than the idle ones
  // will take, and the cap allows.
  if (queue_.size() > idle_ && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this](std::stop_token st) { work(st); });
    threadsStarted_.fetch_add(1);
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::work(std::stop_token stop) {
  detail::SetCurrentStopToken(&stop);
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      const bool got = cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idle_;
      if (!got || stopped_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    jobsRun_.fetch_add(1);
    job();
  }
  detail::SetCurrentStopToken(nullptr);
}

void WorkerPool::Stop() {
  std::deque<Job> dropped;  // let go outside the lock: what a job holds may take a while to end
  {
    std::lock_guard lock(mu_);
    if (stopped_ && workers_.empty()) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  // No worker is added once stopped_ is set, so the vector is ours to walk.
  for (auto& w : workers_) w.request_stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

}  // namespace term
