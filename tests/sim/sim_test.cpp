// The real TASE.2 client against the simulator over loopback: discovery in pages, identity,
// reads of every point shape with their ICCP interpretation, writes, type descriptions, data
// sets, transfer sets with their reports, passwords and parallel associations.
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/strf.h"
#include "sim_peer.h"
#include "tase2/iccp.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::ReportSink;
using simtest::SmallOptions;
using simtest::StartSim;

// Sets the page size to 7 so that one domain's names span many replies, then checks the merged
// listing for order, duplicates and counts by kind, and finally walks the same listing page by
// page through the callback.
TEST(SimClient, DiscoveryPagesThroughEveryName) {
  auto opts = SmallOptions();
  opts.pageSize = 7;
  auto sim = StartSim(opts);
  // Locals are destroyed in reverse order, so the peer goes before the simulator it is connected
  // to. The other tests declare the two in the same order.
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));

  auto all = p->DiscoverAll();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Vendor, "Trelvik Project");
  EXPECT_EQ(all->Model, "trelvik-sim TASE.2 simulator");
  EXPECT_EQ(all->Revision, "1.0");
  ASSERT_EQ(all->Domains.size(), 2u);
  EXPECT_EQ(all->Domains[0].Name, "ICC1");
  EXPECT_EQ(all->Domains[1].Name, "ICC2");
  EXPECT_NE(std::find(all->VmdVariables.begin(), all->VmdVariables.end(), "VendorName"), all->VmdVariables.end());
  EXPECT_EQ(all->VmdDatasets, std::vector<std::string>{"Identity"});
  EXPECT_EQ(all->Domains[0].Datasets, (std::vector<std::string>{"DS_Analogs", "DS_Status"}));

  // Every page boundary crossed without losing or repeating a name.
  const auto& vars = all->Domains[0].Vars;
  EXPECT_TRUE(std::is_sorted(vars.begin(), vars.end()));
  // The sort check above lets equal neighbours pass, so a name repeated at a page boundary shows
  // up here: the set would be smaller than the vector.
  EXPECT_EQ(std::set<std::string>(vars.begin(), vars.end()).size(), vars.size());
  auto classified = tase2::ClassifyDomainVariables(vars);
  EXPECT_EQ(classified.Indications.size(), 44u);
  // Seven plain control points, four devices, three select and three tag variables.
  EXPECT_EQ(classified.Controls.size(), 17u);
  EXPECT_EQ(classified.TransferSets, (std::vector<std::string>{"DSTrans1", "DSTrans2", "DSTrans3", "DSTrans4"}));
  EXPECT_TRUE(classified.HasNextTransferSet);
  for (const char* header : {"Transfer_Set_Name", "Transfer_Set_Time_Stamp", "DSConditions_Detected",
                             "Event_Code_Detected", "Bilateral_Table_ID"})
    EXPECT_NE(std::find(vars.begin(), vars.end(), header), vars.end()) << header;

  // Keeps the last page number handed to the callback, while names adds up the page sizes.
  int pages = 0;
  size_t names = 0;
  auto st = p->ListDomainVariablesWithCallback("ICC1", [&](const std::vector<std::string>& page, int n) {
    pages = n;
    names += page.size();
    // The bound is opts.pageSize from the top of the test; the rounding below uses the same 7, so
    // the three have to change together.
    EXPECT_LE(page.size(), 7u);
    return true;
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(names, vars.size());
  // Rounds up to whole pages, with pages numbered from 1: 14 names give (14 + 6) / 7 = 2, and 15
  // names give 21 / 7 = 3.
  EXPECT_EQ(pages, static_cast<int>((vars.size() + 6) / 7));

  // An unknown domain is an error, not an empty list.
  auto none = p->ListDomainVariables("NOPE");
  ASSERT_FALSE(none);
  // Matches a part of the text, so words that the client puts in front of the MMS error do not
  // matter.
  EXPECT_NE(none.error().text().find("MMS error: definition: object-undefined (class 2, code 1)"), std::string::npos) << none.error().text();
}

TEST(SimClient, PlainMMSServerShape) {
  // Identity only through Identify, VMD-scope listings and one domain's listings refused: the
  // shape of servers that are not TASE.2 servers.
  auto opts = SmallOptions();
  opts.identityVariables = false;
  // One entry names the VMD scope and the other a domain, so ICC1 stays listable and serves as the
  // control for the checks below.
  opts.refuseListings = {"vmd", "ICC2"};
  auto sim = StartSim(opts);
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));

  auto vars = p->ReadPeerIdentity();
  ASSERT_TRUE(vars) << vars.error().text();
  // Without identity variables the read still succeeds and leaves the vendor empty; the vendor
  // that DiscoverAll reports below has to come from Identify.
  EXPECT_EQ(vars->Vendor, "");
  auto all = p->DiscoverAll();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Vendor, "Trelvik Project");
  EXPECT_EQ(all->Model, "trelvik-sim TASE.2 simulator");
  EXPECT_EQ(all->Revision, "1.0");
  const std::string refused = "MMS error: access: object-access-unsupported (class 7, code 1)";
  // A refused listing does not fail DiscoverAll. The error is kept beside the list it belongs to,
  // and the rest of the result stays usable.
  ASSERT_TRUE(all->VmdVariablesErr);
  EXPECT_EQ(all->VmdVariablesErr->text(), refused);
  ASSERT_TRUE(all->VmdDatasetsErr);
  // The list of domains is still served although "vmd" is refused: the refusal covers the VMD
  // variables and data sets.
  EXPECT_FALSE(all->DomainsErr);
  ASSERT_EQ(all->Domains.size(), 2u);
  EXPECT_FALSE(all->Domains[0].VarsErr);
  EXPECT_FALSE(all->Domains[0].DatasetsErr);
  EXPECT_FALSE(all->Domains[0].Vars.empty());
  ASSERT_TRUE(all->Domains[1].VarsErr);
  EXPECT_EQ(all->Domains[1].VarsErr->text(), refused);
  ASSERT_TRUE(all->Domains[1].DatasetsErr);
  EXPECT_EQ(all->Domains[1].DatasetsErr->text(), refused);
  EXPECT_TRUE(all->Domains[1].Vars.empty());
}

