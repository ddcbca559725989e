// The link checkout: what one point of the list turned out to be, from the value read for it
// alone (its type is recognised from the value's shape, no attribute query).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tase2/read_many.h"
#include "trelvik/points_file.h"

namespace trelvik {

enum class CheckKind { Ok, Missing, TypeMismatch, BadQuality, OutOfRange, Unreadable };
inline constexpr std::size_t kCheckKinds = 6;

// "ok", "missing", "type-mismatch", "bad-quality", "out-of-range", "unreadable".
std::string_view CheckKindName(CheckKind k);

struct CheckResult {
  CheckKind Kind = CheckKind::Ok;
  std::string Expected;  // the type and bounds the list asks for ("RealQ in [-5, 5]"); empty: none
  std::string Found;     // the ICCP type read ("Unknown" for another shape); empty when no value
  std::string Value;     // the value in a few words; empty when none
  std::string Quality;   // validity of its flags ("good", ...); empty when it has none
  std::string Detail;    // why, in words, when the kind is not ok
};

// Classifies one point. Missing: the server answered object-non-existent or object-undefined
// for it (an unknown domain answers so too). Unreadable: any other failure of its own, a failed
// read that carried it, or no value. Then, in this order: a type other than the list's, a
// validity other than good, a value outside min..max (or bounds on a value with no number).
CheckResult ClassifyPoint(const PointSpec& spec, const tase2::ReadOutcome& read);

// Counts by kind, in the order of CheckKind.
std::array<std::size_t, kCheckKinds> CountKinds(const std::vector<CheckResult>& results);

}  // namespace trelvik
