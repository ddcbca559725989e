/*
 * Runs TLS sessions over another byte stream with OpenSSL and puts their outcome into words for a
 * person. tlsConnect and TlsServer::handshake wrap the raw stream and a new SSL object in a
 * TlsStream, set its role, run the handshake and hand the stream out once that succeeds. Encrypted
 * octets pass through two memory BIOs: pull fills the input from the raw stream, flushOut empties
 * the output to it. One mutex guards the SSL object and another keeps raw writes in order, so a
 * reader and a writer can work at once. Without TRELVIK_HAVE_TLS, stubs report that TLS is
 * unavailable.
 */
#include "iso/tls.h"

#include <cstring>

#include "core/platform.h"
#include "core/strf.h"

#ifdef TRELVIK_HAVE_TLS
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <mutex>
#include <optional>
#endif

namespace iso {

// Tests the read bits of group and others alone: 0640 & 044 leaves 040 and is refused, while 0600
// and even 0711 leave 0 and pass. An empty mode passes too.
core::Status checkKeyFile(const std::string& path) {
  const auto mode = core::filePermissions(path);
  if (!mode) return core::fail(core::strf("TLS key file %s: %s", path.c_str(), std::strerror(mode.error())));
  // Group or others may read it (without mode bits the system's access rules decide).
  if (*mode && (**mode & 044) != 0) {
    return core::fail(
        core::strf("TLS key file %s is readable by others (mode %04o); chmod 600 it", path.c_str(), **mode));
  }
  return {};
}

namespace {

std::string dateText(std::time_t t) {
  const std::tm tm = core::utcTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

std::string tlsShortText(const TlsSessionInfo& info) { return info.version + " " + info.cipher; }

std::vector<std::string> tlsSessionLines(const TlsSessionInfo& info, std::time_t now) {
  std::vector<std::string> lines;
  if (!info.chain.empty()) {
    const auto& leaf = info.chain.front();
    // Whole days, rounded toward zero: one second short of 30 days gives 29 and a warning, exactly
    // 30 days gives none. A certificate that expired an hour ago also gives 0, so expiry is
    // decided by comparing the times, before the day count is looked at.
    long long left = (static_cast<long long>(leaf.notAfter) - static_cast<long long>(now)) / 86400;
    if (leaf.notAfter <= now)
      lines.push_back(core::strf("WARNING: the server's certificate expired on %s", dateText(leaf.notAfter).c_str()));
    else if (left < 30)
      lines.push_back(core::strf("WARNING: the server's certificate expires in %lld day%s (%s)", left,
                                 left == 1 ? "" : "s", dateText(leaf.notAfter).c_str()));
  }
  lines.push_back(core::strf("TLS: %s", tlsShortText(info).c_str()));
  for (size_t i = 0; i < info.chain.size(); ++i) {
    const auto& c = info.chain[i];
    long long left = (static_cast<long long>(c.notAfter) - static_cast<long long>(now)) / 86400;
    // The leaf is entry 0 and has its own heading, so the issuers above it count from "Chain 1:".
    lines.push_back(i == 0 ? "Server certificate:" : core::strf("Chain %zu:", i));
    lines.push_back("  subject:     " + c.subject);
    lines.push_back("  issuer:      " + c.issuer);
    lines.push_back(core::strf("  valid:       %s to %s (%s)", dateText(c.notBefore).c_str(), dateText(c.notAfter).c_str(),
                               c.notAfter <= now ? "expired" : core::strf("%lld days left", left).c_str()));
    lines.push_back("  SHA-256:     " + c.sha256);
  }
  return lines;
}

#ifndef TRELVIK_HAVE_TLS

namespace {
core::Error unavailable() { return core::Error("TLS is not available in this build"); }
}  // namespace

bool tlsAvailable() { return false; }

core::Result<std::unique_ptr<ByteStream>> tlsConnect(std::unique_ptr<ByteStream>, const std::string&, const TlsConfig&,
                                                     std::chrono::steady_clock::time_point, std::stop_token,
                                                     TlsSessionInfo*) {
  return core::fail(unavailable());
}

// Empty, but it must be a complete type here so that the unique_ptr in TlsServer can destroy it.
struct TlsServer::Impl {};
TlsServer::TlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServer::~TlsServer() = default;
core::Result<std::shared_ptr<TlsServer>> TlsServer::Create(const TlsConfig&) { return core::fail(unavailable()); }
core::Result<std::unique_ptr<ByteStream>> TlsServer::handshake(std::unique_ptr<ByteStream>,
                                                               std::chrono::steady_clock::time_point, std::stop_token,
                                                               TlsSessionInfo*) {
  return core::fail(unavailable());
}

#else

bool tlsAvailable() { return true; }

namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The library's words for the last queued error ("no such file"), never its number alone.
std::string libraryReason(unsigned long code) {
  if (code == 0) return "unknown reason";
  const char* r = ERR_reason_error_string(code);
  return r != nullptr ? std::string(r) : core::strf("library error %lu", code);
}

// Empties the thread's error queue after taking the last entry. An entry left behind could make
// SSL_get_error misjudge a later, unrelated call on the same thread.
std::string lastLibraryReason() {
  unsigned long code = ERR_peek_last_error();
  std::string r = libraryReason(code);
  ERR_clear_error();
  return r;
}

// A certificate verification failure in words. `who` is "server" or "client".
std::string verifyReason(long code, const std::string& who, const std::string& host) {
  // These codes concern the peer's certificate as judged by us. What the peer thinks of ours
  // arrives as an alert and is worded in failureReason.
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return core::strf("unknown CA: the %s's certificate is not signed by a CA in -tls-ca", who.c_str());
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return core::strf("name mismatch: the %s's certificate is not issued for %s", who.c_str(), host.c_str());
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return core::strf("expired: the %s's certificate is no longer valid", who.c_str());
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return core::strf("not yet valid: the %s's certificate starts later (check the clocks)", who.c_str());
    case X509_V_ERR_CERT_REVOKED: return core::strf("revoked: the %s's certificate is revoked", who.c_str());
    default:
      return core::strf("the %s's certificate was rejected: %s", who.c_str(), X509_verify_cert_error_string(code));
  }
}

// Why a handshake (or the first read after it) failed, from the verification result and the
// library's reason code.
std::string failureReason(SSL* ssl, bool server, unsigned long code, bool haveCert, const std::string& host) {
  const std::string peer = server ? "client" : "server";
  // The reason code says just that verification failed; the verification result says why, such as
  // expired or wrong name. It is used when verification is what ended the handshake, so that it
  // does not hide a different error.
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) return verifyReason(vr, peer, host);
  switch (ERR_GET_REASON(code)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return "no client certificate sent: the client presented none";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "no client certificate sent: the server demands one (give -tls-cert and -tls-key)";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      // This alert carries no cause. The hint about a missing client certificate is given to a
      // client that has none configured; with one, it would mislead.
      if (!server && !haveCert)
        return "the server ended the handshake: it may demand a client certificate (-tls-cert, -tls-key) or share "
               "no cipher suite";
      return "handshake failure: no cipher suite or settings in common";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return core::strf("unknown CA: the %s does not trust the CA of our certificate", peer.c_str());
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return core::strf("expired: the %s refused our certificate as expired", peer.c_str());
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      return core::strf("the %s refused our certificate", peer.c_str());
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
      return core::strf("protocol version: the %s offers neither TLS 1.2 nor TLS 1.3", peer.c_str());
    // Typical of a plain-text service on the port: its first octets do not parse as a TLS record.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return core::strf("not a TLS %s: the peer answered with something that is not TLS", peer.c_str());
    case SSL_R_NO_SHARED_CIPHER: return "no cipher suite in common";
    default: return libraryReason(code);
  }
}

// Applies the same limits to both roles, then loads the files. The limits come first because the
// security level also applies to our own certificate: one with too weak a key is refused while
// loading, not at the first handshake.
core::Status setUpContext(SSL_CTX* ctx, const TlsConfig& cfg, bool server) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  // With renegotiation off and a memory BIO taking the output, SSL_write_ex on an established
  // session has no reason to wait for input. TlsStream::write relies on this when it treats a
  // failed call as final.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3 suites all are).
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    return core::fail(core::strf("TLS set-up: cipher list: %s", lastLibraryReason().c_str()));
  // True when exactly one of the two is given; both or neither is accepted at this point.
  if (cfg.certFile.empty() != cfg.keyFile.empty())
    return core::fail("TLS set-up: a certificate needs its key (give both -tls-cert and -tls-key)");
  if (server && cfg.certFile.empty()) return core::fail("TLS set-up: a TLS server needs -tls-cert and -tls-key");
  if (!cfg.certFile.empty()) {
    // Checked before OpenSSL opens the key, so a file with loose permissions is refused without
    // being loaded.
    if (auto st = checkKeyFile(cfg.keyFile); !st) return core::fail(core::wrap("TLS set-up", st.error()));
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.certFile.c_str()) != 1)
      return core::fail(core::strf("TLS set-up: certificate %s: %s", cfg.certFile.c_str(), lastLibraryReason().c_str()));
    if (SSL_CTX_use_PrivateKey_file(ctx, cfg.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return core::fail(core::strf("TLS set-up: key %s: %s", cfg.keyFile.c_str(), lastLibraryReason().c_str()));
    if (SSL_CTX_check_private_key(ctx) != 1)
      return core::fail(core::strf("TLS set-up: key %s does not belong to certificate %s", cfg.keyFile.c_str(),
                                   cfg.certFile.c_str()));
  }
  if (!cfg.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, cfg.caFile.c_str(), nullptr) != 1)
      return core::fail(core::strf("TLS set-up: CA file %s: %s", cfg.caFile.c_str(), lastLibraryReason().c_str()));
  } else if (!server) {
    // Without -tls-ca the system's trusted CAs verify the server; verification never stops.
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // A client always verifies. For a server, SSL_VERIFY_PEER alone would let a client without a
  // certificate through, so the second flag makes that an error. A server without a caFile keeps
  // OpenSSL's default and asks clients for no certificate.
  if (!server) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else if (!cfg.caFile.empty()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // These names are sent to clients as a hint for choosing a certificate; trust itself comes
    // from the locations loaded above. The context takes ownership of the list, so it is not freed
    // here.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cfg.caFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
  }
  return {};
}

