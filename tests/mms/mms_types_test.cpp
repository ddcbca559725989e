// Text forms of the data model, and the containers behind DataValue.
#include "mms/mms_types.h"

#include <gtest/gtest.h>

namespace {

using namespace mms;

// Names are looked up from the numeric value of the enumerator. A value that has no name still
// gives text instead of failing, so a stray type number stays visible in a log or a failure
// message.
TEST(DataModelText, DataTypeNames) {
  EXPECT_EQ(String(DataType::Boolean), "Boolean");
  EXPECT_EQ(String(DataType::FloatingPoint), "FloatingPoint");
  EXPECT_EQ(String(DataType::UtcTime), "UtcTime");
  EXPECT_EQ(String(DataType::Structure), "Structure");
  // The fallback prints the number itself: 6 gives "Unknown(6)", and a value-initialised DataType
  // is 0 and gives "Unknown(0)". Giving either number a name in the enumeration breaks these two
  // lines.
  EXPECT_EQ(String(static_cast<DataType>(6)), "Unknown(6)");
  EXPECT_EQ(String(DataType{}), "Unknown(0)");
}

// The text is chosen by Type first and by the payload second, so each value here needs its Type
// set by hand; filling a payload field does not set it.
TEST(DataModelText, ValueTexts) {
  // Type says Boolean but BoolVal was never assigned. The three scalars prepared this way read
  // "nil", unlike a value with no Type at all, which reads "<Unknown(0)>".
  DataValue absentBool;
  absentBool.Type = DataType::Boolean;
  DataValue absentInt;
  absentInt.Type = DataType::Integer;
  DataValue absentFloat;
  absentFloat.Type = DataType::FloatingPoint;
  DataValue bits;
  bits.Type = DataType::BitString;
  bits.BitStringVal = {0xA5, 0x01};
  // The count of unused bits does not show in the text: both octets are printed whole as "a501",
  // with 3 unused bits or with none.
  bits.BitStringUnused = 3;
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = {0x00, 0xFF};
  DataValue time;
  time.Type = DataType::BinaryTime;
  time.BinaryTimeVal = Timestamp{1, 2, true};
  DataValue arr;
  arr.Type = DataType::Array;
  // Three default elements are enough, because the text of an array gives the element count and
  // not the elements.
  arr.ArrayVal.resize(3);
  DataValue keyed;
  keyed.Type = DataType::Structure;
  // Appending gives the keys "0", "1" and "2". This structure holds its components in StructVal,
  // while the next one holds them in StructFields; the text must count whichever of the two is
  // filled.
  for (int i = 0; i < 3; ++i) keyed.StructVal.append(NewIntegerValue(i));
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
  // This goes through the form that takes a pointer, which accepts null and reads it as "nil". The
  // lines below use the member of the same name.
  for (const auto& c : cases) EXPECT_EQ(String(c.v), c.text);
  EXPECT_EQ(NewBooleanValue(true).String(), "true");
  EXPECT_EQ(NewIntegerValue(-42).String(), "-42");
  // This is the largest unsigned 64-bit value, 2^64 - 1. Passing it through a signed type on the
  // way to text would print -1.
  EXPECT_EQ(NewUnsignedValue(18446744073709551615ull).String(), "18446744073709551615");
  EXPECT_EQ(NewFloat32Value(1.5f).String(), "1.500000");
  EXPECT_EQ(NewVisibleStringValue("plain").String(), "plain");
  EXPECT_EQ(DataValue{}.String(), "<Unknown(0)>");
}

TEST(DataModelText, ObjectRefs) {
  // The separator depends on the first part alone: when that is empty the slash goes too, but an
  // empty second part keeps it, giving "D/".
  EXPECT_EQ((ObjectRef{"", "X"}).String(), "X");
  EXPECT_EQ((ObjectRef{"D", ""}).String(), "D/");
  EXPECT_EQ((ObjectRef{"D", "X"}).String(), "D/X");
  // An MMSPDU with nothing put in it has no type to name and reads "<nil>"; one that holds a PDU
  // gives the name of that PDU with the "mms." prefix.
  EXPECT_EQ(TypeName(MMSPDU{}), "<nil>");
  EXPECT_EQ(TypeName(MMSPDU{RejectPDU{}}), "mms.RejectPDU");
}

// A StructMap stays positional while its keys are exactly "0", "1", "2" and so on. The first key
// that breaks the run makes it hold explicit keys, and lookups must give the same answers before
// and after that change.
TEST(StructMap, PositionalAndExplicitKeys) {
  StructMap m;
  m.append(NewIntegerValue(10));
  m.append(NewIntegerValue(11));
  EXPECT_TRUE(m.positional());
  EXPECT_EQ(m.at("1"), NewIntegerValue(11));
  EXPECT_EQ(m.get("01"), nullptr);  // not a canonical position
  // With two entries the positions end at "1". A missing key gives null from get but an exception
  // from at, so a caller of get must test the result.
  EXPECT_EQ(m.get("2"), nullptr);
  EXPECT_THROW(m.at("x"), std::out_of_range);

  m.set("2", NewIntegerValue(12));  // the next position keeps the map positional
  EXPECT_TRUE(m.positional());
  m.set("name", NewVisibleStringValue("n"));
  EXPECT_FALSE(m.positional());
  EXPECT_EQ(m.size(), 4u);
  // The entries that were positional until "name" arrived must still be found under their decimal
  // keys.
  EXPECT_EQ(m.at("0"), NewIntegerValue(10));
  EXPECT_EQ(m.at("name").VisibleStringVal, "n");
  // Assigning through the brackets to a key that exists replaces its value and adds no entry, so
  // the size stays 4.
  m["0"] = NewIntegerValue(99);
  EXPECT_EQ(m.at("0"), NewIntegerValue(99));
  EXPECT_EQ(m.size(), 4u);

  std::vector<std::string> keys;
  // Iteration yields a key for each entry, also for those that were appended without one.
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "name"}));

  // Equality is by key and value, not by how the keys are held.
  StructMap a{{"0", NewIntegerValue(1)}, {"1", NewIntegerValue(2)}};
  // Built by position, whereas the map above was given the same keys as text.
  StructMap b;
  b.append(NewIntegerValue(1));
  b.append(NewIntegerValue(2));
  EXPECT_EQ(a, b);
  // The same two pairs in the opposite order still compare equal to the first map, so a comparison
  // that walks both maps side by side would be wrong.
  StructMap c{{"1", NewIntegerValue(2)}, {"0", NewIntegerValue(1)}};
  EXPECT_EQ(a, c);
  c.set("0", NewIntegerValue(3));
  EXPECT_NE(a, c);
}

