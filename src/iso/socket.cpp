#include "iso/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/strf.h"
#include "iso/capture.h"
#include "iso/socket_addresses.h"

namespace iso {

namespace {

using Clock = std::chrono::steady_clock;

core::Error closedError() { return core::Error("use of closed network connection", core::ErrorKind::Closed); }

std::string errnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf); the XSI one fills buf.
  auto r = strerror_r(err, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return std::string(r);
  } else {
    return r == 0 ? std::string(buf) : core::strf("errno %d", err);
  }
}

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
  }
  int fd() const { return fd_; }
  ~SocketStream() override {
    ::close(fd_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
  }

  core::Result<Readiness> waitReadable(std::optional<Clock::time_point> deadline) override {
    if (wakeRead_ < 0) return Readiness::Unsupported;
    for (;;) {
      if (shut_.load()) return Readiness::Ready;  // the read reports it
      int timeoutMs = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Readiness::Idle;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      int pr = ::poll(p, 2, timeoutMs);
      if (pr < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::strf("read: %s", errnoText(errno).c_str()));
      }
      if (p[1].revents != 0) {
        char drain[64];
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
        return Readiness::Idle;
      }
      // Data, end of stream or an error: the read that follows tells which.
      if (p[0].revents != 0) return Readiness::Ready;
    }
  }

  void interruptWait() override {
    if (wakeWrite_ < 0) return;
    const char one = 1;
    (void)!::write(wakeWrite_, &one, 1);  // a full pipe already wakes the waiter
  }

  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    if (dest.empty()) return size_t{0};
    const std::int64_t dl = deadline_.load();
    if (dl == kNoDeadline) return receive(dest, std::nullopt, false);
    auto n = receive(dest, Clock::time_point(Clock::duration(dl)), false);
    if (n && *n == 0) return core::fail("i/o timeout", core::ErrorKind::Timeout);
    return n;
  }

  bool readsWithin() const override { return true; }

  core::Result<size_t> readWithin(std::span<std::uint8_t> dest, Clock::time_point deadline) override {
    if (dest.empty()) return size_t{0};
    return receive(dest, deadline, true);
  }

  core::Status write(core::ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (shut_.load()) return core::fail(closedError());
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (shut_.load()) return core::fail(closedError());
        return core::fail(core::strf("write: %s", errnoText(errno).c_str()));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  bool setReadDeadline(Clock::time_point deadline) override {
    deadline_.store(deadline.time_since_epoch().count());
    return true;
  }

  void clearReadDeadline() override { deadline_.store(kNoDeadline); }

  void shutdown() override {
    if (shut_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr std::int64_t kNoDeadline = INT64_MIN;
  // The longest the kernel's receive time-out is set to: a wait towards a later deadline
  // looks at the clock again after this long.
  static constexpr std::chrono::microseconds kMaxWaitSlice{100000};

  // One recv: what is there, else what arrives first. With a deadline the kernel's receive
  // time-out bounds the wait, so a ready answer and a wait for one both cost a single system
  // call; 0 when the deadline passed first, or (oneSlice) when one slice of the wait passed
  // empty. Without a deadline the recv waits as long as it takes (shutdown() wakes it).
  core::Result<size_t> receive(std::span<std::uint8_t> dest, std::optional<Clock::time_point> deadline,
                               bool oneSlice) {
    for (;;) {
      if (shut_.load()) return core::fail(closedError());
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return size_t{0};
        if (auto st = boundWait(std::chrono::ceil<std::chrono::microseconds>(left)); !st) return core::fail(st.error());
      }
      ssize_t n = ::recv(fd_, dest.data(), dest.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (shut_.load()) return core::fail(closedError());
      if (n == 0) return core::fail("EOF", core::ErrorKind::EndOfInput);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The receive time-out ran out: with a deadline the check above decides (or the caller
        // looks again); without one the time-out a bounded wait left behind is lifted, and the
        // recv waits for good.
        if (!deadline) {
          if (auto st = setWaitSlice(std::chrono::microseconds::zero()); !st) return core::fail(st.error());
        } else if (oneSlice) {
          return size_t{0};
        }
        continue;
      }
      if (errno == EINTR) continue;
      return core::fail(core::strf("read: %s", errnoText(errno).c_str()));
    }
  }

  // Makes the kernel's receive time-out end a recv by `left` from now, changing it only when
  // the one set would wait past that or is much shorter than needed (most waits need no
  // system call for it).
  core::Status boundWait(std::chrono::microseconds left) {
    const auto want = std::min(left, kMaxWaitSlice);
    const std::int64_t set = waitSliceUs_.load(std::memory_order_relaxed);
    if (set != 0 && set <= left.count() && set >= want.count() / 2) return {};
    return setWaitSlice(want);
  }

  // Sets the kernel's receive time-out (0: none).
  core::Status setWaitSlice(std::chrono::microseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return core::fail(core::strf("read: %s", errnoText(errno).c_str()));
    waitSliceUs_.store(d.count(), std::memory_order_relaxed);
    return {};
  }

  int fd_;
  int wakeRead_ = -1, wakeWrite_ = -1;  // interruptWait's pipe (absent: waitReadable unsupported)
  std::atomic<bool> shut_{false};
  std::atomic<std::int64_t> deadline_{kNoDeadline};
  std::atomic<std::int64_t> waitSliceUs_{0};  // the receive time-out set on the socket (0: none)
};

void tuneSocket(int fd) {
  int one = 1;
  // Every TPDU is flushed as a whole; Nagle's delay would only hold back small requests.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

int resolve(const std::string& host, int port, bool passive, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  std::string h = unbracketHost(host);
  std::string p = std::to_string(port);
  return ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.head);
}

}  // namespace

std::unique_ptr<ByteStream> socketStream(int fd) {
  tuneSocket(fd);
  return std::make_unique<SocketStream>(fd);
}

namespace {

// Why a connect failed, in words a user can act on.
core::Error dialError(const std::string& addr, int err) {
  switch (err) {
    case ECONNREFUSED:
      return core::Error(core::strf("dial tcp %s: connection refused — nothing listens on %s", addr.c_str(),
                                    addr.c_str()));
    case EHOSTUNREACH: return core::Error(core::strf("dial tcp %s: no route to host", addr.c_str()));
    case ENETUNREACH: return core::Error(core::strf("dial tcp %s: network unreachable", addr.c_str()));
    case ETIMEDOUT:
      return core::Error(core::strf("dial tcp %s: timed out — no answer from the host", addr.c_str()),
                         core::ErrorKind::Timeout);
    case 0: return core::Error(core::strf("dial tcp %s: no address", addr.c_str()));
    default: return core::Error(core::strf("dial tcp %s: %s", addr.c_str(), errnoText(err).c_str()));
  }
}

// A pipe that a stop request writes to, so a poll on it and a connecting socket wakes.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    cb_.emplace(stop, [this] {
      if (fds_[1] < 0) return;
      const char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
    });
  }
  ~StopWake() {
    cb_.reset();  // waits for a callback running on another thread
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Connects fd (non-blocking) to one address. 0 on success, else the errno of the failure;
// ECANCELED when a stop was requested.
int connectOne(int fd, const addrinfo& ai, const std::stop_token& stop, int wakeFd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int cr;
  do {
    cr = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  } while (cr < 0 && errno == EINTR);
  int err = cr == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    for (;;) {
      if (stop.stop_requested()) return ECANCELED;
      pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      int pr = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (stop.stop_requested()) return ECANCELED;
      if ((p[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  if (err != 0) return err;
  // Reads and writes block again (deadlines are kept with poll).
  if (::fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

}  // namespace

core::Result<std::unique_ptr<ByteStream>> dialTCP(const std::string& host, int port, std::stop_token stop) {
  const std::string addr = dialAddress(host, port);
  if (port < 0 || port > 65535) return core::fail(core::strf("dial tcp %s: invalid port", addr.c_str()));
  AddrInfoList list;
  int rc = resolve(host, port, false, list);
  if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return core::fail(core::strf("dial tcp %s: name not resolved (%s)", addr.c_str(), ::gai_strerror(rc)));
  }
  if (rc != 0) return core::fail(core::strf("dial tcp %s: %s", addr.c_str(), ::gai_strerror(rc)));
  StopWake wake(stop);
  int lastErr = 0;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = connectOne(fd, *ai, stop, wake.fd());
    if (err == 0) return socketStream(fd);
    ::close(fd);
    if (err == ECANCELED)
      return core::fail(core::Error(core::strf("dial tcp %s: connect cancelled", addr.c_str()), core::ErrorKind::Closed));
    lastErr = err;
  }
  return core::fail(dialError(addr, lastErr));
}

ListenSocket::ListenSocket(int fd, int wakeRead, int wakeWrite, int port)
    : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), port_(port) {}

ListenSocket::~ListenSocket() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

core::Result<std::unique_ptr<ListenSocket>> ListenSocket::listen(const std::string& host, int port) {
  const std::string addr = dialAddress(host, port);
  if (port < 0 || port > 65535) return core::fail(core::strf("listen tcp %s: invalid port", addr.c_str()));
  AddrInfoList list;
  int rc = resolve(host, port, true, list);
  if (rc != 0) return core::fail(core::strf("listen tcp %s: %s", addr.c_str(), ::gai_strerror(rc)));
  int lastErr = 0;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      lastErr = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int actual = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) actual = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (ss.ss_family == AF_INET6) actual = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      lastErr = errno;
      ::close(fd);
      break;
    }
    return std::unique_ptr<ListenSocket>(new ListenSocket(fd, pipeFds[0], pipeFds[1], actual));
  }
  return core::fail(core::strf("listen tcp %s: %s", addr.c_str(),
                               lastErr != 0 ? errnoText(lastErr).c_str() : "no address"));
}

core::Result<std::unique_ptr<ByteStream>> ListenSocket::accept() {
  for (;;) {
    if (closed_.load()) return core::fail(closedError());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::strf("accept: %s", errnoText(errno).c_str()));
    }
    if (closed_.load() || (p[1].revents & POLLIN) != 0) return core::fail(closedError());
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return socketStream(fd);
    if (closed_.load()) return core::fail(closedError());
    // A connection reset before it was taken, or an interrupted call: wait for the next one.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
      continue;
    return core::fail(core::strf("accept: %s", errnoText(errno).c_str()));
  }
}

void ListenSocket::close() {
  if (closed_.exchange(true)) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
  // Stop taking connections now; the descriptors are released by the destructor.
  ::shutdown(fd_, SHUT_RDWR);
}

std::optional<LinkAddresses> streamAddresses(const ByteStream& stream) {
  const auto* sock = socketUnder<SocketStream>(stream);
  if (sock == nullptr) return std::nullopt;
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    return std::nullopt;
  return linkAddresses(local, remote);
}

}  // namespace iso