// For one point of each listed shape, reads the value through the client, decodes it, and compares
// it with the table below, with the model's own value and with the model's type description.
TEST(SimClient, EveryPointShapeReadsAsItsICCPType) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  auto& model = sim->GetModel();

  // The four flags say which optional fields the decoder has to fill. RealExtended, for example,
  // expects quality, time tag and COV but no state, and a field that is filled without being
  // expected fails as well.
  struct Expect {
    sim::Shape shape;
    tase2::ICCPType type;
    bool quality, timeTag, cov, state;
  };
  const Expect cases[] = {
      {sim::Shape::Real, tase2::ICCPType::Real, false, false, false, false},
      {sim::Shape::Discrete, tase2::ICCPType::Discrete, false, false, false, false},
      {sim::Shape::StateQ, tase2::ICCPType::StateQ, true, false, false, true},
      {sim::Shape::RealQ, tase2::ICCPType::RealQ, true, false, false, false},
      {sim::Shape::DiscreteQ, tase2::ICCPType::DiscreteQ, true, false, false, false},
      {sim::Shape::RealQTimeTag, tase2::ICCPType::RealQTimeTag, true, true, false, false},
      {sim::Shape::DiscreteQTimeTag, tase2::ICCPType::DiscreteQTimeTag, true, true, false, false},
      {sim::Shape::StateQTimeTag, tase2::ICCPType::StateQTimeTag, true, true, false, true},
      {sim::Shape::RealExtended, tase2::ICCPType::RealExtended, true, true, true, false},
      {sim::Shape::DiscreteExtended, tase2::ICCPType::DiscreteExtended, true, true, true, false},
      {sim::Shape::StateExtended, tase2::ICCPType::StateExtended, true, true, true, true},
  };
  for (const auto& c : cases) {
    // Names the shape in a failure message. A failing ASSERT leaves the whole test, so the shapes
    // after it are then not checked.
    SCOPED_TRACE(std::string(sim::ShapeName(c.shape)));
    auto names = model.PointNames(0, c.shape);
    ASSERT_FALSE(names.empty());
    auto v = p->ReadDataValue("ICC1", names[0]);
    ASSERT_TRUE(v) << v.error().text();
    // There are two layers: the call can fail, and a successful call can still hold no value. Both
    // have to be ruled out before the double dereference below.
    ASSERT_TRUE(v->has_value());
    auto iccp = tase2::DecodeICCP(**v);
    EXPECT_EQ(iccp.Type, c.type);
    EXPECT_EQ(iccp.Quality.has_value(), c.quality);
    EXPECT_EQ(iccp.TimeTag.has_value(), c.timeTag);
    EXPECT_EQ(iccp.COV.has_value(), c.cov);
    EXPECT_EQ(iccp.State.has_value(), c.state);

    // The value on the wire is the model's value.
    auto ref = model.Find({"ICC1", names[0]});
    ASSERT_TRUE(ref);
    // Read from the model some time after the read over the wire. The two agree because
    // SmallOptions gives a frozen model; with changing values this comparison would fail at
    // random.
    auto local = model.Value(*ref);
    ASSERT_TRUE(local);
    // Both sides pass through the same decoder, so an error in it could cancel out here. The
    // expectations in the table above are what check the decoder by itself.
    auto mine = tase2::DecodeICCP(*local);
    EXPECT_EQ(iccp.Real, mine.Real);
    EXPECT_EQ(iccp.Discrete, mine.Discrete);
    EXPECT_EQ(iccp.TimeTag, mine.TimeTag);
    EXPECT_EQ(iccp.COV, mine.COV);
    // The state is held to two allowed values and not compared with the model's: 1 and 2 pass, 0
    // and 3 fail.
    if (c.state) {
      ASSERT_TRUE(iccp.State);
      EXPECT_TRUE(*iccp.State == tase2::StateValue(1) || *iccp.State == tase2::StateValue(2));
    }

    // The type description names the components and matches the value's shape.
    auto t = p->GetVariableType("ICC1", names[0]);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ(**t, model.Type(*ref));
  }
}

