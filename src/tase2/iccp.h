// ICCP value interpretation: recognising which ICCP point type (real, discrete or state value,
// with flags, time tag and change-of-value counter) an MMS value carries, from its shape alone,
// and reading the ICCP flags octet.
//
// The server does not name the type on the wire; the recognition looks only at which value
// fields are present and at element counts, never at a type description. Every function here
// is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mms/mms_types.h"

namespace tase2 {

// The recognised shapes. Element orders: state shapes carry (state, flags, time, counter);
// real and discrete shapes carry (value, time tag, flags, counter).
enum class ICCPType : int {
  Unknown = 0,
  Real = 1,              // floating-point value
  Discrete = 2,          // integer value
  StateQ = 3,            // one-octet bit string, or (state octet, flags)
  RealQ = 4,             // (floating-point, flags)
  DiscreteQ = 5,         // (integer, flags)
  RealQTimeTag = 6,      // (floating-point, integer time tag, flags)
  DiscreteQTimeTag = 7,  // (integer, integer time tag, flags)
  StateQTimeTag = 8,     // (state octet, flags, binary time)
  RealExtended = 9,      // (floating-point, integer time tag, flags, unsigned counter)
  DiscreteExtended = 10, // (integer, integer time tag, flags, unsigned counter)
  StateExtended = 11,    // (state octet, flags, binary time, unsigned counter)
};

// The name of the shape ("RealQ"); "Unknown" for 0 and any value outside the table.
std::string String(ICCPType t);

// The state of a state point: the two most significant bits of the state octet.
enum class StateValue : std::uint8_t { Intermediate = 0, Off = 1, On = 2, Invalid = 3 };

// "intermediate", "off", "on"; "invalid" for 3 and anything else.
std::string String(StateValue s);

// What DecodeICCP found. Every part but Type is present only where the shape has it.
struct ICCPValue {
  ICCPType Type = ICCPType::Unknown;
  std::optional<StateValue> State;
  std::optional<double> Real;
  std::optional<std::int64_t> Discrete;
  std::optional<std::int64_t> COV;  // the unsigned counter reinterpreted as signed
  std::optional<mms::Quality> Quality;
  std::optional<std::int64_t> TimeTag;  // milliseconds
  // The value that was examined (the caller's object, not a copy); null only for a null input.
  const mms::DataValue* Raw = nullptr;
};

// Recognises the shape of a value (null: Type Unknown, no Raw).
ICCPValue DecodeICCP(const mms::DataValue* v);
inline ICCPValue DecodeICCP(const mms::DataValue& v) { return DecodeICCP(&v); }
// Raw points at the argument, so a temporary would leave it dangling.
ICCPValue DecodeICCP(const mms::DataValue&& v) = delete;

// The quality words of a flags octet: validity by the low two bits (0 "good", 1 and 2
// "questionable", 3 "invalid"), source "substituted" when 0x04 is set, else "process".
mms::Quality DecodeICCPQualityByte(std::uint8_t flags);

// The raw flags octet of a value: a lone one-octet bit string, or the flags element of a
// recognised structure. Nothing when there is none.
std::optional<std::uint8_t> ICCPQualityByte(const mms::DataValue* v);
inline std::optional<std::uint8_t> ICCPQualityByte(const mms::DataValue& v) { return ICCPQualityByte(&v); }

// "validity=held source=substituted value=abnormal timetag=invalid flags=0x1D".
std::string FormatICCPQualityByte(std::uint8_t flags);

// "01:02:03.004 (ms-since-midnight=3723004)". Hours are not reduced modulo 24.
std::string FormatTimeTag(std::int64_t ms);

// Element `index` of a structure: from the ordered form when the index is within it, else the
// keyed form's entry under the decimal index; null when there is none.
const mms::DataValue* structElem(const mms::DataValue& v, std::size_t index);

// Position of the flags element within a shape, or nothing for shapes without one.
std::optional<int> qualityFieldIndex(ICCPType t);

// Seconds × 1000 + Fraction.
std::int64_t binaryTimeToMsec(const mms::Timestamp& t);

// ---- Devices

// Whether a variable is a device's select-before-operate variable: its name ends in "_SBO"
// (in any case). Reading such a variable SELECTS the device for operation, so it is never read
// without the user asking for exactly that.
bool IsSelectVariable(std::string_view name);
// The device a select variable belongs to: the name without its "_SBO"; the name itself for any
// other variable.
std::string_view SelectedDevice(std::string_view name);

}  // namespace tase2
