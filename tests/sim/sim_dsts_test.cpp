// The life cycle of a DS transfer set between the real client and the simulator: the transfer
// set obtained from Next_DSTransfer_Set, configured in one write and started; the fallback to
// the user's slot when the server hands out none; the report header; acknowledgements of a
// critical transfer set; reports kept apart by domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/simulator.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::ReportSink;
using simtest::SmallOptions;
using simtest::StartSim;
using Request = tase2::Client::TransferSetRequest;

Request analogs(const std::string& domain, const std::string& fallbackSlot, std::int64_t conditions) {
  Request r;
  r.Domain = domain;
  r.Slot = fallbackSlot;
  r.DSDomain = domain;
  r.DSName = "DS_Analogs";
  r.Interval = 1;
  r.IntegrityPeriod = 0;
  r.RBE = false;
  r.Conditions = tase2::DSCondition(conditions);
  return r;
}

// A simulator reporting every `reportMs` (frozen values: only the test changes them), a client
// connected to it and the reports it receives.
struct Session {
  std::unique_ptr<sim::Simulator> sim;
  Peer p;
  ReportSink sink;
  explicit Session(int reportMs, void (*more)(sim::Options&) = nullptr) {
    auto opts = SmallOptions();
    opts.reportIntervalMs = reportMs;
    if (more != nullptr) more(opts);
    sim = StartSim(opts);
    EXPECT_TRUE(p.Connect(sim->Port()));
    sink.Attach(*p);
  }
};

std::int64_t epochNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SimLifecycle, ServerHandsOutTheTransferSetAndTheHeaderArrives) {
  Session s(50);
  auto& p = s.p;
  auto& sink = s.sink;

  // The slot named is only the fallback: the server assigns the first free one.
  auto first = p->ActivateDSTransferSet(analogs("ICC1", "DSTrans4", tase2::DSCondition::Interval));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Domain, "ICC1");
  EXPECT_EQ(first->Slot, "DSTrans1");
  EXPECT_TRUE(first->Assigned);
  EXPECT_EQ(first->Fallback, "");
  EXPECT_TRUE(first->WholeWrite);
  // What the one write set is what the server holds.
  auto interval = p->ReadDataValue("ICC1", "DSTrans1.Interval");
  ASSERT_TRUE(interval && interval->has_value());
  EXPECT_EQ((*interval)->IntVal, 1);
  auto dsName = p->ReadDataValue("ICC1", "DSTrans1.DataSetName.Name");
  ASSERT_TRUE(dsName && dsName->has_value());
  EXPECT_EQ((*dsName)->VisibleStringVal, "DS_Analogs");

  // A reserved slot is not handed out twice; the next activation gets the next slot.
  auto second = p->ActivateDSTransferSet(analogs("ICC1", "DSTrans4", tase2::DSCondition::Change));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Slot, "DSTrans2");

  ASSERT_GE(sink.WaitFor(3, 10s), 3u);
  const auto before = epochNow();
  for (const tase2::Report& r : sink.Take()) {
    SCOPED_TRACE(r.SeqNum);
    EXPECT_EQ(r.DataSetName, "DSTrans1");  // the change-only one has nothing to report (frozen)
    EXPECT_EQ(r.Header.TransferSetDomain, "ICC1");
    ASSERT_TRUE(r.Header.Conditions);
    EXPECT_TRUE(r.Header.Conditions->has(tase2::DSCondition::Interval));
    EXPECT_FALSE(r.Header.Conditions->has(tase2::DSCondition::Change));
    ASSERT_TRUE(r.Header.TimeStamp);
    EXPECT_FALSE(r.Header.TimeStamp->TimeOfDay);
    EXPECT_LE(std::abs(r.Header.TimeStamp->Seconds - before), 60);
    ASSERT_TRUE(r.Header.EventCode);
    EXPECT_EQ(*r.Header.EventCode, 0);
    EXPECT_EQ(r.Values.size(), 10u);  // the header entries are not values
  }

  // Stopped, a slot is free again for the next one who asks.
  ASSERT_TRUE(p->StopDSTransferSet("ICC1", "DSTrans1"));
  auto next = p->NextDSTransferSet("ICC1");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->Name, "DSTrans1");
  EXPECT_EQ(next->Domain, "ICC1");
}

TEST(SimLifecycle, FallsBackToTheChosenSlotAndSaysWhy) {
  const struct {
    const char* name;
    bool nextVariable;
    const char* why;  // in Activation::Fallback
  } cases[] = {
      {"server without Next_DSTransfer_Set", false, "object-non-existent"},
      {"every slot handed out: the read is refused", true, "object-access-denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(50, c.nextVariable ? +[](sim::Options& o) { o.transferSetsPerDomain = 1; }
                                 : +[](sim::Options& o) {
                                     o.transferSetsPerDomain = 1;
                                     o.nextTransferSet = false;
                                   });
    auto& p = s.p;
    auto& sink = s.sink;
    if (c.nextVariable) {
      ASSERT_TRUE(p->NextDSTransferSet("ICC1"));  // the only slot, taken
    }

    auto done = p->ActivateDSTransferSet(analogs("ICC1", "DSTrans1", tase2::DSCondition::Interval));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_FALSE(done->Assigned);
    EXPECT_EQ(done->Slot, "DSTrans1");
    EXPECT_NE(done->Fallback.find("Next_DSTransfer_Set of ICC1"), std::string::npos) << done->Fallback;
    EXPECT_NE(done->Fallback.find(c.why), std::string::npos) << done->Fallback;
    ASSERT_GE(sink.WaitFor(1, 10s), 1u);
    EXPECT_EQ(sink.Take().at(0).DataSetName, "DSTrans1");

    // Without a slot of the user's to fall back on, the activation fails with the reason.
    auto none = p->ActivateDSTransferSet(analogs("ICC2", "", tase2::DSCondition::Interval));
    if (c.nextVariable) {
      EXPECT_TRUE(none);  // ICC2's slot is still free
    } else {
      ASSERT_FALSE(none);
      EXPECT_NE(none.error().text().find("object-non-existent"), std::string::npos) << none.error().text();
    }
  }
}

