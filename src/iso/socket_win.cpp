// Winsock TCP sockets. Blocking waits go through WSAEventSelect events and
// WSAWaitForMultipleEvents together with a wake event of our own: shutdown() from another thread
// does not reliably wake a blocked recv or WSAPoll, setting the wake event always does.
//
// SOCKET and event handles travel in the int fields of ListenSocket: Windows keeps handle values
// within 32 bits (sign-extended) so that 32- and 64-bit processes can share them.
#include "iso/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <mutex>
#include <string>

#include "core/platform.h"
#include "core/strf.h"
#include "iso/capture.h"
#include "iso/socket_addresses.h"

namespace iso {

namespace {

using Clock = std::chrono::steady_clock;

int toInt(std::uintptr_t h) { return static_cast<int>(static_cast<std::intptr_t>(h)); }
int toInt(HANDLE h) { return toInt(reinterpret_cast<std::uintptr_t>(h)); }
SOCKET toSocket(int v) { return static_cast<SOCKET>(static_cast<std::intptr_t>(v)); }
HANDLE toHandle(int v) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(v)); }

// Winsock is started once for the process and left running until it ends.
bool winsockReady() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

core::Error closedError() { return core::Error("use of closed network connection", core::ErrorKind::Closed); }

std::string errorText(int err) { return core::systemErrorText(err); }

class SocketStream final : public ByteStream {
 public:
  SocketStream(SOCKET s, WSAEVENT readable, HANDLE wake, HANDLE interrupt)
      : s_(s), readable_(readable), wake_(wake), interrupt_(interrupt) {}
  ~SocketStream() override {
    ::closesocket(s_);
    ::WSACloseEvent(readable_);
    ::CloseHandle(wake_);
    ::CloseHandle(interrupt_);
  }

  core::Result<Readiness> waitReadable(std::optional<Clock::time_point> deadline) override {
    if (interrupt_ == nullptr) return Readiness::Unsupported;
    for (;;) {
      if (shut_.load()) return Readiness::Ready;  // the read reports it
      // Octets, the peer's end or an error: a read would not block.
      WSAPOLLFD p{s_, POLLRDNORM, 0};
      const int n = ::WSAPoll(&p, 1, 0);
      if (n == SOCKET_ERROR) return core::fail(core::strf("poll: %s", errorText(::WSAGetLastError()).c_str()));
      if (n > 0) return Readiness::Ready;
      DWORD timeoutMs = WSA_INFINITE;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Readiness::Idle;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > 1000000 ? 1000000 : static_cast<DWORD>(ms);
      }
      // The interrupt event resets itself as the wait takes it, so an interrupt given while
      // nobody waited cuts the next wait short.
      WSAEVENT events[3] = {readable_, wake_, interrupt_};
      const DWORD r = ::WSAWaitForMultipleEvents(3, events, FALSE, timeoutMs, FALSE);
      if (r == WSA_WAIT_FAILED) return core::fail(core::strf("poll: %s", errorText(::WSAGetLastError()).c_str()));
      if (r == WSA_WAIT_TIMEOUT) {
        if (deadline && Clock::now() >= *deadline) return Readiness::Idle;
        continue;
      }
      if (r == WSA_WAIT_EVENT_0 + 2) return Readiness::Idle;
      if (r == WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS ne{};
        ::WSAEnumNetworkEvents(s_, readable_, &ne);  // resets the event; the poll above decides
      }
    }
  }

  void interruptWait() override { ::SetEvent(interrupt_); }

  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    if (dest.empty()) return size_t{0};
    const int want = static_cast<int>(std::min<size_t>(dest.size(), 1 << 30));
    for (;;) {
      if (shut_.load()) return core::fail(closedError());
      // The socket is non-blocking (WSAEventSelect made it so): take what is there first.
      const int n = ::recv(s_, reinterpret_cast<char*>(dest.data()), want, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (shut_.load()) return core::fail(closedError());
      if (n == 0) return core::fail("EOF", core::ErrorKind::EndOfInput);
      const int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK && err != WSAEINTR) return core::fail(core::strf("read: %s", errorText(err).c_str()));
      DWORD timeoutMs = WSA_INFINITE;
      const std::int64_t dl = deadline_.load();
      if (dl != kNoDeadline) {
        const auto left = Clock::time_point(Clock::duration(dl)) - Clock::now();
        if (left <= Clock::duration::zero()) return core::fail("i/o timeout", core::ErrorKind::Timeout);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > 1000000 ? 1000000 : static_cast<DWORD>(ms);
      }
      WSAEVENT events[2] = {readable_, wake_};
      const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, timeoutMs, FALSE);
      if (r == WSA_WAIT_FAILED) return core::fail(core::strf("read: %s", errorText(::WSAGetLastError()).c_str()));
      if (r == WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS ne{};
        ::WSAEnumNetworkEvents(s_, readable_, &ne);  // resets the event
      }
      // Woken, timed out or readable: the checks at the top decide.
    }
  }

  core::Status write(core::ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (shut_.load()) return core::fail(closedError());
      const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
      const int n = ::send(s_, reinterpret_cast<const char*>(data.data() + done), chunk, 0);
      if (n == SOCKET_ERROR) {
        const int err = ::WSAGetLastError();
        if (shut_.load()) return core::fail(closedError());
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
          // The send buffer is full: wait until it drains, looking at shutdown now and then.
          WSAPOLLFD p{s_, POLLWRNORM, 0};
          ::WSAPoll(&p, 1, 50);
          continue;
        }
        return core::fail(core::strf("write: %s", errorText(err).c_str()));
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
    ::SetEvent(wake_);
    ::shutdown(s_, SD_BOTH);
  }

 SOCKET socket() const { return s_; }

 private:
  static constexpr std::int64_t kNoDeadline = INT64_MIN;
  SOCKET s_;
  WSAEVENT readable_;
  HANDLE wake_;
  HANDLE interrupt_;
  std::atomic<bool> shut_{false};
  std::atomic<std::int64_t> deadline_{kNoDeadline};
};

