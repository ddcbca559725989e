// The universal INTEGER and BOOLEAN types.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "asn1ber/ber.h"

namespace asn1ber {

// The minimal two's-complement content octets of v (0 -> 00, 128 -> 00 80, -129 -> FF 7F).
core::Bytes IntegerOctets(std::int64_t v);
// Writes those octets in front of the stream; returns the number written.
int WriteIntegerOctets(ReverseByteArrayOutputStream& os, std::int64_t v);

struct BerInteger {
  BerTag Tag{kClassUniversal, kPrimitive, 2};
  std::int64_t Value = 0;
  core::Bytes Code;  // pre-encoded length and contents, written instead of Value when set

  // Contents, length and (with tag) identifier, back to front; returns the octets written.
  int Encode(ReverseByteArrayOutputStream& os, bool withTag) const;
  // Returns the octets read. Contents longer than 8 octets fail; missing contents octets
  // count as 0.
  core::Result<int> Decode(core::Cursor& in, bool withTag);
};

struct BerBoolean {
  BerTag Tag{kClassUniversal, kPrimitive, 1};
  bool Value = false;
  core::Bytes Code;

  int Encode(ReverseByteArrayOutputStream& os, bool withTag) const;
};

BerInteger NewBerInteger(std::int64_t v);
BerBoolean NewBerBoolean(bool v);

}  // namespace asn1ber
