// The pure parts of the TASE.2 client: DS condition texts, the structure member look-up,
// name classification and the data set store.
#include <gtest/gtest.h>

#include "tase2/client.h"
#include "tase2/dataset.h"
#include "tase2/types.h"

namespace {

using tase2::DSCondition;

// The text does not follow the numeric order of the bits: 1 is Interval, 2 Change and 4 Integrity,
// yet Integrity is listed before Change, so 6 = 4 + 2 reads "Integrity + Change". A bit without a
// name is passed over, and 32 alone reads like 0.
TEST(DSCondition, TextListsSetBitsInFixedOrder) {
  const struct {
    std::int64_t bits;
    const char* want;
  } cases[] = {
      {7, "Interval + Integrity + Change"},
      {6, "Integrity + Change"},
      {1 | 8 | 16, "Interval + Operator + External"},
      {0, "(none)"},
      {32, "(none)"},
      {32 | 2, "Change"},
  };
  for (const auto& c : cases) EXPECT_EQ(DSCondition(c.bits).String(), c.want) << c.bits;
}

// The look-up tries the name first and falls back to the position. It has to serve both ways a
// structure holds its members: StructVal, without names, and StructFields, with them.
TEST(DstsFieldByNameOrIndex, FindsNamedOrPositionalMember) {
  mms::DataValue keyed;
  keyed.Type = mms::DataType::Structure;
  keyed.StructVal.append(mms::NewUnsignedValue(1));
  keyed.StructVal.append(mms::NewVisibleStringValue("ICC1"));
  keyed.StructVal.append(mms::NewVisibleStringValue("DS1"));

  // "Name" is at index 0 while the case asks for index 2, where "third" stands; getting "named"
  // shows that the name wins.
  mms::DataValue ordered;
  ordered.Type = mms::DataType::Structure;
  ordered.StructFields = {{"Name", mms::NewVisibleStringValue("named")},
                          {"Scope", mms::NewUnsignedValue(0)},
                          {"Other", mms::NewVisibleStringValue("third")}};

  // Empty names do not match, so the index decides: 5 is past the two members and gives null, 1
  // gives the second.
  mms::DataValue unnamed;
  unnamed.Type = mms::DataType::Structure;
  unnamed.StructFields = {{"", mms::NewIntegerValue(0)}, {"", mms::NewIntegerValue(1)}};

  const struct {
    const char* name;
    const mms::DataValue* value;
    int index;
    const char* want;  // visible string of the result; nullptr: no result
  } cases[] = {
      {"keyed, by index", &keyed, 2, "DS1"},
      {"ordered, by name before index", &ordered, 2, "named"},
      {"ordered, index past the end", &unnamed, 5, nullptr},
      {"absent value", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mms::DataValue* got = tase2::dstsFieldByNameOrIndex(c.value, "Name", c.index);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->VisibleStringVal, c.want);
    }
  }
  const mms::DataValue* second = tase2::dstsFieldByNameOrIndex(&unnamed, "Name", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->IntVal, 1);
}

