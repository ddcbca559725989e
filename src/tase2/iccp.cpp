/*
 * Turns an MMS value into an ICCPValue by testing its scalar fields first and then its structure
 * elements. DecodeICCP is the centre: collect gathers pointers to the elements, their count picks
 * a case, and the element predicates pick the shape within it. ICCPQualityByte reuses that verdict
 * through qualityFieldIndex to find the raw flags octet, so the index table and the shape tests
 * must agree. The formatting and select-variable helpers work on plain numbers and names. No state
 * is kept between calls.
 */
#include "tase2/iccp.h"

#include <array>

#include "core/strf.h"

namespace tase2 {

namespace {

using mms::DataValue;

// These predicates accept null, so an unfilled element slot simply fails the test. They look at
// which field is present, not at the value's declared Type.
bool isFloat(const DataValue* e) { return e != nullptr && e->FloatVal.has_value(); }
bool isInteger(const DataValue* e) { return e != nullptr && e->IntVal.has_value(); }
bool isUnsigned(const DataValue* e) { return e != nullptr && e->UnsignedVal.has_value(); }
bool isBinaryTime(const DataValue* e) { return e != nullptr && e->BinaryTimeVal.has_value(); }
// Unused bits are not checked here, so a two-bit string sent as one octet with six unused bits
// passes as a state, though isBitstring1 refuses it as flags.
bool isStateOctet(const DataValue* e) { return e != nullptr && e->BitStringVal.size() == 1; }
// The flags element: exactly one octet with no unused bits.
bool isBitstring1(const DataValue* e) { return isStateOctet(e) && e->BitStringUnused == 0; }

// The shift leaves 0 to 3, and each of these is an enumerator: 0x80 gives 2, On.
StateValue stateOf(std::uint8_t octet) { return static_cast<StateValue>(octet >> 6); }

// At most this many elements are collected: every recognised shape has four or fewer, so a
// fifth already rules them all out, however large the structure.
constexpr std::size_t kMaxElems = 5;

// Borrowed pointers into the examined value: the first n are set, the rest stay null.
struct Elems {
  std::array<const DataValue*, kMaxElems> e{};
  std::size_t n = 0;
};

// The ordered fields win; the keyed form is consulted only when there are none.
Elems collect(const DataValue& v) {
  Elems out;
  if (!v.StructFields.empty()) {
    for (const auto& f : v.StructFields) {
      if (out.n == kMaxElems) break;
      out.e[out.n++] = &f.Value;
    }
    return out;
  }
  const std::size_t keys = v.StructVal.size();
  for (std::size_t i = 0; i < keys && out.n < kMaxElems; ++i) {
    // Keys are the decimal positions "0", "1" and so on, and the first gap ends the collection:
    // keys "0" and "2" yield one element, which matches no shape.
    const DataValue* e = v.StructVal.get(std::to_string(i));
    if (e == nullptr) break;
    out.e[out.n++] = e;
  }
  return out;
}

bool hasElements(const DataValue& v) { return !v.StructFields.empty() || !v.StructVal.empty(); }

}  // namespace

std::string String(ICCPType t) {
  switch (t) {
    case ICCPType::Real: return "Real";
    case ICCPType::Discrete: return "Discrete";
    case ICCPType::StateQ: return "StateQ";
    case ICCPType::RealQ: return "RealQ";
    case ICCPType::DiscreteQ: return "DiscreteQ";
    case ICCPType::RealQTimeTag: return "RealQTimeTag";
    case ICCPType::DiscreteQTimeTag: return "DiscreteQTimeTag";
    case ICCPType::StateQTimeTag: return "StateQTimeTag";
    case ICCPType::RealExtended: return "RealExtended";
    case ICCPType::DiscreteExtended: return "DiscreteExtended";
    case ICCPType::StateExtended: return "StateExtended";
    case ICCPType::Unknown: break;
  }
  return "Unknown";
}

std::string String(StateValue s) {
  switch (s) {
    case StateValue::Intermediate: return "intermediate";
    case StateValue::Off: return "off";
    case StateValue::On: return "on";
    case StateValue::Invalid: break;
  }
  return "invalid";
}

// The mask keeps the index within the four-entry table. Validity 1 and 2 share one word here,
// while FormatICCPQualityByte tells them apart. Bits above 0x04 have no effect: 0x05 and 0x45 both
// give "questionable" and "substituted".
mms::Quality DecodeICCPQualityByte(std::uint8_t flags) {
  static constexpr const char* kValidity[] = {"good", "questionable", "questionable", "invalid"};
  mms::Quality q;
  q.Validity = kValidity[flags & 0x03];
  q.Source = (flags & 0x04) != 0 ? "substituted" : "process";
  return q;
}

// A value that matches no shape comes back with Type Unknown but Raw set, which tells it from a
// null input.
ICCPValue DecodeICCP(const DataValue* v) {
  ICCPValue out;
  if (v == nullptr) return out;
  out.Raw = v;
  if (v->FloatVal) {
    out.Type = ICCPType::Real;
    out.Real = *v->FloatVal;
    return out;
  }
  if (v->IntVal) {
    out.Type = ICCPType::Discrete;
    out.Discrete = *v->IntVal;
    return out;
  }
  // A lone octet serves as state and flags at once: the top two bits are the state, the low three
  // the quality. 0x81 gives On with "questionable" and "process". A value with ordered fields goes
  // on to the structure tests instead.
  if (v->BitStringVal.size() == 1 && v->StructFields.empty()) {
    const std::uint8_t octet = v->BitStringVal[0];
    out.Type = ICCPType::StateQ;
    out.State = stateOf(octet);
    out.Quality = DecodeICCPQualityByte(octet);
    return out;
  }

  const Elems el = collect(*v);
  const auto& e = el.e;
  // Reads octet 0 unchecked, so call it only on an element that isBitstring1 has accepted, as each
  // branch below does.
  auto flags = [](const DataValue* f) { return DecodeICCPQualityByte(f->BitStringVal[0]); };
  // The count is matched exactly, so a surplus or missing element leaves Type Unknown. For
  // example, (float 50.5, integer 3723004, flags 0x00) has three elements and becomes RealQTimeTag
  // with TimeTag 3723004.
  switch (el.n) {
    case 2:
      if (isFloat(e[0]) && isBitstring1(e[1])) {
        out.Type = ICCPType::RealQ;
        out.Real = *e[0]->FloatVal;
        out.Quality = flags(e[1]);
      } else if (isStateOctet(e[0]) && isBitstring1(e[1])) {
        out.Type = ICCPType::StateQ;
        out.State = stateOf(e[0]->BitStringVal[0]);
        out.Quality = flags(e[1]);
      } else if (isInteger(e[0]) && isBitstring1(e[1])) {
        out.Type = ICCPType::DiscreteQ;
        out.Discrete = *e[0]->IntVal;
        out.Quality = flags(e[1]);
      }
      break;
    case 3:
      if (isStateOctet(e[0]) && isBitstring1(e[1]) && isBinaryTime(e[2])) {
        out.Type = ICCPType::StateQTimeTag;
        out.State = stateOf(e[0]->BitStringVal[0]);
        out.Quality = flags(e[1]);
        // State shapes carry a binary time, converted here so that TimeTag is in milliseconds; the
        // integer time tags of the other shapes are taken as they stand.
        out.TimeTag = binaryTimeToMsec(*e[2]->BinaryTimeVal);
      } else if (isFloat(e[0]) && isInteger(e[1]) && isBitstring1(e[2])) {
        out.Type = ICCPType::RealQTimeTag;
        out.Real = *e[0]->FloatVal;
        out.TimeTag = *e[1]->IntVal;
        out.Quality = flags(e[2]);
      } else if (isInteger(e[0]) && isInteger(e[1]) && isBitstring1(e[2])) {
        out.Type = ICCPType::DiscreteQTimeTag;
        out.Discrete = *e[0]->IntVal;
        out.TimeTag = *e[1]->IntVal;
        out.Quality = flags(e[2]);
      }
      break;
    case 4:
      if (isStateOctet(e[0]) && isBitstring1(e[1]) && isBinaryTime(e[2]) && isUnsigned(e[3])) {
        out.Type = ICCPType::StateExtended;
        out.State = stateOf(e[0]->BitStringVal[0]);
        out.Quality = flags(e[1]);
        out.TimeTag = binaryTimeToMsec(*e[2]->BinaryTimeVal);
        // A counter above the signed 64-bit maximum turns negative in this cast.
        out.COV = static_cast<std::int64_t>(*e[3]->UnsignedVal);
      } else if (isFloat(e[0]) && isInteger(e[1]) && isBitstring1(e[2]) && isUnsigned(e[3])) {
        out.Type = ICCPType::RealExtended;
        out.Real = *e[0]->FloatVal;
        out.TimeTag = *e[1]->IntVal;
        out.Quality = flags(e[2]);
        out.COV = static_cast<std::int64_t>(*e[3]->UnsignedVal);
      } else if (isInteger(e[0]) && isInteger(e[1]) && isBitstring1(e[2]) && isUnsigned(e[3])) {
        out.Type = ICCPType::DiscreteExtended;
        out.Discrete = *e[0]->IntVal;
        out.TimeTag = *e[1]->IntVal;
        out.Quality = flags(e[2]);
        out.COV = static_cast<std::int64_t>(*e[3]->UnsignedVal);
      }
      break;
    default:
      break;
  }
  return out;
}

// Must follow the element orders tested in DecodeICCP; a new shape needs an entry in both. StateQ
// answers 1 even for a lone octet, which has no elements, so callers must deal with that form
// first.
std::optional<int> qualityFieldIndex(ICCPType t) {
  switch (t) {
    case ICCPType::StateQ:
    case ICCPType::RealQ:
    case ICCPType::DiscreteQ:
    case ICCPType::StateQTimeTag:
    case ICCPType::StateExtended:
      return 1;
    case ICCPType::RealQTimeTag:
    case ICCPType::DiscreteQTimeTag:
    case ICCPType::RealExtended:
    case ICCPType::DiscreteExtended:
      return 2;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint8_t> ICCPQualityByte(const DataValue* v) {
  if (v == nullptr) return std::nullopt;
  // Taken before the decode because a lone octet is also reported as StateQ, and looking for its
  // element 1 would find nothing.
  if (!hasElements(*v) && v->BitStringVal.size() == 1) return v->BitStringVal[0];
  const auto idx = qualityFieldIndex(DecodeICCP(v).Type);
  if (!idx) return std::nullopt;
  const DataValue* f = structElem(*v, static_cast<std::size_t>(*idx));
  if (f == nullptr || f->BitStringVal.size() != 1) return std::nullopt;
  return f->BitStringVal[0];
}

// An index past the ordered fields still falls through to the keyed form.
const DataValue* structElem(const DataValue& v, std::size_t index) {
  if (index < v.StructFields.size()) return &v.StructFields[index].Value;
  return v.StructVal.get(std::to_string(index));
}

// Bits above 0x10 show only in the hexadecimal part. 0x0A reads as suspect, telemetered, abnormal,
// with a valid time tag.
std::string FormatICCPQualityByte(std::uint8_t flags) {
  static constexpr const char* kValidity[] = {"good", "held", "suspect", "invalid"};
  return core::strf("validity=%s source=%s value=%s timetag=%s flags=0x%02X", kValidity[flags & 0x03],
                    (flags & 0x04) != 0 ? "substituted" : "telemetered", (flags & 0x08) != 0 ? "abnormal" : "normal",
                    (flags & 0x10) != 0 ? "invalid" : "valid", static_cast<unsigned>(flags));
}

std::string FormatTimeTag(std::int64_t ms) {
  // Each unit is divided out and its share subtracted before the next: 3723004 gives 1 hour, rest
  // 123004, then 2 minutes, rest 3004, then 3 seconds and 4 milliseconds.
  const std::int64_t hours = ms / 3600000;
  std::int64_t rest = ms - hours * 3600000;
  const std::int64_t minutes = rest / 60000;
  rest -= minutes * 60000;
  const std::int64_t seconds = rest / 1000;
  const std::int64_t millis = rest - seconds * 1000;
  return core::strf("%02lld:%02lld:%02lld.%03lld (ms-since-midnight=%lld)", static_cast<long long>(hours),
                    static_cast<long long>(minutes), static_cast<long long>(seconds), static_cast<long long>(millis),
                    static_cast<long long>(ms));
}

std::int64_t binaryTimeToMsec(const mms::Timestamp& t) {
  // Seconds is widened before the multiplication, so the product is formed in 64 bits. Seconds
  // 3723 with Fraction 4 gives 3723004.
  return static_cast<std::int64_t>(t.Seconds) * 1000 + static_cast<std::int64_t>(t.Fraction);
}

bool IsSelectVariable(std::string_view name) {
  constexpr std::string_view kSuffix = "_SBO";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    // Only ASCII letters are folded, independent of the locale; kSuffix must therefore stay in
    // upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

std::string_view SelectedDevice(std::string_view name) {
  // The 4 is the length of kSuffix in IsSelectVariable and must change with it. The result views
  // the caller's characters, so their storage must outlive it; the bare name "_SBO" yields an
  // empty device.
  return IsSelectVariable(name) ? name.substr(0, name.size() - 4) : name;
}

}  // namespace tase2
