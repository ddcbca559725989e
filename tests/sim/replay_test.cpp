// Reading a session record back for -replay: the time stamps it accepts, the lines it takes
// (received reports only), their spacing, and the errors that name the line.
#include "sim/replay.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/bytes.h"

namespace {

using namespace std::chrono;

// Results are in UTC with microsecond precision, and a time without a zone is refused because it
// names no single instant.
TEST(Replay, TimeStamps) {
  const auto base = sys_days(year(2026) / 12 / 16) + hours(18) + minutes(52) + seconds(1);
  struct row {
    const char* text;
    std::optional<sys_time<microseconds>> want;
  } rows[] = {
      {"2026-12-16T18:52:01.123456Z", base + microseconds(123456)},
      {"2026-12-16T18:52:01Z", base},
      {"2026-12-16T18:52:01.5Z", base + milliseconds(500)},
      {"2026-12-16T18:52:01.123456789Z", base + microseconds(123456)},
      {"2026-12-16T19:52:01.000001+01:00", base + microseconds(1)},
      {"2026-12-16T17:22:01-01:30", base},
      {"2026-12-16T18:52:01.Z", std::nullopt},
      {"2026-12-16T18:52:01", std::nullopt},
      {"2026-02-30T18:52:01Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // A zone offset is subtracted: 19:52:01+01:00 and 17:22:01-01:30 both give 18:52:01. Digits
  // after the sixth are cut, not rounded, so .123456789 gives 123456 microseconds and not 123457.
  // A date that is not in the calendar, such as 30 February, is refused.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = sim::ParseRFC3339(r.text);
    // This has to stop the test on a mismatch, since the next step reads the value inside.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (r.want) {
      EXPECT_EQ(*got, *r.want);
    }
  }
}

std::filesystem::path writeRecord(const std::string& name, const std::string& text) {
  // The process id keeps test runs at the same time from writing to each other's files.
  auto p = std::filesystem::temp_directory_path() / ("trelvik-replay-" + std::to_string(::getpid()) + "-" + name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before a test loads it.
  std::ofstream(p) << text;
  return p;
}

// Lines that are not JSON are passed over without an error, as are sent messages and responses,
// which leaves three of the six lines.
TEST(Replay, ReceivedReportsWithTheirSpacing) {
  const auto path = writeRecord("ok.jsonl",
                                R"({"time":"2026-12-16T18:52:01.000000Z","dir":"sent","kind":"request","pdu":"a000"}
not json at all
{"time":"2026-12-16T18:52:01.250000Z","dir":"received","kind":"report","seq":1,"pdu":"a30a"}
{"time":"2026-12-16T18:52:01.300000Z","dir":"received","kind":"response","pdu":"a100"}
{"time":"2026-12-16T18:52:02.750000Z","dir":"received","kind":"report","seq":2,"pdu":"A30B0C"}
{"time":"2026-12-16T18:52:02.000000Z","dir":"received","kind":"report","seq":3,"pdu":"a30c"}
)");
  auto got = sim::LoadReplay(path.string());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].offset, microseconds(0));
  EXPECT_EQ((*got)[0].pdu, core::hex("a3 0a"));
  // Offsets count from the first report kept, not from the first line: 2.75 s less 1.25 s gives
  // 1500 ms.
  EXPECT_EQ((*got)[1].offset, milliseconds(1500));
  EXPECT_EQ((*got)[1].pdu, core::hex("a3 0b 0c"));
  // By its own stamp this report would be at 750 ms; it is held at the offset of the one before.
  EXPECT_EQ((*got)[2].offset, milliseconds(1500));  // a clock set back never goes backwards
  std::filesystem::remove(path);
}

TEST(Replay, ErrorsNameTheFileAndLine) {
  struct row {
    const char* name;
    std::string text;
    std::string want;  // after the path
  } rows[] = {
      {"none.jsonl", R"({"dir":"sent","kind":"request","pdu":"a0"})" "\n", ": no information reports"},
      {"time.jsonl", R"({"time":"soon","dir":"received","kind":"report","pdu":"a3"})" "\n", ":1: bad time \"soon\""},
      {"hex.jsonl", "\n" R"({"time":"2026-12-16T18:52:01Z","dir":"received","kind":"report","pdu":"a3x"})" "\n",
       ":2: no PDU octets in the report"},
      {"digits.jsonl", R"({"time":"2026-12-16T18:52:01Z","dir":"received","kind":"report","pdu":"zz"})" "\n",
       ":1: bad PDU octets"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto path = writeRecord(r.name, r.text);
    auto got = sim::LoadReplay(path.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), path.string() + r.want);
    std::filesystem::remove(path);
  }
  auto missing = sim::LoadReplay("/nonexistent/record.jsonl");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened gives the system's own error text after the path.
  EXPECT_EQ(missing.error().text(), "open /nonexistent/record.jsonl: No such file or directory");
}

}  // namespace
