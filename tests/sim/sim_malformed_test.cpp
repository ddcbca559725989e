// The simulator's malformed fault against the real TASE.2 client: every hostile shape, at the CR,
// the CONNECT, an answer or a report, ends in the client's clear error or in a value it marks as
// not decoded, never a crash or a hang; where the connection survives, the next request works.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "sim/malformed.h"
#include "sim/options.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::ReportSink;
using simtest::SmallOptions;
using simtest::StartSim;

constexpr auto kShortTimeout = 1500ms;

std::string testName(std::string n) {
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// Levels of structures and arrays in a value (1 for a simple value).
int depth(const mms::DataValue& v) {
  int inner = 0;
  for (const auto& e : v.ArrayVal) inner = std::max(inner, depth(e));
  for (const auto& e : v.StructVal.values()) inner = std::max(inner, depth(e));
  for (const auto& f : v.StructFields) inner = std::max(inner, depth(f.Value));
  return inner + 1;
}

// The process's peak resident size so far, in MiB (client and simulator both live here).
long peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Far above what a 16 MiB unit needs on both sides, far below what allocating on a declared
// length of 2 GiB would take.
constexpr long kMemoryBoundMiB = 1024;

std::unique_ptr<sim::Simulator> startWith(const char* fault, sim::Options opts = SmallOptions()) {
  auto f = sim::ParseFault(fault);
  EXPECT_TRUE(f) << f.error().text();
  if (f) opts.fault = *f;
  return StartSim(opts);
}

// ---- In place of the CC and of the ACCEPT -------------------------------------------------

struct ConnectCase {
  const char* fault;
  std::vector<const char*> expect;  // pieces of the Connect error; empty: the connection opens
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.fault; }

class MalformedConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(MalformedConnect, FailsClearlyOrOpensAWorkingSession) {
  const auto& c = GetParam();
  auto sim = startWith(c.fault);
  Peer p(10s, 3000);
  const auto started = std::chrono::steady_clock::now();
  auto st = p.Connect(sim->Port());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // an error at once, not a time-out
  if (c.expect.empty()) {
    ASSERT_TRUE(st) << st.error().text();
    auto v = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->has_value());
    return;
  }
  ASSERT_FALSE(st);
  for (const char* piece : c.expect) EXPECT_NE(st.error().text().find(piece), std::string::npos) << st.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, MalformedConnect,
    testing::Values(
        ConnectCase{"malformed:tpkt0@cr", {"TPKT handshake failed: io error: bad CC length (TPKT 0, LI 9)"}},
        ConnectCase{"malformed:tpkt7@cr", {"TPKT handshake failed: io error: bad CC length (TPKT 7, LI 9)"}},
        ConnectCase{"malformed:li@cr", {"TPKT handshake failed: io error: bad CC length (TPKT 11, LI 64)"}},
        ConnectCase{"malformed:code@cr", {"TPKT handshake failed: io error: expected CC (0xd0), got 0x10"}},
        ConnectCase{"malformed:tpdusize@cr", {"TPKT handshake failed: maxTPduSizeParam out of bound"}},
        ConnectCase{"malformed:cut@connect", {"ACSE association failed: parsing ACCEPT: ACCEPT cut short"}},
        // An AARE with result 0 and a lone tag after it, and an ACCEPT with no user data at all,
        // both count as accepted; the simulator then serves as usual.
        ConnectCase{"malformed:aare-tag@connect", {}},
        ConnectCase{"malformed:empty@connect", {}}),
    [](const testing::TestParamInfo<ConnectCase>& i) { return testName(i.param.fault); });

// ---- In place of an answer -----------------------------------------------------------------

struct AnswerCase {
  const char* fault;  // hits the second request
  // Makes the request the shape hits and checks its outcome.
  std::function<void(tase2::Client&, const sim::Simulator&)> check;
  std::chrono::milliseconds responseTimeout = 30s;  // short where the answer never counts
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.fault; }

class MalformedAnswer : public testing::TestWithParam<AnswerCase> {};

// The first request proves the association, the second meets the shape, the third must work.
TEST_P(MalformedAnswer, EndsClearlyAndTheNextRequestWorks) {
  const auto& c = GetParam();
  auto opts = SmallOptions();
  opts.pageSize = 10;
  auto sim = startWith(c.fault, opts);
  Peer p(c.responseTimeout, 3000);
  ASSERT_TRUE(p.Connect(sim->Port()));
  ASSERT_TRUE(p->ReadDataValue("ICC1", "Setpoint_AGC_MW"));

  const auto started = std::chrono::steady_clock::now();
  c.check(*p, *sim);
  auto next = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_LT(peakRSSMiB(), kMemoryBoundMiB);
}