TEST(SimClient, IdentityAndUnknownNames) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  auto id = p->ReadPeerIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Vendor, "Trelvik Project");

  auto missing = p->ReadDataValue("ICC1", "No_Such_Point");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ReadDataValue: server returned error: object-non-existent (10)");
  // VendorName exists in VMD scope, so this also shows that a read in an unknown domain does not
  // fall back to the VMD variable of that name.
  auto wrongDomain = p->ReadDataValue("ICC9", "VendorName");
  EXPECT_FALSE(wrongDomain);
  auto noType = p->GetVariableType("ICC1", "No_Such_Point");
  EXPECT_FALSE(noType);

  // Slot, slot attribute and the next free slot read per association.
  auto slot = p->ReadDataValue("ICC1", "DSTrans1");
  ASSERT_TRUE(slot && slot->has_value());
  EXPECT_EQ((*slot)->StructVal.size(), 13u);
  auto next = p->ReadDataValue("ICC1", "Next_DSTransfer_Set");
  ASSERT_TRUE(next && next->has_value());
  // The lookup gives a pointer, which has to be checked before the next line dereferences it. An
  // ASSERT is needed, since an EXPECT would carry on into the null pointer.
  ASSERT_NE((*next)->StructVal.get("2"), nullptr);
  // Nothing has been started on this association, so the first slot is the free one.
  EXPECT_EQ((*next)->StructVal.get("2")->VisibleStringVal, "DSTrans1");
  auto slotType = p->GetVariableType("ICC1", "DSTrans1");
  ASSERT_TRUE(slotType && slotType->has_value());
  EXPECT_EQ((*slotType)->Components.at(0).Name, "DataSetName");
}

// Writes a table of values through the client. An accepted write is read back and compared, and a
// refused one has to give the exact reason.
TEST(SimClient, WritesReachControlPointsOnly) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  const std::string denied = "WriteDataValue: server denied the write: ";
  // Has to outlive the table below, which keeps the pointer from point.c_str() and does not copy
  // the text.
  auto point = sim->GetModel().PointNames(0, sim::Shape::RealQ).at(0);

  struct Case {
    const char* item;
    mms::DataValue value;
    bool ok;
    const char* reason;  // why a refused write was refused, in words
  };
  // The two Parameter_Deadband rows differ in range, not in type: 42 fits Integer16, while 1 << 20
  // is 1048576, far above its maximum of 32767.
  const Case cases[] = {
      {"Setpoint_AGC_MW", mms::NewFloat32Value(123.5f), true, ""},
      {"Command_Breaker_01", mms::NewBooleanValue(true), true, ""},
      {"Parameter_Deadband", mms::NewIntegerValue(42), true, ""},
      {"Setpoint_AGC_MW", mms::NewBooleanValue(true), false, "type-inconsistent (7)"},           // wrong type
      {"Parameter_Deadband", mms::NewIntegerValue(1 << 20), false, "object-value-invalid (11)"},  // outside Integer16
      {point.c_str(), mms::NewFloat32Value(1.0f), false, "object-access-denied (3)"},            // indication point
      {"VendorName", mms::NewVisibleStringValue("x"), false, "object-non-existent (10)"},        // VMD scope only
      {"No_Such_Control", mms::NewIntegerValue(1), false, "object-non-existent (10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto st = p->WriteDataValue("ICC1", c.item, c.value);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().text();
      auto back = p->ReadDataValue("ICC1", c.item);
      ASSERT_TRUE(back && back->has_value());
      // Compares the printed forms. The setpoint 123.5 has an exact binary form, so no rounding on
      // the way can change its text.
      EXPECT_EQ((*back)->String(), c.value.String());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), denied + c.reason);
    }
  }
}

