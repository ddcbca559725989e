// Messages and commands of the event loop.
//
// A Msg carries any copyable value, so a program defines its own message structs and tests for
// them with Is<T>() / As<T>(). The loop itself produces WindowSizeMsg, KeyMsg and MouseMsg and
// understands QuitMsg and the batch message that Batch() builds.
//
// A Cmd is a function that returns exactly one message, which the loop later hands to Update.
// An empty Cmd means "no command"; a command may return an empty Msg when it has nothing to
// report. The loop starts no thread for a command: a plain command (one that may block: a
// network request) runs on the loop's small pool of reused worker threads, and the commands built
// here are kept by the loop itself — Batch() starts its parts, Tick() is a deadline the loop's
// wait honours, Quit() ends the loop, Await() takes from a Source when it signals. Each of them is
// still a function that can be called directly (a test running commands by hand): Tick then
// sleeps and Await waits.
//
// Cancellation: when Run ends, every command still running is asked to stop through a
// std::stop_token and its worker joined; nothing is detached. A command that waits should wait
// through term::Sleep() or watch term::CurrentStopToken() (for example with a std::stop_callback
// that closes the socket it is blocked on), so that quitting is never held up for long.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace term {

class Msg {
 public:
  Msg() = default;
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Msg>)
  Msg(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  bool Empty() const { return !value_.has_value(); }
  template <typename T>
  bool Is() const {
    return value_.type() == typeid(T);
  }
  // The message as T, or nullptr when it holds something else.
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }
  template <typename T>
  T* As() {
    return std::any_cast<T>(&value_);
  }

 private:
  std::any value_;
};

using Cmd = std::function<Msg()>;
using Clock = std::chrono::steady_clock;

// Terminal size in cells; sent when the loop starts and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// One key press. Printable keys are the character itself ("a", "é", " " for the space bar);
// others have names: "enter", "tab", "shift+tab", "backspace", "delete", "insert", "esc",
// "up", "down", "left", "right", "home", "end", "pgup", "pgdown", "f1".."f12",
// "ctrl+a".."ctrl+z", and modified forms such as "alt+x", "alt+up", "ctrl+left", "shift+up".
struct KeyMsg {
  std::string key;
  bool operator==(const KeyMsg&) const = default;
};

enum class MouseButton { None, Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseAction { Press, Release, Motion };

// A mouse report. x is the column and y the line, both zero-based screen coordinates.
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool operator==(const MouseMsg&) const = default;
};

// Ends the loop once it reaches Update's place in the queue.
struct QuitMsg {};

// What a batch command answers when it is called directly; the loop starts the parts itself.
struct BatchMsg {
  std::vector<Cmd> cmds;
};

std::string KeyName(const KeyMsg& k);
const char* MouseButtonName(MouseButton b);
const char* MouseActionName(MouseAction a);

// Runs several commands concurrently. Empty commands are dropped; with none left the result is
// an empty Cmd, with one left it is that command.
Cmd Batch(std::vector<Cmd> cmds);

// After `delay`, delivers fn(the time the delay ended). The loop keeps the deadline itself and
// calls fn on its own thread, so fn must not block. The wait is dropped when the loop ends.
Cmd Tick(Clock::duration delay, std::function<Msg(Clock::time_point)> fn);

// Ends the loop.
Cmd Quit();

// Something outside the loop that now and then has a message for it — a mailbox that other
// threads fill. The loop keeps no thread waiting on it: see Await.
class Source {
 public:
  virtual ~Source() = default;
  // Called on the loop's thread; must not block. The answer when there is one now (an empty Msg
  // when the source has ended and will say nothing more), or, with nothing yet, nullopt after
  // keeping `wake`: the source then calls it once, from any thread, when it has a message or
  // ends, and the loop asks again. A wake that comes after the loop stopped listening is harmless.
  virtual std::optional<Msg> Poll(std::function<void()> wake) = 0;
};

// Takes one message from `source` and hands it to Update (nothing when the source ended). In the
// loop no thread waits: the source's wake goes through the loop's one channel, in order with the
// other messages arriving there (see program.h). Called directly, it waits on this thread until
// the source answers or a stop is requested.
Cmd Await(std::shared_ptr<Source> source);

// For code running inside a command: the stop token of the running loop (a token that can never
// be stopped outside a command), whether a stop was requested, and an interruptible sleep that
// returns false when it was cut short by a stop request.
std::stop_token CurrentStopToken();
bool StopRequested();
bool Sleep(Clock::duration d);

namespace detail {
// Set by the worker pool on each of its threads.
void SetCurrentStopToken(const std::stop_token* token);

// The commands the loop recognises and keeps itself (std::function::target), each callable as a
// plain command too.
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const;
};
struct TickCmd {
  Clock::duration delay;
  std::function<Msg(Clock::time_point)> fn;
  Msg operator()() const;
};
struct QuitCmd {
  Msg operator()() const;
};
struct AwaitCmd {
  std::shared_ptr<Source> source;
  Msg operator()() const;
};
}  // namespace detail

}  // namespace term