std::string nameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  // RFC 2253 order with control characters escaped: safe to show on a terminal.
  X509_NAME_print_ex(b, name, 0, (XN_FLAG_RFC2253 | ASN1_STRFLGS_ESC_CTRL) & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(b);
  // Octets above 0x7f stay, because ESC_MSB is cleared above to keep UTF-8 names readable. The
  // cast matters: where char is signed, those octets would be negative and each would turn into
  // '?'.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// The fields are in UTC, hence timegm, not mktime, which would shift them by the local zone. A
// missing or unreadable time gives 0, which as notAfter makes tlsSessionLines report the
// certificate as expired.
std::time_t asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

TlsCertInfo certInfo(X509* x) {
  TlsCertInfo c;
  c.subject = nameText(X509_get_subject_name(x));
  c.issuer = nameText(X509_get_issuer_name(x));
  c.notBefore = asnTime(X509_get0_notBefore(x));
  c.notAfter = asnTime(X509_get0_notAfter(x));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 octets, so the text is 32 pairs and 31 colons, 95 characters. If the digest
  // fails, sha256 stays empty.
  if (X509_digest(x, EVP_sha256(), md, &len) == 1) {
    for (unsigned i = 0; i < len; ++i) c.sha256 += core::strf(i == 0 ? "%02X" : ":%02X", md[i]);
  }
  return c;
}

// Called after a successful handshake, so on failure the caller's info is left untouched. The
// chain that was verified is preferred, as it includes the CA certificates used; otherwise the
// peer's own certificate stands alone. The get0 calls lend their pointers, so nothing is freed.
void fillInfo(SSL* ssl, TlsSessionInfo* info) {
  if (info == nullptr) return;
  info->version = SSL_get_version(ssl);
  info->cipher = SSL_get_cipher_name(ssl);
  info->chain.clear();
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl); chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) info->chain.push_back(certInfo(sk_X509_value(chain, i)));
  } else if (X509* leaf = SSL_get0_peer_certificate(ssl); leaf != nullptr) {
    info->chain.push_back(certInfo(leaf));
  }
}

