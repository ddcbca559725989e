// Device control between the real client and the simulator: the devices as discovery finds
// them, select-before-operate and direct operation of each kind, check-back IDs per
// association, the server's select timeout, tags, and the refused-select and failed-operate
// fault modes.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "sim/options.h"
#include "sim_peer.h"
#include "tase2/devices.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::SmallOptions;
using simtest::StartSim;
using tase2::Device;
using tase2::DeviceControl;
using tase2::Tag;
using tase2::TagClass;

// Runs one simulator with one client association to it, the setup the device tests share. The
// tests either go through DeviceControl, which has client-side checks of its own, or read the _SBO
// variable and write the point directly, which reaches the server's checks alone. The member order
// matters: members are destroyed in reverse, so the peer goes before the simulator it is connected
// to.
struct Connected {
  std::unique_ptr<sim::Simulator> server;
  Peer peer;
  // A failed connection is only recorded here, since a constructor cannot hold a fatal ASSERT; the
  // test body still runs.
  explicit Connected(const sim::Options& o = SmallOptions()) : server(StartSim(o)) {
    EXPECT_TRUE(peer.Connect(server->Port()).has_value());
  }
  // Looks the device up over the association. A failed lookup marks the test failed and yields a
  // default Device, so the caller needs no check of its own.
  Device device(const std::string& name) {
    auto d = tase2::FindDevice(*peer, "ICC1", name);
    EXPECT_TRUE(d.has_value()) << name << ": " << (d ? "" : d.error().text());
    return d.value_or(Device{});
  }
  // Two layers can fail: the outer result is the request, the inner one the value of this
  // variable. Both are checked before the double dereference, and an empty DataValue stands in
  // when either is missing.
  mms::DataValue value(const std::string& name) {
    auto v = peer->ReadDataValue("ICC1", name);
    EXPECT_TRUE(v && v->has_value()) << name;
    return v && *v ? **v : mms::DataValue{};
  }
};

// Call it only once the result is known to have failed, as there is no error to read from a
// successful one.
bool contains(const core::Error& e, std::string_view part) { return e.text().find(part) != std::string::npos; }

TEST(SimDevices, DiscoveredWithKindSelectAndTag) {
  Connected c;
  auto names = c.peer->ListDomainVariables("ICC1");
  ASSERT_TRUE(names.has_value());
  // The transparent std::less<> lets lookup search with a string_view without building a string. A
  // variable whose type could not be read is left out and looks up as nullptr.
  std::map<std::string, mms::TypeSpecification, std::less<>> types;
  for (const auto& n : *names) {
    if (auto t = c.peer->GetVariableType("ICC1", n); t && t->has_value()) types.emplace(n, **t);
  }
  // The pointers handed out lead into types, so the map must outlive the recognition and stay
  // unchanged during it.
  const auto lookup = [&](std::string_view n) -> const mms::TypeSpecification* {
    auto it = types.find(n);
    return it == types.end() ? nullptr : &it->second;
  };
  std::map<std::string, Device> byName;
  for (auto& d : tase2::RecognizeDevices("ICC1", *names, lookup)) byName.emplace(d.Name, d);
  const auto describe = [](const Device& d) {
    return tase2::String(d.Kind) + (d.SBO() ? ", select " + d.SelectVar : "") + (d.Tagged() ? ", tag " + d.TagVar : "");
  };
  // Seven of the eleven devices, chosen to mix kinds with and without select and tag.
  // Command_Switch_04, for instance, has a tag but no select variable, so describe gives "command,
  // tag Command_Switch_04_TAG".
  const std::map<std::string, std::string> want{
      {"Command_Breaker_03", "command, select Command_Breaker_03_SBO, tag Command_Breaker_03_TAG"},
      {"Command_Switch_04", "command, tag Command_Switch_04_TAG"},
      {"Setpoint_Gen_MW", "real set point, select Setpoint_Gen_MW_SBO"},
      {"Setpoint_Tap_Pos", "discrete set point, select Setpoint_Tap_Pos_SBO, tag Setpoint_Tap_Pos_TAG"},
      {"Setpoint_AGC_MW", "real set point"},
      {"Parameter_Deadband", "discrete set point"},
      {"Command_TapChanger", "command"},
  };
  for (const auto& [name, text] : want) {
    ASSERT_TRUE(byName.contains(name)) << name;
    EXPECT_EQ(describe(byName.at(name)), text);
    // FindDevice agrees with the recognition over the whole listing.
    EXPECT_EQ(c.device(name), byName.at(name));
  }
  // Eleven control points are devices; select and tag variables are none.
  EXPECT_EQ(byName.size(), 11u);
  EXPECT_FALSE(tase2::FindDevice(*c.peer, "ICC1", "Command_Breaker_03_SBO").has_value());
  EXPECT_FALSE(tase2::FindDevice(*c.peer, "ICC1", "No_Such_Device").has_value());
}

