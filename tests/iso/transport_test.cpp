// Transport framing over an in-memory scripted stream: every received header shape, the
// split-at-every-octet property, read deadlines, resynchronisation and the receive guard.
#include "iso/transport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "iso/logging.h"
#include "iso/testing/test_stream.h"

namespace {

using core::Bytes;
using core::hex;

// What the stream does when a read reaches it, in order.
struct Step {
  enum Kind { Data, Fail, Stall, Throw } kind = Data;
  Bytes data;
  core::Error err;
};

Step data(Bytes b) { return Step{Step::Data, std::move(b), {}}; }
Step failWith(core::Error e) { return Step{Step::Fail, {}, std::move(e)}; }
// Blocks until the read deadline (then a time-out) or a shutdown.
Step stall() { return Step{Step::Stall, {}, {}}; }
Step throwFault() { return Step{Step::Throw, {}, {}}; }

// One DT TPDU carrying payload.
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

Bytes filled(size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

struct Conn {
  iso::TestStream* stream = nullptr;  // owned by conn
  std::unique_ptr<iso::TConnection> conn;
};

Conn makeConn(std::vector<Step> steps, int param = 16, int messageTimeoutMs = 0, int fragmentTimeoutMs = 10000) {
  auto stream = std::make_unique<iso::TestStream>();
  for (auto& s : steps) {
    switch (s.kind) {
      case Step::Data: stream->push(s.data); break;
      case Step::Fail: stream->pushError(s.err); break;
      case Step::Stall: stream->pushStall(); break;
      case Step::Throw: stream->pushThrow("scripted fault"); break;
    }
  }
  Conn c;
  c.stream = stream.get();
  c.conn = iso::TConnection::NewTConnection(std::move(stream), param, messageTimeoutMs, fragmentTimeoutMs);
  return c;
}

// Error lines of the cases that provoke them would only clutter the test output.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { core::logger().discard(); }
};
const auto* const quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// Collects the log lines written while it lives, with the iso level raised to debug.
class LogCapture {
 public:
  LogCapture() {
    iso::SetLogLevel(core::kLogDebug);
    core::logger().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    core::logger().discard();
    iso::SetLogLevel(core::kLogError);
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(TConnectionCreate, SizeParameterTable) {
  struct Case { int param; int size; };
  for (const Case c : {Case{7, 128}, Case{10, 1024}, Case{15, 32768}, Case{16, 65531}}) {
    auto conn = iso::TConnection::NewTConnection(-1, c.param, 0, 0);
    EXPECT_EQ(conn->MaxTPduSize(), c.size) << c.param;
    EXPECT_EQ(conn->MaxTPduSizeParam(), c.param);
  }
  for (int bad : {6, 17, 0, -1}) {
    try {
      iso::TConnection::NewTConnection(-1, bad, 0, 0);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "maxTPduSizeParam is incorrect");
    }
  }
  EXPECT_THROW(iso::getMaxTPDUSize(17), std::logic_error);
}

TEST(TConnectionCreate, DialAddressBracketsIPv6Literals) {
  EXPECT_EQ(iso::dialAddress("::1", 102), "[::1]:102");
  EXPECT_EQ(iso::dialAddress("fe80::1%eth0", 102), "[fe80::1%eth0]:102");
  EXPECT_EQ(iso::dialAddress("[::1]", 102), "[::1]:102");
  EXPECT_EQ(iso::dialAddress("192.168.0.5", 102), "192.168.0.5:102");
  EXPECT_EQ(iso::dialAddress("scada.example", 10102), "scada.example:10102");
}

TEST(TConnectionCreate, UnconnectedConnectionFailsCleanly) {
  auto conn = iso::TConnection::NewTConnection(-1, 16, 0, 0);
  Bytes buf;
  auto r = conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error reading RFC1006 version: no underlying reader");
  auto s = conn->Send(hex("01"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "error flushing TPDU: not connected");
  EXPECT_FALSE(conn->StartConnection());
}

// Every framing fault a peer can produce ends in its own error, never a crash or a hang.
TEST(TConnectionReceive, MalformedInputTable) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
    core::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"end of stream before a TSDU", {}, "error reading RFC1006 version: EOF", core::ErrorKind::EndOfInput},
      {"end inside the TPKT header", hex("03 00 00"), "unexpected EOF", core::ErrorKind::UnexpectedEnd},
      {"end after the version", hex("03"), "EOF", core::ErrorKind::EndOfInput},
      {"reserved not 0", hex("03 01 00 0A 02 F0 80 01 02 03"),
       "syntax error at beginning of RFC1006 header: reserved not equal to 0", core::ErrorKind::Malformed},
      {"TPKT length 0", hex("03 00 00 00"), "syntax error: packet length parameter < 7", core::ErrorKind::Malformed},
      {"TPKT length 3", hex("03 00 00 03"), "syntax error: packet length parameter < 7", core::ErrorKind::Malformed},
      {"TPKT length 7 (DT without data)", hex("03 00 00 07 02 F0 80"), "syntax error: packet length parameter < 7",
       core::ErrorKind::Malformed},
      {"DT with LI 3", hex("03 00 00 0A 03 F0 80 01 02 03"), "syntax error: LI field does not equal 2",
       core::ErrorKind::Malformed},
      {"DT with LI larger than the TPDU", hex("03 00 00 08 FF F0 80 01"), "syntax error: LI field does not equal 2",
       core::ErrorKind::Malformed},
      {"DT with EOT 01", hex("03 00 00 0A 02 F0 01 01 02 03"), "syntax error: eot wrong", core::ErrorKind::Malformed},
      {"DT cut short", hex("03 00 00 0C 02 F0 80 01 02"), "error reading TPDU data (need 5 bytes): unexpected EOF",
       core::ErrorKind::UnexpectedEnd},
      {"DT data never starts", hex("03 00 00 0C 02 F0 80"), "error reading TPDU data (need 5 bytes): EOF",
       core::ErrorKind::EndOfInput},
      {"ER", hex("03 00 00 09 04 70 00 00 00"), "got TPDU error (ER) message", core::ErrorKind::Refused},
      {"DR reason 1", hex("03 00 00 0B 06 80 00 01 00 00 01"), "disconnect request received: congestion at the TSAP (DR reason 1)",
       core::ErrorKind::Refused},
      {"DR reason 4", hex("03 00 00 0B 06 80 00 01 00 00 04"), "disconnect request received: DR reason 4",
       core::ErrorKind::Refused},
      {"DR reason 5", hex("03 00 00 0B 06 80 00 01 00 00 05"), "syntax error: reason out of bound",
       core::ErrorKind::Malformed},
      {"DR with LI 5", hex("03 00 00 0A 05 80 00 01 00 00"), "syntax error: LI field does not equal 6",
       core::ErrorKind::Malformed},
      {"DR to another reference", hex("03 00 00 0B 06 80 00 02 00 00 00"), "syntax error: srcRef wrong",
       core::ErrorKind::Malformed},
      {"DR from another reference", hex("03 00 00 0B 06 80 00 01 00 07 00"), "syntax error: dstRef wrong",
       core::ErrorKind::Malformed},
      {"CR is not a data phase TPDU", hex("03 00 00 0B 06 E0 00 00 00 01 00"), "syntax error: unknown TPDU code: e0",
       core::ErrorKind::Malformed},
      {"CC is not a data phase TPDU", hex("03 00 00 0B 06 D0 00 01 00 01 00"), "syntax error: unknown TPDU code: d0",
       core::ErrorKind::Malformed},
      {"TSDU that never ends", dt(false, hex("01")), "error reading RFC1006 version: EOF", core::ErrorKind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeConn({data(c.input)});
    Bytes buf;
    auto r = t.conn->Receive(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(r.error().is(c.kind));
    // A DR or ER is reported, not acted on: only Disconnect and Close close.
    EXPECT_FALSE(t.conn->Closed());
  }
}

TEST(TConnectionReceive, ReadErrorsInsideAHeaderPassUnchanged) {
  const core::Error reset("read: connection reset by peer");
  for (const char* head : {"03", "03 00 00", "03 00 00 0A 02", "03 00 00 0A 02 F0 80 01"}) {
    SCOPED_TRACE(head);
    auto t = makeConn({data(hex(head)), failWith(reset)});
    Bytes buf;
    auto r = t.conn->Receive(buf);
    ASSERT_FALSE(r);
    const bool inData = std::string(head).size() > 20;
    EXPECT_EQ(r.error().text(), inData ? "error reading TPDU data (need 3 bytes): read: connection reset by peer"
                                       : "read: connection reset by peer");
  }
}

// A framed sample must decode the same however the stream cuts it.
TEST(TConnectionReceive, SameResultAtEverySplit) {
  struct Sample {
    const char* name;
    Bytes octets;
    std::optional<Bytes> tsdu;  // absent: an error is expected
    std::string error;
  };
  const std::vector<Sample> samples = {
      {"one DT", dt(true, hex("A1 05 02 03 01 00 01")), hex("A1 05 02 03 01 00 01"), ""},
      {"three fragments", cat({dt(false, hex("01 02")), dt(false, hex("03")), dt(true, hex("04 05 06"))}),
       hex("01 02 03 04 05 06"), ""},
      {"DR", hex("03 00 00 0B 06 80 00 01 00 00 02"), std::nullopt, "disconnect request received: session entity not attached to the TSAP (DR reason 2)"},
      {"bad EOT in the second fragment", cat({dt(false, hex("01 02")), hex("03 00 00 08 02 F0 7F 09")}), std::nullopt,
       "syntax error: eot wrong"},
  };
  for (const auto& s : samples) {
    for (size_t k = 0; k <= s.octets.size(); ++k) {
      SCOPED_TRACE(std::string(s.name) + " split at " + std::to_string(k));
      Bytes head(s.octets.begin(), s.octets.begin() + static_cast<std::ptrdiff_t>(k));
      Bytes tail(s.octets.begin() + static_cast<std::ptrdiff_t>(k), s.octets.end());
      // The octets after the sample prove the reader stopped exactly at its end.
      auto t = makeConn({data(head), data(tail), data(dt(true, hex("EE")))});
      Bytes buf;
      auto r = t.conn->Receive(buf);
      if (s.tsdu) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(buf, *s.tsdu);
        Bytes next;
        ASSERT_TRUE(t.conn->Receive(next));
        EXPECT_EQ(next, hex("EE"));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), s.error);
      }
    }
  }
}

