// Hostile octets from the server, seen in a real terminal: trelvik-sim's malformed fault in place
// of the CC, the ACCEPT, the first answers and a report. Each ends on the error screen or the
// program carries on with its tree; no escape sequence from the server reaches the terminal;
// "q" ends the program with status 0 within a second of the key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quit_check.h"
#include "tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string app(int port) { return shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(port); }

// What the terminal shows holds nothing the server could have steered: the plain screen has no
// control character, every escape in the re-encoded screen is a colour or attribute sequence of
// the program's own (never the blink the hostile texts ask for), and the title is unchanged.
void expectInert(const TmuxSession& s, const std::string& title) {
  const std::string plain = s.screen();
  for (char c : plain) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u == '\n' || u >= 0x20) << "control octet " << static_cast<int>(u) << " on screen\n" << plain;
  }
  const std::string raw = s.screenWithEscapes();
  for (size_t at = raw.find('\x1b'); at != std::string::npos; at = raw.find('\x1b', at + 1)) {
    size_t end = at + 1;
    bool sgr = end < raw.size() && raw[end] == '[';
    for (++end; sgr && end < raw.size() && raw[end] != 'm'; ++end) {
      const char c = raw[end];
      sgr = (c >= '0' && c <= '9') || c == ';' || c == ':';
    }
    EXPECT_TRUE(sgr && end < raw.size()) << "escape sequence that is no SGR at " << at << ": "
                                         << raw.substr(at, 16);
  }
  EXPECT_EQ(raw.find("\x1b[5m"), std::string::npos);
  EXPECT_EQ(s.paneTitle(), title);
}

// Waits for text on the screen; fails with the screen when it does not come.
bool screenShows(const TmuxSession& s, const std::string& text, std::chrono::milliseconds limit = 30s) {
  std::string last;
  const bool found = s.waitFor(text, limit, &last);
  EXPECT_TRUE(found) << "waiting for: " << text << "\n--- screen ---\n" << last;
  return found;
}

struct ErrorCase {
  const char* fault;
  const char* text;  // part of the error on the screen
};

TEST(HostileServer, BrokenHandshakesEndOnTheErrorScreen) {
  const ErrorCase cases[] = {
      {"malformed:tpkt0@cr", "TPKT handshake failed: io error: bad CC length (TPKT 0, LI 9)"},
      {"malformed:tpkt7@cr", "TPKT handshake failed: io error: bad CC length (TPKT 7, LI 9)"},
      {"malformed:li@cr", "TPKT handshake failed: io error: bad CC length (TPKT 11, LI 64)"},
      {"malformed:code@cr", "TPKT handshake failed: io error: expected CC (0xd0), got 0x10"},
      {"malformed:tpdusize@cr", "TPKT handshake failed: maxTPduSizeParam out of bound"},
      {"malformed:cut@connect", "ACSE association failed: parsing ACCEPT: ACCEPT cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimProcess sim({"-fault", c.fault});
    ASSERT_NE(sim.port(), 0) << sim.startupOutput();
    TmuxSession s(app(sim.port()));
    const std::string title = s.paneTitle();
    if (screenShows(s, "[q] quit")) {
      const std::string screen = s.screen();
      EXPECT_NE(screen.find(" Error "), std::string::npos) << screen;
      EXPECT_NE(screen.find(c.text), std::string::npos) << screen;
    }
    expectInert(s, title);
    quitPromptly(s);
  }
}

struct CarryOnCase {
  const char* fault;
  std::vector<std::string> simArgs;  // besides the fault
  const char* text;                  // shown once connected (nullptr: nothing in particular)
};

// Shapes the program takes in its stride: an odd ACCEPT it accepts, and first answers whose
// values do not decode, arrive cut at the nesting limit, repeat their name page or carry a
// mebibyte of escapes. The tree comes up and keys still answer.
TEST(HostileServer, OddAcceptsAndAnswersLeaveAWorkingTree) {
  const CarryOnCase cases[] = {
      {"malformed:aare-tag@connect", {}, "Trelvik Project / trelvik-sim"},
      {"malformed:empty@connect", {}, "Trelvik Project / trelvik-sim"},
      // Request 1 is the identity read, request 2 the first name list.
      {"malformed:deep16m@request:1", {}, nullptr},
      {"malformed:deep@request:1", {}, nullptr},
      {"malformed:empty@request:1", {}, nullptr},
      {"malformed:bits@request:1", {}, nullptr},
      {"malformed:overlen@request:1", {}, nullptr},
      {"malformed:longtext@request:1", {}, "Hostile \\x1b[2J\\x1b[H text \\x1b]0;title taken\\x07"},
      {"malformed:longtext@request:2", {}, "VMD Variables (2)"},
      {"malformed:samepage@request:2", {"-page", "3"}, "VMD Variables (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> args = {"-fault", c.fault};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    SimProcess sim(args);
    ASSERT_NE(sim.port(), 0) << sim.startupOutput();
    TmuxSession s(app(sim.port()));
    const std::string title = s.paneTitle();
    if (screenShows(s, "Connected. 2 domain(s).")) {
      if (c.text != nullptr) screenShows(s, c.text, 5s);
      // The header is still the first line: nothing cleared the screen or moved the cursor.
      const std::string screen = s.screen();
      EXPECT_NE(screen.substr(0, screen.find('\n')).find("iccp@127.0.0.1"), std::string::npos) << screen;
      // Keys answer: the first leaf opens in the detail pane.
      s.keys({"j"});
      screenShows(s, "Kind:  Variable", 10s);
    }
    expectInert(s, title);
    quitPromptly(s);
  }
}

struct ReportCase {
  const char* fault;
  const char* text;  // on the line of the hostile report (the second)
};

// A transfer set activated from the tree; its second report is replaced by hostile data. The
// reports after it still arrive and show, and the tree is still there.
TEST(HostileServer, HostileReportsLeaveTheStreamRunning) {
  const ReportCase cases[] = {
      {"malformed:deep@report:2", "#2 ICC2/Alder_MW_01=-0.560"},
      {"malformed:deep16m@report:2", "#2 ICC2/Alder_MW_01=-0.560"},
      {"malformed:bits@report:2", "#2 ICC2/Alder_MW_01=<nil>  ICC2/Alder_MW_04=<nil>"},
      {"malformed:empty@report:2", "#2 ICC2/Alder_MW_01=false"},
      {"malformed:overlen@report:2", "#2 ICC2/Alder_MW_01=-0.560"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimProcess sim({"-fault", c.fault, "-changes", "0"});
    ASSERT_NE(sim.port(), 0) << sim.startupOutput();
    TmuxSession s(app(sim.port()));
    const std::string title = s.paneTitle();
    if (!screenShows(s, "Connected. 2 domain(s).")) continue;
    s.keys({"G", "Enter"});
    if (!screenShows(s, "variables in ICC2.")) continue;
    s.keys({"/"});
    s.type("DSTrans1");
    s.keys({"Enter", "G", "a"});
    if (!screenShows(s, "Activate DSTransferSet")) continue;
    s.keys({"Tab", "BSpace", "1", "Enter"});  // interval 1 s
    screenShows(s, "Active: ICC2/DSTrans1 → ICC2/DS_Analogs");
    screenShows(s, "#3 ICC2/");
    screenShows(s, c.text, 5s);
    EXPECT_NE(s.screen().find("• DSTrans1"), std::string::npos) << s.screen();
    expectInert(s, title);
    quitPromptly(s);
  }
}

}  // namespace
}  // namespace e2e
