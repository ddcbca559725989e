#include "tase2/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "iso/association_peer.h"
#ifndef _WIN32  // the black hole relies on how a POSIX listen backlog drops connects
#include "iso/black_hole.h"
#endif
#include "iso/acse.h"
#include "iso/logging.h"
#include "iso/session.h"
#include "iso/tcp.h"
#include "mms/logging.h"
#include "tase2/logging.h"

namespace {

using core::Bytes;
using core::hex;

// Keeps protocol log lines of the peers and failures out of the test output.
class QuietLogs : public ::testing::Test {
 protected:
  void SetUp() override { core::logger().discard(); }
  void TearDown() override { core::logger().setOutput(stderr); }
};

std::string errText(const core::Status& st) { return st ? std::string("<ok>") : st.error().text(); }

// The protocol packages register their levels as they are linked in, so one level name reaches
// all of them without a list of packages anywhere.
TEST(SetLogLevelsByName, ReachesEveryRegisteredPackage) {
  const auto packages = core::logPackages();
  for (const char* p : {"iso", "mms", "tase2"}) EXPECT_NE(std::ranges::find(packages, p), packages.end()) << p;
  const int iso0 = iso::GetLogLevel(), mms0 = mms::GetLogLevel(), tase0 = tase2::GetLogLevel();
  struct Case { const char* name; bool ok; int level; };
  for (const Case& c : std::vector<Case>{{"silent", true, 0}, {"debug", true, 3}, {"info", true, 2},
                                         {"error", true, 1}, {"Debug", false, 1}, {"", false, 1}}) {
    EXPECT_EQ(core::setLogLevelsByName(c.name), c.ok) << c.name;
    EXPECT_EQ(iso::GetLogLevel(), c.level) << c.name;
    EXPECT_EQ(mms::GetLogLevel(), c.level) << c.name;
    EXPECT_EQ(tase2::GetLogLevel(), c.level) << c.name;
  }
  iso::SetLogLevel(iso0);
  mms::SetLogLevel(mms0);
  tase2::SetLogLevel(tase0);
}

TEST(EndpointBasics, NewEndpointIsIdle) {
  auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  EXPECT_EQ(ep->Port(), 102);
  EXPECT_EQ(ep->MaxTPDUSizeParam(), 16);
  EXPECT_FALSE(ep->Connected());
  auto s = ep->Send(hex("A0 00"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "endpoint not connected");
  auto r = ep->Receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "endpoint not connected");
  ep->Disconnect();  // nothing to release
  ep->Disconnect();
  EXPECT_FALSE(ep->Connected());

  tase2::Endpoint passive(tase2::EndpointMode::Passive);
  auto st = passive.Connect("127.0.0.1", 1);
  EXPECT_EQ(errText(st), "passive endpoint cannot initiate connection; use ListenAndAccept");
}

// A title that is no object identifier ends Connect before any step starts: nothing is dialled,
// nothing empty or garbled is sent.
TEST(EndpointBasics, BadTitlesStopConnectBeforeDialling) {
  const struct {
    const char* local;
    const char* remote;
    const char* want;
  } cases[] = {
      {"abc", "1.1.999.1", "calling AP title: \"abc\" is not an object identifier: arc 1 (\"abc\") is not a decimal number"},
      {"1.1.999.2", "", "called AP title: \"\" is not an object identifier: it is empty"},
  };
  for (const auto& c : cases) {
    tase2::Endpoint ep;
    int steps = 0;
    ep.SetStepCallback([&](tase2::Endpoint::ConnectStep, bool, const std::string&) { ++steps; });
    ep.SetLocalAPTitle(c.local, 12);
    ep.SetRemoteAPTitle(c.remote, 12);
    EXPECT_EQ(errText(ep.Connect("127.0.0.1", 1)), c.want);
    EXPECT_EQ(steps, 0) << c.want;
    EXPECT_FALSE(ep.Connected());
  }
}

using EndpointLoopback = QuietLogs;

TEST_F(EndpointLoopback, ConnectExchangeDisconnectAndReconnect) {
  std::promise<Bytes> fromClient;
  std::promise<core::Error> afterDisconnect;
  auto script = [&, first = true](iso::ServerAssociation& sa, iso::TConnection&) mutable {
    if (!first) return;
    first = false;
    (void)sa.Send(hex("A3 03 A0 01 00"));  // an unsolicited PDU right after the ACCEPT
    auto pdu = sa.Receive();
    fromClient.set_value(pdu ? *pdu : Bytes{});
    (void)sa.Send(Bytes(70000, 0x42));  // more than one TPDU
    auto end = sa.Receive();
    afterDisconnect.set_value(end ? core::Error("no error") : end.error());
  };
  testpeer::AssociationPeer peer({}, script, 2);

  tase2::Endpoint ep;
  ep.SetLocalAPTitle("1.1.999.2", 12);
  ep.SetRemoteAPTitle("1.1.999.1", 300);
  int connects = 0;
  ep.SetConnectedCallback([&] { ++connects; });

  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  EXPECT_TRUE(ep.Connected());
  EXPECT_EQ(ep.Port(), peer.Port());
  EXPECT_EQ(ep.Address(), "127.0.0.1");
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(errText(ep.Connect("127.0.0.1", peer.Port())), "endpoint already connected");

  auto outcome = peer.WaitOutcome(0);
  ASSERT_TRUE(outcome.peer);
  EXPECT_EQ(outcome.peer->CallingAPTitle, (iso::OIDArcs{1, 1, 999, 2}));
  EXPECT_EQ(outcome.peer->CalledAPTitle, (iso::OIDArcs{1, 1, 999, 1}));
  EXPECT_EQ(outcome.peer->CallingAEQual, 12);
  EXPECT_EQ(outcome.peer->CalledAEQual, 300);
  EXPECT_EQ(outcome.peer->CallingSSel, hex("00 01"));
  EXPECT_EQ(outcome.peer->CalledPSel, hex("00 01"));

  auto unsolicited = ep.Receive();
  ASSERT_TRUE(unsolicited) << unsolicited.error().text();
  EXPECT_EQ(*unsolicited, hex("A3 03 A0 01 00"));

  const Bytes request = hex("A0 0C 02 01 05 A4 07 A1 05 80 03 56 4D 44");
  ASSERT_TRUE(ep.Send(request));
  auto got = fromClient.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), request);
  auto big = ep.Receive();
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(*big, Bytes(70000, 0x42));

  ep.Disconnect();
  EXPECT_FALSE(ep.Connected());
  auto end = afterDisconnect.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(end.get().text(), "disconnect request received: reason not specified (DR reason 0)");
  EXPECT_EQ(errText(ep.Send(request)), "endpoint not connected");

  // A new association on the same endpoint.
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  EXPECT_EQ(connects, 2);
  EXPECT_TRUE(peer.WaitOutcome(1).peer);
  ep.Disconnect();
}

