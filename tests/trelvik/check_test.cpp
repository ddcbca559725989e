// The checkout's pieces without a server: the point list parser (good lists, every fault with
// its line, quoting, BOM, CRLF), how a read outcome is classified, and how the names are cut
// into reads that fit the PDU size and run with a bounded number in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "mms/mms_types.h"
#include "tase2/read_many.h"
#include "trelvik/check.h"
#include "trelvik/points_file.h"

namespace trelvik {
namespace {

using tase2::ICCPType;

TEST(PointsFile, GoodListsInEveryForm) {
  // BOM, CRLF, blank lines, quoted fields with commas and doubled quotes, spaces around fields,
  // columns in another order and optional ones left out or empty.
  const std::string text =
      "\xEF\xBB\xBF"
      "point, type ,min,max\r\n"
      "ICC1/Line_4711_MW,RealQ,-500,500\r\n"
      "\r\n"
      "  \"ICC1/Odd,\"\"name\"\"\" , statEQ , , \r\n"
      "ICC2/Count,,0\r\n"
      "ICC2/Sub/Item,State,,1e3\n";
  auto pts = ParsePoints(text, "list.csv");
  ASSERT_TRUE(pts) << pts.error().text();
  ASSERT_EQ(pts->size(), 4u);
  EXPECT_EQ((*pts)[0].Ref, (mms::ObjectRef{"ICC1", "Line_4711_MW"}));
  EXPECT_EQ((*pts)[0].Type, ICCPType::RealQ);
  EXPECT_EQ((*pts)[0].Min, -500);
  EXPECT_EQ((*pts)[0].Max, 500);
  EXPECT_EQ((*pts)[0].Line, 2);
  EXPECT_EQ((*pts)[1].Ref, (mms::ObjectRef{"ICC1", "Odd,\"name\""}));
  // The type " statEQ " is matched without its outer spaces and without regard to case.
  EXPECT_EQ((*pts)[1].Type, ICCPType::StateQ);
  EXPECT_FALSE((*pts)[1].Min);
  EXPECT_EQ((*pts)[1].Line, 4);
  EXPECT_FALSE((*pts)[2].Type);
  // Comparing an empty optional with 0 is false, so this also proves that the bound is set. A
  // bound of 0 is thus kept apart from a blank field, which gives no bound.
  EXPECT_EQ((*pts)[2].Min, 0);
  // This row has three fields under a header of four; columns left off at the end count as empty.
  EXPECT_FALSE((*pts)[2].Max);
  EXPECT_EQ((*pts)[3].Ref, (mms::ObjectRef{"ICC2", "Sub/Item"}));  // split at the first "/"
  EXPECT_EQ((*pts)[3].Type, ICCPType::StateQ);
  EXPECT_EQ((*pts)[3].Max, 1000);

  // The header decides which column a field belongs to, and point is the one column that must be
  // there.
  auto reordered = ParsePoints("max,point\n7,ICC1/A\n", "r.csv");
  ASSERT_TRUE(reordered) << reordered.error().text();
  EXPECT_EQ((*reordered)[0].Ref.Item, "A");
  EXPECT_EQ((*reordered)[0].Max, 7);
}

TEST(PointsFile, EveryFaultNamesItsLine) {
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {"", "f.csv:1: no header"},
      {"\n\n", "f.csv:2: no header"},
      {"point,type\n", "f.csv:1: no points after the header"},
      {"name,type\nICC1/A,RealQ\n", "f.csv:1: header: unknown column \"name\""},
      {"type,min\n", "f.csv:1: header: no point column"},
      {"point,point\n", "f.csv:1: header: column point twice"},
      {"point\nICC1/A\n,\n", "f.csv:3: 2 fields, the header names 1"},
      {"point,type\n ,RealQ\n", "f.csv:2: empty point"},
      {"point\nLine_MW\n", "f.csv:2: point \"Line_MW\" has no \"/\""},
      {"point\n/Line_MW\n", "f.csv:2: point \"/Line_MW\": the domain and the item must both be named"},
      {"point\nICC1/\n", "f.csv:2: point \"ICC1/\": the domain and the item must both be named"},
      {"point,type\nICC1/A,Float\n", "f.csv:2: unknown type \"Float\" (Real, Discrete, StateQ,"},
      {"point,min\nICC1/A,low\n", "f.csv:2: min \"low\" is not a number"},
      {"point,max\nICC1/A,1.5x\n", "f.csv:2: max \"1.5x\" is not a number"},
      {"point,max\nICC1/A,nan\n", "f.csv:2: max \"nan\" is not a number"},
      {"point,min,max\nICC1/A,5,-5\n", "f.csv:2: min 5 is above max -5"},
      {"point\r\nICC1/A\r\n\r\nICC1/A\r\n", "f.csv:4: point \"ICC1/A\" twice (first on line 2)"},
      {"point\n\"ICC1/A\n", "f.csv:2: field 1: a quote is not closed"},
      {"point\n\"ICC1/A\"x\n", "f.csv:2: field 1: text after the closing quote"},
      {"point\nICC1/A\"b\n", "f.csv:2: field 1: a quote inside an unquoted field"},
      {"point\nICC1/A\x1b[2J\n", "f.csv:2: field 1: a control character (0x1B)"},
      {"point\nICC1/Breaker_01_SBO\n", "f.csv:2: point \"ICC1/Breaker_01_SBO\" is the select variable of a device"},
  };
  for (const auto& c : cases) {
    auto r = ParsePoints(c.text, "f.csv");
    ASSERT_FALSE(r) << c.text;
    // The table holds the start of each message, so a long one, such as the list of known types,
    // need not be repeated in full. The file name passed in comes first, then the line.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << "got: " << r.error().text() << "\nwant: " << c.error;
  }
}

// Values as the decoder builds them.
mms::DataValue flt(double x) {
  mms::DataValue v;
  v.Type = mms::DataType::FloatingPoint;
  v.FloatVal = x;
  v.FloatFormatWidth = 32;
  return v;
}
mms::DataValue bits(std::uint8_t octet) {
  mms::DataValue v;
  v.Type = mms::DataType::BitString;
  v.BitStringVal = mms::SmallBytes({octet});
  return v;
}
mms::DataValue structure(std::vector<mms::DataValue> elems) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  // The vector is the function's own copy, so its elements can be moved into the structure.
  for (auto& e : elems) v.StructVal.append(std::move(e));
  return v;
}

