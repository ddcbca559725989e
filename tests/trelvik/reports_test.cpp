#include "trelvik/reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/strf.h"
#include "term/style.h"
#include "term/text.h"
#include "trelvik/detail.h"

namespace trelvik {
namespace {

using mms::DataType;
using mms::DataValue;

// The exact bytes matter here (styles included), so colour is on.
class ReportLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = term::ColorEnabled();
    term::SetColorEnabled(true);
  }
  void TearDown() override { term::SetColorEnabled(saved_); }
  bool saved_ = false;
};

DataValue flt(double x) {
  DataValue v;
  v.Type = DataType::FloatingPoint;
  v.FloatVal = x;
  v.FloatFormatWidth = 64;
  return v;
}

// (value, flags) as a decoded RealQ arrives.
DataValue realQ(double x, std::uint8_t flags) {
  DataValue f;
  f.Type = DataType::BitString;
  f.BitStringVal = mms::SmallBytes({flags});
  DataValue v;
  v.Type = DataType::Structure;
  v.StructVal.append(flt(x));
  v.StructVal.append(std::move(f));
  return v;
}

reportRecord record(std::string transferSet, std::vector<reportMember> members) {
  using namespace std::chrono;
  reportRecord r;
  r.received = sys_days{year{2026} / December / 16} + 18h + 55min + 2s + 250ms;
  r.seqNum = 9;
  r.transferSet = std::move(transferSet);
  r.members = std::move(members);
  return r;
}

const std::string kClock = "\x1b[3m\x1b[38;5;244m2026-12-16 18:55:02Z\x1b[0m ";
const std::string kReset = "\x1b[0m";

// Where a line is cut and what it keeps: whole characters only, the escape sequences of the
// pieces past the cut, and the "…" in the last cell.
TEST_F(ReportLineTest, CutsWhereTheCellsEnd) {
  const DataValue five = mms::NewIntegerValue(5);
  struct C {
    const char* what;
    reportRecord r;
    int cells;
    std::string want;
  } cases[] = {
      {"fits whole", record("DSTrans1", {{"ICC1", "T1", five}}), 200,
       kClock + "\x1b[1m\x1b[38;5;39mDSTrans1\x1b[0m #9 ICC1/T1=5"},
      {"a wide character does not straddle the cut", record("", {{"", "日本", five}}), 26,
       kClock + "#9 …" + kReset},
      {"a wide character that fits is kept", record("", {{"", "日本", five}}), 27,
       kClock + "#9 日…" + kReset},
      {"a combining mark stays with its letter at the cut", record("", {{"", "xe\xCC\x81y", five}}), 27,
       kClock + "#9 xe\xCC\x81…" + kReset},
      {"an escape sequence in a name is shown, not obeyed", record("", {{"", "A\x1b[31mB", five}}), 200,
       kClock + "#9 A\\x1b[31mB=5"},
      {"invalid UTF-8 in a name is shown escaped", record("T\xff", {{"", "a\xC3", five}}), 200,
       kClock + "\x1b[1m\x1b[38;5;39mT\\xff\x1b[0m #9 a\\xc3=5"},
      {"the badge past the cut keeps its colour and reset", record("", {{"ICC1", "T1", realQ(12.5, 0)}, {"ICC1", "T2", five}}),
       40, kClock + "#9 ICC1/T1=12.500 \x1b[38;5;42m\x1b[0m…" + kReset},
      {"no room at all", record("", {{"ICC1", "T1", five}}), 0, kClock.substr(0, 15) + "\x1b[0m" + kReset},
  };
  for (const auto& c : cases) EXPECT_EQ(reportLine(c.r, c.cells), c.want) << c.what;
}

// The report's header in the line (compactly) and in the detail (in full), read as plain text.
TEST(ReportHeaderShown, InTheLineAndTheDetail) {
  using namespace std::chrono;
  const DataValue five = mms::NewIntegerValue(5);
  const std::int64_t at = duration_cast<seconds>((sys_days{year{2026} / December / 16} + 18h + 55min).time_since_epoch()).count();
  const tase2::DSCondition integrityChange(tase2::DSCondition::Integrity | tase2::DSCondition::Change);
  const struct {
    const char* what;
    tase2::ReportHeader header;
    std::string line;
  } cases[] = {
      {"conditions, event code, age on arrival", {"ICC2", tase2::ReportTime{at + 1, 0, false}, integrityChange, 3},
       "2026-12-16 18:55:02Z DSTrans1 Integrity+Change ev=3 +1.2s #9 ICC1/T1=5"},
      {"a server clock ahead of ours, event code 0 not shown",
       {"ICC2", tase2::ReportTime{at + 14, 0, false}, tase2::DSCondition(tase2::DSCondition::Interval), 0},
       "2026-12-16 18:55:02Z DSTrans1 Interval -11s #9 ICC1/T1=5"},
      {"a time of day has no age", {"ICC2", tase2::ReportTime{3600, 0, true}, std::nullopt, std::nullopt},
       "2026-12-16 18:55:02Z DSTrans1 #9 ICC1/T1=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reportRecord r = record("DSTrans1", {{"ICC1", "T1", five}});
    r.header = c.header;
    EXPECT_EQ(term::StripAnsi(reportLine(r, 200)), c.line);
  }

  reportRecord r = record("DSTrans1", {{"ICC1", "T1", five}});
  r.header = cases[0].header;
  const std::vector<std::string> want = {
      "Report #9 from ICC2/DSTrans1",
      "Received: 2026-12-16 18:55:02.250Z",
      "Conditions: Integrity, Change",
      "Server time: 2026-12-16 18:55:01Z  (+1.2s on arrival)",
      "Event code: 3",
      "Values: 1",
      "",
      "ICC1/T1  5",
  };
  std::vector<std::string> got;
  for (const auto& l : reportDetail(r)) got.push_back(term::StripAnsi(l));
  EXPECT_EQ(got, want);
}

// Reals are shown as printf's "%.3f" shows them, at the edges of the format too, and alike on
// every system: C runtimes differ on the sign of a NaN (Windows' prints "nan" for both), the
// text here does not.
TEST(ReportValueText, RealsAsFixedWithThreeDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct C {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0.000"},
      {-0.0, "-0.000"},
      {-0.0001, "-0.000"},
      {0.0005, "0.001"},  // just above the half in binary
      {1.0005, "1.000"},  // just below it
      {0.0015, "0.002"},
      {2.675, "2.675"},
      {-36.6734, "-36.673"},
      {1e21, "1000000000000000000000.000"},
      {std::numeric_limits<double>::denorm_min(), "0.000"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {-nan, "-nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDecodedCompact(flt(c.v)), c.want) << c.v;
    if (!std::isnan(c.v)) {
      EXPECT_EQ(formatDecodedCompact(flt(c.v)), core::strf("%.3f", c.v)) << c.v;
    }
  }
  const double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(formatDecodedCompact(flt(huge)), core::strf("%.3f", huge));
  EXPECT_EQ(formatDecodedCompact(flt(-huge)), core::strf("%.3f", -huge));
}

}  // namespace
}  // namespace trelvik
