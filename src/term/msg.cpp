#include "term/msg.h"

#include <condition_variable>
#include <mutex>

namespace term {

namespace {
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

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  return [kept = std::move(kept)]() -> Msg { return BatchMsg{kept}; };
}

Cmd Tick(Clock::duration delay, std::function<Msg(Clock::time_point)> fn) {
  return [delay, fn = std::move(fn)]() -> Msg {
    if (!Sleep(delay)) return {};
    return fn(Clock::now());
  };
}

Cmd Quit() {
  return []() -> Msg { return QuitMsg{}; };
}

std::stop_token CurrentStopToken() { return currentToken ? *currentToken : std::stop_token{}; }

bool StopRequested() { return currentToken && currentToken->stop_requested(); }

bool Sleep(Clock::duration d) {
  if (!currentToken) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const bool stopped = cv.wait_for(lock, *currentToken, d, [] { return false; });
  return !stopped && !currentToken->stop_requested();
}

namespace detail {
void SetCurrentStopToken(const std::stop_token* token) { currentToken = token; }
}  // namespace detail

}  // namespace term
