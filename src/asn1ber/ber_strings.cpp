/*
 * Writes octets to a reverse stream, so the calls run backwards: contents first, then their
 * length, then the identifier if asked for.
 */
#include "asn1ber/ber_strings.h"

namespace asn1ber {

int BerVisibleString::Encode(ReverseByteArrayOutputStream& os, bool withTag) const {
  os.Write(core::view(Value));
  int n = static_cast<int>(Value.size());
  n += EncodeLength(os, static_cast<std::int64_t>(Value.size()));
  if (withTag) n += Tag.Encode(os);
  return n;
}

BerVisibleString NewBerVisibleString(core::ByteView v) {
  BerVisibleString s;
  s.Value.assign(v.begin(), v.end());
  return s;
}

}  // namespace asn1ber
