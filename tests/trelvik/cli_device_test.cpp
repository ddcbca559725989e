// The device commands through the real trelvik binary against the simulator (run in this
// process so its model can be read): operate of each device kind, selected first or direct;
// tag read and set; the refusals and their exit statuses; the audit journal and the protocol
// log of each step.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tase2/mms_test_peer.h"
#include "child_process.h"

namespace {

using nlohmann::json;
using trelvik::testing::runTrelvik;

// A simulator started on construction, with the port the child processes connect to. Device values
// and tags live in the server object, so they carry over from one `runTrelvik` call to the next
// within a test, while separate `Sim` objects share nothing.
struct Sim {
  sim::Simulator server;
  int port = 0;
  // A constructor cannot use ASSERT, so a failed start shows as port 0; a test that wants a clear
  // failure checks for that before it runs a command.
  explicit Sim(sim::Options o = options()) : server(o) { port = server.Start().value_or(0); }
  // With `changeRate` at 0 the simulated values hold still. The exact comparisons with model
  // values in these tests depend on it.
  static sim::Options options() {
    sim::Options o;
    o.logLevel = 0;
    o.changeRate = 0;
    return o;
  }
  // Looks the item up in the model of ICC1 directly, so the check does not pass through the client
  // under test. An unknown name records a failure and yields an empty value instead of ending the
  // test.
  mms::DataValue value(const std::string& item) {
    auto ref = server.GetModel().Find({"ICC1", item});
    EXPECT_TRUE(ref.has_value()) << item;
    return ref ? server.GetModel().Value(*ref).value_or(mms::DataValue{}) : mms::DataValue{};
  }
};

// A folder of this test's own.
std::filesystem::path testDir(const std::string& name) {
  // The process ID keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  // Leftovers must go first: the audit journal is appended to, so entries from an earlier process
  // with the same ID would upset the exact entry count checked later.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Devices with a select variable must print a Selected line before the Operated line; the others
// must print the direct form alone. The expected text is compared whole, so an extra or missing
// line fails too.
TEST(CliOperate, EachKindSelectedFirstOrDirect) {
  Sim sim;
  ASSERT_NE(sim.port, 0);
  struct Case {
    const char* device;
    const char* value;
    mms::DataValue written;
    const char* out;  // the whole of standard output
  };
  // The order of the two breaker rows matters. Command_Breaker_03 starts at 0, so the close takes
  // it to 1 and the TRIP back to 0; the TRIP alone would leave the model looking untouched. The
  // rows also show that command words ignore case, and that a word becomes an integer or a Boolean
  // by the device's type: "open" is sent as 0, "on" as true.
  const std::vector<Case> cases{
      {"Command_Breaker_03", "close", mms::NewIntegerValue(1),
       "Selected ICC1/Command_Breaker_03: check-back ID 1\nOperated ICC1/Command_Breaker_03 = 1 (check-back ID 1)\n"},
      {"Command_Breaker_03", "TRIP", mms::NewIntegerValue(0),
       "Selected ICC1/Command_Breaker_03: check-back ID 1\nOperated ICC1/Command_Breaker_03 = 0 (check-back ID 1)\n"},
      {"Setpoint_Gen_MW", "87.5", mms::NewFloat32Value(87.5f),
       "Selected ICC1/Setpoint_Gen_MW: check-back ID 1\nOperated ICC1/Setpoint_Gen_MW = 87.500 (check-back ID 1)\n"},
      {"Setpoint_Tap_Pos", "-3", mms::NewIntegerValue(-3),
       "Selected ICC1/Setpoint_Tap_Pos: check-back ID 1\nOperated ICC1/Setpoint_Tap_Pos = -3 (check-back ID 1)\n"},
      {"Command_Switch_04", "open", mms::NewIntegerValue(0), "Operated ICC1/Command_Switch_04 = 0 (operated directly)\n"},
      {"Command_Breaker_01", "on", mms::NewBooleanValue(true),
       "Operated ICC1/Command_Breaker_01 = true (operated directly)\n"},
      {"Setpoint_AGC_MW", "260.5", mms::NewFloat32Value(260.5f),
       "Operated ICC1/Setpoint_AGC_MW = 260.500 (operated directly)\n"},
      {"Parameter_Deadband", "9", mms::NewIntegerValue(9), "Operated ICC1/Parameter_Deadband = 9 (operated directly)\n"},
  };
  for (const auto& c : cases) {
    // Each row is a new process and so a new association; a selection made for one row is not
    // there to help the next.
    auto r = runTrelvik(sim.port, {"operate", std::string("ICC1/") + c.device, c.value});
    EXPECT_EQ(r.status, 0) << c.device << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.device;
    // The output is only what the client says it did. The model shows that the value arrived, and
    // with the right type.
    EXPECT_EQ(sim.value(c.device), c.written) << c.device;
  }
}

// The status tells the kind of failure: 2 for arguments or values the command will not send, 1 for
// a refusal that rests on the server, its variables or a device's state, 3 when no connection was
// made.
TEST(CliOperate, RefusalsAndTheirStatuses) {
  Sim sim;
  sim::Options o = Sim::options();
  o.fault.kind = sim::FaultKind::RefuseSelect;
  // `Sim` takes its options by value, so changing `o.fault.kind` afterwards for the next simulator
  // does not alter this one.
  Sim refusesSelects(o);
  o.fault.kind = sim::FaultKind::FailOperate;
  Sim failsOperates(o);
  // Started and stopped again to get a port number on which nothing listens any more; the rows
  // that use it expect status 3.
  Sim gone;
  const int gonePort = gone.port;
  gone.server.Stop();
  struct Case {
    int port;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The range rows sit just past what the type holds: 40000 is above the 32767 of an Integer16,
  // and 1e39 is above the largest Float32, about 3.4e38. The 2 for Command_Switch_04 fits its
  // integer type but is neither of the two command states.
  const std::vector<Case> cases{
      {sim.port, {"operate", "ICC1/Command_Switch_04", "2"}, 2, "a command takes 0 or 1 (open, close, trip, off, on)"},
      {sim.port, {"operate", "ICC1/Setpoint_Tap_Pos", "40000"}, 2, "out of range for Integer16 (-32768..32767)"},
      {sim.port, {"operate", "ICC1/Setpoint_Gen_MW", "1e39"}, 2, "out of range: too large for Float32"},
      {sim.port, {"operate", "ICC1/Setpoint_Gen_MW", "lots"}, 2, "not a number"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03_SBO", "1"}, 2, "is a select or tag variable"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03"}, 2, "give exactly one D/DEVICE and one VALUE"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03", "1", "-select-timeout", "0"}, 2, "-select-timeout 0"},
      {sim.port, {"operate", "ICC1/No_Such", "1"}, 1, "no variable ICC1/No_Such on the server"},
      // A RealQ point is no device; a plain Real one is taken as a direct real set point when
      // named, and the server refuses the write.
      {sim.port, {"operate", "ICC1/Alder_MW_04", "1"}, 1, "is no device"},
      {sim.port, {"operate", "ICC1/Alder_MW_01", "1"}, 1, "server denied the write: object-access-denied"},
      {sim.port, {"operate", "ICC1/Transfer_Set_Time_Stamp", "1"}, 1, "is no device"},
      {refusesSelects.port, {"operate", "ICC1/Command_Breaker_03", "1"}, 1,
       "select of ICC1/Command_Breaker_03 refused: ReadDataValue: server returned error: temporarily-unavailable"},
      {failsOperates.port, {"operate", "ICC1/Setpoint_AGC_MW", "1"}, 1, "hardware-fault"},
      {gonePort, {"operate", "ICC1/Command_Breaker_03", "1"}, 3, "Connection failed: "},
      {sim.port, {"tag", "ICC1/Command_Breaker_03", "-set", "closed"}, 2, "give none, open-close or close-only"},
      {sim.port, {"tag", "ICC1/Command_Breaker_03", "-reason", "x"}, 2, "-reason goes with -set"},
      {sim.port, {"tag", "ICC1/Setpoint_Gen_MW"}, 1, "ICC1/Setpoint_Gen_MW has no tag variable"},
      {gonePort, {"tag", "ICC1/Command_Breaker_03"}, 3, "Connection failed: "},
  };
  for (const auto& c : cases) {
    auto r = runTrelvik(c.port, c.args);
    // Reads two arguments, so a row added to the table needs at least a command and one more word.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing reached a device: the values are as the model made them.
  EXPECT_EQ(sim.value("Command_Breaker_03"), mms::NewIntegerValue(0));
  EXPECT_EQ(sim.value("Setpoint_Gen_MW"), mms::NewFloat32Value(120));
  EXPECT_EQ(sim.value("Setpoint_Tap_Pos"), mms::NewIntegerValue(0));
  // This simulator did receive an operate, with the value 1, and answered hardware-fault; 250
  // shows that the failed write left the set point alone.
  EXPECT_EQ(failsOperates.value("Setpoint_AGC_MW"), mms::NewFloat32Value(250));
}

// One story on one breaker: untagged, close only, open and close, untagged again. Each step relies
// on the tag the step before left in the simulator, so steps cannot be reordered or dropped
// without changing the journal expected at the end.
TEST(CliTag, SetReadAndInhibitWithJournalAndLog) {
  Sim sim;
  const auto dir = testDir("trelvik-device");
  const std::string journal = (dir / "audit.jsonl").string();
  const std::string log = (dir / "session.log").string();
  const std::vector<std::string> common{"-audit", journal, "-log", log, "-log-level", "info"};
  auto with = [&](std::vector<std::string> args) {
    // The shared options go in front because trelvik takes them before the command word;
    // `runTrelvik` then puts the port before these.
    args.insert(args.begin(), common.begin(), common.end());
    return runTrelvik(sim.port, args);
  };

  auto r = with({"tag", "ICC1/Command_Breaker_03"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ICC1/Command_Breaker_03: none\n");
  r = with({"tag", "ICC1/Command_Breaker_03", "-set", "close-only", "-reason", "crew on line"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Tagged ICC1/Command_Breaker_03: close only inhibit (reason: crew on line)\n");
  r = with({"tag", "ICC1/Command_Breaker_03"});
  EXPECT_EQ(r.out, "ICC1/Command_Breaker_03: close only inhibit (reason: crew on line)\n");

  // A close is refused before the select; an open goes through.
  r = with({"operate", "ICC1/Command_Breaker_03", "close"});
  EXPECT_EQ(r.status, 1);
  // Empty output means that no Selected line was printed, so the device was not left selected by
  // the refused close.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tagged close only inhibit: a close is refused (reason: crew on line)"), std::string::npos)
      << r.err;
  r = with({"operate", "ICC1/Command_Breaker_03", "open"});
  // The breaker is already at 0, so the model cannot show that this open arrived. The journal
  // does, through the value sent in its fourth entry.
  EXPECT_EQ(r.status, 0) << r.err;
  // Open and close inhibit stops the open too.
  r = with({"tag", "ICC1/Command_Breaker_03", "-set", "open-close"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = with({"operate", "ICC1/Command_Breaker_03", "0"});
  EXPECT_EQ(r.status, 1);
  r = with({"tag", "ICC1/Command_Breaker_03", "-set", "none"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = with({"operate", "ICC1/Command_Breaker_03", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The closing operate is the one step here that moves the value, from 0 to 1, and it passes
  // because the tag was lifted just before.
  EXPECT_EQ(sim.value("Command_Breaker_03"), mms::NewIntegerValue(1));

  // The block closes the journal before the checks and frees the name `in` for the log below. A
  // line that is not JSON throws, which fails the test.
  std::vector<json> entries;
  {
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  }
  struct Want {
    const char* action;
    const char* result;
    const char* detail;  // part of it
  };
  // Eleven commands... nine entries: reading a tag leaves none, setting one leaves one, a refused
  // operate leaves one, and a successful operate leaves two, its select and its write.
  const std::vector<Want> want{
      {"tag", "done", "close only inhibit (reason: crew on line)"},
      {"operate", "failed", "refused before the select"},
      {"select", "done", "check-back ID 1"},
      {"operate", "done", "check-back ID 1"},
      {"tag", "done", "open and close inhibit"},
      {"operate", "failed", "refused before the select"},
      {"tag", "done", "none"},
      {"select", "done", "check-back ID 1"},
      {"operate", "done", "check-back ID 1"},
  };
  // Must stop the test on a mismatch, since the loop and the checks after it index `entries`
  // without looking at its size.
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i]["action"], want[i].action);
    EXPECT_EQ(entries[i]["point"], "ICC1/Command_Breaker_03");
    EXPECT_EQ(entries[i]["result"], want[i].result);
    EXPECT_NE(entries[i]["detail"].get<std::string>().find(want[i].detail), std::string::npos) << entries[i];
  }
  // Entry 3 is the open that got through, entry 0 the first tag written, entry 1 the close refused
  // under that tag.
  EXPECT_EQ(entries[3]["sent"]["value"], 0);
  EXPECT_EQ(entries[0]["sent"]["type"], "Structure");
  EXPECT_NE(entries[1]["error"].get<std::string>().find("close only"), std::string::npos);

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Each search starts at the beginning of the log, so this checks that the lines are present, not
  // their order.
  for (const char* line : {"tag ICC1/Command_Breaker_03: close only inhibit (crew on line): done",
                           "operate ICC1/Command_Breaker_03 refused here: tagged close only inhibit",
                           "select ICC1/Command_Breaker_03: check-back ID 1, operate within 30000 ms",
                           "operate ICC1/Command_Breaker_03 = 0, check-back ID 1: done"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Not reached when the ASSERT above fails, so the journal and log then stay on disk for
  // inspection.
  std::filesystem::remove_all(dir);
}

// A server built otherwise: no name prefixes, an Unsigned check-back ID, a tag whose flags are
// two bits without a Reason, a direct device marked by nothing but its type.
TEST(CliOperate, AServerOfAnotherMake) {
  // Of the octet's 8 bits 6 are unused, which leaves the two highest: 0x00 holds the flags 00 and
  // 0x80 holds 10, read by the client as close only inhibit.
  auto bits2 = [](std::uint8_t octet) {
    mms::DataValue v;
    v.Type = mms::DataType::BitString;
    v.BitStringVal = mms::SmallBytes{octet};
    v.BitStringUnused = 6;
    return v;
  };
  auto structOf = [](mms::DataValue flags) {
    mms::DataValue v;
    v.Type = mms::DataType::Structure;
    v.StructVal.append(std::move(flags));
    return v;
  };
  auto typeOf = [](mms::DataType t, int size) {
    mms::TypeSpecification s;
    s.Type = t;
    s.Size = size;
    if (t == mms::DataType::FloatingPoint) s.FormatWidth = 32, s.ExponentWidth = 8;
    return s;
  };
  // Must agree with the value `structOf` builds, a structure with the flags as its single
  // component; from this description the client learns that there is no place for a reason.
  mms::TypeSpecification tagType;
  tagType.Type = mms::DataType::Structure;
  tagType.Components.push_back(mms::TypeComponent{"Flags", typeOf(mms::DataType::BitString, 2)});
  // `runTrelvik` blocks this thread while the peer answers, so the handler runs on another one and
  // `tag` needs the lock. Both are declared before `peer`, so they outlive the handler that refers
  // to them.
  std::mutex mu;
  mms::DataValue tag = structOf(bits2(0x00));  // guarded by mu
  // Answers by item name alone and never looks at the domain, which is why BAY1 works without
  // being set up anywhere. A service not handled here gets an error answer.
  testpeer::MMSPeer peer([&](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    const auto& svc = *req.Service;
    if (svc.GetNameList) {
      if (svc.GetNameList->ObjectClass != 0) return {testpeer::NameListAnswer(req.InvokeID, {}, false)};
      // BRK1 comes with a select and a tag variable, FDR2 with neither. MW1 is listed, but the
      // type query below answers it with an error.
      return {testpeer::NameListAnswer(req.InvokeID, {"BRK1", "BRK1_SBO", "BRK1_TAG", "FDR2", "MW1"}, false)};
    }
    if (svc.GetVariableAccessAttributes) {
      const std::string item = svc.GetVariableAccessAttributes->Name.Item;
      mms::GetVariableAccessAttributesResponse a;
      if (item == "BRK1") a.TypeSpecification = typeOf(mms::DataType::Integer, 16);
      else if (item == "BRK1_SBO") a.TypeSpecification = typeOf(mms::DataType::Unsigned, 16);
      else if (item == "BRK1_TAG") a.TypeSpecification = tagType;
      else if (item == "FDR2") a.TypeSpecification = typeOf(mms::DataType::FloatingPoint, 0);
      else return {testpeer::ErrorAnswer(req.InvokeID, 2, 1)};
      mms::ConfirmedResponsePDU r;
      // MMS pairs an answer with its request by this ID, so it has to be echoed.
      r.InvokeID = req.InvokeID;
      r.Service.emplace().GetVariableAccessAttributes = std::move(a);
      return {r};
    }
    if (svc.Read) {
      const std::string item = svc.Read->VariableAccessSpecification->ListOfVariable.at(0).Name.Item;
      std::lock_guard lock(mu);
      // An ID other than the 1 the simulator gives shows that the printed number really comes from
      // this answer.
      if (item == "BRK1_SBO") return {testpeer::ReadAnswer(req.InvokeID, {testpeer::Ok(mms::NewUnsignedValue(77))})};
      if (item == "BRK1_TAG") return {testpeer::ReadAnswer(req.InvokeID, {testpeer::Ok(tag)})};
      return {testpeer::ReadAnswer(req.InvokeID, {testpeer::Denied(10)})};
    }
    if (svc.Write) {
      const auto& w = *svc.Write;
      std::lock_guard lock(mu);
      // Just the tag is stored. Writes to BRK1 and FDR2 are acknowledged and kept nowhere, so the
      // test checks them through the recorded requests.
      if (w.VariableAccessSpecification->ListOfVariable.at(0).Name.Item == "BRK1_TAG") tag = w.ListOfData.at(0);
      return {testpeer::WriteAnswer(req.InvokeID, true)};
    }
    return {testpeer::ErrorAnswer(req.InvokeID, 4, 0)};
  });
  // The writes and select reads the peer saw, in order, as "item=value" or "read item".
  std::size_t seen = 0;
  // `seen` persists between calls, so a call returns what was added since the last one. Calling it
  // and dropping the result discards the steps of commands that are not of interest. Name lists
  // and type queries are passed over.
  auto steps = [&] {
    std::vector<std::string> out;
    const auto reqs = peer.Requests();
    for (; seen < reqs.size(); ++seen) {
      const auto& svc = *reqs[seen].Service;
      if (svc.Read) out.push_back("read " + svc.Read->VariableAccessSpecification->ListOfVariable.at(0).Name.Item);
      if (svc.Write) {
        const auto& v = svc.Write->ListOfData.at(0);
        out.push_back(svc.Write->VariableAccessSpecification->ListOfVariable.at(0).Name.Item + "=" + mms::String(&v));
      }
    }
    return out;
  };

  auto r = runTrelvik(peer.Port(), {"operate", "BAY1/BRK1", "close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Selected BAY1/BRK1: check-back ID 77\nOperated BAY1/BRK1 = 1 (check-back ID 77)\n");
  // The tag before the select, and again before the write.
  EXPECT_EQ(steps(), (std::vector<std::string>{"read BRK1_TAG", "read BRK1_SBO", "read BRK1_TAG", "BRK1=1"}));

  // The tag is written in the server's shape: two flag bits, no Reason.
  r = runTrelvik(peer.Port(), {"tag", "BAY1/BRK1", "-set", "close-only", "-reason", "ignored"});
  // A reason that cannot be stored is a warning, not a failure: the tag is still written and the
  // status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "trelvik: tag: the tag of BAY1/BRK1 holds no reason: the reason is not written\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(tag, structOf(bits2(0x80))) << mms::String(&tag);
  }
  (void)steps();
  r = runTrelvik(peer.Port(), {"tag", "BAY1/BRK1"});
  EXPECT_EQ(r.out, "BAY1/BRK1: close only inhibit\n");
  r = runTrelvik(peer.Port(), {"operate", "BAY1/BRK1", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("close only inhibit"), std::string::npos) << r.err;
  (void)steps();
  // An integer whose name does not tell its kind takes a number and the command words alike.
  r = runTrelvik(peer.Port(), {"operate", "BAY1/BRK1", "0"});
  // The close only tag is still in force, so the 0 gets through where the 1 was just refused.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(steps().back(), "BRK1=0");

  // Marked by nothing but its type, named on purpose: operated directly.
  r = runTrelvik(peer.Port(), {"operate", "BAY1/FDR2", "12.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Operated BAY1/FDR2 = 12.500 (operated directly)\n");
  // The full list is compared: with no select or tag variable for FDR2, the write must be the sole
  // step.
  EXPECT_EQ(steps(), (std::vector<std::string>{"FDR2=12.500000"}));
  // A name the server describes no type for is not guessed at.
  r = runTrelvik(peer.Port(), {"operate", "BAY1/MW1", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is no device"), std::string::npos) << r.err;
  // The steps were drained by the check before, so an empty list covers exactly this command.
  EXPECT_TRUE(steps().empty()) << "nothing read or written";
}

}  // namespace
