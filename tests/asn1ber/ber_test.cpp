/*
 * Checks the BER codec by encoding values, comparing the octets with literal hex, and in most
 * tests decoding the same octets again. Encoding goes through ReverseByteArrayOutputStream, which
 * fills its buffer from the back, so content is written before its length and the length before
 * the tag. Decoding goes through a core::Cursor over a byte buffer, and each codec returns the
 * number of octets it read or wrote, or an error whose text is part of what is tested. The last
 * two tests cover the shared helpers: ReadFully and the growth of the stream.
 */
#include "asn1ber/ber.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/strf.h"
#include "asn1ber/ber_primitives.h"
#include "asn1ber/ber_strings.h"

namespace asn1ber {
namespace {

using core::hex;

std::string spaced(core::ByteView b) { return core::hexSpaced(b); }

// Numbers up to 30 sit in the low five bits of the first octet, so context 30 is 0x80 | 0x1e = 9e.
// From 31 on those bits are all ones and the number follows in groups of seven bits, with the top
// bit set on every octet but the last: 200 = 1 * 128 + 72 gives 81 48.
TEST(BerTag, CodesIdentifierOctets) {
  struct Case {
    int cls, constructed;
    std::uint32_t number;
    const char* octets;
  } cases[] = {
      {kClassContext, kConstructed, 3, "a3"},
      {kClassContext, kPrimitive, 40, "9f 28"},
      {kClassContext, kPrimitive, 200, "9f 81 48"},
      {kClassUniversal, kPrimitive, 2, "02"},
      {kClassUniversal, kConstructed, 16, "30"},
      {kClassContext, kPrimitive, 30, "9e"},
      {kClassContext, kPrimitive, 31, "9f 1f"},
      {kClassPrivate, kConstructed, 0, "e0"},
  };
  for (const auto& c : cases) {
    BerTag t(c.cls, c.constructed, c.number);
    EXPECT_EQ(spaced(core::view(t.TagBytes)), c.octets) << c.number;
    // Decoding the octets gives the same tag back and reports every octet.
    core::Bytes in = t.TagBytes;
    core::Cursor cur(core::view(in));
    BerTag back;
    auto n = back.Decode(cur);
    ASSERT_TRUE(n.has_value()) << c.octets;
    EXPECT_EQ(*n, static_cast<int>(in.size()));
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.TagBytes, t.TagBytes);
  }
}

// The low five bits of 1F are all ones, so the number follows: 81 carries 1 and says more comes,
// 00 carries 0 and ends it, giving 1 * 128 + 0 = 128. The count of 3 includes the leading octet.
TEST(BerTag, DecodesHighTagNumber) {
  core::Bytes in = hex("1F 81 00");
  core::Cursor cur(core::view(in));
  BerTag t;
  auto n = t.Decode(cur);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(t.TagClass, kClassUniversal);
  EXPECT_EQ(t.Primitive, kPrimitive);
  EXPECT_EQ(t.TagNumber, 128u);
  EXPECT_EQ(t.String(), "BerTag[class=0, primitive=0, number=128]");
}

// In "9f 81 81" both number octets announce a further one, so the input ends in the middle of the
// number. The last case is complete, but its value needs 36 bits and TagNumber holds 32.
TEST(BerTag, DecodeErrors) {
  struct Case {
    const char* input;
    const char* prefix;
  } cases[] = {
      {"", "unexpected end of input reading tag: "},
      {"9f", "unexpected end of input reading high tag: "},
      {"9f 81 81", "unexpected end of input reading high tag: "},
      {"9f 81 81 81 81 81 01", "high tag number too large"},
  };
  for (const auto& c : cases) {
    core::Bytes in = hex(c.input);
    core::Cursor cur(core::view(in));
    BerTag t;
    auto n = t.Decode(cur);
    ASSERT_FALSE(n.has_value()) << c.input;
    // rfind with position 0 is a starts-with test: the wrapped cause after the prefix is left
    // open.
    EXPECT_EQ(n.error().text().rfind(c.prefix, 0), 0u) << n.error().text();
  }
}

// DecodeAndCheck compares the input with the octets the tag was coded to, one by one, instead of
// decoding a number.
TEST(BerTag, DecodeAndCheck) {
  BerTag t(kClassContext, kPrimitive, 40);  // 9f 28
  {
    core::Bytes in = hex("9f 28 01");
    core::Cursor cur(core::view(in));
    auto n = t.DecodeAndCheck(cur);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 2);
    // The cursor stops right behind the tag, so the 01 is still there for whoever reads next.
    EXPECT_EQ(cur.pos(), 2u);
  }
  {
    core::Bytes in = hex("9f 29");
    core::Cursor cur(core::view(in));
    auto n = t.DecodeAndCheck(cur);
    ASSERT_FALSE(n.has_value());
    // Byte positions count from 0: 9f matched, and the second octet is the one that differs.
    EXPECT_EQ(n.error().text(), "tag mismatch at byte 1: expected 0x28, got 0x29");
  }
  {
    core::Bytes in = hex("9f");
    core::Cursor cur(core::view(in));
    auto n = t.DecodeAndCheck(cur);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text().rfind("unexpected end of input checking tag: ", 0), 0u);
  }
  {
    // A default-constructed tag has no octets to compare with. That has to be an error, since a
    // comparison with nothing would succeed without reading.
    BerTag uncoded;
    core::Bytes in = hex("02");
    core::Cursor cur(core::view(in));
    auto n = uncoded.DecodeAndCheck(cur);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "tag not coded");
  }
}

