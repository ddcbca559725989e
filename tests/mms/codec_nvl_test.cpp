// Named variable list services.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using codectest::encodeHex;
using codectest::norm;
using core::hex;

// The service content of a confirmed request (after identifier and length).
std::string contentOf(const ConfirmedServiceRequest& s) {
  core::Bytes pdu = codectest::encode(codectest::request(1, s));
  // a0 L 02 01 01 <tag> L <content>, all lengths short in these cases
  return codectest::spaced(core::ByteView(pdu).subspan(7));
}

TEST(NamedVariableLists, Requests) {
  DefineNamedVariableListRequest define{"DOM/DS1", {ObjectRef{"DOM", "V1"}}};
  EXPECT_EQ(contentOf({.DefineNamedVariableList = define}),
            norm("a1 0a 1a 03 44 4f 4d 1a 03 44 53 31 a0 0f 30 0d a0 0b a1 09 1a 03 44 4f 4d 1a 02 56 31"));

  DefineNamedVariableListRequest vmd{"DS1", {ObjectRef{"", "V1"}}};
  EXPECT_EQ(contentOf({.DefineNamedVariableList = vmd}), norm("80 03 44 53 31 a0 08 30 06 a0 04 80 02 56 31"));

  DefineNamedVariableListRequest slash{"/DS1", {}};
  EXPECT_EQ(contentOf({.DefineNamedVariableList = slash}), norm("80 04 2f 44 53 31 a0 00"));

  DeleteNamedVariableListRequest del{"DOM/DS1", {ObjectRef{"X", "Y"}}, 3, "OTHER"};
  EXPECT_EQ(contentOf({.DeleteNamedVariableList = del}),
            norm("80 01 00 a1 0c a1 0a 1a 03 44 4f 4d 1a 03 44 53 31"));

  GetNamedVariableListAttributesRequest attrs{"DOM/DS1"};
  EXPECT_EQ(contentOf({.GetNamedVariableListAttributes = attrs}), norm("a1 0a 1a 03 44 4f 4d 1a 03 44 53 31"));

  // Whole PDUs carry the service identifiers.
  EXPECT_EQ(encodeHex(codectest::request(1, {.GetNamedVariableListAttributes = attrs})),
            norm("a0 11 02 01 01 ac 0c a1 0a 1a 03 44 4f 4d 1a 03 44 53 31"));
}

TEST(NamedVariableLists, AttributesResponse) {
  struct Case {
    const char* content;
    bool deletable;
    std::vector<ObjectRef> members;
  } cases[] = {
      {"80 01 00 a1 0f 30 0d a0 0b a1 09 1a 03 44 4f 4d 1a 02 56 31", false, {{"DOM", "V1"}}},
      {"80 01 ff a1 0c 30 05 a0 03 80 01 41 30 03 a0 01 42", true, {{"", "A"}, {}}},  // cut entry keeps its place
      {"a1 07 30 05 a0 03 05 01 00", false, {{}}},   // not a name: an empty member at that position
      {"a1 09 30 05 a0 03 80 01 41 30 00", false, {{"", "A"}}},  // an empty entry is dropped
      {"a0 08 80 01 41 a1 03 1a 01 42", false, {{"", "A"}, {}}},  // a bare list of names
      {"99 01 ff a1 07 30 05 a0 03 80 01 41", false, {{"", "A"}}},  // unknown element skipped
  };
  for (const auto& c : cases) {
    core::Bytes content = hex(c.content);
    core::Bytes pdu = hex("a1 00 02 01 01 ac");
    pdu[1] = static_cast<std::uint8_t>(5 + content.size());
    pdu.push_back(static_cast<std::uint8_t>(content.size()));
    pdu.insert(pdu.end(), content.begin(), content.end());
    auto r = decodeAs<ConfirmedResponsePDU>(pdu);
    ASSERT_TRUE(r.Service && r.Service->GetNamedVariableListAttributes) << c.content;
    EXPECT_EQ(r.Service->GetNamedVariableListAttributes->MMSDeletable, c.deletable) << c.content;
    EXPECT_EQ(r.Service->GetNamedVariableListAttributes->ListOfVariable, c.members) << c.content;
  }
}

}  // namespace