TEST(TConnectionReceive, AppendsToTheCallersBuffer) {
  auto t = makeConn({data(dt(true, hex("03 04")))});
  Bytes buf = hex("01 02");
  ASSERT_TRUE(t.conn->Receive(buf));
  EXPECT_EQ(buf, hex("01 02 03 04"));
}

TEST(TConnectionReceive, ReassemblyLogsAtDebugLevel) {
  LogCapture logs;
  auto t = makeConn({data(cat({dt(false, hex("01 02")), dt(true, hex("03 04"))}))});
  Bytes buf;
  ASSERT_TRUE(t.conn->Receive(buf));
  EXPECT_EQ(buf, hex("01 02 03 04"));
  // Each DT with its octets, the last one marked, then the whole unit.
  EXPECT_EQ(logs.matching("[TRANSPORT] received DT, TPKT 9 octets, data: 01 02").size(), 1u);
  EXPECT_EQ(logs.matching("[TRANSPORT] received DT (last of the unit), TPKT 9 octets, data: 03 04").size(), 1u);
  auto done = logs.matching("[TRANSPORT] RX complete: 2 fragments, buffer total=4 bytes");
  EXPECT_EQ(done.size(), 1u);
}

// The first octet of a TSDU may wait for ever; the rest of the TSDU runs against the fragment
// deadline, which is gone again when Receive returns, whatever the outcome.
TEST(TConnectionReceive, FragmentDeadline) {
  {
    auto t = makeConn({data(dt(false, hex("01"))), data(dt(true, hex("02")))});
    Bytes buf;
    ASSERT_TRUE(t.conn->Receive(buf));
    const auto reads = t.stream->deadlineAtReads();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_FALSE(reads.front());
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_TRUE(reads[i]) << i;
    EXPECT_FALSE(t.stream->deadlineSet());
  }
  {
    // A peer that starts a TSDU and goes silent runs into the deadline.
    auto t = makeConn({data(dt(false, hex("01"))), stall()}, 16, 0, 50);
    Bytes buf;
    auto r = t.conn->Receive(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error reading RFC1006 version: i/o timeout");
    EXPECT_TRUE(r.error().is(core::ErrorKind::Timeout));
    EXPECT_FALSE(t.stream->deadlineSet());
  }
  {
    auto t = makeConn({data(hex("03 00 00 0C 02 F0 80 01")), stall()}, 16, 0, 50);
    Bytes buf;
    auto r = t.conn->Receive(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error reading TPDU data (need 5 bytes): i/o timeout");
    EXPECT_FALSE(t.stream->deadlineSet());
  }
  {
    // A fragment time-out of 0 means none.
    auto t = makeConn({data(dt(false, hex("01"))), data(dt(true, hex("02")))}, 16, 0, 0);
    Bytes buf;
    ASSERT_TRUE(t.conn->Receive(buf));
    for (bool d : t.stream->deadlineAtReads()) EXPECT_FALSE(d);
  }
}

TEST(TConnectionReceive, ResyncSkipsStrayOctets) {
  LogCapture logs;
  // Five stray octets and a DT arriving together: the first stray octet is taken as the
  // version, the resynchronisation finds the header behind the other four.
  auto t = makeConn({data(cat({hex("11 22 33 44 55"), dt(true, hex("AA BB"))})), data(dt(true, hex("CC")))});
  Bytes buf;
  ASSERT_TRUE(t.conn->Receive(buf)) << buf.size();
  EXPECT_EQ(buf, hex("AA BB"));
  EXPECT_EQ(logs.matching("[TRANSPORT] Bad TPKT version: 17 (expected 3) — attempting resync").size(), 1u);
  EXPECT_EQ(logs.matching("[TRANSPORT] TPKT resync: skipped 5 byte(s), found valid TPKT header at offset 5 (len=9)")
                .size(),
            1u);
  Bytes next;
  ASSERT_TRUE(t.conn->Receive(next));
  EXPECT_EQ(next, hex("CC"));
}

TEST(TConnectionReceive, ResyncRejectsImplausibleHeaders) {
  // "03 00" followed by a length the negotiated size cannot hold, or below 7, is no header;
  // with nothing better in the window the resynchronisation fails.
  LogCapture logs;
  auto t = makeConn({data(hex("FF 03 00 00 06 03 00 00 90 00 00")), data(dt(true, hex("CC")))}, 7);
  Bytes buf;
  auto r = t.conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "syntax error at beginning of RFC1006 header: version not equal to 3 and resync failed");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Malformed));
  EXPECT_EQ(logs.matching("[TRANSPORT] TPKT resync: no valid header found in 11 bytes, resetting reader").size(), 1u);
  // The next Receive starts on what follows.
  Bytes next;
  ASSERT_TRUE(t.conn->Receive(next));
  EXPECT_EQ(next, hex("CC"));
}

