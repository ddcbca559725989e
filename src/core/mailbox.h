// A one-slot mailbox: the stand-in for a channel that holds one item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

template <typename T>
class Mailbox {
 public:
  // Puts v in the slot if it is empty and the mailbox is open; never blocks.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || item_.has_value()) return false;
      item_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits until an item arrives, the mailbox is closed, or the deadline passes.
  template <typename Clock, typename Dur>
  std::optional<T> receiveUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return item_.has_value() || closed_; });
    return takeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> d) {
    return receiveUntil(std::chrono::steady_clock::now() + d);
  }

  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return item_.has_value() || closed_; });
    return takeLocked();
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Wakes every waiter; later sends fail. An item already in the slot can still be taken.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out;
    if (item_.has_value()) {
      out.emplace(std::move(*item_));
      item_.reset();
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> item_;
  bool closed_ = false;
};

}  // namespace core