// Drops the value and keeps success or the error, so that a call returning a Result can stand in
// the same table as calls returning a Status.
template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return {};
  return core::fail(r.error());
}

// Follows a data set through creation, listing, reading and deletion in a domain, with the
// refusals tried while it exists, and then creates and reads one in VMD scope.
TEST(SimClient, DataSetLifecycle) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  auto& model = sim->GetModel();
  std::vector<mms::ObjectRef> members = {{"ICC1", model.PointNames(0, sim::Shape::RealQTimeTag).at(0)},
                                         {"ICC1", model.PointNames(0, sim::Shape::StateQ).at(0)},
                                         {"ICC1", "Setpoint_AGC_MW"}};

  ASSERT_TRUE(p->CreateDataSet("ICC1", "Mine", members));
  auto listed = p->ListDomainDatasets("ICC1");
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), "Mine"), listed->end());

  auto got = p->GetDataSetMembers("ICC1/Mine");
  ASSERT_TRUE(got) << got.error().text();
  // Compares whole vectors, so the members have to come back in the order in which they were
  // defined. The value checks below depend on that order.
  EXPECT_EQ(*got, members);
  auto values = p->ReadDataSet("ICC1/Mine");
  ASSERT_TRUE(values) << values.error().text();
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ(tase2::DecodeICCP(*(*values)[0]).Type, tase2::ICCPType::RealQTimeTag);
  EXPECT_EQ(tase2::DecodeICCP(*(*values)[1]).Type, tase2::ICCPType::StateQ);

  struct Refusal {
    const char* what;
    core::Status st;
    const char* code;
  };
  // The calls run here, from top to bottom, while the table is being built; the loop below looks
  // at stored results. "Mine" therefore has to exist at this point for the first row to be
  // refused, and may be deleted only afterwards.
  const Refusal refusals[] = {
      {"define an existing name", p->CreateDataSet("ICC1", "Mine", members), "definition: object-exists (class 2, code 5)"},
      {"define with an unknown member", p->CreateDataSet("ICC1", "Bad", {{"ICC1", "Nope"}}), "definition: object-undefined (class 2, code 1)"},
      {"define in an unknown domain", p->CreateDataSet("ICC7", "Bad", members), "definition: object-undefined (class 2, code 1)"},
      {"delete a predefined data set", p->DeleteDataSet("ICC1/DS_Analogs"), "access: object-access-denied (class 7, code 3)"},
      {"members of an unknown list", statusOf(p->GetDataSetMembers("ICC1/Nope")), "definition: object-undefined (class 2, code 1)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(r.st);
    EXPECT_NE(r.st.error().text().find(r.code), std::string::npos) << r.st.error().text();
  }

  ASSERT_TRUE(p->DeleteDataSet("ICC1/Mine"));
  // Deleting a data set that is already gone is an error, not a silent success, and reading it
  // fails too.
  auto again = p->DeleteDataSet("ICC1/Mine");
  ASSERT_FALSE(again);
  EXPECT_FALSE(p->ReadDataSet("ICC1/Mine"));

  // VMD scope ("VCC" stands for it).
  ASSERT_TRUE(p->CreateDataSet("VCC", "VmdSet", {{"", "VendorName"}, {"", "Revision"}}));
  auto vmd = p->ListVMDDatasets();
  ASSERT_TRUE(vmd);
  EXPECT_EQ(*vmd, (std::vector<std::string>{"Identity", "VmdSet"}));
  // A name without a slash is looked up in VMD scope, whereas "ICC1/Mine" above carries its domain
  // in front of the slash.
  auto vmdValues = p->ReadDataSet("VmdSet");
  ASSERT_TRUE(vmdValues && vmdValues->size() == 2);
  EXPECT_EQ((*vmdValues)[0]->VisibleStringVal, "Trelvik Project");
}