TEST_F(EndpointLoopback, PasswordRejectedThenAccepted) {
  iso::ServerAssociationOptions opts;
  opts.requiredPassword = Bytes{'s', '3', 'c', 'r', '3', 't'};
  testpeer::AssociationPeer peer(opts, {}, 2);

  tase2::Endpoint ep;
  ep.SetAuthenticationPassword("guess");
  auto st = ep.Connect("127.0.0.1", peer.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "ACSE association failed: parsing ACCEPT: association rejected by peer: rejected permanently: "
            "authentication-failure (result 1, diagnostic 13)");
  EXPECT_TRUE(st.error().is(core::ErrorKind::Refused));
  EXPECT_FALSE(ep.Connected());
  EXPECT_EQ(ep.Receive().error().text(), "endpoint not connected");

  ep.SetAuthenticationPassword("s3cr3t");
  EXPECT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  auto outcome = peer.WaitOutcome(1);
  ASSERT_TRUE(outcome.peer);
  EXPECT_EQ(outcome.peer->Password, opts.requiredPassword);
}

TEST_F(EndpointLoopback, ClearedPasswordAndEmptyTitles) {
  testpeer::AssociationPeer peer;
  tase2::Endpoint ep;  // no AP titles set: both sides default to 1.1.999.1
  ep.SetAuthenticationPassword("first");
  ep.SetAuthenticationPassword("");
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  auto outcome = peer.WaitOutcome();
  ASSERT_TRUE(outcome.peer);
  EXPECT_FALSE(outcome.peer->Password);
  EXPECT_EQ(outcome.peer->CallingAPTitle, (iso::OIDArcs{1, 1, 999, 1}));
  EXPECT_EQ(outcome.peer->CalledAPTitle, (iso::OIDArcs{1, 1, 999, 1}));
}

