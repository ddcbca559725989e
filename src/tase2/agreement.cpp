/*
 * Turns a dotted AP title into its arcs and narrows an AE qualifier to 32 bits, refusing what
 * could not be encoded exactly. The title is read in one pass, arc by arc; the rules on the first
 * two arcs and on encoded size come after, as they need the arcs together. Each refusal says which
 * rule failed.
 */
#include "tase2/agreement.h"

#include <limits>
#include <string>
#include <string_view>

#include "core/strf.h"

namespace tase2 {

namespace {

constexpr std::uint64_t kMaxArc = std::numeric_limits<std::uint64_t>::max();

// Octets of one subidentifier: seven bits each.
std::size_t subidentifierOctets(std::uint64_t v) {
  // Zero still takes one octet, hence the start at 1. 127 fits in one octet, 128 needs two.
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

// The text in quotes for a message; a very long one is cut.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown) return core::quote(text);
  return core::quote(text.substr(0, kShown)) + "...";
}

}  // namespace

core::Result<iso::OIDArcs> ParseAPTitle(std::string_view text) {
  auto refuse = [&](const std::string& why) -> core::Result<iso::OIDArcs> {
    return core::fail(core::strf("%s is not an object identifier: %s", quoted(text).c_str(), why.c_str()));
  };
  if (text.empty()) return refuse("it is empty");
  iso::OIDArcs arcs;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view arc = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const std::size_t n = arcs.size() + 1;
    // Also catches a leading, doubled or trailing dot: "1.2." leaves an empty third arc.
    if (arc.empty()) return refuse(core::strf("arc %zu is empty", n));
    std::uint64_t v = 0;
    for (char ch : arc) {
      if (ch < '0' || ch > '9') {
        return refuse(core::strf("arc %zu (%s) is not a decimal number", n, quoted(arc).c_str()));
      }
      const auto d = static_cast<std::uint64_t>(ch - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. After
      // 1844674407370955161 a final 5 just fits and a 6 is refused.
      if (v > (kMaxArc - d) / 10) {
        return refuse(core::strf("arc %zu is larger than %llu", n, static_cast<unsigned long long>(kMaxArc)));
      }
      v = v * 10 + d;
    }
    if (arc.size() > 1 && arc[0] == '0') {
      return refuse(core::strf("arc %zu (%s) has a leading zero", n, quoted(arc).c_str()));
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) return refuse("it has one arc; an object identifier has at least two");
  if (arcs[0] > 2) return refuse("the first arc must be 0, 1 or 2");
  if (arcs[0] < 2 && arcs[1] >= 40) return refuse("under 0 and 1 the second arc must be below 40");
  // The first two arcs travel as one subidentifier, 40 × first + second.
  if (arcs[1] > kMaxArc - 40 * arcs[0]) {
    return refuse(core::strf("40 times the first arc plus the second is larger than %llu",
                             static_cast<unsigned long long>(kMaxArc)));
  }
  std::size_t octets = subidentifierOctets(40 * arcs[0] + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) octets += subidentifierOctets(arcs[i]);
  if (octets > kMaxAPTitleOctets) {
    return refuse(core::strf("it takes %zu octets encoded; an AP title takes at most %zu", octets, kMaxAPTitleOctets));
  }
  return arcs;
}

core::Result<std::int32_t> CheckAEQualifier(std::int64_t value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Compared at 64 bits, before the cast: 2147483648 is refused here, not turned negative.
  if (value < lo || value > hi) {
    return core::fail(core::strf("%lld is not an AE qualifier this client can send: it must lie within %d..%d",
                                 static_cast<long long>(value), lo, hi));
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace tase2
