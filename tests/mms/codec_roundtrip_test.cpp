// Server halves against client halves: every request the client encodes decodes on the server
// side to the same record, and every response and report the server encodes decodes on the
// client side to the same record. Every PDU is also decoded from each split point's prefix,
// which must never crash.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::var;

// Builds one structure that mixes a float, a bit string and a time, and is reused in writes, reads
// and reports. The value 1.5 has an exact binary form, so it can be compared for equality after
// the trip.
DataValue sampleStruct() {
  DataValue bits;
  bits.Type = DataType::BitString;
  bits.BitStringVal = {0x80};
  DataValue time;
  time.Type = DataType::BinaryTime;
  time.BinaryTimeVal = Timestamp{3600, 5, true};
  DataValue st;
  st.Type = DataType::Structure;
  st.StructVal.append(NewFloat32Value(1.5f));
  st.StructVal.append(bits);
  st.StructVal.append(time);
  return st;
}

// Builds the records as the decoder must return them, not merely as the encoder accepts them,
// because the test compares whole records. The invoke IDs differ, so a failure can be traced to
// its entry.
std::vector<MMSPDU> requests() {
  ReadRequest read;
  read.SpecificationWithResult = true;
  // emplace() creates the specification and its other fields keep their defaults. var() stores the
  // domain both in the name and beside it, so the decoder has to fill in both for the records to
  // match.
  read.VariableAccessSpecification.emplace().ListOfVariable = {var("D1", "V"), var("", "VMDVAR")};
  ReadRequest byList;
  byList.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"DOM", "DS1"};
  WriteRequest write;
  write.VariableAccessSpecification.emplace().ListOfVariable = {var("D1", "V"), var("D1", "W")};
  // The values pair with the variables by position: -5 belongs to V and the structure to W.
  write.ListOfData = {NewIntegerValue(-5), sampleStruct()};
  // The delete request is filled with care, because its encoding carries just the name from the
  // first field. The list must therefore repeat DOM/DS1 and the last two fields must be 0 and
  // empty, or the decoded record would differ.
  return {
      codectest::request(1, {.Read = read}),
      codectest::request(2, {.Read = byList}),
      codectest::request(3, {.Write = write}),
      codectest::request(4, {.GetNameList = GetNameListRequest{9, 0, "", ""}}),
      codectest::request(5, {.GetNameList = GetNameListRequest{0, 1, "DOM", "Last$Name"}}),
      codectest::request(6, {.GetNameList = GetNameListRequest{2, 2, "", ""}}),
      codectest::request(7, {.GetVariableAccessAttributes = GetVariableAccessAttributesRequest{ObjectRef{"D1", "V"}}}),
      codectest::request(8, {.GetVariableAccessAttributes = GetVariableAccessAttributesRequest{ObjectRef{"", "V"}}}),
      codectest::request(9, {.DefineNamedVariableList = DefineNamedVariableListRequest{
                                 "DOM/DS1", {ObjectRef{"DOM", "V1"}, ObjectRef{"", "V2"}}}}),
      codectest::request(10, {.GetNamedVariableListAttributes = GetNamedVariableListAttributesRequest{"DOM/DS1"}}),
      codectest::request(11, {.GetNamedVariableListAttributes = GetNamedVariableListAttributesRequest{"DS1"}}),
      codectest::request(12, {.DeleteNamedVariableList = DeleteNamedVariableListRequest{
                                  "DOM/DS1", {ObjectRef{"DOM", "DS1"}}, 0, ""}}),
      codectest::request(13, {.Identify = IdentifyRequest{}}),
  };
}

