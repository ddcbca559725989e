// Evidence of a session: a whole session captured to pcap and read back by tshark with every
// service decoded and nothing malformed, the decoded JSON record of the same session, neither
// holding the password, a capture that survives the process being killed, files refused at
// start-up, and a record played back by trelvik-sim -replay into a second watch.
#include "trelvik/evidence.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "mms/mms_types.h"
#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "term/text.h"
#include "trelvik/fake_server.h"
#include "trelvik/fake_server_impl.h"
#include "trelvik/model.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using trelvik::testing::Child;

// The process id in the name keeps test processes that run at the same time from sharing a file.
std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("trelvik-evidence-" + std::to_string(::getpid()) + "-" + name);
}

// Reads in binary so that captures come back byte for byte. A file that cannot be opened gives an
// empty string and no error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell returns a non-zero status when the program is not found. Tests use this to skip only
// their dissecting part, after the checks that need no tshark.
bool haveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

struct shellResult {
  // Stays -1 if the command could not be started, and is set to -1 if the shell did not exit
  // normally, so a check for 0 covers these cases too.
  int status = -1;
  std::string out;
};

// A command's standard output (standard error joined when asked) and exit status.
shellResult shell(const std::string& cmd) {
  shellResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output has been read to its end by now, so pclose only has to collect the exit status.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// tshark over a capture, with the simulator's port dissected as TPKT; its warnings (running as
// root, ...) go to standard error, which is kept only when asked for.
shellResult tshark(const std::filesystem::path& file, int port, const std::string& args, bool withErrors = false) {
  // Simulators listen on a port chosen at start-up, so tshark must be told to treat it as TPKT.
  // The args are pasted into the shell line as they are, which is why callers quote their own
  // filters.
  return shell("tshark -r '" + file.string() + "' -d tcp.port==" + std::to_string(port) + ",tpkt " + args +
               (withErrors ? " 2>&1" : " 2>/dev/null"));
}

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a bad line into a discarded value. The test is marked
    // failed, but the value is still appended, so the result has one entry per line.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// Options shared by the simulators here: a log level of 0, and reports every 100 ms so that tests
// need not wait long for several.
sim::Options simOptions() {
  sim::Options o;
  o.logLevel = 0;
  o.reportIntervalMs = 100;
  return o;
}

// Looked for as raw bytes in both files; its length also sets how many asterisks the capture must
// show in its place.
constexpr const char* kPassword = "Pa55-w0rd-XYZZY";

// Runs one session that uses every service of interest, closes the files, then checks the JSON
// record line by line and lets tshark judge the capture. The expected names further down match the
// calls made here, so removing a call means removing its name too.
TEST(Evidence, WholeSessionInPcapAndRecord) {
  sim::Options o = simOptions();
  o.password = kPassword;
  sim::Simulator server(o);
  auto port = server.Start();
  ASSERT_TRUE(port.has_value());
  const auto pcapPath = tempPath("session.pcap"), recordPath = tempPath("session.jsonl");
  // The password goes to the sinks as well as to the endpoint, as the files must hold the
  // association request without it.
  auto sinks = trelvik::openEvidence(pcapPath, recordPath, true, kPassword);
  ASSERT_TRUE(sinks.has_value()) << sinks.error().text();
  {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    ep->SetAuthenticationPassword(kPassword);
    // Attached before Connect, so that the association request and its answer are recorded too.
    trelvik::attachEvidence(*ep, *sinks);
    auto cl = tase2::Client::NewClient(*ep);
    ASSERT_TRUE(ep->Connect("127.0.0.1", *port).has_value());
    // Browse, read, write.
    ASSERT_TRUE(cl->DiscoverIdentity().has_value());
    auto domains = cl->ListDomains();
    ASSERT_TRUE(domains.has_value());
    auto vars = cl->ListDomainVariables("ICC1");
    ASSERT_TRUE(vars.has_value() && !vars->empty());
    ASSERT_TRUE(cl->GetVariableType("ICC1", (*vars)[0]).has_value());
    ASSERT_TRUE(cl->ReadDataValue("ICC1", (*vars)[0]).has_value());
    // 330.25 is exact in a 32-bit float, so the record can later be compared with == without
    // rounding trouble.
    ASSERT_TRUE(cl->WriteDataValue("ICC1", "Setpoint_Voltage_kV", mms::NewFloat32Value(330.25f)).has_value());
    // A data set made, read and deleted.
    ASSERT_TRUE(cl->CreateDataSet("ICC1", "DS_Evidence", {{"ICC1", (*vars)[0]}}).has_value());
    ASSERT_TRUE(cl->GetDataSetMembers("ICC1/DS_Evidence").has_value());
    ASSERT_TRUE(cl->ReadDataSet("ICC1/DS_Evidence").has_value());
    ASSERT_TRUE(cl->DeleteDataSet("ICC1/DS_Evidence").has_value());
    // A transfer set with reports.
    std::atomic<int> reports{0};
    // The counter is atomic because the callback may run on another thread than the loop that
    // polls it.
    cl->OnDSTransferSetReport([&](const tase2::Report&, bool) { ++reports; });
    ASSERT_TRUE(cl->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "DS_Analogs", 1, 0, 0, false, false,
                                           tase2::DSCondition{1})
                    .has_value());
    ASSERT_TRUE(cl->StartDSTransferSet("ICC1", "DSTrans1").has_value());
    // The wait ends as soon as three reports are in; the 30 s are only used up when reports fail
    // to arrive.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (reports.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_GE(reports.load(), 3);
    ASSERT_TRUE(cl->StopDSTransferSet("ICC1", "DSTrans1").has_value());
    // The callback refers to the local counter, which is destroyed before the client, so it is
    // removed first.
    cl->OnDSTransferSetReport(nullptr);
    // The session ends in order: Conclude, then the ACSE release.
    EXPECT_TRUE(cl->Release().released);
  }
  server.Stop();
  // Client and endpoint ended with the scope above, so no traffic can still be written when the
  // sinks are dropped and the files are read.
  sinks = trelvik::evidenceSinks{};  // files closed

  // Neither file holds the password.
  EXPECT_EQ(readFile(pcapPath).find(kPassword), std::string::npos);
  EXPECT_EQ(readFile(recordPath).find(kPassword), std::string::npos);

  // The record: one object a line, decoded, timed to the microsecond.
  const auto lines = jsonLines(readFile(recordPath));
  ASSERT_FALSE(lines.empty());
  std::set<std::string> services;
  std::uint32_t lastSeq = 0;
  bool readAnswerWithICCP = false, writeWithValue = false, dataSetAnswer = false;
  // Invoke ids of the reads that named a data set. A response is tied to its request only by this
  // id, so the requests are noted here and looked up when the answers come by.
  std::set<int> dataSetReads;
  // Exactly six digits of fraction and a closing Z: UTC, to the microsecond.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l.value("time", ""), stamp)) << l;
    EXPECT_TRUE(l["dir"] == "sent" || l["dir"] == "received") << l;
    const std::string kind = l.value("kind", "");
    // Collected as "kind service" pairs such as "request Read", the form in which they are looked
    // up after the loop.
    services.insert(kind + " " + l.value("service", ""));
    if (kind == "request" || kind == "response") {
      EXPECT_TRUE(l.contains("invokeID")) << l;
    }
    if (kind == "request" && l.value("service", "") == "Read" && l.contains("dataSet"))
      dataSetReads.insert(l["invokeID"].get<int>());
    // A response without an invoke id gets -1, which is not expected among the noted ids.
    if (kind == "response" && dataSetReads.contains(l.value("invokeID", -1))) {
      // The answer to a data set read: values by position, no member guessed at.
      dataSetAnswer = true;
      EXPECT_FALSE(l["results"].empty()) << l;
      for (const auto& r : l["results"]) EXPECT_FALSE(r.contains("name")) << l;
    }
    if (kind == "report") {
      // Report numbers must run 1, 2, 3 and so on without a gap or repeat, as lastSeq starts at 0.
      // Its final value then also tells how many reports were recorded.
      EXPECT_EQ(l["seq"], lastSeq + 1) << l;
      lastSeq = l["seq"];
      EXPECT_FALSE(l["values"].empty()) << l;
      // The header in the fields watch -json uses.
      EXPECT_EQ(l["transferSet"], "DSTrans1") << l;
      EXPECT_EQ(l["transferSetDomain"], "ICC1") << l;
      EXPECT_TRUE(l["conditions"].is_array() && !l["conditions"].empty()) << l;
      EXPECT_TRUE(l["serverTime"].is_string() && l["ageMs"].is_number_integer()) << l;
      EXPECT_EQ(l["eventCode"], 0) << l;
    }
    // Looks for at least one single-variable read answer that carries the variable's full name and
    // a decoded ICCP value. The data set answers above must not have names.
    if (kind == "response" && l.value("service", "") == "Read" && l["results"].size() == 1 &&
        l["results"][0].value("name", "") == "ICC1/" + l["results"][0].value("item", "") &&
        l["results"][0].contains("iccp"))
      readAnswerWithICCP = true;
    // The written number and its target must appear together in the same request.
    if (kind == "request" && l.value("service", "") == "Write" && l["values"][0]["raw"]["value"] == 330.25 &&
        l["values"][0]["name"] == "ICC1/Setpoint_Voltage_kV")
      writeWithValue = true;
  }
  EXPECT_GE(lastSeq, 3u);
  EXPECT_TRUE(readAnswerWithICCP);
  EXPECT_TRUE(writeWithValue);
  EXPECT_TRUE(dataSetAnswer);
  for (const char* s : {"request GetNameList", "response GetNameList",
                        "request GetVariableAccessAttributes", "response GetVariableAccessAttributes", "request Read",
                        "response Read", "request Write", "response Write", "request DefineNamedVariableList",
                        "response DefineNamedVariableList", "request GetNamedVariableListAttributes",
                        "response GetNamedVariableListAttributes", "request DeleteNamedVariableList",
                        "response DeleteNamedVariableList", "report InformationReport",
                        "conclude ConcludeRequest", "conclude ConcludeResponse"})
    EXPECT_TRUE(services.contains(s)) << s;

  // The capture, dissected by tshark: every service, nothing malformed.
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  auto malformed = tshark(pcapPath, *port, "-Y _ws.malformed");
  // The filter prints only malformed packets, so empty output is the good result. The status is
  // checked as well, because a tshark that failed would also print nothing to standard output.
  EXPECT_EQ(malformed.status, 0) << malformed.out;
  EXPECT_EQ(malformed.out, "") << malformed.out;
  // Checksums as a receiver would check them: every one good.
  auto bad = tshark(pcapPath, *port,
                    "-o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE "
                    "-Y 'tcp.checksum.status != 1 || ip.checksum.status != 1'");
  // The filter selects each packet whose checksum status is not 1, meaning good. A packet left
  // unverified would therefore be listed as well, not just a wrong one.
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  auto verbose = tshark(pcapPath, *port, "-V");
  ASSERT_EQ(verbose.status, 0);

  for (std::string s : {"getNameList", "getVariableAccessAttributes", "read", "write",
                        "defineNamedVariableList", "getNamedVariableListAttributes", "deleteNamedVariableList"}) {
    // The " (" after the name closes it, so "read" or "write" cannot be satisfied by a longer
    // service name that begins the same way.
    EXPECT_NE(verbose.out.find("confirmedServiceRequest: " + s + " ("), std::string::npos) << s;
    EXPECT_NE(verbose.out.find("confirmedServiceResponse: " + s + " ("), std::string::npos) << s;
  }
  // The indentation and line ends in these strings are part of tshark's verbose layout, and tie
  // the match to a line of its own or to a field directly below its parent.
  for (const char* s : {"initiate-RequestPDU", "initiate-ResponsePDU", "    aarq\n", "    aare\n",
                        "unconfirmedService: informationReport (0)", "conclude-RequestPDU", "conclude-ResponsePDU",
                        "SPDU Type: FINISH (FN) SPDU (9)", "SPDU Type: DISCONNECT (DN) SPDU (10)",
                        "    rlrq\n        reason: normal (0)\n", "    rlre\n        reason: normal (0)\n"})
    EXPECT_NE(verbose.out.find(s), std::string::npos) << s;
  // The password's place in the association request, masked.
  EXPECT_NE(verbose.out.find("charstring: " + std::string(std::strlen(kPassword), '*') + "\n"), std::string::npos);
  // Searches the complete dissection as well, apart from the display filter used earlier.
  EXPECT_EQ(verbose.out.find("Malformed"), std::string::npos);
  std::filesystem::remove(pcapPath);
  std::filesystem::remove(recordPath);
}

