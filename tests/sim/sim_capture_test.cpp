// A full session against the simulator captured on the loopback interface and decoded by
// tshark: discovery, reads, a write, a data set and a transfer set with reports must all
// decode without a single malformed frame. Skipped where dumpcap or tshark is missing or
// capturing is not permitted.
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
#include "sim_peer.h"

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

// dumpcap on lo for one port, started and stopped by the test.
class Capture {
 public:
  Capture(int port, std::string file, std::string log) : file_(std::move(file)), log_(std::move(log)) {
    std::string filter = core::strf("tcp port %d", port);
    const char* argv[] = {"dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", file_.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok_ = posix_spawnp(&pid_, "dumpcap", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Capture() { Stop(); }
  // Waits until dumpcap says it captures (bounded).
  bool Ready() {
    for (int i = 0; ok_ && i < 100; ++i) {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Capturing on") != std::string::npos) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ok_ = false;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    if (!ok_) return;
    ok_ = false;
    kill(pid_, SIGINT);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

 private:
  std::string file_, log_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(SimCapture, FullSessionDecodesWithoutMalformedFrames) {
  if (!onPath("dumpcap") || !onPath("tshark")) GTEST_SKIP() << "dumpcap or tshark not installed";
  auto opts = simtest::SmallOptions();
  opts.pageSize = 10;
  opts.reportIntervalMs = 100;
  auto sim = simtest::StartSim(opts);
  int port = sim->Port();

  auto dir = std::filesystem::temp_directory_path() / core::strf("trelvik-sim-capture-%d", getpid());
  std::filesystem::create_directories(dir);
  std::string file = (dir / "session.pcapng").string();
  Capture cap(port, file, (dir / "dumpcap.log").string());
  if (!cap.Ready()) GTEST_SKIP() << "capturing on lo is not permitted here";
  // dumpcap announces itself a moment before its filter sees packets.
  std::this_thread::sleep_for(1500ms);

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

  std::string decode = core::strf("tshark -r '%s' -d tcp.port==%d,tpkt", file.c_str(), port);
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

}  // namespace
