// The audit journal: its lines, their summaries in the message log, and the file's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/platform.h"
#include "trelvik/audit.h"

namespace {

using trelvik::auditAction;
using trelvik::auditEntry;
using trelvik::auditJournal;

// A file that cannot be opened reads as empty text, so the size and content checks of the caller
// have to notice it.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses each line as one JSON document. Text that is not valid JSON throws, which fails the
// running test.
std::vector<nlohmann::json> lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "a line without its newline";
    // EXPECT_NE does not stop the function. Without this break, npos + 1 would wrap to 0 and the
    // loop would start over at the first line for ever.
    if (nl == std::string::npos) break;
    out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

TEST(AuditJournal, EachActionAppendedAsOneLineAndSummarised) {
  namespace fs = std::filesystem;
  // The clock count keeps the directory of one run apart from what an earlier, aborted run may
  // have left behind.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto dir = fs::temp_directory_path() / ("trelvik-audit-" + std::to_string(stamp));
  fs::create_directories(dir);
  const std::string path = (dir / "audit.jsonl").string();
  {
    std::ofstream(path) << "{\"kept\":true}\n";  // a journal of an earlier session
  }

  struct Case {
    const char* name;
    auditEntry entry;
    const char* action;
    const char* summary;
  };
  auditEntry write{auditAction::write, "ICC1/Setpoint_AGC_MW", mms::NewFloat32Value(250.0f), "",
                   mms::NewFloat32Value(251.5f), "", std::nullopt};
  auditEntry refused = write;
  // The old value could not be read here, so the entry carries the reason instead. Its summary
  // then shows just the value sent, 251.500, without an arrow.
  refused.before.reset();
  refused.beforeError = "MMS error: access: object-access-denied (class 7, code 3)";
  refused.failure = core::Error("WriteDataValue: object-access-denied");
  auditEntry create{auditAction::datasetCreate, "ICC1/DS_Mine", std::nullopt, "", std::nullopt,
                    "2 members: ICC1/A, ICC1/B", std::nullopt};
  auditEntry stop{auditAction::transferStop, "ICC2/DSTrans1", std::nullopt, "", std::nullopt, "", std::nullopt};
  const std::vector<Case> cases = {
      {"write", write, "write", "audit: write ICC1/Setpoint_AGC_MW: 250.000 → 251.500: done"},
      {"a refused write", refused, "write",
       "audit: write ICC1/Setpoint_AGC_MW: 251.500: failed: WriteDataValue: object-access-denied"},
      {"data set created", create, "dataset-create",
       "audit: dataset-create ICC1/DS_Mine (2 members: ICC1/A, ICC1/B): done"},
      {"transfer set stopped", stop, "transfer-set-stop", "audit: transfer-set-stop ICC2/DSTrans1: done"},
  };

  auto j = auditJournal::Open(path, {"10.0.0.5:102", "1.1.999.1"});
  ASSERT_TRUE(j.has_value()) << j.error().text();
  std::vector<std::pair<std::string, bool>> shown;
  (*j)->OnEntry([&](const std::string& s, bool failed) { shown.emplace_back(s, failed); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size before the call shows that the last line comes from this Record and not from the
    // previous case.
    const std::size_t before = slurp(path).size();
    (*j)->Record(c.entry);
    // Whole on disk before Record returns.
    const std::string text = slurp(path);
    ASSERT_GT(text.size(), before);
    const auto last = lines(text).back();
    EXPECT_EQ(last["action"], c.action);
    EXPECT_EQ(last["point"], c.entry.point);
    EXPECT_EQ(last["server"]["address"], "10.0.0.5:102");
    EXPECT_EQ(last["server"]["apTitle"], "1.1.999.1");
    EXPECT_EQ(last["result"], c.entry.failure ? "failed" : "done");
    // The keys "error" and "sent" are left out of the line when the entry has no such value,
    // rather than written as null.
    EXPECT_EQ(last.contains("error"), c.entry.failure.has_value());
    EXPECT_EQ(last.contains("sent"), c.entry.sent.has_value());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().first, c.summary);
    EXPECT_EQ(shown.back().second, c.entry.failure.has_value());
  }
  const auto all = lines(slurp(path));
  ASSERT_EQ(all.size(), cases.size() + 1);
  EXPECT_EQ(all[0]["kept"], true);  // appended, never truncated
  // Index 0 is the earlier session's line, so all[1] belongs to cases[0]. Both 250.0 and 251.5 are
  // exact in 32-bit floating point, so comparing for equality holds.
  EXPECT_EQ(all[1]["before"]["value"], 250.0);
  EXPECT_EQ(all[1]["sent"]["value"], 251.5);
  EXPECT_EQ(all[1]["sent"]["type"], "FloatingPoint");
  EXPECT_TRUE(all[2]["before"].is_null());
  EXPECT_EQ(all[2]["beforeError"], refused.beforeError);
  EXPECT_EQ(all[3]["detail"], "2 members: ICC1/A, ICC1/B");
  EXPECT_EQ(all[1]["time"].get<std::string>().back(), 'Z');
#ifndef _WIN32
  // The file existed before Open with the mode the process gives new files, so this also covers
  // narrowing an existing journal to its owner.
  EXPECT_EQ(core::filePermissions(path), 0600u);
#endif
  // The journal is let go before its directory is removed, as Windows does not normally delete a
  // file that is still open.
  j->reset();

  auto bad = auditJournal::Open((dir / "missing" / "audit.jsonl").string(), {});
  ASSERT_FALSE(bad.has_value());
  // Just the start is compared, because the reason after the path is left to vary. Open does not
  // create the parent directory.
  EXPECT_EQ(bad.error().text().rfind("open " + (dir / "missing" / "audit.jsonl").string() + ": ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