// A simulator in this process with reports every `reportMs`.
struct Sim {
  sim::Simulator server;
  int port = 0;
  // The options are built by a lambda called on the spot, because the simulator needs them in the
  // initialiser list. If Start fails, port becomes 0, which tests check before they go on.
  explicit Sim(int reportMs = 100) : server([&] {
    auto o = simOptions();
    o.reportIntervalMs = reportMs;
    return o;
  }()) {
    port = server.Start().value_or(0);
  }
};

// Global flags have to stand before the word watch and the flags of watch after it, hence two
// lists. With before {"-pcap", f} and after {"-count", "4"} the line reads -port N -pcap f watch
// ... -json -count 4.
std::vector<std::string> watchArgs(int port, const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> a{"-port", std::to_string(port)};
  a.insert(a.end(), before.begin(), before.end());
  a.insert(a.end(), {"watch", "-dsts", "ICC1/DSTrans1", "-dataset", "ICC1/DS_Analogs", "-interval", "1", "-json"});
  a.insert(a.end(), after.begin(), after.end());
  return a;
}

// Two connections made by one endpoint must appear in the capture as two TCP streams, or a
// dissector would run their data together.
TEST(Evidence, EachConnectionOfAnEndpointIsAFlowOfItsOwn) {
  Sim sim;
  ASSERT_NE(sim.port, 0);
  const auto pcapPath = tempPath("reconnect.pcap");
  auto sinks = trelvik::openEvidence(pcapPath, "", true, "");
  ASSERT_TRUE(sinks.has_value()) << sinks.error().text();
  {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    trelvik::attachEvidence(*ep, *sinks);
    auto cl = tase2::Client::NewClient(*ep);
    for (int i = 0; i < 2; ++i) {  // as the link supervisor reconnects: the same endpoint again
      ASSERT_TRUE(ep->Connect("127.0.0.1", sim.port).has_value());
      ASSERT_TRUE(cl->ListDomains().has_value());
      // The client stays as it is; only the connection under it is closed and opened again.
      ep->Disconnect();
    }
    cl->Close();
  }
  sinks = trelvik::evidenceSinks{};
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  // SYN without ACK is the client's opening packet, so the output is one line per connection:
  // stream number, then source port.
  auto streams = tshark(pcapPath, sim.port, "-Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' -T fields -e tcp.stream -e tcp.srcport");
  ASSERT_EQ(streams.status, 0);
  std::istringstream in(streams.out);
  // If fewer than two connections were found, the later strings stay empty and the checks on them
  // fail.
  std::string s0, p0, s1, p1;
  in >> s0 >> p0 >> s1 >> p1;
  EXPECT_EQ(s0, "0") << streams.out;
  EXPECT_EQ(s1, "1") << streams.out;
  EXPECT_NE(p0, p1);  // the real local ports of the two connections
  auto answers = tshark(pcapPath, sim.port, "-Y 'mms.confirmedServiceResponse' -T fields -e tcp.stream");
  // Each connection asked for the domains once, so exactly one confirmed response is expected in
  // each stream.
  EXPECT_EQ(answers.out, "0\n1\n");
  EXPECT_EQ(tshark(pcapPath, sim.port, "-Y _ws.malformed").out, "");
  std::filesystem::remove(pcapPath);
}

