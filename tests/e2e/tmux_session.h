// Drives a program inside a detached tmux session on a private socket: start it, type keys,
// send mouse reports, resize the window, and read the screen as a person sees it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Runs a shell command and returns its standard output (standard error discarded).
std::string run(const std::string& cmd);
// Single-quoted for the shell.
std::string shellQuote(const std::string& s);
// The build directory the harness names (TRELVIK_BUILD_DIR), or "build".
std::string buildDir();
// A fresh empty directory for one test's files.
std::string tempDir();

// trelvik-sim on a free loopback port, stopped when this goes away.
class SimProcess {
 public:
  // Extra options for trelvik-sim, for example {"-fault", "refuse"}. Its standard error (the
  // log) goes to `logPath` when given, else nowhere.
  explicit SimProcess(std::vector<std::string> args = {}, std::string logPath = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // 0 when the simulator did not come up.
  int port() const { return port_; }
  const std::string& startupOutput() const { return output_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string output_;
};

class TmuxSession {
 public:
  // Starts `command` (run by sh) in a width × height window. The command's exit status and the
  // terminal settings before and after it are written to files in the session's directory.
  TmuxSession(const std::string& command, int width = 100, int height = 30);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The visible screen as text (no colours), lines joined by newlines, trailing blanks removed.
  std::string screen() const;
  // The screen with its colour and attribute sequences as tmux re-encodes them.
  std::string screenWithEscapes() const;
  std::string paneTitle() const;

  // Waits until the screen contains `text`; returns the last screen seen either way, and sets
  // `found`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::string* last = nullptr) const;
  // Waits until the screen no longer contains `text`.
  bool waitGone(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Key names as tmux knows them ("Enter", "Down", "Escape", "C-c") or plain characters.
  void keys(const std::vector<std::string>& names) const;
  // Literal text, typed character by character.
  void type(const std::string& text) const;
  // An SGR mouse report: button code (0 left, 64 wheel up, 65 wheel down), zero-based column
  // and line, press or release.
  void mouse(int button, int x, int y, bool press = true) const;
  void resize(int width, int height) const;

  // The program's exit status once it has ended (waits up to `timeout`).
  std::optional<int> exitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Terminal settings (stty -g) before the program started and after it ended.
  std::string sttyBefore() const;
  std::string sttyAfter() const;

 private:
  std::string tmux(const std::string& args) const;
  std::string socket_;
  std::string dir_;
};

}  // namespace e2e