// Builds read outcomes by hand and checks kind, found type and detail for each. Several rows carry
// two faults at once, to pin down which one is reported.
TEST(CheckClassification, EachOutcomeItsKind) {
  constexpr std::uint8_t kGood = 0x00, kInvalid = 0x03;
  auto value = [](mms::DataValue v) {
    tase2::ReadOutcome o;
    o.Value = std::move(v);
    return o;
  };
  auto failure = [](int code) {
    tase2::ReadOutcome o;
    o.Failure = mms::DataAccessError{0, code};
    return o;
  };
  tase2::ReadOutcome whole;
  // Error stands for a read that failed as a whole, Failure for one name refused within a read
  // that was answered. Both can end as Unreadable, but the detail text comes from a different
  // field.
  whole.Error = core::Error("MMS error: service: pdu-size (class 5, code 3)");

  PointSpec any;
  any.Ref = {"ICC1", "P"};
  // The specs build on each other: realq adds a type to any, bounded adds a range to realq.
  // boundedOnly starts from any again, so it has a limit but accepts any numeric type.
  PointSpec realq = any;
  realq.Type = ICCPType::RealQ;
  PointSpec bounded = realq;
  bounded.Min = -10;
  // The ends belong to the range: the cases accept -10 here and 5 under the maximum of
  // boundedOnly.
  bounded.Max = 10;
  PointSpec boundedOnly = any;
  boundedOnly.Max = 5;

  struct Case {
    const char* name;
    PointSpec spec;
    tase2::ReadOutcome read;
    CheckKind kind;
    const char* found;
    const char* detail;
  } const cases[] = {
      {"RealQ as asked", realq, value(structure({flt(1.5), bits(kGood)})), CheckKind::Ok, "RealQ", ""},
      {"any type, no bounds", any, value(mms::NewVisibleStringValue("x")), CheckKind::Ok, "Unknown", ""},
      {"within bounds", bounded, value(structure({flt(-10), bits(kGood)})), CheckKind::Ok, "RealQ", ""},
      {"integer within bounds", boundedOnly, value(mms::NewIntegerValue(5)), CheckKind::Ok, "Discrete", ""},
      {"object-non-existent", realq, failure(10), CheckKind::Missing, "", "object-non-existent (10)"},
      {"object-undefined", realq, failure(4), CheckKind::Missing, "", "object-undefined (4)"},
      {"access denied", realq, failure(3), CheckKind::Unreadable, "", "object-access-denied (3)"},
      {"the whole read failed", realq, whole, CheckKind::Unreadable, "", "MMS error: service: pdu-size (class 5, code 3)"},
      {"no value, no failure", realq, tase2::ReadOutcome{}, CheckKind::Unreadable, "", "the answer carried no value"},
      {"another type", realq, value(structure({mms::NewIntegerValue(3), bits(kGood)})), CheckKind::TypeMismatch,
       "DiscreteQ", "expected RealQ, found DiscreteQ"},
      {"bounds on a text", boundedOnly, value(mms::NewVisibleStringValue("x")), CheckKind::TypeMismatch, "Unknown",
       "bounds given, but the value holds no number"},
      // A wrong type is told before bad quality, bad quality before the range.
      {"wrong type and invalid", realq, value(structure({mms::NewIntegerValue(3), bits(kInvalid)})),
       CheckKind::TypeMismatch, "DiscreteQ", "expected RealQ, found DiscreteQ"},
      {"invalid and out of range", bounded, value(structure({flt(99), bits(kInvalid)})), CheckKind::BadQuality,
       "RealQ", "validity invalid"},
      {"above max", bounded, value(structure({flt(10.5), bits(kGood)})), CheckKind::OutOfRange, "RealQ",
       "10.5 outside in [-10, 10]"},
      {"below min", bounded, value(structure({flt(-11), bits(kGood)})), CheckKind::OutOfRange, "RealQ",
       "-11 outside in [-10, 10]"},
      {"not a number", bounded, value(structure({flt(std::nan("")), bits(kGood)})), CheckKind::OutOfRange, "RealQ",
       "nan outside in [-10, 10]"},
  };
  std::vector<CheckResult> all;
  for (const auto& c : cases) {
    // The NaN row matters if the range test is rewritten: comparisons with NaN are false, so
    // asking whether the value is below min or above max would let it through.
    const CheckResult r = ClassifyPoint(c.spec, c.read);
    // The names are compared so that a failure prints a word instead of an enum number.
    EXPECT_EQ(CheckKindName(r.Kind), CheckKindName(c.kind)) << c.name;
    EXPECT_EQ(r.Found, c.found) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
    all.push_back(r);
  }
  EXPECT_EQ(ClassifyPoint(bounded, value(structure({flt(1), bits(kGood)}))).Expected, "RealQ in [-10, 10]");
  const auto counts = CountKinds(all);
  // These are the first four rows. The three unreadable ones are the denied access, the read that
  // failed as a whole and the outcome with neither value nor failure.
  EXPECT_EQ(counts[static_cast<std::size_t>(CheckKind::Ok)], 4u);
  EXPECT_EQ(counts[static_cast<std::size_t>(CheckKind::Unreadable)], 3u);
}

