// The link checkout: every point of a list read (in reads sized to the agreed PDU size, as
// many in flight as the server agreed to), each classified, a table or one JSON object out.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "tase2/read_many.h"
#include "trelvik/check.h"
#include "trelvik/cli.h"
#include "trelvik/cli_internal.h"
#include "trelvik/points_file.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

// "2000 points: 1998 ok, 1 missing, ...; 1.234 s".
std::string summaryLine(std::size_t points, const std::array<std::size_t, kCheckKinds>& counts, double seconds) {
  // A count is printed for every kind, zeros included, in the order of the CheckKind values. The
  // index k is cast straight to the enum, so the values must run from 0 to kCheckKinds - 1 without
  // gaps.
  std::string s = core::strf("%zu points:", points);
  for (std::size_t k = 0; k < kCheckKinds; ++k)
    s += core::strf("%s %zu %s", k == 0 ? "" : ",", counts[k], std::string(CheckKindName(static_cast<CheckKind>(k))).c_str());
  return s + core::strf("; %.3f s\n", seconds);
}

// Row i is built from points[i] and results[i], so the two vectors must be in the same order and
// results must be at least as long as points.
std::string table(const std::vector<PointSpec>& points, const std::vector<CheckResult>& results) {
  const char* heads[] = {"POINT", "KIND", "EXPECTED", "FOUND", "VALUE", "QUALITY", "DETAIL"};
  std::vector<std::array<std::string, 7>> rows;
  rows.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& r = results[i];
    rows.push_back({safe(points[i].Ref.String()), std::string(CheckKindName(r.Kind)), r.Expected, safe(r.Found),
                    safe(r.Value), safe(r.Quality), safe(r.Detail)});
  }
  // Each width starts at its heading's length, so a column of short or empty cells still lines up
  // under its heading.
  std::array<std::size_t, 7> width{};
  for (std::size_t c = 0; c < 7; ++c) width[c] = std::string_view(heads[c]).size();
  constexpr std::size_t kMaxWidth = 40;  // a long value or name does not push the rest away
  // The last column gets no width from its cells because nothing is printed after it. A 55
  // character value raises its column to 40 at most.
  for (const auto& row : rows)
    for (std::size_t c = 0; c + 1 < 7; ++c) width[c] = std::max(width[c], std::min(row[c].size(), kMaxWidth));
  // A cell longer than its column is printed whole, so only its own row shifts. The length test
  // guards the unsigned subtraction: with width 40 and a cell of 55, 40 - 55 would wrap to a huge
  // count, so 0 spaces are used before the two that part the columns.
  auto line = [&](const std::array<std::string, 7>& cells) {
    std::string out;
    for (std::size_t c = 0; c < 7; ++c) {
      out += cells[c];
      if (c + 1 < 7) out += std::string(cells[c].size() < width[c] ? width[c] - cells[c].size() : 0, ' ') + "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5], heads[6]});
  for (const auto& row : rows) out += line(row);
  return out;
}

// Keys come out in the order they are set here, since json is the ordered variant. The text goes
// in as it is, without the safe() that the table uses.
json resultsJson(const std::vector<PointSpec>& points, const std::vector<CheckResult>& results,
                 const std::array<std::size_t, kCheckKinds>& counts, double seconds) {
  // An empty text becomes null, so each result has the same keys whether or not a value was found.
  // Only "detail" is left out when empty.
  auto textOrNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  json summary;
  summary["points"] = points.size();
  for (std::size_t k = 0; k < kCheckKinds; ++k) summary[std::string(CheckKindName(static_cast<CheckKind>(k)))] = counts[k];
  summary["seconds"] = seconds;
  json list = json::array();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& r = results[i];
    json j;
    j["point"] = points[i].Ref.String();
    j["kind"] = std::string(CheckKindName(r.Kind));
    j["expected"] = textOrNull(r.Expected);
    j["found"] = textOrNull(r.Found);
    j["value"] = textOrNull(r.Value);
    j["quality"] = textOrNull(r.Quality);
    if (!r.Detail.empty()) j["detail"] = r.Detail;
    list.push_back(std::move(j));
  }
  json out;
  out["summary"] = std::move(summary);
  out["results"] = std::move(list);
  return out;
}

}  // namespace

// The options and the point list are checked before the session is opened, so a bad command line
// or file ends with the usage status and no connection attempt.
int runCheck(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"points", true}, {"json", false}});
  if (!parsed) return usageError(io, "check: " + parsed.error().text());
  if (!parsed->positional.empty()) return usageError(io, "check: no arguments besides -points FILE and -json");
  const auto file = parsed->value("points");
  if (!file || file->empty()) return usageError(io, "check: name the point list with -points FILE");
  auto points = LoadPoints(*file);
  if (!points) {
    printError(io, "check: " + safe(points.error().text()));
    return kExitUsage;
  }

  // The clock starts before the session is opened, so the reported seconds include connecting as
  // well as reading and classifying.
  const auto start = std::chrono::steady_clock::now();
  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  // The references keep the order of the point list. The loop below pairs outcomes[i] with point
  // i, so no point may be skipped or reordered here.
  std::vector<mms::ObjectRef> refs;
  refs.reserve(points->size());
  for (const auto& p : *points) refs.push_back(p.Ref);
  const auto outcomes = tase2::ReadMany(*s->client, refs, tase2::NegotiatedReadPlan(*s->client));

  std::vector<CheckResult> results;
  results.reserve(points->size());
  bool linkLost = false;
  for (std::size_t i = 0; i < points->size(); ++i) {
    results.push_back(ClassifyPoint((*points)[i], outcomes[i]));
    // A lost connection is only noted and the loop goes on, so every point still gets a result and
    // the report stays complete.
    if (outcomes[i].Error && tase2::ConnectionLost(*outcomes[i].Error)) linkLost = true;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto counts = CountKinds(results);
  if (parsed->has("json")) {
    writeOut(io, dumpJson(resultsJson(*points, results, counts, seconds), 2) + "\n");
  } else {
    writeOut(io, table(*points, results) + summaryLine(points->size(), counts, seconds));
  }
  // The report has already been written by now. A lost link takes precedence over the counts, so
  // the caller gets the connection status and not the plain failed one.
  if (linkLost) {
    printError(io, "check: the connection was lost during the checkout");
    return kExitConnect;
  }
  // Success needs every point to be Ok: with 2000 points and 1998 ok, the status is kExitFailed.
  return counts[static_cast<std::size_t>(CheckKind::Ok)] == points->size() ? kExitOK : kExitFailed;
}

}  // namespace trelvik::cli
