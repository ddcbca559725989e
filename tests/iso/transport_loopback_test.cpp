// The transport over real loopback sockets: a client TConnection against a peer that writes
// and reads raw octets, and the listening side against both a TConnection and a raw client.
#include "iso/tcp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#ifndef _WIN32  // the black hole relies on how a POSIX listen backlog drops connects
#include "iso/black_hole.h"
#endif
#include "iso/capture.h"
#include "iso/socket.h"
#include "iso/testing/test_stream.h"

namespace {

using core::Bytes;
using core::hex;
using namespace std::chrono_literals;

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { core::logger().discard(); }
};
const auto* const quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// The standard CC: SRC-REF 0x0001, no parameters.
const Bytes kPlainCC = hex("03 00 00 0B 06 D0 00 01 00 01 00");

Bytes dt(bool last, const Bytes& payload) {
  const size_t len = payload.size() + 7;
  Bytes out = {0x03, 0x00, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0x02, 0xF0,
               static_cast<std::uint8_t>(last ? 0x80 : 0x00)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A peer that speaks raw octets on 127.0.0.1, port chosen by the system.
class RawPeer {
 public:
  RawPeer() {
    auto l = iso::ListenSocket::listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(*l);
  }
  int port() const { return listener_->port(); }
  void accept() {
    auto s = listener_->accept();
    if (!s) throw std::runtime_error(s.error().text());
    conn_ = std::move(*s);
  }
  core::Status send(const Bytes& b) { return conn_->write(b); }
  // A send the test needs to go through: a failure fails the test.
  void put(const Bytes& b) {
    auto st = conn_->write(b);
    EXPECT_TRUE(st) << st.error().text();
  }
  // Exactly n octets, or fewer when the stream ends or 5 s pass.
  Bytes read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    conn_->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    while (got < n) {
      auto r = conn_->read(std::span<std::uint8_t>(out).subspan(got));
      if (!r) break;
      got += *r;
    }
    conn_->clearReadDeadline();
    out.resize(got);
    return out;
  }
  // The error that ends the next read (end of stream once the client closed).
  core::Error readError() {
    std::uint8_t b[64];
    conn_->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    for (;;) {
      auto r = conn_->read(b);
      if (!r) {
        conn_->clearReadDeadline();
        return r.error();
      }
    }
  }
  // Reads one DT TPDU: its EOT octet and data.
  std::optional<std::pair<std::uint8_t, Bytes>> readDT() {
    Bytes h = read(7);
    if (h.size() != 7 || h[0] != 3 || h[1] != 0 || h[4] != 2 || h[5] != 0xF0) return std::nullopt;
    const size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
    if (len < 7) return std::nullopt;
    Bytes d = read(len - 7);
    if (d.size() != len - 7) return std::nullopt;
    return std::make_pair(h[6], d);
  }
  void close() {
    if (conn_) conn_->shutdown();
  }
  // Releases the socket at once (octets still unread make the system reset the connection).
  void drop() { conn_.reset(); }

 private:
  std::unique_ptr<iso::ListenSocket> listener_;
  std::unique_ptr<iso::ByteStream> conn_;
};

std::unique_ptr<iso::TConnection> dialPeer(RawPeer& peer, int param = 16, int messageTimeoutMs = 30000,
                                           int fragmentTimeoutMs = 10000) {
  auto conn = iso::TConnection::NewTConnection(-1, param, messageTimeoutMs, fragmentTimeoutMs);
  auto d = conn->Dial("127.0.0.1", peer.port());
  if (!d) throw std::runtime_error(d.error().text());
  peer.accept();
  return conn;
}

// A client past the CR/CC exchange with the given CC.
std::unique_ptr<iso::TConnection> openWith(RawPeer& peer, const Bytes& cc, int param = 16, int fragmentTimeoutMs = 10000) {
  auto conn = dialPeer(peer, param, 30000, fragmentTimeoutMs);
  peer.put(cc);
  auto st = conn->StartConnection();
  if (!st) throw std::runtime_error(st.error().text());
  return conn;
}

TEST(TransportLoopback, CROctets) {
  struct Case {
    const char* name;
    std::optional<Bytes> remote, local;
    int param;
    Bytes cr;
  };
  const std::vector<Case> cases = {
      {"both selectors", hex("00 01"), hex("00 01"), 16,
       hex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 10 C2 02 00 01 C1 02 00 01")},
      {"no selectors", std::nullopt, std::nullopt, 16, hex("03 00 00 0E 09 E0 00 00 00 01 00 C0 01 10")},
      {"empty called selector", Bytes{}, std::nullopt, 10, hex("03 00 00 10 0B E0 00 00 00 01 00 C0 01 0A C2 00")},
      {"calling selector only", std::nullopt, hex("AB CD EF"), 7,
       hex("03 00 00 13 0E E0 00 00 00 01 00 C0 01 07 C1 03 AB CD EF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto conn = dialPeer(peer, c.param);
    conn->TSelRemote = c.remote;
    conn->TSelLocal = c.local;
    peer.put(kPlainCC);
    ASSERT_TRUE(conn->StartConnection());
    EXPECT_EQ(peer.read(c.cr.size()), c.cr);
  }
}

// What the client makes of each CC; a DT follows every CC so that a CC octet left unread
// would show up as a broken TSDU.
TEST(TransportLoopback, CCNegotiationTable) {
  struct Case {
    const char* name;
    Bytes cc;
    std::string error;  // empty: success
    int size = 0;
  };
  const std::vector<Case> cases = {
      {"lowered to 1024", hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 0A"), "", 1024},
      {"equal keeps 65531", hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 10"), "", 65531},
      {"lowest size", hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 07"), "", 128},
      {"no parameters", kPlainCC, "", 65531},
      {"extra parameters consumed", hex("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0B C1 02 00 02 C2 02 00 01"), "", 2048},
      {"selectors before the size", hex("03 00 00 15 10 D0 00 01 00 01 00 C2 03 01 02 03 C1 00 C0 01 0C"), "", 4096},
      {"size below 7", hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 06"), "maxTPduSizeParam out of bound"},
      {"size above the proposal", hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 11"), "maxTPduSizeParam out of bound"},
      {"size parameter of two octets", hex("03 00 00 0F 0A D0 00 01 00 01 00 C0 02 00 0A"),
       "maxTPduSizeParam size is not equal to 1"},
      {"unknown parameter", hex("03 00 00 0E 09 D0 00 01 00 01 00 C3 01 00"), "io error: unknown parameter: c3"},
      {"DR instead of CC", hex("03 00 00 0B 06 80 00 01 00 01 01"),
       "the peer's transport refused the connection: congestion at the TSAP (DR reason 1)"},
      {"ER instead of CC", hex("03 00 00 09 04 70 00 01 00"), "io error: expected CC (0xd0), got 0x70"},
      {"version 2", hex("02 00 00 0B 06 D0 00 01 00 01 00"), "io error: expected version 3"},
      {"reserved 1", hex("03 01 00 0B 06 D0 00 01 00 01 00"), "io error: reserved not 0"},
      {"class 1", hex("03 00 00 0B 06 D0 00 01 00 01 10"), "io error: class not 0"},
      // The TPKT length and the LI must agree, and the parameters must end with the LI.
      {"TPKT length 0", hex("03 00 00 00 09 D0 00 01 00 01 00 C0 01 0A"), "io error: bad CC length (TPKT 0, LI 9)"},
      {"TPKT length 7", hex("03 00 00 07 09 D0 00 01 00 01 00 C0 01 0A"), "io error: bad CC length (TPKT 7, LI 9)"},
      {"LI past the TPKT", hex("03 00 00 0B 40 D0 00 01 00 01 00"), "io error: bad CC length (TPKT 11, LI 64)"},
      {"LI below the fixed part", hex("03 00 00 0A 05 D0 00 01 00 01"), "io error: bad CC length (TPKT 10, LI 5)"},
      {"parameter header cut by the LI", hex("03 00 00 0C 07 D0 00 01 00 01 00 C0"),
       "io error: bad CC length (TPKT 12, LI 7)"},
      {"selector past the LI", hex("03 00 00 0E 09 D0 00 01 00 01 00 C2 05 00"), "io error: bad CC length (TPKT 14, LI 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto conn = dialPeer(peer);
    peer.put(cat({c.cc, dt(true, hex("5A 5B"))}));
    auto st = conn->StartConnection();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(conn->MaxTPduSize(), c.size);
    Bytes buf;
    auto r = conn->Receive(buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(buf, hex("5A 5B"));
  }
}

TEST(TransportLoopback, CCRefusalAndEndAreTypedErrors) {
  {
    RawPeer peer;
    auto conn = dialPeer(peer);
    peer.put(hex("03 00 00 0B 06 80 00 01 00 01 01"));
    auto st = conn->StartConnection();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(core::ErrorKind::Refused));
  }
  {
    RawPeer peer;
    auto conn = dialPeer(peer);
    peer.close();
    auto st = conn->StartConnection();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "io error reading CC: EOF");
    EXPECT_TRUE(st.error().is(core::ErrorKind::EndOfInput));
  }
}

TEST(TransportLoopback, SilentPeerTimesOutTheCC) {
  RawPeer peer;
  auto conn = dialPeer(peer, 16, 100);
  const auto start = std::chrono::steady_clock::now();
  auto st = conn->StartConnection();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "io error reading CC: i/o timeout");
  EXPECT_TRUE(st.error().is(core::ErrorKind::Timeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TransportLoopback, Segmentation) {
  struct Case {
    int ccParam;
    size_t size;
    std::vector<size_t> fragments;
  };
  const std::vector<Case> cases = {
      {10, 100, {100}},         {10, 1021, {1021}},      {10, 1022, {1021, 1}},
      {10, 2500, {1021, 1021, 458}}, {16, 65528, {65528}}, {16, 65529, {65528, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ccParam) + "/" + std::to_string(c.size));
    RawPeer peer;
    Bytes cc = hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 00");
    cc.back() = static_cast<std::uint8_t>(c.ccParam);
    auto conn = openWith(peer, cc);
    peer.read(14);  // the CR
    const Bytes tsdu = pattern(c.size);
    // An empty TSDU before it must not put anything on the wire.
    ASSERT_TRUE(conn->Send(core::ByteView{}));
    ASSERT_TRUE(conn->Send(tsdu));
    Bytes got;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      auto f = peer.readDT();
      ASSERT_TRUE(f.has_value()) << "fragment " << i;
      EXPECT_EQ(f->second.size(), c.fragments[i]);
      EXPECT_EQ(f->first, i + 1 == c.fragments.size() ? 0x80 : 0x00) << "fragment " << i;
      got.insert(got.end(), f->second.begin(), f->second.end());
    }
    EXPECT_EQ(got, tsdu);
  }
}

TEST(TransportLoopback, SmallTSDUOctets) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  peer.read(14);  // the CR
  const Bytes tsdu = pattern(100);
  ASSERT_TRUE(conn->Send(tsdu));
  EXPECT_EQ(peer.read(107), cat({hex("03 00 00 6B 02 F0 80"), tsdu}));
}

TEST(TransportLoopback, ReassemblyAndResync) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  // Two fragments in separate segments.
  peer.put(dt(false, hex("01 02")));
  std::this_thread::sleep_for(10ms);
  peer.put(dt(true, hex("03 04")));
  Bytes buf;
  ASSERT_TRUE(conn->Receive(buf));
  EXPECT_EQ(buf, hex("01 02 03 04"));

  // Stray octets in front of a TPDU are skipped.
  peer.put(cat({hex("11 22 33 44 55"), dt(true, hex("AA"))}));
  buf.clear();
  ASSERT_TRUE(conn->Receive(buf));
  EXPECT_EQ(buf, hex("AA"));

  // Nothing but stray octets: this Receive fails, the next one reads what follows.
  peer.put(hex("11 22 33 44 55 66 77 88"));
  buf.clear();
  auto r = conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "syntax error at beginning of RFC1006 header: version not equal to 3 and resync failed");
  peer.put(dt(true, hex("BB")));
  buf.clear();
  ASSERT_TRUE(conn->Receive(buf));
  EXPECT_EQ(buf, hex("BB"));
}

TEST(TransportLoopback, DRAndERAreReportedNotActedOn) {
  RawPeer peer;
  auto conn = openWith(peer, hex("03 00 00 0B 06 D0 00 01 12 34 00"));
  peer.put(hex("03 00 00 0B 06 80 00 01 12 34 01"));
  Bytes buf;
  auto r = conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disconnect request received: congestion at the TSAP (DR reason 1)");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Refused));
  EXPECT_FALSE(conn->Closed());

  // The DR was read whole: the stream is still in step.
  peer.put(dt(true, hex("42")));
  ASSERT_TRUE(conn->Receive(buf));
  EXPECT_EQ(buf, hex("42"));

  peer.put(hex("03 00 00 09 04 70 00 01 00"));
  buf.clear();
  r = conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "got TPDU error (ER) message");
  EXPECT_FALSE(conn->Closed());
}

TEST(TransportLoopback, ReassemblyCap) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  // 257 full TPDUs without an end: 16 840 696 octets, past the 16 MiB cap in the last one.
  std::thread sender([&] {
    const Bytes frag = dt(false, pattern(65528));
    for (int i = 0; i < 257; ++i)
      if (!peer.send(frag)) break;  // the client gave up and closed
  });
  Bytes buf;
  auto r = conn->Receive(buf);
  conn->Close();
  peer.close();
  sender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TSDU exceeds maximum reassembled size (16777216 bytes)");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Limit));
  EXPECT_EQ(buf.size(), 256u * 65528u);
}

TEST(TransportLoopback, FragmentDeadline) {
  {
    // The first octet may come late; the deadline only starts with it.
    RawPeer peer;
    auto conn = openWith(peer, kPlainCC, 16, 100);
    std::thread late([&] {
      std::this_thread::sleep_for(300ms);
      peer.put(dt(true, hex("01")));
    });
    Bytes buf;
    auto r = conn->Receive(buf);
    late.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(buf, hex("01"));
  }
  {
    // A TSDU that never ends runs into the deadline.
    RawPeer peer;
    auto conn = openWith(peer, kPlainCC, 16, 100);
    peer.put(dt(false, hex("01")));
    const auto start = std::chrono::steady_clock::now();
    Bytes buf;
    auto r = conn->Receive(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error reading RFC1006 version: i/o timeout");
    EXPECT_TRUE(r.error().is(core::ErrorKind::Timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(TransportLoopback, DisconnectSendsDRAndCloses) {
  RawPeer peer;
  auto conn = openWith(peer, hex("03 00 00 0B 06 D0 00 01 12 34 00"));
  peer.read(14);  // the CR
  ASSERT_TRUE(conn->Disconnect());
  EXPECT_EQ(peer.read(11), hex("03 00 00 0B 06 80 12 34 00 01 00"));
  EXPECT_TRUE(peer.readError().is(core::ErrorKind::EndOfInput));
  EXPECT_TRUE(conn->Closed());
  auto s = conn->Send(hex("01"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "connection closed");
  EXPECT_TRUE(s.error().is(core::ErrorKind::Closed));
  conn->Close();  // a second close does nothing
}

TEST(TransportLoopback, CloseWakesABlockedReceive) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  auto pending = std::async(std::launch::async, [&] {
    Bytes buf;
    return conn->Receive(buf);
  });
  std::this_thread::sleep_for(50ms);
  conn->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error reading RFC1006 version: use of closed network connection");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Closed));
  EXPECT_TRUE(peer.readError().is(core::ErrorKind::EndOfInput));
}

// WaitReadable waits for a TSDU's first octet without reading it: octets already buffered count
// at once, a deadline or an interrupt from another thread ends the wait empty, and a close
// ends it for the Receive that reports the close.
TEST(TransportLoopback, WaitReadable) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  peer.read(14);  // the CR
  auto wait = [&](std::optional<std::chrono::steady_clock::time_point> deadline) { return conn->WaitReadable(deadline); };

  auto r = wait(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, iso::Readiness::Idle);

  auto interrupted = std::async(std::launch::async, [&] { return wait(std::nullopt); });
  std::this_thread::sleep_for(20ms);
  conn->InterruptWait();
  ASSERT_EQ(interrupted.wait_for(5s), std::future_status::ready);
  r = interrupted.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, iso::Readiness::Idle);

  // Two TSDUs in one write: the second is already buffered when the first has been received.
  peer.put(hex("03 00 00 08 02 F0 80 AB 03 00 00 08 02 F0 80 CD"));
  for (std::uint8_t want : {0xAB, 0xCD}) {
    r = wait(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, iso::Readiness::Ready);
    Bytes buf;
    ASSERT_TRUE(conn->Receive(buf));
    EXPECT_EQ(buf, Bytes{want});
  }

  auto closing = std::async(std::launch::async, [&] { return wait(std::nullopt); });
  std::this_thread::sleep_for(20ms);
  conn->Close();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  r = closing.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, iso::Readiness::Ready);
  Bytes buf;
  auto st = conn->Receive(buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrorKind::Closed));
}

// ReadAhead is the wait that reads what ends it: nothing by the deadline leaves the stream as it
// was, a TSDU that arrives (whole or in two writes) is received whole afterwards, one already
// buffered counts at once, and an end of stream met by the wait is reported by the Receive
// after it, not lost.
TEST(TransportLoopback, ReadAhead) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  peer.read(14);  // the CR

  auto r = conn->ReadAhead(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, iso::Readiness::Idle);

  auto receiveAfterWait = [&]() -> core::Result<Bytes> {
    auto w = conn->ReadAhead(std::chrono::steady_clock::now() + 5s);
    if (!w) return core::fail(w.error());
    if (*w != iso::Readiness::Ready) return core::fail("the wait ended without octets");
    Bytes buf;
    if (auto st = conn->Receive(buf); !st) return core::fail(st.error());
    return buf;
  };
  auto late = std::async(std::launch::async, receiveAfterWait);
  std::this_thread::sleep_for(20ms);
  peer.put(hex("03 00 00 09 02 F0"));  // the TSDU's first part, then the rest
  std::this_thread::sleep_for(20ms);
  peer.put(hex("80 AB CD 03 00 00 08 02 F0 80 EF"));
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto got = late.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, hex("AB CD"));
  got = receiveAfterWait();  // the second TSDU came in the same octets
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, hex("EF"));

  peer.close();
  r = conn->ReadAhead(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, iso::Readiness::Ready);
  Bytes buf;
  auto st = conn->Receive(buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrorKind::EndOfInput)) << st.error().text();
}

// Writing to a peer that has gone must give an error, not SIGPIPE.
TEST(TransportLoopback, SendToAGonePeerIsAnError) {
  RawPeer peer;
  auto conn = openWith(peer, kPlainCC);
  peer.drop();
  const Bytes big = pattern(60000);
  core::Status st;
  for (int i = 0; i < 200 && st; ++i) st = conn->Send(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("error ", 0), 0u) << st.error().text();

  // The connection stops writing after its first failure; the socket underneath must also
  // survive writes after the reset has been reported (those are the ones that raise the signal).
  RawPeer peer2;
  auto raw = iso::dialTCP("127.0.0.1", peer2.port());
  ASSERT_TRUE(raw);
  peer2.accept();
  ASSERT_TRUE((*raw)->write(hex("01")));
  peer2.drop();
  int failures = 0;
  for (int i = 0; i < 200 && failures < 3; ++i) {
    if (!(*raw)->write(big)) ++failures;
  }
  EXPECT_EQ(failures, 3);
}

TEST(TransportLoopback, DialFailureNamesTheAddress) {
  int port;
  {
    auto l = iso::ListenSocket::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
  }  // closed again: nothing listens there now
  auto conn = iso::TConnection::NewTConnection(-1, 16, 0, 0);
  auto d = conn->Dial("127.0.0.1", port);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("TCP dial failed: dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << d.error().text();
}

// ---------------------------------------------------------------------------------------------
// The listening side

// Closes a listener when the scope ends, so that a failed assertion never leaves a pending
// Accept for the future's destructor to wait on. Declare it after the future.
struct CloseOnExit {
  iso::TListener* l;
  ~CloseOnExit() { l->Close(); }
};

struct Pair {
  std::unique_ptr<iso::TListener> listener;
  std::unique_ptr<iso::TConnection> server, client;
};

Pair connectPair(const iso::AcceptOptions& opts, int clientParam = 16, const std::string& host = "127.0.0.1") {
  Pair p;
  auto l = iso::TListener::Listen(host, 0);
  if (!l) throw std::runtime_error(l.error().text());
  p.listener = std::move(*l);
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(opts); });
  CloseOnExit guard{p.listener.get()};
  p.client = iso::TConnection::NewTConnection(-1, clientParam, 5000, 5000);
  p.client->TSelRemote = hex("00 01");
  p.client->TSelLocal = hex("00 02");
  auto d = p.client->Dial(host, p.listener->Port());
  if (!d) throw std::runtime_error(d.error().text());
  auto st = p.client->StartConnection();
  if (accepted.wait_for(10s) != std::future_status::ready) {
    p.listener->Close();
    throw std::runtime_error("Accept did not return");
  }
  auto a = accepted.get();
  if (!st) throw std::runtime_error(st.error().text());
  if (!a) throw std::runtime_error(a.error().text());
  p.server = std::move(*a);
  return p;
}

