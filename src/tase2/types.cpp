#include "tase2/types.h"

namespace tase2 {

std::string DSCondition::String() const {
  struct Name {
    std::int64_t bit;
    const char* text;
  };
  static constexpr Name kOrder[] = {
      {Interval, "Interval"}, {Integrity, "Integrity"}, {Change, "Change"},
      {Operator, "Operator"}, {External, "External"},
  };
  std::string out;
  for (const Name& n : kOrder) {
    if (!has(n.bit)) continue;
    if (!out.empty()) out += " + ";
    out += n.text;
  }
  return out.empty() ? std::string("(none)") : out;
}

}  // namespace tase2
