/*
 * Builds elements front to back and takes received ones apart again. The writers work out the size
 * of the length field first, then emit tag, length and content. On the reading side readTLV checks
 * one element and reports where the next begins; the loops and the recursive walk advance only by
 * that position. Values are views into the caller's data, which must outlive them.
 */
#include "asn1ber/tlv.h"

#include "asn1ber/reader.h"

namespace asn1ber {

namespace {

using core::Bytes;
using core::ByteView;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Returns true only when visit asked to stop, and that answer passes up through every level. A
// malformed element gives false, so the parent level carries on with its next element.
bool walkLevel(ByteView data, const std::function<bool(std::uint8_t, ByteView)>& visit, int depth) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto tlv = readTLV(data, pos);
    if (!tlv) return false;
    if (visit(tlv->tag, tlv->value)) return true;
    // Top-level elements have depth 0, so those at depth 63 are still visited but not opened,
    // which bounds the recursion.
    if ((tlv->tag & 0x20) != 0 && depth + 1 < kMaxNestingDepth && walkLevel(tlv->value, visit, depth + 1)) return true;
    pos = tlv->next;
  }
  return false;
}

}  // namespace

std::size_t berLengthSize(std::size_t n) {
  if (n < 0x80) return 1;
  std::size_t octets = 0;
  for (std::size_t v = n; v != 0; v >>= 8) ++octets;
  return 1 + octets;
}

std::size_t putBERLength(std::uint8_t* out, std::size_t n) {
  if (n < 0x80) {
    out[0] = static_cast<std::uint8_t>(n);
    return 1;
  }
  // For n = 300 two octets are needed, giving 82 01 2C.
  const std::size_t octets = berLengthSize(n) - 1;
  out[0] = static_cast<std::uint8_t>(0x80 | octets);
  for (std::size_t i = 0; i < octets; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * (octets - 1 - i)));
  return 1 + octets;
}

void appendBERLength(Bytes& out, std::size_t n) {
  std::uint8_t l[1 + sizeof(std::size_t)];
  const std::size_t k = putBERLength(l, n);
  out.insert(out.end(), l, l + k);
}

Bytes encodeTLV(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(1 + berLengthSize(content.size()) + content.size());
  out.push_back(tag);
  appendBERLength(out, content.size());
  append(out, content);
  return out;
}

std::size_t putBERInteger(std::uint8_t* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // -129 does not fit one octet and becomes FF 7F; 40000 skips the three-octet form and becomes 00
  // 00 9C 40.
  const std::size_t octets = v >= -128 && v <= 127 ? 1 : v >= -32768 && v <= 32767 ? 2 : 4;
  out[0] = 0x02;
  out[1] = static_cast<std::uint8_t>(octets);
  for (std::size_t i = 0; i < octets; ++i) out[2 + i] = static_cast<std::uint8_t>(u >> (8 * (octets - 1 - i)));
  return 2 + octets;
}

Bytes encodeBERInteger(std::int32_t v) {
  std::uint8_t b[kMaxBERInteger];
  return Bytes(b, b + putBERInteger(b, v));
}

Bytes buildOIDBytes(std::span<const std::uint64_t> arcs) {
  if (arcs.size() < 2) return {};
  Bytes content;
  auto subidentifier = [&](std::uint64_t v) {
    // 64 bits in groups of seven need at most ten.
    std::uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n-- > 0) content.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
  };
  // The first two arcs share one subidentifier: 2.999 gives 1079, whose groups 37 and 08 are
  // written in reverse as 88 37.
  subidentifier(40 * arcs[0] + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) subidentifier(arcs[i]);
  return encodeTLV(0x06, content);
}

std::optional<TLV> readTLV(ByteView data, std::size_t pos) {
  // Testing pos first keeps the subtraction from wrapping below zero.
  if (pos > data.size() || data.size() - pos < 2) return std::nullopt;
  Reader in(data.subspan(pos));
  TLV tlv;
  std::int64_t len = 0;
  // A single identifier octet; an indefinite length does not read here.
  if (!in.readByte(tlv.tag) || !in.readLength(len) || len < 0 || static_cast<std::uint64_t>(len) > in.remaining())
    return std::nullopt;
  // The reader shares its end with data, so this is an absolute position: a two-octet header at 3
  // in 10 octets leaves 5 and gives 5.
  const std::size_t at = data.size() - in.remaining();
  tlv.value = data.subspan(at, static_cast<std::size_t>(len));
  tlv.next = at + static_cast<std::size_t>(len);
  return tlv;
}

void eachTLV(ByteView data, const std::function<void(std::uint8_t, ByteView)>& visit) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto tlv = readTLV(data, pos);
    if (!tlv) return;
    visit(tlv->tag, tlv->value);
    pos = tlv->next;
  }
}

bool walkTLV(ByteView data, const std::function<bool(std::uint8_t, ByteView)>& visit) {
  return walkLevel(data, visit, 0);
}

std::optional<ByteView> findChild(ByteView data, std::uint8_t tag) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto tlv = readTLV(data, pos);
    if (!tlv) break;
    if (tlv->tag == tag) return tlv->value;
    pos = tlv->next;
  }
  return std::nullopt;
}

std::optional<std::int64_t> decodeBERInteger(ByteView content) {
  // signedInt would take empty content as 0 and drop high octets beyond eight, so both are refused
  // beforehand.
  if (content.empty() || content.size() > 8) return std::nullopt;
  return signedInt(content);
}

std::optional<OIDArcs> decodeOID(ByteView content) {
  if (content.empty()) return std::nullopt;
  OIDArcs arcs;
  std::uint64_t v = 0;
  int groups = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (groups >= 9 && (v >> 57) != 0) return std::nullopt;  // would not fit 64 bits
    v = v << 7 | (content[i] & 0x7F);
    ++groups;
    if ((content[i] & 0x80) != 0) continue;
    if (arcs.empty()) {
      // Undoes the merging of the first two arcs: 1079 is at least 80, so it splits into 2 and
      // 999.
      std::uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(v - 40 * first);
    } else {
      arcs.push_back(v);
    }
    v = 0;
    groups = 0;
  }
  if (groups != 0) return std::nullopt;
  return arcs;
}

core::Result<std::int64_t> readBERLength(core::Cursor& c) {
  BerLength l;
  if (auto st = l.Decode(c); !st) return core::fail(st.error());
  return l.Val;
}

}  // namespace asn1ber
