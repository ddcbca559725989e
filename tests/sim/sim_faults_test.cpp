// Every fault mode of the simulator against the real TASE.2 client: each ends in the client's
// documented error (or, for the survivable ones, in a working session), never a crash or a hang.
// Waits are bounded by short client time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "sim/options.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::ReportSink;
using simtest::SmallOptions;
using simtest::StartSim;

constexpr auto kShortTimeout = 1500ms;

struct ConnectCase {
  const char* fault;
  std::vector<const char*> expect;  // pieces of the Connect error, in no particular order
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.fault; }

class ConnectFaults : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectFaults, ConnectFailsWithTheDocumentedError) {
  const auto& c = GetParam();
  auto opts = SmallOptions();
  auto fault = sim::ParseFault(c.fault);
  ASSERT_TRUE(fault) << fault.error().text();
  opts.fault = *fault;
  auto sim = StartSim(opts);
  Peer p(kShortTimeout, 3000);
  auto st = p.Connect(sim->Port());
  ASSERT_FALSE(st);
  for (const char* piece : c.expect) EXPECT_NE(st.error().text().find(piece), std::string::npos) << st.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, ConnectFaults,
    testing::Values(
        ConnectCase{"refuse", {"ACSE association failed", "REFUSE"}},
        ConnectCase{"close-after-cc", {"ACSE association failed: receiving ACCEPT SPDU"}},
        ConnectCase{"dr@cr", {"TPKT handshake failed", "the peer's transport refused the connection: ", "(DR reason "}},
        ConnectCase{"er@cr", {"TPKT handshake failed", "expected CC (0xd0), got 0x70"}},
        ConnectCase{"dr@connect", {"ACSE association failed", "disconnect request received: reason not specified (DR reason 0)"}},
        ConnectCase{"er@connect", {"ACSE association failed", "got TPDU error (ER) message"}},
        ConnectCase{"abort@connect", {"ACSE association failed", "ABORT"}}),
    [](const testing::TestParamInfo<ConnectCase>& i) {
      std::string n = i.param.fault;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Faults the client must ride out: the whole discovery and a data set read still work.
class SurvivableFaults : public testing::TestWithParam<const char*> {};

TEST_P(SurvivableFaults, SessionWorks) {
  auto opts = SmallOptions();
  opts.pageSize = 10;
  auto fault = sim::ParseFault(GetParam());
  ASSERT_TRUE(fault);
  opts.fault = *fault;
  auto sim = StartSim(opts);
  Peer p(5s, 5000);
  ASSERT_TRUE(p.Connect(sim->Port()));
  auto all = p->DiscoverAll();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Vendor, "Trelvik Project");
  ASSERT_EQ(all->Domains.size(), 2u);
  EXPECT_GT(all->Domains[0].Vars.size(), 50u);
  auto ds = p->ReadDataSet("ICC1/DS_Analogs");
  ASSERT_TRUE(ds) << ds.error().text();
  EXPECT_EQ(ds->size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Sim, SurvivableFaults, testing::Values("stray", "tiny", "tpdu7", "late:100"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

struct RequestCase {
  const char* fault;
  const char* expect;  // a piece of the failed request's error
  bool firstAnswered = true;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.fault; }

class RequestFaults : public testing::TestWithParam<RequestCase> {};

// The second request hits the fault (the first one proves the association works, unless
// every answer is held back).
TEST_P(RequestFaults, RequestFailsAndTheClientStaysUsable) {
  const auto& c = GetParam();
  auto opts = SmallOptions();
  auto fault = sim::ParseFault(c.fault);
  ASSERT_TRUE(fault) << fault.error().text();
  opts.fault = *fault;
  auto sim = StartSim(opts);
  Peer p(kShortTimeout, 3000);
  ASSERT_TRUE(p.Connect(sim->Port()));
  if (c.firstAnswered) {
    ASSERT_TRUE(p->ReadDataValue("ICC1", "Setpoint_AGC_MW"));
  }

  auto started = std::chrono::steady_clock::now();
  auto r = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << r.error().text();
  // Later calls end too (with an error or, after a late answer, a value); none hangs.
  (void)p->ReadPeerIdentity();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, RequestFaults,
    testing::Values(RequestCase{"dr@request:2", "connection lost: disconnect request received: reason not specified (DR reason 0)"},
                    RequestCase{"er@request:2", "connection lost: got TPDU error (ER) message"},
                    RequestCase{"abort@request:2", "connection lost: received an ABORT SPDU"},
                    RequestCase{"drop@request:2", "connection lost: error reading TPDU data"},
                    RequestCase{"never@request:2", "request timed out"},
                    RequestCase{"late:4000", "request timed out", false}),
    [](const testing::TestParamInfo<RequestCase>& i) {
      std::string n = i.param.fault;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A fault in place of a report: the reports stop, later requests fail, nothing hangs.
class ReportFaults : public testing::TestWithParam<const char*> {};

TEST_P(ReportFaults, ReportsEndAndRequestsFail) {
  auto opts = SmallOptions();
  opts.reportIntervalMs = 50;
  auto fault = sim::ParseFault(GetParam());
  ASSERT_TRUE(fault) << fault.error().text();
  opts.fault = *fault;
  auto sim = StartSim(opts);
  Peer p(kShortTimeout, 3000);
  ASSERT_TRUE(p.Connect(sim->Port()));
  ReportSink sink;
  sink.Attach(*p);
  ASSERT_TRUE(p->CreateDataSet("ICC1", "S", {{"ICC1", "Setpoint_AGC_MW"}}));
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "S", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.Count(), 2u);  // reports 1 and 2 arrived, the third was replaced by the fault
  auto r = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  EXPECT_FALSE(r);
}

INSTANTIATE_TEST_SUITE_P(Sim, ReportFaults, testing::Values("dr@report:3", "abort@report:3", "drop@report:3", "er@report:3"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