// SIGKILL leaves a process no chance to flush or close anything, so whatever the capture holds
// must have reached the file while the session was running.
TEST(Evidence, CaptureOfAKilledProcessStaysReadable) {
  Sim sim(10);
  ASSERT_NE(sim.port, 0);
  const auto pcapPath = tempPath("killed.pcap");
  // The child gets no -overwrite, so a file left under this name could make it refuse to start.
  std::filesystem::remove(pcapPath);
  Child c(watchArgs(sim.port, {"-pcap", pcapPath.string()}, {}));
  // Five lines of output mean that five reports have arrived, and the capture is later required to
  // hold at least as many.
  ASSERT_TRUE(c.pumpUntil([](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 5; }, 30s))
      << c.err();
  c.signal(SIGKILL);
  // A process ended by a signal has no exit code, and wait gives -1 for it.
  EXPECT_EQ(c.wait(), -1);
  const std::string bytes = readFile(pcapPath);
  // A pcap file begins with a header of 24 bytes, so anything longer holds at least part of a
  // packet.
  ASSERT_GT(bytes.size(), 24u);
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  // Standard error is joined here because tshark reports a file that breaks off inside a packet
  // there, with the words "cut short".
  auto all = tshark(pcapPath, sim.port, "", true);
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(all.out.find("cut short"), std::string::npos) << all.out;
  auto reports = tshark(pcapPath, sim.port, "-Y 'mms.unconfirmedService' -T fields -e frame.number");
  EXPECT_EQ(reports.status, 0) << reports.out;
  // The filter prints one frame number a line, so counting line ends counts the frames with
  // reports.
  EXPECT_GE(std::count(reports.out.begin(), reports.out.end(), '\n'), 5) << reports.out;
  auto malformed = tshark(pcapPath, sim.port, "-Y _ws.malformed");
  EXPECT_EQ(malformed.out, "");
  std::filesystem::remove(pcapPath);
}