// With a small TPDU size the resynchronisation window is smaller than what the reader holds:
// the octets beyond the window belong to the stream and must still be delivered.
TEST(TConnectionReceive, ResyncKeepsOctetsBeyondItsWindow) {
  const Bytes first = filled(120, 0x10);
  const Bytes second = filled(100, 0x90);
  // One chunk: a stray octet, a 127-octet TPDU and a 107-octet TPDU; the window is 135 octets.
  auto t = makeConn({data(cat({hex("FF"), dt(true, first), dt(true, second)}))}, 7);
  Bytes buf;
  ASSERT_TRUE(t.conn->Receive(buf));
  EXPECT_EQ(buf, first);
  Bytes next;
  auto r = t.conn->Receive(next);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(next, second);
}

TEST(TConnectionReceive, ResyncFailureKeepsUnexaminedOctets) {
  // 200 stray octets in one chunk with a window of 135: the first 135 are examined and
  // dropped; the remaining 65 are scanned by the next Receive, then the DT behind them arrives.
  Bytes stray(200, 0x55);
  auto t = makeConn({data(cat({stray, dt(true, hex("77"))}))}, 7);
  Bytes buf;
  auto r = t.conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("resync failed"), std::string::npos);
  Bytes next;
  auto r2 = t.conn->Receive(next);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(next, hex("77"));
}

