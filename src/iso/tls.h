// TLS under the transport (RFC 1006 over TLS): a ByteStream that encrypts through another
// ByteStream, the TCP socket. The transport above reads and writes plaintext TPKTs through it
// as it would through the socket; read deadlines and shutdown pass through to the socket.
//
// Only TLS 1.2 and 1.3 are offered, the peer's certificate is always verified, and there is no
// way to turn verification off. Built with OpenSSL; in a build without it (TRELVIK_HAVE_TLS
// undefined) every entry point fails with "TLS is not available in this build".
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "iso/byte_stream.h"

namespace iso {

// Whether this build can speak TLS.
bool tlsAvailable();

// Files of one side's TLS set-up, all PEM.
struct TlsConfig {
  bool enabled = false;
  std::string caFile;    // trusted CAs (may hold several); the client needs it, a server that
                         // demands client certificates too
  std::string certFile;  // own certificate (a server needs one; optional for a client)
  std::string keyFile;   // its private key; must not be readable by group or others
};

// One certificate of the chain a peer presented.
struct TlsCertInfo {
  std::string subject, issuer;  // one-line distinguished names ("CN=sim, O=Test")
  std::time_t notBefore = 0, notAfter = 0;
  std::string sha256;  // "AB:CD:..." over the DER encoding
};

// What a finished handshake agreed.
struct TlsSessionInfo {
  std::string version;  // "TLSv1.3"
  std::string cipher;   // "TLS_AES_256_GCM_SHA384"
  std::vector<TlsCertInfo> chain;  // the peer's, leaf first (empty when it sent none)
};

// Refuses a private key file that group or others may read, in words ("TLS key file %s is
// readable by others (mode 0644); chmod 600 it"), and one that is not there. On Windows, where
// files have no mode bits, their access control lists decide and only the file's presence is
// checked.
core::Status checkKeyFile(const std::string& path);

// Runs the client handshake over tcp (verifying the server's certificate against cfg.caFile
// and its name or address against host) and returns the encrypted stream. Every read of the
// handshake ends by `deadline`; a stop requested on `stop` (or shutdown of the stream from
// another thread) ends it at once with an error of kind Closed. Errors read
// "TLS handshake failed: <reason in words>"; set-up errors (files) "TLS set-up: <reason>".
core::Result<std::unique_ptr<ByteStream>> tlsConnect(std::unique_ptr<ByteStream> tcp, const std::string& host,
                                                     const TlsConfig& cfg,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::stop_token stop, TlsSessionInfo* info);

// The server side: the certificate and key loaded once, one handshake per accepted connection.
class TlsServer {
 public:
  // Loads cfg.certFile and cfg.keyFile; with cfg.caFile set, every client must present a
  // certificate signed by one of those CAs. Errors "TLS set-up: <reason>".
  static core::Result<std::shared_ptr<TlsServer>> Create(const TlsConfig& cfg);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Runs the server handshake over tcp, bounded like tlsConnect's by `deadline` and `stop`.
  // Errors read "TLS handshake failed: <reason in words>".
  core::Result<std::unique_ptr<ByteStream>> handshake(std::unique_ptr<ByteStream> tcp,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::stop_token stop, TlsSessionInfo* info = nullptr);

  struct Impl;

 private:
  explicit TlsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The certificate lines of a session for a person: version and cipher, then per certificate
// subject, issuer, validity with days left, fingerprint; a warning line first when the leaf
// expires within 30 days (or has expired). `now` is the wall-clock time to count days from.
std::vector<std::string> tlsSessionLines(const TlsSessionInfo& info, std::time_t now);

// "TLSv1.3 TLS_AES_256_GCM_SHA384", for a header mark.
std::string tlsShortText(const TlsSessionInfo& info);

}  // namespace iso
