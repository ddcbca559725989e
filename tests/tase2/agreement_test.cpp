// The agreement's names: which AP titles and AE qualifiers are taken, the reasons for the ones
// that are not, and that every one taken reaches the responder exactly as written.
#include "tase2/agreement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "asn1ber/tlv.h"
#include "core/bytes.h"
#include "core/strf.h"
#include "iso/acse.h"
#include "iso/association_server.h"
#include "iso/session.h"

namespace {

using core::Bytes;
using core::hex;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// "2.0" and n arcs of 127, each one octet: n + 1 octets encoded.
std::string long127(int n) {
  std::string s = "2.0";
  for (int i = 0; i < n; ++i) s += ".127";
  return s;
}

struct Good {
  std::string text;
  iso::OIDArcs arcs;
  const char* content;  // the OBJECT IDENTIFIER's content octets; null: not spelled out
};

const std::vector<Good>& goodTitles() {
  static const std::vector<Good> cases = {
      {"1.1.999.2", {1, 1, 999, 2}, "29 87 67 02"},
      {"0.0", {0, 0}, "00"},
      {"0.39", {0, 39}, "27"},
      {"1.39", {1, 39}, "4F"},
      {"2.40", {2, 40}, "78"},
      {"2.47", {2, 47}, "7F"},  // the last first subidentifier of one octet
      {"2.48", {2, 48}, "81 00"},
      {"2.999.4294967295", {2, 999, 4294967295u}, "88 37 8F FF FF FF 7F"},
      {"1.3.18446744073709551615", {1, 3, kMax}, "2B 81 FF FF FF FF FF FF FF FF 7F"},
      // 40 × 2 + second at the very top of 64 bits, as one subidentifier.
      {"2.18446744073709551535", {2, kMax - 80}, "81 FF FF FF FF FF FF FF FF 7F"},
      {"1.0.9506.2.1", {1, 0, 9506, 2, 1}, "28 CA 22 02 01"},
      // 64 octets, the most taken: 2.0, then 63 arcs of one octet each.
      {long127(63),
       [] {
         iso::OIDArcs a{2, 0};
         a.insert(a.end(), 63, 127);
         return a;
       }(),
       nullptr},
      // 64 octets again: six arcs of ten octets and three of one, after the first two.
      {"1.2.18446744073709551615.18446744073709551615.18446744073709551615.18446744073709551615."
       "18446744073709551615.18446744073709551615.1.2.3",
       {1, 2, kMax, kMax, kMax, kMax, kMax, kMax, 1, 2, 3}, nullptr},
  };
  return cases;
}

TEST(ParseAPTitle, TakesObjectIdentifiers) {
  for (const auto& c : goodTitles()) {
    auto arcs = tase2::ParseAPTitle(c.text);
    ASSERT_TRUE(arcs) << c.text << ": " << arcs.error().text();
    EXPECT_EQ(*arcs, c.arcs) << c.text;
  }
}

TEST(ParseAPTitle, RefusesWithTheReason) {
  const struct {
    std::string text;
    const char* why;  // the error after "<text> is not an object identifier: "
  } cases[] = {
      {"", "it is empty"},
      {"abc", "arc 1 (\"abc\") is not a decimal number"},
      {"banana", "arc 1 (\"banana\") is not a decimal number"},
      {"5", "it has one arc; an object identifier has at least two"},
      {"1", "it has one arc; an object identifier has at least two"},
      {"1.1.", "arc 3 is empty"},
      {".1.1", "arc 1 is empty"},
      {"1..1", "arc 2 is empty"},
      {"1. 1.999 .2", "arc 2 (\" 1\") is not a decimal number"},
      {"1.1.999.2 ", "arc 4 (\"2 \") is not a decimal number"},
      {"1.x2.3", "arc 2 (\"x2\") is not a decimal number"},
      {"1.-1", "arc 2 (\"-1\") is not a decimal number"},
      {"1.+1", "arc 2 (\"+1\") is not a decimal number"},
      {"1.\xef\xbc\x91.2", "arc 2 (\"\xef\xbc\x91\") is not a decimal number"},  // a full-width digit
      {"1.01.2", "arc 2 (\"01\") has a leading zero"},
      {"3.1", "the first arc must be 0, 1 or 2"},
      {"0.40", "under 0 and 1 the second arc must be below 40"},
      {"1.40", "under 0 and 1 the second arc must be below 40"},
      {"1.1.18446744073709551616", "arc 3 is larger than 18446744073709551615"},
      {"1.1.99999999999999999999999", "arc 3 is larger than 18446744073709551615"},
      {"2.18446744073709551536", "40 times the first arc plus the second is larger than 18446744073709551615"},
      {long127(64), "it takes 65 octets encoded; an AP title takes at most 64"},
  };
  for (const auto& c : cases) {
    auto arcs = tase2::ParseAPTitle(c.text);
    ASSERT_FALSE(arcs) << c.text;
    const std::string want = core::quote(c.text.size() <= 80 ? c.text : c.text.substr(0, 80)) +
                             (c.text.size() <= 80 ? "" : "...") + " is not an object identifier: " + c.why;
    EXPECT_EQ(arcs.error().text(), want);
  }
}

TEST(CheckAEQualifier, ThirtyTwoBitsBothSigns) {
  const struct {
    std::int64_t value;
    bool ok;
  } cases[] = {
      {0, true},           {12, true},           {-1, true},           {2147483647, true},
      {-2147483648, true}, {2147483648, false},  {-2147483649, false}, {99999999999, false},
      {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    auto v = tase2::CheckAEQualifier(c.value);
    ASSERT_EQ(v.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_EQ(v.error().text(), std::to_string(c.value) +
                                      " is not an AE qualifier this client can send: it must lie within "
                                      "-2147483648..2147483647");
    }
  }
}

// The field of the AARQ with this tag (A2 called AP title, A3 called AE qualifier, A6, A7 the
// calling ones): its content, the inner element whole.
Bytes aarqField(const Bytes& aarq, std::uint8_t tag) {
  auto outer = asn1ber::readTLV(aarq, 0);
  EXPECT_TRUE(outer);
  if (!outer) return {};
  auto field = asn1ber::findChild(outer->value, tag);
  EXPECT_TRUE(field) << "no field " << int(tag);
  return field ? Bytes(field->begin(), field->end()) : Bytes{};
}

// Every title taken, and the AE qualifiers at their edges, go out in the association request and
// come back out of the responder's parser unchanged: the same arcs, the same octets.
TEST(AgreementRoundTrip, TitlesAndQualifiersReachTheResponderExactly) {
  const std::int32_t quals[] = {0, 12, -1, 127, 128, -128, -129, 40000, std::numeric_limits<std::int32_t>::max(),
                                std::numeric_limits<std::int32_t>::min()};
  std::size_t q = 0;
  for (const auto& c : goodTitles()) {
    auto arcs = tase2::ParseAPTitle(c.text);
    ASSERT_TRUE(arcs) << c.text;
    iso::AssociationParams p;
    p.CallingAPTitle = *arcs;
    p.CalledAPTitle = {1, 1, 999, 1};
    p.CallingAEQual = quals[q % std::size(quals)];
    p.CalledAEQual = quals[(q + 3) % std::size(quals)];
    ++q;
    const Bytes aarq = iso::buildAARQ(p);
    const Bytes title = aarqField(aarq, 0xA6);
    if (c.content != nullptr) {
      EXPECT_EQ(title, asn1ber::encodeTLV(0x06, hex(c.content))) << c.text;
    }

    auto req = iso::parseAssociationRequest(iso::wrapSPDUConnect(iso::buildPresentationCP(aarq, {}, {}), {}, {}));
    ASSERT_TRUE(req) << c.text << ": " << req.error().text();
    EXPECT_EQ(req->CallingAPTitle, c.arcs) << c.text;
    EXPECT_EQ(req->CalledAPTitle, (iso::OIDArcs{1, 1, 999, 1})) << c.text;
    EXPECT_EQ(req->CallingAEQual, p.CallingAEQual) << c.text;
    EXPECT_EQ(req->CalledAEQual, p.CalledAEQual) << c.text;
    // What the responder read encodes to the very octets that were sent.
    EXPECT_EQ(iso::buildOIDBytes(req->CallingAPTitle), title) << c.text;
    EXPECT_EQ(aarqField(aarq, 0xA7), iso::encodeBERInteger(static_cast<std::int32_t>(*req->CallingAEQual))) << c.text;
  }
}

}  // namespace
