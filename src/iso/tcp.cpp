/*
 * Joins sockets, optional TLS and the transport connection, for the dialling and the listening
 * side. Dialling connects, wraps the stream in TLS when enabled and only then attaches it;
 * accepting takes a socket, runs TLS over it, builds the connection and lets it answer the peer's
 * CR. Accept does all of this on the calling thread, while AcceptSocket and Handshake split the
 * same steps over threads. Close may come from another thread at any stage, so closed_, tlsStop_
 * and handshaking_ are handed over under mu_ in a fixed order.
 */
#include "iso/tcp.h"

#include <stdexcept>

#include "core/strf.h"
#include "iso/capture.h"
#include "iso/logging.h"
#include "iso/socket.h"

namespace iso {

std::unique_ptr<TConnection> TConnection::NewTConnection(int fd, int maxTPduSizeParam, int messageTimeoutMs,
                                                         int messageFragmentTimeoutMs) {
  // Check before taking the descriptor: on this error the caller still owns it.
  if (maxTPduSizeParam < 7 || maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  // A negative descriptor passes on a null stream instead of wrapping a socket.
  return NewTConnection(fd >= 0 ? socketStream(fd) : nullptr, maxTPduSizeParam, messageTimeoutMs,
                        messageFragmentTimeoutMs);
}

core::Status TConnection::Dial(const std::string& host, int port, std::stop_token stop) {
  if (closed_.load()) return core::fail(core::wrap("TCP dial failed", core::Error("connection closed", core::ErrorKind::Closed)));
  auto s = dialTCP(host, port, stop);
  if (!s) return core::fail(core::wrap("TCP dial failed", s.error()));
  // Asked before TLS takes the stream over. When the system gives no usable addresses, the log
  // falls back to the host and port that were requested.
  if (auto a = streamAddresses(**s)) {
    logInfof("[TCP] connected to %s from %s", addressText(*a, false).c_str(), addressText(*a, true).c_str());
  } else {
    logInfof("[TCP] connected to %s", dialAddress(host, port).c_str());
  }
  if (Tls.enabled) {
    if (OnTcpConnected) OnTcpConnected();
    // Counted from here, so time spent on the TCP connect does not shorten the handshake. A
    // messageTimeoutMs_ of 5000 gives 5 seconds; 0 or less gives 30.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(messageTimeoutMs_ > 0 ? messageTimeoutMs_ : 30000);
    auto info = std::make_shared<TlsSessionInfo>();
    auto t = tlsConnect(std::move(*s), host, Tls, deadline, std::move(stop), info.get());
    if (!t) return core::fail(t.error());
    s = std::move(t);
    logInfof("[TLS] handshake done: %s, cipher %s, server certificate %s", info->version.c_str(), info->cipher.c_str(),
             info->chain.empty() ? "(none)" : core::sanitize(info->chain.front().subject).c_str());
    tlsSession_ = std::move(info);
  }
  // Reached only once TLS, if enabled, has succeeded: a failed dial returns earlier and attaches
  // nothing.
  attach(std::move(*s));
  return {};
}

TListener::TListener(std::unique_ptr<ListenSocket> sock) : sock_(std::move(sock)) {}

TListener::~TListener() { Close(); }

core::Result<std::unique_ptr<TListener>> TListener::Listen(const std::string& host, int port) {
  auto s = ListenSocket::listen(host, port);
  if (!s) return core::fail(s.error());
  return std::unique_ptr<TListener>(new TListener(std::move(*s)));
}

int TListener::Port() const { return sock_->port(); }

core::Result<std::unique_ptr<TConnection>> TListener::Accept(const AcceptOptions& opts) {
  if (opts.maxTPduSizeParam < 7 || opts.maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  auto s = AcceptSocket();
  if (!s) return core::fail(s.error());
  std::stop_token stop;
  {
    // Close sets closed_ before it takes this lock. Either the check here sees the flag, or Close
    // finds the new stop source and stops the handshake that follows; no gap is left between the
    // two.
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
    tlsStop_ = std::stop_source();
    stop = tlsStop_.get_token();
  }
  auto conn = open(std::move(*s), tls_.get(), opts, std::move(stop));
  if (!conn) return core::fail(conn.error());
  // Close reaches the CR/CC exchange through handshaking_: it closes the connection under the
  // lock, and the exchange below fails at once.
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
    handshaking_ = conn->get();
  }
  auto st = exchange(**conn, opts);
  {
    // Cleared before conn is returned or destroyed, so Close cannot reach a connection that Accept
    // no longer holds.
    std::lock_guard lock(mu_);
    handshaking_ = nullptr;
  }
  if (!st) return core::fail(st.error());
  return conn;
}

core::Result<std::unique_ptr<ByteStream>> TListener::AcceptSocket() { return sock_->accept(); }

core::Result<std::unique_ptr<TConnection>> TListener::Handshake(std::unique_ptr<ByteStream> s, TlsServer* tls,
                                                                const AcceptOptions& opts, std::stop_token stop) {
  if (opts.maxTPduSizeParam < 7 || opts.maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  auto conn = open(std::move(s), tls, opts, stop);
  if (!conn) return core::fail(conn.error());
  {
    // A stop already requested closes the connection at once, and the exchange fails.
    std::stop_callback closeOnStop(stop, [c = conn->get()] { c->Close(); });
    // Leaving this block destroys the callback, which waits for one running on another thread, so
    // the raw pointer is not used after conn is handed out.
    auto st = exchange(**conn, opts);
    if (!st) return core::fail(st.error());
  }
  // Catches a stop that came when the exchange had already succeeded: the callback may have closed
  // the connection, so it is not returned as open.
  if (stop.stop_requested()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
  return conn;
}

core::Result<std::unique_ptr<TConnection>> TListener::open(std::unique_ptr<ByteStream> s, TlsServer* tls,
                                                           const AcceptOptions& opts, std::stop_token stop) {
  std::shared_ptr<const TlsSessionInfo> tlsInfo;
  if (tls != nullptr) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(opts.messageTimeoutMs > 0 ? opts.messageTimeoutMs : 30000);
    auto info = std::make_shared<TlsSessionInfo>();
    auto t = tls->handshake(std::move(s), deadline, std::move(stop), info.get());
    if (!t) return core::fail(t.error());
    s = std::move(*t);
    tlsInfo = std::move(info);
  }
  auto conn = std::unique_ptr<TConnection>(
      new TConnection(std::move(s), opts.maxTPduSizeParam, opts.messageTimeoutMs, opts.messageFragmentTimeoutMs));
  conn->tlsSession_ = std::move(tlsInfo);
  return conn;
}

core::Status TListener::exchange(TConnection& conn, const AcceptOptions& opts) {
  bool deadlineSet = conn.setReadDeadline(opts.messageTimeoutMs);
  auto st = conn.acceptConnection(opts);
  if (deadlineSet) conn.clearReadDeadline();
  if (!st) conn.Close();
  return st;
}

void TListener::Close() {
  // The flag goes first, so that an Accept woken by the next call, or one about to take the lock,
  // finds the listener closed.
  if (closed_.exchange(true)) return;
  sock_->close();
  std::lock_guard lock(mu_);
  tlsStop_.request_stop();
  if (handshaking_ != nullptr) handshaking_->Close();
}

}  // namespace iso
