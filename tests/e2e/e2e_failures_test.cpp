// Failure screens and start-up errors: nothing listening, a wrong password, a refused
// association, the simulator's fault modes and a peer that goes silent. Each shows its error or
// carries on; none crashes or hangs, and "q" always ends the program with status 0.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quit_check.h"
#include "tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string app(int port, const std::string& extra = "") {
  return shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(port) + " " + extra;
}

// A loopback port with nothing listening on it: bound, read back, closed.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> simArgs;  // empty with noSim
  bool noSim;
  std::string appArgs;
  const char* text;    // part of the error text
  const char* doctor;  // the stage it failed at, or part of the hint
};

TEST(FailureScreens, ShowTheErrorAndQuit) {
  const ErrorCase cases[] = {
      {"nothing listening", {}, true, "", "transport dial failed", "nothing listens there"},
      {"wrong password", {"-password", "secret"}, false, "-password wrong",
       "ACSE association failed", "check the password file"},
      {"association refused", {"-fault", "refuse"}, false, "", "ACSE association failed",
       "Failed at association"},
      {"closed after CC", {"-fault", "close-after-cc"}, false, "", "ACSE association failed",
       "closed the connection right after the CONNECT"},
      {"DR instead of CC", {"-fault", "dr@cr"}, false, "", "TPKT handshake failed", "Failed at transport"},
      {"abort instead of accept", {"-fault", "abort@connect"}, false, "",
       "ACSE association failed", "Failed at association"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SimProcess> sim;
    int port = 0;
    if (c.noSim) {
      port = freePort();
    } else {
      sim = std::make_unique<SimProcess>(c.simArgs);
      ASSERT_NE(sim->port(), 0) << sim->startupOutput();
      port = sim->port();
    }
    TmuxSession s(app(port, c.appArgs));
    std::string last;
    EXPECT_TRUE(s.waitFor("[q] quit", 40s, &last)) << last;
    EXPECT_NE(last.find(" Error "), std::string::npos) << last;
    EXPECT_NE(last.find(c.text), std::string::npos) << last;
    EXPECT_NE(last.find(c.doctor), std::string::npos) << last;
    EXPECT_NE(last.find("[r] retry  [q] quit"), std::string::npos) << last;
    // A failed connection ends with status 1 and its reason on the restored screen.
    quitPromptly(s);
    const std::string after = s.screen();
    EXPECT_NE(after.find("trelvik error: "), std::string::npos) << after;
    EXPECT_NE(after.find(c.text), std::string::npos) << after;
  }
}

// Bad options end the program before anything starts: one line on standard error, status 2.
TEST(StartUp, BadOptionsAreRefusedBeforeAnythingStarts) {
  const std::pair<const char*, const char*> cases[] = {
      {"-port 70000", "trelvik: invalid value \"70000\" for option -port: must be 1..65535"},
      {"-port -1", "trelvik: invalid value \"-1\" for option -port: must be 1..65535"},
      {"-log-level verbose", "trelvik: invalid value \"verbose\" for option -log-level: use one of"},
      {"-port 102 stray", "trelvik: unknown command stray"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    const std::string out = run(shellQuote(buildDir() + "/trelvik") + " " + args + " 2>&1; echo \"status=$?\"");
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "one line, then the status: " << out;
  }
}

// Faults the client survives or reports: it ends up browsing or on the error screen within a few
// seconds, and "q" ends the program at once.
TEST(FailureScreens, FaultModesNeverCrashOrHang) {
  const char* faults[] = {"stray", "tiny", "tpdu7", "late:300", "er@connect", "dr@request:3", "drop@request:2"};
  for (const char* f : faults) {
    SCOPED_TRACE(f);
    SimProcess sim({"-fault", f});
    ASSERT_NE(sim.port(), 0) << sim.startupOutput();
    TmuxSession s(app(sim.port()));
    std::string last;
    bool settled = false;
    for (int i = 0; i < 300 && !settled; ++i) {
      last = s.screen();
      // A link lost during the first discovery is reconnected from the connecting screen.
      settled = last.find("Connected.") != std::string::npos || last.find("[q] quit") != std::string::npos ||
                last.find("c to reconnect now") != std::string::npos;
      if (!settled) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(settled) << last;
    quitPromptly(s);
  }
}

// Peers that stop answering (silence, or an ABORT in place of an answer, which ends the link at
// once): the screen keeps ticking or says the link was lost (and reconnects), and "q" ends the
// program at once, also with requests in flight.
TEST(FailureScreens, SilentPeerStillQuitsAtOnce) {
  struct Case {
    const char* fault;
    const char* text;  // null: still connecting, or connected
  } cases[] = {{"never@request:1", nullptr},
               {"never@request:4", nullptr},
               {"abort@request:2", "(received an ABORT SPDU) reconnecting"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SimProcess sim({"-fault", c.fault});
    ASSERT_NE(sim.port(), 0) << sim.startupOutput();
    TmuxSession s(app(sim.port()));
    std::string last;
    if (c.text) {
      EXPECT_TRUE(s.waitFor(c.text, 20s, &last)) << last;
    } else {
      EXPECT_TRUE(s.waitFor("3s elapsed", 20s, &last) || last.find("Connected.") != std::string::npos) << last;
    }
    quitPromptly(s);
  }
}

// A peer that accepts the TCP connection and never sends a single octet: the connect waits for
// its CC, and quitting does not wait for that.
TEST(FailureScreens, QuitWhileConnectingToASilentPeer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TmuxSession s(app(ntohs(a.sin_port)));
  std::string last;
  EXPECT_TRUE(s.waitFor("2s elapsed", 20s, &last)) << last;
  quitPromptly(s);
  ::close(fd);
}

TEST(StartupErrors, ExitStatusAndMessage) {
  const std::string bin = shellQuote(buildDir() + "/trelvik");
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"unknown option", "-bogus", 2, "bogus"},
      {"non-integer port", "-port abc", 2, "port"},
      {"help", "-help", 0, "ICCP server host"},
      {"unreadable password file", "-password-file /nonexistent/pw", 2, "-password-file: /nonexistent/pw: "},
      {"log in a missing directory", "-log /nonexistent/dir/trelvik.log", 1, "open log file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = run(bin + " " + c.args + " 2>&1; echo \"status=$?\"");
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_NE(out.find("status=" + std::to_string(c.status)), std::string::npos) << out;
  }
}

TEST(Password, FromFileIsUsedAndNeverShown) {
  SimProcess sim({"-password", "s3cret-pw"});
  ASSERT_NE(sim.port(), 0) << sim.startupOutput();
  const std::string dir = tempDir();
  {
    std::ofstream f(dir + "/pw");
    f << "s3cret-pw\r\nsecond line\n";
  }
  // A password file others may read is refused.
  std::filesystem::permissions(dir + "/pw", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TmuxSession s(app(sim.port(), "-password-file " + dir + "/pw -log " + dir + "/log -log-level debug"));
  std::string last;
  EXPECT_TRUE(s.waitFor("Connected. 2 domain(s).", 30s, &last)) << last;
  EXPECT_EQ(last.find("s3cret-pw"), std::string::npos);
  quitPromptly(s);
  std::ifstream log(dir + "/log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  run("rm -rf " + shellQuote(dir));
}

}  // namespace
}  // namespace e2e