TEST_F(EndpointLoopback, DialFailureThenWorkingPeer) {
  int deadPort;
  {
    auto l = iso::TListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    deadPort = (*l)->Port();
    (*l)->Close();
  }
  tase2::Endpoint ep;
  auto st = ep.Connect("127.0.0.1", deadPort);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("transport dial failed: TCP dial failed: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(ep.Connected());

  testpeer::AssociationPeer peer;
  EXPECT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  EXPECT_TRUE(ep.Connected());
}

TEST_F(EndpointLoopback, HandshakeAndAssociationFailuresCloseTheTransport) {
  // A listener that answers the CR with a DR.
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::unique_ptr<iso::TListener> listener = std::move(*l);
  std::jthread server([&] {
    iso::AcceptOptions ao;
    ao.rawCC = hex("03 00 00 0B 06 80 00 01 00 01 00");
    auto conn = listener->Accept(ao);
    if (conn) {
      Bytes b;
      (void)(*conn)->Receive(b);  // until the client closes
    }
  });
  tase2::Endpoint ep;
  auto st = ep.Connect("127.0.0.1", listener->Port());
  EXPECT_EQ(errText(st),
            "TPKT handshake failed: the peer's transport refused the connection: reason not specified (DR reason 0)");
  server.join();  // returns only because the client closed its side
  listener->Close();

  // A peer that reads the CONNECT and never answers: the accept time-out ends the wait.
  iso::ServerAssociationOptions opts;
  opts.fault = iso::AssociationFault::NoAnswer;
  testpeer::AssociationPeer silent(opts, {}, 1, /*closeOnFailure=*/false);
  tase2::Endpoint ep2;
  ep2.SetTimeouts(300, 300);
  st = ep2.Connect("127.0.0.1", silent.Port());
  EXPECT_EQ(errText(st), "ACSE association failed: receiving ACCEPT SPDU: no answer to CONNECT within the 300 ms time-out");
  EXPECT_TRUE(!st && st.error().is(core::ErrorKind::Timeout));
  EXPECT_FALSE(ep2.Connected());
}

TEST_F(EndpointLoopback, DisconnectCutsShortAConnectWaitingForTheAccept) {
  iso::ServerAssociationOptions opts;
  opts.fault = iso::AssociationFault::NoAnswer;
  testpeer::AssociationPeer silent(opts, {}, 1, /*closeOnFailure=*/false);
  tase2::Endpoint ep;  // the full 30 s time-outs
  auto connecting = std::async(std::launch::async, [&] { return ep.Connect("127.0.0.1", silent.Port()); });
  ASSERT_TRUE(silent.WaitOutcome().error);  // the CONNECT has arrived and stays unanswered
  auto start = std::chrono::steady_clock::now();
  ep.Disconnect();
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto st = connecting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("ACSE association failed: receiving ACCEPT SPDU: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(ep.Connected());
}

#ifndef _WIN32
TEST_F(EndpointLoopback, DisconnectCutsShortAConnectWaitingForTheTCPConnect) {
  testpeer::BlackHole hole;
  tase2::Endpoint ep;
  std::promise<void> dialling;
  ep.SetStepCallback([&](tase2::Endpoint::ConnectStep step, bool done, const std::string&) {
    if (step == tase2::Endpoint::ConnectStep::TCP && !done) dialling.set_value();
  });
  auto connecting = std::async(std::launch::async, [&] { return ep.Connect("127.0.0.1", hole.port()); });
  dialling.get_future().wait();
  ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ep.Disconnect();
  // The bound only proves that the connect does not hang.
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto st = connecting.get();
  EXPECT_EQ(errText(st), "transport dial failed: TCP dial failed: dial tcp 127.0.0.1:" + std::to_string(hole.port()) +
                             ": connect cancelled");
  EXPECT_FALSE(ep.Connected());
}
#endif

TEST_F(EndpointLoopback, ReceiveLoopWokenByConnectAndByDisconnect) {
  testpeer::AssociationPeer peer({}, [](iso::ServerAssociation& sa, iso::TConnection&) {
    (void)sa.Send(hex("A3 02 80 00"));
    auto r = sa.Receive();  // holds the connection until the client leaves
    (void)r;
  });
  tase2::Endpoint ep;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  ep.SetConnectedCallback([&] {
    std::lock_guard lock(mu);
    connected = true;
    cv.notify_all();
  });

  // A receive loop like the MMS client's: on "endpoint not connected" it waits for the
  // connected callback (bounded), otherwise it collects PDUs until an error.
  std::promise<std::vector<Bytes>> pdus;
  std::promise<void> firstReceived;
  std::promise<core::Error> lastError;
  std::jthread loop([&] {
    std::vector<Bytes> got;
    for (int i = 0; i < 100; ++i) {
      auto r = ep.Receive();
      if (r) {
        got.push_back(*r);
        if (got.size() == 1) firstReceived.set_value();
        continue;
      }
      if (r.error().text() == tase2::kErrEndpointNotConnected && got.empty()) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return connected; });
        continue;
      }
      lastError.set_value(r.error());
      break;
    }
    pdus.set_value(got);
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the loop meet the idle endpoint
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  ASSERT_EQ(firstReceived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop now blocks in Receive
  ep.Disconnect();  // wakes it

  auto err = lastError.get_future();
  ASSERT_EQ(err.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(err.get().text().empty());
  auto got = pdus.get_future().get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("A3 02 80 00"));
}

}  // namespace

// ---- The release ----------------------------------------------------------------------------

// What the peer does once it has read the client's FINISH.
struct ReleaseAnswer {
  const char* name;
  std::function<void(iso::ServerAssociation&, iso::TConnection&)> act;
  const char* error;  // nullptr: released
};

TEST_F(EndpointLoopback, ReleaseOutcomes) {
  auto raw = [](const char* octets) {
    return [b = hex(octets)](iso::ServerAssociation&, iso::TConnection& c) { (void)c.Send(core::ByteView(b)); };
  };
  const std::vector<ReleaseAnswer> answers = {
      {"DISCONNECT with RLRE", [](iso::ServerAssociation& sa, iso::TConnection&) { (void)sa.SendDisconnect(); },
       nullptr},
      {"RLRE without a reason", raw("0A 0D C1 0B 61 09 30 07 02 01 01 A0 02 63 00"), nullptr},
      {"RLRE not-finished", [](iso::ServerAssociation& sa, iso::TConnection&) { (void)sa.SendDisconnect(1); },
       nullptr},
      {"DISCONNECT without user data", raw("0A 00"), nullptr},
      {"a report first", [](iso::ServerAssociation& sa, iso::TConnection&) {
         (void)sa.Send(hex("A3 03 A0 01 00"));
         (void)sa.SendDisconnect();
       }, nullptr},
      {"the server's own FINISH", raw("09 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00"), nullptr},
      {"DISCONNECT carrying an ABRT", raw("0A 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 64 03 80 01 01"),
       "the server aborted the association instead of releasing it"},
      {"ABORT", [](iso::ServerAssociation& sa, iso::TConnection&) { (void)sa.SendAbort(); },
       "the server aborted the association instead of releasing it"},
      {"NOT FINISHED", raw("08 00"), "the server refused the release (NOT FINISHED)"},
      {"close", [](iso::ServerAssociation&, iso::TConnection& c) { c.Close(); },
       "the server ended the connection instead of answering the release: the server closed the connection"},
      {"DR", [](iso::ServerAssociation&, iso::TConnection& c) { (void)c.Disconnect(); },
       "the server ended the connection instead of answering the release: disconnect request received: reason not "
       "specified (DR reason 0)"},
      {"silence", [](iso::ServerAssociation&, iso::TConnection&) {}, "no answer to the release"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    std::promise<std::optional<iso::ReleaseSPDU>> finish;
    std::promise<core::Error> end;
    testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection& c) {
      Bytes tsdu;
      auto r = sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      finish.set_value(r ? r->release : std::nullopt);
      a.act(sa, c);
      // Then the client leaves (after its DISCONNECT, when the FINISH crossed ours).
      for (int i = 0; i < 3; ++i) {
        auto after = sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!after) {
          end.set_value(after.error());
          return;
        }
      }
      end.set_value(core::Error("more octets"));
    });
    tase2::Endpoint ep;
    int losses = 0;
    ep.SetLostCallback([&](const core::Error&) { ++losses; });
    ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
    // The silent peer is given up after a third of a second; the others answer long before.
    const bool silent = std::string(a.name) == "silence";
    const auto st = ep.Release(std::chrono::steady_clock::now() + (silent ? std::chrono::milliseconds(300)
                                                                          : std::chrono::milliseconds(20000)));
    EXPECT_EQ(errText(st), a.error ? a.error : "<ok>");
    auto seen = finish.get_future().get();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->si, iso::kSIFinish);
    EXPECT_FALSE(ep.Connected());
    EXPECT_EQ(errText(ep.Send(hex("A0 00"))), "endpoint not connected");
    EXPECT_EQ(losses, 0);
    // The transport was given up with a DR where the peer still listened.
    auto last = end.get_future();
    ASSERT_EQ(last.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const core::Error gone = last.get();
    EXPECT_TRUE(gone.is(core::ErrorKind::Refused) || gone.is(core::ErrorKind::Closed) ||
                gone.is(core::ErrorKind::EndOfInput))
        << gone.text();
  }
}