TEST(SimDevices, EachKindOperatedSelectedOrDirect) {
  Connected c;
  struct Case {
    const char* name;
    mms::DataValue value;
  };
  // The real values 87.5 and 260.5 are exact in binary floating point, so the read-back below can
  // be compared for equality.
  const std::vector<Case> cases{
      {"Command_Breaker_03", mms::NewIntegerValue(1)},    // SBO command
      {"Setpoint_Gen_MW", mms::NewFloat32Value(87.5f)},   // SBO real set point
      {"Setpoint_Tap_Pos", mms::NewIntegerValue(-3)},     // SBO discrete set point
      {"Command_Switch_04", mms::NewIntegerValue(0)},     // direct command
      {"Setpoint_AGC_MW", mms::NewFloat32Value(260.5f)},  // direct real set point
      {"Parameter_Deadband", mms::NewIntegerValue(9)},    // direct discrete set point
  };
  // Kept outside the loop because the counter belongs to the association, not to a device: the
  // three SBO cases must yield strictly rising IDs although each has a new DeviceControl.
  std::int64_t lastID = 0;
  for (const auto& k : cases) {
    const Device d = c.device(k.name);
    DeviceControl ctl(d, tase2::ClientIO(*c.peer));
    if (d.SBO()) {
      auto id = ctl.Select();
      ASSERT_TRUE(id.has_value()) << k.name << ": " << id.error().text();
      EXPECT_GT(*id, lastID) << "check-back IDs run on within the association";
      lastID = *id;
    }
    auto st = ctl.Operate(k.value);
    ASSERT_TRUE(st.has_value()) << k.name << ": " << st.error().text();
    // Read back in a separate request, so a positive answer to the write is not taken as proof
    // that the value was stored.
    EXPECT_EQ(c.value(k.name), k.value) << k.name;
  }
}

TEST(SimDevices, ServerRefusesAnOperateWithoutALiveSelection) {
  sim::Options o = SmallOptions();
  // The waits below are built around this 300 ms: 450 ms outlasts it, while the 150 ms wait near
  // the end does not. A select and the operate meant to succeed after it must also fit within it.
  o.selectTimeoutMs = 300;
  Connected c(o);
  Peer other;
  ASSERT_TRUE(other.Connect(c.server->Port()).has_value());
  const auto one = mms::NewIntegerValue(1);
  // Not selected at all.
  auto st = c.peer->WriteDataValue("ICC1", "Command_Breaker_03", one);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "object-access-denied")) << st.error().text();
  // Selected by another association.
  ASSERT_TRUE(other->ReadDataValue("ICC1", "Command_Breaker_03_SBO").has_value());
  EXPECT_FALSE(c.peer->WriteDataValue("ICC1", "Command_Breaker_03", one).has_value());
  // Each association hands out its own check-back IDs.
  auto first = c.peer->ReadDataValue("ICC1", "Command_Breaker_03_SBO");
  ASSERT_TRUE(first && first->has_value());
  // The other association has already drawn an ID for this same point, so a counter shared between
  // associations would give 2 here.
  EXPECT_EQ(**first, mms::NewIntegerValue(1));
  // Selected, then the server's select timeout passes: refused, and the selection is gone.
  std::this_thread::sleep_for(450ms);
  st = c.peer->WriteDataValue("ICC1", "Command_Breaker_03", one);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "object-access-denied")) << st.error().text();
  // One operate per selection.
  ASSERT_TRUE(c.peer->ReadDataValue("ICC1", "Command_Breaker_03_SBO").has_value());
  EXPECT_TRUE(c.peer->WriteDataValue("ICC1", "Command_Breaker_03", one).has_value());
  // The value 0 is valid in itself; it is refused because the write before it used up the
  // selection. The point therefore stays at 1.
  EXPECT_FALSE(c.peer->WriteDataValue("ICC1", "Command_Breaker_03", mms::NewIntegerValue(0)).has_value());
  // A command takes 0 or 1 only.
  ASSERT_TRUE(c.peer->ReadDataValue("ICC1", "Command_Breaker_03_SBO").has_value());
  // Selected first, so that the error is about the value and not the object-access-denied of a
  // missing selection.
  st = c.peer->WriteDataValue("ICC1", "Command_Breaker_03", mms::NewIntegerValue(2));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "object-value-invalid")) << st.error().text();
  // A client that waits past its own timeout is refused before anything is written.
  const Device d = c.device("Command_Breaker_03");
  DeviceControl ctl(d, tase2::ClientIO(*c.peer));
  // Shorter than the server's 300 ms: after the 150 ms sleep the client's limit has passed but the
  // server's has not, so the refusal must come from the client.
  ctl.SetSelectTimeout(100ms);
  ASSERT_TRUE(ctl.Select().has_value());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ctl.GetState(), DeviceControl::State::Lapsed);
  st = ctl.Operate(mms::NewIntegerValue(0));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "lapsed")) << st.error().text();
  // Still the 1 from the single accepted write: the later 0, 2 and 0 were each refused.
  EXPECT_EQ(c.value("Command_Breaker_03"), one) << "written although lapsed";
}