// Expects an IPv6 address without brackets. The 16 octets hold either result: 4 for IPv4, 16 for
// IPv6.
bool isAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The encrypted stream. The SSL object only ever talks to two memory BIOs; this class moves
// the octets between them and the raw stream, so a blocked read of the raw stream holds no
// lock (a writer may go on) and shutdown of the raw stream wakes it as before.
// Lock order: writeMu_ before sslMu_.
class TlsStream final : public ByteStream {
 public:
  // Takes ownership of both raw and ssl. SSL_set_bio in turn gives the two BIOs to the SSL object,
  // so in_ and out_ are borrowed pointers and SSL_free in the destructor releases all three.
  TlsStream(std::unique_ptr<ByteStream> raw, SSL* ssl, bool server, std::string host, bool haveCert)
      : raw_(std::move(raw)), ssl_(ssl), server_(server), host_(std::move(host)), haveCert_(haveCert) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);  // an empty input is "want more", not the end
    SSL_set_bio(ssl_, in_, out_);
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* ssl() { return ssl_; }

  core::Status handshake(Clock::time_point deadline, std::stop_token stop) {
    // If stop was already requested, the callback runs right here and the handshake then fails as
    // cancelled. Otherwise it runs on the requesting thread, possibly while this one waits in a
    // raw read, which is why shutdown takes no lock. It is unregistered on return, so a later stop
    // does not touch an established stream.
    std::stop_callback onStop(stop, [this] { shutdown(); });
    raw_->setReadDeadline(deadline);
    auto st = runHandshake();
    // Cleared on failure and success alike; otherwise the handshake's deadline would cut off later
    // reads of application data.
    raw_->clearReadDeadline();
    if (!st) return core::fail(core::wrap("TLS handshake failed", st.error()));
    return {};
  }

  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    if (dest.empty()) return size_t{0};
    // Asks the SSL object before the raw stream, since one earlier pull may have brought several
    // records. Waiting on the raw stream first could block while decrypted data is ready.
    for (;;) {
      if (shut_.load()) return core::fail(closedError());
      bool pending = false;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        size_t got = 0;
        int r = SSL_read_ex(ssl_, dest.data(), dest.size(), &got);
        if (r == 1) {
          appData_ = true;
          return got;
        }
        int err = SSL_get_error(ssl_, r);
        // The peer's close_notify: a clean end of stream.
        if (err == SSL_ERROR_ZERO_RETURN) return core::fail("EOF", core::ErrorKind::EndOfInput);
        if (err != SSL_ERROR_WANT_READ) {
          std::string why = failureReason(ssl_, server_, ERR_peek_last_error(), haveCert_, host_);
          ERR_clear_error();
          // A TLS 1.3 server judges the client's certificate after the client finished: its
          // refusal arrives with the first read.
          return core::fail(appData_ || server_ ? "TLS: " + why : "TLS handshake failed: " + why);
        }
        // Reading can produce output of its own, such as the answer to a key update. It is only
        // noted here, because taking writeMu_ while holding sslMu_ would reverse the lock order
        // and could deadlock with a writer.
        pending = BIO_ctrl_pending(out_) > 0;
      }
      if (pending) {
        std::lock_guard wlock(writeMu_);
        if (auto st = flushOut(); !st) return core::fail(st.error());
      }
      if (auto st = pull(); !st) return core::fail(st.error());
    }
  }

  core::Status write(core::ByteView data) override {
    // Held from encryption to the raw write. TLS records are numbered implicitly, so if two
    // writers' records reached the peer in swapped order, its decryption would fail.
    std::lock_guard wlock(writeMu_);
    if (shut_.load()) return core::fail(closedError());
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      size_t done = 0;
      while (done < data.size()) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) {
          std::string why = lastLibraryReason();
          return core::fail("TLS: write: " + why);
        }
        done += n;
      }
    }
    return flushOut();
  }

  bool setReadDeadline(Clock::time_point deadline) override { return raw_->setReadDeadline(deadline); }
  void clearReadDeadline() override { raw_->clearReadDeadline(); }

  void shutdown() override {
    // Set before the raw stream is woken, so that a reader returning from it sees the flag and
    // reports Closed, whatever error the raw stream gave.
    shut_.store(true);
    raw_->shutdown();
  }

  // Our close_notify, once; the peer's is not waited for.
  void finish() override {
    std::lock_guard wlock(writeMu_);
    if (shut_.load()) return;
    {
      std::lock_guard lock(sslMu_);
      // No close_notify before the handshake is complete, nor a second one. SSL_shutdown only
      // queues it in out_; flushOut sends it, and a failure there is ignored since the stream is
      // ending anyway.
      if (SSL_is_init_finished(ssl_) != 1 || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return;
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    (void)flushOut();
  }

  const ByteStream* lower() const override { return raw_.get(); }

 private:
  static core::Error closedError() { return core::Error("use of closed network connection", core::ErrorKind::Closed); }

  // Sends what the SSL object has written so far. writeMu_ held.
  core::Status flushOut() {
    core::Bytes out;
    {
      std::lock_guard lock(sslMu_);
      size_t n = BIO_ctrl_pending(out_);
      out.resize(n);
      if (n > 0) {
        int got = BIO_read(out_, out.data(), static_cast<int>(n));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
      }
    }
    if (out.empty()) return {};
    return raw_->write(out);
  }

  // Reads what the raw stream has and hands it to the SSL object. The raw read's errors keep
  // their kind (EOF, time-out, closed).
  core::Status pull() {
    // The size need not match a record. A full TLS 1.3 record of 16384 octets takes 5 more for the
    // header, 1 for the type and 16 for the tag, 16406 in all, so it needs at least two pulls;
    // until then the SSL object just wants more.
    std::uint8_t buf[16384];
    auto n = raw_->read(buf);
    if (!n) {
      if (shut_.load()) return core::fail(closedError());
      return core::fail(n.error());
    }
    std::lock_guard lock(sslMu_);
    BIO_write(in_, buf, static_cast<int>(*n));
    return {};
  }

  // Each round lets OpenSSL go as far as it can, sends what it produced, then waits for the peer.
  // A typical client first sends its hello and wants input, then pulls the server's answer,
  // perhaps over several rounds, and finishes.
  core::Status runHandshake() {
    for (;;) {
      int r, err;
      unsigned long code;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
        // Saved under the lock with the result it belongs to, before flushOut and the raw stream
        // run further calls on this thread.
        code = ERR_peek_last_error();
      }
      core::Status sent;
      {
        std::lock_guard wlock(writeMu_);
        sent = flushOut();  // also an alert that says why we stop
      }
      // Even a finished handshake counts only if its last octets went out: without our final
      // message the peer would still be waiting.
      if (r == 1) {
        if (!sent) return core::fail(sent.error());
        return {};
      }
      // Comes before the check of sent, so the TLS reason is reported even when the alert could
      // not be delivered.
      if (err != SSL_ERROR_WANT_READ) {
        std::string why;
        {
          std::lock_guard lock(sslMu_);
          why = failureReason(ssl_, server_, code, haveCert_, host_);
          ERR_clear_error();
        }
        return core::fail(why);
      }
      if (!sent) return core::fail(sent.error());
      if (auto st = pull(); !st) {
        const auto& e = st.error();
        // Tested first, so that a cancelled handshake is not blamed on the peer.
        if (shut_.load() || e.is(core::ErrorKind::Closed)) return core::fail("cancelled", core::ErrorKind::Closed);
        // A peer that drops the connection with our hello unread resets it instead of ending it.
        if (e.is(core::ErrorKind::EndOfInput) || e.text().find("reset by peer") != std::string::npos)
          return core::fail("peer closed during the handshake (is it a TLS " + std::string(server_ ? "client" : "server") +
                                "?)",
                            core::ErrorKind::UnexpectedEnd);
        if (e.is(core::ErrorKind::Timeout))
          return core::fail(std::string("no answer in time: the peer is not a TLS ") + (server_ ? "client" : "server") +
                                " or too slow",
                            core::ErrorKind::Timeout);
        return core::fail(e);
      }
    }
  }

  std::unique_ptr<ByteStream> raw_;
  // Owned. sslMu_ guards it together with in_ and out_.
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool server_;
  // The bare name or address, used in the name mismatch text; empty on a server.
  std::string host_;
  // Whether we have a certificate of our own; affects the wording of failures, not the handshake.
  bool haveCert_;
  bool appData_ = false;  // reader only
  std::mutex sslMu_, writeMu_;
  std::atomic<bool> shut_{false};
};

}  // namespace

