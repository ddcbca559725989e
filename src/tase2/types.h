// DSCondition: the bit set of conditions under which a DS transfer set reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tase2 {

struct DSCondition {
  std::int64_t bits = 0;

  static constexpr std::int64_t Interval = 1;   // report at every interval
  static constexpr std::int64_t Change = 2;     // report on object change
  static constexpr std::int64_t Integrity = 4;  // integrity report at the integrity period
  static constexpr std::int64_t Operator = 8;   // report on operator request
  static constexpr std::int64_t External = 16;  // report on another external event

  constexpr DSCondition() = default;
  constexpr explicit DSCondition(std::int64_t b) : bits(b) {}
  constexpr bool has(std::int64_t bit) const { return (bits & bit) != 0; }

  // The names of the set bits in the order Interval, Integrity, Change, Operator, External,
  // joined by `sep`; empty when none of them is set. Higher bits are not shown.
  std::string Words(std::string_view sep) const;
  // Words(" + "), or "(none)" when none is set.
  std::string String() const;

  friend constexpr bool operator==(DSCondition a, DSCondition b) { return a.bits == b.bits; }
};

}  // namespace tase2
