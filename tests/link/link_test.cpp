// A supervised session against the simulator: the server stopped and started again on the same
// port while a transfer set streams, a link that falls silent, and redundant servers of which
// the first is down.
#include <gtest/gtest.h>

#include <cstdio>

#include "link_session.h"

#ifdef TRELVIK_HAVE_TLS
#include "iso/test_pki.h"
#endif

namespace {

using namespace std::chrono_literals;
using linktest::Session;
using tase2::LinkState;

// Far above anything expected: the bounds only keep a broken build from hanging.
constexpr auto kLimit = 30s;

tase2::SupervisorConfig config(int port) {
  tase2::SupervisorConfig c;
  c.Hosts = {{"127.0.0.1", port}};
  c.BackoffFirst = 200ms;
  c.BackoffCap = 1s;
  return c;
}

TEST(Link, ServerRestartedOnTheSamePortGetsDataSetAndTransferSetBack) {
  auto sim1 = std::make_unique<sim::Simulator>(linktest::simOptions());
  auto port = sim1->Start();
  ASSERT_TRUE(port) << port.error().text();

  Session s(config(*port));
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  s.sup->Start(true);
  auto members = linktest::indications(*s.client, "ICC1", 3);
  ASSERT_EQ(members.size(), 3u);
  ASSERT_TRUE(s.client->CreateDataSet("ICC1", "Kept", members));
  ASSERT_TRUE(s.client->CreateDataSet("ICC1", "Gone", members));
  ASSERT_TRUE(s.client->DeleteDataSet("ICC1/Gone"));
  ASSERT_TRUE(s.client->ConfigureDSTransferSet("ICC1", "DSTrans2", "ICC1", "Kept", 1, 0, 0, false, false,
                                               tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(s.client->StartDSTransferSet("ICC1", "DSTrans2"));
  ASSERT_TRUE(s.waitFor([&] { return s.reportCount >= 2; }, kLimit));

  sim1->Stop();
  sim1.reset();
  ASSERT_TRUE(s.waitForState(LinkState::Lost, false, kLimit));
  // While the server is away, requests fail at once and say why.
  auto read = s.client->ReadDataValue("ICC1", members[0].Item);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "ReadDataValue: not connected (reconnecting)");
  EXPECT_EQ(s.history()[1].Reason, "the server closed the connection");

  sim::Simulator sim2(linktest::simOptions(*port));
  auto port2 = sim2.Start();
  ASSERT_TRUE(port2) << port2.error().text();
  ASSERT_EQ(*port2, *port);
  ASSERT_TRUE(s.waitForState(LinkState::Connected, true, kLimit));
  const long before = s.reports();
  ASSERT_TRUE(s.waitFor([&] { return s.reportCount >= before + 2; }, kLimit));

  // The new server holds our data set again (and only the one we kept), with its members.
  auto got = s.client->GetDataSetMembers("ICC1/Kept");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, members);
  EXPECT_FALSE(s.client->GetDataSetMembers("ICC1/Gone"));
  auto last = s.history().back();
  EXPECT_EQ(last.StepsDone, (std::vector<std::string>{"data sets", "transfer sets"}));
  EXPECT_EQ(s.client->MMS().PendingCount(), 0u);
}

TEST(Link, DataSetStillOnTheServerIsAcceptedWhenMembersMatchAndReportedWhenNot) {
  sim::Simulator sim(linktest::simOptions());
  auto port = sim.Start();
  ASSERT_TRUE(port);
  Session s(config(*port));
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  auto members = linktest::indications(*s.client, "ICC1", 2);
  ASSERT_EQ(members.size(), 2u);
  ASSERT_TRUE(s.client->CreateDataSet("ICC1", "Same", members));
  // Defined again over a fresh association to the same server: it is still there.
  s.endpoint->Disconnect();
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  EXPECT_TRUE(s.client->RestoreDataSets());

  // Someone replaced it with other members meanwhile.
  ASSERT_TRUE(s.client->MMS().DeleteNamedVariableList("ICC1/Same"));
  ASSERT_TRUE(s.client->MMS().DefineNamedVariableList("ICC1/Same", {members[1]}));
  auto st = s.client->RestoreDataSets();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "data set ICC1/Same exists on the server with other members");
}