TEST(ReadPlan, ReadsFitThePDUSize) {
  std::vector<mms::ObjectRef> refs;
  for (int i = 0; i < 1000; ++i) refs.push_back({"ICC1", "Station_Quantity_" + std::to_string(i)});
  refs.push_back({"ICC1", std::string(3000, 'L')});  // one name larger than a small PDU alone

  for (const std::int64_t pdu : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{65000}}) {
    const auto reads = tase2::PlanReads(refs, pdu);
    // A size of 0 means that none is known, and the plan then has to fit the assumed size.
    const auto limit = static_cast<std::size_t>(pdu > 0 ? pdu : tase2::kAssumedPDUSize);
    ASSERT_FALSE(reads.empty());
    std::size_t next = 0;
    for (const auto& [first, last] : reads) {
      // Ranges are half open. Each must start where the last one ended and hold at least one name,
      // and the check after the loop makes sure that the final range reaches the end.
      ASSERT_EQ(first, next) << "reads must cover every name once, in order";
      ASSERT_LT(first, last);
      next = last;
      if (last - first == 1) continue;  // a single name goes as it is, whatever its size
      // Counts the octets of the names alone, without the encoding around them, so it is a lower
      // bound for the size of the request.
      std::size_t request = 0;
      for (std::size_t i = first; i < last; ++i) request += refs[i].Domain.size() + refs[i].Item.size();
      EXPECT_LT(request, limit) << "pdu " << pdu;
      // The answer has to fit as well. Its size is estimated per value, so short names do not
      // permit an unlimited count.
      EXPECT_LE((last - first) * tase2::kAnswerOctetsPerValue, limit) << "pdu " << pdu;
    }
    EXPECT_EQ(next, refs.size());
    if (pdu == 65000) {
      // One name per read would pass the loop above, since single names are skipped there; this
      // catches it. The names add up to 26894 octets, well below 65000.
      EXPECT_LE(reads.size(), 3u) << "a large PDU takes many names a read";
    }
  }
}

