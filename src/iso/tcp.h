// The transport over TCP: dialling (TConnection::Dial, declared with the connection) and the
// listening end. This is the one place that knows both the socket and the transport.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "iso/transport.h"

namespace iso {

class ListenSocket;

// A listening transport endpoint.
class TListener {
 public:
  // Listens on host:port; port 0 picks a free port (see Port). An empty host listens on every
  // local address.
  static core::Result<std::unique_ptr<TListener>> Listen(const std::string& host, int port);
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  int Port() const;

  // Every accepted connection runs this TLS server's handshake first (within the message
  // time-out; Close cuts it short). A failed handshake fails that Accept with
  // "TLS handshake failed: <reason in words>". Set before the first Accept.
  void SetTls(std::shared_ptr<TlsServer> tls) { tls_ = std::move(tls); }

  // Waits for the next TCP connection, reads and checks its CR and answers the CC (echoing the
  // selectors, accepting or lowering the TPDU size). Returns the open connection, ready for
  // Send/Receive/Disconnect. CR errors: "io error reading CR: %w", "io error: expected version 3",
  // "io error: reserved not 0", "io error: expected CR (0xe0), got 0x%x", "io error: class not 0",
  // "io error: bad CR length", "maxTPduSizeParam size is not equal to 1",
  // "maxTPduSizeParam out of bound", or a read error unchanged.
  // Close() from another thread makes a blocked Accept return an error of kind Closed.
  // Throws std::logic_error("maxTPduSizeParam is incorrect") for opts.maxTPduSizeParam
  // outside 7..16.
  core::Result<std::unique_ptr<TConnection>> Accept(const AcceptOptions& opts = {});

  // The two halves of Accept, for a server that runs each connection's handshake on that
  // connection's own thread, so that one slow client does not hold the others back.
  // AcceptSocket waits for the next TCP connection only (Close wakes it as it wakes Accept).
  core::Result<std::unique_ptr<ByteStream>> AcceptSocket();
  // Runs the TLS handshake (with `tls` set) and the CR/CC exchange over an accepted socket, with
  // Accept's errors and time-outs; `stop` cuts either short (the connection is then closed).
  static core::Result<std::unique_ptr<TConnection>> Handshake(std::unique_ptr<ByteStream> tcp, TlsServer* tls,
                                                              const AcceptOptions& opts, std::stop_token stop);
  // The TLS server of SetTls (null without one).
  TlsServer* Tls() const { return tls_.get(); }

  // Stops listening; wakes a blocked Accept (also one inside a CR/CC exchange). Idempotent.
  void Close();

 private:
  explicit TListener(std::unique_ptr<ListenSocket> sock);
  // The TLS handshake (with `tls` set; `stop` cuts it short), then the connection over the stream.
  static core::Result<std::unique_ptr<TConnection>> open(std::unique_ptr<ByteStream> s, TlsServer* tls,
                                                         const AcceptOptions& opts, std::stop_token stop);
  // The CR/CC exchange within the message time-out; the connection is closed when it fails.
  static core::Status exchange(TConnection& conn, const AcceptOptions& opts);
  std::unique_ptr<ListenSocket> sock_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  TConnection* handshaking_ = nullptr;  // guarded by mu_: the CR/CC exchange of Accept under way
  std::shared_ptr<TlsServer> tls_;
  std::stop_source tlsStop_;  // guarded by mu_: cuts short the TLS handshake of Accept under way
};

}  // namespace iso