TEST(Evidence, FilesRefusedAtStartUp) {
  const auto existing = tempPath("existing.jsonl");
  { std::ofstream(existing) << "kept\n"; }
  // The directory is never created, so opening a file in it must fail even with -overwrite.
  const std::string missing = tempPath("no-dir").string() + "/x.pcap";
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-record", existing.string(), "read", "X"},
       "-record: " + existing.string() + " already exists (add -overwrite to replace it)\n"},
      {{"-pcap", missing, "-overwrite", "read", "X"}, "-pcap: open " + missing + ": No such file or directory\n"},
  };
  for (const auto& r : rows) {
    Child c(r.args);
    EXPECT_EQ(c.wait(), 1) << c.err();
    // The whole of standard error is compared. No simulator is started for this test, so the
    // refusal has to come before any attempt to connect.
    EXPECT_EQ(c.err(), r.err);
  }
  // A refused file must keep its contents, not be truncated before the check.
  EXPECT_EQ(readFile(existing), "kept\n");
  std::filesystem::remove(existing);
}

// The values of a watch's JSON lines, without the time they arrived and their age then.
std::vector<json> reportValues(const std::string& out) {
  std::vector<json> v;
  for (auto j : jsonLines(out)) {
    // These two depend on the moment of receipt and differ between any two runs; everything else
    // has to be the same.
    j.erase("received");
    j.erase("ageMs");
    v.push_back(std::move(j));
  }
  return v;
}