TEST(ReadPlan, ForEachInFlightKeepsTheLimitAndTheOrder) {
  // Each request holds its slot until the calls overlap as far as they may.
  struct Case {
    std::size_t count;
    int inFlight;
    int wantPeak;  // the most calls running at once
  };
  const Case cases[] = {
      {0, 5, 0},    // nothing to ask: no call
      {1, 5, 1},    // fewer requests than slots
      {40, 5, 5},   // the agreed limit
      {12, 1, 1},   // one at a time
      {12, 0, 1},   // a limit below one counts as one
      {200, 99, tase2::kMaxInFlight},  // never more than the cap
  };
  for (const auto& c : cases) {
    // Each call writes its own element, so the threads need no lock for the results.
    std::vector<std::size_t> result(c.count, 0);
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<int> running{0}, peak{0};
    tase2::ForEachInFlight(c.count, c.inFlight, [&](std::size_t i) {
      const int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange reloads p: with now at
      // 3 and another thread having just stored 4, p becomes 4 and the loop ends.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Held until as many run at once as may (or a second has passed), however slowly the
      // threads start (a sanitizer build): the peak is then the limit itself, never by chance.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      // If too few calls overlap, the deadline ends the wait, and the test fails on the peak
      // instead of hanging.
      while (peak.load() < c.wantPeak && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The result is never 0, not even for request 0, so an element that no call has written
      // stands out.
      result[i] = i * 3 + 1;
      ++calls[i];
      // Comes last, so that a call counts as running until its work is done; an earlier decrement
      // could hide an overlap beyond the limit.
      --running;
    });
    // The results are read without further waiting: ForEachInFlight must not return before its
    // calls have ended, as they also use these local variables by reference.
    EXPECT_EQ(peak.load(), c.wantPeak) << c.count << " requests, " << c.inFlight << " in flight";
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << "request " << i;
      EXPECT_EQ(result[i], i * 3 + 1) << "request " << i;
    }
  }
}

}  // namespace
}  // namespace trelvik
