// Data values, Read, Write and InformationReport.
#include <gtest/gtest.h>

#include <cmath>

#include "codec_test_util.h"
#include "mms/codec.h"

namespace {

using namespace mms;
using codectest::decodeAs;
using codectest::encodeHex;
using codectest::norm;
using codectest::valueHex;
using codectest::var;
using core::hex;

// The unused count is stored as given, with no range check, so a test can build counts such as 9
// or -1 and see what the encoder makes of them.
DataValue bits(std::initializer_list<std::uint8_t> b, int unused) {
  DataValue v;
  v.Type = DataType::BitString;
  v.BitStringVal = b;
  v.BitStringUnused = unused;
  return v;
}

// The width has to be set along with the value, because the encoder writes single precision for
// any width but 64. With another width, 0.1 would come back from a round trip as the widened 0.1f.
DataValue float64(double d) {
  DataValue v;
  v.Type = DataType::FloatingPoint;
  v.FloatVal = d;
  v.FloatFormatWidth = 64;
  return v;
}

// Takes whole seconds since midnight and the milliseconds beyond them, so 01:02:03.456 is passed
// as 3723 and 456. The last member, true, is the TimeOfDay flag that the decoder is also expected
// to set.
DataValue binaryTime(std::uint32_t s, std::uint32_t f) {
  DataValue v;
  v.Type = DataType::BinaryTime;
  v.BinaryTimeVal = Timestamp{s, f, true};
  return v;
}

// Leaves the failure side empty, which is what marks the entry as a success. Failures are written
// out in the tables as an AccessResult with an empty first member.
AccessResult ok(DataValue v) { return AccessResult{std::move(v), std::nullopt}; }

// Fills the keyed form, StructVal, and not the ordered StructFields, since a value holds one form
// at a time. The parts arrive as a copy of the caller's list, so moving them out leaves the
// caller's values as they were.
DataValue structure(std::vector<DataValue> parts) {
  DataValue v;
  v.Type = DataType::Structure;
  for (auto& p : parts) v.StructVal.append(std::move(p));
  return v;
}

// The octets of an information report naming one variable per result.
core::Bytes reportOctets(std::vector<std::pair<VariableSpec, AccessResult>> entries) {
  // Variables and results are matched by position alone, so both lists grow together, one element
  // of each per entry.
  InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  for (auto& [v, res] : entries) {
    spec.ListOfVariable.push_back(v);
    r.ListOfAccessResult.push_back(res);
  }
  UnconfirmedPDU u;
  // The reference spec points into r, so this move has to come after the last use of it.
  u.Service.emplace().InformationReport = std::move(r);
  return codectest::encode(u);
}

TEST(DataValueCodec, EncodesEveryKind) {
  // The values built here have a Type but in some cases no content. The kinds differ in what they
  // do then: a Boolean without a flag is written as false, while a time without a timestamp gives
  // no octets at all.
  DataValue absentFlag;
  absentFlag.Type = DataType::Boolean;
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = hex("01 02 03");
  DataValue noTime;
  noTime.Type = DataType::BinaryTime;
  DataValue utc;
  utc.Type = DataType::UtcTime;
  // The eight octets are four of seconds, three of fraction and one of quality: 6b 22 38 fc, then
  // 73 74 bc, then a0.
  utc.UtcTimeVal = UtcTime{0x6b2238fc, 0x7374bc, 0xa0};
  DataValue noUtc;
  noUtc.Type = DataType::UtcTime;
  DataValue mmsString;
  mmsString.Type = DataType::MmsString;
  DataValue array;
  array.Type = DataType::Array;
  array.ArrayVal = {NewIntegerValue(1), NewBooleanValue(true)};
  DataValue emptyArray;
  emptyArray.Type = DataType::Array;

  // Integers take the fewest octets that keep the sign: 128 is 00 80, because 80 alone would read
  // as -128. Unsigned 255 gets a leading zero in the same way, but 2^63 stays at eight octets with
  // its top bit set. A float starts with an octet giving its exponent width, 08 or 0b, before the
  // IEEE bits. An unused-bit count outside 0 to 7 is written as 0.
  struct Case {
    const char* name;
    DataValue v;
    const char* octets;
  } cases[] = {
      {"true", NewBooleanValue(true), "83 01 ff"},
      {"false", NewBooleanValue(false), "83 01 00"},
      {"absent flag", absentFlag, "83 01 00"},
      {"int -1", NewIntegerValue(-1), "85 01 ff"},
      {"int 128", NewIntegerValue(128), "85 02 00 80"},
      {"int 0", NewIntegerValue(0), "85 01 00"},
      {"unsigned 255", NewUnsignedValue(255), "86 02 00 ff"},
      {"unsigned 2^63", NewUnsignedValue(1ull << 63), "86 08 80 00 00 00 00 00 00 00"},
      {"float32 1.0", NewFloat32Value(1.0f), "87 05 08 3f 80 00 00"},
      {"float64 1.0", float64(1.0), "87 09 0b 3f f0 00 00 00 00 00 00"},
      {"bits 3 unused", bits({0xA5}, 3), "84 02 03 a5"},
      {"bits 9 unused", bits({0xA5}, 9), "84 02 00 a5"},
      {"bits negative unused", bits({0xA5}, -1), "84 02 00 a5"},
      {"empty bits", bits({}, 0), "84 01 00"},
      {"visible", NewVisibleStringValue("AB"), "8a 02 41 42"},
      {"octets", octets, "89 03 01 02 03"},
      {"binary time", binaryTime(3723, 456), "8c 06 01 02 0d 80 00 00"},
      {"binary time absent", noTime, ""},
      {"utc time", utc, "91 08 6b 22 38 fc 73 74 bc a0"},
      {"utc time absent", noUtc, ""},
      {"mms string", mmsString, ""},
      {"unset", DataValue{}, ""},
      {"array", array, "a1 06 85 01 01 83 01 ff"},
      {"empty array", emptyArray, "a1 00"},
  };
  // A kind that cannot be written yields no octets, so its expected text is empty and the
  // comparison still holds.
  for (const auto& c : cases) EXPECT_EQ(valueHex(c.v), norm(c.octets)) << c.name;
}

TEST(DataValueCodec, DecodesEveryKind) {
  // Short or overlong contents mostly decode leniently here. A Boolean of 00 01 stays false
  // although its second octet is not zero, empty integers are 0, and a float of two octets or none
  // is 0. An unsigned value is sign-extended to 64 bits, so ff alone becomes 2^64 - 1, while 00 ff
  // is 255.
  struct Case {
    const char* octets;
    // For arrays, structures and times this text gives just a count or a fixed word, so a match
    // here says nothing about their contents.
    std::string text;  // String() of the decoded value
    DataType type;
  } cases[] = {
      {"83 01 ff", "true", DataType::Boolean},
      {"83 00", "false", DataType::Boolean},
      {"83 02 00 01", "false", DataType::Boolean},
      {"85 01 ff", "-1", DataType::Integer},
      {"85 00", "0", DataType::Integer},
      {"85 09 01 00 00 00 00 00 00 00 05", "5", DataType::Integer},  // only the low 64 bits
      {"86 01 ff", "18446744073709551615", DataType::Unsigned},
      {"86 02 00 ff", "255", DataType::Unsigned},
      {"84 02 03 a5", "a5", DataType::BitString},
      {"84 00", "", DataType::BitString},
      {"89 02 de ad", "dead", DataType::OctetString},
      {"8a 02 41 42", "AB", DataType::VisibleString},
      {"8a 05 41 42", "AB", DataType::VisibleString},  // length cut to what remains
      {"87 04 3f 80 00 00", "1.000000", DataType::FloatingPoint},
      {"87 08 3f f0 00 00 00 00 00 00", "1.000000", DataType::FloatingPoint},
      {"87 02 08 3f", "0.000000", DataType::FloatingPoint},
      {"87 00", "0.000000", DataType::FloatingPoint},
      {"a1 00", "Array{0 elements}", DataType::Array},
      {"a2 03 85 01 01", "Struct{1 fields}", DataType::Structure},
      {"91 08 6b 22 38 fc 73 74 bc a0", "<UtcTime>", DataType::UtcTime},
      {"91 04 6b 22 38 fc", "<UtcTime>", DataType::UtcTime},  // the wrong length: no time
  };
  for (const auto& c : cases) {
    auto v = DecodeDataValue(hex(c.octets));
    // The lines below dereference v, so a failed decode has to stop the test here; an EXPECT would
    // carry on into an empty optional.
    ASSERT_TRUE(v.has_value()) << c.octets;
    EXPECT_EQ(v->Type, c.type) << c.octets;
    EXPECT_EQ(v->String(), c.text) << c.octets;
  }
}

TEST(DataValueCodec, FloatWidthsAndPrecision) {
  // Without a leading width octet the content length decides: four octets are read as 32 bits and
  // eight as 64. The two-octet content fits neither form and falls back to 0.0 with width 32.
  struct Case {
    const char* octets;
    double value;
    int width;
  } cases[] = {
      {"87 05 08 3f 80 00 00", 1.0, 32},
      {"87 09 0b 3f f0 00 00 00 00 00 00", 1.0, 64},
      {"87 04 3f 80 00 00", 1.0, 32},
      {"87 08 3f f0 00 00 00 00 00 00", 1.0, 64},
      {"87 02 08 3f", 0.0, 32},
  };
  for (const auto& c : cases) {
    auto v = DecodeDataValue(hex(c.octets));
    ASSERT_TRUE(v.has_value()) << c.octets;
    // Exact comparison works because 1.0 and 0.0 have exact representations in both widths.
    EXPECT_EQ(*v->FloatVal, c.value) << c.octets;
    EXPECT_EQ(v->FloatFormatWidth, c.width) << c.octets;
  }
  // A 32-bit value keeps single precision: 0.1f widened, not the double 0.1.
  DataValue tenth = NewFloat32Value(0.1f);
  EXPECT_EQ(*tenth.FloatVal, static_cast<double>(0.1f));
  EXPECT_NE(*tenth.FloatVal, 0.1);
  auto back = DecodeDataValue(hex(valueHex(tenth)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->FloatVal, static_cast<double>(0.1f));
  // A 64-bit value keeps double precision through a round trip.
  auto wide = DecodeDataValue(hex(valueHex(float64(0.1))));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide->FloatVal, 0.1);
  EXPECT_EQ(wide->FloatFormatWidth, 64);
  // Any width but 64 is written as single precision.
  DataValue odd = float64(2.5);
  // 2.5 is 1.25 times 2, which single precision holds exactly as 40 20 00 00, so the expected
  // octets show the chosen format and no rounding.
  odd.FloatFormatWidth = 48;
  EXPECT_EQ(valueHex(odd), norm("87 05 08 40 20 00 00"));
}

TEST(DataValueCodec, BinaryTime) {
  // The first octet is the hour, the second the minute, and the next two the milliseconds within
  // that minute. Here 0x0d80 is 3456 ms, so the time is 1 h, 2 min and 3.456 s: 3600 + 120 + 3 =
  // 3723 seconds and 456 left over.
  auto v = DecodeDataValue(hex("8c 06 01 02 0d 80 00 00"));
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->BinaryTimeVal.has_value());
  EXPECT_EQ(v->BinaryTimeVal->Seconds, 3723u);
  EXPECT_EQ(v->BinaryTimeVal->Fraction, 456u);
  EXPECT_TRUE(v->BinaryTimeVal->TimeOfDay);
  EXPECT_EQ(v->String(), "<BinaryTime>");