TEST(SimLifecycle, TwoDomainsRunningDSTrans1KeepTheirCountsApart) {
  Session s(50);  // frozen: ICC2 reports only the change the test makes
  auto& p = s.p;
  auto& sink = s.sink;

  // ICC2's first, so that a match by name alone would count everything against it.
  auto icc2 = p->ActivateDSTransferSet(analogs("ICC2", "", tase2::DSCondition::Change));
  auto icc1 = p->ActivateDSTransferSet(analogs("ICC1", "", tase2::DSCondition::Interval));
  ASSERT_TRUE(icc2 && icc1);
  ASSERT_EQ(icc2->Slot, "DSTrans1");
  ASSERT_EQ(icc1->Slot, "DSTrans1");
  ASSERT_GE(sink.WaitFor(3, 10s), 3u);
  auto member = s.sim->GetModel().GetList({"ICC2", "DS_Analogs"})->members.at(0);
  ASSERT_TRUE(s.sim->GetModel().ChangePoint(member, 1000));

  // Wait for ICC2's one report.
  std::size_t fromICC2 = 0;
  for (int i = 0; i < 500 && fromICC2 == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto got = sink.Take();
    fromICC2 = static_cast<std::size_t>(std::count_if(
        got.begin(), got.end(), [](const tase2::Report& r) { return r.Header.TransferSetDomain == "ICC2"; }));
  }
  ASSERT_EQ(fromICC2, 1u);
  const auto active = p->ActiveTransferSets();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].Domain, "ICC2");
  EXPECT_EQ(active[0].Reports, 1u);
  EXPECT_EQ(active[1].Domain, "ICC1");
  EXPECT_GE(active[1].Reports, 3u);
}

TEST(SimLifecycle, CriticalReportsAreAcknowledgedBeforeTheSessionEnds) {
  Session s(20);
  auto& p = s.p;
  auto& sink = s.sink;
  auto& sim = s.sim;
  auto req = analogs("ICC1", "DSTrans1", tase2::DSCondition::Interval);
  req.Critical = true;
  auto done = p->ActivateDSTransferSet(req);
  ASSERT_TRUE(done) << done.error().text();
  auto critical = p->ReadDataValue("ICC1", done->Slot + ".Critical");
  ASSERT_TRUE(critical && critical->has_value());
  EXPECT_EQ((*critical)->BoolVal, true);

  ASSERT_GE(sink.WaitFor(10, 10s), 10u);
  const std::size_t seen = sink.Count();
  auto released = p->Release();
  EXPECT_TRUE(released.released);
  const auto acks = p->Acks();
  EXPECT_EQ(acks.failed, 0u);
  EXPECT_EQ(acks.dropped, 0u);
  EXPECT_GE(acks.sent, seen);  // every report seen before the release, and those after it
  EXPECT_EQ(sim->GetModel().ReportAcks(), acks.sent);

  // A transfer set not marked critical is not acknowledged.
  Peer q;
  ASSERT_TRUE(q.Connect(sim->Port()));
  ReportSink other;
  other.Attach(*q);
  ASSERT_TRUE(q->ActivateDSTransferSet(analogs("ICC1", "DSTrans1", tase2::DSCondition::Interval)));
  ASSERT_GE(other.WaitFor(3, 10s), 3u);
  (void)q->Release();
  EXPECT_EQ(q->Acks().sent, 0u);
  EXPECT_EQ(sim->GetModel().ReportAcks(), acks.sent);
}

TEST(SimLifecycle, RestoreAfterAReconnectionObtainsTheTransferSetAgain) {
  Session s(50);
  auto& p = s.p;
  auto& sim = s.sim;
  auto done = p->ActivateDSTransferSet(analogs("ICC1", "DSTrans3", tase2::DSCondition::Interval));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->Slot, "DSTrans1");

  // In the new association someone else's reading took DSTrans1 first: the restore is handed
  // DSTrans2, and the client's record follows.
  p.endpoint->Disconnect();
  ASSERT_TRUE(p.endpoint->Connect("127.0.0.1", sim->Port()));
  ASSERT_TRUE(p->NextDSTransferSet("ICC1"));
  ReportSink sink;  // from here on
  sink.Attach(*p);
  ASSERT_TRUE(p->RestoreTransferSets());
  const auto active = p->ActiveTransferSets();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Slot, "DSTrans2");
  EXPECT_TRUE(active[0].Activated);
  ASSERT_GE(sink.WaitFor(2, 10s), 2u);
  EXPECT_EQ(sink.Take().back().DataSetName, "DSTrans2");
}

}  // namespace
