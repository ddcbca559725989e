// Handling of information reports: numbering, header stripping, the transfer set name and
// the debug summary. The reports are handed to the client directly; delivery over a real
// association is in client_test.cpp.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/logging.h"
#include "report_builder.h"

namespace {

using reporttest::makeReport;

mms::DataValue str(const char* s) { return mms::NewVisibleStringValue(s); }

// Gives each test a client that is never connected and collects what its report callback receives.
// The tests read got straight after handleInformationReport, so they rely on the callback running
// within that call.
struct ReportFixture : ::testing::Test {
  tase2::Endpoint endpoint;  // never connected
  std::unique_ptr<tase2::Client> client = tase2::Client::NewClient(endpoint);
  std::vector<tase2::Report> got;
  std::mutex mu;

  void SetUp() override {
    client->OnDSTransferSetReport([this](const tase2::Report& r, bool ok) {
      EXPECT_TRUE(ok);
      std::lock_guard lock(mu);
      // Stores a copy, as the client goes on to reuse the record behind r for the next report.
      got.push_back(r);
    });
  }
};

using ReportTest = ReportFixture;

TEST_F(ReportTest, HeadersAreStrippedAndTheSummaryLogged) {
  std::vector<std::string> lines;
  tase2::SetLogLevel(core::kLogDebug);
  // The sink writes into the local vector lines, so it must not outlive this test.
  core::logger().setSink([&](std::string_view l) { lines.emplace_back(l); });

  std::vector<std::pair<std::string, std::optional<mms::DataValue>>> entries = {
      {"Transfer_Set_Name", str("DSTrans1")}, {"Transfer_Set_Time_Stamp", mms::NewIntegerValue(5)},
      {"DSConditions_Detected", mms::NewIntegerValue(1)}, {"Event_Code_Detected", mms::NewIntegerValue(0)},
      {"Bilateral_Table_ID", str("BLT")}};
  // Makes 11 entries in all. Four are header entries and are stripped; Bilateral_Table_ID is not
  // one of them and stays, so 7 values remain, with P1 to P6 at positions 1 to 6.
  for (int i = 1; i <= 6; ++i) entries.push_back({"P" + std::to_string(i), mms::NewIntegerValue(i)});
  auto report = makeReport(entries);
  client->handleInformationReport(&report);

  // Logger and level outlast the test, so both are put back before the first ASSERT: a failing one
  // returns at once and would leave the sink pointing at a destroyed vector.
  core::logger().discard();
  tase2::SetLogLevel(core::kLogError);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, 1u);
  EXPECT_EQ(got[0].DataSetName, "DSTrans1");
  ASSERT_EQ(got[0].Values.size(), 7u);
  EXPECT_EQ(got[0].Values[0].Item, "Bilateral_Table_ID");
  EXPECT_EQ(got[0].Values[0].Domain, "ICC1");
  EXPECT_EQ(got[0].Values[6].Item, "P6");
  EXPECT_EQ(got[0].Values[6].Value->IntVal, 6);

  // Counts the lines that contain s, not the occurrences, so a line holding it twice still counts
  // once.
  auto has = [&](const std::string& s) {
    int n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  };
  EXPECT_EQ(has("[CLIENT] Received InformationReport seq=1 values=7"), 1);
  // The summary lists at most five values and gives the rest as a number: 7 values make 5 lines
  // and "2 more".
  EXPECT_EQ(has("[CLIENT]   Report value ["), 5);
  EXPECT_EQ(has("[CLIENT]   Report value [0] ICC1/Bilateral_Table_ID = BLT"), 1);
  EXPECT_EQ(has("[CLIENT]   ... and 2 more values"), 1);
}

TEST_F(ReportTest, TransferSetNameFromItsValue) {
  // Appended members get the keys "0", "1" and "2", so this is a tag, the domain and the name. The
  // name is read from "2".
  mms::DataValue keyed;
  keyed.Type = mms::DataType::Structure;
  keyed.StructVal.append(mms::NewUnsignedValue(1));
  keyed.StructVal.append(str("ICC1"));
  keyed.StructVal.append(str("DS7"));

  mms::DataValue emptyName = keyed;
  // Works on a copy, so the first case still has "DS7".
  emptyName.StructVal.at("2").VisibleStringVal.clear();

  const struct {
    const char* name;
    std::optional<mms::DataValue> value;  // absent: a failure result
    const char* want;
  } cases[] = {
      {"keyed structure, member 2", keyed, "DS7"},
      {"plain visible string", str("DSTrans3"), "DSTrans3"},
      {"failure result", std::nullopt, ""},
      {"structure whose name is empty", emptyName, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    auto report = makeReport({{"Transfer_Set_Name", c.value}, {"P", mms::NewIntegerValue(1)}});
    client->handleInformationReport(&report);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].DataSetName, c.want);
    // The name entry is taken out of the values even when its result is a failure or its name is
    // empty; only P is left.
    EXPECT_EQ(got[0].Values.size(), 1u);
  }
}