TEST(TConnectionReceive, ResyncWithNothingMoreToRead) {
  auto t = makeConn({data(hex("42"))});
  Bytes buf;
  auto r = t.conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "syntax error at beginning of RFC1006 header: version not equal to 3 and resync failed");
}

TEST(TConnectionReceive, InternalFaultIsAnError) {
  auto t = makeConn({data(hex("03 00")), throwFault()});
  Bytes buf;
  auto r = t.conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "panic in transport receive: scripted fault");
  EXPECT_FALSE(t.stream->deadlineSet());  // the deadline is removed on this path too
}

TEST(TConnectionReceive, CloseWakesABlockedReceive) {
  auto t = makeConn({stall()});
  std::optional<core::Status> result;
  std::thread reader([&] {
    Bytes buf;
    result = t.conn->Receive(buf);
  });
  // Close from two threads at once; only one of them acts.
  std::thread other([&] { t.conn->Close(); });
  t.conn->Close();
  other.join();
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrorKind::Closed));
  EXPECT_TRUE(t.conn->Closed());
}

TEST(TConnectionReceive, NothingIsDeliveredAfterClose) {
  // Both TSDUs arrive in one read; the second is still buffered when the connection closes.
  auto t = makeConn({data(cat({dt(true, hex("01")), dt(true, hex("02"))}))});
  Bytes buf;
  ASSERT_TRUE(t.conn->Receive(buf));
  t.conn->Close();
  auto r = t.conn->Receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error reading RFC1006 version: use of closed network connection");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Closed));
}

