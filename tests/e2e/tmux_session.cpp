/*
 * Runs the simulator and the terminal program as child processes and watches them from outside.
 * The simulator is forked directly and announces its port on a pipe. The terminal program lives in
 * a tmux server of its own, and every operation on it is one short tmux command sent through
 * tmux() and run(). The wrapper script started by the constructor leaves stty and status files in
 * the session's directory, and exitStatus, sttyBefore and sttyAfter read those instead of asking
 * tmux. Waiting is done by polling against a steady-clock deadline.
 */
#include "tmux_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Added to the process id in the socket name, so two sessions of one test program get different
// tmux servers.
std::atomic<int> counter{0};

// A file that cannot be opened reads as an empty string, which exitStatus takes as "not ended
// yet".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The command's exit status is dropped; a popen that fails looks the same as a command that
// printed nothing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Quoting twice therefore works, as the session constructor needs.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string buildDir() {
  const char* d = std::getenv("TRELVIK_BUILD_DIR");
  if (d != nullptr && *d != '\0') return d;
  // The test programs live in <build>/tests/.
  char self[4096];
  // readlink writes no terminating zero, so the length n bounds the path. Cutting two components
  // turns /b/tests/x into /b.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string p(self, static_cast<size_t>(n));
    for (int i = 0; i < 2; ++i) {
      const auto slash = p.rfind('/');
      if (slash == std::string::npos) return "build";
      p.resize(slash);
    }
    return p;
  }
  return "build";
}

std::string tempDir() {
  char tmpl[] = "/tmp/trelvik-e2e-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

SimProcess::SimProcess(std::vector<std::string> args, std::string logPath) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string bin = buildDir() + "/trelvik-sim";
  // The caller's options follow these defaults, so a test can give its own -port after the -port 0
  // here.
  std::vector<std::string> argv = {bin, "-host", "127.0.0.1", "-port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    const int log = logPath.empty() ? ::open("/dev/null", O_WRONLY)
                                    : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(bin.c_str(), cargs.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Read until the "listening on host:port" line, at most 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends at the first newline, at end of file or at the deadline; poll waits 200 ms at a time so
  // the deadline is looked at even when the child is silent.
  while (std::chrono::steady_clock::now() < deadline && output_.find('\n') == std::string::npos) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file arrives when the child exits or its exec fails, because the parent has already
    // closed its own write end.
    if (n <= 0) break;
    output_.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const auto colon = output_.rfind(':');
  if (output_.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
    port_ = std::atoi(output_.c_str() + colon + 1);
  }
}

SimProcess::~SimProcess() {
  // Covers a failed pipe or fork, where pid_ is -1: kill would then signal every process it may
  // reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives SIGTERM 100 × 50 ms, about five seconds, before SIGKILL; either way the child is reaped.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

TmuxSession::TmuxSession(const std::string& command, int width, int height) {
  socket_ = "trelvik-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  dir_ = tempDir();
  // The wrapper records the terminal settings around the program and its exit status, then
  // keeps the pane open so the screen after quitting can still be read.
  const std::string script = "stty -g > " + dir_ + "/stty.before; " + command + "; st=$?; stty -g > " + dir_ +
                             "/stty.after; echo $st > " + dir_ + "/status.tmp; mv " + dir_ + "/status.tmp " + dir_ +
                             "/status; sleep 600";
  // The script is quoted once for the shell tmux starts and once more for the shell behind popen.
  // The empty configuration keeps a user's tmux settings out.
  tmux("-f /dev/null new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
       " -e TERM=xterm-256color " + shellQuote("TERM=xterm-256color exec sh -c " + shellQuote(script)));
}

TmuxSession::~TmuxSession() {
  tmux("kill-server");
  run("rm -rf " + shellQuote(dir_));
}

std::string TmuxSession::tmux(const std::string& args) const {
  return run("tmux -L " + socket_ + " " + args);
}

std::string TmuxSession::screen() const { return trimRight(tmux("capture-pane -p -t 0")); }
std::string TmuxSession::screenWithEscapes() const { return tmux("capture-pane -p -e -t 0"); }
std::string TmuxSession::paneTitle() const { return trimRight(tmux("display-message -p -t 0 '#{pane_title}'")); }

// The screen is read before the clock, so even a zero timeout gets one look.
bool TmuxSession::waitFor(const std::string& text, std::chrono::milliseconds timeout, std::string* last) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string s;
  while (true) {
    s = screen();
    if (s.find(text) != std::string::npos) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (last != nullptr) *last = s;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (last != nullptr) *last = s;
  return true;
}

bool TmuxSession::waitGone(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (screen().find(text) != std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
  std::string args = "send-keys -t 0";
  for (const auto& n : names) args += " " + shellQuote(n);
  tmux(args);
}

// With -l tmux looks up no key names, so "Enter" is typed as five letters.
void TmuxSession::type(const std::string& text) const { tmux("send-keys -t 0 -l " + shellQuote(text)); }

void TmuxSession::mouse(int button, int x, int y, bool press) const {
  // tmux passes hex octets through to the program unchanged.
  const std::string seq = "\x1b[<" + std::to_string(button) + ";" + std::to_string(x + 1) + ";" +
                          std::to_string(y + 1) + (press ? "M" : "m");
  std::string args = "send-keys -t 0 -H";
  char hex[4];
  for (unsigned char c : seq) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    args += " ";
    args += hex;
  }
  tmux(args);
}

void TmuxSession::resize(int width, int height) const {
  tmux("resize-window -t 0 -x " + std::to_string(width) + " -y " + std::to_string(height));
}

std::optional<int> TmuxSession::exitStatus(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string s = readFile(dir_ + "/status");
    // The wrapper renames status.tmp to status once it is written, so a status file that can be
    // read is complete.
    if (!s.empty()) return std::atoi(s.c_str());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string TmuxSession::sttyBefore() const { return trimRight(readFile(dir_ + "/stty.before")); }
std::string TmuxSession::sttyAfter() const { return trimRight(readFile(dir_ + "/stty.after")); }

}  // namespace e2e
