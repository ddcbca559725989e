/*
 * Encodes integers and booleans, and decodes integers, on top of the tag and length functions.
 * Encoders write value, length and tag in that order into the back-to-front stream and return the
 * total octets. A non-empty Code replaces both length and value, leaving only the tag to be added.
 * Integers are limited to 64 bits in two's complement.
 */
#include "asn1ber/ber_primitives.h"

#include "core/strf.h"

namespace asn1ber {

int WriteIntegerOctets(ReverseByteArrayOutputStream& os, std::int64_t v) {
  int n = 0;
  if (v >= 0) {
    std::uint64_t u = static_cast<std::uint64_t>(v);
    // The loop runs at least once so that 0 still yields one octet.
    do {
      os.Write(static_cast<std::uint8_t>(u & 0xFF));
      u >>= 8;
      ++n;
    } while (u != 0);
    // Index + 1 is the octet just written, now the leading one. Its top bit is the sign, so 128
    // needs a zero in front and becomes 00 80, while 127 stays 7F.
    if (os.Buffer[static_cast<std::size_t>(os.Index + 1)] & 0x80) {
      os.Write(0x00);
      ++n;
    }
    return n;
  }
  do {
    os.Write(static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;  // arithmetic shift
    // Stopping at -1 drops octets that are pure sign extension. -128 ends as 80, but -129 leaves
    // 7F in front, which would read as positive, so FF is added below.
    ++n;
  } while (v != -1);
  if ((os.Buffer[static_cast<std::size_t>(os.Index + 1)] & 0x80) == 0) {
    os.Write(0xFF);
    ++n;
  }
  return n;
}

core::Bytes IntegerOctets(std::int64_t v) {
  // An int64 takes at most 8 octets, so this buffer does not have to grow.
  ReverseByteArrayOutputStream os(16);
  WriteIntegerOctets(os, v);
  return os.GetArray();
}

int BerInteger::Encode(ReverseByteArrayOutputStream& os, bool withTag) const {
  int n;
  if (!Code.empty()) {
    os.Write(core::view(Code));
    n = static_cast<int>(Code.size());
  } else {
    n = WriteIntegerOctets(os, Value);
    n += EncodeLength(os, n);
  }
  if (withTag) n += Tag.Encode(os);
  return n;
}

core::Result<int> BerInteger::Decode(core::Cursor& in, bool withTag) {
  int read = 0;
  if (withTag) {
    auto t = Tag.DecodeAndCheck(in);
    if (!t) return core::fail(core::wrap("decoding BerInteger tag", t.error()));
    read += *t;
  }
  BerLength len;
  auto l = len.Decode(in);
  if (!l) return core::fail(core::wrap("decoding BerInteger length", l.error()));
  read += *l;
  // Both bounds must hold before the length is used as the size of a span over the 8-octet buf.
  if (len.Val < 0) return core::fail(core::Error("BerInteger with indefinite length", core::ErrorKind::Malformed));
  if (len.Val > 8) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "BerInteger value too large: %lld bytes",
                                   static_cast<long long>(len.Val)));
  }
  if (len.Val == 0) {
    Value = 0;
    return read;
  }
  std::uint8_t buf[8] = {};
  std::span<std::uint8_t> dst(buf, static_cast<std::size_t>(len.Val));
  if (auto r = ReadFully(in, dst); !r) return core::fail(core::wrap("reading BerInteger value", r.error()));
  // The first octet carries the sign: FF 7F starts as -1 and becomes -129. Shifting as unsigned
  // keeps the bit pattern without shifting a negative value.
  std::int64_t v = static_cast<std::int8_t>(buf[0]);
  for (std::size_t i = 1; i < dst.size(); ++i) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8 | buf[i]);
  Value = v;
  return read + static_cast<int>(len.Val);
}

int BerBoolean::Encode(ReverseByteArrayOutputStream& os, bool withTag) const {
  int n;
  if (!Code.empty()) {
    os.Write(core::view(Code));
    n = static_cast<int>(Code.size());
  } else {
    os.Write(Value ? 0xFF : 0x00);
    os.Write(0x01);
    n = 2;
  }
  if (withTag) n += Tag.Encode(os);
  return n;
}

BerInteger NewBerInteger(std::int64_t v) {
  BerInteger i;
  i.Value = v;
  return i;
}

BerBoolean NewBerBoolean(bool v) {
  BerBoolean b;
  b.Value = v;
  return b;
}

}  // namespace asn1ber
