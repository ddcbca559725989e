// Hostile input: deep nesting, impossible lengths, empty and odd primitives, floods. Every
// case must end in an error or in values that do not decode, in bounded time and memory.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using core::hex;

constexpr std::size_t kTSDU = 16u << 20;  // the largest unit the transport hands up

// A Read response (invoke id 1) around `results`, with indefinite lengths so the size of the
// contents does not matter.
core::Bytes readResponseAround(const core::Bytes& results) {
  core::Bytes pdu = hex("a1 80 02 01 01 a4 80 a1 80");
  pdu.insert(pdu.end(), results.begin(), results.end());
  return pdu;
}

int depthOf(const DataValue& v) {
  int d = 1;
  const DataValue* p = &v;
  while (p->Type == DataType::Structure && !p->StructVal.empty()) {
    p = &p->StructVal.values()[0];
    ++d;
  }
  return d;
}

TEST(Limits, DataValueNestingIsCapped) {
  // 100 structures nested in definite form around an Integer.
  core::Bytes inner = hex("85 01 07");
  for (int i = 0; i < 100; ++i) {
    asn1ber::ReverseByteArrayOutputStream os(4);
    os.Write(core::view(inner));
    asn1ber::EncodeLength(os, static_cast<std::int64_t>(inner.size()));
    os.Write(0xA2);
    inner = os.GetArray();
  }
  auto v = DecodeDataValue(core::view(inner));
  ASSERT_TRUE(v.has_value());
  // Levels 1..64 decode; the 65th does not, so the deepest structure is empty.
  EXPECT_EQ(depthOf(*v), kMaxNestingDepth);

  // 64 levels in all decode completely.
  core::Bytes ok = hex("85 01 07");
  for (int i = 0; i < kMaxNestingDepth - 1; ++i) {
    asn1ber::ReverseByteArrayOutputStream os(4);
    os.Write(core::view(ok));
    asn1ber::EncodeLength(os, static_cast<std::int64_t>(ok.size()));
    os.Write(0xA1);
    ok = os.GetArray();
  }
  auto full = DecodeDataValue(core::view(ok));
  ASSERT_TRUE(full.has_value());
  const DataValue* p = &*full;
  while (p->Type == DataType::Array) p = &p->ArrayVal.at(0);
  EXPECT_EQ(*p, NewIntegerValue(7));

  // One level more and the Integer, at level 65, does not decode: the deepest array is empty.
  asn1ber::ReverseByteArrayOutputStream os(4);
  os.Write(core::view(ok));
  asn1ber::EncodeLength(os, static_cast<std::int64_t>(ok.size()));
  os.Write(0xA1);
  auto over = DecodeDataValue(core::view(os.GetArray()));
  ASSERT_TRUE(over.has_value());
  int levels = 1;
  for (p = &*over; p->Type == DataType::Array && !p->ArrayVal.empty(); p = &p->ArrayVal.at(0)) ++levels;
  EXPECT_EQ(levels, kMaxNestingDepth);
  EXPECT_EQ(p->Type, DataType::Array);
}

