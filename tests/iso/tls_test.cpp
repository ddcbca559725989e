// TLS under the transport on loopback, with a CA made at test time: handshakes that succeed
// and fail (each failure in words), deadlines and a shutdown from another thread on the
// encrypted stream, and a whole transport connection over it.
#include "iso/tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/platform.h"
#include "core/strf.h"
#include "iso/socket.h"
#include "iso/tcp.h"

#ifdef TRELVIK_HAVE_TLS
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iso/test_pki.h"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { core::logger().discard(); }
};
const auto* const quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// Whether or not TLS is built: a key file must be there, and on Windows (no mode bits) that is
// all that is asked of it.
TEST(Tls, KeyFileThatIsMissingOrOwnerOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("trelvik-key-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "k.pem").string();
  auto st = iso::checkKeyFile(key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "TLS key file " + key + ": No such file or directory");
  auto fd = core::createPrivateFile(key, false);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  core::closeFile(*fd);
  st = iso::checkKeyFile(key);
  EXPECT_TRUE(st) << st.error().text();
  std::filesystem::remove_all(dir);
}

#ifndef TRELVIK_HAVE_TLS

TEST(Tls, SaysItIsMissing) {
  EXPECT_FALSE(iso::tlsAvailable());
  auto s = iso::TlsServer::Create({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "TLS is not available in this build");
}

#else

std::string text(const core::Error& e) { return e.text(); }

// The files one test run uses: a CA the client trusts, one it does not, and certificates.
class TlsFiles {
 public:
  TlsFiles() {
    auto ca = pki_.ca("Test CA");
    auto other = pki_.ca("Other CA");
    pki_.write("ca", ca);
    pki_.write("other-ca", other);
    pki_.write("server", pki_.issue("sim", ca, {"IP:127.0.0.1", "DNS:localhost"}));
    pki_.write("wrong-name", pki_.issue("elsewhere", ca, {"DNS:elsewhere.example"}));
    pki_.write("expired", pki_.issue("old", ca, {"IP:127.0.0.1"}, -30L * 86400, -86400));
    pki_.write("client", pki_.issue("operator", ca, {}));
    pki_.write("stranger", pki_.issue("stranger", other, {}));
  }
  std::string p(const std::string& name) const { return pki_.path(name); }
  iso::TlsConfig server(const std::string& cert, const std::string& ca = "") const {
    return {true, ca.empty() ? "" : p(ca + ".pem"), p(cert + ".pem"), p(cert + ".key")};
  }
  iso::TlsConfig client(const std::string& ca, const std::string& cert = "") const {
    return {true, p(ca + ".pem"), cert.empty() ? "" : p(cert + ".pem"), cert.empty() ? "" : p(cert + ".key")};
  }

 private:
  testpki::Pki pki_;
};

const TlsFiles& files() {
  static TlsFiles f;
  return f;
}

// A TLS server on 127.0.0.1 that runs one handshake and, when it succeeds, writes "hello".
class OneShotServer {
 public:
  explicit OneShotServer(const iso::TlsConfig& cfg) {
    auto srv = iso::TlsServer::Create(cfg);
    if (!srv) throw std::runtime_error(srv.error().text());
    auto l = iso::ListenSocket::listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(*l);
    result_ = std::async(std::launch::async, [this, s = *srv]() -> core::Status {
      auto raw = listener_->accept();
      if (!raw) return core::fail(raw.error());
      auto t = s->handshake(std::move(*raw), Clock::now() + 20s, {});
      if (!t) return core::fail(t.error());
      stream_ = std::move(*t);
      const std::string hello = "hello";
      return stream_->write(core::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    });
  }
  int port() const { return listener_->port(); }
  core::Status result() {
    if (result_.wait_for(30s) != std::future_status::ready) return core::fail("server hangs");
    return result_.get();
  }
  iso::ByteStream* stream() { return stream_.get(); }

 private:
  std::unique_ptr<iso::ListenSocket> listener_;
  std::unique_ptr<iso::ByteStream> stream_;
  std::future<core::Status> result_;
};

struct Dialled {
  core::Result<std::unique_ptr<iso::ByteStream>> stream;
  iso::TlsSessionInfo info;
};

Dialled dialTls(int port, const iso::TlsConfig& cfg, const std::string& host = "127.0.0.1") {
  Dialled d{core::fail("not dialled"), {}};
  auto raw = iso::dialTCP(host, port);
  if (!raw) {
    d.stream = core::fail(raw.error());
    return d;
  }
  d.stream = iso::tlsConnect(std::move(*raw), host, cfg, Clock::now() + 20s, {}, &d.info);
  return d;
}

// The first five octets through an open stream, or the error that stopped them.
core::Result<std::string> readHello(iso::ByteStream& s) {
  std::string got;
  s.setReadDeadline(Clock::now() + 20s);
  while (got.size() < 5) {
    std::uint8_t b[5];
    auto n = s.read(std::span<std::uint8_t>(b, 5 - got.size()));
    if (!n) return core::fail(n.error());
    got.append(reinterpret_cast<const char*>(b), *n);
  }
  return got;
}

TEST(Tls, Handshakes) {
  struct Case {
    const char* name;
    iso::TlsConfig server, client;
    const char* host;
    const char* clientError;  // empty: the client reads "hello"
    const char* serverError;  // empty: the server's handshake succeeds
  };
  const auto& f = files();
  const Case cases[] = {
      {"server certificate only", f.server("server"), f.client("ca"), "127.0.0.1", "", ""},
      {"by host name", f.server("server"), f.client("ca"), "localhost", "", ""},
      {"client certificate demanded and sent", f.server("server", "ca"), f.client("ca", "client"), "127.0.0.1", "", ""},
      {"unknown CA", f.server("server"), f.client("other-ca"), "127.0.0.1",
       "TLS handshake failed: unknown CA: the server's certificate is not signed by a CA in -tls-ca", "TLS handshake failed"},
      {"name mismatch", f.server("wrong-name"), f.client("ca"), "127.0.0.1",
       "TLS handshake failed: name mismatch: the server's certificate is not issued for 127.0.0.1",
       "TLS handshake failed"},
      {"expired", f.server("expired"), f.client("ca"), "127.0.0.1",
       "TLS handshake failed: expired: the server's certificate is no longer valid", "TLS handshake failed"},
      {"no client certificate", f.server("server", "ca"), f.client("ca"), "127.0.0.1",
       "TLS handshake failed: no client certificate sent",
       "TLS handshake failed: no client certificate sent: the client presented none"},
      {"client certificate of an unknown CA", f.server("server", "ca"), f.client("ca", "stranger"), "127.0.0.1",
       "TLS handshake failed: unknown CA: the server does not trust the CA of our certificate",
       "TLS handshake failed: unknown CA: the client's certificate is not signed by a CA in -tls-ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.server);
    auto d = dialTls(server.port(), c.client, c.host);
    core::Result<std::string> hello = d.stream ? readHello(**d.stream) : core::Result<std::string>(core::fail(d.stream.error()));
    auto srv = server.result();
    if (std::string(c.clientError).empty()) {
      ASSERT_TRUE(hello) << text(hello.error());
      EXPECT_EQ(*hello, "hello");
      EXPECT_TRUE(d.info.version == "TLSv1.3" || d.info.version == "TLSv1.2") << d.info.version;
      EXPECT_FALSE(d.info.cipher.empty());
      ASSERT_EQ(d.info.chain.size(), 2u);
      EXPECT_NE(d.info.chain[0].subject.find("CN=sim"), std::string::npos) << d.info.chain[0].subject;
      EXPECT_NE(d.info.chain[0].issuer.find("CN=Test CA"), std::string::npos) << d.info.chain[0].issuer;
      EXPECT_EQ(d.info.chain[0].sha256.size(), 32u * 3 - 1);
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(text(hello.error()).rfind(c.clientError, 0), 0u) << text(hello.error());
    }
    if (std::string(c.serverError).empty()) {
      EXPECT_TRUE(srv) << text(srv.error());
    } else {
      ASSERT_FALSE(srv);
      EXPECT_EQ(text(srv.error()).rfind(c.serverError, 0), 0u) << text(srv.error());
    }
  }
}

// Peers that are not (or stop being) TLS servers: each ends the client's handshake with a
// reason in words, never a hang.
TEST(Tls, PeersThatAreNotTlsServers) {
  struct Case {
    const char* name;
    std::function<void(iso::ByteStream&)> peer;
    const char* error;
  };
  const Case cases[] = {
      {"closes mid-handshake",
       [](iso::ByteStream& s) {
         std::uint8_t b[16];
         (void)s.read(b);  // part of the ClientHello, then away
       },
       "TLS handshake failed: peer closed during the handshake (is it a TLS server?)"},
      {"answers plain RFC 1006",
       [](iso::ByteStream& s) {
         std::uint8_t b[16];
         (void)s.read(b);
         (void)s.write(core::hex("03 00 00 0B 06 D0 00 01 00 01 00"));
         std::this_thread::sleep_for(200ms);
       },
       "TLS handshake failed: not a TLS server: the peer answered with something that is not TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = iso::ListenSocket::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto peer = std::async(std::launch::async, [&] {
      auto s = (*l)->accept();
      if (s) c.peer(**s);
    });
    auto d = dialTls((*l)->port(), files().client("ca"));
    peer.wait();
    ASSERT_FALSE(d.stream);
    EXPECT_EQ(text(d.stream.error()), c.error);
  }
}

// An ISO transport listener without TLS: the TLS client is told in words, not left waiting.
TEST(Tls, PlainTransportServerWhenTlsIsSet) {
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto conn = iso::TConnection::NewTConnection(-1, 16, 10000, 10000);
  conn->Tls = files().client("ca");
  auto st = conn->Dial("127.0.0.1", (*l)->Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(text(st.error()).rfind("TLS handshake failed: ", 0), 0u) << text(st.error());
  EXPECT_NE(text(st.error()).find("TLS server"), std::string::npos) << text(st.error());
  (*l)->Close();
  accept.wait();
}

TEST(Tls, SilentPeerEndsByDeadlineOrStop) {
  auto l = iso::ListenSocket::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto peer = std::async(std::launch::async, [&] { return (*l)->accept(); });
  // The deadline.
  {
    auto raw = iso::dialTCP("127.0.0.1", (*l)->port());
    ASSERT_TRUE(raw);
    auto t = iso::tlsConnect(std::move(*raw), "127.0.0.1", files().client("ca"), Clock::now() + 300ms, {}, nullptr);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(core::ErrorKind::Timeout));
    EXPECT_EQ(text(t.error()),
              "TLS handshake failed: no answer in time: the peer is not a TLS server or too slow");
  }
  // A stop from another thread, long before the deadline.
  auto peer2 = std::async(std::launch::async, [&] { return (*l)->accept(); });
  auto raw = iso::dialTCP("127.0.0.1", (*l)->port());
  ASSERT_TRUE(raw);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto began = Clock::now();
  auto t = iso::tlsConnect(std::move(*raw), "127.0.0.1", files().client("ca"), Clock::now() + 120s, stop.get_token(),
                           nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(core::ErrorKind::Closed)) << text(t.error());
  EXPECT_LT(Clock::now() - began, 60s);  // not the 120 s deadline
  (*l)->close();
}

// After the handshake: a read deadline leaves the stream usable, and a shutdown from another
// thread wakes a blocked reader.
TEST(Tls, DeadlineAndShutdownOnAnOpenStream) {
  OneShotServer server(files().server("server"));
  auto d = dialTls(server.port(), files().client("ca"));
  ASSERT_TRUE(d.stream) << text(d.stream.error());
  auto& s = **d.stream;
  ASSERT_TRUE(readHello(s));
  ASSERT_TRUE(server.result());

  std::uint8_t b[16];
  s.setReadDeadline(Clock::now() + 200ms);
  auto r = s.read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::Timeout));
  s.clearReadDeadline();
  const std::string more = "again";
  ASSERT_TRUE(server.stream()->write(core::ByteView(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())));
  auto again = readHello(s);
  ASSERT_TRUE(again) << text(again.error());
  EXPECT_EQ(*again, "again");

  s.clearReadDeadline();
  auto blocked = std::async(std::launch::async, [&] { return s.read(b); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // really blocked
  s.shutdown();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  auto woken = blocked.get();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().is(core::ErrorKind::Closed)) << text(woken.error());
}

// A whole transport connection (CR/CC, TSDUs both ways) over TLS, and a Close that wakes the
// receiving thread.
TEST(Tls, TransportOverTls) {
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto srv = iso::TlsServer::Create(files().server("server", "ca"));
  ASSERT_TRUE(srv) << text(srv.error());
  (*l)->SetTls(*srv);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto conn = iso::TConnection::NewTConnection(-1, 16, 10000, 10000);
  conn->Tls = files().client("ca", "client");
  bool tcpReported = false;
  conn->OnTcpConnected = [&] { tcpReported = true; };
  ASSERT_TRUE(conn->Dial("127.0.0.1", (*l)->Port()));
  EXPECT_TRUE(tcpReported);
  ASSERT_TRUE(conn->StartConnection());
  auto server = accepted.get();
  ASSERT_TRUE(server) << text(server.error());
  ASSERT_NE(conn->TlsSession(), nullptr);
  ASSERT_NE((*server)->TlsSession(), nullptr);
  ASSERT_FALSE((*server)->TlsSession()->chain.empty());
  EXPECT_NE((*server)->TlsSession()->chain[0].subject.find("CN=operator"), std::string::npos);

  core::Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(conn->Send(big));
  core::Bytes got;
  ASSERT_TRUE((*server)->Receive(got));
  EXPECT_EQ(got, big);
  ASSERT_TRUE((*server)->Send(core::hex("A1 02 03 04")));
  got.clear();
  ASSERT_TRUE(conn->Receive(got));
  EXPECT_EQ(got, core::hex("A1 02 03 04"));

  auto blocked = std::async(std::launch::async, [&] {
    core::Bytes b;
    return conn->Receive(b);
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  conn->Close();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  auto st = blocked.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrorKind::Closed)) << text(st.error());
}

TEST(Tls, KeyFilesReadableByOthersAreRefused) {
  const std::string key = files().p("client.key");
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (auto c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto st = iso::checkKeyFile(key);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(text(st.error()), core::strf("TLS key file %s is readable by others (mode %04o); chmod 600 it",
                                             key.c_str(), static_cast<unsigned>(c.mode)));
    }
  }
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // Loading the files checks the mode too.
  auto srv = iso::TlsServer::Create(files().server("server"));
  EXPECT_TRUE(srv);
  ASSERT_EQ(::chmod(files().p("server.key").c_str(), 0644), 0);
  srv = iso::TlsServer::Create(files().server("server"));
  ASSERT_EQ(::chmod(files().p("server.key").c_str(), 0600), 0);
  ASSERT_FALSE(srv);
  EXPECT_EQ(text(srv.error()).rfind("TLS set-up: TLS key file ", 0), 0u) << text(srv.error());
}

TEST(Tls, CertificateLines) {
  iso::TlsSessionInfo info{"TLSv1.3", "TLS_AES_128_GCM_SHA256", {{"CN=sim", "CN=Test CA", 0, 40L * 86400, "AB:CD"}}};
  auto lines = iso::tlsSessionLines(info, 0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "TLS: TLSv1.3 TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(lines[4], "  valid:       1970-01-01 00:00 UTC to 1970-02-10 00:00 UTC (40 days left)");
  // Within 30 days, and past: a warning first.
  auto soon = iso::tlsSessionLines(info, 20L * 86400);
  EXPECT_EQ(soon[0], "WARNING: the server's certificate expires in 20 days (1970-02-10 00:00 UTC)");
  auto gone = iso::tlsSessionLines(info, 41L * 86400);
  EXPECT_EQ(gone[0], "WARNING: the server's certificate expired on 1970-02-10 00:00 UTC");
}

// The far end of a connection written with the library directly, not with this project's
// stream: a loopback socket of its own, and a read to the end that tells whether the end was
// the peer's close_notify (rather than the connection just going away).
class LibraryPeer {
 public:
  static std::unique_ptr<LibraryPeer> Server(int& port) {
    auto p = std::unique_ptr<LibraryPeer>(new LibraryPeer(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(p->ctx_, files().p("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(p->ctx_, files().p("server.key").c_str(), SSL_FILETYPE_PEM);
    p->listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(p->listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(p->listen_, 1) != 0 ||
        ::getsockname(p->listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return nullptr;
    port = ntohs(a.sin_port);
    return p;
  }
  static std::unique_ptr<LibraryPeer> Client() {
    auto p = std::unique_ptr<LibraryPeer>(new LibraryPeer(TLS_client_method()));
    SSL_CTX_set_verify(p->ctx_, SSL_VERIFY_NONE, nullptr);  // only the end of the stream matters here
    return p;
  }
  ~LibraryPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    if (listen_ >= 0) ::close(listen_);
  }

  // Accepts one connection (server) or connects to port (client) and runs the handshake.
  bool Open(int port = 0) {
    if (listen_ >= 0) {
      fd_ = ::accept(listen_, nullptr, nullptr);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    if (fd_ < 0) return false;
    timeval limit{30, 0};  // no read waits for ever, whatever the other side does
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return (listen_ >= 0 ? SSL_accept(ssl_) : SSL_connect(ssl_)) == 1;
  }
  bool Write(const core::Bytes& b) { return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); }
  // Reads until the stream ends; true when it ended with a close_notify.
  bool EndedWithCloseNotify() {
    char buf[4096];
    int r;
    while ((r = SSL_read(ssl_, buf, sizeof buf)) > 0) {
    }
    return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }

 private:
  explicit LibraryPeer(const SSL_METHOD* method) : ctx_(SSL_CTX_new(method)) {
    // The library writes through the plain socket (a TLS 1.3 server its session tickets, after
    // the handshake): a write to a side already gone must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1, listen_ = -1;
};

// A side that is done with a connection ends TLS with a close_notify (Disconnect on the client,
// CloseGracefully as the simulator closes); an abrupt Close, which may come from any thread,
// sends none.
TEST(Tls, CloseNotifyWhenASideIsDone) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Disconnect" : "Close");
    int port = 0;
    auto peer = LibraryPeer::Server(port);
    ASSERT_NE(peer, nullptr);
    auto end = std::async(std::launch::async, [&] { return peer->Open() && peer->EndedWithCloseNotify(); });
    auto conn = iso::TConnection::NewTConnection(-1, 16, 10000, 10000);
    conn->Tls = files().client("ca");
    ASSERT_TRUE(conn->Dial("127.0.0.1", port));
    if (graceful) {
      EXPECT_TRUE(conn->Disconnect());
    } else {
      conn->Close();
    }
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(end.get(), graceful);
  }

  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto srv = iso::TlsServer::Create(files().server("server"));
  ASSERT_TRUE(srv) << text(srv.error());
  (*l)->SetTls(*srv);
  auto client = LibraryPeer::Client();
  auto end = std::async(std::launch::async, [&, port = (*l)->Port()] {
    return client->Open(port) && client->Write(core::hex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 10 C2 02 00 01 C1 02 00 01")) &&
           client->EndedWithCloseNotify();
  });
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn) << text(conn.error());
  (*conn)->CloseGracefully();
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(end.get());
}

#endif

}  // namespace
