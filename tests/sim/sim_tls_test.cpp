// The simulator serving TLS: an independent TLS client (the openssl command) completes the
// handshake, and a whole association with reads runs over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim_peer.h"

#ifdef TRELVIK_HAVE_TLS
#include "iso/socket.h"
#include "iso/test_pki.h"

namespace {

using simtest::Peer;
using simtest::SmallOptions;
using simtest::StartSim;

struct Files {
  testpki::Pki pki;
  Files() {
    auto ca = pki.ca("Test CA");
    pki.write("ca", ca);
    pki.write("server", pki.issue("sim", ca, {"IP:127.0.0.1"}));
    pki.write("client", pki.issue("operator", ca, {}));
  }
  iso::TlsConfig server(bool demandClient) const {
    return {true, demandClient ? pki.path("ca.pem") : "", pki.path("server.pem"), pki.path("server.key")};
  }
  iso::TlsConfig client(bool withCert) const {
    return {true, pki.path("ca.pem"), withCert ? pki.path("client.pem") : "", withCert ? pki.path("client.key") : ""};
  }
};

// Runs a shell command and returns its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

TEST(SimTls, OpensslClientCompletesTheHandshake) {
  if (run("command -v openssl").first != 0) GTEST_SKIP() << "the openssl command is not installed";
  Files f;
  auto opts = SmallOptions();
  opts.tls = f.server(true);
  auto sim = StartSim(opts);
  const std::string base = "timeout 60 openssl s_client -brief -verify_return_error -connect 127.0.0.1:" +
                           std::to_string(sim->Port()) + " -CAfile " + f.pki.path("ca.pem") + " -verify_ip 127.0.0.1";
  auto [rc, out] = run(base + " -cert " + f.pki.path("client.pem") + " -key " + f.pki.path("client.key") +
                       " </dev/null");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Protocol version: TLSv1."), std::string::npos) << out;
  // TLS 1.1 is not served.
  auto old = run(base + " -tls1_1 </dev/null");
  EXPECT_NE(old.first, 0) << old.second;
  EXPECT_EQ(old.second.find("CONNECTION ESTABLISHED"), std::string::npos) << old.second;
}

TEST(SimTls, AssociationAndReadsOverTls) {
  Files f;
  auto opts = SmallOptions();
  opts.tls = f.server(true);
  auto sim = StartSim(opts);

  Peer p;
  std::vector<std::string> steps;
  p.endpoint->SetStepCallback([&](tase2::Endpoint::ConnectStep s, bool done, const std::string&) {
    if (done) steps.push_back(std::to_string(static_cast<int>(s)));
  });
  p.endpoint->SetTls(f.client(true));
  ASSERT_TRUE(p.Connect(sim->Port()));
  EXPECT_EQ(steps, (std::vector<std::string>{"0", "3", "1", "2"}));  // TCP, TLS, transport, association
  auto session = p.endpoint->TlsSession();
  ASSERT_NE(session, nullptr);
  ASSERT_FALSE(session->chain.empty());
  EXPECT_NE(session->chain[0].subject.find("CN=sim"), std::string::npos);
  auto id = p->ReadPeerIdentity();
  ASSERT_TRUE(id) << id.error().text();
  auto all = p->DiscoverAll();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Vendor, "Trelvik Project");

  // Without a client certificate the server refuses, and the error says why.
  Peer q;
  q.endpoint->SetTls(f.client(false));
  auto st = q.Connect(sim->Port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no client certificate sent"), std::string::npos) << st.error().text();
}

TEST(SimTls, SilentClientHoldsNoOtherBack) {
  // A client that opens TCP and never starts its handshake is waited for on its own thread:
  // the accepting thread would wait out the whole handshake time (5 s) for it, longer than the
  // second client's connect time-out.
  Files f;
  auto opts = SmallOptions();
  opts.tls = f.server(false);
  auto sim = StartSim(opts);
  auto silent = iso::dialTCP("127.0.0.1", sim->Port());
  ASSERT_TRUE(silent) << silent.error().text();

  Peer p(std::chrono::seconds(5), 2000);
  p.endpoint->SetTls(f.client(false));
  auto st = p.Connect(sim->Port());
  ASSERT_TRUE(st) << st.error().text();
  auto v = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  EXPECT_TRUE(v) << v.error().text();
  (*silent)->shutdown();
}

}  // namespace
#endif