// A read of one variable: the result as the client delivers it.
core::Result<std::optional<mms::DataValue>> readPoint(tase2::Client& c) { return c.ReadDataValue("ICC1", "Setpoint_AGC_MW"); }

void expectTimeOut(tase2::Client& c, const sim::Simulator&) {
  auto r = readPoint(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("request timed out"), std::string::npos) << r.error().text();
}

// Nesting far past the decoder's limit: the value is cut at that limit, nothing deeper is kept.
void expectCutNesting(tase2::Client& c, const sim::Simulator&) {
  auto r = readPoint(c);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Type, mms::DataType::Structure);
  EXPECT_LE(depth(**r), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, MalformedAnswer,
    testing::Values(
        AnswerCase{"malformed:deep@request:2", expectCutNesting},
        AnswerCase{"malformed:deep16m@request:2", expectCutNesting},
        // The PDU's own length does not read: the answer is dropped and the request times out.
        AnswerCase{"malformed:longlen@request:2", expectTimeOut, kShortTimeout},
        // Nine invoke id octets whose low ones match the request: never taken as its answer.
        AnswerCase{"malformed:invokeid@request:2", expectTimeOut, kShortTimeout},
        // Lengths of 2 GiB: what is present decodes, nothing is allocated for the rest.
        AnswerCase{"malformed:overlen@request:2",
                   [](tase2::Client& c, const sim::Simulator&) {
                     auto r = readPoint(c);
                     ASSERT_TRUE(r) << r.error().text();
                     ASSERT_TRUE(r->has_value());
                     EXPECT_EQ((*r)->VisibleStringVal, "declared 2147483632 octets, these are all");
                   }},
        // Zero-length primitives: each keeps its kind with an empty or zero value, the time
        // none at all.
        AnswerCase{"malformed:empty@request:2",
                   [](tase2::Client& c, const sim::Simulator&) {
                     auto r = c.MMS().Read({{"ICC1", "Setpoint_AGC_MW"}}, false);
                     ASSERT_TRUE(r) << r.error().text();
                     const mms::DataType kinds[] = {mms::DataType::Boolean,   mms::DataType::Integer,
                                                    mms::DataType::Unsigned,  mms::DataType::BitString,
                                                    mms::DataType::FloatingPoint, mms::DataType::BinaryTime};
                     ASSERT_EQ(r->ListOfAccessResult.size(), std::size(kinds));
                     for (std::size_t i = 0; i < std::size(kinds); ++i) {
                       const auto& a = r->ListOfAccessResult[i];
                       ASSERT_TRUE(a.Success) << i;
                       EXPECT_EQ(a.Success->Type, kinds[i]) << i;
                     }
                     EXPECT_FALSE(r->ListOfAccessResult[5].Success->BinaryTimeVal);
                     EXPECT_TRUE(r->ListOfAccessResult[3].Success->BitStringVal.empty());
                   }},
        // Bad bit strings do not decode: no value, and the structure around one loses it.
        AnswerCase{"malformed:bits@request:2",
                   [](tase2::Client& c, const sim::Simulator&) {
                     auto r = c.MMS().Read({{"ICC1", "Setpoint_AGC_MW"}}, false);
                     ASSERT_TRUE(r) << r.error().text();
                     ASSERT_EQ(r->ListOfAccessResult.size(), 3u);
                     EXPECT_FALSE(r->ListOfAccessResult[0].Success);
                     EXPECT_FALSE(r->ListOfAccessResult[1].Success);
                     ASSERT_TRUE(r->ListOfAccessResult[2].Success);
                     EXPECT_EQ(r->ListOfAccessResult[2].Success->StructVal.size(), 1u);
                   }},
        // A mebibyte of text with escapes arrives whole, as text (escaping is the display's job).
        AnswerCase{"malformed:longtext@request:2",
                   [](tase2::Client& c, const sim::Simulator&) {
                     auto r = readPoint(c);
                     ASSERT_TRUE(r) << r.error().text();
                     ASSERT_TRUE(r->has_value());
                     EXPECT_EQ((*r)->VisibleStringVal.size(), sim::malformed::kLongTextSize);
                   }},
        AnswerCase{"malformed:longtext@request:2",
                   [](tase2::Client& c, const sim::Simulator&) {
                     auto names = c.ListDomains();
                     ASSERT_TRUE(names) << names.error().text();
                     ASSERT_EQ(names->size(), 2u);
                     EXPECT_EQ((*names)[0].size(), sim::malformed::kLongTextSize);
                   }},
        // Paging that never advances: each listing ends after the repeated page, with the
        // first page's names and no error.
        AnswerCase{"malformed:samepage@request:2",
                   [](tase2::Client& c, const sim::Simulator& s) {
                     auto before = s.Stats().requests.load();
                     auto vars = c.ListDomainVariables("ICC1");
                     ASSERT_TRUE(vars) << vars.error().text();
                     EXPECT_EQ(vars->size(), 10u);
                     EXPECT_EQ(s.Stats().requests.load() - before, 2u);
                     auto domains = c.ListDomains();
                     ASSERT_TRUE(domains) << domains.error().text();
                     EXPECT_EQ(domains->size(), 2u);
                   }}),
    [](const testing::TestParamInfo<AnswerCase>& i) {
      return testName(i.param.fault) + "_" + std::to_string(i.index);
    });

