/*
 * Turns the set bits of a condition mask into text, with String adding a fallback to what Words
 * builds.
 */
#include "tase2/types.h"

namespace tase2 {

std::string DSCondition::Words(std::string_view sep) const {
  struct Name {
    std::int64_t bit;
    const char* text;
  };
  static constexpr Name kOrder[] = {
      {Interval, "Interval"}, {Integrity, "Integrity"}, {Change, "Change"},
      {Operator, "Operator"}, {External, "External"},
  };
  std::string out;
  // Output follows the table, not the bit values: 6 gives Integrity before Change.
  for (const Name& n : kOrder) {
    if (!has(n.bit)) continue;
    if (!out.empty()) out += sep;
    out += n.text;
  }
  return out;
}

std::string DSCondition::String() const {
  std::string out = Words(" + ");
  return out.empty() ? std::string("(none)") : out;
}

}  // namespace tase2
