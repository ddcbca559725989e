/*
 * Checks the text that the detail pane shows for a selected tree node, from single scalars up to
 * the whole list of lines. Each test builds a value, and where needed a type description, by hand
 * or from encoded server answers, passes it to the formatting functions and compares the result
 * with exact expected text. Most comparisons strip the terminal colours first, while the badge
 * test compares styled strings. The colour switch is shared state set outside the values under
 * test, so the fixture and the badge test turn it on before they render. The last test checks that
 * control characters are spelled out and that huge values give bounded output.
 */
#include "trelvik/detail.h"

#include <gtest/gtest.h>

#include "tase2/value_builders.h"

#include "core/bytes.h"
#include "mms/codec.h"
#include "term/text.h"
#include "trelvik/styles.h"

namespace trelvik {
namespace {

using mms::DataType;
using mms::DataValue;
using namespace testvalues;

// Takes the elements by value and moves them in. Structures come from keyed() instead, whose
// components are identified by position.
DataValue array(std::vector<DataValue> elems) {
  DataValue v;
  v.Type = DataType::Array;
  v.ArrayVal = std::move(elems);
  return v;
}

// Removes styling so a test can compare wording and indentation without depending on colour codes.
// The number of lines stays the same, so indexes into the result match the unstripped list.
std::vector<std::string> plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(term::StripAnsi(l));
  return out;
}

// Builds a node that stands for one object. With an empty item, as for a domain node, the label
// falls back to the domain.
treeNode leaf(nodeKind kind, std::string domain, std::string item) {
  treeNode n;
  n.kind = kind;
  // The label must be worked out before the two moves below, which leave domain and item with
  // unspecified contents.
  n.label = item.empty() ? domain : item;
  n.domain = std::move(domain);
  n.item = std::move(item);
  return n;
}

class DetailTest : public ::testing::Test {
 protected:
  // Colour is a setting outside the fixture object, so it is set before each test rather than
  // relying on what an earlier test left behind.
  void SetUp() override { term::SetColorEnabled(true); }
  // These three stand for data not fetched yet: no type, no member list and no member values. For
  // a data set, an empty member list together with empty values gives "Reading members…".
  const typeNode none{};
  const std::vector<mms::ObjectRef> noMembers{};
  const MemberValues noValues{};
};

TEST_F(DetailTest, VariableWithICCPValueAndType) {
  const treeNode n = leaf(kindVariable, "ICC1", "Temp_1");
  // 0x1D is 00011101. Counting from the most significant bit, the ones are b3, b4, b5 and b7, as
  // the raw line prints, and the lowest two bits, 01, give held. The time is 3600000 + 120000 +
  // 3000 + 4 = 3723004 ms after midnight, hence 01:02:03.004.
  const DataValue v = keyed({flt(21.5), mms::NewIntegerValue(3723004), bits({0x1D})});
  mms::TypeSpecification spec;
  spec.Type = DataType::Structure;
  // The value carries positions and no names, so the labels in the raw block come from this type:
  // the first component prints as Value, the second as TimeStamp, the third as Flags.
  for (const char* name : {"Value", "TimeStamp", "Flags"}) {
    mms::TypeComponent c;
    c.Name = name;
    // The component type is assigned here so that the lines after the loop can reach into it with
    // ->.
    c.Type = mms::TypeSpecification{};
    spec.Components.push_back(std::move(c));
  }
  spec.Components[0].Type->Type = DataType::FloatingPoint;
  spec.Components[1].Type->Type = DataType::Integer;
  spec.Components[2].Type->Type = DataType::BitString;
  const typeNode t = buildTypeNode(spec);

  // The true argument says that a type is available and adds the "Type:" line after "Ref:". Calls
  // that pass false, with no type error, have a blank line in that place.
  EXPECT_EQ(plain(detailLines(&n, &v, nullptr, t, true, noMembers, noValues)),
            (std::vector<std::string>{
                "Temp_1",
                "Kind:  Variable",
                "Ref:   ICC1/Temp_1",
                "Type:  Structure{Value, TimeStamp, Flags}",
                "",
                "Decoded:",
                "  Type:      RealQTimeTag",
                "  Value:     21.500",
                "  Quality:   ●held  validity=held source=substituted value=abnormal timetag=invalid flags=0x1D",
                "  Timestamp: 01:02:03.004 UTC (ms-since-midnight=3723004)",
                "",
                "Raw value:",
                "  {3 fields}",
                "    Value: 21.500",
                "    TimeStamp: 3723004",
                "    Flags: 1d [b3,b4,b5,b7]",
                "",
                "[r] refresh",
            }));
}

TEST_F(DetailTest, VariableStates) {
  // An empty domain leaves the reference as the bare item, with no slash in front of it.
  const treeNode n = leaf(kindVariable, "", "Name");
  const DataValue s = mms::NewVisibleStringValue("abc");
  const core::Error err("ReadDataValue: server returned error");

  // An error hides a cached value.
  auto lines = plain(detailLines(&n, &s, &err, none, false, noMembers, noValues));
  EXPECT_EQ(lines, (std::vector<std::string>{"Name", "Kind:  Variable", "Ref:   Name", "",
                                             "Error: ReadDataValue: server returned error", "", "[r] refresh"}));
  // No ICCP shape: no Decoded block and no blank line before the raw value.
  lines = plain(detailLines(&n, &s, nullptr, none, false, noMembers, noValues));
  EXPECT_EQ(lines, (std::vector<std::string>{"Name", "Kind:  Variable", "Ref:   Name", "", "Raw value:",
                                             "  \"abc\"", "", "[r] refresh"}));
  // Nothing cached yet.
  lines = plain(detailLines(&n, nullptr, nullptr, none, false, noMembers, noValues));
  // The title, kind, reference and a blank line take indexes 0 to 3, so the body starts at 4.
  EXPECT_EQ(lines[4], "Reading…");
}

TEST_F(DetailTest, KindsAndHints) {
  struct Case {
    treeNode node;
    // Two entries: the expected second line, which names the kind, and the expected last line,
    // which lists the keys.
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // The first three nodes differ in nothing but the item name, and no type or value is passed. The
  // write hint for Setpoint_1 and Command_Open therefore comes from the name alone.
  cases.push_back({leaf(kindVariable, "D", "Setpoint_1"), {"Kind:  Variable", "[w] write  [r] refresh"}});
  cases.push_back({leaf(kindVariable, "D", "Command_Open"), {"Kind:  Variable", "[w] write  [r] refresh"}});
  cases.push_back({leaf(kindVariable, "D", "Temp_1"), {"Kind:  Variable", "[r] refresh"}});
  cases.push_back({leaf(kindTransferSet, "D", "DSTrans1"), {"Kind:  DSTransferSet", "[a] activate  [r] refresh"}});
  cases.push_back({leaf(kindNextTransferSet, "D", "Next_DSTransfer_Set"),
                   {"Kind:  Next_DSTransfer_Set pointer", "[r] read (asks first)"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.item);
    const auto lines = plain(detailLines(&c.node, nullptr, nullptr, none, false, noMembers, noValues));
    EXPECT_EQ(lines[1], c.want[0]);
    EXPECT_EQ(lines.back(), c.want[1]);
  }

  // With no node selected, a null pointer is accepted and gives a single placeholder line.
  EXPECT_EQ(plain(detailLines(nullptr, nullptr, nullptr, none, false, noMembers, noValues)),
            std::vector<std::string>{"(empty)"});
  // A group has no object behind it, so it shows its label and a prompt, with no reference and no
  // key hints.
  treeNode group;
  group.kind = kindGroup;
  group.label = "Domains (2)";
  EXPECT_EQ(plain(detailLines(&group, nullptr, nullptr, none, false, noMembers, noValues)),
            (std::vector<std::string>{"Domains (2)", "Select a leaf to inspect."}));
  const treeNode dom = leaf(kindDomain, "ICC1", "");
  EXPECT_EQ(plain(detailLines(&dom, nullptr, nullptr, none, false, noMembers, noValues)),
            (std::vector<std::string>{"ICC1", "Domain ICC1"}));
  // A refused listing's row: the whole error, and the way to ask again.
  treeNode refused = leaf(kindRefused, "ICC1", "variables");
  // leaf() has put "variables" in the label. It is replaced because the row shows a short reason
  // as its title, while err holds the full error for the "Not listed:" line.
  refused.label = "Variables: refused by the server (object-access-unsupported)";
  refused.err = "MMS error: access: object-access-unsupported (class 7, code 1)";
  EXPECT_EQ(plain(detailLines(&refused, nullptr, nullptr, none, false, noMembers, noValues)),
            (std::vector<std::string>{"Variables: refused by the server (object-access-unsupported)",
                                      "Not listed: MMS error: access: object-access-unsupported (class 7, code 1)",
                                      "R lists the server again."}));
}

TEST_F(DetailTest, DataSetMembersAndValues) {
  const treeNode ds = leaf(kindDataSet, "ICC1", "DS1");
  const std::vector<mms::ObjectRef> members{{"ICC1", "A"}, {"", "B"}, {"ICC1", "C"}};
  // Values pair with members by index, and this list is shorter than the member list on purpose.
  // Member B has an empty entry and member C has no entry at all; both must print the reference
  // without " = ".
  MemberValues vals{keyed({flt(1.5), bits({0x00})}), std::nullopt};
  // Three members, two values (the second absent): " = " on the first line only.
  auto lines = plain(detailLines(&ds, nullptr, nullptr, none, false, members, vals));
  EXPECT_EQ(lines, (std::vector<std::string>{"DS1", "Kind:  NamedVariableList", "Ref:   ICC1/DS1", "Members (3):",
                                             "  ICC1/A = 1.500 ●good", "  B", "  ICC1/C", "",
                                             "[r] read values  [x] delete"}));
  // The third value fills index 2, so C now gets its " = 7" while B stays without one.
  vals.push_back(mms::NewIntegerValue(7));
  lines = plain(detailLines(&ds, nullptr, nullptr, none, false, members, vals));
  EXPECT_EQ(lines[6], "  ICC1/C = 7");

  // Values without members, and nothing yet.
  lines = plain(detailLines(&ds, nullptr, nullptr, none, false, noMembers, vals));
  // Drops the title, kind and reference at the front and the blank line and key hint at the back,
  // leaving just the listing. Without members the values are labelled by index, and the absent one
  // must show as <nil> so that later indexes stay right.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 2),
            (std::vector<std::string>{"Values (3):", "  [0] 1.500 ●good", "  [1] <nil>", "  [2] 7"}));
  lines = plain(detailLines(&ds, nullptr, nullptr, none, false, noMembers, noValues));
  EXPECT_EQ(lines[3], "Reading members…");
  const treeNode vmdDs = leaf(kindDataSet, "", "VDS");
  EXPECT_EQ(plain(detailLines(&vmdDs, nullptr, nullptr, none, false, noMembers, noValues))[2], "Ref:   VDS");
}

// A slot's value as the wire gives it (components by position): its fields in words.
TEST_F(DetailTest, TransferSetSlotFieldsInWords) {
  // Fields are found by position, so the order here matters. Index 0 is the nested data set name,
  // index 2 the interval 5, index 4 the buffer time 1, index 5 the integrity period 300 and index
  // 6 the conditions. The value 7 has its three lowest bits set, giving Interval, Integrity and
  // Change. The true, false, true at indexes 9 to 11 give RBE yes, all changes no and running.
  const DataValue slot = keyed({keyed({mms::NewUnsignedValue(1), mms::NewVisibleStringValue("ICC2"),
                                       mms::NewVisibleStringValue("DS_Analogs")}),
                                mms::NewIntegerValue(0), mms::NewIntegerValue(5), mms::NewIntegerValue(0),
                                mms::NewIntegerValue(1), mms::NewIntegerValue(300), mms::NewIntegerValue(7),
                                mms::NewBooleanValue(false), mms::NewBooleanValue(false), mms::NewBooleanValue(true),
                                mms::NewBooleanValue(false), mms::NewBooleanValue(true), mms::NewIntegerValue(0)});
  EXPECT_EQ(plain(transferSetLines(slot)), (std::vector<std::string>{
                                               "Transfer set:",
                                               "  Data set:    ICC2/DS_Analogs",
                                               "  Interval:    5 s",
                                               "  Integrity:   300 s",
                                               "  Buffer time: 1 s",
                                               "  Conditions:  Interval + Integrity + Change",
                                               "  RBE:         yes   all changes reported: no",
                                               "  Status:      running",
                                           }));
  // The slot's detail shows them in place of the ICCP reading.
  treeNode n;
  n.kind = kindTransferSet;
  n.label = n.item = "DSTrans1";
  n.domain = "ICC2";
  const auto lines = plain(detailLines(&n, &slot, nullptr, typeNode{}, false, {}, {}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Status:      running"), lines.end());
  // A value that is not a structure gives no lines at all rather than a heading with nothing under
  // it.
  EXPECT_TRUE(transferSetLines(mms::NewIntegerValue(3)).empty());
}

TEST_F(DetailTest, DecodedLinesQualityFallbackAndCounter) {
  // A state octet with flags in the same octet: the flags octet is found directly.
  EXPECT_EQ(plain(decodedLines(bits({0x81}))),
            (std::vector<std::string>{"Decoded:", "  Type:      StateQ", "  Value:     on",
                                      "  Quality:   ●held  validity=held source=telemetered value=normal "
                                      "timetag=valid flags=0x81"}));
  // The heading, type, value, quality and timestamp take indexes 0 to 4, so the counter from the
  // fourth component lands at 5.
  EXPECT_EQ(plain(decodedLines(keyed({bits({0x40}), bits({0x00}), btime(1, 2), mms::NewUnsignedValue(12)})))[5],
            "  COV:       12");
  // A string has no ICCP reading and gives an empty list, which is how the detail text comes to
  // leave out the whole block. A bare integer does have one, even without quality or time.
  EXPECT_TRUE(decodedLines(mms::NewVisibleStringValue("x")).empty());
  EXPECT_EQ(plain(decodedLines(mms::NewIntegerValue(-3)))[2], "  Value:     -3");
}

TEST_F(DetailTest, RenderValueOrdersKeysNumericallyAndUsesTypeNames) {
  std::vector<DataValue> elems;
  for (int i = 0; i < 11; ++i) elems.push_back(mms::NewIntegerValue(i));
  const DataValue v = keyed(elems);
  const auto lines = plain(renderValue("", &v, 1, typeNode{}));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "  {11 fields}");
  EXPECT_EQ(lines[10], "    [9]: 9");
  EXPECT_EQ(lines[11], "    [10]: 10");

  // Explicit keys out of order, one not a number.
  DataValue odd;
  odd.Type = DataType::Structure;
  odd.StructVal.set("10", mms::NewIntegerValue(10));
  odd.StructVal.set("x", mms::NewIntegerValue(-1));
  odd.StructVal.set("9", mms::NewIntegerValue(9));
  const auto fields = structFields(odd);
  // Three keys went in and two come out: "x" is not a number, so it has no position and is left
  // out. The other two are sorted by number, not by the order in which they were set.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].Name, "[9]");
  EXPECT_EQ(fields[1].Name, "[10]");

  // An array of structures named by the element type; DS conditions decoded by name.
  typeNode elem;
  elem.kind = DataType::Structure;
  elem.children = {typeNode{"Value", DataType::FloatingPoint, {}, {}, 0},
                   typeNode{"DSConditions_Detected", DataType::BitString, {}, {}, 0}};
  typeNode arr;
  arr.kind = DataType::Array;
  arr.elem = elem;
  // The second argument of bits() is the number of unused bits at the end. With 3 unused, 0xA0
  // leaves 10100, so positions 0 and 2 are set: Interval and Change. The condition words are
  // chosen by the field name, which comes from the element type.
  const DataValue a = array({keyed({flt(2.0), bits({0xA0}, 3)})});
  EXPECT_EQ(plain(renderValue("pts", &a, 0, arr)),
            (std::vector<std::string>{"pts: [1 elements]", "  [0]: {2 fields}", "    Value: 2.000",
                                      "    DSConditions_Detected: Interval + Change"}));
  // Depth 2 gives four spaces of indent, two for each level, and a null value still gets its line.
  EXPECT_EQ(plain(renderValue("x", nullptr, 2, typeNode{})), std::vector<std::string>{"    x: <nil>"});
}

TEST_F(DetailTest, TypeSummary) {
  mms::TypeSpecification arr;
  arr.Type = DataType::Array;
  arr.ElementCount = 10;
  // The element type is assigned before the next line reaches into it with ->.
  arr.ElementType = mms::TypeSpecification{};
  arr.ElementType->Type = DataType::FloatingPoint;
  const typeNode t = buildTypeNode(arr);
  EXPECT_EQ(typeSummary(t), "Array[10]");
  ASSERT_TRUE(t.elem.has_value());
  EXPECT_EQ(t.elem->kind, DataType::FloatingPoint);
  EXPECT_EQ(typeSummary(*t.elem), "FloatingPoint");
  // A null specification is accepted and gives the same text as a type that was never set.
  EXPECT_EQ(typeSummary(buildTypeNode(nullptr)), "Unknown(0)");
  typeNode s;
  s.kind = DataType::Structure;
  EXPECT_EQ(typeSummary(s), "Structure{}");
}

// The independent server's answers for a measurement with a UtcTime stamp: the type description
// names "t" as a UtcTime and the value shows the time in ISO 8601 UTC, nothing left unread.
TEST_F(DetailTest, UtcTimeFromTheIndependentServer) {
  const core::Bytes typeOctets = core::hex(
      "a1 3d 02 01 05 a6 38 80 01 00 a2 33 a2 31 a1 2f 30 1a 80 03 6d 61 67 a1 13 a2 11 a1 0f 30 0d 80 01 66 a1 08 a7 "
      "06 02 01 20 02 01 08 30 08 80 01 71 a1 03 84 01 f3 30 07 80 01 74 a1 02 91 00");
  const core::Bytes readOctets = core::hex(
      "a1 21 02 01 03 a4 1c a1 1a a2 18 a2 07 87 05 08 3f 7f 0c af 84 03 03 00 00 91 08 6b 22 38 fc 73 74 bc a0");
  auto typePdu = mms::DecodeMMSPDU(core::view(typeOctets));
  auto readPdu = mms::DecodeMMSPDU(core::view(readOctets));
  // Stops the test here if either decode failed, since the next lines dereference both results.
  ASSERT_TRUE(typePdu && readPdu);
  const auto& typeResp = std::get<mms::ConfirmedResponsePDU>(*typePdu);
  const auto& readResp = std::get<mms::ConfirmedResponsePDU>(*readPdu);
  const typeNode type = buildTypeNode(*typeResp.Service->GetVariableAccessAttributes->TypeSpecification);
  EXPECT_EQ(typeSummary(type), "Structure{mag, q, t}");
  ASSERT_EQ(type.children.size(), 3u);
  EXPECT_EQ(typeSummary(type.children[2]), "UtcTime");
  // This refers to storage inside readPdu, so readPdu must outlive every use of value below.
  const DataValue& value = *readResp.Service->Read->ListOfAccessResult.at(0).Success;

  const treeNode n = leaf(kindVariable, "simpleIOGenericIO", "GGIO1$MX$AnIn1");
  const auto lines = plain(detailLines(&n, &value, nullptr, type, true, noMembers, noValues));
  // There is no "Decoded:" block because this structure is not read as an ICCP value, so the raw
  // block follows the type directly. The nested field f takes its name from the nested type and is
  // indented one level further than mag.
  const std::vector<std::string> want{
      "GGIO1$MX$AnIn1",
      "Kind:  Variable",
      "Ref:   simpleIOGenericIO/GGIO1$MX$AnIn1",
      "Type:  Structure{mag, q, t}",
      "",
      "Raw value:",
      "  {3 fields}",
      "    mag: {1 field}",
      "      f: 0.996",
      "    q: 0000 (no bits set)",
      "    t: 2026-12-16T07:08:44.450999Z clock not synchronised",
      "",
      "[r] refresh",
  };
  EXPECT_EQ(lines, want);

  // A UtcTime of the wrong length still shows as what it is.
  DataValue cut;
  // Only the type is set, with no time octets, so the text falls back to the type name in angle
  // brackets.
  cut.Type = DataType::UtcTime;
  EXPECT_EQ(formatScalar(&cut), "<UtcTime>");
}

// A type request that failed shows why, in place of the type.
TEST_F(DetailTest, TypeErrorIsShown) {
  const treeNode n = leaf(kindVariable, "D", "V");
  const core::Error err("GetVariableType D/V: request timed out");
  // The type flag is false here, yet a "Type:" line appears because the last argument carries an
  // error.
  const auto lines = plain(detailLines(&n, nullptr, nullptr, none, false, noMembers, noValues, &err));
  EXPECT_EQ(lines[3], "Type:  GetVariableType D/V: request timed out");
}

TEST(FormatScalar, Table) {
  DataValue emptyString;
  emptyString.Type = DataType::VisibleString;
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = mms::SmallBytes({0x0a, 0xff});
  // Some rows test a limit. The unsigned value is 2^64 - 1, which would print as -1 if it passed
  // through a signed type. The binary time is 3723 s and 4 ms, so 01:02:03.004 on the first day of
  // 1970. A quote inside a string gets a backslash, and an array gives its element count instead
  // of its contents.
  const struct {
    const char* name;
    DataValue v;
    const char* want;
  } cases[] = {
      {"float", flt(12.5), "12.500"},
      {"integer", mms::NewIntegerValue(-42), "-42"},
      {"unsigned", mms::NewUnsignedValue(18446744073709551615ULL), "18446744073709551615"},
      {"bool", mms::NewBooleanValue(false), "false"},
      {"string quoted", mms::NewVisibleStringValue("a\"b"), "\"a\\\"b\""},
      {"binary time", btime(3723, 4), "1970-01-01 01:02:03.004"},
      {"octets", octets, "0x0aff"},
      {"bit string", bits({0xA0}, 5), "a0 [b0,b2]"},
      {"no bits", bits({0x00}), "00 (no bits set)"},
      {"empty string: text form", emptyString, ""},
      {"array", array({flt(1), flt(2)}), "Array{2 elements}"},
      {"unset", DataValue{}, "<Unknown(0)>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatScalar(&c.v), c.want);
  }
  EXPECT_EQ(formatScalar(nullptr), "<nil>");
}

// The field name decides the form: the three names with Conditions give words, and an empty name
// gives hex followed by the set positions.
TEST(DecodeBitString, ConditionsAndBits) {
  EXPECT_EQ(decodeBitString("DSConditions_Detected", bits({0xA0}, 5)), "Interval + Change");
  EXPECT_EQ(decodeBitString("TSConditions", bits({0x00})), "(no conditions)");
  EXPECT_EQ(decodeBitString("DSConditions", bits({0x07})), "(no conditions)");  // beyond position 4
  EXPECT_EQ(decodeBitString("", bits({0xA0}, 5)), "a0 [b0,b2]");
  // One octet less 6 unused bits leaves 2, so b0 and b1 are listed although the hex shows the
  // whole octet.
  EXPECT_EQ(decodeBitString("", bits({0xFF}, 6)), "ff [b0,b1]");  // unused bits are not listed
  // Numbering runs on across octets: the last bit of the second one is 8 + 7 = 15.
  EXPECT_EQ(decodeBitString("", bits({0x00, 0x01})), "0001 [b15]");
  EXPECT_EQ(decodeBitString("", bits({0xFF}, 9)), "ff (no bits set)");  // count never below 0
}

TEST(FormatValue, StructuresOnOneLine) {
  const DataValue v = keyed({mms::NewIntegerValue(5), mms::NewBooleanValue(true)});
  EXPECT_EQ(formatValue(&v), "{5,true}");
  const DataValue nested = keyed({v, flt(0.25)});
  EXPECT_EQ(formatValue(&nested), "{{5,true},0.250}");
  EXPECT_EQ(formatValue(nullptr), "<nil>");
  // The compact form puts the value and its validity on one line. Here 0x03 ends in 11, which
  // reads as invalid.
  EXPECT_EQ(term::StripAnsi(formatDecodedCompact(keyed({mms::NewIntegerValue(4), bits({0x03})}))), "4 ●invalid");
  // One octet holds both parts: in 01000010 the top two bits, 01, give off and the bottom two, 10,
  // give questionable.
  EXPECT_EQ(term::StripAnsi(formatDecodedCompact(bits({0x42}))), "off ●questionable");
  // An integer with a boolean has no ICCP reading, so the compact form falls back to the plain
  // one-line structure.
  EXPECT_EQ(formatDecodedCompact(v), "{5,true}");
}

TEST(Badges, Colours) {
  // This test does not use the fixture, so it turns colour on itself before comparing styled
  // strings.
  term::SetColorEnabled(true);
  EXPECT_EQ(validityBadge(""), "");
  EXPECT_EQ(validityBadge("good"), badgeOKStyle.Render("●good"));
  EXPECT_EQ(validityBadge("held"), badgeWarnStyle.Render("●held"));
  EXPECT_EQ(validityBadge("questionable"), badgeWarnStyle.Render("●questionable"));
  EXPECT_EQ(validityBadge("invalid"), badgeBadStyle.Render("●invalid"));

  DataValue v = flt(1.0);
  // A value without quality gets no badge, not a good one.
  EXPECT_EQ(qualityBadge(v), "");
  v.QualityVal = mms::Quality{"held", "process", 0};
  EXPECT_EQ(qualityBadge(v), badgeBadStyle.Render("●held"));  // held is not a quality validity
  v.QualityVal->Validity = "questionable";
  EXPECT_EQ(qualityBadge(v), badgeWarnStyle.Render("●questionable"));
  v.QualityVal->Validity = "good";
  EXPECT_EQ(qualityBadge(v), badgeOKStyle.Render("●good"));
  // The badge is added after the value on its line, and an empty name leaves out the "name: "
  // prefix.
  EXPECT_EQ(term::StripAnsi(renderValue("", &v, 0, typeNode{})[0]), "1.000 ●good");
}

TEST_F(DetailTest, HostileTextIsEscapedAndBounded) {
  // Two terminal sequences: one clears the screen, the other sets the window title and ends with
  // the bell character 0x07.
  const std::string esc = "\x1b[2J\x1b]0;title\x07";
  treeNode n = leaf(kindVariable, "D" + esc, "X" + esc);
  const DataValue s = mms::NewVisibleStringValue("v" + esc);
  const core::Error err("failed: " + esc);
  std::vector<std::string> all = detailLines(&n, &s, nullptr, none, false, noMembers, noValues);
  // An error hides the value, so a separate call is needed to cover the error text.
  const auto withErr = detailLines(&n, &s, &err, none, false, noMembers, noValues);
  all.insert(all.end(), withErr.begin(), withErr.end());
  const std::vector<mms::ObjectRef> members{{"D", esc}};
  const MemberValues vals{mms::NewVisibleStringValue(esc)};
  const treeNode ds = leaf(kindDataSet, "D", esc);
  const auto dsLines = detailLines(&ds, nullptr, nullptr, none, false, members, vals);
  all.insert(all.end(), dsLines.begin(), dsLines.end());
  for (const auto& l : all) {
    const std::string p = term::StripAnsi(l);
    EXPECT_EQ(p.find('\x1b'), std::string::npos) << p;
    EXPECT_EQ(p.find('\x07'), std::string::npos) << p;
  }
  // Pins the exact text, because the checks above would also pass if the control bytes had simply
  // been dropped. Index 2 is the reference line of the first call, and each byte must appear
  // spelled out as \x1b or \x07.
  EXPECT_EQ(term::StripAnsi(all[2]), "Ref:   D\\x1b[2J\\x1b]0;title\\x07/X\\x1b[2J\\x1b]0;title\\x07");

  // A megabyte string and a huge array stay small.
  const DataValue big = mms::NewVisibleStringValue(std::string(1 << 20, 'A'));
  EXPECT_LT(formatScalar(&big).size(), 400u);
  EXPECT_LT(formatValue(&big).size(), 400u);
  const DataValue many = array(std::vector<DataValue>(5000, mms::NewIntegerValue(1)));
  // 5000 elements would need over 5000 lines; the list must stop at exactly the limit. The
  // complete detail text may go over it by at most 3 lines.
  EXPECT_EQ(renderValue("", &many, 0, typeNode{}).size(), kMaxDetailLines);
  EXPECT_LE(detailLines(&n, &many, nullptr, none, false, noMembers, noValues).size(), kMaxDetailLines + 3);
  // Written out in full, each field takes 8 characters with its quotes plus a comma, about 45000
  // in all, so the one-line form must be cut as a whole and not just field by field.
  const DataValue wide = keyed(std::vector<DataValue>(5000, mms::NewVisibleStringValue("abcdef")));
  EXPECT_LT(formatValue(&wide).size(), 1100u);
}

}  // namespace
}  // namespace trelvik
