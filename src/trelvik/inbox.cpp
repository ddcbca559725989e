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
  std::function<void()> wake = std::exchange(wake_, nullptr);
  lock.unlock();
  if (wake) wake();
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
  return takeLocked(max);
}

std::vector<term::Msg> inbox::takeLocked(std::size_t max) {
  std::vector<term::Msg> out;
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), queue_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (waiting_ > 0) cv_.notify_all();  // producers waiting for room
  return out;
}

std::optional<std::vector<term::Msg>> inbox::poll(std::size_t max, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (closed_) return std::vector<term::Msg>{};
  if (queue_.empty()) {
    wake_ = std::move(wake);
    return std::nullopt;
  }
  return takeLocked(max);
}

std::vector<term::Msg> inbox::drain() {
  std::lock_guard lock(mu_);
  std::vector<term::Msg> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  cv_.notify_all();
  return out;
}

void inbox::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
  std::function<void()> wake = std::exchange(wake_, nullptr);
  lock.unlock();
  if (wake) wake();  // the loop lets its await go
}

bool inbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// The mailbox as the loop awaits it.
class inboxSource : public term::Source {
 public:
  explicit inboxSource(inboxRef box) : box_(std::move(box)) {}
  std::optional<term::Msg> Poll(std::function<void()> wake) override {
    auto msgs = box_->poll(kTakeAtOnce, std::move(wake));
    if (!msgs) return std::nullopt;
    if (msgs->empty()) return term::Msg{};  // closed
    return term::Msg(inboxMsg{box_, std::move(*msgs)});
  }

 private:
  inboxRef box_;
};

}  // namespace

term::Cmd waitInboxCmd(inboxRef box) {
  if (!box) return {};
  return term::Await(std::make_shared<inboxSource>(std::move(box)));
}

}  // namespace trelvik