TEST(Link, SilentLinkIsFoundByTheKeepAlive) {
  sim::Simulator sim(linktest::simOptions());
  auto port = sim.Start();
  ASSERT_TRUE(port);
  auto cfg = config(*port);
  cfg.KeepAlive = 1s;
  Session s(cfg);
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  ASSERT_TRUE(s.client->ReadPeerIdentity());
  s.sup->Start(true);

  // Two keep-alive periods with the server answering: the link stays up.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(s.history().size(), 1u);

  const auto silentAt = std::chrono::steady_clock::now();
  sim.SilenceConnections();
  ASSERT_TRUE(s.waitForState(LinkState::Lost, false, kLimit));
  const auto found = std::chrono::steady_clock::now() - silentAt;
  std::printf("silent link found after %lld ms (keep-alive 1000 ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(found).count()));
  EXPECT_EQ(s.history()[1].Reason, "no answer for 1 s");
  // The link comes back by itself: the server still accepts new connections.
  ASSERT_TRUE(s.waitForState(LinkState::Connected, true, kLimit));
}

TEST(Link, RedundantServersTriedInOrderWhenTheFirstIsDown) {
  sim::Simulator sim(linktest::simOptions());
  auto port = sim.Start();
  ASSERT_TRUE(port);
  tase2::SupervisorConfig cfg = config(*port);
  cfg.Hosts = {{"127.0.0.1", linktest::closedPort()}, {"127.0.0.1", *port}};
  Session s(cfg);
  s.sup->Start(false);
  ASSERT_TRUE(s.waitForState(LinkState::Connected, false, kLimit));
  auto st = s.sup->Status();
  EXPECT_EQ(st.HostIndex, 1u);
  EXPECT_EQ(st.Host.Port, *port);
  EXPECT_TRUE(s.client->ReadPeerIdentity());
}

#ifdef TRELVIK_HAVE_TLS
// Over TLS: each reconnection is a new handshake. A server that comes back with a certificate
// of a CA the client does not trust is not taken, and the reason says why; the server with its
// own certificate again on the same port is, and the session carries on over TLS.
TEST(Link, TlsServerRestartedOnTheSamePortIsReconnectedOverTls) {
  testpki::Pki pki;
  auto ca = pki.ca("Test CA");
  auto other = pki.ca("Other CA");
  pki.write("ca", ca);
  pki.write("server", pki.issue("sim", ca, {"IP:127.0.0.1"}));
  pki.write("impostor", pki.issue("sim", other, {"IP:127.0.0.1"}));
  pki.write("client", pki.issue("operator", ca, {}));
  auto serving = [&](const std::string& cert, int port) {
    auto o = linktest::simOptions(port);
    o.tls = {true, pki.path("ca.pem"), pki.path(cert + ".pem"), pki.path(cert + ".key")};
    return o;
  };

  auto sim1 = std::make_unique<sim::Simulator>(serving("server", 0));
  auto port = sim1->Start();
  ASSERT_TRUE(port) << port.error().text();
  Session s(config(*port));
  s.endpoint->SetTls({true, pki.path("ca.pem"), pki.path("client.pem"), pki.path("client.key")});
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  s.sup->Start(true);
  auto first = s.endpoint->TlsSession();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->chain.empty());

  sim1->Stop();
  sim1.reset();
  ASSERT_TRUE(s.waitForState(LinkState::Lost, false, kLimit));

  auto impostor = std::make_unique<sim::Simulator>(serving("impostor", *port));
  auto port2 = impostor->Start();
  ASSERT_TRUE(port2) << port2.error().text();
  ASSERT_EQ(*port2, *port);
  ASSERT_TRUE(s.waitFor(
      [&] {
        for (const auto& st : s.seen)
          if (st.State == LinkState::Reconnecting && st.Reason.find("unknown CA") != std::string::npos) return true;
        return false;
      },
      kLimit));
  EXPECT_FALSE(s.sup->Status().Restored);
  impostor->Stop();
  impostor.reset();

  sim::Simulator sim2(serving("server", *port));
  auto port3 = sim2.Start();
  ASSERT_TRUE(port3) << port3.error().text();
  ASSERT_EQ(*port3, *port);
  ASSERT_TRUE(s.waitForState(LinkState::Connected, true, kLimit));
  auto again = s.endpoint->TlsSession();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);  // a handshake of its own
  ASSERT_FALSE(again->chain.empty());
  EXPECT_EQ(again->chain[0].sha256, first->chain[0].sha256);
  auto id = s.client->ReadPeerIdentity();
  EXPECT_TRUE(id) << id.error().text();
}
#endif

}  // namespace
