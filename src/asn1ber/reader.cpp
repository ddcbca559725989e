/*
 * Turns an identifier into text and reads a tag number spread over several octets, seven bits from
 * each.
 */
#include "asn1ber/reader.h"

#include "core/strf.h"

namespace asn1ber {

std::string Tag::String() const {
  return core::strf("BerTag[class=%d, primitive=%d, number=%u]", cls(), constructed() ? 1 : 0, number);
}

bool Reader::readHighTag(Tag& t) {
  std::uint32_t number = 0;
  for (int i = 0;; ++i) {
    // A sixth octet is refused unread.
    if (p_ >= end_ || i >= 5) return false;
    std::uint8_t b = *p_++;
    // 81 01 gives 1 << 7 | 1 = 129.
    number = number << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  t.number = number;
  t.high = true;
  return true;
}

}  // namespace asn1ber