// The CC as parsed from any cut of the stream; the loopback tests cover the negotiation table.
TEST(TConnectionStart, CCAtEverySplit) {
  const Bytes cc = hex("03 00 00 16 11 D0 00 01 12 34 00 C0 01 0A C2 02 00 01 C1 02 00 02");
  for (size_t k = 0; k <= cc.size(); ++k) {
    SCOPED_TRACE(k);
    auto t = makeConn({data(Bytes(cc.begin(), cc.begin() + static_cast<std::ptrdiff_t>(k))),
                       data(Bytes(cc.begin() + static_cast<std::ptrdiff_t>(k), cc.end())), data(dt(true, hex("99")))},
                      16, 30000);
    auto r = t.conn->StartConnection();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(t.conn->MaxTPduSize(), 1024);
    EXPECT_EQ(t.conn->DstRef(), 0x1234);
    EXPECT_EQ(t.conn->TSelRemote, hex("00 01"));
    EXPECT_EQ(t.conn->TSelLocal, hex("00 02"));
    EXPECT_FALSE(t.stream->deadlineSet());
    Bytes buf;
    ASSERT_TRUE(t.conn->Receive(buf));
    EXPECT_EQ(buf, hex("99"));
  }
}

TEST(TConnectionStart, CCDeadlineCoversTheWholeCC) {
  auto t = makeConn({data(hex("03 00 00 0B")), stall()}, 16, 50);
  auto r = t.conn->StartConnection();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");  // a later header read: passed on unchanged
  for (bool d : t.stream->deadlineAtReads()) EXPECT_TRUE(d);
  EXPECT_FALSE(t.stream->deadlineSet());
}

TEST(TConnectionSend, SegmentsAcrossRanges) {
  auto t = makeConn({}, 7);  // 128-octet TPDUs: 125 data octets each
  const Bytes a = filled(100, 0), b = filled(0), c = filled(200, 100);
  const core::ByteView parts[] = {a, b, c};
  ASSERT_TRUE(t.conn->Send(std::span<const core::ByteView>(parts)));
  const Bytes all = cat({a, c});
  const Bytes want = cat({hex("03 00 00 84 02 F0 00"), Bytes(all.begin(), all.begin() + 125),  //
                          hex("03 00 00 84 02 F0 00"), Bytes(all.begin() + 125, all.begin() + 250),  //
                          hex("03 00 00 39 02 F0 80"), Bytes(all.begin() + 250, all.end())});
  EXPECT_EQ(t.stream->written(), want);
}

TEST(TConnectionSend, WriteFailureIsReported) {
  auto t = makeConn({});
  t.stream->shutdown();  // the stream refuses writes
  auto r = t.conn->Send(hex("01 02"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error flushing TPDU: use of closed network connection");
  auto d = t.conn->Disconnect();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "error flushing DR: use of closed network connection");
  EXPECT_TRUE(t.conn->Closed());
}

}  // namespace