// One value of every payload kind, each with something that needs its own storage where the
// kind has storage (long octets and text, components).
std::vector<DataValue> everyKind() {
  // Each call builds new values, so two calls give equal lists that share no storage. The tests
  // use one list as the source and the other as the reference.
  std::vector<DataValue> out;
  out.push_back(NewBooleanValue(true));
  out.push_back(NewIntegerValue(-7));
  out.push_back(NewUnsignedValue(7));
  out.push_back(NewFloat32Value(2.5f));
  DataValue octets;
  octets.Type = DataType::OctetString;
  octets.OctetStringVal = core::Bytes(40, 0xAB);
  out.push_back(octets);
  out.push_back(NewVisibleStringValue(std::string(100, 'x')));
  DataValue bits;
  bits.Type = DataType::BitString;
  bits.BitStringVal = {0xC0};
  // Six of the eight bits are unused, which leaves the top two bits of 0xC0, both set.
  bits.BitStringUnused = 6;
  out.push_back(bits);
  DataValue time;
  time.Type = DataType::BinaryTime;
  time.BinaryTimeVal = Timestamp{3723, 456, true};
  out.push_back(time);
  DataValue utc;
  utc.Type = DataType::UtcTime;
  utc.UtcTimeVal = UtcTime{1, 2, 3};
  out.push_back(utc);
  DataValue array;
  array.Type = DataType::Array;
  array.ArrayVal = {NewIntegerValue(1), NewVisibleStringValue(std::string(50, 'y'))};
  out.push_back(array);
  DataValue keyed;
  keyed.Type = DataType::Structure;
  keyed.StructVal.set("name", NewVisibleStringValue("n"));
  // The array goes inside this structure, and this structure goes inside the ordered one below, so
  // copying the last value has to follow three levels of containers.
  keyed.StructVal.set("array", array);
  out.push_back(keyed);
  DataValue ordered;
  ordered.Type = DataType::Structure;
  ordered.StructFields = {{"a", NewIntegerValue(1)}, {"b", keyed}};
  // Quality is held beside the payload, not as one of its kinds, so it has to travel with copies
  // and moves separately. No other entry in the list carries one.
  ordered.QualityVal = Quality{"good", "process", 0};
  out.push_back(ordered);
  return out;
}

