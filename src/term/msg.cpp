/*
 * Builds commands as function objects that yield a message when called. A per-thread stop token,
 * set through SetCurrentStopToken on the thread that runs the command, lets Sleep and the waiting
 * commands end early with an empty message.
 */
#include "term/msg.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace term {

namespace {
// Not owned: the token must outlive its use here. Null means no token is set on this thread.
thread_local const std::stop_token* currentToken = nullptr;
}  // namespace

std::string KeyName(const KeyMsg& k) { return k.key; }

const char* MouseButtonName(MouseButton b) {
  switch (b) {
    case MouseButton::None: return "none";
    case MouseButton::Left: return "left";
    case MouseButton::Middle: return "middle";
    case MouseButton::Right: return "right";
    case MouseButton::WheelUp: return "wheel up";
    case MouseButton::WheelDown: return "wheel down";
    case MouseButton::WheelLeft: return "wheel left";
    case MouseButton::WheelRight: return "wheel right";
  }
  return "?";
}

const char* MouseActionName(MouseAction a) {
  switch (a) {
    case MouseAction::Press: return "press";
    case MouseAction::Release: return "release";
    case MouseAction::Motion: return "motion";
  }
  return "?";
}

// Empty commands are dropped; none left gives an empty Cmd, and a single one is returned
// unwrapped.
Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  return detail::BatchCmd{std::move(kept)};
}

Cmd Tick(Clock::duration delay, std::function<Msg(Clock::time_point)> fn) {
  return detail::TickCmd{delay, std::move(fn)};
}

Cmd Quit() { return detail::QuitCmd{}; }

Cmd Await(std::shared_ptr<Source> source) {
  if (!source) return {};
  return detail::AwaitCmd{std::move(source)};
}

std::stop_token CurrentStopToken() { return currentToken ? *currentToken : std::stop_token{}; }

bool StopRequested() { return currentToken && currentToken->stop_requested(); }

// True means the full time passed, false that a stop was requested.
bool Sleep(Clock::duration d) {
  if (!currentToken) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the timeout or a stop ends the
  // wait. wait_for returns the predicate's value, so the stop_requested() check below tells the
  // two apart.
  const bool stopped = cv.wait_for(lock, *currentToken, d, [] { return false; });
  return !stopped && !currentToken->stop_requested();
}

namespace detail {

void SetCurrentStopToken(const std::stop_token* token) { currentToken = token; }

Msg BatchCmd::operator()() const { return BatchMsg{cmds}; }

// After a stop, fn is not called.
Msg TickCmd::operator()() const {
  if (!Sleep(delay)) return {};
  return fn(Clock::now());
}

Msg QuitCmd::operator()() const { return QuitMsg{}; }

Msg AwaitCmd::operator()() const {
  // Outside the loop: wait here for the source's wake, or for a stop.
  struct waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;
  };
  auto w = std::make_shared<waiter>();  // the source may call the wake after this returns
  const std::stop_token stop = CurrentStopToken();
  while (true) {
    {
      std::lock_guard lock(w->mu);
      // Cleared before Poll, so a wake arriving between Poll and the wait is kept and the wait
      // returns at once.
      w->woken = false;
    }
    // w->mu is not held here, so the source may call the wake from within Poll.
    std::optional<Msg> got = source->Poll([w] {
      std::lock_guard lock(w->mu);
      w->woken = true;
      w->cv.notify_all();
    });
    if (got) return std::move(*got);
    std::unique_lock lock(w->mu);
    // False means a stop without a wake; after a wake the loop polls again.
    if (!w->cv.wait(lock, stop, [&] { return w->woken; })) return {};
  }
}

}  // namespace detail

}  // namespace term
