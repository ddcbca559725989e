// Variable access: variable access specifications, Read, Write, InformationReport, access
// results and the data values themselves.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>

#include "asn1ber/ber_primitives.h"
#include "mms/codec_internal.h"

namespace mms {

using detail::Reader;
using detail::Tag;

namespace {

// Number of elements in a run of octets (identifier, length, content each), counted without
// decoding them: lets a list be sized once instead of growing element by element.
std::size_t countElements(core::ByteView octets, std::size_t cap) {
  // Elements with a one-octet identifier and a one-octet length, the usual ones, are stepped
  // over directly; the reader takes over at the first other one.
  const std::uint8_t* p = octets.data();
  const std::uint8_t* const end = p + octets.size();
  std::size_t n = 0;
  while (n < cap && end - p >= 2 && (p[0] & 0x1F) != 0x1F && p[1] < 0x80) {
    p += 2 + std::min<std::size_t>(p[1], static_cast<std::size_t>(end - p) - 2);
    ++n;
  }
  Reader in(core::ByteView(p, static_cast<std::size_t>(end - p)));
  Tag t;
  while (n < cap && in.readTag(t)) {
    std::int64_t len = 0;
    if (!in.readLength(len)) len = 0;
    in.content(len);
    ++n;
  }
  return n;
}

// A positional key order for a keyed structure: positional maps keep their order; explicit
// keys go in ascending byte order, except that keys which are all decimal numbers go in
// numeric order (so a decoded structure of more than ten components keeps its wire order).
std::vector<std::size_t> keyOrder(const StructMap& m) {
  std::vector<std::size_t> order(m.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (m.positional()) return order;
  std::vector<std::string> keys;
  keys.reserve(m.size());
  bool numeric = true;
  for (std::size_t i = 0; i < m.size(); ++i) {
    keys.push_back(m.keyAt(i));
    const std::string& k = keys.back();
    if (k.empty() || k.size() > 18 || (k.size() > 1 && k[0] == '0') ||
        !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      numeric = false;
    }
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (numeric && keys[a].size() != keys[b].size()) return keys[a].size() < keys[b].size();
    return keys[a] < keys[b];
  });
  return order;
}

void writeFloat(asn1ber::ReverseByteArrayOutputStream& os, const DataValue& v) {
  double d = v.FloatVal.value_or(0.0);
  if (v.FloatFormatWidth == 64) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i, bits >>= 8) os.Write(static_cast<std::uint8_t>(bits));
    os.Write(0x0B);
    os.Write(0x09);
  } else {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(d));
    for (int i = 0; i < 4; ++i, bits >>= 8) os.Write(static_cast<std::uint8_t>(bits));
    os.Write(0x08);
    os.Write(0x05);
  }
  os.Write(0x87);
}

float readF32(const std::uint8_t* p) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                              static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
}

double readF64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return std::bit_cast<double>(v);
}

