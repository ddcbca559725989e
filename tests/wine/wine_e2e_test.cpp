// The Windows build under wine against the Linux build, both ways, in a real terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string windowsDir() {
  const char* d = std::getenv("TRELVIK_WINDOWS_DIR");
  if (d != nullptr && *d != '\0') return d;
  return std::string(TRELVIK_TEST_SOURCE_DIR) + "/build-windows";
}

// The command prefix that runs a Windows program: wine with the Windows build's own prefix.
std::string wine() {
  const std::string dir = windowsDir();
  return "WINEPREFIX=" + shellQuote(dir + "/wineprefix") + " WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wine ";
}

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v wine").empty()) GTEST_SKIP() << "wine is not installed";
    for (const char* exe : {"trelvik.exe", "trelvik-sim.exe"}) {
      if (!std::filesystem::exists(windowsDir() + "/" + exe))
        GTEST_SKIP() << exe << " is not built (tools/build-windows)";
    }
  }
};

// Under wine the console draws frames as cells (wine's own console garbles VT frames): the
// frame, the keys from console input records and the restored terminal all pass through it.
TEST_F(Wine, WindowsTrelvikBrowsesTheLinuxSimulator) {
  SimProcess sim;
  ASSERT_NE(sim.port(), 0) << "trelvik-sim did not start: " << sim.startupOutput();
  TmuxSession s(wine() + shellQuote(windowsDir() + "/trelvik.exe") + " -port " + std::to_string(sim.port()));
  std::string last;
  // The first start of wine can take a while on a busy machine.
  ASSERT_TRUE(s.waitFor("Connected. 2 domain(s).", 120s, &last)) << last;
  ASSERT_TRUE(s.waitFor("No active DSTransferSet.", 30s, &last)) << last;
  // The frame stands whole: the reports pane's top border spans the 100 columns on a line of its
  // own (garbled frames shift lines and cut borders).
  EXPECT_TRUE(std::regex_search(last, std::regex("(^|\n)╭(─){98}╮(\n|$)"))) << last;

  // Down the tree to the last domain with the arrow keys, and open it with Enter.
  for (int i = 0; i < 12; ++i) s.keys({"Down"});
  s.keys({"Enter"});
  ASSERT_TRUE(s.waitFor("Indication Points (44)", 60s, &last)) << "domain did not open\n" << last;

  s.keys({"q"});
  const auto status = s.exitStatus(60s);
  ASSERT_TRUE(status.has_value()) << "trelvik.exe did not end after q\n" << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(s.sttyBefore().empty());
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());
  // The alternate screen is left: the shell's screen is back, without trelvik's frame.
  EXPECT_EQ(s.screen().find("No active DSTransferSet."), std::string::npos) << s.screen();
}

TEST_F(Wine, LinuxTrelvikBrowsesTheWindowsSimulator) {
  // Job control, as in a shell at the keyboard: the simulator runs in a process group of its own
  // that has the terminal, so ctrl-c reaches it alone. Without it the script around the program
  // shares the group, gets the SIGINT too and ends itself before it can note the exit status.
  TmuxSession simSession("set -m; " + wine() + shellQuote(windowsDir() + "/trelvik-sim.exe") + " -port 0");
  std::string last;
  ASSERT_TRUE(simSession.waitFor("listening on", 120s, &last)) << last;
  std::smatch m;
  const std::string screen = simSession.screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) << screen;
  const std::string port = m[1];

  TmuxSession s(shellQuote(buildDir() + "/trelvik") + " -port " + port);
  ASSERT_TRUE(s.waitFor("Connected. 2 domain(s).", 60s, &last)) << last;
  // The last domain, opened: its variables come from the Windows simulator.
  s.keys({"G", "Enter"});
  ASSERT_TRUE(s.waitFor("Indication Points (44)", 60s, &last)) << "domain did not open\n" << last;
  s.keys({"q"});
  const auto status = s.exitStatus(20s);
  ASSERT_TRUE(status.has_value()) << s.screen();
  EXPECT_EQ(*status, 0);

  // Ctrl-C stops the Windows simulator the way SIGINT stops the Linux one.
  simSession.keys({"C-c"});
  const auto simStatus = simSession.exitStatus(60s);
  ASSERT_TRUE(simStatus.has_value()) << "trelvik-sim.exe did not stop on ctrl-c\n" << simSession.screen();
  EXPECT_EQ(*simStatus, 0);
}

}  // namespace
}  // namespace e2e
