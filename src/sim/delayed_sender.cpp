#include "sim/delayed_sender.h"

#include <algorithm>

namespace sim {

DelayedSender::DelayedSender(int latencyMs, int jitterMs, std::uint64_t seed)
    : latency_(std::max(0, latencyMs)), jitterMs_(std::max(0, jitterMs)), rng_(seed) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

DelayedSender::~DelayedSender() { Stop(); }

bool DelayedSender::Post(Work work) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || held_.size() < kMaxHeld; });
  if (stopped_) return false;
  auto delay = std::chrono::duration_cast<Clock::duration>(latency_);
  if (jitterMs_ > 0) delay += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, jitterMs_)(rng_));
  // A unit never overtakes the one before it: the link keeps the order of one connection.
  lastDue_ = std::max(lastDue_, Clock::now() + delay);
  held_.push_back(Unit{lastDue_, std::move(work)});
  ++posted_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

bool DelayedSender::Drain() {
  std::unique_lock lock(mu_);
  const std::uint64_t until = posted_;
  cv_.wait(lock, [&] { return stopped_ || sent_ >= until; });
  return sent_ >= until;
}

void DelayedSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  {
    // Every caller returns only once the thread has ended (no unit is going out any more).
    std::lock_guard join(joinMu_);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard lock(mu_);
  held_.clear();
}

void DelayedSender::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !stopped_) {
    if (held_.empty()) {
      cv_.wait(lock, st, [&] { return stopped_ || !held_.empty(); });
      continue;
    }
    const Clock::time_point due = held_.front().due;
    if (Clock::now() < due) {
      // A unit posted meanwhile is due no earlier than this one: only a stop ends the wait early.
      cv_.wait_until(lock, st, due, [&] { return stopped_; });
      continue;
    }
    Work work = std::move(held_.front().work);
    held_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for a waiting Post
    work();
    lock.lock();
    ++sent_;
    cv_.notify_all();  // a waiting Drain
  }
}

}  // namespace sim
