// The tolerant element reader of the BER walks: identifiers, lengths and contents read forward
// over a span, never past its end, with failures as plain false (a walk only needs to know that
// something could not be read). The nesting limit every BER decoder of the project applies is
// here too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "asn1ber/ber.h"
#include "core/bytes.h"

namespace asn1ber {

// Deepest nesting of constructed elements any decoder descends into (presentation, ACSE and
// MMS alike). Legitimate PDUs nest about ten levels; anything deeper does not decode.
inline constexpr int kMaxNestingDepth = 64;

// One identifier. A high-form identifier (tag number above 30) never equals a single-octet
// identifier we dispatch on.
struct Tag {
  std::uint8_t first = 0;
  std::uint32_t number = 0;
  bool high = false;

  bool is(std::uint8_t octet) const { return !high && first == octet; }
  int cls() const { return first >> 6; }
  bool constructed() const { return (first & 0x20) != 0; }
  bool contextPrimitive() const { return cls() == kClassContext && !constructed(); }
  // "BerTag[class=%d, primitive=%d, number=%d]".
  std::string String() const;
};

// Reads forward over a span and never past its end. Failures are plain false: the tolerant
// walks only need to know that something could not be read.
class Reader {
 public:
  Reader() = default;
  explicit Reader(core::ByteView v) : p_(v.data()), end_(v.data() + v.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ >= end_; }
  core::ByteView rest() const { return core::ByteView(p_, remaining()); }

  bool readByte(std::uint8_t& b) {
    if (p_ >= end_) return false;
    b = *p_++;
    return true;
  }

  bool readTag(Tag& t) {
    if (p_ >= end_) return false;
    t.first = *p_++;
    t.high = false;
    t.number = t.first & 0x1F;
    if (t.number != 0x1F) return true;
    return readHighTag(t);
  }

  // The indefinite form gives -1. Fails at the end of input and for more than four
  // long-form octets.
  bool readLength(std::int64_t& len) {
    if (p_ >= end_) return false;
    std::uint8_t b = *p_++;
    if (b < 0x80) {
      len = b;
      return true;
    }
    if (b == 0x80) {
      len = -1;
      return true;
    }
    int n = b & 0x7F;
    if (n > 4 || remaining() < static_cast<std::size_t>(n)) return false;
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | *p_++;
    len = v;
    return true;
  }

  // The declared number of octets, cut to what remains (a negative length takes the rest).
  core::ByteView content(std::int64_t len) {
    std::size_t n = remaining();
    if (len >= 0 && static_cast<std::uint64_t>(len) < n) n = static_cast<std::size_t>(len);
    core::ByteView v(p_, n);
    p_ += n;
    return v;
  }

  void skip(std::size_t n) { p_ += std::min(n, remaining()); }
  // Moves past n octets the caller has seen are there (n <= remaining()).
  void advance(std::size_t n) { p_ += n; }

  // Runs a decoder written for core::Cursor (the strict one of asn1ber/ber.h) at this position
  // and moves past what it read.
  template <typename F>
  auto decodeWith(F&& decode) {
    core::Cursor cur(rest());
    auto r = decode(cur);
    skip(cur.pos());
    return r;
  }

  // Identifier, length and content; false when the identifier or the length cannot be read.
  bool readElement(Tag& t, core::ByteView& c) {
    std::int64_t len = 0;
    if (!readTag(t) || !readLength(len)) return false;
    c = content(len);
    return true;
  }

 private:
  bool readHighTag(Tag& t);

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// A signed big-endian number of any length (only the low 64 bits survive); empty is 0.
inline std::int64_t signedInt(core::ByteView c) {
  const std::size_t n = c.size();
  if (n >= 4 && n <= 8) {
    // Two four-octet reads that overlap for fewer than eight octets (the octets they share land
    // on the same bits), then the sign extended from the top octet.
    std::uint32_t hi, lo;
    std::memcpy(&hi, c.data(), 4);
    std::memcpy(&lo, c.data() + n - 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      hi = std::byteswap(hi);
      lo = std::byteswap(lo);
    }
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    const std::uint64_t v = (std::uint64_t{hi} << (8 * (n - 4))) | lo;
    return static_cast<std::int64_t>(v << shift) >> shift;
  }
  if (n == 0) return 0;
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : c) v = v << 8 | b;
  return static_cast<std::int64_t>(v);
}

}  // namespace asn1ber