// Sets FloatVal and FloatFormatWidth; false for a content whose width octet contradicts its
// length.
bool readFloat(core::ByteView c, DataValue& out) {
  std::size_t n = c.size();
  if (n < 4) {
    out.FloatVal = 0.0;
    out.FloatFormatWidth = 32;
  } else if (n == 5 && c[0] == 8) {
    out.FloatVal = static_cast<double>(readF32(c.data() + 1));
    out.FloatFormatWidth = 32;
  } else if (n == 9 && c[0] == 11) {
    out.FloatVal = readF64(c.data() + 1);
    out.FloatFormatWidth = 64;
  } else if (n == 4) {
    out.FloatVal = static_cast<double>(readF32(c.data()));
    out.FloatFormatWidth = 32;
  } else if (n == 8) {
    out.FloatVal = readF64(c.data());
    out.FloatFormatWidth = 64;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void EncodeDataValue(asn1ber::ReverseByteArrayOutputStream& os, const DataValue& v) {
  switch (v.Type) {
    case DataType::Boolean: detail::writeBool(os, 0x83, v.BoolVal.value_or(false)); return;
    case DataType::BitString: {
      os.Write(v.BitStringVal.view());
      os.Write(static_cast<std::uint8_t>(v.BitStringUnused >= 0 && v.BitStringUnused <= 7 ? v.BitStringUnused : 0));
      asn1ber::EncodeLength(os, static_cast<std::int64_t>(v.BitStringVal.size() + 1));
      os.Write(0x84);
      return;
    }
    case DataType::Integer: detail::writeInteger(os, 0x85, v.IntVal.value_or(0)); return;
    case DataType::Unsigned:
      detail::writeInteger(os, 0x86, static_cast<std::int64_t>(v.UnsignedVal.value_or(0)));
      return;
    case DataType::FloatingPoint: writeFloat(os, v); return;
    case DataType::OctetString: detail::writePrimitive(os, 0x89, v.OctetStringVal.view()); return;
    case DataType::VisibleString: detail::writeText(os, 0x8A, v.VisibleStringVal); return;
    case DataType::BinaryTime: {
      if (!v.BinaryTimeVal) return;
      std::uint32_t s = v.BinaryTimeVal->Seconds;
      std::uint32_t ms = (s % 60) * 1000 + v.BinaryTimeVal->Fraction;
      const std::uint8_t octets[8] = {0x8C, 0x06, static_cast<std::uint8_t>(s / 3600), static_cast<std::uint8_t>(s % 3600 / 60),
                                      static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms), 0x00, 0x00};
      os.Write(core::ByteView(octets, sizeof octets));
      return;
    }
    case DataType::UtcTime: {
      if (!v.UtcTimeVal) return;
      const UtcTime& u = *v.UtcTimeVal;
      const std::uint8_t octets[10] = {0x91,
                                       0x08,
                                       static_cast<std::uint8_t>(u.Seconds >> 24),
                                       static_cast<std::uint8_t>(u.Seconds >> 16),
                                       static_cast<std::uint8_t>(u.Seconds >> 8),
                                       static_cast<std::uint8_t>(u.Seconds),
                                       static_cast<std::uint8_t>(u.Fraction >> 16),
                                       static_cast<std::uint8_t>(u.Fraction >> 8),
                                       static_cast<std::uint8_t>(u.Fraction),
                                       u.Quality};
      os.Write(core::ByteView(octets, sizeof octets));
      return;
    }
    case DataType::Array: {
      std::size_t mark = os.size();
      for (auto it = v.ArrayVal.rbegin(); it != v.ArrayVal.rend(); ++it) EncodeDataValue(os, *it);
      detail::closeElement(os, mark, 0xA1);
      return;
    }
    case DataType::Structure: {
      std::size_t mark = os.size();
      if (!v.StructFields.empty()) {
        for (auto it = v.StructFields.rbegin(); it != v.StructFields.rend(); ++it) EncodeDataValue(os, it->Value);
      } else {
        std::vector<std::size_t> order = keyOrder(v.StructVal);
        const auto& values = v.StructVal.values();
        for (auto it = order.rbegin(); it != order.rend(); ++it) EncodeDataValue(os, values[*it]);
      }
      detail::closeElement(os, mark, 0xA2);
      return;
    }
    default: return;
  }
}

std::optional<DataValue> DecodeDataValue(core::ByteView octets) {
  Reader in(octets);
  Tag t;
  if (!in.readTag(t)) return std::nullopt;
  detail::DecodeContext ctx;
  DataValue v;
  if (!detail::decodeDataValue(t, in, v, 1, ctx)) return std::nullopt;
  return v;
}

namespace detail {

namespace {

// Clears what an earlier decode may have left in `v` besides its payload, which the caller
// replaces (a payload of the kind decoded again keeps its storage).
void dropQuality(DataValue& v) { v.QualityVal.reset(); }
inline void clearExtras(DataValue& v) {
  v.FloatFormatWidth = 0;
  v.BitStringUnused = 0;
  v.BitStringMaxSize = false;
  if (v.QualityVal) [[unlikely]] dropQuality(v);
}

// Marks `out` as holding a value of `kind` from here on, with what an earlier decode may have
// left besides the payload cleared.
// Walks a vector's entries by pointer while filling them: when `slot` has reached `held` (the
// end of the entries held), appends one, and moves both pointers with the vector's storage.
template <typename T>
inline void slotAt(std::vector<T>& v, T*& slot, T*& held) {
  if (slot != held) [[likely]] return;
  const std::size_t at = static_cast<std::size_t>(slot - v.data());
  v.emplace_back();
  slot = v.data() + at;
  held = std::to_address(v.end());
}

inline void startValue(DataValue& out, DataType kind) {
  if (out.Type != DataType{}) clearExtras(out);
  out.Type = kind;
}

// A four-octet signed number, the common width of integers on the wire.
inline std::int64_t signed32(const std::uint8_t* c) {
  std::uint32_t v;
  std::memcpy(&v, c, 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return static_cast<std::int32_t>(v);
}

// The scalars values are mostly made of (Boolean, BitString, Integer, Unsigned and a
// single-precision FloatingPoint), given the identifier `tag` and the `n` content octets at `c`
// of an element with a one-octet length: read straight into `out`, whose payload is
// overwritten in place when it holds the same kind. Anything else is left unread (false) for
// decodeDataValue, which gives the same result for these elements. The caller has checked the
// nesting depth and the value count, and moves past the element and counts it.
[[gnu::always_inline]] inline bool decodeCommonScalar(std::uint8_t tag, const std::uint8_t* c, std::size_t n,
                                                     DataValue& out) {
  // The two most frequent first, by themselves: cheaper than a jump table over all five.
  if (tag == 0x87) {
    if (n != 5 || c[0] != 8) return false;
    startValue(out, DataType::FloatingPoint);
    out.FloatVal = static_cast<double>(readF32(c + 1));
    out.FloatFormatWidth = 32;
    return true;
  }
  if (tag == 0x85) {
    startValue(out, DataType::Integer);
    out.IntVal = n == 4 ? signed32(c) : signedInt(core::ByteView(c, n));
    return true;
  }
  switch (tag) {
    case 0x84:
      if (n == 0 || c[0] > 7 || (c[0] != 0 && n == 1)) return false;
      startValue(out, DataType::BitString);
      out.BitStringUnused = c[0];
      // One octet of bits (flags) is by far the most common: a copy of known length.
      if (n == 2) {
        out.BitStringVal.assign(c + 1, 1);
      } else {
        out.BitStringVal.assign(c + 1, n - 1);
      }
      return true;
    case 0x83:
      startValue(out, DataType::Boolean);
      out.BoolVal = n != 0 && c[0] != 0;
      return true;
    case 0x86:
      startValue(out, DataType::Unsigned);
      out.UnsignedVal = static_cast<std::uint64_t>(n == 4 ? signed32(c) : signedInt(core::ByteView(c, n)));
      return true;
    default: return false;
  }
}

// The element at `p` (before `end`) that the scalar path did not take, through decodeDataValue
// into `slot`: 1 when it decoded, 0 when it was left out, -1 when its identifier cannot be read.
// Moves `p` past what it read.
int decodeOther(const std::uint8_t*& p, const std::uint8_t* end, DataValue& slot, int depth, DecodeContext& ctx) {
  Reader items(core::ByteView(p, static_cast<std::size_t>(end - p)));
  Tag e;
  if (!items.readTag(e)) return -1;
  const bool ok = decodeDataValue(e, items, slot, depth, ctx);
  p = items.rest().data();
  return ok ? 1 : 0;
}

// Decodes the elements of `c`, the components of a value at `depth`, into `list` from its first
// entry on, reusing the entries it holds, and drops the entries left over. Elements that do not
// decode are left out. `Checked`: whether the scalar path tests the nesting depth and the value
// count; it need not when the components may nest deeper and more values are left than `c` has
// octets (every value takes at least its identifier octet).
template <bool Checked>
void decodeComponentsOf(core::ByteView c, std::vector<DataValue>& list, int depth, DecodeContext& ctx) {
  if (list.empty()) list.reserve(countElements(c, ctx.valuesLeft));
  const std::uint8_t* p = c.data();
  const std::uint8_t* const end = p + c.size();
  DataValue* slot = list.data();
  DataValue* held = std::to_address(list.end());
  // The value count in a register while the scalars are read (the stores into the values
  // could otherwise alias it); ctx has it whenever anything else runs.
  const bool scalars = !Checked || depth + 1 <= kMaxNestingDepth;
  std::size_t valuesLeft = ctx.valuesLeft;
  while (p != end) {
    slotAt(list, slot, held);
    // A scalar with a one-octet length that fits in what is left.
    const std::size_t left = static_cast<std::size_t>(end - p);
    if ((!Checked || (scalars && valuesLeft != 0)) && left >= 2) {
      const std::size_t len = p[1];
      if (len < 0x80 && len <= left - 2 && decodeCommonScalar(p[0], p + 2, len, *slot)) {
        p += 2 + len;
        --valuesLeft;
        ++slot;
        continue;
      }
    }
    ctx.valuesLeft = valuesLeft;
    const int got = decodeOther(p, end, *slot, depth + 1, ctx);
    valuesLeft = ctx.valuesLeft;
    if (got < 0) break;
    slot += got;
  }
  ctx.valuesLeft = valuesLeft;
  if (slot != held) list.erase(list.begin() + (slot - list.data()), list.end());
}

void decodeComponents(core::ByteView c, std::vector<DataValue>& list, int depth, DecodeContext& ctx) {
  if (depth + 1 <= kMaxNestingDepth && ctx.valuesLeft > c.size()) {
    decodeComponentsOf<false>(c, list, depth, ctx);
  } else {
    decodeComponentsOf<true>(c, list, depth, ctx);
  }
}

// An Array (0xA1) or Structure (0xA2) at `depth` with content `c` into `out`, whose extras the
// caller has cleared.
inline void decodeConstructed(std::uint8_t tag, core::ByteView c, DataValue& out, int depth, DecodeContext& ctx) {
  --ctx.valuesLeft;
  if (tag == 0xA1) {
    out.Type = DataType::Array;
    decodeComponents(c, out.ArrayVal.ref(), depth, ctx);
  } else {
    out.Type = DataType::Structure;
    // Decoded structures have positional keys; a map with keys of its own starts afresh.
    StructMap& fields = out.StructVal.ref();
    if (!fields.positional()) fields.clear();
    decodeComponents(c, fields.values(), depth, ctx);
  }
}

}  // namespace

bool decodeDataValue(const Tag& t, Reader& in, DataValue& out, int depth, DecodeContext& ctx) {
  std::int64_t len = 0;
  if (!in.readLength(len)) len = 0;
  core::ByteView c = in.content(len);
  if (t.high || depth > kMaxNestingDepth || ctx.valuesLeft == 0) return false;
  if (out.Type != DataType{}) clearExtras(out);
  switch (t.first) {
    case 0x83:
      out.Type = DataType::Boolean;
      out.BoolVal = !c.empty() && c[0] != 0;
      break;
    case 0x84:
      out.Type = DataType::BitString;
      if (c.empty()) {
        out.ClearPayload();
      } else {
        // More unused bits than an octet has, or unused bits without any bits, is not a
        // bit string.
        if (c[0] > 7 || (c[0] != 0 && c.size() == 1)) return false;
        out.BitStringUnused = c[0];
        out.BitStringVal.assign(c.data() + 1, c.size() - 1);
      }
      break;
    case 0x85:
      out.Type = DataType::Integer;
      out.IntVal = signedInt(c);
      break;
    case 0x86:
      out.Type = DataType::Unsigned;
      out.UnsignedVal = static_cast<std::uint64_t>(signedInt(c));
      break;
    case 0x87:
      out.Type = DataType::FloatingPoint;
      if (!readFloat(c, out)) return false;
      break;
    case 0x89:
      out.Type = DataType::OctetString;
      out.OctetStringVal.assign(c.data(), c.size());
      break;
    case 0x8A:
      out.Type = DataType::VisibleString;
      out.VisibleStringVal.assign(reinterpret_cast<const char*>(c.data()), c.size());
      break;
    case 0x8C:
      out.Type = DataType::BinaryTime;
      out.ClearPayload();
      if (c.size() >= 4) {
        std::uint32_t t16 = static_cast<std::uint32_t>(c[2]) << 8 | c[3];
        out.BinaryTimeVal = Timestamp{static_cast<std::uint32_t>(c[0]) * 3600 + static_cast<std::uint32_t>(c[1]) * 60 + t16 / 1000,
                                      t16 % 1000, true};
      }
      break;
    case 0x91:
      // Eight octets: seconds (4), fraction of the second (3), time quality (1).
      out.Type = DataType::UtcTime;
      out.ClearPayload();
      if (c.size() == 8) {
        out.UtcTimeVal = UtcTime{static_cast<std::uint32_t>(c[0]) << 24 | static_cast<std::uint32_t>(c[1]) << 16 |
                                     static_cast<std::uint32_t>(c[2]) << 8 | c[3],
                                 static_cast<std::uint32_t>(c[4]) << 16 | static_cast<std::uint32_t>(c[5]) << 8 | c[6],
                                 c[7]};
      }
      break;
    case 0xA1:
    case 0xA2: decodeConstructed(t.first, c, out, depth, ctx); return true;
    default: return false;
  }
  --ctx.valuesLeft;
  return true;
}

void decodeAccessResults(Reader& in, DecodeContext& ctx, std::vector<AccessResult>& out) {
  if (out.empty()) out.reserve(countElements(in.rest(), ctx.valuesLeft));
  AccessResult* r = out.data();
  AccessResult* held = std::to_address(out.end());
  Tag t;
  while (ctx.valuesLeft > 0 && !in.empty()) {
    slotAt(out, r, held);
    // A report's members are mostly structures with a one-octet length: their components are
    // decoded here without going through decodeDataValue, with the same result.
    const core::ByteView rest = in.rest();
    if (rest.size() >= 2 && rest[0] == 0xA2) {
      const std::size_t len = rest[1];
      if (len < 0x80 && len <= rest.size() - 2) {
        if (r->Failure) r->Failure.reset();
        DataValue& v = r->Success ? *r->Success : r->Success.emplace();
        in.advance(2 + len);
        if (v.Type != DataType{}) clearExtras(v);
        decodeConstructed(0xA2, core::ByteView(rest.data() + 2, len), v, 1, ctx);
        ++r;
        continue;
      }
    }
    if (!in.readTag(t)) break;
    AccessResult& cur = *r++;
    if (t.is(0x80)) {
      std::int64_t len = 0;
      if (!in.readLength(len)) len = 0;
      core::ByteView c = in.content(len);
      cur.Success.reset();
      cur.Failure = DataAccessError{0, c.empty() ? 0 : c[0]};
      --ctx.valuesLeft;
    } else {
      cur.Failure.reset();
      if (!cur.Success) cur.Success.emplace();
      if (!decodeDataValue(t, in, *cur.Success, 1, ctx)) cur.Success.reset();
    }
  }
  if (r != held) out.erase(out.begin() + (r - out.data()), out.end());
}

namespace {

// Depth first, the first context-specific primitive element with a non-empty printable
// content (an alternate access names its component this way).
std::optional<std::string> findComponentName(core::ByteView octets, int depth) {
  if (depth > kMaxNestingDepth) return std::nullopt;
  Reader in(octets);
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (t.contextPrimitive()) {
      if (!c.empty() && std::all_of(c.begin(), c.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; })) {
        return text(c);
      }
    } else if (t.constructed()) {
      if (auto name = findComponentName(c, depth + 1)) return name;
    }
  }
  return std::nullopt;
}

bool printable(core::ByteView c) {
  return !c.empty() && std::all_of(c.begin(), c.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

// Fills `spec` (fresh) from the content of a SEQUENCE; false when it names no variable.
bool variableSpecSequence(core::ByteView content, VariableSpec& spec) {
  bool named = false;
  Reader in(content);
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (!named && t.is(0xA0)) {
      if (objectNameInRunInto(c, spec.Name)) {
        spec.Domain = spec.Name.Domain;
        named = true;
        continue;
      }
      spec.Name = ObjectRef{};
    }
    if (t.contextPrimitive()) {
      if (printable(c)) spec.ComponentName = text(c);
    } else if (auto comp = findComponentName(c, 1)) {
      spec.ComponentName = *comp;
    }
  }
  return !(spec.Name.Domain.empty() && spec.Name.Item.empty());
}

std::optional<VariableSpec> variableSpecSequence(core::ByteView content) {
  VariableSpec spec;
  if (!variableSpecSequence(content, spec)) return std::nullopt;
  return spec;
}

// One variable specification from the reader, a SEQUENCE or a bare object name, into `spec`
// (fresh).
bool variableSpec(Reader& in, VariableSpec& spec) {
  Tag t;
  core::ByteView c;
  if (!in.readTag(t)) return false;
  std::int64_t len = 0;
  if (!in.readLength(len)) len = 0;
  c = in.content(len);
  if (t.is(0x30)) return variableSpecSequence(c, spec);
  if (!objectNameInto(t, c, spec.Name)) return false;
  spec.Domain = spec.Name.Domain;
  return true;
}

// The first eight octets at `p` as one number, the first octet in the low bits.
inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The shape nearly every report and read names its variables in: SEQUENCE { name [0] {
// domain-specific [1] { domain, item } } } with short lengths, a non-empty item and nothing else.
// Read straight into `spec` and true; false (nothing read) for any other shape, which the general
// walk below takes.
bool plainDomainVariable(const std::uint8_t*& at, const std::uint8_t* end, VariableSpec& spec) {
  const std::size_t size = static_cast<std::size_t>(end - at);
  if (size < 12) return false;
  const std::uint8_t* r = at;
  // 30 L A0 L-2 A1 L-4 1A D: the identifiers and the three nested lengths in one comparison
  // (the lengths as one multiple of L less what each encloses).
  const std::uint64_t head = load8(r);
  const std::uint64_t all = head >> 8 & 0xFF, domain = head >> 56;
  const std::uint64_t expected =
      0x001A'00A1'00A0'0030 + all * 0x0000'0100'0100'0100 - 0x0000'0400'0200'0000;
  // With all > domain + 8 (so at least 9) the lengths above did not borrow, and a length below
  // 0x80 is a one-octet length; the item then has what is left, at least one character.
  if ((head & 0x00FF'FFFF'FFFF'FFFF) != expected || all >= 0x80 || all <= domain + 8 || size < all + 2) return false;
  const std::size_t item = all - domain - 8;
  const std::uint8_t* const itemAt = r + 8 + domain;  // the item's identifier
  if (itemAt[0] != 0x1A || itemAt[1] != item) return false;
  const auto* d = reinterpret_cast<const char*>(r + 8);
  const auto* i = reinterpret_cast<const char*>(itemAt + 2);
  // Into the strings of the entry decoded here before, in place where the lengths match.
  setText(spec.Name.Domain, d, domain);
  setText(spec.Domain, d, domain);
  setText(spec.Name.Item, i, item);
  if (!spec.ComponentName.empty()) spec.ComponentName.clear();
  at = r + all + 2;
  return true;
}

// The variable specifications of `octets` into `out` from entry `from` on, reusing the
// entries it holds there and dropping the ones left over.
void variableSpecList(core::ByteView octets, std::vector<VariableSpec>& out, std::size_t from) {
  if (out.size() <= from) out.reserve(from + countElements(octets, kMaxDecodedValues));
  const std::uint8_t* p = octets.data();
  const std::uint8_t* const end = p + octets.size();
  VariableSpec* s = out.data() + from;
  VariableSpec* held = std::to_address(out.end());
  while (p < end) {
    slotAt(out, s, held);
    if (plainDomainVariable(p, end, *s)) {
      ++s;
      continue;
    }
    s->Name.Domain.clear();
    s->Name.Item.clear();
    s->Domain.clear();
    s->ComponentName.clear();
    Reader in(core::ByteView(p, static_cast<std::size_t>(end - p)));
    const bool named = variableSpec(in, *s);
    p = in.rest().data();
    if (!named) break;
    ++s;
  }
  out.erase(out.begin() + (s - out.data()), out.end());
}

core::Error tagError(core::ByteView rest) {
  core::Cursor cur(rest);
  asn1ber::BerTag tag;
  auto r = tag.Decode(cur);
  if (!r) return r.error();
  return core::Error("unreadable identifier", core::ErrorKind::Malformed);
}

}  // namespace

VariableAccessSpecification decodeVariableAccessSpecification(core::ByteView octets) {
  VariableAccessSpecification spec;
  Reader in(octets);
  Tag t;
  core::ByteView c;
  while (in.readElement(t, c)) {
    if (t.is(0xA0)) {
      variableSpecList(c, spec.ListOfVariable, spec.ListOfVariable.size());
    } else if (t.is(0xA1)) {
      spec.VariableListName = objectNameInRun(c).value_or(ObjectRef{});
      break;
    } else if (t.is(0x30)) {
      if (auto v = variableSpecSequence(c)) spec.ListOfVariable.push_back(std::move(*v));
    } else if (auto name = objectNameFrom(t, c)) {
      spec.ListOfVariable.push_back(VariableSpec{*name, name->Domain, ""});
    }
  }
  return spec;
}

void encodeVariableAccessSpecification(ReverseByteArrayOutputStream& os, const VariableAccessSpecification* s) {
  if (s == nullptr) return;
  std::size_t mark = os.size();
  if (s->VariableListName) {
    EncodeObjectName(os, s->VariableListName->Domain, s->VariableListName->Item);
    closeElement(os, mark, 0xA1);
    return;
  }
  for (auto it = s->ListOfVariable.rbegin(); it != s->ListOfVariable.rend(); ++it) {
    std::size_t entry = os.size();
    EncodeObjectName(os, it->Domain, it->Name.Item);
    closeElement(os, entry, 0xA0);
    closeElement(os, entry, 0x30);
  }
  closeElement(os, mark, 0xA0);
}

namespace {
const VariableAccessSpecification* ptr(const std::optional<VariableAccessSpecification>& s) {
  return s ? &*s : nullptr;
}

void encodeResults(ReverseByteArrayOutputStream& os, const std::vector<AccessResult>& results) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->Failure) {
      writeInteger(os, 0x80, it->Failure->ErrorCode);
    } else if (it->Success) {
      EncodeDataValue(os, *it->Success);
    }
  }
}
}  // namespace

void encodeReadRequest(ReverseByteArrayOutputStream& os, const ReadRequest& r) {
  std::size_t mark = os.size();
  encodeVariableAccessSpecification(os, ptr(r.VariableAccessSpecification));
  closeElement(os, mark, 0xA1);
  if (r.SpecificationWithResult) writeBool(os, 0x80, true);
}

void encodeWriteRequest(ReverseByteArrayOutputStream& os, const WriteRequest& r) {
  std::size_t mark = os.size();
  for (auto it = r.ListOfData.rbegin(); it != r.ListOfData.rend(); ++it) EncodeDataValue(os, *it);
  closeElement(os, mark, 0xA0);
  encodeVariableAccessSpecification(os, ptr(r.VariableAccessSpecification));
}

ReadResponse decodeReadResponse(Reader& in, DecodeContext& ctx) {
  ReadResponse resp;
  Tag t;
  std::int64_t len = 0;
  while (in.readTag(t) && in.readLength(len)) {
    if (t.is(0xA0)) {
      resp.VariableAccessSpecification = decodeVariableAccessSpecification(in.content(len));
    } else if (t.is(0xA1)) {
      Reader results(in.content(len));
      std::vector<AccessResult> got;
      decodeAccessResults(results, ctx, got);
      if (resp.ListOfAccessResult.empty()) {
        resp.ListOfAccessResult = std::move(got);
      } else {
        for (auto& r : got) resp.ListOfAccessResult.push_back(std::move(r));
      }
    }
  }
  return resp;
}

WriteResponse decodeWriteResponse(Reader& in, DecodeContext& ctx) {
  WriteResponse resp;
  Tag t;
  while (ctx.valuesLeft > 0 && in.readTag(t)) {
    if (t.is(0x80)) {
      std::int64_t len = 0;
      if (!in.readLength(len)) len = 0;
      resp.Results.emplace_back(DataAccessError{0, static_cast<int>(signedInt(in.content(len)))});
      --ctx.valuesLeft;
    } else if (t.is(0x81)) {
      std::int64_t len = 0;
      if (!in.readLength(len)) len = 0;
      in.content(len);
      resp.Results.emplace_back(DataValue{});
      --ctx.valuesLeft;
    } else {
      DataValue v;
      if (decodeDataValue(t, in, v, 1, ctx)) resp.Results.emplace_back(std::move(v));
    }
  }
  return resp;
}

core::Status decodeInformationReport(Reader& in, DecodeContext& ctx, InformationReport& report) {
  auto noResults = [&] {
    report.ListOfAccessResult.clear();
    return core::Status{};
  };
  auto nothing = [&] {
    report.VariableAccessSpecification.reset();
    return noResults();
  };
  if (in.empty()) return nothing();
  Tag t;
  core::ByteView rest = in.rest();
  if (!in.readTag(t)) return core::fail(tagError(rest));  // the caller empties the PDU
  std::int64_t len = 0;
  if (!in.readLength(len)) len = 0;
  if (!t.is(0xA0)) return nothing();
  Reader body(in.content(len));
  Tag first;
  core::ByteView c;
  if (!body.readTag(first)) return nothing();
  if (!body.readLength(len)) len = 0;
  c = body.content(len);
  VariableAccessSpecification& spec =
      report.VariableAccessSpecification ? *report.VariableAccessSpecification : report.VariableAccessSpecification.emplace();
  spec.VariableListName.reset();
  if (first.is(0xA0)) {
    variableSpecList(c, spec.ListOfVariable, 0);
  } else {
    spec.ListOfVariable.clear();
    if (first.is(0xA1)) {
      if (auto name = objectNameInRun(c)) spec.VariableListName = *name;
    }
  }
  Tag second;
  if (!body.readTag(second)) return noResults();
  if (!body.readLength(len)) len = 0;
  if (!second.is(0xA0) && !second.is(0xA1)) return noResults();
  Reader results(body.content(len));
  decodeAccessResults(results, ctx, report.ListOfAccessResult);
  return {};
}

ReadRequest decodeReadRequest(Reader& in) {
  ReadRequest req;
  Tag t;
  std::int64_t len = 0;
  if (!in.readTag(t) || !in.readLength(len)) return req;
  if (t.is(0x80)) {
    core::ByteView c = in.content(len);
    req.SpecificationWithResult = !c.empty() && c[0] != 0;
    if (!in.readTag(t) || !in.readLength(len)) return req;
  }
  if (t.is(0xA1)) req.VariableAccessSpecification = decodeVariableAccessSpecification(in.content(len));
  return req;
}

WriteRequest decodeWriteRequest(Reader& in, DecodeContext& ctx) {
  WriteRequest req;
  Tag t;
  std::int64_t len = 0;
  if (!in.readTag(t) || !in.readLength(len)) return req;
  if (t.is(0xA0)) {
    req.VariableAccessSpecification = decodeVariableAccessSpecification(in.content(len));
  } else if (t.is(0xA1)) {
    // A named variable list instead of a list of variables.
    VariableAccessSpecification& spec = req.VariableAccessSpecification.emplace();
    spec.VariableListName = objectNameInRun(in.content(len)).value_or(ObjectRef{});
  }
  if (!in.readTag(t) || !(t.is(0xA0) || t.is(0xA1))) return req;
  if (!in.readLength(len)) return req;
  Reader data(in.content(len));
  Tag e;
  while (ctx.valuesLeft > 0 && data.readTag(e)) {
    DataValue v;
    if (decodeDataValue(e, data, v, 1, ctx)) req.ListOfData.push_back(std::move(v));
  }
  return req;
}

void encodeReadResponse(ReverseByteArrayOutputStream& os, const ReadResponse& r) {
  std::size_t mark = os.size();
  encodeResults(os, r.ListOfAccessResult);
  closeElement(os, mark, 0xA1);
  if (r.VariableAccessSpecification) {
    std::size_t spec = os.size();
    encodeVariableAccessSpecification(os, &*r.VariableAccessSpecification);
    closeElement(os, spec, 0xA0);
  }
}

void encodeWriteResponse(ReverseByteArrayOutputStream& os, const WriteResponse& r) {
  for (auto it = r.Results.rbegin(); it != r.Results.rend(); ++it) {
    if (std::holds_alternative<std::monostate>(*it)) {
      const std::uint8_t denied[] = {0x80, 0x01, 0x03};
      os.Write(core::ByteView(denied, sizeof denied));
    } else if (const auto* err = std::get_if<DataAccessError>(&*it)) {
      writeInteger(os, 0x80, err->ErrorCode);
    } else {
      os.Write(0x00);
      os.Write(0x81);
    }
  }
}

void encodeInformationReport(ReverseByteArrayOutputStream& os, const InformationReport& r) {
  std::size_t mark = os.size();
  encodeResults(os, r.ListOfAccessResult);
  closeElement(os, mark, 0xA0);
  encodeVariableAccessSpecification(os, ptr(r.VariableAccessSpecification));
}

}  // namespace detail
}  // namespace mms
