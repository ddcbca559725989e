// POSIX terminal I/O: termios raw mode, window size, poll, a wake pipe and a signal pipe.
#include "term/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace term {

namespace {

// Signal handlers can only reach a process-wide descriptor. One loop at a time owns it.
std::atomic<int> signalWriteFd{-1};
// Claimed by Start with a compare-exchange and given back by Restore, so two Tty objects cannot
// both install handlers over the shared state below.
std::atomic<bool> signalsOwned{false};

// Restore pairs this list by index with Impl::oldActions. SIGWINCH is the one entry that reports a
// resize; drain treats the others as a request to end.
constexpr int kCaught[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};

extern "C" void onSignal(int sig) {
  // write can change errno, and the interrupted code may be about to read its own value, so it is
  // put back on the way out.
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    // The signal number itself is the message: SIGTERM travels as the byte 15 and drain turns it
    // back into Events::terminate.
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  // A second termination signal while the loop is stuck ends the process the ordinary way.
  if (sig != SIGWINCH) ::signal(sig, SIG_DFL);
  errno = saved;
}

// What a crash must undo before the process ends: the bytes that leave the alternate screen and
// show the cursor again, and the saved terminal settings. Kept in plain storage that a signal
// handler can use without allocating.
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char crashBytes[256];
std::atomic<size_t> crashLen{0};
std::atomic<int> crashOutFd{-1};
std::atomic<int> crashInFd{-1};
termios crashSettings{};
std::atomic<bool> crashSettingsSet{false};
std::atomic<bool> crashing{false};
std::terminate_handler previousTerminate = nullptr;
// The handlers run on their own stack, so a stack overflow still reaches them.
alignas(16) char altStack[64 * 1024];

void emergencyRestore() {
  // The first caller wins. After an uncaught exception, onTerminate restores and then aborts; the
  // SIGABRT enters onFatal, which finds the flag set and does not write the bytes a second time.
  if (crashing.exchange(true)) return;
  const int out = crashOutFd.load();
  const size_t n = crashLen.load();
  if (out >= 0 && n > 0) [[maybe_unused]] auto w = ::write(out, crashBytes, n);
  if (crashSettingsSet.load()) ::tcsetattr(crashInFd.load(), TCSANOW, &crashSettings);
}

extern "C" void onFatal(int sig) {
  emergencyRestore();
  // The handler was reset on entry: raising again ends the process the way the signal would.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  emergencyRestore();
  // The standard handler names the uncaught exception, now on the ordinary screen, and aborts.
  if (previousTerminate != nullptr) previousTerminate();
  // Reached when there was no earlier handler or it returned; a terminate handler must not return.
  std::abort();
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Both ends are non-blocking: drain reads until the pipe is empty and would otherwise hang there,
// and a signal handler must not block on a full pipe. Close-on-exec keeps the descriptors out of
// programs the process starts.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

// Empties a pipe so that the next poll does not report old bytes again. With a null ev the bytes
// are just discarded, as for the wake pipe, where their number does not matter.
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
          // When several termination signals are queued, the last one read is the one reported.
          ev->terminate = buf[i];
        }
      }
    }
  }
}

}  // namespace

// The three flags record which parts of Start took effect, and Restore undoes just those.
// Descriptors stay at -1 until their pipe exists.
struct Tty::Impl {
  int in = 0, out = 1;
  int wake[2] = {-1, -1};
  int sig[2] = {-1, -1};
  bool rawSet = false;
  termios saved{};
  bool signalsSet = false;
  struct sigaction oldActions[std::size(kCaught)]{};
  struct sigaction oldFatal[std::size(kFatal)]{};
  stack_t oldStack{};
  bool stackSet = false;
};

namespace {

int descriptorOf(TermHandle h) {
  switch (h.kind()) {
    case TermHandle::Kind::StdIn: return STDIN_FILENO;
    case TermHandle::Kind::StdOut: return STDOUT_FILENO;
    case TermHandle::Kind::Native: break;
  }
  return static_cast<int>(h.native());
}

}  // namespace

Tty::Tty(TermHandle input, TermHandle output) : impl_(new Impl) {
  impl_->in = descriptorOf(input);
  impl_->out = descriptorOf(output);
  // A constructor has no error text to return, so the failure is kept as -1 and reported by Start.
  if (!makePipe(impl_->wake)) impl_->wake[0] = impl_->wake[1] = -1;
}