  // Four octets are enough; fewer give a BinaryTime without a timestamp.
  auto four = DecodeDataValue(hex("8c 04 17 3b ea 5f"));
  ASSERT_TRUE(four.has_value() && four->BinaryTimeVal.has_value());
  EXPECT_EQ(four->BinaryTimeVal->Seconds, 23u * 3600 + 59 * 60 + 59);
  EXPECT_EQ(four->BinaryTimeVal->Fraction, 999u);
  auto short3 = DecodeDataValue(hex("8c 03 01 02 03"));
  ASSERT_TRUE(short3.has_value());
  EXPECT_EQ(short3->Type, DataType::BinaryTime);
  EXPECT_FALSE(short3->BinaryTimeVal.has_value());

  // Round trip at the last millisecond of the day.
  auto last = DecodeDataValue(hex(valueHex(binaryTime(86399, 999))));
  ASSERT_TRUE(last.has_value() && last->BinaryTimeVal.has_value());
  EXPECT_EQ(last->BinaryTimeVal->Seconds, 86399u);
  EXPECT_EQ(last->BinaryTimeVal->Fraction, 999u);
}

// The line between lenient and strict is narrow for floats. Contents of two octets or none still
// decode as 0.0, but five or nine octets whose width octet disagrees with the length are refused,
// and so are six and ten octets.
TEST(DataValueCodec, OddPrimitivesDoNotDecode) {
  // Contents that contradict themselves are values that do not decode.
  for (const char* octets : {
           "84 01 08",           // more unused bits than an octet has
           "84 01 03",           // unused bits but no bits
           "84 02 09 ff",        // unused count above 7
           "87 05 0b 3f 80 00 00",  // width octet says 64 bits, four octets follow
           "87 09 08 3f f0 00 00 00 00 00 00",  // width octet says 32 bits, eight follow
           "87 06 08 3f 80 00 00 00",
           "87 0a 0b 3f f0 00 00 00 00 00 00 00",
           "90 00",                  // MMS string: no wire form here
           "9f 85 01 00",            // high tag number
       }) {
    EXPECT_FALSE(DecodeDataValue(hex(octets)).has_value()) << octets;
  }
}

