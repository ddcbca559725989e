#include "tase2/iccp.h"

#include <gtest/gtest.h>

#include "tase2/value_builders.h"

namespace tase2 {
namespace {

using mms::DataType;
using mms::DataValue;
using namespace testvalues;

DataValue integer(std::int64_t i) { return mms::NewIntegerValue(i); }
DataValue uns(std::uint64_t u) { return mms::NewUnsignedValue(u); }

struct ShapeCase {
  const char* name;
  DataValue value;
  ICCPType type;
  std::optional<StateValue> state = {};
  std::optional<double> real = {};
  std::optional<std::int64_t> discrete = {};
  const char* validity = nullptr;  // null: no quality expected
  const char* source = nullptr;
  std::optional<std::int64_t> timeTag = {};
  std::optional<std::int64_t> cov = {};
};

TEST(DecodeICCP, Shapes) {
  DataValue keysZeroAndTwo;
  keysZeroAndTwo.Type = DataType::Structure;
  keysZeroAndTwo.StructVal.set("0", flt(1.5));
  keysZeroAndTwo.StructVal.set("2", bits({0x00}));

  DataValue floatTaggedInteger = integer(3);  // the value fields decide, not Type
  floatTaggedInteger.IntVal.reset();
  floatTaggedInteger.FloatVal = 2.25;

  // A value holds one structure form at a time: a keyed component set on an ordered
  // structure replaces the ordered list.
  DataValue replacedForm = ordered({flt(9.0), bits({0x00})});
  replacedForm.StructVal.append(integer(7));
  replacedForm.StructVal.append(bits({0x00}));

  const ShapeCase cases[] = {
      {"real", flt(12.5), ICCPType::Real, {}, 12.5},
      {"float field decides", floatTaggedInteger, ICCPType::Real, {}, 2.25},
      {"discrete", integer(-4), ICCPType::Discrete, {}, {}, -4},
      {"lone state octet on", bits({0x80}), ICCPType::StateQ, StateValue::On, {}, {}, "good", "process"},
      {"lone state octet off, invalid, substituted", bits({0x47}), ICCPType::StateQ, StateValue::Off, {}, {},
       "invalid", "substituted"},
      {"lone octet ignores unused bits", bits({0xC2}, 5), ICCPType::StateQ, StateValue::Invalid, {}, {},
       "questionable", "process"},
      {"RealQ", keyed({flt(1.5), bits({0x01})}), ICCPType::RealQ, {}, 1.5, {}, "questionable", "process"},
      {"RealQ ordered form", ordered({flt(-2.0), bits({0x04})}), ICCPType::RealQ, {}, -2.0, {}, "good",
       "substituted"},
      {"StateQ pair", keyed({bits({0x40}, 6), bits({0x03})}), ICCPType::StateQ, StateValue::Off, {}, {}, "invalid",
       "process"},
      {"DiscreteQ", keyed({integer(42), bits({0x02})}), ICCPType::DiscreteQ, {}, {}, 42, "questionable", "process"},
      {"keyed form replaced the ordered one", replacedForm, ICCPType::DiscreteQ, {}, {}, 7, "good", "process"},
      {"RealQTimeTag", keyed({flt(3.0), integer(45296789), bits({0x00})}), ICCPType::RealQTimeTag, {}, 3.0, {},
       "good", "process", 45296789},
      {"DiscreteQTimeTag", keyed({integer(5), integer(1000), bits({0x00})}), ICCPType::DiscreteQTimeTag, {}, {}, 5,
       "good", "process", 1000},
      {"StateQTimeTag", keyed({bits({0x40}), bits({0x02}), btime(3723, 4)}), ICCPType::StateQTimeTag,
       StateValue::Off, {}, {}, "questionable", "process", 3723004},
      {"RealExtended", keyed({flt(0.5), integer(7), bits({0x00}), uns(9)}), ICCPType::RealExtended, {}, 0.5, {},
       "good", "process", 7, 9},
      {"DiscreteExtended", keyed({integer(-1), integer(8), bits({0x07}), uns(10)}), ICCPType::DiscreteExtended, {},
       {}, -1, "invalid", "substituted", 8, 10},
      {"StateExtended, counter reinterpreted", keyed({bits({0x80}), bits({0x00}), btime(1, 2), uns(~0ULL)}),
       ICCPType::StateExtended, StateValue::On, {}, {}, "good", "process", 1002, -1},

      // Shapes that must not be recognised.
      {"flags with unused bits", keyed({flt(1.5), bits({0x01}, 3)}), ICCPType::Unknown},
      {"flags of two octets", keyed({flt(1.5), bits({0x01, 0x00})}), ICCPType::Unknown},
      {"keys 0 and 2 only", keysZeroAndTwo, ICCPType::Unknown},
      {"extended with integer counter", keyed({flt(1.0), integer(1), bits({0x00}), integer(3)}), ICCPType::Unknown},
      {"real shape with flags before time", keyed({flt(1.0), bits({0x00}), integer(1)}), ICCPType::Unknown},
      {"state shape with time before flags", keyed({bits({0x80}), btime(1, 0), bits({0x00})}), ICCPType::Unknown},
      {"flags first", keyed({bits({0x00}), flt(1.0)}), ICCPType::Unknown},
      {"five elements", keyed({flt(1.0), integer(1), bits({0x00}), uns(1), uns(2)}), ICCPType::Unknown},
      {"one element", keyed({flt(1.0)}), ICCPType::Unknown},
      {"empty structure", keyed({}), ICCPType::Unknown},
      {"two-octet bit string", bits({0x80, 0x00}), ICCPType::Unknown},
      {"empty bit string", bits({}), ICCPType::Unknown},
      {"unsigned alone", uns(3), ICCPType::Unknown},
      {"visible string", mms::NewVisibleStringValue("x"), ICCPType::Unknown},
      {"boolean", mms::NewBooleanValue(true), ICCPType::Unknown},
      {"unset", DataValue{}, ICCPType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ICCPValue got = DecodeICCP(c.value);
    EXPECT_EQ(got.Type, c.type) << String(got.Type);
    EXPECT_EQ(got.Raw, &c.value);
    EXPECT_EQ(got.State, c.state);
    EXPECT_EQ(got.Real, c.real);
    EXPECT_EQ(got.Discrete, c.discrete);
    EXPECT_EQ(got.TimeTag, c.timeTag);
    EXPECT_EQ(got.COV, c.cov);
    if (c.validity == nullptr) {
      EXPECT_FALSE(got.Quality.has_value());
    } else {
      ASSERT_TRUE(got.Quality.has_value());
      EXPECT_EQ(got.Quality->Validity, c.validity);
      EXPECT_EQ(got.Quality->Source, c.source);
      EXPECT_EQ(got.Quality->Detail, 0u);
    }
  }
}

TEST(DecodeICCP, NullInputHasNoRaw) {
  const ICCPValue got = DecodeICCP(nullptr);
  EXPECT_EQ(got.Type, ICCPType::Unknown);
  EXPECT_EQ(got.Raw, nullptr);
  EXPECT_FALSE(got.Quality || got.Real || got.State);
}

TEST(ICCPQualityByte, FindsTheFlagsOctet) {
  struct Case {
    const char* name;
    DataValue value;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {"DiscreteQTimeTag: third element", keyed({integer(1), integer(2), bits({0x1D})}), 0x1D},
      {"RealQ: second element", keyed({flt(1.0), bits({0x06})}), 0x06},
      {"StateQTimeTag: second element", keyed({bits({0x80}), bits({0x11}), btime(0, 0)}), 0x11},
      {"lone octet", bits({0x47}), 0x47},
      {"lone octet with unused bits", bits({0x40}, 6), 0x40},
      {"plain integer", integer(5), std::nullopt},
      {"real without flags", flt(5.0), std::nullopt},
      {"unrecognised structure", keyed({flt(1.0), bits({0x01}, 3)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ICCPQualityByte(c.value), c.want);
  }
  EXPECT_FALSE(ICCPQualityByte(nullptr).has_value());
}

TEST(ICCPQuality, DecodedAndTextForms) {
  struct Case {
    std::uint8_t flags;
    const char* validity;
    const char* source;
    const char* text;
  } cases[] = {
      {0x00, "good", "process", "validity=good source=telemetered value=normal timetag=valid flags=0x00"},
      {0x1D, "questionable", "substituted",
       "validity=held source=substituted value=abnormal timetag=invalid flags=0x1D"},
      {0x02, "questionable", "process", "validity=suspect source=telemetered value=normal timetag=valid flags=0x02"},
      {0xC3, "invalid", "process", "validity=invalid source=telemetered value=normal timetag=valid flags=0xC3"},
      {0x08, "good", "process", "validity=good source=telemetered value=abnormal timetag=valid flags=0x08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    const mms::Quality q = DecodeICCPQualityByte(c.flags);
    EXPECT_EQ(q.Validity, c.validity);
    EXPECT_EQ(q.Source, c.source);
    EXPECT_EQ(FormatICCPQualityByte(c.flags), c.text);
  }
}

TEST(ICCPText, TimeTagsAndNames) {
  EXPECT_EQ(FormatTimeTag(3723004), "01:02:03.004 (ms-since-midnight=3723004)");
  EXPECT_EQ(FormatTimeTag(90000000), "25:00:00.000 (ms-since-midnight=90000000)");
  EXPECT_EQ(FormatTimeTag(0), "00:00:00.000 (ms-since-midnight=0)");
  EXPECT_EQ(FormatTimeTag(86399999), "23:59:59.999 (ms-since-midnight=86399999)");

  EXPECT_EQ(String(static_cast<ICCPType>(12)), "Unknown");
  EXPECT_EQ(String(ICCPType::Unknown), "Unknown");
  EXPECT_EQ(String(ICCPType::RealQTimeTag), "RealQTimeTag");
  EXPECT_EQ(String(ICCPType::StateExtended), "StateExtended");
  EXPECT_EQ(String(StateValue::Intermediate), "intermediate");
  EXPECT_EQ(String(StateValue::Off), "off");
  EXPECT_EQ(String(StateValue::On), "on");
  EXPECT_EQ(String(static_cast<StateValue>(3)), "invalid");
  EXPECT_EQ(String(static_cast<StateValue>(9)), "invalid");
}

TEST(ICCPDevices, SelectVariablesByTheirSuffix) {
  const struct {
    const char* name;
    bool select;
    const char* device;
  } cases[] = {
      {"Breaker_01_SBO", true, "Breaker_01"},
      {"Command_Breaker_01_SBO", true, "Command_Breaker_01"},
      {"breaker_sbo", true, "breaker"},  // any case: a guess on the side of not reading
      {"_SBO", true, ""},
      {"SBO", false, "SBO"},
      {"Breaker_SBO_State", false, "Breaker_SBO_State"},
      {"Breaker_01", false, "Breaker_01"},
      {"Breaker_01SBO", false, "Breaker_01SBO"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSelectVariable(c.name), c.select) << c.name;
    EXPECT_EQ(SelectedDevice(c.name), c.device) << c.name;
  }
}

TEST(ICCPHelpers, StructElemAndFieldIndex) {
  // Components by index from either structure form.
  for (const DataValue& v : {ordered({integer(1), integer(20)}), keyed({integer(1), integer(20)})}) {
    ASSERT_NE(structElem(v, 0), nullptr);
    EXPECT_EQ(structElem(v, 0)->IntVal, 1);
    ASSERT_NE(structElem(v, 1), nullptr);
    EXPECT_EQ(structElem(v, 1)->IntVal, 20);
    EXPECT_EQ(structElem(v, 2), nullptr);
  }

  EXPECT_EQ(qualityFieldIndex(ICCPType::StateQ), 1);
  EXPECT_EQ(qualityFieldIndex(ICCPType::StateExtended), 1);
  EXPECT_EQ(qualityFieldIndex(ICCPType::DiscreteQTimeTag), 2);
  EXPECT_EQ(qualityFieldIndex(ICCPType::RealExtended), 2);
  EXPECT_EQ(qualityFieldIndex(ICCPType::Real), std::nullopt);
  EXPECT_EQ(qualityFieldIndex(ICCPType::Unknown), std::nullopt);

  EXPECT_EQ(binaryTimeToMsec(mms::Timestamp{86399, 999, true}), 86399999);
  EXPECT_EQ(binaryTimeToMsec(mms::Timestamp{0xFFFFFFFFu, 0, true}), 4294967295000LL);
}

}  // namespace
}  // namespace tase2
