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
  return NewTConnection(fd >= 0 ? socketStream(fd) : nullptr, maxTPduSizeParam, messageTimeoutMs,
                        messageFragmentTimeoutMs);
}

core::Status TConnection::Dial(const std::string& host, int port, std::stop_token stop) {
  if (closed_.load()) return core::fail(core::wrap("TCP dial failed", core::Error("connection closed", core::ErrorKind::Closed)));
  auto s = dialTCP(host, port, stop);
  if (!s) return core::fail(core::wrap("TCP dial failed", s.error()));
  if (auto a = streamAddresses(**s)) {
    logInfof("[TCP] connected to %s from %s", addressText(*a, false).c_str(), addressText(*a, true).c_str());
  } else {
    logInfof("[TCP] connected to %s", dialAddress(host, port).c_str());
  }
  if (Tls.enabled) {
    if (OnTcpConnected) OnTcpConnected();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(messageTimeoutMs_ > 0 ? messageTimeoutMs_ : 30000);
    auto info = std::make_shared<TlsSessionInfo>();
    auto t = tlsConnect(std::move(*s), host, Tls, deadline, std::move(stop), info.get());
    if (!t) return core::fail(t.error());
    s = std::move(t);
    logInfof("[TLS] handshake done: %s, cipher %s, server certificate %s", info->version.c_str(), info->cipher.c_str(),
             info->chain.empty() ? "(none)" : core::sanitize(info->chain.front().subject).c_str());
    tlsSession_ = std::move(info);
  }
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
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
    handshakeStop_ = std::stop_source();
    stop = handshakeStop_.get_token();
  }
  return Handshake(std::move(*s), tls_.get(), opts, std::move(stop));
}

core::Result<std::unique_ptr<ByteStream>> TListener::AcceptSocket() { return sock_->accept(); }

core::Result<std::unique_ptr<TConnection>> TListener::Handshake(std::unique_ptr<ByteStream> s, TlsServer* tls,
                                                                const AcceptOptions& opts, std::stop_token stop) {
  if (opts.maxTPduSizeParam < 7 || opts.maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  std::shared_ptr<const TlsSessionInfo> tlsInfo;
  if (tls != nullptr) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(opts.messageTimeoutMs > 0 ? opts.messageTimeoutMs : 30000);
    auto info = std::make_shared<TlsSessionInfo>();
    auto t = tls->handshake(std::move(s), deadline, stop, info.get());
    if (!t) return core::fail(t.error());
    s = std::move(*t);
    tlsInfo = std::move(info);
  }
  auto conn = std::unique_ptr<TConnection>(
      new TConnection(std::move(s), opts.maxTPduSizeParam, opts.messageTimeoutMs, opts.messageFragmentTimeoutMs));
  conn->tlsSession_ = std::move(tlsInfo);
  // A stop already requested closes the connection at once, and the exchange below fails.
  std::stop_callback closeOnStop(stop, [c = conn.get()] { c->Close(); });
  bool deadlineSet = conn->setReadDeadline(opts.messageTimeoutMs);
  auto st = conn->acceptConnection(opts);
  if (deadlineSet) conn->clearReadDeadline();
  if (!st) {
    conn->Close();
    return core::fail(st.error());
  }
  if (stop.stop_requested()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
  return conn;
}

void TListener::Close() {
  if (closed_.exchange(true)) return;
  sock_->close();
  std::lock_guard lock(mu_);
  handshakeStop_.request_stop();
}

}  // namespace iso