// How many of the value's fields read as set (present or non-empty).
int fieldsSet(const DataValue& v) {
  // Each test counts as 0 or 1. The payload fields exclude each other, so a sum of 2 would mean
  // that an old payload survived a change of kind. Type and QualityVal are left out because they
  // may be set next to any payload.
  return v.BoolVal.has_value() + v.IntVal.has_value() + v.UnsignedVal.has_value() + v.FloatVal.has_value() +
         v.BinaryTimeVal.has_value() + v.UtcTimeVal.has_value() + !v.OctetStringVal.empty() +
         !v.VisibleStringVal.empty() + !v.BitStringVal.empty() + !v.ArrayVal.empty() + !v.StructVal.empty() +
         !v.StructFields.empty();
}

TEST(DataValuePayload, CopiesMovesAndAssignmentsKeepEveryKind) {
  const std::vector<DataValue> kinds = everyKind();
  // Results are compared with this second list rather than with their source. If a copy shared
  // storage with its source and both were damaged, comparing those two would still succeed.
  const std::vector<DataValue> again = everyKind();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].String());
    DataValue copy = kinds[i];
    EXPECT_EQ(copy, again[i]);
    DataValue moved = std::move(copy);
    EXPECT_EQ(moved, again[i]);
    // Reading after the move is intended: DataValue promises more here than the valid but
    // unspecified state that standard library types usually leave behind.
    EXPECT_EQ(fieldsSet(copy), 0) << "a moved-from value holds nothing";
    // The twelve kinds give 144 pairs, so each old payload is released under each new one. When i
    // equals j, the two sides are separate objects with equal contents.
    for (std::size_t j = 0; j < kinds.size(); ++j) {
      DataValue target = kinds[j];  // every kind over every other, and over itself
      target = kinds[i];
      EXPECT_EQ(target, again[i]) << "over " << kinds[j].String();
      DataValue movedOver = kinds[j];
      // The temporary makes this a move assignment, while the assignment above copies.
      movedOver = DataValue(kinds[i]);
      EXPECT_EQ(movedOver, again[i]) << "over " << kinds[j].String();
      DataValue a = kinds[i], b = kinds[j];
      swap(a, b);
      EXPECT_EQ(a, again[j]) << "swapped with " << kinds[j].String();
      EXPECT_EQ(b, again[i]) << "swapped with " << kinds[j].String();
      // Values at different places in the list must differ, or the checks above could pass without
      // the assignment having done anything. The signed -7 and unsigned 7 are told apart by kind
      // as well as by number.
      if (i != j) {
        EXPECT_NE(kinds[i], kinds[j]);
      }
    }
    DataValue self = kinds[i];
    const DataValue& alias = self;
    // Source and target are the same object. An assignment that released the old payload before
    // reading the source would lose the contents.
    self = alias;
    EXPECT_EQ(self, again[i]);
  }
}

