// Text forms of the data model, and the containers behind DataValue.
#include "mms/mms_types.h"

#include <gtest/gtest.h>

namespace {

using namespace mms;

TEST(DataModelText, DataTypeNames) {
  EXPECT_EQ(String(DataType::Boolean), "Boolean");
  EXPECT_EQ(String(DataType::FloatingPoint), "FloatingPoint");
  EXPECT_EQ(String(DataType::UtcTime), "UtcTime");
  EXPECT_EQ(String(DataType::Structure), "Structure");
  EXPECT_EQ(String(static_cast<DataType>(6)), "Unknown(6)");
  EXPECT_EQ(String(DataType{}), "Unknown(0)");
}

TEST(DataModelText, ValueTexts) {
  DataValue absentBool;
  absentBool.Type = DataType::Boolean;
  DataValue absentInt;
  absentInt.Type = DataType::Integer;
  DataValue absentFloat;
  absentFloat.Type = DataType::FloatingPoint;
  DataValue bits;
  bits.Type = DataType::BitString;
  bits.BitStringVal = {0xA5, 0x01};
  bits.BitStringUnused = 3;
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = {0x00, 0xFF};
  DataValue time;
  time.Type = DataType::BinaryTime;
  time.BinaryTimeVal = Timestamp{1, 2, true};
  DataValue arr;
  arr.Type = DataType::Array;
  arr.ArrayVal.resize(3);
  DataValue keyed;
  keyed.Type = DataType::Structure;
  for (int i = 0; i < 3; ++i) keyed.StructVal.append(NewIntegerValue(i));
  keyed.StructFields.resize(5);
  DataValue ordered;
  ordered.Type = DataType::Structure;
  ordered.StructFields.resize(5);

  struct Case {
    const DataValue* v;
    const char* text;
  } cases[] = {
      {nullptr, "nil"},
      {&absentBool, "nil"},
      {&absentInt, "nil"},
      {&absentFloat, "nil"},
      {&bits, "a501"},
      {&octets, "00ff"},
      {&time, "<BinaryTime>"},
      {&arr, "Array{3 elements}"},
      {&keyed, "Struct{3 fields}"},
      {&ordered, "Struct{5 fields}"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.v), c.text);
  EXPECT_EQ(NewBooleanValue(true).String(), "true");
  EXPECT_EQ(NewIntegerValue(-42).String(), "-42");
  EXPECT_EQ(NewUnsignedValue(18446744073709551615ull).String(), "18446744073709551615");
  EXPECT_EQ(NewFloat32Value(1.5f).String(), "1.500000");
  EXPECT_EQ(NewVisibleStringValue("plain").String(), "plain");
  EXPECT_EQ(DataValue{}.String(), "<Unknown(0)>");
}

TEST(DataModelText, ObjectRefs) {
  EXPECT_EQ((ObjectRef{"", "X"}).String(), "X");
  EXPECT_EQ((ObjectRef{"D", ""}).String(), "D/");
  EXPECT_EQ((ObjectRef{"D", "X"}).String(), "D/X");
  EXPECT_EQ(TypeName(MMSPDU{}), "<nil>");
  EXPECT_EQ(TypeName(MMSPDU{RejectPDU{}}), "mms.RejectPDU");
}

TEST(StructMap, PositionalAndExplicitKeys) {
  StructMap m;
  m.append(NewIntegerValue(10));
  m.append(NewIntegerValue(11));
  EXPECT_TRUE(m.positional());
  EXPECT_EQ(m.at("1"), NewIntegerValue(11));
  EXPECT_EQ(m.get("01"), nullptr);  // not a canonical position
  EXPECT_EQ(m.get("2"), nullptr);
  EXPECT_THROW(m.at("x"), std::out_of_range);

  m.set("2", NewIntegerValue(12));  // the next position keeps the map positional
  EXPECT_TRUE(m.positional());
  m.set("name", NewVisibleStringValue("n"));
  EXPECT_FALSE(m.positional());
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("0"), NewIntegerValue(10));
  EXPECT_EQ(m.at("name").VisibleStringVal, "n");
  m["0"] = NewIntegerValue(99);
  EXPECT_EQ(m.at("0"), NewIntegerValue(99));
  EXPECT_EQ(m.size(), 4u);

  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "name"}));

  // Equality is by key and value, not by how the keys are held.
  StructMap a{{"0", NewIntegerValue(1)}, {"1", NewIntegerValue(2)}};
  StructMap b;
  b.append(NewIntegerValue(1));
  b.append(NewIntegerValue(2));
  EXPECT_EQ(a, b);
  StructMap c{{"1", NewIntegerValue(2)}, {"0", NewIntegerValue(1)}};
  EXPECT_EQ(a, c);
  c.set("0", NewIntegerValue(3));
  EXPECT_NE(a, c);
}

TEST(SmallBytes, InlineAndHeap) {
  SmallBytes s = {1, 2, 3};
  EXPECT_EQ(s.size(), 3u);
  core::Bytes big(100, 0x5A);
  SmallBytes h = big;
  EXPECT_EQ(h, big);
  SmallBytes copy = h;
  EXPECT_EQ(copy, big);
  SmallBytes moved = std::move(copy);
  EXPECT_EQ(moved, big);
  moved = s;  // heap to inline contents
  EXPECT_EQ(moved, (core::Bytes{1, 2, 3}));
  for (int i = 0; i < 40; ++i) s.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(s.size(), 43u);
  EXPECT_EQ(s[42], 39);
  EXPECT_EQ(s.toBytes().front(), 1);
  s = std::move(h);
  EXPECT_EQ(s, big);
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(Boxed, DeepCopies) {
  TypeSpecification arr{.Type = DataType::Array, .ElementCount = 2,
                        .ElementType = TypeSpecification{.Type = DataType::Integer, .Size = 8}};
  TypeSpecification copy = arr;
  copy.ElementType->Size = 16;
  EXPECT_EQ(arr.ElementType->Size, 8);
  EXPECT_NE(arr, copy);
  Boxed<int> none;
  EXPECT_FALSE(none.has_value());
  EXPECT_THROW(none.value(), std::bad_optional_access);
}

}  // namespace