std::vector<MMSPDU> responses() {
  ReadResponse read;
  // An access result holds either a value or an error. The error sits between two values to show
  // that positions are kept.
  read.ListOfAccessResult = {AccessResult{sampleStruct(), std::nullopt}, AccessResult{std::nullopt, DataAccessError{0, 10}},
                             AccessResult{NewVisibleStringValue("text"), std::nullopt}};
  // The copy has to follow the filling of the results above. It then gains three variables, one
  // for each of the three results.
  ReadResponse readWithSpec = read;
  readWithSpec.VariableAccessSpecification.emplace().ListOfVariable = {var("D1", "A"), var("D1", "B"), var("", "C")};
  WriteResponse write;
  // A default DataValue marks the write that has no error, and the second entry carries the error
  // 3.
  write.Results = {DataValue{}, DataAccessError{0, 3}};
  // Widths and sizes are given in full, since an unset size may be written as a default and then
  // not compare equal.
  TypeSpecification type{
      .Type = DataType::Structure,
      .Components = {TypeComponent{"Value", TypeSpecification{.Type = DataType::FloatingPoint, .FormatWidth = 32, .ExponentWidth = 8}},
                     TypeComponent{"Flags", TypeSpecification{.Type = DataType::BitString, .Size = 8}},
                     TypeComponent{"Times", TypeSpecification{.Type = DataType::Array, .ElementCount = 2,
                                                              .ElementType = TypeSpecification{.Type = DataType::Integer, .Size = 32}}}}};
  InformationReport report;
  // The two names match the two results below by position, so the first result belongs to
  // Transfer_Set_Name.
  report.VariableAccessSpecification.emplace().ListOfVariable = {var("DOM", "Transfer_Set_Name"), var("DOM", "V1")};
  report.ListOfAccessResult = {AccessResult{NewVisibleStringValue("DSTS1"), std::nullopt},
                               AccessResult{sampleStruct(), std::nullopt}};
  InformationReport byList;
  byList.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"DOM", "DS1"};
  byList.ListOfAccessResult = {AccessResult{NewUnsignedValue(7), std::nullopt}};
  // The 300-character name needs a long-form length, since one length octet reaches only 127. The
  // text in the error PDU must agree with its numbers 2 and 1, because the decoded record is
  // compared as a whole. The two reports at the end have no invoke ID.
  return {
      codectest::response(1, {.Read = read}),
      codectest::response(2, {.Read = readWithSpec}),
      codectest::response(3, {.Write = write}),
      codectest::response(4, {.GetNameList = GetNameListResponse{{"A", "B$C", std::string(300, 'n')}, true}}),
      codectest::response(5, {.GetNameList = GetNameListResponse{{}, false}}),
      codectest::response(6, {.GetVariableAccessAttributes = GetVariableAccessAttributesResponse{true, type}}),
      codectest::response(7, {.DefineNamedVariableList = DefineNamedVariableListResponse{}}),
      codectest::response(8, {.GetNamedVariableListAttributes = GetNamedVariableListAttributesResponse{
                                  true, {ObjectRef{"DOM", "V1"}, ObjectRef{"", "V2"}}}}),
      codectest::response(9, {.DeleteNamedVariableList = DeleteNamedVariableListResponse{1, 1}}),
      ConfirmedErrorPDU{10, "errorClass=2 errorCode=1", 2, 1},
      RejectPDU{11, 3},
      RejectPDU{12, 1, 1},
      codectest::response(13, {.Identify = IdentifyResponse{"Vendor", "Model", "1.2"}}),
      codectest::response(14, {.Identify = IdentifyResponse{}}),
      UnconfirmedPDU{UnconfirmedService{report}},
      UnconfirmedPDU{UnconfirmedService{byList}},
  };
}

TEST(RoundTrip, RequestsDecodeOnTheServerSide) {
  for (const MMSPDU& pdu : requests()) {
    core::Bytes octets = codectest::encode(pdu);
    auto back = DecodeMMSPDU(core::view(octets));
    // Stops before the result is dereferenced, and prints the octets that could not be decoded.
    ASSERT_TRUE(back.has_value()) << codectest::spaced(core::view(octets));
    EXPECT_EQ(*back, pdu) << codectest::spaced(core::view(octets));
    // The encoding of what was decoded is the same octets.
    EXPECT_EQ(codectest::encode(*back), octets);
  }
}

// The same decoder call serves both directions, so no setting tells it that these are responses.
TEST(RoundTrip, ResponsesDecodeOnTheClientSide) {
  for (const MMSPDU& pdu : responses()) {
    core::Bytes octets = codectest::encode(pdu);
    auto back = DecodeMMSPDU(core::view(octets));
    ASSERT_TRUE(back.has_value()) << codectest::spaced(core::view(octets));
    EXPECT_EQ(*back, pdu) << codectest::spaced(core::view(octets));
    // Encoding the decoded record again catches a difference in the octets that comparing records
    // alone would not show.
    EXPECT_EQ(codectest::encode(*back), octets);
  }
}

TEST(RoundTrip, EveryPrefixDecodesWithoutFault) {
  std::vector<MMSPDU> all = requests();
  // The loop variable is a non-const reference into the temporary vector, so the records are moved
  // and not copied.
  for (auto& r : responses()) all.push_back(std::move(r));
  for (const MMSPDU& pdu : all) {
    core::Bytes octets = codectest::encode(pdu);
    // Runs from the empty prefix up to one octet short of the whole. A PDU of 16 octets gives 16
    // prefixes, of lengths 0 to 15; the complete PDU is left to the two tests above.
    for (std::size_t cut = 0; cut < octets.size(); ++cut) {
      // The prefix gets a buffer of its own. With a shorter view of the full PDU, a read past the
      // end would land on valid octets and go unnoticed by a memory checker.
      core::Bytes prefix(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(cut));
      auto r = DecodeMMSPDU(core::view(prefix));
      // A cut PDU may decode or fail, and both are accepted. On failure the error text must not
      // contain "panic".
      if (!r) {
        EXPECT_EQ(r.error().text().find("panic"), std::string::npos) << r.error().text();
      }
    }
  }
}

}  // namespace