TEST(TransportListener, HandshakeAndDataBothWays) {
  iso::AcceptOptions opts;
  opts.localRef = 0x4242;
  Pair p = connectPair(opts);
  EXPECT_EQ(p.client->MaxTPduSize(), 65531);
  EXPECT_EQ(p.server->MaxTPduSize(), 65531);
  EXPECT_EQ(p.client->DstRef(), 0x4242);
  EXPECT_EQ(p.server->DstRef(), 1);
  EXPECT_EQ(p.server->TSelLocal, hex("00 01"));
  EXPECT_EQ(p.server->TSelRemote, hex("00 02"));
  EXPECT_EQ(p.client->TSelRemote, hex("00 01"));

  const Bytes big = pattern(200000);
  ASSERT_TRUE(p.client->Send(big));
  Bytes got;
  ASSERT_TRUE(p.server->Receive(got));
  EXPECT_EQ(got, big);
  ASSERT_TRUE(p.server->Send(hex("A1 02 03 04")));
  got.clear();
  ASSERT_TRUE(p.client->Receive(got));
  EXPECT_EQ(got, hex("A1 02 03 04"));

  // The references match on both sides, so the DR passes the receiver's checks.
  ASSERT_TRUE(p.client->Disconnect());
  got.clear();
  auto r = p.server->Receive(got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disconnect request received: reason not specified (DR reason 0)");
}

TEST(TransportListener, LowersTheTPduSize) {
  iso::AcceptOptions opts;
  opts.maxTPduSizeParam = 7;
  Pair p = connectPair(opts);
  EXPECT_EQ(p.client->MaxTPduSize(), 128);
  EXPECT_EQ(p.server->MaxTPduSize(), 128);
  // And a proposal below the server's limit is kept.
  Pair q = connectPair(iso::AcceptOptions{}, 9);
  EXPECT_EQ(q.client->MaxTPduSize(), 512);
  EXPECT_EQ(q.server->MaxTPduSize(), 512);
  const Bytes tsdu = pattern(1500);
  ASSERT_TRUE(q.server->Send(tsdu));
  Bytes got;
  ASSERT_TRUE(q.client->Receive(got));
  EXPECT_EQ(got, tsdu);
}

TEST(TransportListener, RawCCHook) {
  iso::AcceptOptions opts;
  opts.rawCC = hex("03 00 00 0E 09 D0 00 01 00 01 00 C0 01 06");
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(opts); });
  CloseOnExit guard{l->get()};
  auto client = iso::TConnection::NewTConnection(-1, 16, 5000, 5000);
  ASSERT_TRUE(client->Dial("127.0.0.1", (*l)->Port()));
  auto st = client->StartConnection();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(accepted.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "maxTPduSizeParam out of bound");
}