// Swapping values of one kind exchanges everything a value carries: texts short enough to sit
// inside the string as well as long ones, the header fields and the quality; a structure's
// components keep their addresses, now under the other value.
TEST(DataValuePayload, SwapExchangesEverything) {
  // Exchanging raw bytes would be wrong for the short text: where a string keeps a pointer to its
  // own inner buffer, the pointer would then lead into the other value.
  DataValue shortText = NewVisibleStringValue("ab"), longText = NewVisibleStringValue(std::string(50, 'z'));
  swap(shortText, longText);
  EXPECT_EQ(shortText.VisibleStringVal, std::string(50, 'z'));
  EXPECT_EQ(longText.VisibleStringVal, "ab");

  DataValue a = NewFloat32Value(1.5f), b = NewFloat32Value(2.25f);
  // NewFloat32Value gives a width of 32, so 64 makes the two headers differ and shows whether the
  // width moves along with the number.
  b.FloatFormatWidth = 64;
  a.QualityVal = Quality{"good", "process", 0};
  swap(a, b);
  EXPECT_EQ(a.FloatFormatWidth, 64);
  EXPECT_EQ(b.FloatFormatWidth, 32);
  // The absence of a quality is exchanged too; a swap that moved only qualities that are present
  // would leave a copy behind.
  EXPECT_FALSE(a.QualityVal.has_value());
  ASSERT_TRUE(b.QualityVal.has_value());
  EXPECT_EQ(b.QualityVal->Validity, "good");

  DataValue s1, s2;
  s1.Type = s2.Type = DataType::Structure;
  s1.StructVal.append(NewIntegerValue(1));
  s2.StructVal.append(NewIntegerValue(2));
  s2.StructVal.append(NewIntegerValue(3));
  // The address is taken before the swap and found again under s1 afterwards, so the swap must
  // hand over the storage and not copy components one by one.
  const DataValue* firstOfS2 = &s2.StructVal.values()[0];
  swap(s1, s2);
  ASSERT_EQ(s1.StructVal.size(), 2u);
  EXPECT_EQ(&s1.StructVal.values()[0], firstOfS2);
  EXPECT_EQ(s1.StructVal.values()[1].IntVal, 3);
  ASSERT_EQ(s2.StructVal.size(), 1u);
  EXPECT_EQ(s2.StructVal.values()[0].IntVal, 1);
}

