/*
 * Loads a session record, one JSON object per line, and keeps the information reports that were
 * received. Each one's hex text becomes octets, and its time, read by ParseRFC3339, becomes an
 * offset from the first report kept. The offsets never decrease from one report to the next, so a
 * sender can work through the list in order.
 */
#include "sim/replay.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/strf.h"

namespace sim {

namespace {

// Reads exactly n decimal digits starting at position at. It checks the length itself, so callers
// may pass positions beyond the end. On failure out may be left untouched or hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The date and time sit at fixed positions in the first 19 characters; a fraction and then a
// mandatory zone follow. Anything left over after the zone is an error.
core::Result<std::chrono::sys_time<std::chrono::microseconds>> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The size test must stay ahead of the direct reads of s[4] and later positions; only digits()
  // guards its own bounds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return core::fail(core::strf("bad time %s", core::quote(s).c_str()));
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the month does not have, such as February 30. Second 60 is let through for
  // leap seconds and runs over into the next minute: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return core::fail(core::strf("bad time %s", core::quote(s).c_str()));
  size_t at = 19;
  long long micros = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the sixth are read but dropped, not rounded: ".123456789" gives 123456.
      // Shorter fractions are filled up with zeros below, so ".5" becomes 500000.
      if (n < 6) micros = micros * 10 + (s[at] - '0');
      ++n, ++at;
    }
    if (n == 0) return core::fail(core::strf("bad time %s", core::quote(s).c_str()));
    for (; n < 6; ++n) micros *= 10;
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if (int oh = 0, om = 0; at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) &&
                         s[at + 3] == ':' && digits(s, at + 4, 2, om)) {
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 10:00:00+02:00 gives 120 minutes and thus 08:00:00 UTC.
    offset = minutes(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
  } else {
    return core::fail(core::strf("bad time %s", core::quote(s).c_str()));
  }
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros) - offset;
}

core::Result<std::vector<ReplayReport>> LoadReplay(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::fail(core::strf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::vector<ReplayReport> out;
  std::chrono::sys_time<std::chrono::microseconds> first{};
  std::string line;
  // n counts skipped lines too, so that errors point at the real line of the file.
  for (int n = 1; std::getline(in, line); ++n) {
    // The last argument turns exceptions off; a line that is not JSON comes back as discarded and
    // is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j.value("kind", "") != "report" || j.value("dir", "") != "received") continue;
    auto at = ParseRFC3339(j.value("time", ""));
    if (!at) return core::fail(core::strf("%s:%d: %s", path.c_str(), n, at.error().c_str()));
    const std::string hex = j.value("pdu", "");
    if (hex.empty() || hex.size() % 2 != 0)
      return core::fail(core::strf("%s:%d: no PDU octets in the report", path.c_str(), n));
    ReplayReport r;
    r.pdu.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return core::fail(core::strf("%s:%d: bad PDU octets", path.c_str(), n));
      r.pdu.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // The origin is the first report kept, not the first line of the file, so the first offset is
    // 0.
    if (out.empty()) first = *at;
    // A clock set back between two reports must not make the replay wait for ever.
    r.offset = *at > first ? *at - first : std::chrono::microseconds(0);
    // Holds a report that went back in time at the offset of the one before it: times of 0, 5 and
    // 3 seconds give offsets of 0, 5 and 5.
    if (!out.empty() && r.offset < out.back().offset) r.offset = out.back().offset;
    out.push_back(std::move(r));
  }
  if (out.empty()) return core::fail(core::strf("%s: no information reports", path.c_str()));
  return out;
}

}  // namespace sim
