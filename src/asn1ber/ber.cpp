/*
 * Builds BER output from its end towards its start and reads tags and lengths forwards from a
 * cursor. An encoder writes content first, then the length, then the tag; the Encode functions
 * return the octets they added, so the content's count can go straight into EncodeLength. Decoding
 * takes the opposite order, and no function here moves the cursor back after a failure. Tags are
 * written and compared as the octets in TagBytes, so these must be recomputed with code() whenever
 * a tag's fields change.
 */
#include "asn1ber/ber.h"

#include <cstring>
#include <stdexcept>

#include "core/strf.h"

namespace asn1ber {

ReverseByteArrayOutputStream::ReverseByteArrayOutputStream(std::ptrdiff_t size) {
  // A size of 0 must be refused because resize grows by doubling: 0 doubled stays 0 and its loop
  // would not end.
  if (size <= 0) throw std::logic_error("buffer size may not be <= 0");
  Buffer.assign(static_cast<std::size_t>(size), 0);
  Index = size - 1;
}

void ReverseByteArrayOutputStream::resize(std::size_t need) {
  std::size_t oldSize = Buffer.size();
  std::size_t newSize = oldSize;
  std::size_t free = static_cast<std::size_t>(Index + 1);
  // Each doubling adds the current size to the free space in front. With 4 octets, 1 of them free
  // and 10 needed, free goes 1, 5, 13 while the size goes 4, 8, 16.
  while (free < need) {
    free += newSize;
    newSize *= 2;
  }
  core::Bytes grown(newSize, 0);
  std::size_t used = oldSize - static_cast<std::size_t>(Index + 1);
  if (used > 0) std::memcpy(grown.data() + (newSize - used), Buffer.data() + (oldSize - used), used);
  // The used octets keep their distance from the end, so Index moves by the growth alone; in the
  // same example it goes from 0 to 12, leaving 13 free.
  Index += static_cast<std::ptrdiff_t>(newSize - oldSize);
  Buffer.swap(grown);
}

void ReverseByteArrayOutputStream::Write(core::ByteView bytes) {
  if (bytes.empty()) return;
  // Index + 1 is the number of free octets. The view must not point into this stream's own Buffer,
  // since growing releases the old storage before the copy below.
  if (static_cast<std::size_t>(Index + 1) < bytes.size()) resize(bytes.size());
  Index -= static_cast<std::ptrdiff_t>(bytes.size());
  std::memcpy(Buffer.data() + (Index + 1), bytes.data(), bytes.size());
}

core::Bytes ReverseByteArrayOutputStream::GetArray() const {
  core::ByteView v = view();
  return core::Bytes(v.begin(), v.end());
}

BerTag::BerTag(int tagClass, int primitive, std::uint32_t number)
    : TagClass(tagClass), Primitive(primitive), TagNumber(number) {
  code();
}

void BerTag::code() {
  std::uint8_t first = static_cast<std::uint8_t>((TagClass & 3) << 6 | (Primitive & 1) << 5);
  TagBytes.clear();
  if (TagNumber <= 30) {
    TagBytes.push_back(static_cast<std::uint8_t>(first | TagNumber));
    return;
  }
  // Numbers from 31 up use the high-tag form: five one bits here, then the number in groups of
  // seven bits. Context class, constructed, number 201 gives BF 81 49.
  TagBytes.push_back(static_cast<std::uint8_t>(first | 0x1F));
  // Five groups are enough for 32 bits. They are collected lowest first and sent out highest
  // first, with the top bit set on all but the last.
  std::uint8_t groups[5];
  int n = 0;
  std::uint32_t v = TagNumber;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  for (int i = n - 1; i >= 0; --i) TagBytes.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

core::Result<int> BerTag::Decode(core::Cursor& in) {
  auto b = in.readByte();
  if (!b) return core::fail(core::wrap("unexpected end of input reading tag", b.error()));
  TagClass = *b >> 6;
  Primitive = (*b >> 5) & 1;
  TagNumber = *b & 0x1F;
  int read = 1;
  if (TagNumber == 0x1F) {
    std::uint32_t number = 0;
    for (;;) {
      auto nb = in.readByte();
      if (!nb) return core::fail(core::wrap("unexpected end of input reading high tag", nb.error()));
      ++read;
      // Five groups of seven bits already fill 32 bits: a longer number is not a tag we read.
      if (read > 6) return core::fail(core::Error("high tag number too large", core::ErrorKind::Malformed));
      number = number << 7 | (*nb & 0x7F);
      if ((*nb & 0x80) == 0) break;
    }
    TagNumber = number;
  }
  // TagBytes is rebuilt from the fields, not copied from the input. The octets 9F 05 give number 5
  // and the single octet 85, so the returned count, here 2, can differ from the size of TagBytes.
  code();
  return read;
}

core::Result<int> BerTag::DecodeAndCheck(core::Cursor& in) const {
  // Without this check a tag that was never coded would match any input and consume nothing.
  if (TagBytes.empty()) return core::fail("tag not coded");
  for (std::size_t i = 0; i < TagBytes.size(); ++i) {
    auto b = in.readByte();
    if (!b) return core::fail(core::wrap("unexpected end of input checking tag", b.error()));
    // The mismatching octet has already been consumed, so a caller that wants to try another tag
    // must work on a saved cursor.
    if (*b != TagBytes[i]) {
      return core::fail(core::errorf(core::ErrorKind::Malformed, "tag mismatch at byte %zu: expected 0x%02x, got 0x%02x",
                                     i, TagBytes[i], *b));
    }
  }
  return static_cast<int>(TagBytes.size());
}

int BerTag::Encode(ReverseByteArrayOutputStream& os) const {
  os.Write(core::view(TagBytes));
  return static_cast<int>(TagBytes.size());
}

std::string BerTag::String() const {
  return core::strf("BerTag[class=%d, primitive=%d, number=%u]", TagClass, Primitive, TagNumber);
}

core::Result<int> BerLength::Decode(core::Cursor& in) {
  auto b = in.readByte();
  if (!b) return core::fail(core::wrap("unexpected end of input reading length", b.error()));
  if (*b < 0x80) {
    Val = *b;
    return 1;
  }
  if (*b == 0x80) {
    Val = -1;
    return 1;
  }
  int n = *b & 0x7F;
  // Four octets give at most 4294967295, which stays positive in 64 bits, so -1 can only mean the
  // indefinite form. Leading zero octets count towards the four.
  if (n > 4) return core::fail(core::errorf(core::ErrorKind::Malformed, "length is out of bounds: %d", n));
  std::int64_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto nb = in.readByte();
    if (!nb) return core::fail(core::wrap("unexpected end of input reading long length", nb.error()));
    v = v << 8 | *nb;
  }
  Val = v;
  return 1 + n;
}

int EncodeLength(ReverseByteArrayOutputStream& os, std::int64_t n) {
  if (n < 0) {
    os.Write(0x80);
    return 1;
  }
  if (n <= 127) {
    os.Write(static_cast<std::uint8_t>(n));
    return 1;
  }
  int k = 0;
  // The lowest octet goes first because the stream fills backwards. For 300 this writes 2C, 01 and
  // then 82, which reads as 82 01 2C, and returns 3.
  while (n > 0) {
    os.Write(static_cast<std::uint8_t>(n & 0xFF));
    n >>= 8;
    ++k;
  }
  os.Write(static_cast<std::uint8_t>(0x80 + k));
  return k + 1;
}

core::Status ReadFully(core::Cursor& in, std::span<std::uint8_t> dst) {
  // This comes before the end-of-input check so that reading nothing at the very end succeeds.
  if (dst.empty()) return {};
  if (in.empty()) {
    return core::fail(core::wrap("error reading bytes",
                                 core::Error("unexpected end of data", core::ErrorKind::UnexpectedEnd)));
  }
  core::ByteView got = in.readAtMost(dst.size());
  std::memcpy(dst.data(), got.data(), got.size());
  return {};
}

int BerAny::Encode(ReverseByteArrayOutputStream& os) const {
  os.Write(core::view(Value));
  return static_cast<int>(Value.size());
}

}  // namespace asn1ber
