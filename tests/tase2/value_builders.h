// Values as tests write them: a single-precision number, a bit string, a binary time of day,
// and structures in the two forms a value can hold them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "mms/mms_types.h"

namespace testvalues {

inline mms::DataValue flt(double x) {
  mms::DataValue v;
  v.Type = mms::DataType::FloatingPoint;
  v.FloatVal = x;
  v.FloatFormatWidth = 32;
  return v;
}
inline mms::DataValue bits(std::initializer_list<std::uint8_t> octets, int unused = 0) {
  mms::DataValue v;
  v.Type = mms::DataType::BitString;
  v.BitStringVal = mms::SmallBytes(octets);
  v.BitStringUnused = unused;
  return v;
}
inline mms::DataValue btime(std::uint32_t s, std::uint32_t f) {
  mms::DataValue v;
  v.Type = mms::DataType::BinaryTime;
  v.BinaryTimeVal = mms::Timestamp{s, f, true};
  return v;
}
// A structure as the decoder builds it: positional keys in wire order.
inline mms::DataValue keyed(std::vector<mms::DataValue> elems) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  for (auto& e : elems) v.StructVal.append(std::move(e));
  return v;
}
// A structure as a builder makes it: named components in order ("f0", "f1", ... unless named).
inline mms::DataValue ordered(std::vector<mms::DataValue> elems) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  int i = 0;
  for (auto& e : elems) v.StructFields.push_back({"f" + std::to_string(i++), std::move(e)});
  return v;
}
inline mms::DataValue named(std::vector<std::pair<std::string, mms::DataValue>> fields) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  for (auto& [n, f] : fields) v.StructFields.push_back(mms::NamedDataValue{n, std::move(f)});
  return v;
}

}  // namespace testvalues