// A data set of three points of the given model, created through the client.
std::vector<mms::ObjectRef> makeDataSet(Peer& p, sim::Model& model, const std::string& name) {
  // The order is part of the contract. The interval test checks the decoded types by index, and
  // the report-by-exception test changes members 1 and 2.
  std::vector<mms::ObjectRef> members = {{"ICC1", model.PointNames(0, sim::Shape::RealQTimeTag).at(0)},
                                         {"ICC1", model.PointNames(0, sim::Shape::DiscreteExtended).at(0)},
                                         {"ICC1", model.PointNames(0, sim::Shape::StateQTimeTag).at(0)}};
  // An ASSERT needs a function that returns void, so a failed creation is recorded here and the
  // caller carries on.
  EXPECT_TRUE(p->CreateDataSet("ICC1", name, members));
  return members;
}

TEST(SimClient, IntervalReportsAreNumberedAndCarryTheMembers) {
  auto opts = SmallOptions();
  // Shortens the time between reports to 50 ms, so that four of them arrive long before the 10 s
  // limit and the pauses after the stop span several periods.
  opts.reportIntervalMs = 50;
  auto sim = StartSim(opts);
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  ReportSink sink;
  // Attached before the transfer set starts. A sink attached later could miss the first report,
  // and the numbering check below expects the first one collected to be number 1.
  sink.Attach(*p);
  auto members = makeDataSet(p, sim->GetModel(), "Stream");

  // The 1 after the data set name is the interval, read back below as DSTrans2.Interval. The first
  // of the two booleans turns on report by exception.
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans2", "ICC1", "Stream", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans2"));
  ASSERT_GE(sink.WaitFor(4, 10s), 4u);

  auto status = p->ReadDataValue("ICC1", "DSTrans2.Status");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->BoolVal, true);
  auto interval = p->ReadDataValue("ICC1", "DSTrans2.Interval");
  ASSERT_TRUE(interval && interval->has_value());
  EXPECT_EQ((*interval)->IntVal, 1);
  auto next = p->ReadDataValue("ICC1", "Next_DSTransfer_Set");
  ASSERT_TRUE(next && next->has_value());
  // DSTrans2 is running, yet the next free slot is still DSTrans1, because this association has
  // not used that one.
  EXPECT_EQ((*next)->StructVal.get("2")->VisibleStringVal, "DSTrans1");

  ASSERT_TRUE(p->StopDSTransferSet("ICC1", "DSTrans2"));
  auto atStop = sink.Count();
  // Gives a report already under way time to arrive. At 50 ms per report, a transfer set still
  // running would add about eight in this pause and break the limit of one.
  std::this_thread::sleep_for(400ms);
  auto settled = sink.Count();
  EXPECT_LE(settled, atStop + 1);  // at most one report already on its way
  // The second pause has to add nothing at all, which tells one late report from a stream that
  // goes on slowly.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sink.Count(), settled);

  auto reports = sink.Take();
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    // Numbers start at 1 and have no gaps, so the report at index 0 is 1 and the one at index 3 is
    // 4. A lost, repeated or reordered report breaks the match.
    EXPECT_EQ(reports[i].SeqNum, i + 1);
    // Despite its name, this field holds the transfer set's name here, not the data set's name
    // "Stream".
    EXPECT_EQ(reports[i].DataSetName, "DSTrans2");
    // An ASSERT, because the loop below and the type checks index Values by member position.
    ASSERT_EQ(reports[i].Values.size(), members.size());
    for (size_t m = 0; m < members.size(); ++m) {
      EXPECT_EQ(reports[i].Values[m].Domain, members[m].Domain);
      EXPECT_EQ(reports[i].Values[m].Item, members[m].Item);
      ASSERT_TRUE(reports[i].Values[m].Value);
    }
    EXPECT_EQ(tase2::DecodeICCP(*reports[i].Values[0].Value).Type, tase2::ICCPType::RealQTimeTag);
    EXPECT_EQ(tase2::DecodeICCP(*reports[i].Values[1].Value).Type, tase2::ICCPType::DiscreteExtended);
    EXPECT_EQ(tase2::DecodeICCP(*reports[i].Values[2].Value).Type, tase2::ICCPType::StateQTimeTag);
  }
}

