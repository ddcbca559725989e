#include "trelvik/inbox.h"

#include <algorithm>
#include <utility>

namespace trelvik {

namespace {
// One wait hands over at most this many messages, so a frame follows a burst soon.
constexpr std::size_t kTakeAtOnce = 256;
}  // namespace

inbox::inbox(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool inbox::post(term::Msg msg) {
  std::unique_lock lock(mu_);
  if (!closed_ && queue_.size() >= capacity_) {
    ++waiting_;
    cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    --waiting_;
  }
  if (closed_) return false;
  queue_.push_back(std::move(msg));
  // Under a flood the taker is busy with the last batch: nobody to wake, no system call.
  if (waiting_ > 0) cv_.notify_all();
  return true;
}

std::vector<term::Msg> inbox::take(std::size_t max, std::stop_token stop) {
  std::vector<term::Msg> out;
  std::unique_lock lock(mu_);
  if (!closed_ && queue_.empty()) {
    ++waiting_;
    cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    --waiting_;
  }
  if (closed_) return out;
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), queue_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (waiting_ > 0) cv_.notify_all();  // producers waiting for room
  return out;
}

std::vector<term::Msg> inbox::drain() {
  std::lock_guard lock(mu_);
  std::vector<term::Msg> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  cv_.notify_all();
  return out;
}

void inbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

bool inbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

term::Cmd waitInboxCmd(inboxRef box) {
  return [box = std::move(box)]() -> term::Msg {
    if (!box) return {};
    auto msgs = box->take(kTakeAtOnce, term::CurrentStopToken());
    if (msgs.empty()) return {};
    return inboxMsg{box, std::move(msgs)};
  };
}

}  // namespace trelvik