TEST(TransportListener, BadCRTable) {
  struct Case {
    const char* name;
    Bytes cr;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"unknown options skipped", hex("03 00 00 13 0E E0 00 00 00 07 00 C6 01 00 C0 01 0A C1 00"), ""},
      {"no size parameter", hex("03 00 00 0B 06 E0 00 00 00 07 00"), ""},
      {"version 1", hex("01 00 00 0E 09 E0 00 00 00 07 00 C0 01 0A"), "io error: expected version 3"},
      {"reserved 1", hex("03 01 00 0E 09 E0 00 00 00 07 00 C0 01 0A"), "io error: reserved not 0"},
      {"LI beyond the TPKT", hex("03 00 00 0E 20 E0 00 00 00 07 00 C0 01 0A"), "io error: bad CR length"},
      {"LI too small", hex("03 00 00 09 04 E0 00 00 00"), "io error: bad CR length"},
      {"parameter past the LI", hex("03 00 00 0E 09 E0 00 00 00 07 00 C1 05 0A"), "io error: bad CR length"},
      {"DT instead of CR", hex("03 00 00 08 02 F0 80 01"), "io error: bad CR length"},
      {"CC instead of CR", hex("03 00 00 0B 06 D0 00 00 00 07 00"), "io error: expected CR (0xe0), got 0xd0"},
      {"class 2", hex("03 00 00 0B 06 E0 00 00 00 07 20"), "io error: class not 0"},
      {"size parameter 17", hex("03 00 00 0E 09 E0 00 00 00 07 00 C0 01 11"), "maxTPduSizeParam out of bound"},
      {"size parameter of two octets", hex("03 00 00 0F 0A E0 00 00 00 07 00 C0 02 00 0A"),
       "maxTPduSizeParam size is not equal to 1"},
      {"peer leaves", {}, "io error reading CR: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = iso::TListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    CloseOnExit guard{l->get()};
    auto raw = iso::dialTCP("127.0.0.1", (*l)->Port());
    ASSERT_TRUE(raw);
    if (c.cr.empty()) {
      (*raw)->shutdown();
    } else {
      ASSERT_TRUE((*raw)->write(c.cr));
    }
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto a = accepted.get();
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().text();
      // The CC answers the CR's reference.
      std::uint8_t cc[64];
      (*raw)->setReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto n = (*raw)->read(cc);
      ASSERT_TRUE(n);
      ASSERT_GE(*n, 11u);
      EXPECT_EQ(cc[5], 0xD0);
      EXPECT_EQ(cc[7], 0x07);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(), c.error);
    }
  }
}