TEST(DataValueCodec, StructuresKeyedAndOrdered) {
  // Decoded: keyed by position among the components that decoded.
  auto v = DecodeDataValue(hex("a2 08 85 01 01 90 00 83 01 00"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->StructVal.size(), 2u);
  EXPECT_TRUE(v->StructFields.empty());
  EXPECT_EQ(v->StructVal.at("0"), NewIntegerValue(1));
  EXPECT_EQ(v->StructVal.at("1"), NewBooleanValue(false));
  EXPECT_FALSE(v->StructVal.contains("2"));

  // Built, ordered form: written in list order. A value holds one form at a time, so a keyed
  // component set afterwards replaces the list.
  DataValue ordered;
  ordered.Type = DataType::Structure;
  // The names are out of alphabetical order on purpose: if the encoder sorted them, a would come
  // first and the values would be written as 2, 1.
  ordered.StructFields = {{"z", NewIntegerValue(1)}, {"a", NewIntegerValue(2)}};
  EXPECT_EQ(valueHex(ordered), norm("a2 06 85 01 01 85 01 02"));
  ordered.StructVal.set("x", NewIntegerValue(9));
  EXPECT_TRUE(ordered.StructFields.empty());
  EXPECT_EQ(valueHex(ordered), norm("a2 03 85 01 09"));

  // Keyed form with text keys: ascending byte order of the keys.
  DataValue keyed;
  keyed.Type = DataType::Structure;
  // Keys compare as text and not as numbers, so "10" comes before "2" because '1' is less than
  // '2', and digits come before letters. The values 1 to 4 are numbered in that expected order,
  // whatever the order of insertion.
  keyed.StructVal.set("b", NewIntegerValue(4));
  keyed.StructVal.set("a", NewIntegerValue(3));
  keyed.StructVal.set("10", NewIntegerValue(1));
  keyed.StructVal.set("2", NewIntegerValue(2));
  EXPECT_EQ(valueHex(keyed), norm("a2 0c 85 01 01 85 01 02 85 01 03 85 01 04"));

  // A decoded structure of twelve components is written back in its wire order.
  std::string wire = "a2 24";
  for (int i = 0; i < 12; ++i) wire += core::strf(" 85 01 %02x", i);
  auto twelve = DecodeDataValue(hex(wire));
  ASSERT_TRUE(twelve.has_value());
  EXPECT_EQ(valueHex(*twelve), norm(wire));
  EXPECT_EQ(twelve->StructVal.at("11"), NewIntegerValue(11));

  // Nested values round-trip unchanged.
  const char* nested = "a2 0e a1 06 85 01 01 85 01 02 a2 04 8a 02 41 42";
  auto n = DecodeDataValue(hex(nested));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(valueHex(*n), norm(nested));
  EXPECT_EQ(n->StructVal.at("1").StructVal.at("0").VisibleStringVal, "AB");
}

TEST(DataValueCodec, AccessResultsKeepPositions) {
  // The list holds a failure with code 3, the integer 7 and an undecodable 90 00. Unlike a
  // structure component, the last one keeps its slot with neither side set, because results are
  // matched to the requested variables by position and dropping one would shift those after it.
  ReadResponse r = decodeAs<ConfirmedResponsePDU>(hex("a1 0f 02 01 01 a4 0a a1 08 80 01 03 85 01 07 90 00"))
                       .Service->Read.value();
  ASSERT_EQ(r.ListOfAccessResult.size(), 3u);
  EXPECT_EQ(r.ListOfAccessResult[0].Failure, (DataAccessError{0, 3}));
  EXPECT_FALSE(r.ListOfAccessResult[0].Success.has_value());
  EXPECT_EQ(r.ListOfAccessResult[1].Success, NewIntegerValue(7));
  EXPECT_FALSE(r.ListOfAccessResult[2].Success.has_value());
  EXPECT_FALSE(r.ListOfAccessResult[2].Failure.has_value());
}

TEST(ReadWriteCodec, RequestsByteExact) {
  // The lengths nest outward from the name: domain and item take 4 + 3 = 7 octets, and every
  // wrapper adds two, giving 09, 0b, 0d, 0f and 11. The PDU's own length is then 3 for the invoke
  // id plus 19 for the service, 22 or 0x16.
  ReadRequest read;
  read.VariableAccessSpecification.emplace().ListOfVariable = {var("D1", "V")};
  EXPECT_EQ(encodeHex(codectest::request(1, {.Read = read})),
            norm("a0 16 02 01 01 a4 11 a1 0f a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56"));

  ReadRequest withResult = read;
  // The flag adds the three octets 80 01 ff, which raises the service length from 11 to 14 and the
  // PDU length from 16 to 19 (hex). When false it is left out, not written as a zero.
  withResult.SpecificationWithResult = true;
  EXPECT_EQ(encodeHex(codectest::request(1, {.Read = withResult})),
            norm("a0 19 02 01 01 a4 14 80 01 ff a1 0f a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56"));

  ReadRequest byList;
  // When both a list name and variables are set, the name wins, and the expected octets hold no
  // trace of X or Y.
  byList.VariableAccessSpecification.emplace().VariableListName = ObjectRef{"DOM", "DS1"};
  byList.VariableAccessSpecification->ListOfVariable = {var("X", "Y")};  // ignored
  EXPECT_EQ(encodeHex(codectest::request(3, {.Read = byList})),
            norm("a0 15 02 01 03 a4 10 a1 0e a1 0c a1 0a 1a 03 44 4f 4d 1a 03 44 53 31"));

  // A write puts the variable list directly inside the service, without the a1 wrapper that a read
  // has around it, and the values follow in an a0 list of their own.
  WriteRequest write;
  write.VariableAccessSpecification.emplace().ListOfVariable = {var("D1", "V")};
  write.ListOfData = {NewIntegerValue(5)};
  EXPECT_EQ(encodeHex(codectest::request(1, {.Write = write})),
            norm("a0 19 02 01 01 a5 14 a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 03 85 01 05"));

  // The domain written is the variable's own Domain field, not Name.Domain.
  ReadRequest vmd;
  VariableSpec noDomain = var("D1", "V");
  // Name still holds D1 after this, so an encoder that took the domain from there would write 1a
  // 02 44 31. With Domain empty the item goes out alone, as 80 01 56.
  noDomain.Domain.clear();
  vmd.VariableAccessSpecification.emplace().ListOfVariable = {noDomain};
  EXPECT_EQ(encodeHex(codectest::request(1, {.Read = vmd})), norm("a0 10 02 01 01 a4 0b a1 09 a0 07 30 05 a0 03 80 01 56"));
}

TEST(ReadWriteCodec, WriteResponseEntries) {
  // The two entries are 81 00, a success, and 80 01 0a, a failure with code 10.
  WriteResponse w = decodeAs<ConfirmedResponsePDU>(hex("a1 0a 02 01 01 a5 05 81 00 80 01 0a")).Service->Write.value();
  ASSERT_EQ(w.Results.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<DataValue>(w.Results[0]));
  // A success carries no value on the wire, so it is represented by a DataValue left at its
  // default type. Callers have to test which alternative is held, not look for a value.
  EXPECT_EQ(std::get<DataValue>(w.Results[0]).Type, DataType{});
  EXPECT_EQ(std::get<DataAccessError>(w.Results[1]), (DataAccessError{0, 10}));

  // Server half: empty entry = access denied, failure = its code, value = success.
  WriteResponse out;
  // The three alternatives come out in order as 80 01 03, 80 01 07 and 81 00. An entry nobody
  // filled in therefore reports failure code 3 and cannot pass for a success.
  out.Results = {std::monostate{}, DataAccessError{0, 7}, DataValue{}};
  EXPECT_EQ(encodeHex(codectest::response(2, {.Write = out})), norm("a1 0d 02 01 02 a5 08 80 01 03 80 01 07 81 00"));
}

TEST(InformationReportCodec, Decodes) {
  auto u = decodeAs<UnconfirmedPDU>(
      hex("a3 16 a0 14 a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 03 85 01 07"));
  const InformationReport& r = u.Service->InformationReport.value();
  ASSERT_TRUE(r.VariableAccessSpecification.has_value());
  ASSERT_EQ(r.VariableAccessSpecification->ListOfVariable.size(), 1u);
  const VariableSpec& v = r.VariableAccessSpecification->ListOfVariable[0];
  // The domain on the wire is stored twice, in Name and in the variable's own Domain. The encoder
  // reads the latter, so a decoded variable needs both to be written back unchanged.
  EXPECT_EQ(v.Name, (ObjectRef{"D1", "V"}));
  EXPECT_EQ(v.Domain, "D1");
  ASSERT_EQ(r.ListOfAccessResult.size(), 1u);
  EXPECT_EQ(r.ListOfAccessResult[0].Success, NewIntegerValue(7));

  // A named variable list instead of a list of variables.
  auto named = decodeAs<UnconfirmedPDU>(hex("a3 15 a0 13 a1 0c a1 0a 1a 03 44 4f 4d 1a 03 44 53 31 a0 03 83 01 ff"));
  const InformationReport& nr = named.Service->InformationReport.value();
  EXPECT_EQ(nr.VariableAccessSpecification->VariableListName, (ObjectRef{"DOM", "DS1"}));
  EXPECT_TRUE(nr.VariableAccessSpecification->ListOfVariable.empty());
  EXPECT_EQ(nr.ListOfAccessResult.size(), 1u);

  // Empty, and another unconfirmed service: an empty report without error.
  for (const char* octets : {"a3 00", "a3 04 a1 02 80 00"}) {
    auto e = decodeAs<UnconfirmedPDU>(hex(octets));
    ASSERT_TRUE(e.Service && e.Service->InformationReport) << octets;
    EXPECT_FALSE(e.Service->InformationReport->VariableAccessSpecification.has_value()) << octets;
    EXPECT_TRUE(e.Service->InformationReport->ListOfAccessResult.empty()) << octets;
  }

  // An identifier that cannot be read is the one error of this decoder.
  auto bad = DecodeMMSPDU(hex("a3 01 bf"));
  ASSERT_FALSE(bad.has_value());
  // Matches the start of the message only, so whatever detail follows it is free to change.
  EXPECT_EQ(bad.error().text().rfind("unexpected end of input reading high tag", 0), 0u) << bad.error().text();
}

TEST(InformationReportCodec, ComponentNameFromAlternateAccess) {
  // SEQUENCE { [0] name, [5] alternate access { component "mag" } }
  auto u = decodeAs<UnconfirmedPDU>(hex(
      "a3 1e a0 1c a0 15 30 13 a0 09 a1 07 1a 02 44 31 1a 01 56 a5 06 a0 04 80 02 6d 67 a0 03 85 01 01"));
  const auto& vars = u.Service->InformationReport->VariableAccessSpecification->ListOfVariable;
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].Name, (ObjectRef{"D1", "V"}));
  // The component octets 6d 67 are the letters m and g. They go to ComponentName, and the item in
  // Name stays V.
  EXPECT_EQ(vars[0].ComponentName, "mg");
}

