// The event loop's mailbox for what background work hands over besides a command's one answer:
// transfer reports, the stages of a connection, a listing's progress, changes of link state.
//
// Producers post from any thread. The mailbox is bounded: a producer that finds it full waits
// until the loop has taken messages, so a flood of reports is held back at the connection (whose
// receive thread reads the next PDU only after the report was handed over) instead of queueing
// without bound. No thread waits on it: the loop awaits it (waitInboxCmd, a term::Await), the
// mailbox keeps the loop's wake and the producer that posts next calls it, which queues the wake
// into the loop's channel; the loop then takes everything that has arrived, Update handles those
// messages and awaits the mailbox again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "term/msg.h"

namespace trelvik {

class inbox {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit inbox(std::size_t capacity = kDefaultCapacity);

  // Waits while the mailbox is full. False when it is closed (the message is dropped).
  bool post(term::Msg msg);
  // Waits for at least one message and takes up to `max`, oldest first. Empty when the mailbox
  // was closed or `stop` was requested.
  std::vector<term::Msg> take(std::size_t max, std::stop_token stop);
  // Takes up to `max` without waiting. With nothing there it keeps `wake` (in place of one kept
  // before) and returns nullopt; the next post or close calls it once, on the poster's thread.
  // Empty when the mailbox is closed.
  std::optional<std::vector<term::Msg>> poll(std::size_t max, std::function<void()> wake);
  // Takes what is there without waiting (tests).
  std::vector<term::Msg> drain();
  // Drops what is queued and releases every waiting producer and taker; later posts fail.
  void close();
  bool closed() const;

 private:
  std::vector<term::Msg> takeLocked(std::size_t max);  // with mu_ held

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<term::Msg> queue_;
  int waiting_ = 0;  // posters and takers inside a wait on cv_
  std::function<void()> wake_;  // the loop's, until the next post
  bool closed_ = false;
};

using inboxRef = std::shared_ptr<inbox>;

// What one wait on the mailbox took, oldest first.
struct inboxMsg {
  inboxRef from;
  std::vector<term::Msg> msgs;
};

// Awaits the mailbox and answers inboxMsg, or nothing once it is closed or the loop ends.
term::Cmd waitInboxCmd(inboxRef box);

}  // namespace trelvik