core::Result<std::unique_ptr<ByteStream>> tlsConnect(std::unique_ptr<ByteStream> tcp, const std::string& host,
                                                     const TlsConfig& cfg, Clock::time_point deadline,
                                                     std::stop_token stop, TlsSessionInfo* info) {
  // Needed only during set-up: SSL_new takes its own reference, so the context lives on with the
  // stream after this pointer is gone.
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return core::fail("TLS set-up: " + lastLibraryReason());
  if (auto st = setUpContext(ctx.get(), cfg, false); !st) return core::fail(st.error());
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return core::fail("TLS set-up: " + lastLibraryReason());
  const std::string bare = unbracketHost(host);
  // From here the stream owns the socket and the SSL object, so each early return below releases
  // both.
  auto stream = std::make_unique<TlsStream>(std::move(tcp), ssl, false, bare, !cfg.certFile.empty());
  // The expected name must be set before the handshake, because it is checked as part of
  // certificate verification there.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without a server name,
  // since that extension carries DNS names only.
  if (isAddressLiteral(bare)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, bare.c_str());
  }
  SSL_set_connect_state(ssl);
  if (auto st = stream->handshake(deadline, std::move(stop)); !st) return core::fail(st.error());
  fillInfo(stream->ssl(), info);
  return std::unique_ptr<ByteStream>(std::move(stream));
}

