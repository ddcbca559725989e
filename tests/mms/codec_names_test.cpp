// Object names and text name parsers, GetNameList, GetVariableAccessAttributes and type
// descriptions.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "core/log.h"
#include "mms/codec.h"
#include "mms/logging.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using codectest::encodeHex;
using codectest::norm;
using core::hex;

// Returns the encoded name as spaced hex, so a failed comparison shows the octets. The stream is
// filled from the back, as its type says, and view() is read once the encoder has finished.
std::string nameHex(const std::string& domain, const std::string& item) {
  asn1ber::ReverseByteArrayOutputStream os(4);
  EncodeObjectName(os, domain, item);
  return codectest::spaced(os.view());
}

TEST(ObjectNames, EncodeAndDecode) {
  // The domain decides the form. With one, a1 wraps two strings: 1a 02 44 31 is four octets and 1a
  // 01 56 is three, which gives the length 07. An empty domain gives the single string 80 01 56
  // with no wrapper.
  EXPECT_EQ(nameHex("D1", "V"), norm("a1 07 1a 02 44 31 1a 01 56"));
  EXPECT_EQ(nameHex("", "V"), norm("80 01 56"));

  // A name of nullopt means the decoder must report that no name was found, which is different
  // from an empty ObjectRef. The rows also fix how far it looks through wrappers: 30 0b, a0 09 and
  // a1 07 are opened in turn before D1 and V are reached.
  struct Case {
    const char* octets;
    std::optional<ObjectRef> name;
  } cases[] = {
      {"80 04 44 31 2f 56", ObjectRef{"D1", "V"}},  // a VMD-specific text in our slash form
      {"80 01 56", ObjectRef{"", "V"}},
      {"a1 07 1a 02 44 31 1a 01 56", ObjectRef{"D1", "V"}},
      {"a0 09 a1 07 1a 02 44 31 1a 01 56", ObjectRef{"D1", "V"}},
      {"30 0b a0 09 a1 07 1a 02 44 31 1a 01 56", ObjectRef{"D1", "V"}},
      {"82 02 41 41", ObjectRef{"", "AA"}},
      {"a0 08 85 01 00 80 03 2f 41 42", ObjectRef{"", "AB"}},  // the first element that is a name
      {"a1 07 1a 02 44 31 80 01 56", std::nullopt},           // second element not a string
      {"a1 05 a0 03 80 01 58", ObjectRef{"", "X"}},            // nested name inside A1
      {"85 01 00", std::nullopt},
      {"a0 00", std::nullopt},
      {"", std::nullopt},
  };
  // Both sides are optionals, so a missing name is compared as well as a found one. The streamed
  // octets tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(DecodeObjectName(hex(c.octets)), c.name) << c.octets;
}