TEST(SimDevices, TagsInhibitOnBothSides) {
  Connected c;
  const Device brk = c.device("Command_Breaker_03");
  DeviceControl ctl(brk, tase2::ClientIO(*c.peer));
  EXPECT_EQ(ctl.GetTag().value(), (Tag{TagClass::None, "", true}));

  ASSERT_TRUE(ctl.SetTag(Tag{TagClass::OpenCloseInhibit, "crew on line", true}).has_value());
  EXPECT_EQ(ctl.GetTag().value(), (Tag{TagClass::OpenCloseInhibit, "crew on line", true}));
  // Refused here, before the select.
  EXPECT_FALSE(ctl.CheckTag(mms::NewIntegerValue(0)).has_value());
  // And by the server, for a client that does not look.
  ASSERT_TRUE(c.peer->ReadDataValue("ICC1", "Command_Breaker_03_SBO").has_value());
  auto st = c.peer->WriteDataValue("ICC1", "Command_Breaker_03", mms::NewIntegerValue(0));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "object-access-denied")) << st.error().text();

  // Close only: an open goes through, a close does not (refused here, nothing written).
  ASSERT_TRUE(ctl.SetTag(Tag{TagClass::CloseOnlyInhibit, "", true}).has_value());
  // For this command 0 is open and 1 is close. Each Operate gets its own Select, because the open
  // uses up the first selection.
  ASSERT_TRUE(ctl.Select().has_value());
  EXPECT_TRUE(ctl.Operate(mms::NewIntegerValue(0)).has_value());
  ASSERT_TRUE(ctl.Select().has_value());
  st = ctl.Operate(mms::NewIntegerValue(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "close only")) << st.error().text();
  EXPECT_EQ(c.value("Command_Breaker_03"), mms::NewIntegerValue(0));
  // Goes round DeviceControl with a fresh selection, so that the close reaches the server and
  // meets the tag there.
  ASSERT_TRUE(c.peer->ReadDataValue("ICC1", "Command_Breaker_03_SBO").has_value());
  EXPECT_FALSE(c.peer->WriteDataValue("ICC1", "Command_Breaker_03", mms::NewIntegerValue(1)).has_value());

  // A tag the server cannot take.
  st = c.peer->WriteDataValue("ICC1", "Command_Breaker_03_TAG", mms::NewIntegerValue(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(contains(st.error(), "type-inconsistent")) << st.error().text();
  // Untagged again: operable.
  ASSERT_TRUE(ctl.SetTag(Tag{}).has_value());
  ASSERT_TRUE(ctl.Select().has_value());
  EXPECT_TRUE(ctl.Operate(mms::NewIntegerValue(1)).has_value());
}

// The fault is an option given when the simulator starts, so each mode gets its own server and
// association. A fault name that does not parse makes value() throw and fails the test.
TEST(SimDevices, RefusedSelectAndFailedOperateFaults) {
  {
    sim::Options o = SmallOptions();
    o.fault = sim::ParseFault("refuse-select").value();
    Connected c(o);
    DeviceControl ctl(c.device("Setpoint_Gen_MW"), tase2::ClientIO(*c.peer));
    auto id = ctl.Select();
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(contains(id.error(), "temporarily-unavailable")) << id.error().text();
    // A refused select must leave no trace of a selection in the control.
    EXPECT_EQ(ctl.GetState(), DeviceControl::State::Idle);
  }
  {
    sim::Options o = SmallOptions();
    o.fault = sim::ParseFault("fail-operate").value();
    Connected c(o);
    DeviceControl ctl(c.device("Setpoint_Gen_MW"), tase2::ClientIO(*c.peer));
    // In this mode the select still succeeds; the fault shows only at the operate.
    ASSERT_TRUE(ctl.Select().has_value());
    auto st = ctl.Operate(mms::NewFloat32Value(10));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(contains(st.error(), "hardware-fault")) << st.error().text();
    // 120 is what the point held before the operate, so the refused 10 was not stored.
    EXPECT_EQ(c.value("Setpoint_Gen_MW"), mms::NewFloat32Value(120));
  }
}

}  // namespace
