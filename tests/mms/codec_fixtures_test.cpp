// Octets sent by an independent MMS server: each must decode to what it says.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using codectest::fixture;

TEST(Fixtures, GetNameListResponses) {
  auto domains = decodeAs<ConfirmedResponsePDU>(fixture("getnamelist-domains-response.hex"));
  EXPECT_EQ(domains.InvokeID, 1u);
  EXPECT_EQ(domains.Service->GetNameList, (GetNameListResponse{{"simpleIOGenericIO"}, false}));

  auto empty = decodeAs<ConfirmedResponsePDU>(fixture("getnamelist-vmd-datasets-response.hex"));
  EXPECT_EQ(empty.InvokeID, 7u);
  // An empty list still has to arrive as a present GetNameList: an absent one would not compare
  // equal to a default response.
  EXPECT_EQ(empty.Service->GetNameList, GetNameListResponse{});

  auto sets = decodeAs<ConfirmedResponsePDU>(fixture("getnamelist-domain-datasets-response.hex"));
  EXPECT_EQ(sets.InvokeID, 8u);
  EXPECT_EQ(sets.Service->GetNameList->ListOfIdentifier,
            (std::vector<std::string>{"LLN0$Events", "LLN0$Events2", "LLN0$Measurements"}));
  EXPECT_FALSE(sets.Service->GetNameList->MoreFollows);

  // 304 names in one page, with three-octet lengths.
  auto vars = decodeAs<ConfirmedResponsePDU>(fixture("getnamelist-variables-response.hex"));
  EXPECT_EQ(vars.InvokeID, 2u);
  const auto& names = vars.Service->GetNameList->ListOfIdentifier;
  // ASSERT rather than EXPECT, because front() and names[1] below are undefined on a shorter list.
  ASSERT_EQ(names.size(), 304u);
  EXPECT_EQ(names.front(), "GGIO1");
  EXPECT_EQ(names[1], "GGIO1$CF");
  for (const auto& n : names) EXPECT_FALSE(n.empty());
  EXPECT_FALSE(vars.Service->GetNameList->MoreFollows);
}

TEST(Fixtures, ReadResponses) {
  auto st = decodeAs<ConfirmedResponsePDU>(fixture("read-structure-response.hex"));
  EXPECT_EQ(st.InvokeID, 3u);
  const auto& results = st.Service->Read->ListOfAccessResult;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].Success.has_value());
  const DataValue& v = *results[0].Success;
  EXPECT_EQ(v.Type, DataType::Structure);
  ASSERT_EQ(v.StructVal.size(), 3u);
  // MMS data carries no component names, so StructVal is keyed by position as decimal text: "0",
  // "1" and "2" here. The names mag, q and t appear only in the type description tested further
  // down.
  const DataValue& mag = v.StructVal.at("0");
  EXPECT_EQ(mag.Type, DataType::Structure);
  ASSERT_EQ(mag.StructVal.size(), 1u);
  const DataValue& f = mag.StructVal.at("0");
  EXPECT_EQ(f.Type, DataType::FloatingPoint);
  EXPECT_EQ(f.FloatFormatWidth, 32);
  // The tolerance absorbs the rounded constant: 0.996287 differs from 0.99628 by about 0.000007,
  // just inside 1e-5.
  EXPECT_NEAR(*f.FloatVal, 0.99628, 1e-5);
  EXPECT_EQ(f.String(), "0.996287");
  const DataValue& q = v.StructVal.at("1");
  EXPECT_EQ(q.Type, DataType::BitString);
  // Two octets less 3 unused bits leave 13 significant bits. The octets alone would suggest 16, so
  // the count has to be checked too.
  EXPECT_EQ(q.BitStringUnused, 3);
  EXPECT_EQ(q.BitStringVal, (core::Bytes{0x00, 0x00}));
  // The UtcTime: seconds 6b2238fc, fraction 7374bc (of 2^24), time quality a0.
  const DataValue& t = v.StructVal.at("2");
  EXPECT_EQ(t.Type, DataType::UtcTime);
  // The fraction stays in raw units of 1/2^24 s: 0x7374bc is 7566524, and 7566524 / 16777216 is
  // about 0.451 s.
  EXPECT_EQ(t.UtcTimeVal, (UtcTime{0x6b2238fcu, 0x7374bcu, 0xa0}));

  auto unknown = decodeAs<ConfirmedResponsePDU>(fixture("read-unknown-variable-response.hex"));
  EXPECT_EQ(unknown.InvokeID, 4u);
  ASSERT_EQ(unknown.Service->Read->ListOfAccessResult.size(), 1u);
  // A failed read is still a well-formed response: the error sits in the result's own slot and
  // decoding as a whole succeeds.
  EXPECT_EQ(unknown.Service->Read->ListOfAccessResult[0].Failure, (DataAccessError{0, 10}));
}

TEST(Fixtures, WriteResponse) {
  auto w = decodeAs<ConfirmedResponsePDU>(fixture("write-to-readonly-response.hex"));
  EXPECT_EQ(w.InvokeID, 6u);
  ASSERT_EQ(w.Service->Write->Results.size(), 1u);
  // std::get throws if the result holds another alternative, so a write reported as successful
  // fails the test here.
  EXPECT_EQ(std::get<DataAccessError>(w.Service->Write->Results[0]), (DataAccessError{0, 3}));
}

TEST(Fixtures, GetVariableAccessAttributesResponse) {
  auto g = decodeAs<ConfirmedResponsePDU>(fixture("getvariableaccessattributes-structure-response.hex"));
  EXPECT_EQ(g.InvokeID, 5u);
  const auto& attrs = g.Service->GetVariableAccessAttributes.value();
  EXPECT_FALSE(attrs.MMSDeletable);
  // Size is signed and must keep its sign: -13 is the single BER octet f3, which would come out as
  // 243 if read as unsigned.
  TypeSpecification want{
      .Type = DataType::Structure,
      .Components = {
          TypeComponent{"mag", TypeSpecification{.Type = DataType::Structure,
                                                 .Components = {TypeComponent{
                                                     "f", TypeSpecification{.Type = DataType::FloatingPoint,
                                                                            .FormatWidth = 32, .ExponentWidth = 8}}}}},
          TypeComponent{"q", TypeSpecification{.Type = DataType::BitString, .Size = -13}},
          TypeComponent{"t", TypeSpecification{.Type = DataType::UtcTime}},
      }};
  EXPECT_EQ(attrs.TypeSpecification, want);
}

// Every fixture also decodes to the same record when fed through a copy that is then
// destroyed: the records own their bytes.
TEST(Fixtures, RecordsOwnTheirBytes) {
  for (const char* name : {"getnamelist-domains-response.hex", "read-structure-response.hex",
                           "getvariableaccessattributes-structure-response.hex"}) {
    core::Bytes octets = fixture(name);
    auto first = DecodeMMSPDU(core::view(octets));
    ASSERT_TRUE(first.has_value()) << name;
    // Overwriting comes before freeing because clear() keeps the storage and shrink_to_fit() is
    // only a request. A record still pointing into the buffer would then most likely read 0xEE
    // instead of stale but correct octets.
    std::fill(octets.begin(), octets.end(), 0xEE);
    octets.clear();
    octets.shrink_to_fit();
    // The temporary from fixture() lives until the end of this statement, long enough for the
    // decode but not for the comparison below.
    auto again = DecodeMMSPDU(core::view(fixture(name)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*first, *again) << name;
  }
}

}  // namespace