TEST(Limits, NestingAtFullTSDUSize) {
  // Structures and arrays nested with the indefinite form filling 16 MiB, and the same with
  // four-octet definite lengths.
  core::Bytes indefinite;
  indefinite.reserve(kTSDU);
  while (indefinite.size() + 2 <= kTSDU - 16) {
    indefinite.push_back(indefinite.size() % 4 == 0 ? 0xA2 : 0xA1);
    indefinite.push_back(0x80);
  }
  auto r = DecodeMMSPDU(core::view(readResponseAround(indefinite)));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto& results = std::get<ConfirmedResponsePDU>(*r).Service->Read->ListOfAccessResult;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].Success.has_value());

  core::Bytes definite;
  definite.reserve(kTSDU);
  std::size_t levels = (kTSDU - 64) / 6;
  for (std::size_t i = 0; i < levels; ++i) {
    std::size_t len = (levels - i - 1) * 6;
    definite.insert(definite.end(), {0xA2, 0x84, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  auto d = DecodeMMSPDU(core::view(readResponseAround(definite)));
  ASSERT_TRUE(d.has_value());
  const auto& dres = std::get<ConfirmedResponsePDU>(*d).Service->Read->ListOfAccessResult;
  ASSERT_EQ(dres.size(), 1u);
  EXPECT_EQ(depthOf(*dres[0].Success), kMaxNestingDepth);

  // An information report too.
  core::Bytes report = hex("a3 80 a0 80 a1 05 80 03 44 53 31 a0 80");
  report.insert(report.end(), indefinite.begin(), indefinite.end());
  auto u = DecodeMMSPDU(core::view(report));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(std::get<UnconfirmedPDU>(*u).Service->InformationReport->ListOfAccessResult.size(), 1u);
}

TEST(Limits, TypeDescriptionNestingIsCapped) {
  auto nest = [](std::uint8_t wrapper, int levels) {
    core::Bytes t = hex("85 01 20");
    for (int i = 0; i < levels; ++i) {
      asn1ber::ReverseByteArrayOutputStream os(4);
      os.Write(core::view(t));
      if (wrapper == 0xA1) {  // array: count, then [2] element type
        asn1ber::EncodeLength(os, static_cast<std::int64_t>(t.size()));
        os.Write(0xA2);
        os.Write(core::view(hex("81 01 02")));
      } else {  // structure: [1] { SEQUENCE { [1] type } }
        asn1ber::EncodeLength(os, static_cast<std::int64_t>(t.size()));
        os.Write(0xA1);
        asn1ber::EncodeLength(os, static_cast<std::int64_t>(os.size()));
        os.Write(0x30);
        asn1ber::EncodeLength(os, static_cast<std::int64_t>(os.size()));
        os.Write(0xA1);
      }
      asn1ber::EncodeLength(os, static_cast<std::int64_t>(os.size()));
      os.Write(wrapper);
      t = os.GetArray();
    }
    return t;
  };
  EXPECT_TRUE(DecodeTypeSpecification(core::view(nest(0xA1, kMaxNestingDepth - 1))).has_value());
  // Too deep an array is no description at all (not an array of Booleans).
  EXPECT_FALSE(DecodeTypeSpecification(core::view(nest(0xA1, 200))).has_value());
  // Too deep a structure loses the component that is too deep.
  auto st = DecodeTypeSpecification(core::view(nest(0xA2, 200)));
  ASSERT_TRUE(st.has_value());
  int depth = 1;
  const TypeSpecification* p = &*st;
  while (!p->Components.empty()) {
    p = &*p->Components[0].Type;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxNestingDepth);
  EXPECT_EQ(p->Type, DataType::Structure);
}

TEST(Limits, Lengths) {
  struct Case {
    const char* octets;
    std::optional<std::string> text;  // String() of the value, or nothing
  } cases[] = {
      {"8a 85 00 00 00 00 02 41 42", std::nullopt},          // five length octets: length 0
      {"8a 84 ff ff ff ff 41 42", "AB"},                       // 4 GiB declared, two present
      {"89 84 7f ff ff ff 01", "01"},
      {"a2 03 85 05 01 02 03 04 05", "Struct{1 fields}"},     // child longer than its parent
      {"a1 84 ff ff ff ff 85 01 01 85 01 02", "Array{2 elements}"},
  };
  for (const auto& c : cases) {
    auto v = DecodeDataValue(hex(c.octets));
    if (!c.text) {
      // A failed length counts as 0: the value is the empty string, and the rest is not read.
      ASSERT_TRUE(v.has_value()) << c.octets;
      EXPECT_EQ(v->VisibleStringVal, "") << c.octets;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.octets;
    EXPECT_EQ(v->String(), *c.text) << c.octets;
  }
  auto child = DecodeDataValue(hex("a2 03 85 05 01 02 03 04 05"));
  EXPECT_EQ(child->StructVal.at("0"), NewIntegerValue(1));

  // A GetNameList whose list claims far more than there is.
  auto names = decodeAs<ConfirmedResponsePDU>(hex("a1 84 7f ff ff ff 02 01 01 a1 84 7f ff ff ff a0 84 7f ff ff ff 1a 01 41"));
  EXPECT_EQ(names.Service->GetNameList->ListOfIdentifier, std::vector<std::string>{"A"});
}

TEST(Limits, EmptyAndOddPrimitives) {
  struct Case {
    const char* octets;
    bool decodes;
    std::string text;
  } cases[] = {
      {"83 00", true, "false"},
      {"85 00", true, "0"},
      {"86 00", true, "0"},
      {"84 00", true, ""},
      {"87 00", true, "0.000000"},
      {"8c 00", true, "<BinaryTime>"},
      {"84 01 08", false, ""},
      {"84 02 0f 00", false, ""},
      {"87 05 0b 3f 80 00 00", false, ""},
      {"87 07 08 00 00 00 00 00 00", false, ""},
      {"9f 1f 00", false, ""},        // high tag number
      {"bf 81 80 80 80 80 01 00", false, ""},  // a tag number too long to read
  };
  for (const auto& c : cases) {
    auto v = DecodeDataValue(hex(c.octets));
    EXPECT_EQ(v.has_value(), c.decodes) << c.octets;
    if (v && c.decodes) {
      EXPECT_EQ(v->String(), c.text) << c.octets;
    }
  }
  auto noTime = DecodeDataValue(hex("8c 00"));
  EXPECT_FALSE(noTime->BinaryTimeVal.has_value());

  // Invoke ids: eight octets are read (low 32 bits kept), nine are an error.
  auto eight = decodeAs<ConfirmedResponsePDU>(hex("a1 0c 02 08 00 00 00 00 00 00 00 05 8b 00"));
  EXPECT_EQ(eight.InvokeID, 5u);
  auto nine = DecodeMMSPDU(hex("a1 0d 02 09 00 00 00 00 00 00 00 00 05 8b 00"));
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().text(), "invoke id too long: 9 octets");
  auto errNine = DecodeMMSPDU(hex("a2 0b 80 09 00 00 00 00 00 00 00 00 05"));
  ASSERT_FALSE(errNine.has_value());

  // A high-tag service identifier is a response we do not know, not a fault.
  auto high = decodeAs<ConfirmedResponsePDU>(hex("a1 07 02 01 01 bf 24 01 00"));
  EXPECT_EQ(high.Service, ConfirmedServiceResponse{});
}

TEST(Limits, ValueFloodIsBounded) {
  // 16 MiB of Boolean elements in one Read response: at most kMaxDecodedValues results.
  core::Bytes flood;
  flood.reserve(kTSDU);
  while (flood.size() + 2 <= kTSDU - 16) flood.insert(flood.end(), {0x83, 0x00});
  auto r = DecodeMMSPDU(core::view(readResponseAround(flood)));
  ASSERT_TRUE(r.has_value());
  const auto& results = std::get<ConfirmedResponsePDU>(*r).Service->Read->ListOfAccessResult;
  EXPECT_EQ(results.size(), kMaxDecodedValues);
  EXPECT_EQ(results.back().Success, NewBooleanValue(false));

  // The same inside one array (indefinite length): the array counts as a value, so it keeps
  // one element less.
  core::Bytes array = hex("a1 80");
  array.insert(array.end(), flood.begin(), flood.end());
  auto a = DecodeMMSPDU(core::view(readResponseAround(array)));
  ASSERT_TRUE(a.has_value());
  const auto& one = std::get<ConfirmedResponsePDU>(*a).Service->Read->ListOfAccessResult;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Success->ArrayVal.size(), kMaxDecodedValues - 1);
}

TEST(Limits, MutatedPDUsNeverFault) {
  // Bounded, deterministic mutations of valid PDUs: flipped, dropped and inserted octets.
  const char* seeds[] = {
      "a1 21 02 01 03 a4 1c a1 1a a2 18 a2 07 87 05 08 3f 7f 0c af 84 03 03 00 00 91 08 6b 22 38 fc 73 74 bc a0",
      "a1 3d 02 01 05 a6 38 80 01 00 a2 33 a2 31 a1 2f 30 1a 80 03 6d 61 67 a1 13 a2 11 a1 0f 30 0d 80 01 66 a1 08 a7 06 "
      "02 01 20 02 01 08 30 08 80 01 71 a1 03 84 01 f3 30 07 80 01 74 a1 02 91 00",
      "a3 1e a0 1c a0 15 30 13 a0 09 a1 07 1a 02 44 31 1a 01 56 a5 06 a0 04 80 02 6d 67 a0 03 85 01 01",
      "a1 10 02 01 05 a1 0b a0 06 1a 01 41 1a 01 42 81 01 00",
      "a2 0d 80 01 01 a2 08 a0 03 87 01 02 81 01 09",
      "a1 1a 02 01 01 ac 15 80 01 00 a1 0f 30 0d a0 0b a1 09 1a 03 44 4f 4d 1a 02 56 31",
      "a0 19 02 01 01 a5 14 a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 03 85 01 05",
      "a0 2a 02 01 09 ab 25 a1 0a 1a 03 44 4f 4d 1a 03 44 53 31 a0 17 30 0d a0 0b a1 09 1a 03 44 4f 4d 1a 02 56 31 30 06 "
      "a0 04 80 02 56 32",
      "a4 06 80 01 07 81 01 02",
  };
  std::mt19937 rng(20240611);
  int decoded = 0;
  for (const char* seed : seeds) {
    core::Bytes base = hex(seed);
    for (int i = 0; i < 3000; ++i) {
      core::Bytes m = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        std::size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
          case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
          default: m[at] ^= 0x80; break;
        }
      }
      auto r = DecodeMMSPDU(core::view(m));
      if (r) {
        ++decoded;
      } else {
        EXPECT_EQ(r.error().text().find("panic"), std::string::npos) << r.error().text();
      }
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
