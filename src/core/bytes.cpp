/*
 * Turns hex text into octets and reads spans through a cursor that checks each request against
 * what remains before moving. Since the position never passes the end, the subtraction in
 * remaining cannot wrap, and the views handed out point into the caller's octets without copying
 * them.
 */
#include "core/bytes.h"

#include <stdexcept>

#include "core/strf.h"

namespace core {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error endError(size_t want, size_t have) {
  return errorf(ErrorKind::UnexpectedEnd, "unexpected end of data (need %zu octets, %zu remain)", want, have);
}
}  // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // hi holds the first digit of a pair, or -1 between pairs; whitespace leaves it alone, so "A 0"
  // still gives A0.
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    int d = hexDigit(c);
    if (d < 0) throw std::invalid_argument("hex: bad character in hex text");
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("hex: odd number of hex digits");
  return out;
}

Result<std::uint8_t> Cursor::readByte() {
  if (pos_ >= data_.size()) return fail(endError(1, 0));
  return data_[pos_++];
}

Result<std::uint8_t> Cursor::peekByte() const {
  if (pos_ >= data_.size()) return fail(endError(1, 0));
  return data_[pos_];
}

Result<ByteView> Cursor::read(size_t n) {
  // Comparing n with the remainder, not pos_ + n with the size, cannot overflow for a huge n.
  if (n > remaining()) return fail(endError(n, remaining()));
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteView Cursor::readAtMost(size_t n) {
  if (n > remaining()) n = remaining();
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Result<std::uint16_t> Cursor::readU16BE() {
  if (remaining() < 2) return fail(endError(2, remaining()));
  // 01 2C gives 0x012C, which is 300.
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Status Cursor::skip(size_t n) {
  if (n > remaining()) return fail(endError(n, remaining()));
  pos_ += n;
  return {};
}

}  // namespace core