// The client decodes every PDU into the storage of the one before. Whatever came before, the
// result must equal a fresh decode of the same octets.
TEST(InformationReportCodec, DecodingIntoEarlierStorageEqualsAFreshDecode) {
  // Short aliases that keep the table of steps below readable.
  const auto report = reportOctets;
  const auto st = structure;
  DataValue array;
  array.Type = DataType::Array;
  array.ArrayVal = {NewIntegerValue(-1), NewIntegerValue(2)};
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

  // This report is decoded again after most of the disturbances below, so that leftovers of
  // another shape, of long names, of a different PDU or of an error would show up against a known
  // layout.
  const core::Bytes threeEntries = report({
      {var("D1", "Point_A"), ok(st({NewFloat32Value(1.5f), NewIntegerValue(1700000000), bits({0xc0}, 0)}))},
      {var("D1", "Point_B"), ok(st({NewFloat32Value(-2.25f), NewIntegerValue(1), bits({0x00}, 0)}))},
      {var("D2", "A_longer_item_name_than_the_inline_buffer"), ok(NewIntegerValue(42))},
  });
  // The order of the steps is part of the test, since each one decodes over what the step before
  // left. Names of 130 and 200 characters exceed 127, the most a one-octet length can state, so
  // they also change where everything after them lies.
  const struct {
    const char* name;
    core::Bytes octets;
    bool decodes;
  } steps[] = {
      {"three entries", threeEntries, true},
      {"other shapes, a failure, fewer entries",
       report({{var("D1", "Point_A"), ok(array)},
               {var("", "vmd"), AccessResult{std::nullopt, DataAccessError{0, 10}}}}),
       true},
      {"nested structure, strings and more entries",
       report({{var("D1", "X"), ok(st({st({NewVisibleStringValue("inner text that is long enough"), NewBooleanValue(true)}),
                                     octets}))},
               {var("D1", "Y"), ok(binaryTime(3600, 5))},
               {var("D1", "Z"), ok(NewVisibleStringValue("z"))},
               {var("D1", "W"), ok(st({}))},
               {var("D1", "V"), ok(float64(0.125))}}),
       true},
      {"the first shape again", threeEntries, true},
      {"names too long for one-octet lengths",
       report({{var(std::string(130, 'D'), "P"), ok(NewIntegerValue(5))},
               {var("D1", std::string(200, 'L')), ok(NewIntegerValue(6))}}),
       true},
      {"the first shape after long names", threeEntries, true},
      {"a read answer between reports",
       codectest::encode(ConfirmedResponsePDU{7, ConfirmedServiceResponse{.Read = ReadResponse{std::nullopt, {ok(NewIntegerValue(3))}}}}),
       true},
      {"the first shape after a read answer", threeEntries, true},
      {"component name from an alternate access",
       hex("a3 1e a0 1c a0 15 30 13 a0 09 a1 07 1a 02 44 31 1a 01 56 a5 06 a0 04 80 02 6d 67 a0 03 85 01 01"), true},
      {"the same variable without one", hex("a3 16 a0 14 a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 03 85 01 07"),
       true},
      {"a component that does not decode is left out",
       hex("a3 1c a0 1a a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 09 a2 07 85 01 07 84 02 09 00"), true},
      {"a named variable list", hex("a3 15 a0 13 a1 0c a1 0a 1a 03 44 4f 4d 1a 03 44 53 31 a0 03 83 01 ff"), true},
      {"an empty report", hex("a3 00"), true},
      {"the first shape after an empty one", threeEntries, true},
      {"an unreadable identifier", hex("a3 01 bf"), false},
      {"the first shape after an error", threeEntries, true},
  };
  // Declared outside the loop so that its storage carries over from step to step; inside it, every
  // decode would start empty and prove nothing.
  MMSPDU into;
  for (const auto& step : steps) {
    auto fresh = DecodeMMSPDU(core::view(step.octets));
    auto st2 = DecodeMMSPDU(core::view(step.octets), into);
    // Both decoders are checked against the table and not just against each other, so the test
    // also fails when they agree on a wrong outcome.
    ASSERT_EQ(fresh.has_value(), step.decodes) << step.name;
    ASSERT_EQ(st2.has_value(), step.decodes) << step.name;
    if (step.decodes) {
      EXPECT_EQ(into, *fresh) << step.name;
    } else {
      // After an error the target is empty: neither the previous report nor a half-decoded one may
      // remain for the caller to take as current.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(into)) << step.name;
      EXPECT_EQ(st2.error().text(), fresh.error().text()) << step.name;
    }
  }
}

