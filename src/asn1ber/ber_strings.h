// The universal VisibleString type (octets written unchanged, no character check).
#pragma once

#include "core/bytes.h"
#include "asn1ber/ber.h"

namespace asn1ber {

struct BerVisibleString {
  BerTag Tag{kClassUniversal, kPrimitive, 26};
  core::Bytes Value;

  int Encode(ReverseByteArrayOutputStream& os, bool withTag) const;
};

BerVisibleString NewBerVisibleString(core::ByteView v);

}  // namespace asn1ber
