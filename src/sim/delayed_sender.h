// The send path of a connection that emulates a WAN link (Options::latencyMs, jitterMs): each
// unit handed to it goes out on the sender's own thread once its time has come, so the thread
// that handed it on goes back to reading and answering at once, and requests in flight
// overlap as on a real long link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

namespace sim {

class DelayedSender {
 public:
  using Clock = std::chrono::steady_clock;
  // What goes out at a unit's time; runs on the sender's thread.
  using Work = std::function<void()>;

  // Units to be held back: their number, past which Post waits for room (the pipe is full).
  static constexpr std::size_t kMaxHeld = 4096;

  // Every unit waits latencyMs plus a uniformly random 0..jitterMs (drawn from `seed`), and
  // never goes out before a unit posted earlier.
  DelayedSender(int latencyMs, int jitterMs, std::uint64_t seed);
  ~DelayedSender();  // Stop()
  DelayedSender(const DelayedSender&) = delete;
  DelayedSender& operator=(const DelayedSender&) = delete;

  // Holds `work` back until its time. Waits while kMaxHeld units are held; false when the
  // sender was stopped (the work is dropped).
  bool Post(Work work);
  // Waits until every unit posted so far has gone out; false when the sender was stopped first.
  bool Drain();
  // Ends the thread and waits for it (a unit going out is finished first); units not yet out
  // are dropped. Any thread, any number of times.
  void Stop();

 private:
  struct Unit {
    Clock::time_point due;
    Work work;
  };
  void run(std::stop_token st);

  const std::chrono::milliseconds latency_;
  const int jitterMs_;
  std::mt19937_64 rng_;  // guarded by mu_

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Unit> held_;  // in due order (each due no earlier than the one before)
  Clock::time_point lastDue_{};
  std::uint64_t posted_ = 0, sent_ = 0;
  bool stopped_ = false;
  std::mutex joinMu_;    // one Stop joins the thread at a time
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace sim