struct TlsServer::Impl {
  // Set up once in Create and used for each handshake. Streams hold their own reference to it, so
  // they may outlive the TlsServer.
  CtxPtr ctx;
  bool demandCert = false;
};

TlsServer::TlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServer::~TlsServer() = default;

core::Result<std::shared_ptr<TlsServer>> TlsServer::Create(const TlsConfig& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl->ctx) return core::fail("TLS set-up: " + lastLibraryReason());
  if (auto st = setUpContext(impl->ctx.get(), cfg, true); !st) return core::fail(st.error());
  impl->demandCert = !cfg.caFile.empty();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<TlsServer>(new TlsServer(std::move(impl)));
}

core::Result<std::unique_ptr<ByteStream>> TlsServer::handshake(std::unique_ptr<ByteStream> tcp,
                                                               Clock::time_point deadline, std::stop_token stop,
                                                               TlsSessionInfo* info) {
  SSL* ssl = SSL_new(impl_->ctx.get());
  if (ssl == nullptr) return core::fail("TLS set-up: " + lastLibraryReason());
  // No host, as a client's certificate is not matched against a name. The last argument is true
  // because setUpContext refuses a server without a certificate.
  auto stream = std::make_unique<TlsStream>(std::move(tcp), ssl, true, std::string(), true);
  SSL_set_accept_state(ssl);
  if (auto st = stream->handshake(deadline, std::move(stop)); !st) return core::fail(st.error());
  fillInfo(stream->ssl(), info);
  return std::unique_ptr<ByteStream>(std::move(stream));
}

#endif

}  // namespace iso