TEST(SimClient, ReportByExceptionSendsOnlyTheChangedMember) {
  auto sim = StartSim(SmallOptions());  // frozen: only the test changes values
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  ReportSink sink;
  sink.Attach(*p);
  auto members = makeDataSet(p, sim->GetModel(), "Rbe");

  // The interval is 0 and the condition is Change, so a report can be put down to a change of
  // value and not to a timer.
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Rbe", 0, 0, 0, true, false,
                                        tase2::DSCondition(tase2::DSCondition::Change)));
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.Count(), 0u);  // nothing changed, nothing reported

  // Changes the point inside the simulator and not through a client write; an indication point
  // would refuse such a write.
  ASSERT_TRUE(sim->GetModel().ChangePoint(members[1], 1000));
  ASSERT_EQ(sink.WaitFor(1, 10s), 1u);
  // Take leaves the reports in the sink. The count therefore goes on to 2 in the second half, and
  // the new report is found at index 1.
  auto r = sink.Take().at(0);
  ASSERT_EQ(r.Values.size(), 1u);
  EXPECT_EQ(r.Values[0].Item, members[1].Item);

  // Without report by exception a change sends the whole data set.
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Rbe", 0, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Change)));
  // The slot is configured and started again without a stop in between, and the new settings have
  // to apply to the next change.
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
  ASSERT_TRUE(sim->GetModel().ChangePoint(members[2], 2000));
  ASSERT_EQ(sink.WaitFor(2, 10s), 2u);
  // One member was changed, but three values are expected, in contrast to the single value of the
  // first half.
  EXPECT_EQ(sink.Take().at(1).Values.size(), members.size());
}

TEST(SimClient, StartWithoutAValidDataSetIsRefused) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Missing", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  // Configuring with a data set that does not exist was accepted above; the refusal comes at the
  // start.
  auto st = p->StartDSTransferSet("ICC1", "DSTrans1");
  ASSERT_FALSE(st);
  // The nested text shows that starting is itself a write to a variable of the slot, with the
  // server's reason for denying that write at the end.
  EXPECT_EQ(st.error().text(),
            "StartDSTransferSet ICC1/DSTrans1: WriteDataValue: server denied the write: object-attribute-inconsistent "
            "(8)");
  // A refused start has to leave the slot stopped, so the status is read back as well as the
  // error.
  auto status = p->ReadDataValue("ICC1", "DSTrans1.Status");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->BoolVal, false);

  // An attribute of the wrong type is refused at its own write.
  auto bad = p->WriteDataValue("ICC1", "DSTrans1.Interval", mms::NewVisibleStringValue("5"));
  EXPECT_FALSE(bad);
  // A slot that does not exist.
  auto none = p->StartDSTransferSet("ICC1", "DSTrans99");
  EXPECT_FALSE(none);
}

TEST(SimClient, PasswordIsChecked) {
  auto opts = SmallOptions();
  opts.password = "s3cret";
  auto sim = StartSim(opts);
  struct Case {
    const char* password;
    bool ok;
    const char* diagnostic;  // the rejection in words
  };
  // The accepted password comes last and uses the same simulator, so the test also shows that two
  // refusals do not keep a later client out.
  for (const Case& c : {Case{"", false, "rejected permanently: authentication-required (result 1, diagnostic 14)"},
                        Case{"wrong", false, "rejected permanently: authentication-failure (result 1, diagnostic 13)"},
                        Case{"s3cret", true, ""}}) {
    SCOPED_TRACE(c.password);
    // A fresh peer for each case, so that no connection state is carried over from a refused
    // attempt.
    Peer p;
    auto st = p.Connect(sim->Port(), c.password);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_TRUE(p->ReadPeerIdentity());
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find("ACSE association failed"), std::string::npos) << st.error().text();
      // Looked for separately from the text above, so other words may stand between the two parts.
      EXPECT_NE(st.error().text().find(std::string("association rejected by peer: ") + c.diagnostic),
                std::string::npos)
          << st.error().text();
    }
  }
  // Counts the empty and the wrong password; the accepted association must not add to it.
  EXPECT_EQ(sim->Stats().refused.load(), 2u);
}

