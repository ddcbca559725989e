// The trelvik binaries as child processes for tests: standard output and error captured,
// waits bounded, and the child killed when the test ends before it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvik::testing {

using namespace std::chrono_literals;

// A program of the build ("trelvik", "trelvik-sim").
inline std::string binary(const std::string& name = "trelvik") {
  const char* dir = std::getenv("TRELVIK_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/" + name;
}

// The trelvik binary as a child process with its standard output and error captured.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& program = "trelvik") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string bin = binary(program);
    std::vector<std::string> all{bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Reads what the child wrote until `done` holds for the output or the time is up.
  bool pumpUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
      if (std::chrono::steady_clock::now() >= end || (outFd_ < 0 && errFd_ < 0)) return done(out_);
      pump(50);
    }
    return true;
  }

  // Waits for the exit (bounded; killed after `limit`) and returns the status, -1 if killed.
  int wait(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (std::chrono::steady_clock::now() >= end) break;
      pump(100);
    }
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return *status_;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0 || ::poll(fds, static_cast<nfds_t>(n), ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      std::string& dst = fds[i].fd == outFd_ ? out_ : err_;
      if (r <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        dst.append(buf, static_cast<std::size_t>(r));
      }
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// How one run of trelvik ended and what it printed.
struct Run {
  int status = -1;
  std::string out, err;
};

// trelvik with "-port PORT" and then `cmd`, run to its end.
inline Run runTrelvik(int port, const std::vector<std::string>& cmd) {
  std::vector<std::string> args{"-port", std::to_string(port)};
  args.insert(args.end(), cmd.begin(), cmd.end());
  Child c(args);
  Run r;
  r.status = c.wait();
  r.out = c.out();
  r.err = c.err();
  return r;
}

}  // namespace trelvik::testing