// Every report decoded into the storage of every other: what one left behind (a name of the
// same length, a component of another kind, more components, a longer bit string, a float's
// width, a failure) must never show in the next.
TEST(InformationReportCodec, EachReportIntoTheStorageOfEachOther) {
  // Twenty octets with five unused bits, so that both surplus octets and a stale unused count
  // would show when a shorter bit string follows in the same place.
  DataValue longBits = bits({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 5);
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = {0xde, 0xad};
  DataValue ints;
  ints.Type = DataType::Array;
  ints.ArrayVal = {NewIntegerValue(-1), NewIntegerValue(300), NewIntegerValue(1)};
  // The checks at the end pick out the last two reports by index, 5 and 6, so new entries belong
  // after them, or those indexes have to change.
  const struct {
    const char* name;
    core::Bytes octets;
  } reports[] = {
      {"members as a transfer set sends them",
       reportOctets({{var("D1", "Point_A"), ok(structure({NewFloat32Value(1.5f), NewIntegerValue(1700000000), bits({0xc0}, 0)}))},
                     {var("D1", "Point_B"), ok(structure({NewFloat32Value(-2.25f), NewIntegerValue(-7), bits({0x00}, 2)}))}})},
      {"the same names swapped, other kinds in the same places",
       reportOctets({{var("D1", "Point_B"), ok(structure({NewIntegerValue(5), NewFloat32Value(0.5f), bits({0xff, 0x0f, 0xf0}, 3)}))},
                     {var("D2", "Point_A"), ok(structure({NewBooleanValue(true), NewUnsignedValue(9), float64(0.125)}))}})},
      {"more components, longer names, a long bit string",
       reportOctets({{var("Domain_2", "Point_A_longer"),
                      ok(structure({NewFloat32Value(3.0f), NewIntegerValue(1), bits({0x80}, 7), NewBooleanValue(false), longBits}))},
                     {var("D1", "Point_B"), ok(structure({octets, NewVisibleStringValue("a text longer than a short string holds")}))},
                     {var("D1", "Point_C"), ok(NewIntegerValue(42))}})},
      {"fewer members, a failure, an empty structure",
       reportOctets({{var("D1", "Point_A"), AccessResult{std::nullopt, DataAccessError{0, 10}}},
                     {var("D1", "Point_B"), ok(structure({}))}})},
      {"arrays where structures were",
       reportOctets({{var("D1", "Point_A"), ok(ints)},
                     {var("D1", "Point_B"), ok(structure({structure({NewIntegerValue(1), bits({0x40}, 6)}), ints}))}})},
      // A float without its width octet, and a bit string with a one-octet content.
      {"odd but valid forms", hex("a3 1f a0 1d a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 0c a2 0a 87 04 3f c0 00 00 84 02 00 80")},
      // An empty bit string, one with eight unused bits (left out) and a Boolean.
      {"a component that does not decode", hex("a3 1f a0 1d a0 0d 30 0b a0 09 a1 07 1a 02 44 31 1a 01 56 a0 0c a2 0a 84 01 00 84 02 08 00 83 01 ff")},
  };
  // Seven reports give 49 ordered pairs, including each report over itself. Both directions
  // matter, since growing and shrinking leave different things behind.
  for (const auto& held : reports) {
    for (const auto& next : reports) {
      // A new target for every pair, so that held is the only thing that can have left traces when
      // next is decoded.
      MMSPDU into;
      ASSERT_TRUE(DecodeMMSPDU(core::view(held.octets), into)) << held.name;
      auto fresh = DecodeMMSPDU(core::view(next.octets));
      ASSERT_TRUE(fresh.has_value()) << next.name;
      ASSERT_TRUE(DecodeMMSPDU(core::view(next.octets), into)) << next.name;
      EXPECT_EQ(into, *fresh) << next.name << " into the storage of " << held.name;
    }
  }
  // The values themselves, not only their agreement with a fresh decode.
  auto odd = decodeAs<UnconfirmedPDU>(reports[5].octets).Service->InformationReport->ListOfAccessResult;
  ASSERT_EQ(odd.size(), 1u);
  // The octets 3f c0 00 00 are 1.5 in single precision, sent here without a width octet. The bit
  // string 00 80 beside it has no unused bits and one octet of content.
  EXPECT_EQ(odd[0].Success->StructVal.values()[0], NewFloat32Value(1.5f));
  EXPECT_EQ(odd[0].Success->StructVal.values()[1], bits({0x80}, 0));
  auto left = decodeAs<UnconfirmedPDU>(reports[6].octets).Service->InformationReport->ListOfAccessResult;
  ASSERT_EQ(left.size(), 1u);
  // Three components were sent, but the bit string with eight unused bits is left out, so the
  // Boolean ends up at index 1.
  ASSERT_EQ(left[0].Success->StructVal.size(), 2u);
  EXPECT_EQ(left[0].Success->StructVal.values()[0].Type, DataType::BitString);
  // The content 84 01 00 consists of the unused count alone: a valid, empty bit string, which is
  // kept and not dropped.
  EXPECT_TRUE(left[0].Success->StructVal.values()[0].BitStringVal.empty());
  EXPECT_EQ(left[0].Success->StructVal.values()[1], NewBooleanValue(true));
}

// Reports of one shape whose names and numbers differ only in their octets: names of 17 to 32
// characters are overwritten where they lie, and four-octet numbers of either sign are read
// in one piece.
TEST(InformationReportCodec, SameShapeOtherContentInPlace) {
  // The second result holds -i, so every report has a signed number of either sign in four octets.
  auto members = [](const std::string& a, const std::string& b, std::int64_t i, std::uint64_t u) {
    return reportOctets({{var("Domain_seventeen1", a), ok(structure({NewIntegerValue(i), NewUnsignedValue(u)}))},
                         {var("Domain_seventeen1", b), ok(structure({NewIntegerValue(-i), NewFloat32Value(0.5f)}))}});
  };
  // Both reports need fields of equal length to have one shape. The item names are 24 and 32
  // characters in each, and all the integers take four octets: 10000000 is 98 96 80 with a leading
  // 00 to stay positive, and -10000000 is below -8388608, the least that three octets hold.
  const core::Bytes first = members("Item_name_of_24_octets_A", std::string(32, 'x'), 2000000000, 0x7fffffff);
  const core::Bytes second = members("Item_name_of_24_octets_B", std::string(32, 'y'), -10000000, 0x01020304);
  MMSPDU into;
  ASSERT_TRUE(DecodeMMSPDU(core::view(first), into));
  ASSERT_TRUE(DecodeMMSPDU(core::view(second), into));
  // Agreement with a fresh decode comes first; the checks below then compare against the literal
  // inputs, so an error common to both decoders would be seen too.
  EXPECT_EQ(into, MMSPDU(decodeAs<UnconfirmedPDU>(second)));
  // The references from here on point into the storage of into, so they hold only until it is
  // decoded into again.
  const auto& report = *std::get<UnconfirmedPDU>(into).Service->InformationReport;
  const auto& vars = report.VariableAccessSpecification->ListOfVariable;
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].Name.Item, "Item_name_of_24_octets_B");
  EXPECT_EQ(vars[1].Name.Item, std::string(32, 'y'));
  EXPECT_EQ(vars[1].Domain, "Domain_seventeen1");
  const auto& results = report.ListOfAccessResult;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Success->StructVal.values()[0], NewIntegerValue(-10000000));
  EXPECT_EQ(results[0].Success->StructVal.values()[1], NewUnsignedValue(0x01020304));
  EXPECT_EQ(results[1].Success->StructVal.values()[0], NewIntegerValue(10000000));
}

}  // namespace
