// The event loop's worker threads, on which the commands that may block run (network requests).
//
// Workers are started when a command finds none idle, up to a cap, and then reused until the pool
// stops; a command that finds all of them busy at the cap waits in a queue and runs, first come
// first served, on the next worker to come free. Commands are expected to end (a network request
// ends at its time-out), so a queued one is run in the end. Each command sees the stop token of
// its worker through term::CurrentStopToken(); Stop requests a stop on all of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace term {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(std::size_t maxWorkers);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, or a new one below the cap, or queues it for the next one free.
  // Does nothing once the pool has stopped. A job must not throw.
  void Submit(Job job);
  // Asks every running job to stop, drops the queued ones (never started) and joins the workers.
  // No thread of the pool is left afterwards. Safe to call more than once.
  void Stop();

  std::uint64_t ThreadsStarted() const { return threadsStarted_.load(); }
  std::uint64_t JobsRun() const { return jobsRun_.load(); }

 private:
  void work(std::stop_token stop);

  const std::size_t maxWorkers_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::vector<std::jthread> workers_;  // grows under mu_ until stopped_; joined by Stop
  std::size_t idle_ = 0;               // workers waiting for a job
  bool stopped_ = false;
  std::atomic<std::uint64_t> threadsStarted_{0};
  std::atomic<std::uint64_t> jobsRun_{0};
};

}  // namespace term