TEST(SimClient, AssociationsAreServedAtOnceWithTheirOwnSlots) {
  auto opts = SmallOptions();
  opts.reportIntervalMs = 50;
  auto sim = StartSim(opts);
  Peer a, b;
  ASSERT_TRUE(a.Connect(sim->Port()));
  ASSERT_TRUE(b.Connect(sim->Port()));
  ReportSink sinkA, sinkB;
  sinkA.Attach(*a);
  sinkB.Attach(*b);
  makeDataSet(a, sim->GetModel(), "Shared");
  ASSERT_TRUE(a->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Shared", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(a->StartDSTransferSet("ICC1", "DSTrans1"));

  // Both keep working while A streams; B's slot stays idle and B gets no reports.
  std::vector<std::thread> readers;
  // Atomic because both reader threads add to it. Failures are counted here and checked once,
  // after the join.
  std::atomic<int> failures{0};
  for (Peer* p : {&a, &b}) {
    // The peer pointer is captured by value because the loop variable changes with the next round,
    // while the counter is shared by reference and outlives both threads.
    readers.emplace_back([p, &failures] {
      for (int i = 0; i < 30; ++i)
        if (!(*p)->ReadDataValue("ICC2", "Setpoint_AGC_MW")) ++failures;
    });
  }
  // Both threads use the peers and the counter, which are locals of this test, so they have to be
  // joined before the test goes on.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(sinkA.WaitFor(2, 10s), 2u);
  // The same slot name is running on the other association, so a status of false here proves that
  // slot state is kept per association.
  auto status = b->ReadDataValue("ICC1", "DSTrans1.Status");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->BoolVal, false);
  EXPECT_EQ(sinkB.Count(), 0u);
  EXPECT_EQ(sim->Stats().associations.load(), 2u);
}

// Stops the simulator while reports are arriving as fast as it can send them, and checks that
// requests are answered before the stop and fail after it.
TEST(SimClient, StopEndsLiveAssociations) {
  auto opts = SmallOptions();
  opts.reportIntervalMs = 0;  // reports back to back while stopping
  opts.changeRate = 1000;
  auto sim = StartSim(opts);
  // A response time-out below the default of 5 s keeps the read after the stop short, should it
  // have to wait.
  Peer p(std::chrono::seconds(3));
  ASSERT_TRUE(p.Connect(sim->Port()));
  ReportSink sink;
  sink.Attach(*p);
  makeDataSet(p, sim->GetModel(), "Flood");
  ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Flood", 1, 0, 0, false, false,
                                        tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
  // Makes sure that the flood is really running before the read and the stop are tried.
  ASSERT_GE(sink.WaitFor(100, 10s), 100u);
  // Answers get through the flood.
  EXPECT_TRUE(p->ReadDataValue("ICC1", "Setpoint_AGC_MW"));
  sim->Stop();
  sim->Stop();  // idempotent
  auto after = p->ReadDataValue("ICC1", "Setpoint_AGC_MW");
  EXPECT_FALSE(after);
}

// Turns on the simulator's hostile content and checks that control characters, very long names and
// a huge string arrive unchanged and can still be used in requests.
TEST(SimClient, HostileContentReachesTheClientVerbatim) {
  auto opts = SmallOptions();
  opts.hostile = true;
  auto sim = StartSim(opts);
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  auto all = p->DiscoverAll();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_NE(all->Vendor.find('\x1b'), std::string::npos);
  ASSERT_EQ(all->Domains.size(), 3u);
  // Found by the escape character in its name and not by position, so the order of the domains
  // does not matter.
  auto evilIt = std::find_if(all->Domains.begin(), all->Domains.end(),
                             [](const tase2::DomainInfo& d) { return d.Name.find('\x1b') != std::string::npos; });
  ASSERT_NE(evilIt, all->Domains.end());
  const auto& evil = *evilIt;
  bool longName = false, escapeName = false;
  // The two properties may sit on different names, so they are gathered over the whole list and
  // checked after the loop.
  for (const auto& v : evil.Vars) {
    longName = longName || v.size() > 4000;
    // Looks for the whole terminal sequence that clears the screen, so a client that dropped or
    // replaced the escape byte would fail here.
    escapeName = escapeName || v.find("\x1b[2J") != std::string::npos;
  }
  EXPECT_TRUE(longName);
  EXPECT_TRUE(escapeName);
  auto huge = p->ReadDataValue(evil.Name, "Huge_String");
  ASSERT_TRUE(huge && huge->has_value()) << (huge ? "" : huge.error().text());
  EXPECT_GE((*huge)->VisibleStringVal.size(), 100000u);
  // Names with escapes work as names: read one back.
  for (const auto& v : evil.Vars) {
    if (v.find('\x07') == std::string::npos) continue;
    auto r = p->ReadDataValue(evil.Name, v);
    EXPECT_TRUE(r && r->has_value()) << core::quote(v);
  }
}

}  // namespace