Tty::~Tty() {
  // Must come before the closes: it clears signalWriteFd, so a late signal cannot write to a
  // descriptor number that has been reused.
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
    // Starting from the saved settings keeps whatever the lines below do not name, such as the
    // line speed.
    termios raw = impl_->saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, ctrl+c arrives as the byte 3 to be read as a key, not as SIGINT; without
    // ICANON, bytes arrive before Enter is pressed.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(impl_->in, TCSANOW, &raw) != 0) return errnoText("setting raw mode");
    impl_->rawSet = true;
  }
  if (catchSignals) {
    bool expected = false;
    // signalsSet is still false here, so this Restore undoes raw mode only and leaves the running
    // loop's handlers alone.
    if (!signalsOwned.compare_exchange_strong(expected, true)) {
      Restore();
      return "another event loop is already running";
    }
    if (!makePipe(impl_->sig)) {
      // Released by hand because Restore gives up the claim only when signalsSet is true.
      signalsOwned.store(false);
      Restore();
      return errnoText("creating signal pipe");
    }
    // Published before the handlers are installed, so the first signal already finds the pipe.
    signalWriteFd.store(impl_->sig[1]);
    for (size_t i = 0; i < std::size(kCaught); ++i) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(kCaught[i], &sa, &impl_->oldActions[i]);
    }
    // Fatal signals and uncaught exceptions restore the terminal before the process ends.
    if (impl_->rawSet) {
      crashSettings = impl_->saved;
      crashInFd.store(impl_->in);
      crashSettingsSet.store(true);
    }
    crashOutFd.store(impl_->out);
    // Rearms emergencyRestore.
    crashing.store(false);
    stack_t st{};
    st.ss_sp = altStack;
    st.ss_size = sizeof altStack;
    // An alternate signal stack belongs to the calling thread, so Restore has to run on the same
    // thread to put oldStack back.
    impl_->stackSet = ::sigaltstack(&st, &impl_->oldStack) == 0;
    for (size_t i = 0; i < std::size(kFatal); ++i) {
      struct sigaction sa {};
      sa.sa_handler = onFatal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
      ::sigaction(kFatal[i], &sa, &impl_->oldFatal[i]);
    }
    previousTerminate = std::set_terminate(onTerminate);
    impl_->signalsSet = true;
  }
  return std::nullopt;
}

void Tty::SetCrashReset(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), sizeof crashBytes);
  // While the length is zero, emergencyRestore writes nothing, so a crash during the copy does not
  // send half-replaced bytes.
  crashLen.store(0);
  std::memcpy(crashBytes, bytes.data(), n);
  crashLen.store(n);
}

void Tty::Restore() {
  if (impl_->rawSet) {
    ::tcsetattr(impl_->in, TCSANOW, &impl_->saved);
    impl_->rawSet = false;
  }
  if (impl_->signalsSet) {
    for (size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &impl_->oldActions[i], nullptr);
    for (size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &impl_->oldFatal[i], nullptr);
    std::set_terminate(previousTerminate);
    previousTerminate = nullptr;
    if (impl_->stackSet) {
      ::sigaltstack(&impl_->oldStack, nullptr);
      impl_->stackSet = false;
    }
    crashSettingsSet.store(false);
    crashOutFd.store(-1);
    crashLen.store(0);
    signalWriteFd.store(-1);
    // Given up after the shared slots are cleared; otherwise a new owner's values could be wiped.
    signalsOwned.store(false);
    impl_->signalsSet = false;
  }
}

std::optional<WindowSizeMsg> Tty::Size() const {
  winsize ws{};
  // The output is asked first; with output sent to a file, a terminal on the input still gives the
  // size. A zero width or height counts as unknown.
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
    // For example, 1,500,000 ns becomes 2,499,999 / 1,000,000 = 2 ms, and 1 ns becomes 1 ms; zero
    // stays 0 and poll returns at once.
    ms = static_cast<int>((t.count() + 999'999) / 1'000'000);  // round up: never wake early
  }
  const int r = ::poll(fds, n, ms);
  if (r < 0) {
    // SA_RESTART does not cover poll. The caller sees a return with no event set, and the
    // handler's byte is picked up by the next Wait.
    if (errno == EINTR) return std::nullopt;
    return errnoText("poll");
  }
  // Hang-up and error count as input too, so that Read gets to report the end or the error.
  if (inIdx >= 0 && (fds[inIdx].revents & (POLLIN | POLLHUP | POLLERR))) ev.input = true;
  if (fds[wakeIdx].revents & POLLIN) {
    ev.woken = true;
    // Any number of Wake calls before this point merge into one woken event.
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
      // The largest size_t, distinct from the 0 that means end of input; callers must test for it
      // before using got as a length.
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
        // Waits up to 100 ms for room and then tries again, whatever poll returned.
        pollfd p{impl_->out, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return errnoText("writing output");
    }
    // A write may take only part: of 4096 bytes with 1000 accepted, the loop goes on with the
    // remaining 3096.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

void Tty::Wake() {
  if (impl_->wake[1] < 0) return;
  const char b = 1;
  // If the pipe is full the byte is dropped, which loses nothing: the bytes already there make
  // poll return.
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
