// The point list of the checkout command: CSV with a header naming the columns point, type,
// min and max (point required, the others optional, in any order), one point a line:
//
//   point,type,min,max
//   ICC1/Line_4711_MW,RealQ,-500,500
//   "ICC1/Odd,name",StateQ,,
//
// Fields may be quoted ("..." with "" for a quote, commas inside); spaces around a field are
// dropped; blank lines are skipped; a UTF-8 BOM at the start and CRLF line ends are taken.
// Every fault is reported as "FILE:LINE: what is wrong".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/iccp.h"

namespace trelvik {

struct PointSpec {
  mms::ObjectRef Ref;                    // DOMAIN/ITEM, split at the first "/"
  std::optional<tase2::ICCPType> Type;   // the ICCP type the point must have
  std::optional<double> Min, Max;        // bounds of its value
  int Line = 0;                          // where it stands in the file
};

// Limits on what one file may hold.
inline constexpr std::size_t kMaxPointsFileBytes = 64u << 20;
inline constexpr std::size_t kMaxPoints = 1'000'000;

// Parses a point list held in memory; `file` names it in errors.
core::Result<std::vector<PointSpec>> ParsePoints(std::string_view text, std::string_view file);
// Reads and parses a point list ("FILE: <why it cannot be read>" when it cannot be).
core::Result<std::vector<PointSpec>> LoadPoints(const std::string& path);

// The ICCP type a name in the file stands for (case ignored; "Unknown" is none; "State", the
// one octet with its flags in it, is the shape read as StateQ).
std::optional<tase2::ICCPType> ICCPTypeByName(std::string_view name);

}  // namespace trelvik