// ---- In place of a report ------------------------------------------------------------------

struct ReportCase {
  const char* fault;  // replaces the second report
  // Checks the values of the hostile report (the client's second) against the first.
  std::function<void(const tase2::Report& first, const tase2::Report& hostile)> check;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.fault; }

class MalformedReport : public testing::TestWithParam<ReportCase> {};

TEST_P(MalformedReport, ReportsGoOnAndRequestsWork) {
  const auto& c = GetParam();
  auto opts = SmallOptions();
  opts.reportIntervalMs = 100;
  auto sim = startWith(c.fault, opts);
  Peer p(30s, 3000);
  ASSERT_TRUE(p.Connect(sim->Port()));
  ReportSink sink;
  sink.Attach(*p);
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "DS_Analogs", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
  ASSERT_GE(sink.WaitFor(3, 30s), 3u);
  auto reports = sink.Take();
  ASSERT_EQ(reports[0].Values.size(), 10u);
  ASSERT_EQ(reports[1].Values.size(), reports[0].Values.size());
  EXPECT_EQ(reports[1].DataSetName, reports[0].DataSetName);
  c.check(reports[0], reports[1]);
  // The report after it is an ordinary one again.
  for (std::size_t i = 0; i < reports[2].Values.size(); ++i) {
    EXPECT_TRUE(reports[2].Values[i].Value.has_value()) << i;
    EXPECT_EQ(reports[2].Values[i].Value->Type, reports[0].Values[i].Value->Type) << i;
  }
  auto r = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(p->StopDSTransferSet("ICC1", "DSTrans1"));
  EXPECT_LT(peakRSSMiB(), kMemoryBoundMiB);
}

void expectLastCut(const tase2::Report& first, const tase2::Report& hostile) {
  for (std::size_t i = 0; i + 1 < hostile.Values.size(); ++i) EXPECT_EQ(hostile.Values[i].Value, first.Values[i].Value) << i;
  ASSERT_TRUE(hostile.Values.back().Value.has_value());
  EXPECT_EQ(hostile.Values.back().Value->Type, mms::DataType::Structure);
  EXPECT_LE(depth(*hostile.Values.back().Value), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, MalformedReport,
    testing::Values(ReportCase{"malformed:deep@report:2", expectLastCut},
                    ReportCase{"malformed:deep16m@report:2", expectLastCut},
                    ReportCase{"malformed:empty@report:2",
                               [](const tase2::Report&, const tase2::Report& hostile) {
                                 // Every value is an empty primitive, none a structure.
                                 for (const auto& v : hostile.Values) {
                                   if (!v.Value) continue;
                                   EXPECT_NE(v.Value->Type, mms::DataType::Structure) << v.Item;
                                 }
                               }},
                    ReportCase{"malformed:bits@report:2",
                               [](const tase2::Report&, const tase2::Report& hostile) {
                                 // The ten members take the three bad shapes in turn: the seven
                                 // lone bit strings give no value, the three structures lose
                                 // their flags element.
                                 int missing = 0;
                                 for (const auto& v : hostile.Values) missing += v.Value ? 0 : 1;
                                 EXPECT_EQ(missing, 7);
                                 for (std::size_t i = 2; i < hostile.Values.size(); i += 3) {
                                   ASSERT_TRUE(hostile.Values[i].Value) << i;
                                   EXPECT_EQ(hostile.Values[i].Value->StructVal.size(), 1u) << i;
                                 }
                               }},
                    ReportCase{"malformed:overlen@report:2",
                               [](const tase2::Report& first, const tase2::Report& hostile) {
                                 for (std::size_t i = 0; i + 1 < hostile.Values.size(); ++i)
                                   EXPECT_EQ(hostile.Values[i].Value, first.Values[i].Value) << i;
                                 ASSERT_TRUE(hostile.Values.back().Value.has_value());
                                 EXPECT_EQ(hostile.Values.back().Value->VisibleStringVal,
                                           "declared 2147483632 octets, these are all");
                               }}),
    [](const testing::TestParamInfo<ReportCase>& i) { return testName(i.param.fault); });

}  // namespace