std::unique_ptr<ByteStream> streamOf(SOCKET s) {
  BOOL one = TRUE;
  // Every TPDU is flushed as a whole; Nagle's delay would only hold back small requests.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  WSAEVENT readable = ::WSACreateEvent();
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE interrupt = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::WSAEventSelect(s, readable, FD_READ | FD_CLOSE);
  return std::make_unique<SocketStream>(s, readable, wake, interrupt);
}

std::string unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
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
  std::string h = unbracket(host);
  std::string p = std::to_string(port);
  return ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.head);
}

// Why a connect failed, in words a user can act on.
core::Error dialError(const std::string& addr, int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return core::Error(core::strf("dial tcp %s: connection refused — nothing listens on %s", addr.c_str(),
                                    addr.c_str()));
    case WSAEHOSTUNREACH: return core::Error(core::strf("dial tcp %s: no route to host", addr.c_str()));
    case WSAENETUNREACH: return core::Error(core::strf("dial tcp %s: network unreachable", addr.c_str()));
    case WSAETIMEDOUT:
      return core::Error(core::strf("dial tcp %s: timed out — no answer from the host", addr.c_str()),
                         core::ErrorKind::Timeout);
    case 0: return core::Error(core::strf("dial tcp %s: no address", addr.c_str()));
    default: return core::Error(core::strf("dial tcp %s: %s", addr.c_str(), errorText(err).c_str()));
  }
}

// An event that a stop request sets, so a wait for a connect wakes at once.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    ev_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ev_ == nullptr) return;
    cb_.emplace(stop, [this] { ::SetEvent(ev_); });
  }
  ~StopWake() {
    cb_.reset();  // waits for a callback running on another thread
    if (ev_ != nullptr) ::CloseHandle(ev_);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  HANDLE handle() const { return ev_; }

 private:
  HANDLE ev_ = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

constexpr int kCancelled = -1;

// Connects s to one address, waiting on FD_CONNECT so that a stop ends the wait at once. 0 on
// success, else the Winsock error of the failure; kCancelled when a stop was requested. The
// socket is non-blocking afterwards, as the stream wants it.
int connectOne(SOCKET s, const addrinfo& ai, const std::stop_token& stop, HANDLE wake) {
  WSAEVENT ev = ::WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return ::WSAGetLastError();
  int err = ::WSAEventSelect(s, ev, FD_CONNECT) == 0 ? 0 : ::WSAGetLastError();
  if (err == 0 && ::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      WSAEVENT events[2] = {ev, wake};
      const DWORD count = wake != nullptr ? 2 : 1;
      for (;;) {
        if (stop.stop_requested()) {
          err = kCancelled;
          break;
        }
        const DWORD r = ::WSAWaitForMultipleEvents(count, events, FALSE, WSA_INFINITE, FALSE);
        if (r == WSA_WAIT_FAILED) {
          err = ::WSAGetLastError();
          break;
        }
        if (stop.stop_requested()) {
          err = kCancelled;
          break;
        }
        WSANETWORKEVENTS ne{};
        if (r == WSA_WAIT_EVENT_0 && ::WSAEnumNetworkEvents(s, ev, &ne) == 0 && (ne.lNetworkEvents & FD_CONNECT)) {
          err = ne.iErrorCode[FD_CONNECT_BIT];
          break;
        }
      }
    }
  }
  ::WSAEventSelect(s, nullptr, 0);
  ::WSACloseEvent(ev);
  return err;
}

}  // namespace

std::unique_ptr<ByteStream> socketStream(int fd) {
  winsockReady();
  return streamOf(toSocket(fd));
}

