// A lost link in the real terminal: with a transfer set streaming, the simulator is killed; the
// header says the link is lost and reconnecting, reads fail at once and say why, "c" is offered;
// a new simulator on the same port and "c" bring the session back with the transfer set
// running again, the outage marked in the reports pane and the new server's model in the tree;
// "q" still ends at once.
#include <gtest/gtest.h>

#include <regex>

#include <cstdlib>
#include <memory>
#include <thread>

#include "tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

#define ASSERT_SCREEN(session, text)                                                   \
  do {                                                                                 \
    std::string last_;                                                                 \
    ASSERT_TRUE((session).waitFor((text), 30s, &last_)) << "waiting for: " << (text) \
                                                        << "\n--- screen ---\n" << last_; \
  } while (0)

TEST(Link, ServerKilledAndBackOnTheSamePort) {
  auto sim = std::make_unique<SimProcess>();
  ASSERT_NE(sim->port(), 0) << sim->startupOutput();
  const int port = sim->port();
  TmuxSession s(shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(port), 120, 34);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  ASSERT_SCREEN(s, "connected since");

  // A transfer set streaming, interval 1 s.
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  s.keys({"/"});
  s.type("DSTrans1");
  s.keys({"Enter"});
  s.keys({"G", "a"});
  ASSERT_SCREEN(s, "Activate DSTransferSet");
  s.keys({"Tab", "BSpace", "1", "Enter"});
  ASSERT_SCREEN(s, "Active: ICC2/DSTrans1 → ICC2/DS_Analogs");
  ASSERT_SCREEN(s, "#2 ICC2/");
  ASSERT_SCREEN(s, "DSTransferSets (5)");  // four slots and Next_DSTransfer_Set

  sim.reset();  // killed
  ASSERT_SCREEN(s, "reconnecting — attempt");
  ASSERT_SCREEN(s, "c reconnect now");
  // A read while the link is down fails at once and says why.
  s.keys({"r"});
  ASSERT_SCREEN(s, "not connected (reconnecting)");

  // The server comes back with one slot more per domain.
  auto again =
      std::make_unique<SimProcess>(std::vector<std::string>{"-port", std::to_string(port), "-slots", "5"});
  ASSERT_EQ(again->port(), port) << again->startupOutput();
  s.keys({"c"});
  ASSERT_SCREEN(s, "● restored");
  // The model is listed again behind the tree, the filter still applied.
  ASSERT_SCREEN(s, "DSTransferSets (6)");
  EXPECT_NE(s.screen().find("filter:DSTrans1"), std::string::npos) << s.screen();
  ASSERT_SCREEN(s, "transfer set restarted —");
  ASSERT_SCREEN(s, "— link lost ");
  // Reports flow again: the count in the pane goes on growing.
  auto received = [&] {
    const std::string screen = s.screen();
    std::smatch m;
    if (!std::regex_search(screen, m, std::regex("DS_Analogs +([0-9]+) report\\(s\\)"))) return -1L;
    return std::atol(m[1].str().c_str());
  };
  const long atRestore = received();
  long now = atRestore;
  for (int i = 0; i < 300 && now < atRestore + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    now = received();
  }
  EXPECT_GE(now, atRestore + 2) << s.screen();
  EXPECT_EQ(s.screen().find("c reconnect now"), std::string::npos) << s.screen();

  const auto start = std::chrono::steady_clock::now();
  s.keys({"q"});
  const auto status = s.exitStatus(10s);
  ASSERT_TRUE(status.has_value()) << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());
}

// The link goes while the first discovery waits for its answer: the connecting screen stays,
// with the link's state and "c", and the tree comes once a server is back on the port.
TEST(Link, FirstDiscoveryCutByALostLinkGoesOnOnceRestored) {
  auto slow = std::make_unique<SimProcess>(std::vector<std::string>{"-fault", "late:60000"});
  ASSERT_NE(slow->port(), 0) << slow->startupOutput();
  const int port = slow->port();
  TmuxSession s(shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(port), 120, 34);
  ASSERT_SCREEN(s, "✓ association");  // the identity read now waits a minute for its answer

  slow.reset();
  ASSERT_SCREEN(s, "reconnecting — attempt");
  ASSERT_SCREEN(s, "c to reconnect now");
  EXPECT_EQ(s.screen().find("[r] retry"), std::string::npos) << s.screen();  // not the error screen

  auto again = std::make_unique<SimProcess>(std::vector<std::string>{"-port", std::to_string(port)});
  ASSERT_EQ(again->port(), port) << again->startupOutput();
  s.keys({"c"});
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  ASSERT_SCREEN(s, "● restored");

  s.keys({"q"});
  const auto status = s.exitStatus(10s);
  ASSERT_TRUE(status.has_value()) << s.screen();
  EXPECT_EQ(*status, 0);
}

TEST(Link, QuitIsImmediateWhileReconnecting) {
  auto sim = std::make_unique<SimProcess>();
  ASSERT_NE(sim->port(), 0) << sim->startupOutput();
  TmuxSession s(shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(sim->port()), 120, 30);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  sim.reset();
  ASSERT_SCREEN(s, "reconnecting — attempt");
  const auto start = std::chrono::steady_clock::now();
  s.keys({"q"});
  const auto status = s.exitStatus(10s);
  ASSERT_TRUE(status.has_value()) << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace e2e