// A value assigned one of its own components, or a component assigned the value it is part of,
// reads afterwards as the value assigned was before; a structure or list of scalars assigned
// one of the same kind keeps its storage.
TEST(DataValuePayload, AssignmentBetweenAValueAndItsParts) {
  // Plain function pointers are enough because none of the lambdas captures anything. The part
  // function returns a reference into the value it is given, so it is called again for each new
  // value and after each assignment.
  struct Case {
    const char* name;
    DataValue (*make)();
    // The part of `v` assigned to `v`, or the part that `v` is assigned to.
    DataValue& (*part)(DataValue& v);
  };
  // Static storage lets the later lambdas call this one without capturing it, which they could not
  // do and still convert to function pointers.
  static DataValue (*const mkScalars)() = [] {
    DataValue v;
    v.Type = DataType::Structure;
    v.StructVal.append(NewFloat32Value(1.5f));
    v.StructVal.append(NewIntegerValue(7));
    v.StructVal.append(NewVisibleStringValue(std::string(40, 's')));
    return v;
  };
  static DataValue (*const mkList)() = [] {
    DataValue v;
    v.Type = DataType::Array;
    v.ArrayVal = {NewIntegerValue(1), NewIntegerValue(2), NewVisibleStringValue(std::string(40, 'l'))};
    return v;
  };
  static DataValue (*const mkNested)() = [] {
    DataValue v;
    v.Type = DataType::Array;
    // Element 0 is a list, element 1 a scalar and element 2 a structure, which gives the cases
    // below a part of the same kind as the whole and parts of other kinds.
    v.ArrayVal = {mkList(), NewIntegerValue(2), mkScalars()};
    return v;
  };
  static DataValue (*const mkFields)() = [] {
    DataValue inner;
    inner.Type = DataType::Structure;
    inner.StructFields = {{"x", NewIntegerValue(3)}, {"y", NewVisibleStringValue(std::string(40, 'y'))}};
    DataValue v;
    v.Type = DataType::Structure;
    // Field "b" is again a structure with ordered fields, like the whole, and field "c" leads down
    // through an array to a list.
    v.StructFields = {{"a", NewIntegerValue(1)}, {"b", inner}, {"c", mkNested()}};
    return v;
  };
  // Parts of the same kind as the whole as well as of other kinds.
  const Case cases[] = {
      {"structure of scalars, its member", mkScalars, [](DataValue& v) -> DataValue& { return v.StructVal.at("2"); }},
      {"array, the array in it", mkNested, [](DataValue& v) -> DataValue& { return v.ArrayVal[0]; }},
      {"array, its structure", mkNested, [](DataValue& v) -> DataValue& { return v.ArrayVal[2]; }},
      {"array, a scalar inside its structure", mkNested,
       [](DataValue& v) -> DataValue& { return v.ArrayVal[2].StructVal.at("1"); }},
      {"ordered fields, the ordered fields in them", mkFields,
       [](DataValue& v) -> DataValue& { return v.StructFields[1].Value; }},
      {"ordered fields, an array deep inside", mkFields,
       [](DataValue& v) -> DataValue& { return v.StructFields[2].Value.ArrayVal[0]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DataValue v = c.make();
      // The copy has to be taken first, because the assignment replaces the payload that the part
      // lives in.
      DataValue expected = c.part(v);
      // The source lies inside storage that the target is about to give up, so it must be saved or
      // detached before the old payload is released. In the last case a structure of three fields
      // becomes the list 1, 2 and a text of 40 letters.
      v = c.part(v);  // a value assigned its own part
      EXPECT_EQ(v, expected);
    }
    {
      DataValue v = c.make();
      const DataValue expected = v;
      // The target lies inside the source. Copying straight into it would change the source while
      // it is still being read, so the part must receive the whole as it was beforehand.
      c.part(v) = v;  // a part assigned the value it is part of
      EXPECT_EQ(c.part(v), expected);
    }
  }

  // Refilled from a value of the same shape: equal to it, in the same storage.
  DataValue held = mkScalars();
  // The address of the first component stands for the storage: a payload built anew beside the old
  // one would have another address.
  const DataValue* storage = held.StructVal.values().data();
  DataValue next = mkScalars();
  // The number and the text change, from 1.5 to 2.5 and from 40 letters to one, but the keys and
  // the number of components do not.
  next.StructVal.at("0").FloatVal = 2.5;
  next.StructVal.at("2").VisibleStringVal = "t";
  held = next;
  EXPECT_EQ(held, next);
  EXPECT_EQ(held.StructVal.values().data(), storage);
  DataValue list;
  list.Type = DataType::Array;
  list.ArrayVal = {NewIntegerValue(1), NewIntegerValue(2)};
  const DataValue* listStorage = list.ArrayVal.data();
  DataValue other = list;
  // An integer becomes a boolean, so a change of kind in one scalar element does not stop the list
  // from being refilled in place.
  other.ArrayVal[1] = NewBooleanValue(true);
  list = other;
  EXPECT_EQ(list, other);
  EXPECT_EQ(list.ArrayVal.data(), listStorage);
}

// Setting a field switches what a value holds, so a read through the same changeable field must
// not do so. Looking at ArrayVal of an integer has to give an empty array and leave the integer
// there.
TEST(DataValuePayload, ReadingAnotherKindChangesNothing) {
  const std::vector<DataValue> kinds = everyKind();
  for (const DataValue& original : kinds) {
    SCOPED_TRACE(original.String());
    DataValue v = original;  // not const: reads through the changeable fields
    // The sum uses the result of each read. It ends above zero for each kind, as a scalar adds 1
    // through has_value and a container adds at least its size.
    std::size_t seen = v.ArrayVal.size() + v.StructFields.size() + v.StructVal.size() + v.VisibleStringVal.size() +
                       v.OctetStringVal.size() + v.BitStringVal.size();
    for (auto& e : v.ArrayVal) seen += e.String().size();
    for (const auto& [key, value] : v.StructVal) seen += key.size() + value.String().size();
    for (auto& f : v.StructFields) seen += f.Name.size();
    seen += v.StructVal.get("name") != nullptr ? 1 : 0;
    seen += v.BoolVal.has_value() + v.IntVal.has_value() + v.UnsignedVal.has_value() + v.FloatVal.has_value() +
            v.BinaryTimeVal.has_value() + v.UtcTimeVal.has_value();
    // Clearing a field the value does not hold is a no-op.
    if (v.OctetStringVal.empty()) {
      v.OctetStringVal.clear();
    } else {
      v.BitStringVal.clear();
    }
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(v, original);
  }
}

TEST(DataValuePayload, SettingAFieldReplacesWhatTheValueHeld) {
  // Each case pairs a way of changing a field with a check that the change arrived. The container
  // checks look at the last element or the new key, so they hold whether the container started
  // empty or already had contents.
  struct Case {
    const char* name;
    void (*set)(DataValue&);
    bool (*holds)(const DataValue&);
  } cases[] = {
      {"IntVal", [](DataValue& v) { v.IntVal = 5; }, [](const DataValue& v) { return v.IntVal == 5; }},
      {"FloatVal", [](DataValue& v) { v.FloatVal = 0.5; }, [](const DataValue& v) { return v.FloatVal == 0.5; }},
      {"VisibleStringVal", [](DataValue& v) { v.VisibleStringVal = "t"; },
       [](const DataValue& v) { return v.VisibleStringVal == "t"; }},
      // Changing a container in place keeps what it held when the value held that kind.
      {"BitStringVal.push_back", [](DataValue& v) { v.BitStringVal.push_back(0x80); },
       [](const DataValue& v) { return !v.BitStringVal.empty() && v.BitStringVal[v.BitStringVal.size() - 1] == 0x80; }},
      {"ArrayVal.emplace_back", [](DataValue& v) { v.ArrayVal.emplace_back(NewBooleanValue(false)); },
       [](const DataValue& v) { return !v.ArrayVal.empty() && v.ArrayVal.back() == NewBooleanValue(false); }},
      {"StructVal[key]", [](DataValue& v) { v.StructVal["k"] = NewIntegerValue(1); },
       [](const DataValue& v) { return v.StructVal.contains("k") && v.StructVal.at("k") == NewIntegerValue(1); }},
      {"StructFields.resize", [](DataValue& v) { v.StructFields.resize(2); },
       [](const DataValue& v) { return v.StructFields.size() == 2; }},
  };
  for (const DataValue& before : everyKind()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(before.String() + " then " + c.name);
      DataValue v = before;
      c.set(v);
      EXPECT_TRUE(c.holds(v));
      // The previous payload must be gone. This also applies between the two holders of a
      // structure: resizing StructFields on a value that held StructVal drops the keyed
      // components.
      EXPECT_EQ(fieldsSet(v), 1);
      // Storing a text in an Integer value leaves Type at Integer, so code that changes the kind
      // has to set both.
      EXPECT_EQ(v.Type, before.Type) << "the kind is the caller's to set";
      EXPECT_EQ(v.QualityVal, before.QualityVal);
    }
  }
  // The scalar fields behave like std::optional: they can be emptied, converted to a real optional
  // and assigned from one, with or without a value.
  DataValue v = NewIntegerValue(3);
  v.IntVal.reset();
  EXPECT_FALSE(v.IntVal.has_value());
  EXPECT_EQ(v.IntVal.value_or(9), 9);
  std::optional<std::int64_t> copied = v.IntVal;
  EXPECT_EQ(copied, std::nullopt);
  v.IntVal = std::optional<std::int64_t>(4);
  EXPECT_EQ(*v.IntVal, 4);
  v.IntVal = std::nullopt;
  // Assigning nullopt removes the payload and leaves no other field set.
  EXPECT_EQ(fieldsSet(v), 0);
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
  // The old contents are 100 octets and the new ones 3, so the size must shrink with the
  // assignment and no old octets may show.
  moved = s;  // heap to inline contents
  EXPECT_EQ(moved, (core::Bytes{1, 2, 3}));
  // 3 + 40 gives 43 octets. Index 42 holds the last one pushed, 39, and the first is still 1, so
  // growth keeps what was there.
  for (int i = 0; i < 40; ++i) s.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(s.size(), 43u);
  EXPECT_EQ(s[42], 39);
  EXPECT_EQ(s.toBytes().front(), 1);
  s = std::move(h);
  EXPECT_EQ(s, big);
  s.clear();
  EXPECT_TRUE(s.empty());
}

// A TypeSpecification contains another as its element type, which has to be held indirectly.
// Copying must duplicate the inner one, not the reference to it.
TEST(Boxed, DeepCopies) {
  TypeSpecification arr{.Type = DataType::Array, .ElementCount = 2,
                        .ElementType = TypeSpecification{.Type = DataType::Integer, .Size = 8}};
  TypeSpecification copy = arr;
  // Only the copy changes to 16. With shared storage the original would read 16 as well and the
  // two would still compare equal.
  copy.ElementType->Size = 16;
  EXPECT_EQ(arr.ElementType->Size, 8);
  EXPECT_NE(arr, copy);
  Boxed<int> none;
  EXPECT_FALSE(none.has_value());
  // An empty box throws the same exception as an empty std::optional.
  EXPECT_THROW(none.value(), std::bad_optional_access);
}

}  // namespace