// Up to 127 the length is one octet. Above that, the first octet is 0x80 plus the count of
// big-endian octets that follow: 300 = 0x012c gives 82 01 2c. A length of -1 stands for the
// indefinite form, 80.
TEST(BerLength, EncodesShortestForm) {
  struct Case {
    std::int64_t n;
    const char* octets;
  } cases[] = {
      {-1, "80"}, {0, "00"}, {127, "7f"}, {128, "81 80"}, {200, "81 c8"},
      {255, "81 ff"}, {256, "82 01 00"}, {300, "82 01 2c"}, {70000, "83 01 11 70"}, {0x01000000, "84 01 00 00 00"},
  };
  for (const auto& c : cases) {
    // Starting with a single byte makes the longer cases grow the buffer while they are written.
    ReverseByteArrayOutputStream os(1);
    int written = EncodeLength(os, c.n);
    EXPECT_EQ(spaced(os.view()), c.octets) << c.n;
    EXPECT_EQ(written, static_cast<int>(os.size()));
    if (c.n < 0) continue;
    core::Bytes in = os.GetArray();
    core::Cursor cur(core::view(in));
    BerLength l;
    auto r = l.Decode(cur);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(l.Val, c.n);
    EXPECT_EQ(*r, written);
  }
}

// The limit is on the count of length octets, not on the value: 85 is refused although the five
// octets spell 1, while four octets are accepted. For ff the count is 0x7f = 127, refused before
// the missing octets are noticed.
TEST(BerLength, DecodeErrorsAndIndefinite) {
  {
    core::Bytes in = hex("80");
    core::Cursor cur(core::view(in));
    BerLength l;
    ASSERT_TRUE(l.Decode(cur).has_value());
    EXPECT_EQ(l.Val, -1);
  }
  struct Case {
    const char* input;
    const char* text;  // full text, or a prefix ending in ": "
  } cases[] = {
      {"85 00 00 00 00 01", "length is out of bounds: 5"},
      {"ff", "length is out of bounds: 127"},
      {"", "unexpected end of input reading length: "},
      {"84 01 02", "unexpected end of input reading long length: "},
  };
  for (const auto& c : cases) {
    core::Bytes in = hex(c.input);
    core::Cursor cur(core::view(in));
    BerLength l;
    auto r = l.Decode(cur);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
  }
}