TEST(TransportListener, SilentClientTimesOut) {
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  iso::AcceptOptions opts;
  opts.messageTimeoutMs = 100;
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(opts); });
  CloseOnExit guard{l->get()};
  auto raw = iso::dialTCP("127.0.0.1", (*l)->Port());
  ASSERT_TRUE(raw);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto a = accepted.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "io error reading CR: i/o timeout");
}

TEST(TransportListener, CloseWakesAccept) {
  for (bool withClient : {false, true}) {
    SCOPED_TRACE(withClient ? "inside the CR/CC exchange" : "waiting for a connection");
    auto l = iso::TListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    iso::AcceptOptions opts;
    opts.messageTimeoutMs = 0;  // no time limit: only Close ends the wait
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(opts); });
    CloseOnExit guard{l->get()};
    std::unique_ptr<iso::ByteStream> raw;
    if (withClient) {
      auto r = iso::dialTCP("127.0.0.1", (*l)->Port());
      ASSERT_TRUE(r);
      raw = std::move(*r);
    }
    std::this_thread::sleep_for(50ms);
    (*l)->Close();
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    auto a = accepted.get();
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(core::ErrorKind::Closed)) << a.error().text();
  }
}

TEST(TransportListener, IPv6Loopback) {
  auto probe = iso::ListenSocket::listen("::1", 0);
  if (!probe) {
    GTEST_SKIP() << "no IPv6 loopback: " << probe.error().text();
  }
  probe->reset();
  Pair p = connectPair(iso::AcceptOptions{}, 16, "::1");
  ASSERT_TRUE(p.client->Send(hex("01 02")));
  Bytes got;
  ASSERT_TRUE(p.server->Receive(got));
  EXPECT_EQ(got, hex("01 02"));
}


