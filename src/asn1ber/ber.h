// BER building blocks: identifier octets, length octets, the opaque value, the bounded copy
// out of an input cursor, and the back-to-front output buffer every encoder writes into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace asn1ber {

// Tag classes (the two top bits of the first identifier octet).
inline constexpr int kClassUniversal = 0;
inline constexpr int kClassApplication = 1;
inline constexpr int kClassContext = 2;
inline constexpr int kClassPrivate = 3;
// Values of BerTag::Primitive (the constructed bit).
inline constexpr int kPrimitive = 0;
inline constexpr int kConstructed = 1;

// An output buffer filled from its end towards its start, so that an element's length is
// known when its length octets are written. Bytes written occupy Buffer[Index+1 ..]. When a
// write needs more room than is free, the buffer doubles (as often as needed), the old
// contents moving to the upper half.
class ReverseByteArrayOutputStream {
 public:
  // Throws std::logic_error("buffer size may not be <= 0") for a size of 0 or less.
  explicit ReverseByteArrayOutputStream(std::ptrdiff_t size);

  void Write(std::uint8_t b) {
    if (Index < 0) resize(1);
    Buffer[static_cast<std::size_t>(Index--)] = b;
  }
  // Prepends the octets (they keep their order).
  void Write(core::ByteView bytes);
  // The encoded octets (a copy).
  core::Bytes GetArray() const;
  // A view of the encoded octets.
  core::ByteView view() const {
    return core::ByteView(Buffer.data() + (Index + 1), Buffer.size() - static_cast<std::size_t>(Index + 1));
  }
  // Number of octets written so far.
  std::size_t size() const { return Buffer.size() - static_cast<std::size_t>(Index + 1); }
  // Forgets what was written and keeps the buffer, for the next encoding.
  void Clear() { Index = static_cast<std::ptrdiff_t>(Buffer.size()) - 1; }

  core::Bytes Buffer;
  std::ptrdiff_t Index = 0;

 private:
  // Doubles the buffer until at least `need` positions are free.
  void resize(std::size_t need);
};

// An identifier: class, constructed bit and number, with its octets in TagBytes.
struct BerTag {
  int TagClass = 0;
  int Primitive = 0;  // 0 primitive, 1 constructed
  std::uint32_t TagNumber = 0;
  core::Bytes TagBytes;

  BerTag() = default;
  BerTag(int tagClass, int primitive, std::uint32_t number);

  // Computes TagBytes from the fields.
  void code();
  // Reads identifier octets into the fields; returns the octets read.
  core::Result<int> Decode(core::Cursor& in);
  // Reads as many octets as TagBytes holds and requires them to equal it.
  core::Result<int> DecodeAndCheck(core::Cursor& in) const;
  // Writes TagBytes in front of the stream; returns the octets written.
  int Encode(ReverseByteArrayOutputStream& os) const;
  // "BerTag[class=%d, primitive=%d, number=%d]".
  std::string String() const;
  bool operator==(const BerTag& o) const {
    return TagClass == o.TagClass && Primitive == o.Primitive && TagNumber == o.TagNumber;
  }
};

// A length; -1 stands for the indefinite form.
struct BerLength {
  std::int64_t Val = 0;
  // Reads length octets (at most 4 long-form octets); returns the octets read.
  core::Result<int> Decode(core::Cursor& in);
};

// Writes length octets for n (n < 0: the indefinite form) in front; returns the octets written.
int EncodeLength(ReverseByteArrayOutputStream& os, std::int64_t n);

// Copies min(dst.size(), remaining) octets and advances the cursor. Fails only when nothing
// remains and dst is not empty; the rest of a short copy is left as it was.
core::Status ReadFully(core::Cursor& in, std::span<std::uint8_t> dst);

// An already encoded value carried opaquely.
struct BerAny {
  core::Bytes Value;
  int Encode(ReverseByteArrayOutputStream& os) const;
};

}  // namespace asn1ber