// A watch is recorded against a live simulator, the record is replayed by trelvik-sim, and a
// second watch must print the same reports as the first.
TEST(Evidence, RecordedWatchReplayedIntoASecondWatch) {
  const auto recordPath = tempPath("watch.jsonl");
  std::filesystem::remove(recordPath);
  std::vector<json> first;
  {
    // The scope ends this simulator before the replay starts, so the second watch can only get its
    // values from the record.
    Sim sim(150);
    ASSERT_NE(sim.port, 0);
    // With -count 4 the watch ends by itself after four reports, so wait returns and the output is
    // complete.
    Child c(watchArgs(sim.port, {"-record", recordPath.string()}, {"-count", "4"}));
    ASSERT_EQ(c.wait(), 0) << c.err();
    first = reportValues(c.out());
  }
  ASSERT_EQ(first.size(), 4u);

  // Port 0 asks for a free port, so the real one must be read from the banner. The second argument
  // names the program to run in place of the default one.
  Child replay({"-port", "0", "-loglevel", "0", "-replay", recordPath.string(), "-replay-speed", "3"}, "trelvik-sim");
  ASSERT_TRUE(replay.pumpUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s))
      << replay.err();
  std::smatch m;
  // Kept in a named string because the match results point into it and are read further down.
  const std::string banner = replay.out();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(listening on [^ ]+:(\d+))"))) << banner;
  const int port = std::stoi(m[1]);
  Child c(watchArgs(port, {}, {"-count", "4"}));
  ASSERT_EQ(c.wait(), 0) << c.err();
  const auto second = reportValues(c.out());
  ASSERT_EQ(second.size(), 4u) << c.out();
  // Whole objects are compared in order, so a changed value, a missing field or a swapped report
  // all show up.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i], first[i]) << i;
  std::filesystem::remove(recordPath);
}

TEST(Evidence, HeaderMarksARecordingSession) {
  auto m = trelvik::testing::connectedModel(std::make_shared<trelvik::testing::FakeServer>());
  // Renders the view anew at each call and keeps its first line, so the same lambda shows the
  // header before and after the record is set.
  auto header = [&] {
    const std::string v = term::StripAnsi(m->View());
    return v.substr(0, v.find('\n'));
  };
  EXPECT_EQ(header().find("● rec"), std::string::npos) << header();
  const auto path = tempPath("mark.jsonl");
  auto rec = trelvik::SessionRecord::Create(path, true);
  ASSERT_TRUE(rec.has_value());
  // Setting the record in the configuration is enough to change the header; no traffic has to be
  // recorded first.
  m->cfg.evidence.record = *rec;
  EXPECT_NE(header().find("● rec"), std::string::npos) << header();
  std::filesystem::remove(path);
}

}  // namespace

// The record's time stamps: microseconds kept, whole days before the epoch counted down.
TEST(Evidence, RecordTimeIsUtcToTheMicrosecond) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* want;
  };
  // The last two rows are the same instant built in two ways. One microsecond before the epoch
  // must round down to day -1 with 999999 microseconds in its last second; rounding towards zero
  // would leave day 0 and a negative time of day.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2026y / 12 / 16} + 18h + 55min + 2s + 450993us, "2026-12-16T18:55:02.450993Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999999us, "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(trelvik::rfc3339Micro(c.at), c.want);
}
