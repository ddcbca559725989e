// The terminal device as the event loop sees it. This is the only part of the layer that talks to
// the operating system: tty_posix.cpp, and tty_win.cpp for the Windows console.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "term/handle.h"
#include "term/msg.h"

namespace term {

class Tty {
 public:
  // input / output: where keys are read from and frames written to. They need not be
  // terminals: on a pipe there is no raw mode and no size (the caller's fallback applies).
  Tty(TermHandle input, TermHandle output);
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  // Raw mode on the input terminal, plus the signal handlers (resize, and the termination
  // signals that end the loop) when `catchSignals`. Returns an error text on failure.
  std::optional<std::string> Start(bool catchSignals);
  // The bytes written to the output when the process ends abnormally (a fatal signal or an
  // uncaught exception) while Start's signal handling is in place, before the terminal settings
  // are restored: leaving the alternate screen, showing the cursor and the like. At most 256.
  void SetCrashReset(std::string_view bytes);
  // Undoes Start: the saved terminal settings and the previous signal handlers come back.
  // Safe to call more than once.
  void Restore();

  // The window size, when the output (or input) is a terminal.
  std::optional<WindowSizeMsg> Size() const;

  struct Events {
    bool input = false;      // bytes (or end of input) can be read
    bool woken = false;      // Wake() was called
    bool resized = false;    // the window changed size
    int terminate = 0;       // a termination signal arrived (its number)
  };
  // Waits until something happens or `timeout` passes (forever when absent). `watchInput` false
  // leaves the input out (after it ended).
  std::optional<std::string> Wait(std::optional<std::chrono::nanoseconds> timeout, bool watchInput,
                                  Events& ev);
  // Reads what is available: the number of bytes, 0 at end of input, or an error text.
  std::optional<std::string> Read(char* buf, size_t size, size_t& got);
  // Writes all of `bytes`.
  std::optional<std::string> Write(std::string_view bytes);
  // Wakes a Wait in progress, from any thread.
  void Wake();

  // Name of a signal number for messages ("SIGTERM").
  static std::string SignalName(int sig);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace term
