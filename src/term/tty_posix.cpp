// POSIX terminal I/O: termios raw mode, window size, poll, a wake pipe and a signal pipe.
#include "term/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace term {

namespace {

// Signal handlers can only reach a process-wide descriptor. One loop at a time owns it.
std::atomic<int> signalWriteFd{-1};
std::atomic<bool> signalsOwned{false};

constexpr int kCaught[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  // A second termination signal while the loop is stuck ends the process the ordinary way.
  if (sig != SIGWINCH) ::signal(sig, SIG_DFL);
  errno = saved;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

void drain(int fd, Tty::Events* ev) {
  unsigned char buf[64];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (ev) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == SIGWINCH) {
          ev->resized = true;
        } else {
          ev->terminate = buf[i];
        }
      }
    }
  }
}

}  // namespace

struct Tty::Impl {
  int in = 0, out = 1;
  int wake[2] = {-1, -1};
  int sig[2] = {-1, -1};
  bool rawSet = false;
  termios saved{};
  bool signalsSet = false;
  struct sigaction oldActions[std::size(kCaught)]{};
};

Tty::Tty(int inputFd, int outputFd) : impl_(new Impl) {
  impl_->in = inputFd;
  impl_->out = outputFd;
  if (!makePipe(impl_->wake)) impl_->wake[0] = impl_->wake[1] = -1;
}

Tty::~Tty() {
  Restore();
  for (int fd : {impl_->wake[0], impl_->wake[1], impl_->sig[0], impl_->sig[1]}) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

std::optional<std::string> Tty::Start(bool catchSignals) {
  if (impl_->wake[0] < 0) return "creating wake pipe failed";
  if (::isatty(impl_->in)) {
    if (::tcgetattr(impl_->in, &impl_->saved) != 0) return errnoText("reading terminal settings");
    termios raw = impl_->saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(impl_->in, TCSANOW, &raw) != 0) return errnoText("setting raw mode");
    impl_->rawSet = true;
  }
  if (catchSignals) {
    bool expected = false;
    if (!signalsOwned.compare_exchange_strong(expected, true)) {
      Restore();
      return "another event loop is already running";
    }
    if (!makePipe(impl_->sig)) {
      signalsOwned.store(false);
      Restore();
      return errnoText("creating signal pipe");
    }
    signalWriteFd.store(impl_->sig[1]);
    for (size_t i = 0; i < std::size(kCaught); ++i) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(kCaught[i], &sa, &impl_->oldActions[i]);
    }
    impl_->signalsSet = true;
  }
  return std::nullopt;
}

void Tty::Restore() {
  if (impl_->rawSet) {
    ::tcsetattr(impl_->in, TCSANOW, &impl_->saved);
    impl_->rawSet = false;
  }
  if (impl_->signalsSet) {
    for (size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &impl_->oldActions[i], nullptr);
    signalWriteFd.store(-1);
    signalsOwned.store(false);
    impl_->signalsSet = false;
  }
}

std::optional<WindowSizeMsg> Tty::Size() const {
  winsize ws{};
  for (int fd : {impl_->out, impl_->in}) {
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return WindowSizeMsg{ws.ws_col, ws.ws_row};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Tty::Wait(std::optional<std::chrono::nanoseconds> timeout,
                                     bool watchInput, Events& ev) {
  ev = Events{};
  pollfd fds[3];
  nfds_t n = 0;
  int inIdx = -1, wakeIdx = -1, sigIdx = -1;
  if (watchInput) {
    inIdx = static_cast<int>(n);
    fds[n++] = pollfd{impl_->in, POLLIN, 0};
  }
  wakeIdx = static_cast<int>(n);
  fds[n++] = pollfd{impl_->wake[0], POLLIN, 0};
  if (impl_->sig[0] >= 0) {
    sigIdx = static_cast<int>(n);
    fds[n++] = pollfd{impl_->sig[0], POLLIN, 0};
  }
  int ms = -1;
  if (timeout) {
    const auto t = std::max(std::chrono::nanoseconds(0), *timeout);
    ms = static_cast<int>((t.count() + 999'999) / 1'000'000);  // round up: never wake early
  }
  const int r = ::poll(fds, n, ms);
  if (r < 0) {
    if (errno == EINTR) return std::nullopt;
    return errnoText("poll");
  }
  if (inIdx >= 0 && (fds[inIdx].revents & (POLLIN | POLLHUP | POLLERR))) ev.input = true;
  if (fds[wakeIdx].revents & POLLIN) {
    ev.woken = true;
    drain(impl_->wake[0], nullptr);
  }
  if (sigIdx >= 0 && (fds[sigIdx].revents & POLLIN)) drain(impl_->sig[0], &ev);
  return std::nullopt;
}

std::optional<std::string> Tty::Read(char* buf, size_t size, size_t& got) {
  while (true) {
    const ssize_t n = ::read(impl_->in, buf, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      got = static_cast<size_t>(-1);  // nothing after all
      return std::nullopt;
    }
    if (errno == EIO) {  // the terminal went away (hang-up): end of input
      got = 0;
      return std::nullopt;
    }
    return errnoText("reading input");
  }
}

std::optional<std::string> Tty::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->out, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{impl_->out, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return errnoText("writing output");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

void Tty::Wake() {
  if (impl_->wake[1] < 0) return;
  const char b = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
}

std::string Tty::SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace term