// The forms servers send a transfer set's name in (Next_DSTransfer_Set, Transfer_Set_Name).
TEST(ParseTransferSetName, ReadsTheFormsServersSend) {
  // The members get no names, so the parser has to go by their position and type.
  auto keyed = [](std::vector<mms::DataValue> parts) {
    mms::DataValue v;
    v.Type = mms::DataType::Structure;
    for (auto& p : parts) v.StructVal.append(std::move(p));
    return v;
  };
  mms::DataValue named;
  named.Type = mms::DataType::Structure;
  named.StructFields = {{"Scope", mms::NewUnsignedValue(1)},
                        {"DomainName", mms::NewVisibleStringValue("ICC2")},
                        {"Name", mms::NewVisibleStringValue("DSTrans3")}};
  // A scope, when sent, decides whether the domain counts: 1 keeps ICC1, 0 drops it although it
  // was sent. Without a scope, two texts are domain and name. An empty name gives no result, so a
  // caller cannot take "no slot free" for a transfer set.
  const struct {
    const char* name;
    mms::DataValue value;
    std::optional<tase2::TransferSetName> want;
  } cases[] = {
      {"scope, domain, name by position",
       keyed({mms::NewIntegerValue(1), mms::NewVisibleStringValue("ICC1"), mms::NewVisibleStringValue("DSTrans2")}),
       tase2::TransferSetName{"ICC1", "DSTrans2"}},
      {"by component name", named, tase2::TransferSetName{"ICC2", "DSTrans3"}},
      {"domain and name only", keyed({mms::NewVisibleStringValue("ICC1"), mms::NewVisibleStringValue("DSTrans1")}),
       tase2::TransferSetName{"ICC1", "DSTrans1"}},
      {"VMD scope names no domain",
       keyed({mms::NewUnsignedValue(0), mms::NewVisibleStringValue("ICC1"), mms::NewVisibleStringValue("DSTrans1")}),
       tase2::TransferSetName{"", "DSTrans1"}},
      {"a bare name", mms::NewVisibleStringValue("DSTrans4"), tase2::TransferSetName{"", "DSTrans4"}},
      {"an empty name (no slot free)",
       keyed({mms::NewUnsignedValue(1), mms::NewVisibleStringValue("ICC1"), mms::NewVisibleStringValue("")}),
       std::nullopt},
      {"the name is not text", keyed({mms::NewVisibleStringValue("ICC1"), mms::NewIntegerValue(7)}), std::nullopt},
      {"neither a structure nor text", mms::NewIntegerValue(3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tase2::ParseTransferSetName(c.value);
    // Once both sides agree on having a value, the check on got alone is enough to dereference the
    // two of them below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Domain, c.want->Domain);
    EXPECT_EQ(got->Name, c.want->Name);
  }
}

// DSConditionOf maps each bit by its meaning instead of copying it. From the most significant bit
// the string holds interval, integrity, change, operator, external, so 0x40 becomes Integrity, 4
// in this client's set, and 0x20 becomes Change, 2. An integer is taken as that set already.
TEST(DSConditionOf, BitStringInStandardOrderAndIntegerAsIs) {
  // One octet is enough: 3 unused bits leave five, one for each condition.
  auto bits = [](std::uint8_t octet, int unused) {
    mms::DataValue v;
    v.Type = mms::DataType::BitString;
    v.BitStringVal.assign(&octet, 1);
    v.BitStringUnused = unused;
    return v;
  };
  // 0x18 is 0001 1000. With 3 unused bits the fourth and fifth both count, Operator and External;
  // with 4 unused the string ends after the fourth, and Operator alone is left.
  const struct {
    const char* name;
    mms::DataValue value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"interval time-out", bits(0x80, 3), DSCondition::Interval},
      {"integrity time-out", bits(0x40, 3), DSCondition::Integrity},
      {"object change", bits(0x20, 3), DSCondition::Change},
      {"operator request and other external event", bits(0x18, 3), DSCondition::Operator | DSCondition::External},
      {"bits past the string's length are not read", bits(0x18, 4), DSCondition::Operator},
      {"integer: this client's bit set", mms::NewIntegerValue(DSCondition::Change), DSCondition::Change},
      {"text is no condition", mms::NewVisibleStringValue("Change"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tase2::DSConditionOf(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->bits, *c.want);
    }
  }
  // Written as a bit string, read back the same.
  const DSCondition all(DSCondition::Interval | DSCondition::Integrity | DSCondition::Change | DSCondition::Operator |
                        DSCondition::External);
  // With all five bits set, this round trip could not show two conditions exchanged; the single
  // Change on the next line pins its place at 0x20.
  EXPECT_EQ(tase2::DSConditionOf(tase2::DSConditionBits(all)), all);
  EXPECT_EQ(tase2::DSConditionBits(DSCondition(DSCondition::Change)), bits(0x20, 3));
}

// A dot outranks the prefixes, so DSTrans1.Interval and Command_X.Y are Dotted. A bare prefix is
// enough (DSTrans, Command_), one letter less is not (DSTran), and case counts: command_1 falls
// through to Indication, the class left when no rule matches.
TEST(ClassifyVariable, FirstMatchingRuleDecides) {
  const struct {
    const char* name;
    tase2::VariableClass want;
  } cases[] = {
      {"Next_DSTransfer_Set", tase2::ClassNextTransferSet},
      {"Transfer_Set_Name", tase2::ClassSystem},
      {"Bilateral_Table_ID", tase2::ClassSystem},
      {"DSTrans1.Interval", tase2::ClassDotted},
      {"Command_X.Y", tase2::ClassDotted},
      {"DSTrans", tase2::ClassTransferSet},
      {"DSTran", tase2::ClassIndication},
      {"Command_", tase2::ClassControl},
      {"Setpoint_1", tase2::ClassControl},
      {"Parameter_A", tase2::ClassControl},
      {"command_1", tase2::ClassIndication},
      {"transfer_set_name", tase2::ClassIndication},
  };
  for (const auto& c : cases) EXPECT_EQ(tase2::ClassifyVariable(c.name), c.want) << c.name;
}

TEST(ClassifyDomainVariables, SortsKeepingInputOrder) {
  auto got = tase2::ClassifyDomainVariables(
      {"B", "Command_1", "DSTrans2", "Next_DSTransfer_Set", "Bilateral_Table_ID", "A", "X.Y"});
  EXPECT_EQ(got.Indications, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(got.Controls, (std::vector<std::string>{"Command_1"}));
  EXPECT_EQ(got.TransferSets, (std::vector<std::string>{"DSTrans2"}));
  EXPECT_TRUE(got.HasNextTransferSet);
  EXPECT_FALSE(tase2::ClassifyDomainVariables({"A"}).HasNextTransferSet);
}

// Adding or removing a data set clears the mark that snapshots are valid, so MarkSnapshotsValid
// has to be called again after each change.
TEST(TransferSetStore, AddReplacesAndRemoveForgets) {
  tase2::TransferSetStore store;
  store.AddDataSet("ICC1/DS1", {{"ICC1", "A"}});
  store.MarkSnapshotsValid();
  store.AddDataSet("ICC1/DS1", {{"ICC1", "B"}, {"ICC1", "C"}});
  EXPECT_FALSE(store.SnapshotsValid());
  ASSERT_TRUE(store.GetDataSet("ICC1/DS1"));
  // Two items, B and C: the second add replaced the list, where a merge would have left three.
  EXPECT_EQ(store.GetDataSet("ICC1/DS1")->Items.size(), 2u);

  store.MarkSnapshotsValid();
  store.RemoveDataSet("unknown");
  // The mark is cleared even though "unknown" was not in the store and no data set went away.
  EXPECT_FALSE(store.SnapshotsValid());
  EXPECT_EQ(store.DataSetNames(), (std::vector<std::string>{"ICC1/DS1"}));
  store.RemoveDataSet("ICC1/DS1");
  EXPECT_FALSE(store.GetDataSet("ICC1/DS1"));
}

}  // namespace