namespace {

// Waits (bounded far above the time it takes) until the simulator has counted n ended
// associations as released and m as aborted.
bool waitEnded(const sim::Simulator& s, std::uint64_t released, std::uint64_t aborted) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Both counts have to reach their targets. The counters are unsigned, so a target of 0 is met
  // from the start and does not hold the loop.
  while (s.Released() < released || s.Aborted() < aborted) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  // Equality catches an association that ended in the wrong way. When waiting for 1 released and 0
  // aborted, counts of 1 and 1 leave the loop at once but give false; counts of 0 and 1 run to the
  // time limit.
  return s.Released() == released && s.Aborted() == aborted;
}

// Release stops what the client started, concludes and releases, also while reports flood in.
TEST(SimRelease, StopsTransferSetsConcludesAndReleases) {
  // The first round has 100 ms between reports and the second none. Each round starts its own
  // simulator, so the counters checked below begin anew and are expected to be 1, not 2.
  for (int interval : {100, 0}) {
    SCOPED_TRACE(interval);
    auto opts = SmallOptions();
    opts.reportIntervalMs = interval;
    opts.changeRate = 1000;
    auto sim = StartSim(opts);
    Peer p;
    ASSERT_TRUE(p.Connect(sim->Port()));
    ReportSink sink;
    sink.Attach(*p);
    makeDataSet(p, sim->GetModel(), "Both");
    // Two running slots on one data set, so that the release has more than one transfer set to
    // stop; its result has to say 2.
    for (const char* slot : {"DSTrans1", "DSTrans2"}) {
      ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", slot, "ICC1", "Both", 1, 0, 0, false, false,
                                            tase2::DSCondition(tase2::DSCondition::Interval)));
      ASSERT_TRUE(p->StartDSTransferSet("ICC1", slot));
    }
    ASSERT_GE(sink.WaitFor(4, 10s), 4u);
    // The sequence is what is checked here, so the bound is far above what it takes even in a
    // sanitizer build under a flood; the default bound is held against a silent server below.
    const auto result = p->Release(60s);
    EXPECT_EQ(result.transferSetsStopped, 2);
    EXPECT_TRUE(result.released);
    EXPECT_FALSE(p.endpoint->Connected());
    // The client can be finished before the simulator has counted the end of the association, so
    // this is waited for before the other counters are read.
    ASSERT_TRUE(waitEnded(*sim, 1, 0));
    EXPECT_EQ(sim->Stats().concluded.load(), 1u);
    EXPECT_EQ(sim->Stats().leftRunning.load(), 0u);
    // Nothing is left to do.
    EXPECT_FALSE(p->ReadDataValue("ICC1", "Setpoint_AGC_MW"));
    // A second release has nothing to work on: it returns normally and reports that nothing was
    // released.
    const auto again = p->Release();
    EXPECT_FALSE(again.released);
  }
}

// A server that answers nothing more: the release gives up within its bound and aborts.
TEST(SimRelease, SilentServerIsAborted) {
  auto opts = SmallOptions();
  auto fault = sim::ParseFault("silent@request:1");
  ASSERT_TRUE(fault);
  opts.fault = *fault;
  auto sim = StartSim(opts);
  // The short response time-out lets the unanswered read below fail after about 300 ms instead of
  // the default 5 s.
  Peer p(300ms);
  ASSERT_TRUE(p.Connect(sim->Port()));
  EXPECT_FALSE(p->ReadDataValue("ICC1", "Setpoint_AGC_MW"));  // unanswered: silent from here on
  const auto start = std::chrono::steady_clock::now();
  const auto result = p->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // bounded (two seconds), far above
  EXPECT_FALSE(result.released);
  EXPECT_FALSE(p.endpoint->Connected());
  // The simulator has to see an abort and no release, which confirms from its side what the client
  // reported.
  ASSERT_TRUE(waitEnded(*sim, 0, 1));
}

// A link already lost is only closed: nothing is sent, nothing waits.
TEST(SimRelease, LostLinkIsOnlyClosed) {
  auto sim = StartSim(SmallOptions());
  Peer p;
  ASSERT_TRUE(p.Connect(sim->Port()));
  sim->Stop();
  // The client notices the lost link some time after Stop returns, so the state is polled up to a
  // limit.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (p.endpoint->Connected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Without this check, a link still believed to be up would send Release down its normal path,
  // and the test would prove nothing about a lost one.
  ASSERT_FALSE(p.endpoint->Connected());
  const auto result = p->Release();
  EXPECT_FALSE(result.released);
  EXPECT_EQ(result.transferSetsStopped, 0);
}

}  // namespace
