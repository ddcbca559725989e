// The headless commands through the real trelvik binary: against the simulator (run in this
// process so its counters can be read) and against a scripted server that answers with octets
// an independent MMS server sent. Output is parsed back as JSON; exit statuses are checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/mms_test_peer.h"
#include "tase2/read_many.h"
#include "child_process.h"

#ifdef TRELVIK_HAVE_TLS
#include <sys/stat.h>

#include "iso/test_pki.h"
#endif

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using trelvik::testing::Child;
using trelvik::testing::runTrelvik;


json parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text;
  return j;
}

// A file of the test's own in a folder of this process.
std::string writeTestFile(const std::string& name, const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The indication points of a domain, as browse lists them.
std::vector<std::string> indicationPoints(int port, const std::string& domain) {
  auto r = runTrelvik(port, {"browse", "-domain", domain, "-json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  const json listed = parse(r.out);
  for (const auto& p : listed["indicationPoints"]) out.push_back(domain + "/" + p.get<std::string>());
  return out;
}

// One simulator for a test: two domains, reports every 100 ms.
struct Sim {
  sim::Simulator server;
  int port = 0;
  explicit Sim(sim::Options o = options()) : server(o) {
    auto p = server.Start();
    EXPECT_TRUE(p.has_value());
    port = p.value_or(0);
  }
  static sim::Options options() {
    sim::Options o;
    o.logLevel = 0;
    o.reportIntervalMs = 100;
    return o;
  }
  // Waits (bounded) until `n` associations have ended.
  bool waitClosed(std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (server.Stats().closed.load() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST(CliBrowse, VMDAndDomainGroupsAsJSON) {
  Sim sim;
  auto vmd = runTrelvik(sim.port, {"browse", "-json"});
  ASSERT_EQ(vmd.status, 0) << vmd.err;
  json j = parse(vmd.out);
  EXPECT_EQ(j["domains"], json({"ICC1", "ICC2"}));
  const auto& vars = j["vmd"]["variables"];
  EXPECT_NE(std::find(vars.begin(), vars.end(), "Bilateral_Table_Count"), vars.end());
  EXPECT_TRUE(j["vmd"]["datasets"].is_array());

  auto dom = runTrelvik(sim.port, {"browse", "-domain", "ICC1", "-json"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  j = parse(dom.out);
  EXPECT_EQ(j["domain"], "ICC1");
  EXPECT_EQ(j["indicationPoints"].size(), 44u);
  // The devices' select and tag variables are listed with them (by their names).
  EXPECT_EQ(j["controlPoints"],
            json({"Command_Breaker_01", "Command_Breaker_02", "Command_Breaker_03", "Command_Breaker_03_SBO",
                  "Command_Breaker_03_TAG", "Command_Switch_04", "Command_Switch_04_TAG", "Command_TapChanger",
                  "Parameter_Deadband", "Parameter_RampRate", "Setpoint_AGC_MW", "Setpoint_Gen_MW",
                  "Setpoint_Gen_MW_SBO", "Setpoint_Tap_Pos", "Setpoint_Tap_Pos_SBO", "Setpoint_Tap_Pos_TAG",
                  "Setpoint_Voltage_kV"}));
  EXPECT_EQ(j["transferSets"], json({"DSTrans1", "DSTrans2", "DSTrans3", "DSTrans4"}));
  EXPECT_TRUE(j["nextTransferSet"].get<bool>());
  // Header variables and the bilateral table id are not indication points.
  for (const auto& n : j["indicationPoints"]) EXPECT_NE(n, "Transfer_Set_Name");
  bool analogs = false;
  for (const auto& ds : j["datasets"]) {
    if (ds["name"] != "ICC1/DS_Analogs") continue;
    analogs = true;
    ASSERT_FALSE(ds["members"].empty());
    EXPECT_TRUE(ds["members"][0].get<std::string>().starts_with("ICC1/"));
  }
  EXPECT_TRUE(analogs) << dom.out;

  // The same grouping as text for people.
  auto text = runTrelvik(sim.port, {"browse", "-domain", "ICC1"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Indication Points (44):"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DSTransferSets (4):"), std::string::npos) << text.out;
  EXPECT_TRUE(text.err.empty()) << text.err;

  auto missing = runTrelvik(sim.port, {"browse", "-domain", "NOPE", "-json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty()) << missing.out;
  EXPECT_NE(missing.err.find("NOPE"), std::string::npos) << missing.err;
}

// A server that refuses some name listings: browse and export give what was listed, name each
// refused listing on standard error and in "errors", and fail only when nothing was listed.
TEST(CliBrowse, RefusedListingsArePartialResults) {
  const std::string refused = "MMS error: access: object-access-unsupported (class 7, code 1)";
  const auto line = [](const std::string& command, const std::string& what) {
    return "trelvik: " + command + ": the server refused the list of " + what + ": object-access-unsupported\n";
  };
  const auto error = [&](const std::string& scope, const std::string& what) {
    return json{{"scope", scope}, {"what", what}, {"error", refused}};
  };
  const json vmdErrors = json::array({error("vmd", "variables"), error("vmd", "datasets")});
  struct Case {
    const char* name;
    std::vector<std::string> refuse, args;
    int status;
    std::string err;  // the whole of standard error
    std::function<void(const std::string& out)> check;
  };
  const std::vector<Case> cases = {
      {"vmd: json", {"vmd"}, {"browse", "-json"}, 0,
       line("browse", "VMD variables") + line("browse", "VMD data sets"),
       [&](const std::string& out) {
         json want = json::parse(R"({"vmd":{"variables":[],"datasets":[]},"domains":["ICC1","ICC2"]})");
         want["errors"] = vmdErrors;
         EXPECT_EQ(parse(out), want);
       }},
      {"vmd: text", {"vmd"}, {"browse"}, 0,
       line("browse", "VMD variables") + line("browse", "VMD data sets"),
       [](const std::string& out) {
         EXPECT_EQ(out,
                   "VMD Variables: refused by the server (object-access-unsupported)\n"
                   "VMD DataSets: refused by the server (object-access-unsupported)\n"
                   "Domains (2):\n  ICC1\n  ICC2\n");
       }},
      {"vmd: a domain", {"vmd"}, {"browse", "-domain", "ICC1", "-json"}, 0, "",
       [](const std::string& out) {
         const json j = parse(out);
         EXPECT_EQ(j["indicationPoints"].size(), 5u);
         EXPECT_FALSE(j.contains("errors")) << out;
       }},
      {"a domain: the VMD view does not list it", {"ICC2"}, {"browse", "-json"}, 0, "",
       [](const std::string& out) { EXPECT_FALSE(parse(out).contains("errors")) << out; }},
      {"a domain: nothing of it listed", {"ICC2"}, {"browse", "-domain", "ICC2", "-json"}, 1,
       line("browse", "variables of domain ICC2") + line("browse", "data sets of domain ICC2"),
       [](const std::string& out) { EXPECT_EQ(out, ""); }},
      {"a domain: text", {"ICC2"}, {"browse", "-domain", "ICC2"}, 1,
       line("browse", "variables of domain ICC2") + line("browse", "data sets of domain ICC2"),
       [](const std::string& out) { EXPECT_EQ(out, ""); }},
      {"vmd and a domain: the other domain", {"vmd", "ICC2"}, {"browse", "-domain", "ICC1"}, 0, "",
       [](const std::string& out) { EXPECT_NE(out.find("Indication Points (5):"), std::string::npos) << out; }},
      {"vmd and a domain: export", {"vmd", "ICC2"}, {"export"}, 0,
       line("export", "VMD variables") + line("export", "VMD data sets") +
           line("export", "variables of domain ICC2") + line("export", "data sets of domain ICC2"),
       [&](const std::string& out) {
         const json j = parse(out);
         EXPECT_EQ(j["vmd"], json::parse(R"({"variables":[],"datasets":[]})"));
         ASSERT_EQ(j["domains"].size(), 2u);
         EXPECT_FALSE(j["domains"][0]["variables"].empty());
         EXPECT_EQ(j["domains"][1], json::parse(R"({"name":"ICC2","variables":[],"datasets":[]})"));
         json want = vmdErrors;
         want.push_back(error("ICC2", "variables"));
         want.push_back(error("ICC2", "datasets"));
         EXPECT_EQ(j["errors"], want);
         // The fields keep their order; the errors come last.
         const auto ordered = nlohmann::ordered_json::parse(out);
         std::vector<std::string> keys;
         for (const auto& [k, v] : ordered.items()) keys.push_back(k);
         EXPECT_EQ(keys, (std::vector<std::string>{"identity", "vmd", "domains", "errors"}));
       }},
      {"all domains: browse lists the domains", {"vmd", "ICC1", "ICC2"}, {"browse", "-json"}, 0,
       line("browse", "VMD variables") + line("browse", "VMD data sets"),
       [&](const std::string& out) { EXPECT_EQ(parse(out)["errors"], vmdErrors); }},
      {"all domains: export has nothing", {"vmd", "ICC1", "ICC2"}, {"export"}, 1,
       line("export", "VMD variables") + line("export", "VMD data sets") +
           line("export", "variables of domain ICC1") + line("export", "data sets of domain ICC1") +
           line("export", "variables of domain ICC2") + line("export", "data sets of domain ICC2"),
       [](const std::string& out) { EXPECT_EQ(out, ""); }},
  };
  std::map<std::vector<std::string>, std::unique_ptr<Sim>> sims;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sim = sims[c.refuse];
    if (!sim) {
      sim::Options o = Sim::options();
      o.pointsPerDomain = 5;
      o.refuseListings = c.refuse;
      sim = std::make_unique<Sim>(o);
    }
    auto r = runTrelvik(sim->port, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    c.check(r.out);
  }
}

TEST(CliRead, ValuesDataSetsAndMissingNames) {
  Sim sim;
  auto dom = runTrelvik(sim.port, {"browse", "-domain", "ICC1", "-json"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string point = "ICC1/" + parse(dom.out)["indicationPoints"][0].get<std::string>();

  auto r = runTrelvik(sim.port, {"read", point, "ICC1/DS_Analogs", "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = parse(r.out);
  ASSERT_EQ(j.size(), 2u) << r.out;
  const json first = j[0];
  EXPECT_EQ(j[0]["name"], point);
  EXPECT_EQ(j[0]["domain"], "ICC1");
  EXPECT_EQ(j[0]["type"], j[0]["raw"]["type"]);
  ASSERT_TRUE(j[0]["iccp"].is_object()) << r.out;
  EXPECT_TRUE(j[0]["iccp"].contains("value"));
  EXPECT_TRUE(j[0]["iccp"]["quality"].contains("validity")) << r.out;
  EXPECT_EQ(j[1]["dataset"], true);
  ASSERT_FALSE(j[1]["members"].empty());
  for (const auto& m : j[1]["members"]) {
    EXPECT_TRUE(m["name"].get<std::string>().starts_with("ICC1/")) << m;
    EXPECT_TRUE(m["raw"].is_object()) << m;
  }

  // A missing variable fails the command; the names that were found are still printed.
  auto bad = runTrelvik(sim.port, {"read", point, "ICC1/No_Such_Point", "-json"});
  EXPECT_EQ(bad.status, 1);
  j = parse(bad.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(j[0]["raw"].is_object());
  EXPECT_TRUE(j[1].contains("error"));
  EXPECT_NE(bad.err.find("Read failed: ICC1/No_Such_Point"), std::string::npos) << bad.err;

  auto text = runTrelvik(sim.port, {"read", point});
  ASSERT_EQ(text.status, 0) << text.err;
  // "NAME = (MMS type) ICCP type value [quality words] ... raw value".
  const std::string head = point + " = (" + first["type"].get<std::string>() + ") " +
                           first["iccp"]["type"].get<std::string>() + " ";
  EXPECT_TRUE(text.out.starts_with(head)) << text.out;
  EXPECT_NE(text.out.find("[validity="), std::string::npos) << text.out;
}

TEST(CliWrite, TypedValuesRefusalsAndBadInput) {
  Sim sim;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in standard output (status 0) or standard error
  };
  const std::vector<Case> cases = {
      // A set point is single precision unless asked otherwise, as in the write form.
      {{"ICC1/Setpoint_AGC_MW", "12.5"}, 0, "Wrote ICC1/Setpoint_AGC_MW = 12.500 (FloatingPoint, 32-bit)"},
      {{"ICC1/Command_Breaker_01", "on"}, 0, "Wrote ICC1/Command_Breaker_01 = true (Boolean)"},
      {{"ICC1/Command_TapChanger", "-3", "-type", "int"}, 0, "= -3 (Integer)"},
      // The server refuses a value of the wrong type.
      {{"ICC1/Command_TapChanger", "x", "-type", "string"}, 1, "Write failed: "},
      // Refused by the variable's type on the server; nothing is written.
      {{"ICC1/Setpoint_AGC_MW", "abc"}, 2, "abc as Float32: not a number"},
      {{"ICC1/Setpoint_AGC_MW", "1e40"}, 2, "1e40 as Float32: too large for Float32"},
      // Refused before connecting.
      {{"ICC1/Setpoint_AGC_MW", "1e-50", "-type", "float"}, 2, "write: 1e-50: "},
      {{"ICC1/Setpoint_AGC_MW", "1", "-type", "long"}, 2, "unknown -type long"},
      {{"ICC1/Some_Indication", "1"}, 2, "is not a control point"},
      {{"ICC1/Setpoint_AGC_MW"}, 2, "exactly one D/ITEM and one VALUE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"write"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runTrelvik(sim.port, args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.out), std::string::npos) << where;
    if (c.status != 0) {
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }

  // What was written is what the server now holds, at the width it was sent.
  auto d = runTrelvik(sim.port, {"write", "ICC1/Setpoint_Voltage_kV", "-type", "double", "330.25", "-json"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(parse(d.out)["written"], json({{"type", "FloatingPoint"}, {"value", 330.25}, {"width", 64}}));
  auto back = runTrelvik(sim.port, {"read", "ICC1/Setpoint_AGC_MW", "-json"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(parse(back.out)[0]["raw"]["value"], 12.5) << back.out;
}

// -timeout bounds the wait for each answer: a server that never answers ends a command with a
// time-out (a refusal, 1), not after the default half a minute.
TEST(CliUsage, TimeoutBoundsASilentServer) {
  sim::Options o = Sim::options();
  o.fault.kind = sim::FaultKind::AnswerNever;
  o.fault.n = 1;
  Sim mute(o);
  auto r = runTrelvik(mute.port, {"-timeout", "300ms", "read", "ICC1/Setpoint_AGC_MW"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("request timed out"), std::string::npos) << r.err;
  for (const char* bad : {"0", "-1s", "soon"}) {
    auto u = runTrelvik(mute.port, {"-timeout", bad, "read", "ICC1/Setpoint_AGC_MW"});
    EXPECT_EQ(u.status, 2) << bad;
    EXPECT_NE(u.err.find("invalid value for -timeout"), std::string::npos) << u.err;
  }
}

TEST(CliUsage, ExitStatuses) {
  Sim sim;
  sim::Options refusing = Sim::options();
  refusing.fault.kind = sim::FaultKind::RefuseAssociation;
  Sim refuser(refusing);
  struct Case {
    int port;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string goodList = writeTestFile("usage-good.csv", "point\nICC1/A\n");
  const std::string badList = writeTestFile("usage-bad.csv", "point,type\nICC1/A,RealQ\nICC1/B,Analog\n");
  const std::vector<Case> cases = {
      // Help asked for goes to standard output: the command's usage, or every option and command.
      {sim.port, {"read", "-h"}, 0, "usage: trelvik [connection flags] COMMAND"},
      {sim.port, {"help"}, 0, "-timeout string"},
      {sim.port, {"frobnicate"}, 2, "unknown command frobnicate"},
      {sim.port, {"browse", "-deep"}, 2, "flag provided but not defined: -deep"},
      {sim.port, {"read"}, 2, "name at least one"},
      {sim.port, {"watch", "-dsts", "ICC1/DSTrans1"}, 2, "-dataset D/NAME"},
      {sim.port, {"watch", "-dsts", "ICC1/DSTrans1", "-dataset", "ICC1/DS_Analogs", "-count", "x"}, 2, "-count"},
      {sim.port, {"export", "-o"}, 2, "flag needs an argument: -o"},
      {refuser.port, {"browse"}, 3, "Connection failed: "},
      {refuser.port, {"read", "ICC1/X"}, 3, "Connection failed: "},
      // A bad point list ends with 2 before connecting.
      {sim.port, {"check"}, 2, "check: name the point list with -points FILE"},
      {sim.port, {"check", "-points", badList}, 2, badList + ":3: unknown type \"Analog\""},
      {sim.port, {"check", "-points", badList + ".none"}, 2, "cannot be opened"},
      {refuser.port, {"check", "-points", goodList}, 3, "Connection failed: "},
  };
  for (const auto& c : cases) {
    auto r = runTrelvik(c.port, c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& shown = c.status == 0 ? r.out : r.err;
    EXPECT_NE(shown.find(c.err), std::string::npos) << shown;
    EXPECT_TRUE((c.status == 0 ? r.err : r.out).empty()) << r.err << r.out;
  }
}

// A value of the agreement the association request would not carry as written ends the start
// with status 2 and one line naming where it came from (the flag, or the profile's file and
// line); nothing is dialled.
TEST(CliAgreement, BadValuesEndTheStartWithOneLine) {
  Sim sim;
  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-agree-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const std::string& name, const std::string& text, std::filesystem::perms mode) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  };
  using std::filesystem::perms;
  const std::string secret = file("secret", "hunter2\n", perms::owner_read | perms::owner_write);
  const std::string open = file("open", "hunter2\n", perms::owner_read | perms::owner_write | perms::others_read);
  const std::string empty = file("empty", "", perms::owner_read | perms::owner_write);
  const std::string profiles =
      file("servers.toml", "[servers.bad-ap]\nlocal-ap = \"banana\"\n", perms::owner_read | perms::owner_write);
  const std::string notOID = "is not an object identifier: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {{"-local-ap", "abc", "-local-ae", "-1", "-remote-ae", "99999999999", "browse"},
       "-local-ap: \"abc\" " + notOID + "arc 1 (\"abc\") is not a decimal number\n"},
      {{"-remote-ae", "99999999999", "browse"},
       "-remote-ae: 99999999999 is not an AE qualifier this client can send: it must lie within "
       "-2147483648..2147483647\n"},
      {{"-local-ae", "-2147483649", "browse"},
       "-local-ae: -2147483649 is not an AE qualifier this client can send: it must lie within "
       "-2147483648..2147483647\n"},
      {{"-remote-ap", "1.40.1", "browse"},
       "-remote-ap: \"1.40.1\" " + notOID + "under 0 and 1 the second arc must be below 40\n"},
      {{"-remote-ap", "", "browse"}, "-remote-ap: \"\" " + notOID + "it is empty\n"},
      {{"-remote-ae", "99999999999999999999", "browse"},  // beyond the flag parser's own 64 bits
       trelvik::testing::binary() + ": invalid value \"99999999999999999999\" for option -remote-ae: not an integer "
                                    "(-help lists the options)\n"},
      {{"-local-ap", "1.1.18446744073709551616", "browse"},
       "-local-ap: \"1.1.18446744073709551616\" " + notOID + "arc 3 is larger than 18446744073709551615\n"},
      {{"-demo", "-local-ap", "1", "browse"},
       "-local-ap: \"1\" " + notOID + "it has one arc; an object identifier has at least two\n"},
      {{"-password-file", open, "browse"}, "-password-file: " + open + " is readable by others (mode 0604); chmod 600 it\n"},
      {{"-password-file", empty, "browse"}, "-password-file: " + empty + " holds no password: its first line is empty\n"},
      {{"-config", profiles, "-profile", "bad-ap", "browse"},
       "config: " + profiles + ":2:12: local-ap: \"banana\" " + notOID + "arc 1 (\"banana\") is not a decimal number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = runTrelvik(sim.port, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(sim.server.Stats().accepted.load(), 0u);  // nothing was dialled

  // A profile that names an empty password file: the profile's line in the message.
  const std::string pwProfile = file("pw.toml", "[servers.p]\nhost = \"127.0.0.1\"\npassword-file = \"" + empty + "\"\n",
                                     perms::owner_read | perms::owner_write);
  auto pw = runTrelvik(sim.port, {"-config", pwProfile, "-profile", "p", "browse"});
  EXPECT_EQ(pw.status, 2);
  EXPECT_EQ(pw.err, pwProfile + ":3:17: password-file: " + empty + " holds no password: its first line is empty\n");
  EXPECT_EQ(sim.server.Stats().accepted.load(), 0u);

  // The edges that are taken go through, the password file with them.
  auto ok = runTrelvik(sim.port, {"-local-ap", "2.999.4294967295", "-local-ae", "-2147483648", "-remote-ap", "0.39",
                                  "-remote-ae", "2147483647", "-password-file", secret, "read", "ICC1/Setpoint_AGC_MW"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  std::filesystem::remove_all(dir);
}

// Reading a select variable selects its device: the command line must ask for it with -select.
TEST(CliRead, SelectVariablesOnlyWithSelect) {
  Sim sim;
  auto refused = runTrelvik(sim.port, {"read", "ICC1/Setpoint_AGC_MW", "ICC1/Breaker_01_SBO"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "trelvik: read: ICC1/Breaker_01_SBO is the select variable of device Breaker_01: reading it selects the "
            "device for operation; add -select to read it anyway\n");
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_EQ(sim.server.Stats().accepted.load(), 0u);  // refused before connecting: nothing else was read either

  // With -select the read is made (the simulator has no such variable: the server's refusal).
  auto asked = runTrelvik(sim.port, {"read", "-select", "ICC1/Breaker_01_SBO"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("Read failed: ICC1/Breaker_01_SBO"), std::string::npos) << asked.err;
  EXPECT_EQ(sim.server.Stats().associations.load(), 1u);

  // The transfer set watch probes its slot by reading it: a select variable is refused as a slot.
  auto watch = runTrelvik(sim.port, {"watch", "-dsts", "ICC1/Breaker_01_SBO", "-dataset", "ICC1/DS_Analogs"});
  EXPECT_EQ(watch.status, 2);
  EXPECT_EQ(watch.err.rfind("trelvik: watch: -dsts names a select variable", 0), 0u) << watch.err;
  EXPECT_EQ(sim.server.Stats().associations.load(), 1u);
}

TEST(CliCheck, ClassifiesEachPointAndExits) {
  sim::Options o = Sim::options();
  o.changeRate = 0;  // the values read first are the ones the checkout finds
  o.pointsPerDomain = 8;
  Sim sim(o);
  const auto points = indicationPoints(sim.port, "ICC1");
  ASSERT_GE(points.size(), 4u);

  // Several names in one read command go out together; each keeps its own value, in order.
  std::vector<std::string> readArgs{"read", "-json"};
  readArgs.insert(readArgs.end(), points.begin(), points.end());
  readArgs.push_back("ICC1/No_Such_Point");
  auto read = runTrelvik(sim.port, readArgs);
  EXPECT_EQ(read.status, 1) << read.err;
  const json values = parse(read.out);
  ASSERT_EQ(values.size(), points.size() + 1) << read.out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(values[i]["name"], points[i]);
    ASSERT_TRUE(values[i]["iccp"].is_object()) << values[i];
  }
  EXPECT_TRUE(values[points.size()].contains("error")) << read.out;

  // Each point with the type it has; one with a type it does not have, one with bounds its
  // value misses, and two names that are not there.
  std::map<std::string, std::string> want;  // point → kind
  std::string list = "point,type,min,max\n";
  std::string good = "point,type\n";
  std::string numeric, mismatched;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const json& iccp = values[i]["iccp"];
    const std::string type = iccp["type"];
    const json quality = iccp.value("quality", json::object());
    const bool goodQuality = quality.value("validity", "good") == "good";  // none: nothing to fault
    if (goodQuality && iccp["value"].is_number() && numeric.empty()) {
      numeric = points[i];
      list += points[i] + "," + type + "," + std::to_string(iccp["value"].get<double>() + 1000) + ",\n";
      want[points[i]] = "out-of-range";
      continue;
    }
    if (mismatched.empty()) {
      mismatched = points[i];
      list += points[i] + "," + (type == "RealQ" ? "StateQ" : "RealQ") + ",,\n";
      want[points[i]] = "type-mismatch";
      continue;
    }
    list += points[i] + "," + type + ",,\n";
    want[points[i]] = goodQuality ? "ok" : "bad-quality";
    if (goodQuality) good += points[i] + "," + type + "\n";
  }
  ASSERT_FALSE(numeric.empty()) << "no analog point of good quality in " << read.out;
  list += "ICC1/No_Such_Point,,,\nNOPE/Line_MW,RealQ,,\n";
  want["ICC1/No_Such_Point"] = want["NOPE/Line_MW"] = "missing";
  const std::string file = writeTestFile("points.csv", list);

  auto r = runTrelvik(sim.port, {"check", "-points", file, "-json"});
  EXPECT_EQ(r.status, 1) << r.err;
  const json j = parse(r.out);
  ASSERT_EQ(j["results"].size(), want.size()) << r.out;
  std::map<std::string, std::size_t> counted;
  for (const auto& res : j["results"]) {
    const std::string point = res["point"];
    EXPECT_EQ(res["kind"], want[point]) << res;
    counted[res["kind"].get<std::string>()]++;
    if (res["kind"] == "ok") {
      EXPECT_TRUE(res["found"].is_string() && res["value"].is_string()) << res;
      EXPECT_TRUE(res["quality"].is_null() || res["quality"] == "good") << res;
    }
  }
  EXPECT_EQ(j["summary"]["points"], want.size());
  for (const char* kind : {"ok", "missing", "type-mismatch", "bad-quality", "out-of-range", "unreadable"})
    EXPECT_EQ(j["summary"][kind], counted[kind]) << kind;
  EXPECT_EQ(counted["missing"], 2u);
  EXPECT_TRUE(j["summary"]["seconds"].is_number());

  auto text = runTrelvik(sim.port, {"check", "-points", file});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.out.starts_with("POINT")) << text.out;
  EXPECT_NE(text.out.find(numeric), std::string::npos);
  EXPECT_NE(text.out.find(" 2 missing,"), std::string::npos) << text.out;

  if (good != "point,type\n") {
    auto ok = runTrelvik(sim.port, {"check", "-points", writeTestFile("good.csv", good)});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  }
}

TEST(CliCheck, TwoThousandPointsOverALongLink) {
  // 50 ms for every answer: the checkout's reads overlap, so it takes a few round trips, not
  // one per point. The time is printed; the bound only keeps a hang from going unnoticed.
  sim::Options o = Sim::options();
  o.changeRate = 0;
  o.pointsPerDomain = 1000;
  o.latencyMs = 50;
  Sim sim(o);
  std::string list = "point\n";
  std::size_t n = 0;
  for (const char* domain : {"ICC1", "ICC2"}) {
    for (const auto& p : indicationPoints(sim.port, domain)) {
      list += p + "\n";
      ++n;
    }
  }
  ASSERT_EQ(n, 2000u);
  const std::string file = writeTestFile("2000.csv", list);

  const auto start = std::chrono::steady_clock::now();
  auto r = runTrelvik(sim.port, {"check", "-points", file, "-json"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_NE(r.status, -1) << "the checkout did not end within a minute";
  const json j = parse(r.out);
  EXPECT_EQ(j["summary"]["points"], 2000u);
  EXPECT_EQ(j["summary"]["missing"], 0u);
  EXPECT_EQ(j["summary"]["unreadable"], 0u) << r.err;
  std::printf("checkout of 2000 points at 50 ms latency: %lld ms for the whole command, %.3f s by its summary\n",
              static_cast<long long>(ms.count()), j["summary"]["seconds"].get<double>());
}

TEST(CliExport, WholeModelAsOneDocument) {
  sim::Options o = Sim::options();
  o.pointsPerDomain = 5;
  Sim sim(o);
  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "model.json").string();
  auto r = runTrelvik(sim.port, {"export", "-o", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  std::stringstream ss;
  {
    std::ifstream in(file);
    ss << in.rdbuf();
  }
  json j = parse(ss.str());
  // The model names the peer's plant: readable by its owner only.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // An existing file is refused before anything is dialled, unless -overwrite is given.
  const auto accepted = sim.server.Stats().accepted.load();
  auto refused = runTrelvik(sim.port, {"export", "-o", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "trelvik: export: " + file + " already exists (add -overwrite to replace it)\n");
  EXPECT_EQ(sim.server.Stats().accepted.load(), accepted);
  EXPECT_EQ(ss.str().size(), std::filesystem::file_size(file));
  auto replaced = runTrelvik(sim.port, {"-overwrite", "export", "-o", file});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(parse(std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}))["domains"].size(), 2u);
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(j["identity"]["vendor"].get<std::string>().empty());
  ASSERT_EQ(j["domains"].size(), 2u);
  const json& d = j["domains"][0];
  EXPECT_EQ(d["name"], "ICC1");
  std::map<std::string, json> byName;
  for (const auto& v : d["variables"]) byName[v["name"].get<std::string>()] = v;
  ASSERT_TRUE(byName.contains("Setpoint_AGC_MW"));
  EXPECT_EQ(byName["Setpoint_AGC_MW"]["class"], "control");
  EXPECT_EQ(byName["Setpoint_AGC_MW"]["type"]["type"], "FloatingPoint");
  EXPECT_EQ(byName["DSTrans1"]["class"], "transferSet");
  EXPECT_EQ(byName["DSTrans1"]["type"]["type"], "Structure");
  EXPECT_FALSE(byName["DSTrans1"]["type"]["components"].empty());
  EXPECT_EQ(byName["Transfer_Set_Name"]["class"], "system");
  bool members = false;
  for (const auto& ds : d["datasets"]) members = members || !ds["members"].empty();
  EXPECT_TRUE(members) << d["datasets"];
  EXPECT_FALSE(j["vmd"]["variables"].empty());
  for (const auto& v : j["vmd"]["variables"]) EXPECT_FALSE(v.contains("typeError")) << v;

  // Without -o the document goes to standard output, the same as in the file.
  auto again = runTrelvik(sim.port, {"export"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(parse(again.out)["domains"][0]["variables"], d["variables"]);
}

TEST(CliExport, SeveralHundredVariablesOverALongLink) {
  // 50 ms for every answer: the type and member queries overlap up to the limit the server
  // agreed to, so the export takes the listings' pages plus one round per that many queries, not
  // one round trip per variable. The time and its ratio to that floor are printed; the bound is
  // only half of what one query at a time would take. The document is the one a link without
  // latency gives, refused queries (a VMD variable, a domain's, a data set) in their places and
  // named on standard error in the document's order.
  constexpr int kLatencyMs = 50;
  sim::Options o = Sim::options();
  o.changeRate = 0;
  o.pointsPerDomain = 150;
  o.refuseQueries = {"ICC2/Setpoint_AGC_MW", "ICC1/DS_Analogs", "Bilateral_Table_Count"};
  Sim plain(o);
  o.latencyMs = kLatencyMs;
  Sim slow(o);

  auto want = runTrelvik(plain.port, {"export"});
  ASSERT_EQ(want.status, 1) << want.err;
  const json doc = parse(want.out);
  const auto find = [](const json& list, const std::string& name) {
    for (const auto& e : list) {
      if (e["name"] == name) return e;
    }
    return json();
  };
  const json refusedVar = find(doc["vmd"]["variables"], "Bilateral_Table_Count");
  EXPECT_TRUE(refusedVar["type"].is_null()) << refusedVar;
  EXPECT_NE(refusedVar.value("typeError", ""), "") << refusedVar;
  ASSERT_EQ(doc["domains"].size(), 2u);
  const json refusedControl = find(doc["domains"][1]["variables"], "Setpoint_AGC_MW");
  EXPECT_EQ(refusedControl["class"], "control");
  EXPECT_TRUE(refusedControl["type"].is_null()) << refusedControl;
  EXPECT_NE(refusedControl.value("typeError", ""), "") << refusedControl;
  EXPECT_EQ(find(doc["domains"][0]["variables"], "Setpoint_AGC_MW")["type"]["type"], "FloatingPoint");
  const json refusedSet = find(doc["domains"][0]["datasets"], "ICC1/DS_Analogs");
  EXPECT_FALSE(refusedSet.contains("members")) << refusedSet;
  EXPECT_NE(refusedSet.value("membersError", ""), "") << refusedSet;
  std::size_t at = 0;
  for (const char* line :
       {"trelvik: GetVariableType Bilateral_Table_Count: ", "trelvik: GetVariableType ICC2/Setpoint_AGC_MW: ",
        "trelvik: GetDataSetMembers ICC1/DS_Analogs: "}) {
    const auto found = want.err.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << want.err;
    if (found != std::string::npos) at = found;
  }

  std::size_t inFlight = 0;
  {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    auto cl = tase2::Client::NewClient(*ep);
    ASSERT_TRUE(ep->Connect("127.0.0.1", slow.port).has_value());
    inFlight = static_cast<std::size_t>(tase2::NegotiatedReadPlan(*cl).inFlight);
    cl->Close();
  }
  ASSERT_GT(inFlight, 1u);

  // The round trips that cannot overlap: CR/CC, the association, the identity, every page of
  // every listing, the rounds of queries, the Conclude and the release.
  const auto pages = [&](std::size_t names) {
    const auto size = static_cast<std::size_t>(o.pageSize);
    return std::max<std::size_t>(1, (names + size - 1) / size);
  };
  std::size_t queries = doc["vmd"]["variables"].size() + doc["vmd"]["datasets"].size();
  std::size_t listings = pages(doc["vmd"]["variables"].size()) + pages(doc["vmd"]["datasets"].size()) +
                         pages(doc["domains"].size());
  for (const auto& d : doc["domains"]) {
    queries += d["variables"].size() + d["datasets"].size();
    listings += pages(d["variables"].size()) + pages(d["datasets"].size());
  }
  ASSERT_GE(queries, 300u);
  const std::size_t rounds = 5 + listings + (queries + inFlight - 1) / inFlight;
  const auto floor = std::chrono::milliseconds(rounds * kLatencyMs);
  const auto oneAtATime = std::chrono::milliseconds(queries * kLatencyMs);

  const auto start = std::chrono::steady_clock::now();
  auto r = runTrelvik(slow.port, {"export"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_NE(r.status, -1) << "the export did not end within a minute";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, want.err);
  EXPECT_EQ(parse(r.out), doc);
  EXPECT_LT(ms, oneAtATime / 2) << "the queries did not overlap";
  std::printf("export of %zu queries at %d ms latency, %zu in flight: %lld ms; floor %zu round trips = %lld ms, "
              "ratio %.2f (one at a time: at least %lld ms)\n",
              queries, kLatencyMs, inFlight, static_cast<long long>(ms.count()), rounds,
              static_cast<long long>(floor.count()), static_cast<double>(ms.count()) / floor.count(),
              static_cast<long long>(oneAtATime.count()));
}

// The watch must leave no transfer set running whichever way it ends. The simulator counts the
// associations that ended with a slot still started; the first case shows the count sees it.
TEST(CliWatch, StopsTheTransferSetOnCountAndOnSIGTERM) {
  Sim sim;
  {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    auto cl = tase2::Client::NewClient(*ep);
    ASSERT_TRUE(ep->Connect("127.0.0.1", sim.port).has_value());
    ASSERT_TRUE(cl->ConfigureDSTransferSet("ICC1", "DSTrans2", "ICC1", "DS_Analogs", 1, 0, 0, false, false,
                                           tase2::DSCondition{1})
                    .has_value());
    ASSERT_TRUE(cl->StartDSTransferSet("ICC1", "DSTrans2").has_value());
    cl->Close();
  }
  ASSERT_TRUE(sim.waitClosed(1));
  ASSERT_EQ(sim.server.Stats().leftRunning.load(), 1u);

  const std::vector<std::string> watch{"-port",    std::to_string(sim.port), "watch", "-dsts", "ICC1/DSTrans1",
                                       "-dataset", "ICC1/DS_Analogs",        "-interval", "1", "-json"};
  {
    std::vector<std::string> args = watch;
    args.insert(args.end(), {"-count", "3"});
    Child c(args);
    ASSERT_EQ(c.wait(), 0) << c.err();
    std::istringstream lines(c.out());
    std::string line;
    std::vector<json> reports;
    while (std::getline(lines, line)) reports.push_back(parse(line));
    ASSERT_EQ(reports.size(), 3u) << c.out();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(reports[i].dump());
      EXPECT_EQ(reports[i]["seq"], i + 1);
      EXPECT_TRUE(reports[i]["received"].get<std::string>().ends_with("Z"));
      ASSERT_FALSE(reports[i]["values"].empty());
      // The header, in named fields: the simulator stamps seconds since 1970 and detects
      // integrity first, then intervals.
      EXPECT_EQ(reports[i]["transferSet"], "DSTrans1");
      EXPECT_EQ(reports[i]["transferSetDomain"], "ICC1");
      const json& conditions = reports[i]["conditions"];
      ASSERT_TRUE(conditions.is_array());
      EXPECT_NE(std::find(conditions.begin(), conditions.end(), i == 0 ? "Integrity" : "Interval"), conditions.end());
      EXPECT_EQ(reports[i]["eventCode"], 0);
      ASSERT_TRUE(reports[i]["serverTime"].is_string());
      EXPECT_TRUE(reports[i]["serverTime"].get<std::string>().ends_with("Z"));
      EXPECT_EQ(reports[i]["serverTime"].get<std::string>().substr(0, 10),
                reports[i]["received"].get<std::string>().substr(0, 10));
      ASSERT_TRUE(reports[i]["ageMs"].is_number_integer());
      EXPECT_LT(std::abs(reports[i]["ageMs"].get<long long>()), 60'000);
    }
    bool member = false;
    for (const auto& v : reports[0]["values"]) {
      if (v["domain"] == "ICC1" && v["iccp"].is_object()) member = true;
    }
    EXPECT_TRUE(member) << reports[0];
  }
  ASSERT_TRUE(sim.waitClosed(2));
  EXPECT_EQ(sim.server.Stats().leftRunning.load(), 1u);

  // Termination and Ctrl-C, in human text this time.
  std::uint64_t ended = 2;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> args = watch;
    args.pop_back();
    Child c(args);
    ASSERT_TRUE(c.pumpUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s))
        << c.err();
    EXPECT_TRUE(c.out().starts_with("#1 ")) << c.out();
    c.signal(sig);
    EXPECT_EQ(c.wait(), 0) << c.err();
    ASSERT_TRUE(sim.waitClosed(++ended));
    EXPECT_EQ(sim.server.Stats().leftRunning.load(), 1u);
  }
}

// Every command ends its session in order: the simulator counts each association released,
// none aborted, and the watch's transfer set stopped before the release.
TEST(CliRelease, EveryCommandEndsWithARelease) {
  Sim sim;
  const std::vector<std::vector<std::string>> commands = {
      {"browse"},
      {"browse", "-domain", "ICC1", "-json"},
      {"read", "ICC1/Setpoint_AGC_MW"},
      {"read", "ICC1/No_Such_Point"},  // a failed command too
      {"write", "ICC1/Setpoint_AGC_MW", "250"},
      {"export"},
      {"watch", "-dsts", "ICC1/DSTrans1", "-dataset", "ICC1/DS_Analogs", "-interval", "1", "-count", "1"},
  };
  std::uint64_t n = 0;
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd[0] + " " + (cmd.size() > 1 ? cmd[1] : ""));
    auto r = runTrelvik(sim.port, cmd);
    EXPECT_NE(r.status, -1) << r.err;
    ASSERT_TRUE(sim.waitClosed(++n));
    EXPECT_EQ(sim.server.Released(), n);
    EXPECT_EQ(sim.server.Aborted(), 0u);
    EXPECT_EQ(sim.server.Stats().concluded.load(), n);
  }
  EXPECT_EQ(sim.server.Stats().leftRunning.load(), 0u);
}

// SIGINT or SIGTERM while a command waits for an answer that never comes: the session is still
// released (the server answers the conclude and the release, only not the read), and the command
// ends long before its answer's time-out of thirty seconds.
TEST(CliRelease, SignalDuringACommandReleases) {
  sim::Options o = Sim::options();
  auto fault = sim::ParseFault("never@request:1");
  ASSERT_TRUE(fault.has_value());
  o.fault = *fault;
  Sim sim(o);
  std::uint64_t n = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Child c({"-port", std::to_string(sim.port), "read", "ICC1/Setpoint_AGC_MW"});
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (sim.server.Stats().requests.load() <= n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(sim.server.Stats().requests.load(), n);
    c.signal(sig);
    EXPECT_EQ(c.wait(20s), 1) << c.err();
    ASSERT_TRUE(sim.waitClosed(++n));
    EXPECT_EQ(sim.server.Released(), n);
    EXPECT_EQ(sim.server.Aborted(), 0u);
  }
}

TEST(CliWatch, ServerGoingAwayEndsWithConnectionStatus) {
  auto sim = std::make_unique<Sim>();
  Child c({"-port", std::to_string(sim->port), "watch", "-dsts", "ICC1/DSTrans1", "-dataset", "ICC1/DS_Analogs"});
  ASSERT_TRUE(c.pumpUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s))
      << c.err();
  sim.reset();
  EXPECT_EQ(c.wait(), 3) << c.err();
  EXPECT_NE(c.err().find("Connection lost"), std::string::npos) << c.err();
}

// The slot named with -dsts is taken only when the server hands out none, and the user is told.
// A critical watch has each report acknowledged.
TEST(CliWatch, TransferSetFromTheServerElseTheNamedSlot) {
  const struct {
    const char* name;
    bool nextVariable;
    const char* slot;  // the reports' transfer set
    const char* err;   // on standard error; "" for nothing
  } cases[] = {
      {"assigned by the server", true, "DSTrans1", ""},
      {"server without Next_DSTransfer_Set", false, "DSTrans3",
       "trelvik: Next_DSTransfer_Set of ICC1: ReadDataValue: server returned error: object-non-existent (10); "
       "using ICC1/DSTrans3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options o = Sim::options();
    o.nextTransferSet = c.nextVariable;
    Sim sim(o);
    auto r = runTrelvik(sim.port, {"watch", "-dsts", "ICC1/DSTrans3", "-dataset", "ICC1/DS_Analogs", "-interval", "1",
                                   "-count", "2", "-critical", "-json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      EXPECT_EQ(parse(line)["transferSet"], c.slot) << line;
      ++n;
    }
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(sim.waitClosed(1));
    EXPECT_EQ(sim.server.Released(), 1u);
    EXPECT_EQ(sim.server.Stats().leftRunning.load(), 0u);
    EXPECT_GE(sim.server.GetModel().ReportAcks(), 2u);
  }
}

TEST(CliWatch, RefusedActivationFails) {
  Sim sim;
  auto r = runTrelvik(sim.port, {"watch", "-dsts", "ICC1/DSTrans1", "-dataset", "ICC1/No_Such_Set", "-count", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Activate failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// Octets of a fixture an independent MMS server sent.
core::Bytes fixture(const std::string& name) {
  const auto path = std::filesystem::path(TRELVIK_MMS_FIXTURES) / name;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << "fixture not found: " << path;
  return core::hex(ss.str());
}

// Names of such a server carry "$" between their parts; they go out and come back unchanged.
TEST(CliRead, DollarNamesOfAnIndependentServer) {
  auto decoded = mms::DecodeMMSPDU(fixture("read-structure-response.hex"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(std::holds_alternative<mms::ConfirmedResponsePDU>(*decoded));
  const auto answer = std::get<mms::ConfirmedResponsePDU>(*decoded);
  testpeer::MMSPeer peer([&](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    if (req.Service && req.Service->Read) {
      auto a = answer;
      a.InvokeID = req.InvokeID;
      return {a};
    }
    return {testpeer::NameListAnswer(req.InvokeID, {}, false)};  // no data sets
  });
  const std::string name = "simpleIOGenericIO/GGIO1$MX$AnIn1";
  auto r = runTrelvik(peer.Port(), {"read", name, "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = parse(r.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], name);
  EXPECT_EQ(j[0]["domain"], "simpleIOGenericIO");
  EXPECT_EQ(j[0]["item"], "GGIO1$MX$AnIn1");
  EXPECT_EQ(j[0]["raw"]["type"], "Structure");
  EXPECT_EQ(j[0]["raw"]["components"][0]["components"][0]["type"], "FloatingPoint") << r.out;

  bool sent = false;
  for (const auto& req : peer.Requests()) {
    if (!req.Service || !req.Service->Read || !req.Service->Read->VariableAccessSpecification) continue;
    const auto& vars = req.Service->Read->VariableAccessSpecification->ListOfVariable;
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].Name, (mms::ObjectRef{"simpleIOGenericIO", "GGIO1$MX$AnIn1"}));
    sent = true;
  }
  EXPECT_TRUE(sent);
}

#ifdef TRELVIK_HAVE_TLS
// Headless commands over TLS; a key file others may read is refused before any connection, and
// a server whose CA is not trusted ends the command with the reason.
TEST(CliTls, ReadOverTlsAndRefusals) {
  testpki::Pki pki;
  auto ca = pki.ca("Test CA");
  pki.write("ca", ca);
  pki.write("server", pki.issue("sim", ca, {"IP:127.0.0.1"}));
  pki.write("client", pki.issue("operator", ca, {}));
  sim::Options o = Sim::options();
  o.tls = {true, pki.path("ca.pem"), pki.path("server.pem"), pki.path("server.key")};
  Sim sim(o);
  const std::vector<std::string> tls = {"-tls",      "-host",           "127.0.0.1", "-tls-cert",
                                        pki.path("client.pem"), "-tls-key", pki.path("client.key")};
  auto withTls = [&](std::vector<std::string> extra) {
    auto args = tls;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"read", "ICC1/Setpoint_AGC_MW", "-json"});
    return runTrelvik(sim.port, args);
  };
  auto ok = withTls({"-tls-ca", pki.path("ca.pem")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(parse(ok.out)[0]["name"], "ICC1/Setpoint_AGC_MW") << ok.out;

  auto untrusted = withTls({});  // the system's CAs do not know the test CA
  EXPECT_EQ(untrusted.status, 3);
  EXPECT_NE(untrusted.err.find("unknown CA"), std::string::npos) << untrusted.err;

  ASSERT_EQ(::chmod(pki.path("client.key").c_str(), 0644), 0);
  auto open = withTls({"-tls-ca", pki.path("ca.pem")});
  EXPECT_EQ(open.status, 2);
  EXPECT_NE(open.err.find("is readable by others (mode 0644)"), std::string::npos) << open.err;
  EXPECT_EQ(sim.server.Stats().associations.load(), 1u);  // the refused key never reached the server

  // TLS files without -tls would have run the association in the clear.
  auto plain = runTrelvik(sim.port, {"-host", "127.0.0.1", "-tls-ca", pki.path("ca.pem"), "read", "ICC1/Setpoint_AGC_MW"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "-tls-ca is given but TLS is off: add -tls\n");
  EXPECT_EQ(sim.server.Stats().associations.load(), 1u);
}
#else
// A build without TLS says so for the TLS flags of both programs, before doing anything else.
TEST(CliTls, BuildWithoutTlsSaysSo) {
  auto r = runTrelvik(1, {"-tls", "read", "ICC1/X"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "-tls: TLS is not available in this build\n");
  for (const char* flag : {"-tls-cert", "-tls-ca"}) {
    Child c({"-port", "0", flag, "x.pem", "-tls-key", "x.key"}, "trelvik-sim");
    EXPECT_EQ(c.wait(), 2) << c.err();
    EXPECT_EQ(c.err(), core::strf("trelvik-sim: %s: TLS is not available in this build\n", flag));
  }
}
#endif

}  // namespace

namespace {

// The protocol log of whole sessions (connect, associate, read, write, release), at info and at
// debug: every step in order with its values, hex dumps only at debug, the password never.
TEST(CliLog, WholeSessionStepByStep) {
  const std::string password = "Pw-7e1f9c0ab";
  sim::Options o = Sim::options();
  o.password = password;
  Sim sim(o);
  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-plog-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string pwFile = (dir / "pw").string();
  std::ofstream(pwFile) << password << "\n";
  std::filesystem::permissions(pwFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The steps of one session, in the order they must appear.
  const std::vector<std::string> steps = {
      "[TCP] connected to 127.0.0.1:" + std::to_string(sim.port) + " from 127.0.0.1:",
      "[TRANSPORT] sent CR: class 0, TPDU size 65531 octets (parameter 16)",
      "[TRANSPORT] received CC: TPDU size",
      "[ACSE] sent association request (CONNECT with AARQ",
      "calling AP title 1.1.999.2, AE qualifier 12; called AP title 1.1.999.1, AE qualifier 12",
      "password sent (ACSE authentication, password-1); MMS initiate proposed: max PDU 65000 octets",
      "[ACSE] received association answer (ACCEPT with AARE): accepted (result 0)",
      "[MMS] initiate agreed: max PDU ",
      "[MMS] sent read request #",
      ": ICC1/Setpoint_AGC_MW",
      "[MMS] received read response #",
      "1 result, all read",
      "[MMS] sent conclude request",
      "[MMS] received conclude response: agreed",
      "association released",
      // The second command, a write, appended to the same file.
      "[TCP] connected to 127.0.0.1:",
      "[MMS] sent write request #",
      "ICC1/Setpoint_AGC_MW = 251.5",
      "[MMS] received write response #",
      ": success",
      "association released",
  };
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    const std::string log = (dir / (std::string(level) + ".log")).string();
    const std::vector<std::string> common = {"-log", log, "-log-level", level, "-password-file", pwFile};
    auto args = common;
    args.insert(args.end(), {"read", "ICC1/Setpoint_AGC_MW"});
    auto r = runTrelvik(sim.port, args);
    ASSERT_EQ(r.status, 0) << r.err;
    args = common;
    args.insert(args.end(), {"write", "ICC1/Setpoint_AGC_MW", "251.5"});
    r = runTrelvik(sim.port, args);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string text = slurp(log);
    std::size_t at = 0;
    for (const std::string& step : steps) {
      const std::size_t found = text.find(step, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << text;
      at = found + step.size();
    }
    // Every line carries its time to the millisecond.
    std::istringstream lines(text);
    const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // The password: neither as text nor as the hex of its octets.
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(core::hexSpaced(core::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                       password.size()))),
              std::string::npos);
    const bool dumps = text.find("[TRANSPORT] sent unit of ") != std::string::npos;
    EXPECT_EQ(dumps, std::string(level) == "debug");
    if (std::string(level) == "debug") {
      // The masked password stands in the dump of the association request.
      EXPECT_NE(text.find(core::hexSpaced(core::Bytes(password.size(), '*'))), std::string::npos);
      EXPECT_NE(text.find("[TRANSPORT] sent CR: 03 00 00"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Writes from the command line go into the audit journal with the value before, the value sent
// and the result, a refused one too; the journal is appended to and private.
TEST(CliAudit, WritesJournalledDoneAndFailed) {
  Sim sim;
  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-audit-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string journal = (dir / "audit.jsonl").string();
  auto ok = runTrelvik(sim.port, {"-audit", journal, "write", "ICC1/Setpoint_AGC_MW", "-type", "float", "251.5"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto bad = runTrelvik(sim.port, {"-audit", journal, "write", "ICC1/Setpoint_No_Such", "-type", "float", "1"});
  EXPECT_EQ(bad.status, 1);
  auto watch = runTrelvik(sim.port, {"-audit", journal, "watch", "-dsts", "ICC1/DSTrans1", "-dataset",
                                     "ICC1/DS_Analogs", "-interval", "1", "-count", "1"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  std::vector<json> entries;
  {
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) entries.push_back(parse(line));
  }
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["action"], "write");
  EXPECT_EQ(entries[0]["point"], "ICC1/Setpoint_AGC_MW");
  EXPECT_EQ(entries[0]["server"]["address"], "127.0.0.1:" + std::to_string(sim.port));
  EXPECT_EQ(entries[0]["server"]["apTitle"], "1.1.999.1");
  EXPECT_EQ(entries[0]["before"]["type"], "FloatingPoint");
  EXPECT_EQ(entries[0]["sent"]["value"], 251.5);
  EXPECT_EQ(entries[0]["result"], "done");
  EXPECT_EQ(entries[1]["point"], "ICC1/Setpoint_No_Such");
  EXPECT_TRUE(entries[1]["before"].is_null());
  EXPECT_FALSE(entries[1]["beforeError"].get<std::string>().empty());
  EXPECT_EQ(entries[1]["result"], "failed");
  EXPECT_FALSE(entries[1]["error"].get<std::string>().empty());
  // The watch's transfer set: started (the one the server handed out) and stopped.
  EXPECT_EQ(entries[2]["action"], "transfer-set-start");
  EXPECT_EQ(entries[2]["result"], "done");
  EXPECT_NE(entries[2]["detail"].get<std::string>().find("data set ICC1/DS_Analogs"), std::string::npos);
  EXPECT_EQ(entries[3]["action"], "transfer-set-stop");
  EXPECT_EQ(entries[3]["point"], entries[2]["point"]);
  EXPECT_EQ(entries[3]["result"], "done");
  EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A journal that cannot be opened stops the start: nothing is dialled.
  const auto accepted = sim.server.Stats().accepted.load();
  auto cannot = runTrelvik(sim.port, {"-audit", (dir / "no" / "a.jsonl").string(), "write", "ICC1/Setpoint_AGC_MW",
                                      "1"});
  EXPECT_EQ(cannot.status, 1);
  EXPECT_EQ(cannot.err.rfind("audit journal: open ", 0), 0u) << cannot.err;
  EXPECT_EQ(sim.server.Stats().accepted.load(), accepted);
  std::filesystem::remove_all(dir);
}

// ---- Information messages ------------------------------------------------------------------

sim::Options messagesOptions() {
  sim::Options o = Sim::options();
  o.messagesMs = 50;
  return o;
}

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(parse(line));
  return out;
}

// The messages command leaves no information messages enabled however it ends. The simulator
// counts the associations that ended with them enabled; the first case shows the count sees it.
TEST(CliMessages, TwoAsJSONAndLeftDisabled) {
  Sim sim(messagesOptions());
  {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    auto cl = tase2::Client::NewClient(*ep);
    ASSERT_TRUE(ep->Connect("127.0.0.1", sim.port).has_value());
    ASSERT_TRUE(cl->EnableInfoMessages("ICC2").has_value());
    cl->Close();
  }
  ASSERT_TRUE(sim.waitClosed(1));
  ASSERT_EQ(sim.server.Stats().messagesLeftEnabled.load(), 1u);

  const std::string journal = writeTestFile("messages-audit.jsonl", "");
  auto r = runTrelvik(sim.port, {"-audit", journal, "messages", "-count", "2", "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto messages = jsonLines(r.out);
  ASSERT_EQ(messages.size(), 2u) << r.out;
  const auto& texts = sim::InfoMessages::Texts();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].dump());
    EXPECT_EQ(messages[i]["seq"], i + 1);
    EXPECT_TRUE(messages[i]["received"].get<std::string>().ends_with("Z"));
    // Found in the first domain (the simulator has none in the VMD).
    EXPECT_EQ(messages[i]["domain"], "ICC1");
    EXPECT_EQ(messages[i]["infoReference"], 1);
    EXPECT_EQ(messages[i]["messageId"], i + 1);
    EXPECT_EQ(messages[i]["text"], texts[i]);
    EXPECT_EQ(messages[i]["size"], texts[i].size());
    EXPECT_FALSE(messages[i].contains("octets"));
  }
  ASSERT_TRUE(sim.waitClosed(2));
  EXPECT_EQ(sim.server.Stats().messagesLeftEnabled.load(), 1u);
  EXPECT_EQ(sim.server.Released(), 1u);
  EXPECT_GE(sim.server.Stats().infoMessages.load(), 2u);

  // Enabling and disabling are control actions: both in the journal.
  std::vector<json> entries;
  {
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) entries.push_back(parse(line));
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["action"], "info-messages-enable");
  EXPECT_EQ(entries[1]["action"], "info-messages-disable");
  for (const json& e : entries) {
    EXPECT_EQ(e["point"], "ICC1/IM_Transfer_Set");
    EXPECT_EQ(e["result"], "done");
  }

  std::uint64_t ended = 2;
  // The text that is not UTF-8 (the simulator's fifth) comes with its octets beside it.
  auto five = runTrelvik(sim.port, {"messages", "-domain", "ICC2", "-count", "5", "-json"});
  ASSERT_EQ(five.status, 0) << five.err;
  const auto all = jsonLines(five.out);
  ASSERT_EQ(all.size(), 5u) << five.out;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(all[i].contains("octets")) << all[i];
  const std::string& latin1 = texts[4];
  EXPECT_EQ(all[4]["octets"], core::hexString(std::span(reinterpret_cast<const std::uint8_t*>(latin1.data()), latin1.size())));
  EXPECT_NE(all[4]["text"].get<std::string>().find("S\xef\xbf\xbd" "d"), std::string::npos) << all[4];
  ended += 1;

  // Termination and Ctrl-C, in text this time: the third text has control characters, which
  // come escaped.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child c({"-port", std::to_string(sim.port), "messages", "-domain", "ICC2"});
    ASSERT_TRUE(c.pumpUntil([](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 3; }, 30s))
        << c.err();
    c.signal(sig);
    EXPECT_EQ(c.wait(), 0) << c.err();
    const std::string out = c.out();
    EXPECT_TRUE(out.starts_with("#1 ")) << out;
    EXPECT_NE(out.find(" ICC2 ref=2 local=1 id=1 size=48 \"Shift change at 18:00: control desk B takes over\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"ALARM\\x07 line 7 overload\\r\\nacknowledge by phone\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    ASSERT_TRUE(sim.waitClosed(++ended));
    EXPECT_EQ(sim.server.Stats().messagesLeftEnabled.load(), 1u);
  }
}

TEST(CliMessages, RefusedAndUsage) {
  Sim plain;  // no IM_Transfer_Set
  Sim messages(messagesOptions());
  const struct {
    const char* name;
    int port;
    std::vector<std::string> args;
    int status;
    const char* err;  // the start of standard error
  } cases[] = {
      {"nowhere to be found", plain.port, {"messages"}, 1,
       "trelvik: messages: the server lists no IM_Transfer_Set, in the VMD or in a domain\n"},
      {"enable refused", plain.port, {"messages", "-domain", "ICC1"}, 1,
       "trelvik: Enable failed: enabling information messages in ICC1: WriteDataValue: server denied the write: "
       "object-non-existent (10)\n"},
      {"a count that is no number", messages.port, {"messages", "-count", "x"}, 2,
       "trelvik: messages: -count must be a whole number\n"},
      {"an argument", messages.port, {"messages", "ICC1"}, 2, "trelvik: messages: unexpected argument ICC1\n"},
      {"no server", 1, {"messages"}, 3, "trelvik: Connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTrelvik(c.port, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