// Both parsers split at the first slash, so "A/B/C" gives domain A and item B/C. They part ways on
// a leading slash: for "/X" the object parser drops it and returns X, while the list parser keeps
// the whole text as the item.
TEST(ObjectNames, TextParsers) {
  struct Case {
    const char* text;
    ObjectRef object;  // ParseObjectName
    ObjectRef list;    // ParseVariableListName
  } cases[] = {
      {"X", {"", "X"}, {"", "X"}},
      {"/X", {"", "X"}, {"", "/X"}},
      {"A/B/C", {"A", "B/C"}, {"A", "B/C"}},
      {"D/", {"D", ""}, {"D", ""}},
      {"", {"", ""}, {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseObjectName(c.text), c.object) << c.text;
    EXPECT_EQ(ParseVariableListName(c.text), c.list) << c.text;
  }
}

// The first number goes into the a0 element as the object class. The second picks the scope tag
// inside a1: 0 gives 80, 1 gives 81 with the domain text, 2 gives 82, and 7, which matches none of
// these, leaves a1 empty. The last text, when not empty, follows as a separate 82 element.
TEST(GetNameList, Requests) {
  struct Case {
    GetNameListRequest r;
    const char* content;
  } cases[] = {
      {{9, 0, "", ""}, "a0 03 80 01 09 a1 02 80 00"},
      {{0, 1, "D1", "X"}, "a0 03 80 01 00 a1 04 81 02 44 31 82 01 58"},
      {{2, 2, "", ""}, "a0 03 80 01 02 a1 02 82 00"},
      {{0, 7, "", ""}, "a0 03 80 01 00 a1 00"},
  };
  for (const auto& c : cases) {
    std::string content = norm(c.content);
    std::string pdu = encodeHex(codectest::request(5, {.GetNameList = c.r}));
    // Compares the tail of the PDU, because the invoke ID and the outer lengths come first. Both
    // texts are in the same spaced form, so counting characters from the end lines them up. The
    // expected content must not be longer than the PDU, or the unsigned subtraction wraps and
    // substr throws.
    EXPECT_EQ(pdu.substr(pdu.size() - content.size()), content);
  }
  // One whole PDU pins the header that the table leaves out. The service content is 9 octets, its
  // tag and length add 2 and the invoke ID adds 3, so the outer length is 14, written 0e.
  EXPECT_EQ(encodeHex(codectest::request(5, {.GetNameList = GetNameListRequest{9, 0, "", ""}})),
            norm("a0 0e 02 01 05 a1 09 a0 03 80 01 09 a1 02 80 00"));
}

TEST(GetNameList, Responses) {
  auto two = decodeAs<ConfirmedResponsePDU>(hex("a1 10 02 01 05 a1 0b a0 06 1a 01 41 1a 01 42 81 01 00"));
  EXPECT_EQ(two.InvokeID, 5u);
  EXPECT_EQ(two.Service->GetNameList, (GetNameListResponse{{"A", "B"}, false}));

  // The content is what stands inside the service element; the loop below adds the headers. An
  // absent or zero-length moreFollows must read as false, and a nonzero octet such as 01 or ff as
  // true.
  struct Case {
    const char* content;
    std::vector<std::string> names;
    bool more;
  } cases[] = {
      {"a0 06 1a 01 41 1a 01 42", {"A", "B"}, false},                     // no moreFollows
      {"a0 06 1a 01 41 1a 01 42 81 01 01", {"A", "B"}, true},
      {"a0 06 1a 01 41 1a 01 42 81 00", {"A", "B"}, false},
      {"a0 08 1a 01 41 1a 00 1a 01 42 81 01 ff", {"A", "B"}, true},       // empty name skipped
      {"a0 0a 1a 01 41 30 02 01 01 1a 01 42", {"A", "B"}, false},         // unknown element skipped
      {"a0 00 81 01 00", {}, false},
      {"a2 03 1a 01 41 81 01 ff", {}, false},                              // not a list: nothing read
  };
  for (const auto& c : cases) {
    core::Bytes content = hex(c.content);
    // The last a1 is the service tag, still without its length. The zero in second place is filled
    // in once the content size is known.
    core::Bytes pdu = hex("a1 00 02 01 01 a1");
    // The 5 covers the invoke ID (3 octets) and the service tag and length (2). For the 8-octet
    // row "a0 06 ..." the outer length becomes 13 and the inner one 8. One length octet is enough
    // only while the sum stays below 128, so rows must hold at most 122 octets.
    pdu[1] = static_cast<std::uint8_t>(5 + content.size());
    pdu.push_back(static_cast<std::uint8_t>(content.size()));
    pdu.insert(pdu.end(), content.begin(), content.end());
    auto r = decodeAs<ConfirmedResponsePDU>(pdu);
    // Stops the test here if the service is absent, since the next two lines dereference it.
    ASSERT_TRUE(r.Service && r.Service->GetNameList) << c.content;
    EXPECT_EQ(r.Service->GetNameList->ListOfIdentifier, c.names) << c.content;
    EXPECT_EQ(r.Service->GetNameList->MoreFollows, c.more) << c.content;
  }
}

TEST(GetNameList, ImpossibleLengthIsLoggedAndWalkedInto) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it must be removed before this test
  // returns. Each line is stored as its own string because the view passed in need not outlive the
  // call.
  core::logger().setSink([&](std::string_view l) { lines.emplace_back(l); });
  // The 30 element claims 200 octets with 6 left: the walk goes on after its length.
  auto r = decodeAs<ConfirmedResponsePDU>(hex("a1 13 02 01 01 a1 0e a0 0c 1a 01 41 30 81 c8 1a 01 42 1a 01 43"));
  // The logger is shared, so it is put back before the assertions. A failing ASSERT_EQ returns
  // from the test at once and would otherwise leave a sink pointing at a dead vector.
  core::logger().setSink(nullptr);
  core::logger().setOutput(stderr);
  EXPECT_EQ(r.Service->GetNameList->ListOfIdentifier, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(lines.size(), 1u);
  // The iteration count starts at zero: A is element 0 and the bad element is 1. The length 81 c8
  // is the long form of 200, and the 6 octets left are the entries for B and C. Searching for a
  // substring leaves room for text before or after the message.
  EXPECT_NE(lines[0].find("[MMS DECODE] GetNameListResponse iter=1: impossible length 200 > remaining 6"),
            std::string::npos)
      << lines[0];
}

TEST(GetVariableAccessAttributes, RequestAndResponse) {
  GetVariableAccessAttributesRequest req{ObjectRef{"D1", "V"}};
  // The request puts the name inside an a0 element, so the a1 form from EncodeObjectName appears
  // one level deeper, as a0 09 a1 07.
  EXPECT_EQ(encodeHex(codectest::request(2, {.GetVariableAccessAttributes = req})),
            norm("a0 10 02 01 02 a6 0b a0 09 a1 07 1a 02 44 31 1a 01 56"));

  auto resp = decodeAs<ConfirmedResponsePDU>(hex("a1 0d 02 01 02 a6 08 80 01 ff a2 03 85 01 20"));
  // The reference points into resp, which therefore has to stay alive while g is used.
  const auto& g = resp.Service->GetVariableAccessAttributes.value();
  EXPECT_TRUE(g.MMSDeletable);
  ASSERT_TRUE(g.TypeSpecification.has_value());
  EXPECT_EQ(g.TypeSpecification->Type, DataType::Integer);
  EXPECT_EQ(g.TypeSpecification->Size, 32);

  // A response without the a2 element still decodes. The missing type shows as an empty optional
  // and not as a failure.
  auto noType = decodeAs<ConfirmedResponsePDU>(hex("a1 08 02 01 02 a6 03 80 01 00"));
  EXPECT_FALSE(noType.Service->GetVariableAccessAttributes->TypeSpecification.has_value());
  EXPECT_FALSE(noType.Service->GetVariableAccessAttributes->MMSDeletable);
}

TEST(TypeDescriptions, Decode) {
  struct Case {
    const char* octets;
    std::optional<TypeSpecification> want;
  };
  // A floating-point type has two accepted forms, and this value is expected from the packed one:
  // 87 02 20 08 holds width 32 and exponent 8 in one octet apiece. The a7 form carries them as two
  // INTEGERs, as in 02 01 40 02 01 0b for 64 and 11.
  TypeSpecification f32{.Type = DataType::FloatingPoint, .FormatWidth = 32, .ExponentWidth = 8};
  TypeSpecification f64{.Type = DataType::FloatingPoint, .FormatWidth = 64, .ExponentWidth = 11};
  TypeSpecification f32only{.Type = DataType::FloatingPoint, .FormatWidth = 32};
  TypeSpecification int32{.Type = DataType::Integer, .Size = 32};
  TypeSpecification arr{.Type = DataType::Array, .ElementCount = 10, .ElementType = int32};
  TypeSpecification arrBool{.Type = DataType::Array, .ElementCount = 3,
                            .ElementType = TypeSpecification{.Type = DataType::Boolean}};
  TypeSpecification st{.Type = DataType::Structure, .Components = {TypeComponent{"V", f32only}}};
  TypeSpecification stSkip{.Type = DataType::Structure, .Components = {TypeComponent{"", int32}}};
  // Sizes are read as signed numbers: f8 gives -8, while 00 ff gives 255 because the leading zero
  // keeps it positive. The array rows show that a count tagged 81 or 02, and an element type with
  // or without its a2 wrapper, lead to the same record.
  Case cases[] = {
      {"83 00", TypeSpecification{.Type = DataType::Boolean}},
      {"87 02 20 08", f32},
      {"a7 06 02 01 40 02 01 0b", f64},
      {"a7 03 02 01 20", f32only},
      {"85 01 20", int32},
      {"85 00", TypeSpecification{.Type = DataType::Integer}},
      {"86 01 10", TypeSpecification{.Type = DataType::Unsigned, .Size = 16}},
      {"84 01 f8", TypeSpecification{.Type = DataType::BitString, .Size = -8}},
      {"89 01 08", TypeSpecification{.Type = DataType::OctetString, .Size = 8}},
      {"8a 02 00 ff", TypeSpecification{.Type = DataType::VisibleString, .Size = 255}},
      {"8c 01 00", TypeSpecification{.Type = DataType::BinaryTime}},
      {"a1 08 81 01 0a a2 03 85 01 20", arr},
      {"a1 06 02 01 0a 85 01 20", arr},
      {"a1 05 81 01 03 90 00", arrBool},  // an element type we cannot describe becomes Boolean
      {"a1 00", TypeSpecification{.Type = DataType::Array}},
      {"a2 0e a1 0c 30 0a 80 01 56 a1 05 a7 03 02 01 20", st},
      // A component whose type we do not know is left out; an unnamed one keeps its place.
      {"a2 13 a1 11 30 07 80 01 54 a1 02 90 00 30 06 a1 04 85 02 20 00", std::nullopt},
      {"a2 0c a1 0a 30 03 90 01 20 30 03 85 01 20", stSkip},
      {"a2 08 80 01 00 a1 03 30 01 83", TypeSpecification{.Type = DataType::Structure}},  // packed flag first
      {"90 01 20", std::nullopt},
      {"a0 03 80 01 54", std::nullopt},
      {"91 00", TypeSpecification{.Type = DataType::UtcTime}},
      {"92 00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeTypeSpecification(hex(c.octets));
    // The nullopt in this row is a placeholder and not the expected result. Starting rfind at
    // position 0 makes it a prefix test, and no other row begins with "a2 13". A new row with that
    // prefix would be caught here too and skip the normal comparison.
    if (std::string(c.octets).rfind("a2 13", 0) == 0) {
      // Checked separately: component T (MMS string) dropped, unnamed Integer kept.
      ASSERT_TRUE(got.has_value());
      // Must come before the indexing below, which is valid only when the component exists.
      ASSERT_EQ(got->Components.size(), 1u);
      EXPECT_EQ(got->Components[0].Name, "");
      EXPECT_EQ(got->Components[0].Type->Type, DataType::Integer);
      continue;
    }
    EXPECT_EQ(got, c.want) << c.octets;
  }
}

TEST(TypeDescriptions, Encode) {
  // Takes a pointer because the encoder accepts null, which is tried after the table.
  auto hexOf = [](const TypeSpecification* t) {
    asn1ber::ReverseByteArrayOutputStream os(4);
    EncodeTypeSpecification(os, t);
    return codectest::spaced(os.view());
  };
  // These rows fix what is written for sizes that are unset or do not fit. An Integer of 300 is
  // 0x12c, so 2c goes out; -1 becomes 32; an OctetString of -4 becomes 0. A VisibleString of 255
  // takes two octets, 00 ff, so that it reads back as positive.
  struct Case {
    TypeSpecification t;
    const char* octets;
  } cases[] = {
      {{.Type = DataType::Boolean}, "83 00"},
      {{.Type = DataType::BitString}, "84 01 20"},
      {{.Type = DataType::BitString, .Size = 13}, "84 01 0d"},
      {{.Type = DataType::Integer, .Size = 300}, "85 01 2c"},  // the low octet
      {{.Type = DataType::Integer, .Size = -1}, "85 01 20"},
      {{.Type = DataType::Unsigned, .Size = 8}, "86 01 08"},
      {{.Type = DataType::FloatingPoint}, "a7 06 02 01 20 02 01 08"},
      {{.Type = DataType::FloatingPoint, .FormatWidth = 64, .ExponentWidth = 11}, "a7 06 02 01 40 02 01 0b"},
      {{.Type = DataType::OctetString, .Size = -4}, "89 01 00"},
      {{.Type = DataType::VisibleString}, "8a 01 20"},
      {{.Type = DataType::VisibleString, .Size = 255}, "8a 02 00 ff"},
      {{.Type = DataType::BinaryTime}, "8c 01 00"},
      {{.Type = DataType::Array, .ElementCount = 10}, "a1 07 81 01 0a a2 02 83 00"},  // absent element: Boolean
      {{.Type = DataType::Structure, .Components = {TypeComponent{"", std::nullopt}}}, "a2 08 a1 06 30 04 a1 02 83 00"},
      {{.Type = DataType::Structure,
        .Components = {TypeComponent{"V", TypeSpecification{.Type = DataType::Integer, .Size = 8}}}},
       "a2 0c a1 0a 30 08 80 01 56 a1 03 85 01 08"},
      {{.Type = DataType::UtcTime}, "91 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(&c.t), norm(c.octets)) << c.octets;
  EXPECT_EQ(hexOf(nullptr), "83 00");

  // Every description round-trips through the decoder.
  TypeSpecification nested{
      .Type = DataType::Structure,
      .Components = {
          TypeComponent{"mag", TypeSpecification{.Type = DataType::FloatingPoint, .FormatWidth = 32, .ExponentWidth = 8}},
          TypeComponent{"list", TypeSpecification{.Type = DataType::Array, .ElementCount = 4,
                                                  .ElementType = TypeSpecification{.Type = DataType::VisibleString, .Size = 64}}},
          TypeComponent{"", TypeSpecification{.Type = DataType::BitString, .Size = 8}},
      }};
  asn1ber::ReverseByteArrayOutputStream os(4);
  // The sizes in nested are ones the encoder keeps as they are. An Integer of -1 would be written
  // as 32 and come back as 32, so the comparison below would fail.
  EncodeTypeSpecification(os, &nested);
  EXPECT_EQ(DecodeTypeSpecification(os.view()), nested);
}

}  // namespace
