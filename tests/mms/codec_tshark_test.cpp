// Wire check: the PDUs we encode, framed as they travel (TPKT, class 0 DT, session GIVE
// TOKENS + DATA TRANSFER, presentation fully-encoded user data on context 3), decode in
// tshark's MMS dissector with the expected service and no malformed frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::var;
namespace fs = std::filesystem;

// Definite BER length octets.
void putLength(core::Bytes& out, std::size_t n) {
  // Short form: the single octet is the length itself, so a body of 5 octets gives 05.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    // From 128 on, the first octet has its high bit set and counts the length octets that follow:
    // 200 becomes 81 C8.
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    // Two length octets, high one first: 300 becomes 82 01 2C. This is the longest form written
    // here, so a body must stay below 65536 octets.
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}

// The tag is one octet, so only tag numbers up to 30 fit. Calls nest from the inside out, because
// each length can be written only once its body is complete.
core::Bytes tlv(std::uint8_t tag, const core::Bytes& body) {
  core::Bytes out{tag};
  putLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One TPKT carrying the MMS PDU the way the association sends it.
core::Bytes frame(const core::Bytes& pdu) {
  // INTEGER 3, the presentation context identifier. It must equal the context number given to
  // tshark in the test below, or the user data is not matched to MMS.
  core::Bytes pdv = {0x02, 0x01, 0x03};
  // A0 is the [0] choice of the presentation data values, a single ASN.1 type, and it wraps the
  // PDU unchanged.
  core::Bytes single = tlv(0xA0, pdu);
  pdv.insert(pdv.end(), single.begin(), single.end());
  // 30 is the SEQUENCE holding the context identifier and the data; 61 is the constructed
  // APPLICATION 1 tag of fully encoded user data.
  core::Bytes pres = tlv(0x61, tlv(0x30, pdv));
  // 02 F0 80 is the DT header: two more header octets, the DT code, and the end-of-TSDU bit. The
  // two 01 00 pairs are GIVE TOKENS and DATA TRANSFER, both with no parameters.
  core::Bytes tpdu = {0x02, 0xF0, 0x80, 0x01, 0x00, 0x01, 0x00};
  tpdu.insert(tpdu.end(), pres.begin(), pres.end());
  // The TPKT length counts its own four octets. A 10-octet PDU grows to 12, 15, 17 and 19 octets
  // in the wrappers, 26 with the 7 octets before them, and 30 in total, so the header is 03 00 00
  // 1E.
  std::size_t total = tpdu.size() + 4;
  core::Bytes out = {0x03, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  out.insert(out.end(), tpdu.begin(), tpdu.end());
  return out;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers judge by the text and add 2>&1 to see error
// messages.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The shell returns zero only if both programs are found.
bool haveTools() { return std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") == 0; }

struct Expect {
  MMSPDU pdu;
  std::vector<std::string> texts;  // lines the dissection must contain
};

// Each entry becomes one frame, and the test pairs frames with entries by position. An entry fills
// in a single service, and its texts must match tshark's wording exactly.
std::vector<Expect> cases() {
  ReadRequest read;
  read.VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", "Line_Flow"), var("", "Bilateral_Table_ID")};
  ReadRequest byList;
  // Names a list instead of listing variables, the other branch of the access specification.
  byList.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"ICC1", "DS1"};
  WriteRequest write;
  write.VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", "Setpoint")};
  DataValue flags;
  flags.Type = DataType::BitString;
  flags.BitStringVal = {0x80};
  DataValue st;
  st.Type = DataType::Structure;
  // This structure is reused in the write, the read response and the first report, so nested data
  // is checked in all three.
  st.StructFields = {{"v", NewFloat32Value(1.5f)}, {"q", flags}};
  write.ListOfData = {st};

  ReadResponse readResp;
  DataValue time;
  time.Type = DataType::BinaryTime;
  time.BinaryTimeVal = Timestamp{3723, 456, true};
  DataValue arr;
  arr.Type = DataType::Array;
  arr.ArrayVal = {NewIntegerValue(-5), NewUnsignedValue(7), NewBooleanValue(true)};
  DataValue wide;
  wide.Type = DataType::FloatingPoint;
  wide.FloatVal = 2.5;
  // Asks for the 64-bit format, where the structure above carries a 32-bit float.
  wide.FloatFormatWidth = 64;
  // An access result holds either a value or an error; the second entry is the failure, placed
  // among successes.
  readResp.ListOfAccessResult = {AccessResult{st, std::nullopt}, AccessResult{std::nullopt, DataAccessError{0, 10}},
                                 AccessResult{time, std::nullopt}, AccessResult{arr, std::nullopt},
                                 AccessResult{wide, std::nullopt}, AccessResult{NewVisibleStringValue("text"), std::nullopt}};
  // Covers nesting in type descriptions: a structure whose List component is an array with an
  // element type of its own.
  TypeSpecification type{
      .Type = DataType::Structure,
      .Components = {TypeComponent{"Value", TypeSpecification{.Type = DataType::FloatingPoint}},
                     TypeComponent{"Flags", TypeSpecification{.Type = DataType::BitString, .Size = 8}},
                     TypeComponent{"List", TypeSpecification{.Type = DataType::Array, .ElementCount = 3,
                                                             .ElementType = TypeSpecification{.Type = DataType::Integer, .Size = 32}}},
                     TypeComponent{"Name", TypeSpecification{.Type = DataType::VisibleString, .Size = 32}},
                     TypeComponent{"Time", TypeSpecification{.Type = DataType::BinaryTime}}}};
  InformationReport report;
  report.VariableAccessSpecification.emplace().ListOfVariable = {var("ICC1", "Transfer_Set_Name"), var("ICC1", "Point_1")};
  report.ListOfAccessResult = {AccessResult{NewVisibleStringValue("DSTS1"), std::nullopt}, AccessResult{st, std::nullopt}};
  InformationReport byName;
  // The report names its list here, which is why its case also expects variableListName.
  byName.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"ICC1", "DS1"};
  byName.ListOfAccessResult = {AccessResult{NewIntegerValue(1), std::nullopt}};

  return {
      {codectest::request(1, {.Read = read}), {"confirmed-RequestPDU", "confirmedServiceRequest: read (4)"}},
      {codectest::request(2, {.Read = byList}), {"confirmedServiceRequest: read (4)", "variableListName"}},
      {codectest::request(3, {.Write = write}), {"confirmedServiceRequest: write (5)"}},
      {codectest::request(4, {.GetNameList = GetNameListRequest{9, 0, "", ""}}),
       {"confirmedServiceRequest: getNameList (1)"}},
      {codectest::request(5, {.GetNameList = GetNameListRequest{0, 1, "ICC1", "Point_9"}}),
       {"confirmedServiceRequest: getNameList (1)", "continueAfter: Point_9"}},
      {codectest::request(6, {.GetVariableAccessAttributes = GetVariableAccessAttributesRequest{ObjectRef{"ICC1", "V"}}}),
       {"confirmedServiceRequest: getVariableAccessAttributes (6)"}},
      {codectest::request(7, {.DefineNamedVariableList = DefineNamedVariableListRequest{
                                  "ICC1/DS1", {ObjectRef{"ICC1", "V1"}, ObjectRef{"", "V2"}}}}),
       {"confirmedServiceRequest: defineNamedVariableList (11)"}},
      {codectest::request(8, {.GetNamedVariableListAttributes = GetNamedVariableListAttributesRequest{"ICC1/DS1"}}),
       {"confirmedServiceRequest: getNamedVariableListAttributes (12)"}},
      {codectest::request(9, {.DeleteNamedVariableList = DeleteNamedVariableListRequest{.VariableListName = "ICC1/DS1"}}),
       {"confirmedServiceRequest: deleteNamedVariableList (13)"}},
      {codectest::response(1, {.Read = readResp}), {"confirmed-ResponsePDU", "confirmedServiceResponse: read (4)"}},
      {codectest::response(3, {.Write = WriteResponse{{DataValue{}, DataAccessError{0, 3}, std::monostate{}}}}),
       {"confirmedServiceResponse: write (5)"}},
      {codectest::response(4, {.GetNameList = GetNameListResponse{{"ICC1", "ICC2"}, true}}),
       {"confirmedServiceResponse: getNameList (1)"}},
      {codectest::response(6, {.GetVariableAccessAttributes = GetVariableAccessAttributesResponse{false, type}}),
       {"confirmedServiceResponse: getVariableAccessAttributes (6)"}},
      {codectest::response(7, {.DefineNamedVariableList = DefineNamedVariableListResponse{}}),
       {"confirmedServiceResponse: defineNamedVariableList (11)"}},
      {codectest::response(8, {.GetNamedVariableListAttributes = GetNamedVariableListAttributesResponse{
                                   true, {ObjectRef{"ICC1", "V1"}, ObjectRef{"", "V2"}}}}),
       {"confirmedServiceResponse: getNamedVariableListAttributes (12)"}},
      {codectest::response(9, {.DeleteNamedVariableList = DeleteNamedVariableListResponse{1, 1}}),
       {"confirmedServiceResponse: deleteNamedVariableList (13)"}},
      {ConfirmedErrorPDU{10, "", 2, 1}, {"confirmed-ErrorPDU"}},
      {RejectPDU{11, 1}, {"rejectPDU"}},
      {RejectPDU{12, 1, 1}, {"rejectPDU", "confirmed-requestPDU"}},
      {codectest::request(10, {.Identify = IdentifyRequest{}}), {"confirmedServiceRequest: identify (2)"}},
      {codectest::response(10, {.Identify = IdentifyResponse{"Vendor Co", "Box", "4.2"}}),
       {"confirmedServiceResponse: identify (2)", "vendorName: Vendor Co", "modelName: Box", "revision: 4.2"}},
      {UnconfirmedPDU{UnconfirmedService{report}}, {"unconfirmed-PDU", "informationReport"}},
      {UnconfirmedPDU{UnconfirmedService{byName}}, {"unconfirmed-PDU", "informationReport", "variableListName"}},
  };
}

TEST(WireCheck, TsharkDecodesEveryPDU) {
  if (!haveTools()) GTEST_SKIP() << "tshark or text2pcap not installed";
  std::mt19937_64 rng(std::random_device{}());
  // The random suffix keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("trelvik-wire-" + std::to_string(rng()));
  fs::create_directories(dir);
  std::vector<Expect> all = cases();
  {
    // The inner scope closes the stream, so the text is on disk before text2pcap reads it.
    std::ofstream txt(dir / "frames.txt");
    for (const Expect& e : all) {
      core::Bytes f = frame(codectest::encode(e.pdu));
      // An offset of zero tells text2pcap that a new packet begins, so each PDU gets a frame of
      // its own.
      txt << "000000 " << core::hexSpaced(core::view(f)) << "\n\n";
    }
  }
  // -T adds dummy TCP headers; destination port 102 is what leads tshark to the TPKT dissector.
  // The output is kept only to explain a failure.
  std::string conv = run("text2pcap -q -T 40000,102 '" + (dir / "frames.txt").string() + "' '" +
                         (dir / "frames.pcap").string() + "' 2>&1");
  // The capture holds no connection set-up that would negotiate context 3, so the option binds it
  // to the MMS abstract syntax by hand. -V prints the full tree that the expected texts are
  // searched in.
  std::string out = run("tshark -r '" + (dir / "frames.pcap").string() +
                        "' -o 'uat:pres_context_list:\"3\",\"1.0.9506.2.1\"' -V 2>&1");
  // Removed before the first assertion, since a failing ASSERT leaves the test at once.
  fs::remove_all(dir);
  ASSERT_FALSE(out.empty()) << conv;

  // Split the dissection into frames: each starts with a line "Frame N: ...".
  std::vector<std::string> frames;
  // rfind with position 0 tests for a prefix. Otherwise tshark printed something first, such as a
  // warning, and the first frame follows a later newline.
  std::size_t start = out.rfind("Frame ", 0) == 0 ? 0 : out.find("\nFrame ");
  while (start != std::string::npos) {
    // Searching from start + 1 skips the match that start already points at; without it the loop
    // would find the same frame forever.
    std::size_t next = out.find("\nFrame ", start + 1);
    frames.push_back(out.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  // Must be fatal: the loop below indexes frames by the size of all.
  ASSERT_EQ(frames.size(), all.size()) << out.substr(0, 2000);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& f = frames[i];
    // The protocol chain in the frame summary shows that every layer was recognised up to MMS.
    EXPECT_NE(f.find("tpkt:cotp:ses:pres:mms"), std::string::npos) << "frame " << i + 1 << "\n" << f;
    EXPECT_EQ(f.find("Malformed"), std::string::npos) << "frame " << i + 1 << "\n" << f;
    // Stricter than the check for malformed data: any expert remark from tshark, even a mild one,
    // fails the frame.
    EXPECT_EQ(f.find("[Expert Info"), std::string::npos) << "frame " << i + 1 << "\n" << f;
    for (const std::string& t : all[i].texts) EXPECT_NE(f.find(t), std::string::npos) << "frame " << i + 1 << ": " << t << "\n" << f;
  }
}

}  // namespace
