// Sessions against the simulator captured on the loopback interface and decoded by tshark: in
// a full session discovery, reads, a write, a data set and a transfer set with reports must all
// decode without a single malformed frame; a session over TLS shows its handshake and nothing
// readable. Skipped where dumpcap or tshark is missing or capturing is not permitted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/strf.h"
#include "iso/pcap.h"
#include "iso/socket.h"
#include "sim_peer.h"

#ifdef TRELVIK_HAVE_TLS
#include "iso/test_pki.h"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool onPath(const char* tool) { return std::system(core::strf("command -v %s >/dev/null 2>&1", tool).c_str()) == 0; }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

int countLines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// tshark on lo for one port, started and stopped by the test. "Capturing on" comes a moment
// before the capture filter sees packets, so the test connects to a probe listener of its own
// (also in the filter) until tshark's packet lines (-P, flushed per packet) show one: from then
// on nothing of the port is missed. Stopped with SIGINT, which makes tshark write out the file.
class Capture {
 public:
  Capture(int port, const std::filesystem::path& dir)
      : file_((dir / "lo.pcapng").string()), lines_((dir / "tshark.out").string()), log_((dir / "tshark.log").string()) {
    auto probe = iso::ListenSocket::listen("127.0.0.1", 0);
    if (!probe) return;
    probe_ = std::move(*probe);
    std::string filter = core::strf("tcp port %d or tcp port %d", port, probe_->port());
    const char* argv[] = {"tshark", "-i", "lo", "-f", filter.c_str(), "-w", file_.c_str(), "-P", "-l", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, lines_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    running_ = posix_spawnp(&pid_, "tshark", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Capture() { Stop(); }

  enum class Start { Live, NotPermitted, NoPackets };
  // Waits (bounded) until tshark captures and has seen a probe connection.
  Start WaitLive() {
    for (int i = 0; running_ && i < 300; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        running_ = false;
        break;
      }
      if (readFile(log_).find("Capturing on") != std::string::npos) {
        if (!readFile(lines_).empty()) return Start::Live;
        if (auto c = iso::dialTCP("127.0.0.1", probe_->port()); c) (void)probe_->accept();
      }
      std::this_thread::sleep_for(100ms);
    }
    return running_ ? Start::NoPackets : Start::NotPermitted;
  }
  // What tshark said on standard error.
  std::string Log() const { return readFile(log_); }
  const std::string& File() const { return file_; }

  void Stop() {
    if (!running_) return;
    running_ = false;
    kill(pid_, SIGINT);
    int status;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

 private:
  std::string file_, lines_, log_;
  std::unique_ptr<iso::ListenSocket> probe_;
  pid_t pid_ = -1;
  bool running_ = false;
};

// The number of frames of a capture file that match a display filter, with `port` decoded as
// `as` (tpkt, tls).
int frames(const std::string& file, int port, const char* as, const std::string& filter) {
  return countLines(
      run(core::strf("tshark -r '%s' -d tcp.port==%d,%s -Y '%s' 2>/dev/null", file.c_str(), port, as, filter.c_str())));
}

TEST(SimCapture, FullSessionDecodesWithoutMalformedFrames) {
  if (!onPath("dumpcap") || !onPath("tshark")) GTEST_SKIP() << "dumpcap or tshark not installed";
  auto opts = simtest::SmallOptions();
  opts.pageSize = 10;
  opts.reportIntervalMs = 100;
  auto sim = simtest::StartSim(opts);
  int port = sim->Port();

  auto dir = std::filesystem::temp_directory_path() / core::strf("trelvik-sim-capture-%d", getpid());
  std::filesystem::create_directories(dir);
  Capture cap(port, dir);
  const auto started = cap.WaitLive();
  if (started == Capture::Start::NotPermitted) GTEST_SKIP() << "capturing on lo is not permitted here: " << cap.Log();
  ASSERT_EQ(started, Capture::Start::Live) << "tshark captures but saw no probe connection: " << cap.Log();

  {
    simtest::Peer p;
    ASSERT_TRUE(p.Connect(port));
    simtest::ReportSink sink;
    sink.Attach(*p);
    auto all = p->DiscoverAll();
    ASSERT_TRUE(all);
    auto& model = sim->GetModel();
    for (int s = 0; s < sim::kShapeCount; ++s)
      ASSERT_TRUE(p->ReadDataValue("ICC1", model.PointNames(0, static_cast<sim::Shape>(s)).at(0)));
    ASSERT_TRUE(p->GetVariableType("ICC1", model.PointNames(0, sim::Shape::StateExtended).at(0)));
    ASSERT_TRUE(p->WriteDataValue("ICC1", "Setpoint_AGC_MW", mms::NewFloat32Value(99.5f)));
    std::vector<mms::ObjectRef> members = {{"ICC1", model.PointNames(0, sim::Shape::RealQTimeTag).at(0)},
                                           {"ICC1", model.PointNames(0, sim::Shape::StateExtended).at(0)}};
    ASSERT_TRUE(p->CreateDataSet("ICC1", "Cap", members));
    ASSERT_TRUE(p->GetDataSetMembers("ICC1/Cap"));
    ASSERT_TRUE(p->ReadDataSet("ICC1/Cap"));
    ASSERT_TRUE(p->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Cap", 1, 0, 0, false, false,
                                          tase2::DSCondition(tase2::DSCondition::Interval)));
    ASSERT_TRUE(p->StartDSTransferSet("ICC1", "DSTrans1"));
    ASSERT_GE(sink.WaitFor(3, 10s), 3u);
    ASSERT_TRUE(p->StopDSTransferSet("ICC1", "DSTrans1"));
    ASSERT_TRUE(p->DeleteDataSet("ICC1/Cap"));
    ASSERT_FALSE(p->ReadDataValue("ICC1", "Nope"));
  }
  std::this_thread::sleep_for(300ms);
  cap.Stop();

  std::string decode = core::strf("tshark -r '%s' -d tcp.port==%d,tpkt", cap.File().c_str(), port);
  std::string all = run(decode + " 2>/dev/null");
  std::string malformed = run(decode + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null");
  std::string mms = run(decode + " -Y mms 2>/dev/null");
  EXPECT_EQ(malformed, "") << malformed;
  // The capture is not empty: the association and dozens of MMS PDUs are in it.
  EXPECT_GT(countLines(mms), 40) << all;
  int reports = 0;
  for (size_t at = all.find("unconfirmed-PDU"); at != std::string::npos; at = all.find("unconfirmed-PDU", at + 1)) ++reports;
  EXPECT_GE(reports, 3) << all;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

#ifdef TRELVIK_HAVE_TLS
// A TLS session on the wire: the handshake is there, and nothing of the association or of MMS
// can be read from the captured octets. The client's own -pcap still holds the plaintext TPKTs,
// with the connection's real port.
TEST(SimCapture, TlsSessionShowsTheHandshakeAndNoReadableMms) {
  if (!onPath("dumpcap") || !onPath("tshark")) GTEST_SKIP() << "dumpcap or tshark not installed";
  testpki::Pki pki;
  auto ca = pki.ca("Test CA");
  pki.write("ca", ca);
  pki.write("server", pki.issue("sim", ca, {"IP:127.0.0.1"}));
  pki.write("client", pki.issue("operator", ca, {}));
  auto opts = simtest::SmallOptions();
  opts.tls = {true, pki.path("ca.pem"), pki.path("server.pem"), pki.path("server.key")};
  auto sim = simtest::StartSim(opts);
  const int port = sim->Port();

  auto dir = std::filesystem::temp_directory_path() / core::strf("trelvik-tls-capture-%d", getpid());
  std::filesystem::create_directories(dir);
  const std::string plain = (dir / "client.pcap").string();
  Capture cap(port, dir);
  const auto started = cap.WaitLive();
  if (started == Capture::Start::NotPermitted) GTEST_SKIP() << "capturing on lo is not permitted here: " << cap.Log();
  ASSERT_EQ(started, Capture::Start::Live) << "tshark captures but saw no probe connection: " << cap.Log();
  {
    simtest::Peer p;
    p.endpoint->SetTls({true, pki.path("ca.pem"), pki.path("client.pem"), pki.path("client.key")});
    auto writer = iso::PcapWriter::Create(plain, false);
    ASSERT_TRUE(writer) << writer.error().text();
    p.endpoint->SetTPKTObserver(*writer);
    ASSERT_TRUE(p.Connect(port));
    ASSERT_NE(p.endpoint->TlsSession(), nullptr);
    auto all = p->DiscoverAll();
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->Vendor, "Trelvik Project");
    ASSERT_TRUE(p->ReadDataValue("ICC1", sim->GetModel().PointNames(0, sim::Shape::RealQTimeTag).at(0)));
  }
  std::this_thread::sleep_for(300ms);
  cap.Stop();

  const std::string& wire = cap.File();
  EXPECT_GE(frames(wire, port, "tls", "tls.handshake.type == 1"), 1) << run("tshark -r " + wire + " 2>/dev/null");
  EXPECT_GE(frames(wire, port, "tls", "tls.handshake.type == 2"), 1);
  // The session itself went through the capture, as records nobody can read.
  EXPECT_GE(frames(wire, port, "tls", "tls.app_data"), 10);
  EXPECT_EQ(frames(wire, port, "tpkt", "cotp || ses || pres || acse || mms"), 0);
  // The client's capture of the same session decodes up to MMS.
  EXPECT_GE(frames(plain, port, "tpkt", "mms"), 10);
  EXPECT_EQ(run(core::strf("tshark -r '%s' -T fields -e tcp.dstport -Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' "
                           "2>/dev/null",
                           plain.c_str())),
            core::strf("%d\n", port));
  const std::string wireOctets = readFile(wire), plainOctets = readFile(plain);
  for (const char* text : {"Trelvik Project", "ICC1"}) {
    EXPECT_EQ(wireOctets.find(text), std::string::npos) << text;
    EXPECT_NE(plainOctets.find(text), std::string::npos) << text;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}
#endif

}  // namespace