// The header entries in the forms servers send them, read into Report::Header.
TEST_F(ReportTest, HeaderReadInTheFormsServersSend) {
  // One octet with 3 unused bits carries 5 condition bits, counted from the most significant. 0x60
  // is 0110 0000, so bits 1 and 2 are set, which are wanted as Integrity and Change together.
  auto bits = [](std::uint8_t octet) {
    mms::DataValue v;
    v.Type = mms::DataType::BitString;
    v.BitStringVal.assign(&octet, 1);
    v.BitStringUnused = 3;
    return v;
  };
  mms::DataValue utc;
  utc.Type = mms::DataType::UtcTime;
  // The fraction is in units of 1/2^24 second, so 2^23 is one half and is wanted as 500
  // milliseconds.
  utc.UtcTimeVal = mms::UtcTime{1'800'000'000, 1u << 23, 0};  // half a second
  mms::DataValue timeOfDay;
  timeOfDay.Type = mms::DataType::BinaryTime;
  // 3723 seconds after midnight is 01:02:03, and 4 the milliseconds. The true flag says there is
  // no date and must reach ReportTime, or the value would read as a moment early in 1970.
  timeOfDay.BinaryTimeVal = mms::Timestamp{3723, 4, true};
  // The domain differs from the ICC1 that makeReport gives the variables, so ICC2 in the result
  // can only come from the name itself.
  mms::DataValue scoped;
  scoped.Type = mms::DataType::Structure;
  scoped.StructVal.append(mms::NewUnsignedValue(1));
  scoped.StructVal.append(str("ICC2"));
  scoped.StructVal.append(str("DSTrans1"));

  using Entries = std::vector<std::pair<std::string, std::optional<mms::DataValue>>>;
  // The wanted header is domain, time, conditions and event code. Without a Transfer_Set_Name the
  // domain is empty, though the variables themselves are in ICC1.
  const struct {
    const char* name;
    Entries header;
    tase2::ReportHeader want;
  } cases[] = {
      {"seconds since 1970, conditions as bits, the domain from the name",
       {{"Transfer_Set_Name", scoped},
        {"Transfer_Set_Time_Stamp", mms::NewIntegerValue(1'700'000'000)},
        {"DSConditions_Detected", bits(0x60)},
        {"Event_Code_Detected", mms::NewIntegerValue(7)}},
       {"ICC2", tase2::ReportTime{1'700'000'000, 0, false},
        tase2::DSCondition(tase2::DSCondition::Integrity | tase2::DSCondition::Change), 7}},
      {"an MMS UTC time; a bare name is of the domain that sent it",
       {{"Transfer_Set_Name", str("DSTrans2")}, {"Transfer_Set_Time_Stamp", utc}},
       {"ICC1", tase2::ReportTime{1'800'000'000, 500, false}, std::nullopt, std::nullopt}},
      {"a time of day without a date, an unsigned event code",
       {{"Transfer_Set_Time_Stamp", timeOfDay}, {"Event_Code_Detected", mms::NewUnsignedValue(3)}},
       {"", tase2::ReportTime{3723, 4, true}, std::nullopt, 3}},
      {"failed or unreadable entries are absent",
       {{"Transfer_Set_Time_Stamp", str("yesterday")}, {"DSConditions_Detected", std::nullopt}},
       {"", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    Entries entries = c.header;
    entries.push_back({"P", mms::NewIntegerValue(1)});
    auto report = makeReport(entries);
    client->handleInformationReport(&report);
    ASSERT_EQ(got.size(), 1u);
    // Compares the whole header, absent fields included. The cases share one client and the first
    // fills every field, so anything it left behind would show up in the later ones.
    EXPECT_EQ(got[0].Header, c.want);
    ASSERT_EQ(got[0].Values.size(), 1u);  // the header entries are not values
    EXPECT_EQ(got[0].Values[0].Item, "P");
  }
}

TEST_F(ReportTest, ValuesWithoutSuccessResultAreAbsent) {
  // Three variables, two results of which the second is a failure.
  auto report = makeReport({{"A", mms::NewIntegerValue(1)}, {"B", std::nullopt}, {"C", mms::NewIntegerValue(3)}}, 2);
  // Makes sure the report has the shape meant here: A has a value, B a failure and C no result at
  // all. B and C must both keep their places in the list, with no value, so that positions still
  // match the variables.
  ASSERT_EQ(report.ListOfAccessResult.size(), 2u);
  client->handleInformationReport(&report);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Values.size(), 3u);
  EXPECT_EQ(got[0].Values[0].Value->IntVal, 1);
  EXPECT_FALSE(got[0].Values[1].Value);
  EXPECT_FALSE(got[0].Values[2].Value);
}

TEST_F(ReportTest, OnlyReportsWithAVariableListAreNumbered) {
  auto report = makeReport({{"A", mms::NewIntegerValue(1)}});
  mms::InformationReport bare;  // no variable access specification
  mms::InformationReport byListName;
  byListName.VariableAccessSpecification.emplace().VariableListName = mms::ObjectRef{"ICC1", "DS1"};

  // Numbers go 1 for this report, none for the bare one and the null pointer, 2 for the one by
  // list name and 3 for the last. A gap in the sequence would mean that an ignored report had used
  // up a number.
  client->handleInformationReport(&report);
  client->handleInformationReport(&bare);
  client->handleInformationReport(nullptr);
  client->handleInformationReport(&byListName);  // numbered, delivered with no values
  client->handleInformationReport(&report);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].SeqNum, 1u);
  EXPECT_EQ(got[1].SeqNum, 2u);
  EXPECT_TRUE(got[1].Values.empty());
  EXPECT_EQ(got[1].DataSetName, "");
  EXPECT_EQ(got[2].SeqNum, 3u);

  // Without a callback reports are still numbered, then dropped.
  client->OnDSTransferSetReport(nullptr);
  client->handleInformationReport(&report);
  EXPECT_EQ(got.size(), 3u);
  // The fourth numbered report is the one nobody received: the count went up while got stayed at
  // 3.
  EXPECT_EQ(client->ReportCount(), 4u);
}

// The client refills one report record in place from report to report: nothing of an earlier
// report may show in a later one, whatever the shapes.
TEST_F(ReportTest, LaterReportsCarryNothingOfEarlierOnes) {
  // Nested members of several types, one of them a long text, so that leftovers inside a structure
  // would show as well as leftovers beside it.
  mms::DataValue st;
  st.Type = mms::DataType::Structure;
  st.StructVal.append(mms::NewFloat32Value(1.5f));
  st.StructVal.append(mms::NewIntegerValue(7));
  st.StructVal.append(str("a text longer than the inline buffer"));
  using Entries = std::vector<std::pair<std::string, std::optional<mms::DataValue>>>;
  // Without the name entry the reports have 3, 2, 1 and 4 values, so the record shrinks and then
  // grows again. A goes from structure to failure to integer and back to structure. The two in the
  // middle have no name and must show an empty one, not DS1.
  const Entries reports[] = {
      {{"Transfer_Set_Name", str("DS1")}, {"A", st}, {"B", mms::NewIntegerValue(2)}, {"C", str("c")}},
      {{"A", std::nullopt}, {"B_longer_name_than_inline", st}},
      {{"A", mms::NewIntegerValue(3)}},
      {{"Transfer_Set_Name", str("DS2")}, {"A", st}, {"B", std::nullopt}, {"C", st}, {"D", str("")}},
  };
  for (const auto& entries : reports) {
    auto report = makeReport(entries);
    client->handleInformationReport(&report);
  }
  ASSERT_EQ(got.size(), std::size(reports));
  // Checked only after all the reports have been delivered, so a stored copy that still shared
  // data with the client's record would be caught too.
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<std::pair<std::string, std::optional<mms::DataValue>>> want;
    std::string name;
    for (const auto& [item, value] : reports[k]) {
      if (item == "Transfer_Set_Name") {
        // Dereferenced without a check: the name entries in the table above all have a value.
        name = value->VisibleStringVal;
      } else {
        want.emplace_back(item, value);
      }
    }
    EXPECT_EQ(got[k].DataSetName, name);
    ASSERT_EQ(got[k].Values.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[k].Values[i].Domain, "ICC1");
      EXPECT_EQ(got[k].Values[i].Item, want[i].first);
      // Compares the optionals whole, so an absent value matches only an absent one and a
      // structure is compared with all its members.
      EXPECT_EQ(got[k].Values[i].Value, want[i].second) << want[i].first;
    }
  }
}

}  // namespace
