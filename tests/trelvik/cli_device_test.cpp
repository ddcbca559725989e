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
#include "child_process.h"

namespace {

using nlohmann::json;
using trelvik::testing::Child;

struct Result {
  int status = -1;
  std::string out, err;
};

Result run(int port, const std::vector<std::string>& cmd) {
  std::vector<std::string> args{"-port", std::to_string(port)};
  args.insert(args.end(), cmd.begin(), cmd.end());
  Child c(args);
  Result r;
  r.status = c.wait();
  r.out = c.out();
  r.err = c.err();
  return r;
}

struct Sim {
  sim::Simulator server;
  int port = 0;
  explicit Sim(sim::Options o = options()) : server(o) { port = server.Start().value_or(0); }
  static sim::Options options() {
    sim::Options o;
    o.logLevel = 0;
    o.changeRate = 0;
    return o;
  }
  mms::DataValue value(const std::string& item) {
    auto ref = server.GetModel().Find({"ICC1", item});
    EXPECT_TRUE(ref.has_value()) << item;
    return ref ? server.GetModel().Value(*ref).value_or(mms::DataValue{}) : mms::DataValue{};
  }
};

// A folder of this test's own.
std::filesystem::path testDir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(CliOperate, EachKindSelectedFirstOrDirect) {
  Sim sim;
  ASSERT_NE(sim.port, 0);
  struct Case {
    const char* device;
    const char* value;
    mms::DataValue written;
    const char* out;  // the whole of standard output
  };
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
    auto r = run(sim.port, {"operate", std::string("ICC1/") + c.device, c.value});
    EXPECT_EQ(r.status, 0) << c.device << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.device;
    EXPECT_EQ(sim.value(c.device), c.written) << c.device;
  }
}

TEST(CliOperate, RefusalsAndTheirStatuses) {
  Sim sim;
  sim::Options o = Sim::options();
  o.fault.kind = sim::FaultKind::RefuseSelect;
  Sim refusesSelects(o);
  o.fault.kind = sim::FaultKind::FailOperate;
  Sim failsOperates(o);
  Sim gone;
  const int gonePort = gone.port;
  gone.server.Stop();
  struct Case {
    int port;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases{
      {sim.port, {"operate", "ICC1/Command_Switch_04", "2"}, 2, "a command takes 0 or 1 (open, close, trip, off, on)"},
      {sim.port, {"operate", "ICC1/Setpoint_Tap_Pos", "40000"}, 2, "out of range for Integer16 (-32768..32767)"},
      {sim.port, {"operate", "ICC1/Setpoint_Gen_MW", "1e39"}, 2, "out of range: too large for Float32"},
      {sim.port, {"operate", "ICC1/Setpoint_Gen_MW", "lots"}, 2, "not a number"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03_SBO", "1"}, 2, "is a select or tag variable"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03"}, 2, "give exactly one D/DEVICE and one VALUE"},
      {sim.port, {"operate", "ICC1/Command_Breaker_03", "1", "-select-timeout", "0"}, 2, "-select-timeout 0"},
      {sim.port, {"operate", "ICC1/No_Such", "1"}, 1, "no variable ICC1/No_Such on the server"},
      {sim.port, {"operate", "ICC1/Alder_MW_01", "1"}, 1, "is no device"},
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
    auto r = run(c.port, c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing reached a device: the values are as the model made them.
  EXPECT_EQ(sim.value("Command_Breaker_03"), mms::NewIntegerValue(0));
  EXPECT_EQ(sim.value("Setpoint_Gen_MW"), mms::NewFloat32Value(120));
  EXPECT_EQ(sim.value("Setpoint_Tap_Pos"), mms::NewIntegerValue(0));
  EXPECT_EQ(failsOperates.value("Setpoint_AGC_MW"), mms::NewFloat32Value(250));
}

TEST(CliTag, SetReadAndInhibitWithJournalAndLog) {
  Sim sim;
  const auto dir = testDir("trelvik-device");
  const std::string journal = (dir / "audit.jsonl").string();
  const std::string log = (dir / "session.log").string();
  const std::vector<std::string> common{"-audit", journal, "-log", log, "-log-level", "info"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    return run(sim.port, args);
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
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tagged close only inhibit: a close is refused (reason: crew on line)"), std::string::npos)
      << r.err;
  r = with({"operate", "ICC1/Command_Breaker_03", "open"});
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
  EXPECT_EQ(sim.value("Command_Breaker_03"), mms::NewIntegerValue(1));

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
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i]["action"], want[i].action);
    EXPECT_EQ(entries[i]["point"], "ICC1/Command_Breaker_03");
    EXPECT_EQ(entries[i]["result"], want[i].result);
    EXPECT_NE(entries[i]["detail"].get<std::string>().find(want[i].detail), std::string::npos) << entries[i];
  }
  EXPECT_EQ(entries[3]["sent"]["value"], 0);
  EXPECT_EQ(entries[0]["sent"]["type"], "Structure");
  EXPECT_NE(entries[1]["error"].get<std::string>().find("close only"), std::string::npos);

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* line : {"tag ICC1/Command_Breaker_03: close only inhibit (crew on line): done",
                           "operate ICC1/Command_Breaker_03 refused here: tagged close only inhibit",
                           "select ICC1/Command_Breaker_03: check-back ID 1, operate within 30000 ms",
                           "operate ICC1/Command_Breaker_03 = 0, check-back ID 1: done"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