// A reader still inside Receive (as the MMS client's thread is over TLS) reads the answer to
// the release itself and hands it over; its own read ends with "association released".
TEST_F(EndpointLoopback, ReleaseAnswerReadByAnotherThread) {
  testpeer::AssociationPeer peer({}, [](iso::ServerAssociation& sa, iso::TConnection&) {
    Bytes tsdu;
    auto r = sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (r && r->release && r->release->si == iso::kSIFinish) (void)sa.SendDisconnect();
    (void)sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  tase2::Endpoint ep;
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  std::promise<core::Error> readerEnd;
  std::jthread reader([&] {
    auto r = ep.Receive();
    readerEnd.set_value(r ? core::Error("a PDU") : r.error());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader now waits in Receive
  EXPECT_EQ(errText(ep.Release(std::chrono::steady_clock::now() + std::chrono::seconds(20))), "<ok>");
  auto end = readerEnd.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(end.get().text(), "association released");
}

// The server releasing on its own is answered with a DISCONNECT, and the link is lost.
TEST_F(EndpointLoopback, ServerReleaseIsAnsweredAndLosesTheLink) {
  std::promise<std::optional<iso::ReleaseSPDU>> answer;
  testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection& c) {
    const Bytes finish = iso::buildSPDUFinish(iso::releaseUserData(iso::buildRLRQ()));
    (void)c.Send(core::ByteView(finish));
    Bytes tsdu;
    auto r = sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    answer.set_value(r ? r->release : std::nullopt);
  });
  tase2::Endpoint ep;
  std::vector<std::string> losses;
  ep.SetLostCallback([&](const core::Error& e) { losses.push_back(e.text()); });
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  auto r = ep.Receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection lost: the server released the association");
  EXPECT_EQ(losses, std::vector<std::string>{"connection lost: the server released the association"});
  auto seen = answer.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto spdu = seen.get();
  ASSERT_TRUE(spdu);
  EXPECT_EQ(spdu->si, iso::kSIDisconnect);
  ASSERT_TRUE(spdu->userData);
  EXPECT_EQ(iso::decodeReleaseAPDU(*spdu->userData).tag, iso::kTagRLRE);
}
