// Device control without a server: which names make devices, the tag value both ways, and the
// select/operate sequence on a scripted server and a clock the test moves.
#include "tase2/devices.h"

#include <map>

#include <gtest/gtest.h>

#include "tase2/value_builders.h"

namespace tase2 {
namespace {

using namespace std::chrono_literals;
using mms::DataType;
using mms::DataValue;
using namespace testvalues;

// Size goes in as given, and its sign matters: a negative one means a variable length. Components
// stay empty, so a Structure made here has no members.
mms::TypeSpecification typeOf(DataType t, int size = 0) {
  mms::TypeSpecification s;
  s.Type = t;
  s.Size = size;
  return s;
}




// A name becomes a device through its prefix (Command_, Setpoint_, Parameter_) or through a
// companion, the same name plus _SBO or _TAG. Companions are no devices themselves but fill the
// device's select and tag fields. The type helps settle the kind: Setpoint_Gen_MW is floating
// point and so a RealSetpoint, Setpoint_Tap is an integer and so a DiscreteSetpoint.
TEST(Devices, RecognisedFromNamesAndTypes) {
  // Several names must be passed over: Alder_MW_01 and Plain_Real have neither prefix nor
  // companion, Orphan_SBO and Lonely_TAG have no base variable in the list, and Command_X.Sub has
  // the prefix but also a dot.
  const std::vector<std::string> names{
      "Alder_MW_01",        "Command_Breaker_03", "Command_Breaker_03_SBO", "Command_Breaker_03_TAG",
      "Setpoint_Gen_MW",    "Setpoint_Gen_MW_SBO", "Setpoint_Tap",          "Parameter_Deadband",
      "Feeder_7",           "Feeder_7_sbo",        "Orphan_SBO",            "Lonely_TAG",
      "Feeder_8",           "feeder_8_SBO",       "Valve_9",               "Valve_9_TAG",
      "Cap_Bank",           "Cap_Bank_TAG",        "DSTrans1",              "Transfer_Set_Name",
      "Command_X.Sub",      "Plain_Real",          "Command_NoType",        "Setpoint_NoType",
  };
  // std::less<> lets find() take the string_view of the look-up without building a std::string.
  const std::map<std::string, mms::TypeSpecification, std::less<>> types{
      {"Command_Breaker_03", typeOf(DataType::Integer, 16)}, {"Setpoint_Gen_MW", typeOf(DataType::FloatingPoint)},
      {"Setpoint_Tap", typeOf(DataType::Integer, 16)},       {"Parameter_Deadband", typeOf(DataType::Unsigned, 8)},
      {"Feeder_7", typeOf(DataType::Boolean)},               {"Feeder_8", typeOf(DataType::Boolean)},
      {"Valve_9", typeOf(DataType::Integer, 16)},               {"Cap_Bank", typeOf(DataType::Structure)},
      {"Plain_Real", typeOf(DataType::FloatingPoint)},
  };
  // The pointer leads into the map above, which must outlive the call; null stands for a type that
  // is not known.
  const auto lookup = [&](std::string_view n) -> const mms::TypeSpecification* {
    auto it = types.find(n);
    return it == types.end() ? nullptr : &it->second;
  };
  // Devices come in the order of their names in the list. Without a type a Command_ name is still
  // a Command, but a Setpoint_ name becomes Unknown, since the type is what tells a real set point
  // from a discrete one.
  const std::vector<Device> want{
      {"ICC1", "Command_Breaker_03", DeviceKind::Command, "Command_Breaker_03_SBO", "Command_Breaker_03_TAG"},
      {"ICC1", "Setpoint_Gen_MW", DeviceKind::RealSetpoint, "Setpoint_Gen_MW_SBO", ""},
      {"ICC1", "Setpoint_Tap", DeviceKind::DiscreteSetpoint, "", ""},
      {"ICC1", "Parameter_Deadband", DeviceKind::DiscreteSetpoint, "", ""},
      // No prefix: a device because of what stands beside it; the suffix in any case (but
      // Feeder_8 is none: "feeder_8_SBO" belongs to another name).
      {"ICC1", "Feeder_7", DeviceKind::Command, "Feeder_7_sbo", ""},
      // An integer without a name that tells: a command or a discrete set point.
      {"ICC1", "Valve_9", DeviceKind::Unknown, "", "Valve_9_TAG"},
      {"ICC1", "Cap_Bank", DeviceKind::Unknown, "", "Cap_Bank_TAG"},
      {"ICC1", "Command_NoType", DeviceKind::Command, "", ""},
      {"ICC1", "Setpoint_NoType", DeviceKind::Unknown, "", ""},
  };
  auto got = RecognizeDevices("ICC1", names, lookup);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << " " << got[i].Name;
}

// The class is in the first two bits, most significant first: 00 None, 01 OpenCloseInhibit, 10
// CloseOnlyInhibit, 11 Invalid. So 0x40 (0100 0000) is OpenCloseInhibit, and 0x3F 0xFF, which
// starts with 00, is None. The flags may stand alone or in a structure, with or without a reason,
// and the last field of Tag tells whether a reason was sent.
TEST(Devices, TagDecodesEveryShapeAServerSends) {
  struct Case {
    const char* what;
    DataValue value;
    std::optional<Tag> want;  // nothing: an error
  };
  const DataValue text = mms::NewVisibleStringValue("crew on line");
  // The second argument of bits() counts the unused trailing bits: 0xC0 with 6 unused leaves
  // exactly the two bits a class needs, 0x80 with 7 leaves one, which is an error. The class
  // Invalid is still a decoded tag; refusing the operate is up to TagInhibits.
  const std::vector<Case> cases{
      {"flags and reason", keyed({bits({0x40}, 0), text}), Tag{TagClass::OpenCloseInhibit, "crew on line", true}},
      {"named fields", named({{"Flags", bits({0x80}, 0)}, {"Reason", text}}),
       Tag{TagClass::CloseOnlyInhibit, "crew on line", true}},
      {"two bits only", keyed({bits({0xC0}, 6), text}), Tag{TagClass::Invalid, "crew on line", true}},
      {"sixteen bits, others set", keyed({bits({0x3F, 0xFF}, 0)}), Tag{TagClass::None, "", false}},
      {"flags alone in a structure", keyed({bits({0x40}, 0)}), Tag{TagClass::OpenCloseInhibit, "", false}},
      {"a lone bit string", bits({0x80}, 0), Tag{TagClass::CloseOnlyInhibit, "", false}},
      {"one bit", keyed({bits({0x80}, 7), text}), std::nullopt},
      {"no octet", keyed({bits({}, 0)}), std::nullopt},
      {"unused bits beyond the octets", bits({}, 7), std::nullopt},
      {"empty structure", keyed({}), std::nullopt},
      {"integer flags", keyed({mms::NewIntegerValue(1), text}), std::nullopt},
      {"reason not text", keyed({bits({0x40}, 0), mms::NewIntegerValue(7)}), std::nullopt},
      {"a plain integer", mms::NewIntegerValue(1), std::nullopt},
      {"nothing at all", DataValue{}, std::nullopt},
      {"structure of structures", keyed({keyed({bits({0x40}, 0)})}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeTag(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got.has_value()) << c.what;
    }
  }
}

// EncodeTag puts the class in the first two bits and sizes the bit string after the type.
// CloseOnlyInhibit is binary 10, so the octet is 0x80 for eight bits and for two; the count of
// unused bits differs, 0 against 8 - 2 = 6.
TEST(Devices, TagEncodesAfterTheTypeAndReadsBack) {
  const Tag tag{TagClass::CloseOnlyInhibit, "maintenance", true};
  // No type: {BitString(8), VisibleString}.
  DataValue plain = EncodeTag(tag);
  ASSERT_EQ(plain.StructVal.size(), 2u);
  EXPECT_EQ(plain.StructVal.values()[0], bits({0x80}, 0));
  EXPECT_EQ(plain.StructVal.values()[1], mms::NewVisibleStringValue("maintenance"));

  mms::TypeSpecification t;
  t.Type = DataType::Structure;
  t.Components.push_back(mms::TypeComponent{"Flags", typeOf(DataType::BitString, 2)});
  DataValue twoBits = EncodeTag(tag, &t);  // the type has no Reason: none is sent
  ASSERT_EQ(twoBits.StructVal.size(), 1u);
  EXPECT_EQ(twoBits.StructVal.values()[0], bits({0x80}, 6));
  // The reason does not survive this round trip: the type had no place for it, so the decoded tag
  // has an empty text and false for its presence.
  EXPECT_EQ(DecodeTag(twoBits).value(), (Tag{TagClass::CloseOnlyInhibit, "", false}));

  // A negative size is encoded at its full length: 12 bits need two octets, and 16 - 12 = 4 bits
  // stay unused.
  t.Components[0].Type = typeOf(DataType::BitString, -12);  // variable length up to 12
  t.Components.push_back(mms::TypeComponent{"Reason", typeOf(DataType::VisibleString, 255)});
  DataValue twelve = EncodeTag(Tag{TagClass::OpenCloseInhibit, "x", true}, &t);
  EXPECT_EQ(twelve.StructVal.values()[0], bits({0x40, 0x00}, 4));
  EXPECT_EQ(DecodeTag(twelve).value(), (Tag{TagClass::OpenCloseInhibit, "x", true}));
}

// TagInhibits returns a value when the operate is refused. OpenCloseInhibit and Invalid refuse
// even a 0, while CloseOnlyInhibit weighs the value: 1 or true is a close, 0 or false an open. For
// a DiscreteSetpoint the 1 is just a number and passes; an Unknown device is held to the command
// rule, since it may be one.
TEST(Devices, TagInhibitsByClassKindAndValue) {
  struct Case {
    TagClass cls;
    DeviceKind kind;
    DataValue value;
    bool refused;
  };
  const DataValue one = mms::NewIntegerValue(1), zero = mms::NewIntegerValue(0);
  const std::vector<Case> cases{
      {TagClass::None, DeviceKind::Command, one, false},
      {TagClass::OpenCloseInhibit, DeviceKind::Command, zero, true},
      {TagClass::OpenCloseInhibit, DeviceKind::RealSetpoint, mms::NewFloat32Value(1), true},
      {TagClass::CloseOnlyInhibit, DeviceKind::Command, one, true},
      {TagClass::CloseOnlyInhibit, DeviceKind::Command, mms::NewBooleanValue(true), true},
      {TagClass::CloseOnlyInhibit, DeviceKind::Command, mms::NewUnsignedValue(1), true},
      {TagClass::CloseOnlyInhibit, DeviceKind::Command, zero, false},
      {TagClass::CloseOnlyInhibit, DeviceKind::Command, mms::NewBooleanValue(false), false},
      {TagClass::CloseOnlyInhibit, DeviceKind::DiscreteSetpoint, one, false},
      {TagClass::CloseOnlyInhibit, DeviceKind::Unknown, one, true},
      {TagClass::CloseOnlyInhibit, DeviceKind::Unknown, zero, false},
      {TagClass::Invalid, DeviceKind::Command, zero, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TagInhibits(Tag{c.cls, "r", true}, c.kind, c.value).has_value(), c.refused)
        << String(c.cls) << " " << String(c.kind) << " " << mms::String(&c.value);
  }
}

// A server the test scripts: each variable answers with a value or fails, and the writes are kept.
struct Script {
  // No entry makes the read fail; an entry with an empty optional is a read that succeeds but
  // brings no value.
  std::map<std::string, core::Result<std::optional<DataValue>>> reads;
  // Failed reads are logged too, so a test can check the order of reads as well as their absence.
  std::vector<std::string> readLog;
  std::vector<std::pair<std::string, DataValue>> writes;
  std::optional<core::Error> writeFails;
  DeviceControl::Clock::time_point now{};
  // Time that passes during a read (the tag's, or the select's).
  std::chrono::milliseconds readTakes{0};

  // Both functions capture this, so the Script must not move and must outlive the DeviceControl
  // that holds them. Declaring it first, as the tests do, gives the right order of destruction.
  DeviceIO io() {
    return DeviceIO{
        [this](const std::string&, const std::string& item) -> core::Result<std::optional<DataValue>> {
          readLog.push_back(item);
          // The clock moves before the answer goes back, so a caller that looks at the time after
          // the read sees the delay.
          now += readTakes;
          auto it = reads.find(item);
          if (it == reads.end()) return core::fail("ReadDataValue: server returned error: object-non-existent");
          return it->second;
        },
        [this](const std::string&, const std::string& item, const DataValue& v) -> core::Status {
          if (writeFails) return core::fail(*writeFails);
          writes.emplace_back(item, v);
          return {};
        },
    };
  }
  DeviceControl::Now clock() {
    return [this] { return now; };
  }
};

const Device kBreaker{"ICC1", "Brk", DeviceKind::Command, "Brk_SBO", "Brk_TAG"};
const Device kDirect{"ICC1", "Set", DeviceKind::RealSetpoint, "", ""};

// Select reads Brk_SBO and returns its integer as the check-back; Operate then needs a live
// selection, reads Brk_TAG and writes the value to Brk. At 9 s of the 10 s timeout the selection
// still holds.
TEST(Devices, SelectThenOperateWithinTheTimeout) {
  Script s;
  s.reads.emplace("Brk_SBO", std::optional<DataValue>(mms::NewIntegerValue(4711)));
  s.reads.emplace("Brk_TAG", std::optional<DataValue>(keyed({bits({0x00}, 0), mms::NewVisibleStringValue("")})));
  DeviceControl c(kBreaker, s.io(), s.clock());
  c.SetSelectTimeout(10s);
  EXPECT_EQ(c.GetState(), DeviceControl::State::Idle);
  ASSERT_EQ(c.Select().value(), 4711);
  EXPECT_EQ(c.GetState(), DeviceControl::State::Selected);
  s.now += 9s;
  ASSERT_TRUE(c.Operate(mms::NewIntegerValue(1)).has_value());
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].first, "Brk");
  EXPECT_EQ(s.writes[0].second, mms::NewIntegerValue(1));
  // The selection served that operate.
  EXPECT_EQ(c.GetState(), DeviceControl::State::Idle);
  // One selection serves one operate. This second one is refused before the tag is read: the log
  // below still holds a single Brk_TAG.
  EXPECT_FALSE(c.Operate(mms::NewIntegerValue(0)).has_value());
  EXPECT_EQ(s.writes.size(), 1u);
  // Read order: the select variable, then the tag before the write.
  EXPECT_EQ(s.readLog, (std::vector<std::string>{"Brk_SBO", "Brk_TAG"}));
  // An Unsigned check-back is taken too.
  s.reads.at("Brk_SBO") = std::optional<DataValue>(mms::NewUnsignedValue(9));
  EXPECT_EQ(c.Select().value(), 9);
}

// Every case starts from a good select answer and an untagged device and departs from that in one
// respect. The operate must fail with the expected text, write nothing and leave the device Idle,
// so a refusal also costs the selection and a new Select is needed.
TEST(Devices, NothingIsWrittenWhenTheSequenceRefuses) {
  struct Case {
    const char* what;
    std::function<void(Script&)> setup;
    std::function<void(Script&, DeviceControl&)> act;  // before the operate
    DataValue value;
    const char* error;  // part of the operate's error
  };
  const auto untagged = std::optional<DataValue>(keyed({bits({0x00}, 0)}));
  const std::vector<Case> cases{
      {"never selected", {}, {}, mms::NewIntegerValue(0), "not selected"},
      {"selection lapsed",
       {},
       [](Script& s, DeviceControl& c) {
         // A failed ASSERT leaves only this lambda; the test body would still go on to Operate.
         ASSERT_TRUE(c.Select().has_value());
         s.now += 30s;  // exactly the timeout: lapsed
         // The selection ends when the elapsed time reaches the timeout, not when it exceeds it.
         // GetState tells this from the clock, with no operate in between.
         EXPECT_EQ(c.GetState(), DeviceControl::State::Lapsed);
       },
       mms::NewIntegerValue(0), "lapsed"},
      {"selection lapsed while the tag was read",
       [](Script& s) { s.readTakes = 31s; },  // from the select's answer (31 s) the tag read ends at 62 s
       [](Script&, DeviceControl& c) { ASSERT_TRUE(c.Select().has_value()); },
       mms::NewIntegerValue(0), "lapsed"},
      {"open-and-close inhibit",
       [](Script& s) {
         s.reads.at("Brk_TAG") = std::optional<DataValue>(keyed({bits({0x40}, 0), mms::NewVisibleStringValue("crew")}));
       },
       [](Script&, DeviceControl& c) { ASSERT_TRUE(c.Select().has_value()); },
       mms::NewIntegerValue(0), "open and close inhibit (reason: crew)"},
      {"close-only inhibit, a close",
       [](Script& s) { s.reads.at("Brk_TAG") = std::optional<DataValue>(keyed({bits({0x80}, 0)})); },
       [](Script&, DeviceControl& c) { ASSERT_TRUE(c.Select().has_value()); },
       mms::NewIntegerValue(1), "close only inhibit"},
      {"tag unreadable",
       [](Script& s) { s.reads.erase("Brk_TAG"); },
       [](Script&, DeviceControl& c) { ASSERT_TRUE(c.Select().has_value()); },
       mms::NewIntegerValue(0), "its tag is not known"},
      {"tag of a strange shape",
       [](Script& s) { s.reads.at("Brk_TAG") = std::optional<DataValue>(mms::NewIntegerValue(2)); },
       [](Script&, DeviceControl& c) { ASSERT_TRUE(c.Select().has_value()); },
       mms::NewIntegerValue(0), "not a tag value"},
  };
  for (const auto& k : cases) {
    Script s;
    s.reads.emplace("Brk_SBO", std::optional<DataValue>(mms::NewIntegerValue(1)));
    s.reads.emplace("Brk_TAG", untagged);
    // Setup comes after the two default answers because it changes them with at(), which throws
    // for a missing key, or erase().
    if (k.setup) k.setup(s);
    DeviceControl c(kBreaker, s.io(), s.clock());
    // With reads of 31 s the selection starts at 31 s and the tag arrives at 62 s, so 31 s have
    // passed against a timeout of 30 s. Operate must therefore look at the clock after the tag
    // read, or a slow read could carry a write past the timeout.
    c.SetSelectTimeout(30s);
    if (k.act) k.act(s, c);
    auto st = c.Operate(k.value);
    ASSERT_FALSE(st.has_value()) << k.what;
    EXPECT_NE(st.error().text().find(k.error), std::string::npos) << k.what << ": " << st.error().text();
    EXPECT_TRUE(s.writes.empty()) << k.what;
    // This covers the tag that cannot be read or decoded as well: an unknown tag counts as a
    // refusal, not as no tag.
    EXPECT_EQ(c.GetState(), DeviceControl::State::Idle) << k.what;
  }
  // Close-only lets an open through.
  Script s;
  s.reads.emplace("Brk_SBO", std::optional<DataValue>(mms::NewIntegerValue(1)));
  s.reads.emplace("Brk_TAG", std::optional<DataValue>(keyed({bits({0x80}, 0)})));
  DeviceControl c(kBreaker, s.io(), s.clock());
  // The clock stands still here, so the select timeout, left at its default, plays no part.
  ASSERT_TRUE(c.Select().has_value());
  EXPECT_TRUE(c.Operate(mms::NewIntegerValue(0)).has_value());
  EXPECT_EQ(s.writes.size(), 1u);
}

// Of the answers tried in these tests, Select takes an integer, signed or unsigned, as check-back.
// The others give an error that says "refused" and names the cause, with the device Idle and no
// check-back kept.
TEST(Devices, RefusedSelectsLeaveTheDeviceUnselected) {
  struct Case {
    const char* what;
    std::optional<core::Result<std::optional<DataValue>>> answer;  // nothing: the read fails
    const char* error;
  };
  // The nested types keep two cases apart: std::nullopt leaves Brk_SBO unscripted, so the read
  // fails, while an empty inner optional is a read that worked without a value. The huge unsigned
  // is 2^64 - 1, beyond the signed 64-bit range; a small one such as 9 is accepted.
  const std::vector<Case> cases{
      {"access refused", std::nullopt, "object-non-existent"},
      {"no value", core::Result<std::optional<DataValue>>(std::optional<DataValue>()), "no value"},
      {"a float", core::Result<std::optional<DataValue>>(std::optional<DataValue>(mms::NewFloat32Value(1))),
       "no check-back ID"},
      {"a structure", core::Result<std::optional<DataValue>>(std::optional<DataValue>(keyed({mms::NewIntegerValue(1)}))),
       "no check-back ID"},
      {"huge unsigned",
       core::Result<std::optional<DataValue>>(std::optional<DataValue>(mms::NewUnsignedValue(~std::uint64_t{0}))),
       "no check-back ID"},
  };
  for (const auto& k : cases) {
    Script s;
    if (k.answer) s.reads.emplace("Brk_SBO", *k.answer);
    DeviceControl c(kBreaker, s.io(), s.clock());
    auto r = c.Select();
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(k.error), std::string::npos) << k.what << ": " << r.error().text();
    EXPECT_EQ(c.GetState(), DeviceControl::State::Idle) << k.what;
    EXPECT_FALSE(c.CheckBack().has_value());
  }
  // A refused select also drops a selection made before.
  Script s;
  s.reads.emplace("Brk_SBO", std::optional<DataValue>(mms::NewIntegerValue(3)));
  DeviceControl c(kBreaker, s.io(), s.clock());
  ASSERT_TRUE(c.Select().has_value());
  // The next select read now fails. As the clock has not moved, the Idle below comes from that
  // refusal and not from a lapse.
  s.reads.erase("Brk_SBO");
  EXPECT_FALSE(c.Select().has_value());
  EXPECT_EQ(c.GetState(), DeviceControl::State::Idle);
}

// Without a select variable Operate needs no Select before it, and without a tag variable it reads
// nothing first. Select on such a device is an error that does not reach the server, as the empty
// read log shows.
TEST(Devices, DirectDevicesAreWrittenAtOnce) {
  Script s;
  DeviceControl c(kDirect, s.io(), s.clock());
  EXPECT_FALSE(c.Select().has_value());  // nothing to select
  EXPECT_TRUE(s.readLog.empty());
  ASSERT_TRUE(c.Operate(mms::NewFloat32Value(12.5f)).has_value());
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].first, "Set");
  EXPECT_TRUE(s.readLog.empty()) << "no tag to read";
  // A failed write is the operate's error.
  s.writeFails = core::Error("WriteDataValue: server denied the write: object-access-denied");
  auto st = c.Operate(mms::NewFloat32Value(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("object-access-denied"), std::string::npos);
  EXPECT_FALSE(c.GetTag().has_value());  // no tag variable
  EXPECT_FALSE(c.SetTag(Tag{}).has_value());
}

}  // namespace
}  // namespace tase2