// The top bit of the first content octet is the sign, so 128 needs a leading 00 (80 alone is -128)
// and 65000 = 0xfde8 becomes 00 fd e8. Octets that only repeat the sign are dropped, which lets
// -128 fit in one.
TEST(BerInteger, EncodesMinimalTwosComplement) {
  struct Case {
    std::int64_t v;
    const char* octets;
  } cases[] = {
      {0, "02 01 00"},          {127, "02 01 7f"},       {128, "02 02 00 80"},
      {255, "02 02 00 ff"},     {256, "02 02 01 00"},    {-1, "02 01 ff"},
      {-128, "02 01 80"},       {-129, "02 02 ff 7f"},   {-32768, "02 02 80 00"},
      {65000, "02 03 00 fd e8"}, {INT64_MAX, "02 08 7f ff ff ff ff ff ff ff"},
      {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    ReverseByteArrayOutputStream os(2);
    int n = NewBerInteger(c.v).Encode(os, true);
    EXPECT_EQ(spaced(os.view()), c.octets) << c.v;
    EXPECT_EQ(n, static_cast<int>(os.size()));
    core::Bytes in = os.GetArray();
    core::Cursor cur(core::view(in));
    BerInteger back;
    auto r = back.Decode(cur, true);
    ASSERT_TRUE(r.has_value()) << c.v;
    EXPECT_EQ(back.Value, c.v);
    EXPECT_EQ(*r, n);
  }
}

// The count in `read` is tag, length octet and announced content, so the last case gives 1 + 1 + 2
// = 4 although the input holds three octets; its value is 0x0100 = 256.
TEST(BerInteger, Decodes) {
  struct Case {
    const char* input;
    std::int64_t value;
    int read;
  } cases[] = {
      {"02 01 ff", -1, 3},
      {"02 02 00 80", 128, 4},
      {"02 00", 0, 2},
      {"02 02 01", 256, 4},  // the missing octet counts as 0
  };
  for (const auto& c : cases) {
    core::Bytes in = hex(c.input);
    core::Cursor cur(core::view(in));
    BerInteger i;
    auto r = i.Decode(cur, true);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().text();
    EXPECT_EQ(i.Value, c.value) << c.input;
    EXPECT_EQ(*r, c.read) << c.input;
  }
}

// The texts show the layers: BerInteger puts its own step in front of the message from the tag,
// the length or ReadFully. Nine content octets are refused because Value holds eight.
TEST(BerInteger, DecodeErrors) {
  struct Case {
    const char* input;
    bool withTag;
    const char* text;
  } cases[] = {
      {"02 09 01 02 03 04 05 06 07 08 09", true, "BerInteger value too large: 9 bytes"},
      {"04 01 00", true, "decoding BerInteger tag: tag mismatch at byte 0: expected 0x02, got 0x04"},
      {"02", true, "decoding BerInteger length: unexpected end of input reading length: "},
      {"02 01", true, "reading BerInteger value: error reading bytes: "},
      {"80", false, "BerInteger with indefinite length"},
  };
  for (const auto& c : cases) {
    core::Bytes in = hex(c.input);
    core::Cursor cur(core::view(in));
    BerInteger i;
    auto r = i.Decode(cur, c.withTag);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
  }
}

TEST(BerPrimitives, BooleanAndVisibleString) {
  ReverseByteArrayOutputStream os(1);
  NewBerBoolean(true).Encode(os, true);
  EXPECT_EQ(spaced(os.view()), "01 01 ff");

  ReverseByteArrayOutputStream f(1);
  // Without the tag the output starts at the length, so this 01 is the length octet, not the
  // BOOLEAN tag.
  NewBerBoolean(false).Encode(f, false);
  EXPECT_EQ(spaced(f.view()), "01 00");

  core::Bytes text(200, 'x');
  ReverseByteArrayOutputStream s(8);
  int n = NewBerVisibleString(core::view(text)).Encode(s, true);
  // One tag octet, two length octets (200 is above 127) and 200 of text.
  EXPECT_EQ(n, 203);
  ASSERT_EQ(s.size(), 203u);
  EXPECT_EQ(spaced(s.view().first(3)), "1a 81 c8");

  ReverseByteArrayOutputStream any(4);
  // BerAny holds a finished encoding and writes it unchanged, adding no tag or length.
  BerAny{hex("a0 03 02 01 01")}.Encode(any);
  EXPECT_EQ(spaced(any.view()), "a0 03 02 01 01");
}

TEST(ReadFully, CopiesWhatRemains) {
  core::Bytes in = hex("01 02 03");
  core::Cursor cur(core::view(in));
  std::uint8_t two[2] = {9, 9};
  ASSERT_TRUE(ReadFully(cur, two).has_value());
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  std::uint8_t four[4] = {0, 0, 0, 7};
  ASSERT_TRUE(ReadFully(cur, four).has_value());  // a short copy succeeds
  EXPECT_EQ(four[0], 3);
  EXPECT_EQ(four[3], 7);  // the rest is left as it was
  std::uint8_t one[1];
  auto r = ReadFully(cur, one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("error reading bytes: ", 0), 0u);
  // An empty destination succeeds even at the end of the input, where a read of one byte has just
  // failed.
  EXPECT_TRUE(ReadFully(cur, std::span<std::uint8_t>()).has_value());
}

TEST(ReverseByteArrayOutputStream, GrowsByDoubling) {
  // Index is the next free position and moves down. Ten single writes grow the buffer from 4 to 8
  // to 16 with the content kept at the back, so Index ends at 16 - 10 - 1 = 5.
  ReverseByteArrayOutputStream os(4);
  EXPECT_EQ(os.Index, 3);
  for (std::uint8_t b = 10; b > 0; --b) os.Write(b);  // written back to front
  EXPECT_EQ(os.Buffer.size(), 16u);
  EXPECT_EQ(os.Index, 5);
  EXPECT_EQ(spaced(os.view()), "01 02 03 04 05 06 07 08 09 0a");

  ReverseByteArrayOutputStream block(4);
  block.Write(0xEE);
  core::Bytes ten = hex("00 01 02 03 04 05 06 07 08 09");
  block.Write(core::view(ten));  // one write needing more than one doubling
  EXPECT_EQ(block.Buffer.size(), 16u);
  EXPECT_EQ(spaced(block.view()), "00 01 02 03 04 05 06 07 08 09 ee");

  // A buffer filled exactly does not grow in advance: Index -1 means no free position is left.
  ReverseByteArrayOutputStream exact(3);
  exact.Write(core::view(hex("01 02 03")));
  EXPECT_EQ(exact.Index, -1);
  EXPECT_EQ(exact.GetArray(), hex("01 02 03"));

  EXPECT_THROW(ReverseByteArrayOutputStream(0), std::logic_error);
  try {
    ReverseByteArrayOutputStream bad(-5);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "buffer size may not be <= 0");
  }
}

}  // namespace
}  // namespace asn1ber