core::Result<std::unique_ptr<ByteStream>> dialTCP(const std::string& host, int port, std::stop_token stop) {
  const std::string addr = dialAddress(host, port);
  if (port < 0 || port > 65535) return core::fail(core::strf("dial tcp %s: invalid port", addr.c_str()));
  if (!winsockReady()) return core::fail(core::strf("dial tcp %s: Winsock could not be started", addr.c_str()));
  AddrInfoList list;
  const int rc = resolve(host, port, false, list);
  if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL || rc == WSANO_DATA) {
    return core::fail(core::strf("dial tcp %s: name not resolved (%s)", addr.c_str(), errorText(rc).c_str()));
  }
  if (rc != 0) return core::fail(core::strf("dial tcp %s: %s", addr.c_str(), errorText(rc).c_str()));
  StopWake wake(stop);
  int lastErr = 0;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    // Not inherited by child processes.
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    const int err = connectOne(s, *ai, stop, wake.handle());
    if (err == 0) return streamOf(s);
    ::closesocket(s);
    if (err == kCancelled)
      return core::fail(core::Error(core::strf("dial tcp %s: connect cancelled", addr.c_str()), core::ErrorKind::Closed));
    lastErr = err;
  }
  return core::fail(dialError(addr, lastErr));
}

// Without a stop: the connect waits as long as the system lets it.
core::Result<std::unique_ptr<ByteStream>> dialTCP(const std::string& host, int port) {
  return dialTCP(host, port, std::stop_token{});
}

// fd_: the listening SOCKET; wakeRead_: its WSAEventSelect event (a connection waits);
// wakeWrite_: the event close sets.
ListenSocket::ListenSocket(int fd, int wakeRead, int wakeWrite, int port)
    : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), port_(port) {}

ListenSocket::~ListenSocket() {
  ::closesocket(toSocket(fd_));
  ::WSACloseEvent(toHandle(wakeRead_));
  ::CloseHandle(toHandle(wakeWrite_));
}

core::Result<std::unique_ptr<ListenSocket>> ListenSocket::listen(const std::string& host, int port) {
  const std::string addr = dialAddress(host, port);
  if (port < 0 || port > 65535) return core::fail(core::strf("listen tcp %s: invalid port", addr.c_str()));
  if (!winsockReady()) return core::fail(core::strf("listen tcp %s: Winsock could not be started", addr.c_str()));
  AddrInfoList list;
  const int rc = resolve(host, port, true, list);
  if (rc != 0) return core::fail(core::strf("listen tcp %s: %s", addr.c_str(), errorText(rc).c_str()));
  int lastErr = 0;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    // No SO_REUSEADDR: on Windows it would let another program bind the same port. Without it a
    // restarted server may still bind over connections of the last one waiting in TIME_WAIT.
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, 16) != 0) {
      lastErr = ::WSAGetLastError();
      ::closesocket(s);
      continue;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    int actual = port;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) actual = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (ss.ss_family == AF_INET6) actual = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    WSAEVENT pending = ::WSACreateEvent();
    HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pending == WSA_INVALID_EVENT || wake == nullptr || ::WSAEventSelect(s, pending, FD_ACCEPT) != 0) {
      lastErr = ::WSAGetLastError();
      if (pending != WSA_INVALID_EVENT) ::WSACloseEvent(pending);
      if (wake != nullptr) ::CloseHandle(wake);
      ::closesocket(s);
      break;
    }
    return std::unique_ptr<ListenSocket>(
        new ListenSocket(toInt(static_cast<std::uintptr_t>(s)), toInt(pending), toInt(wake), actual));
  }
  return core::fail(core::strf("listen tcp %s: %s", addr.c_str(),
                               lastErr != 0 ? errorText(lastErr).c_str() : "no address"));
}

core::Result<std::unique_ptr<ByteStream>> ListenSocket::accept() {
  const SOCKET ls = toSocket(fd_);
  for (;;) {
    if (closed_.load()) return core::fail(closedError());
    SOCKET s = ::accept(ls, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // The accepted socket inherits the listener's event selection; streamOf replaces it.
      ::WSAEventSelect(s, nullptr, 0);
      return streamOf(s);
    }
    const int err = ::WSAGetLastError();
    if (closed_.load()) return core::fail(closedError());
    // A connection reset before it was taken: wait for the next one.
    if (err != WSAEWOULDBLOCK && err != WSAEINTR && err != WSAECONNRESET && err != WSAECONNABORTED)
      return core::fail(core::strf("accept: %s", errorText(err).c_str()));
    WSAEVENT events[2] = {toHandle(wakeRead_), toHandle(wakeWrite_)};
    const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (r == WSA_WAIT_FAILED) return core::fail(core::strf("accept: %s", errorText(::WSAGetLastError()).c_str()));
    if (r == WSA_WAIT_EVENT_0) {
      WSANETWORKEVENTS ne{};
      ::WSAEnumNetworkEvents(ls, toHandle(wakeRead_), &ne);
    }
  }
}

void ListenSocket::close() {
  if (closed_.exchange(true)) return;
  // Wakes a blocked accept; the socket itself is released by the destructor.
  ::SetEvent(toHandle(wakeWrite_));
}

std::optional<LinkAddresses> streamAddresses(const ByteStream& stream) {
  const auto* sock = socketUnder<SocketStream>(stream);
  if (sock == nullptr) return std::nullopt;
  sockaddr_storage local{}, remote{};
  int ll = sizeof local, rl = sizeof remote;
  if (::getsockname(sock->socket(), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(sock->socket(), reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    return std::nullopt;
  return linkAddresses(local, remote);
}

}  // namespace iso