// The two ends of a loopback connection tell the same addresses crosswise, also through a
// stream layered over the socket; a stream that is no socket tells none.
TEST(TransportLoopback, StreamAddressesOfBothEnds) {
  struct NoObserver : iso::TPKTObserver {
    void OnOpen(const std::optional<iso::LinkAddresses>&) override {}
    void OnTPKT(iso::TPKTDirection, core::ByteView, std::chrono::system_clock::time_point) override {}
  };
  std::array<std::uint8_t, 16> v4{127, 0, 0, 1}, v6{};
  v6[15] = 1;
  struct Case {
    std::string host;
    bool v6;
    std::array<std::uint8_t, 16> address;
  };
  for (const Case& c : {Case{"127.0.0.1", false, v4}, Case{"::1", true, v6}}) {
    SCOPED_TRACE(c.host);
    auto l = iso::ListenSocket::listen(c.host, 0);
    if (!l && c.v6) {
      std::printf("no IPv6 loopback here (%s); only IPv4 checked\n", l.error().c_str());
      continue;
    }
    ASSERT_TRUE(l) << l.error().text();
    auto dialled = iso::dialTCP(c.host, (*l)->port());
    ASSERT_TRUE(dialled) << dialled.error().text();
    auto accepted = (*l)->accept();
    ASSERT_TRUE(accepted) << accepted.error().text();
    const auto client = iso::streamAddresses(**dialled);
    const auto server = iso::streamAddresses(**accepted);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->v6, c.v6);
    EXPECT_EQ(server->v6, c.v6);
    EXPECT_EQ(client->local, c.address);
    EXPECT_EQ(client->remote, c.address);
    EXPECT_EQ(server->local, c.address);
    EXPECT_EQ(client->remotePort, (*l)->port());
    EXPECT_EQ(server->localPort, (*l)->port());
    EXPECT_EQ(server->remotePort, client->localPort);
    EXPECT_NE(client->localPort, 0);

    auto layered = iso::observedStream(std::move(*dialled), std::make_shared<NoObserver>());
    const auto through = iso::streamAddresses(*layered);
    ASSERT_TRUE(through);
    EXPECT_EQ(through->localPort, client->localPort);
    EXPECT_EQ(through->remotePort, client->remotePort);
  }
  iso::TestStream notASocket;
  EXPECT_FALSE(iso::streamAddresses(notASocket));
}

}  // namespace

#ifndef _WIN32
// A stop ends a TCP connect that would otherwise wait for the system's time-out: requested
// while the connect runs, and requested before it starts.
TEST(TransportLoopback, StopEndsAConnectInProgress) {
  testpeer::BlackHole hole;
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped before" : "stopped while connecting");
    std::stop_source stop;
    if (stopFirst) stop.request_stop();
    auto conn = iso::TConnection::NewTConnection(-1, 16, 0, 0);
    auto dialling = std::async(std::launch::async, [&] { return conn->Dial("127.0.0.1", hole.port(), stop.get_token()); });
    if (!stopFirst) {
      // Still waiting after a while: the connect really hangs.
      ASSERT_EQ(dialling.wait_for(200ms), std::future_status::timeout);
      stop.request_stop();
    }
    // The bound only proves that the connect does not hang.
    ASSERT_EQ(dialling.wait_for(5s), std::future_status::ready);
    auto st = dialling.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "TCP dial failed: dial tcp 127.0.0.1:" + std::to_string(hole.port()) +
                                     ": connect cancelled");
    EXPECT_TRUE(st.error().is(core::ErrorKind::Closed));
  }
}
#endif
