// The whole interface against trelvik-sim in a real terminal: browse, read, write, data sets,
// transfer sets and reports, filter, help, mouse, resize and quit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string app(int port, const std::string& extra = "") {
  return shellQuote(buildDir() + "/trelvik") + " -port " + std::to_string(port) + " " + extra;
}

// Waits for `text` and fails the test with the screen when it does not come.
#define EXPECT_SCREEN(session, text)                                                   \
  do {                                                                                 \
    std::string last_;                                                                 \
    EXPECT_TRUE((session).waitFor((text), 30s, &last_)) << "waiting for: " << (text) \
                                                        << "\n--- screen ---\n" << last_; \
  } while (0)

#define ASSERT_SCREEN(session, text)                                                   \
  do {                                                                                 \
    std::string last_;                                                                 \
    ASSERT_TRUE((session).waitFor((text), 30s, &last_)) << "waiting for: " << (text) \
                                                        << "\n--- screen ---\n" << last_; \
  } while (0)

// Quits with "q" and checks the exit status and the terminal settings.
void quitCleanly(const TmuxSession& s) {
  s.keys({"q"});
  const auto status = s.exitStatus(10s);
  ASSERT_TRUE(status.has_value()) << "trelvik did not end after q\n" << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(s.sttyBefore().empty());
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());
}

// A horizontal border of n cells.
std::string rule(int n) {
  std::string l;
  for (int i = 0; i < n; ++i) l += "─";
  return l;
}

// Clears the filter. The pause lets the lone Escape stand as a key of its own: an Escape followed
// at once by another key reads as that key with Alt.
void clearFilter(const TmuxSession& s) {
  s.keys({"/", "Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Types a filter and confirms it.
void filterFor(const TmuxSession& s, const std::string& text) {
  s.keys({"/"});
  s.type(text);
  s.keys({"Enter"});
}

// The count of reports the pane shows for an active transfer set, or -1 while it shows none.
long reportCount(const std::string& screen, const std::string& slot) {
  const std::regex count("Active: ICC2/" + slot + " → \\S+ +([0-9]+) report\\(s\\)");
  std::smatch m;
  if (!std::regex_search(screen, m, count)) return -1;
  return std::atol(m[1].str().c_str());
}

// Waits until the pane counts at least `n` reports for the slot (counts only grow).
bool waitReports(const TmuxSession& s, const std::string& slot, long n) {
  for (int i = 0; i < 300; ++i) {
    if (reportCount(s.screen(), slot) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sim.port(), 0) << "trelvik-sim did not start: " << sim.startupOutput();
  }
  SimProcess sim;
};

TEST_F(Browse, ReadWriteHelpAndQuit) {
  TmuxSession s(app(sim.port()));
  ASSERT_SCREEN(s, "Connected. 2 domain(s). Expand a domain to load variables.");
  EXPECT_SCREEN(s, "trelvik-sim TASE.2 simulator 1.0");  // the vendor label in the header
  EXPECT_SCREEN(s, "No active DSTransferSet.");

  // Open the last domain.
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  EXPECT_SCREEN(s, "Indication Points (44)");

  // A point: its decoded value and quality.
  filterFor(s, "Alder_MW_04");
  EXPECT_SCREEN(s, "filter:Alder_MW_04");
  s.keys({"G"});
  EXPECT_SCREEN(s, "Ref:   ICC2/Alder_MW_04");
  EXPECT_SCREEN(s, "Decoded:");
  EXPECT_SCREEN(s, "Quality:   ●");
  EXPECT_SCREEN(s, "Raw value:");

  // A control point: write, then the re-read shows the value.
  clearFilter(s);
  filterFor(s, "Setpoint_AGC");
  s.keys({"G"});
  EXPECT_SCREEN(s, "Ref:   ICC2/Setpoint_AGC_MW");
  EXPECT_SCREEN(s, "[w] write");
  s.keys({"w"});
  ASSERT_SCREEN(s, "Write value");
  EXPECT_SCREEN(s, "Target: ICC2/Setpoint_AGC_MW");
  // A value the point's type cannot hold is refused inside the form; nothing is sent.
  s.type("1e999");
  s.keys({"Enter"});
  EXPECT_SCREEN(s, "too large for Float");
  s.keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  s.type("123.5");
  s.keys({"Enter"});
  // The write waits for "y" to a question with the value typed and the value now.
  ASSERT_SCREEN(s, "Send 123.5 to ICC2/Setpoint_AGC_MW (now ");
  EXPECT_SCREEN(s, ")? y/N");
  s.keys({"y"});
  EXPECT_SCREEN(s, "Wrote ICC2/Setpoint_AGC_MW");
  EXPECT_SCREEN(s, "123.500");

  // Help replaces the screen and goes away again.
  s.keys({"?"});
  ASSERT_SCREEN(s, "Key bindings");
  EXPECT_TRUE(s.waitGone("No active DSTransferSet.", 10s));
  s.keys({"?"});
  EXPECT_SCREEN(s, "No active DSTransferSet.");

  quitCleanly(s);
}

// The protocol timeline: the steps of the session in order, one opened decoded with its octets.
TEST_F(Browse, ProtocolTimeline) {
  TmuxSession s(app(sim.port()), 120, 40);
  ASSERT_SCREEN(s, "Connected. 2 domain(s). Expand a domain to load variables.");
  s.keys({"T"});
  ASSERT_SCREEN(s, "Protocol timeline");
  EXPECT_SCREEN(s, "TCP connection open from 127.0.0.1:");
  EXPECT_SCREEN(s, "→ TRANSPORT CR (connection request)");
  EXPECT_SCREEN(s, "← MMS getNameList response");
  // Find the association request and open it.
  s.keys({"/"});
  s.type("association request");
  s.keys({"Enter"});
  ASSERT_SCREEN(s, "(1 shown,");
  s.keys({"Enter"});
  ASSERT_SCREEN(s, "Protocol event");
  EXPECT_SCREEN(s, "calling AP title: 1.1.999.2");
  EXPECT_SCREEN(s, "called AE qualifier: 12");
  EXPECT_SCREEN(s, "user data, ");
  s.keys({"G"});
  EXPECT_SCREEN(s, "000000  0d ");  // the CONNECT's octets, from its first
  // Back to the list, then the timeline closes and the tree is there again.
  s.keys({"Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_SCREEN(s, "(1 shown,");
  s.keys({"T"});
  EXPECT_TRUE(s.waitGone("Protocol timeline", 10s));
  quitCleanly(s);
}

TEST_F(Browse, DataSetLifecycle) {
  TmuxSession s(app(sim.port()), 140, 30);  // wide enough for the header's indicators
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");

  filterFor(s, "Alder_MW_0");
  s.keys({"G", "m", "k", "m"});
  EXPECT_SCREEN(s, "2 variable(s) marked for new dataset. Press [n] to create.");
  EXPECT_SCREEN(s, "✓2 marked");

  s.keys({"n"});
  ASSERT_SCREEN(s, "Create DataSet");
  EXPECT_SCREEN(s, "Members (2):");
  s.type("E2E_DS");
  s.keys({"Enter"});
  // Creating rediscovers; the new list then shows in the tree.
  clearFilter(s);
  filterFor(s, "E2E");
  ASSERT_SCREEN(s, "• E2E_DS");
  s.keys({"G"});
  EXPECT_SCREEN(s, "Read 2 members of ICC2/E2E_DS.");
  EXPECT_SCREEN(s, "Members (2):");
  EXPECT_SCREEN(s, "NamedVariableList");

  // Deleting asks; "n" keeps the data set, "y" deletes it.
  s.keys({"x"});
  ASSERT_SCREEN(s, "Delete data set ICC2/E2E_DS? y/N");
  s.keys({"n"});
  EXPECT_SCREEN(s, "Not deleted.");
  EXPECT_SCREEN(s, "• E2E_DS");
  s.keys({"x"});
  ASSERT_SCREEN(s, "Delete data set ICC2/E2E_DS? y/N");
  s.keys({"y"});
  EXPECT_TRUE(s.waitGone("• E2E_DS", 30s)) << s.screen();
  quitCleanly(s);
}

// A server that refuses the VMD-scope listings and one domain's: the tree stays usable through
// a full rediscovery, and a data set is created and deleted without leaving the browse screen.
TEST(BrowseRefusals, RefusedListingsLeaveTheTreeUsable) {
  SimProcess sim({"-refuse-list", "vmd,ICC1"});
  ASSERT_NE(sim.port(), 0) << "trelvik-sim did not start: " << sim.startupOutput();
  TmuxSession s(app(sim.port()), 120, 30);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  // The refused VMD listings are rows saying so (cut to the tree pane), the first one's whole
  // error in the detail pane.
  EXPECT_SCREEN(s, "• VMD Variables: refused by the server (objec");
  EXPECT_SCREEN(s, "• VMD DataSets: refused by the server (object");
  EXPECT_SCREEN(s, "Not listed: MMS error: access: object-access-unsupported");

  // The refused domain: its error on its row and a row for each refused listing under it, the
  // browse screen stays.
  s.keys({"j", "j", "j", "Enter"});
  ASSERT_SCREEN(s, "ICC1: variables refused by the server (object-access-unsupported)");
  EXPECT_SCREEN(s, "ICC1  ✗ MMS error: access");
  EXPECT_SCREEN(s, "  • Variables: refused by the server");
  EXPECT_SCREEN(s, "  • DataSets: refused by the server");
  EXPECT_SCREEN(s, "Listing failed: MMS error: access: object-access-unsupported");

  // A full rediscovery meets the same refusals and still shows the tree, ICC2 loaded.
  s.keys({"R"});
  ASSERT_SCREEN(s, "Indication Points (44)");
  EXPECT_SCREEN(s, "ICC1  ✗ MMS error: access");
  EXPECT_SCREEN(s, "No active DSTransferSet.");

  filterFor(s, "Alder_MW_0");
  s.keys({"G", "m", "k", "m"});
  EXPECT_SCREEN(s, "2 variable(s) marked for new dataset. Press [n] to create.");
  s.keys({"n"});
  ASSERT_SCREEN(s, "Create DataSet");
  s.type("E2E_DS");
  s.keys({"Enter"});
  ASSERT_SCREEN(s, "Created dataset ICC2/E2E_DS");
  clearFilter(s);
  filterFor(s, "E2E");
  ASSERT_SCREEN(s, "• E2E_DS");
  s.keys({"G"});
  EXPECT_SCREEN(s, "Read 2 members of ICC2/E2E_DS.");
  s.keys({"x"});
  ASSERT_SCREEN(s, "Delete data set ICC2/E2E_DS? y/N");
  s.keys({"y"});
  ASSERT_SCREEN(s, "Deleted dataset ICC2/E2E_DS");
  EXPECT_TRUE(s.waitGone("• E2E_DS", 30s)) << s.screen();
  EXPECT_SCREEN(s, "No active DSTransferSet.");
  EXPECT_EQ(s.screen().find(" Error "), std::string::npos) << s.screen();
  quitCleanly(s);
}

TEST_F(Browse, TransferSetStreamsReports) {
  TmuxSession s(app(sim.port()));
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  filterFor(s, "DSTrans1");
  s.keys({"G", "a"});
  ASSERT_SCREEN(s, "Activate DSTransferSet");
  EXPECT_SCREEN(s, "Slot:       ICC2/DSTrans1");
  // Interval 1 s.
  s.keys({"Tab", "BSpace", "1", "Enter"});
  EXPECT_SCREEN(s, "Activated ICC2/DSTrans1 → ICC2/DS_Analogs");
  EXPECT_SCREEN(s, "Active: ICC2/DSTrans1 → ICC2/DS_Analogs");
  // Some report line stays in the pane while the set is active (which one depends on when the
  // screen is read).
  {
    const std::regex reportLine("#[0-9]+ ICC2/");
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
      seen = std::regex_search(s.screen(), reportLine);
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen) << s.screen();
  }
  EXPECT_SCREEN(s, "report(s), last ");

  s.keys({"d"});
  ASSERT_SCREEN(s, "Stop transfer set ICC2/DSTrans1? y/N");
  s.keys({"y"});
  EXPECT_SCREEN(s, "Deactivated ICC2/DSTrans1");
  EXPECT_SCREEN(s, "No active DSTransferSet.");
  quitCleanly(s);
}

// Two sets at once: both head the pane with their counts, each report line names its set, the
// one selected is stopped while the other goes on, and the history opens a whole report.
TEST_F(Browse, SeveralTransferSetsAndTheHistory) {
  TmuxSession s(app(sim.port()), 120, 40);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  for (const char* slot : {"DSTrans1", "DSTrans2"}) {
    filterFor(s, slot);
    s.keys({"G", "a"});
    ASSERT_SCREEN(s, "Activate DSTransferSet");
    s.keys({"Tab", "BSpace", "1", "Enter"});  // interval 1 s
    ASSERT_SCREEN(s, std::string("Activated ICC2/") + slot);
    clearFilter(s);
  }
  ASSERT_TRUE(waitReports(s, "DSTrans1", 2)) << s.screen();
  ASSERT_TRUE(waitReports(s, "DSTrans2", 2)) << s.screen();
  {
    // Before the number, the report's header in short: the conditions detected, its age.
    const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z DSTrans2 "
                          "[A-Za-z+]+ [+-][0-9.]+s #[0-9]+ ICC2/");
    EXPECT_TRUE(std::regex_search(s.screen(), line)) << s.screen();
  }

  // "d" away from a slot asks which; on DSTrans1 it stops that one.
  s.keys({"g", "d"});
  EXPECT_SCREEN(s, "2 transfer sets active (DSTrans1, DSTrans2): select the one to stop");
  filterFor(s, "DSTrans1");
  s.keys({"G", "d"});
  ASSERT_SCREEN(s, "Stop transfer set ICC2/DSTrans1? y/N");
  s.keys({"y"});
  ASSERT_SCREEN(s, "Deactivated ICC2/DSTrans1");
  EXPECT_TRUE(s.waitGone("Active: ICC2/DSTrans1", 10s)) << s.screen();
  const long before = reportCount(s.screen(), "DSTrans2");
  EXPECT_TRUE(waitReports(s, "DSTrans2", before + 2)) << s.screen();

  // The history: newest selected; Enter shows every member with the receive date.
  s.keys({"H"});
  ASSERT_SCREEN(s, " kept, ");
  EXPECT_SCREEN(s, "Enter open");
  s.keys({"Enter"});
  ASSERT_SCREEN(s, "Received: ");
  EXPECT_SCREEN(s, "Conditions: ");
  EXPECT_SCREEN(s, "Server time: ");
  EXPECT_SCREEN(s, "Esc back");
  EXPECT_TRUE(std::regex_search(s.screen(), std::regex("Report #[0-9]+ from ICC2/DSTrans2"))) << s.screen();
  s.keys({"Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys({"Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s.waitGone(" kept, ", 10s)) << s.screen();
  quitCleanly(s);
}

// Quitting with two transfer sets running: the view says so while it ends the session, and the
// simulator (its log at level info) sees both stopped, the conclude and the release.
TEST(Quit, StopsTransferSetsAndReleases) {
  const std::string log = tempDir() + "/sim.log";
  SimProcess sim({"-loglevel", "2"}, log);
  ASSERT_NE(sim.port(), 0) << "trelvik-sim did not start: " << sim.startupOutput();
  TmuxSession s(app(sim.port()), 120, 40);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  for (const char* slot : {"DSTrans1", "DSTrans2"}) {
    filterFor(s, slot);
    s.keys({"G", "a"});
    ASSERT_SCREEN(s, "Activate DSTransferSet");
    s.keys({"Tab", "BSpace", "1", "Enter"});  // interval 1 s
    ASSERT_SCREEN(s, std::string("Activated ICC2/") + slot);
    clearFilter(s);
  }
  ASSERT_TRUE(waitReports(s, "DSTrans2", 1)) << s.screen();
  s.keys({"q"});
  const auto status = s.exitStatus(20s);
  ASSERT_TRUE(status.has_value()) << "trelvik did not end after q\n" << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());

  // The simulator writes the lines as the association ends; read until they are all there.
  const std::vector<std::string> want = {"transfer set ICC2/DSTrans1 stopped", "transfer set ICC2/DSTrans2 stopped",
                                         "concluded", "association released"};
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = run("cat " + shellQuote(log));
    bool all = true;
    for (const auto& w : want) all = all && text.find(w) != std::string::npos;
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  EXPECT_EQ(text.find("association aborted"), std::string::npos) << text;
  // In that order: the stops before the conclude, the conclude before the release.
  EXPECT_LT(text.find("DSTrans2 stopped"), text.find("concluded")) << text;
  EXPECT_LT(text.find("concluded"), text.find("association released")) << text;
}

TEST_F(Browse, MouseAndResize) {
  TmuxSession s(app(sim.port()), 100, 30);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  // Rows start on screen line 2: VMD Variables (6), its six names, VMD DataSets (1), Identity,
  // Domains (2), then ICC1 on line 12.
  s.mouse(0, 5, 12);
  EXPECT_SCREEN(s, "Domain ICC1");
  s.mouse(0, 5, 12, false);
  s.mouse(0, 5, 12);  // a press on the selected domain loads it
  EXPECT_SCREEN(s, "variables in ICC1.");

  s.keys({"g"});
  s.mouse(65, 5, 5);  // wheel down: three rows
  EXPECT_SCREEN(s, "Ref:   Revision");
  s.mouse(64, 5, 5);  // wheel up
  EXPECT_SCREEN(s, "Select a leaf to inspect.");

  // Narrower: the tree pane takes its minimum of 24 columns plus borders.
  s.resize(60, 30);
  EXPECT_SCREEN(s, "╭" + rule(24) + "╮╭");
  // Wider and taller: 40 % of 120 columns.
  s.resize(120, 40);
  EXPECT_SCREEN(s, "╭" + rule(48) + "╮╭");
  EXPECT_SCREEN(s, "No active DSTransferSet.");
  quitCleanly(s);
}

// The narrow layouts as a person sees them: at 80×24 and at the smallest laid-out size, 60×16,
// the whole screen fits (header first, the hint bar with help and quit last, no line wider than
// the window); smaller, a plain notice; and back again the layout returns.
TEST_F(Browse, NarrowLayouts) {
  TmuxSession s(app(sim.port()), 80, 24);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  auto checkWhole = [&](int w, int h) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::string last;
    ASSERT_TRUE(s.waitFor("? help  q quit", 30s, &last)) << last;
    // The screen is read again until the frame for this size is complete (resizes are not
    // instantaneous), then judged as a whole.
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::string screen = s.screen();
      for (size_t at = 0; at <= screen.size();) {
        const size_t nl = screen.find('\n', at);
        lines.push_back(screen.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      if (static_cast<int>(lines.size()) == h && lines.back().find("q quit") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(static_cast<int>(lines.size()), h) << s.screen();
    EXPECT_EQ(lines.front().find("  iccp@127.0.0.1:"), 0u) << s.screen();
    EXPECT_NE(lines.back().find("? help  q quit"), std::string::npos) << s.screen();
    EXPECT_NE(lines[static_cast<size_t>(h - 2)].find("Connected. 2 domain(s)."), std::string::npos) << s.screen();
    EXPECT_NE(lines[1].find("╭"), std::string::npos) << s.screen();
  };
  checkWhole(80, 24);
  s.resize(60, 16);
  EXPECT_SCREEN(s, "╭" + rule(24) + "╮╭");
  checkWhole(60, 16);
  s.resize(50, 14);
  EXPECT_SCREEN(s, "terminal too small");
  EXPECT_SCREEN(s, "50x14, needs 60x16");
  s.resize(80, 24);
  EXPECT_TRUE(s.waitGone("terminal too small", 30s)) << s.screen();
  checkWhole(80, 24);
  quitCleanly(s);
}

// A window that loses lines must be redrawn from its top line: the renderer must not step over
// the old frame's extra lines after a shrink, which would scroll the screen.
TEST_F(Browse, ShorterWindowRedrawsFromTheTop) {
  TmuxSession s(app(sim.port()), 100, 30);
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.resize(100, 20);
  s.keys({"j"});
  std::string last;
  ASSERT_TRUE(s.waitFor("Ref:   Bilateral_Table_Count", 30s, &last)) << last;
  EXPECT_EQ(last.find("  iccp@127.0.0.1:"), 0u) << last;
  quitCleanly(s);
}

// A transfer set that reports as fast as the connection takes them: the screen keeps up, keys
// still work and "q" still ends the program at once.
TEST(Flood, KeysStillAnswerUnderAReportFlood) {
  SimProcess sim({"-report-ms", "0"});
  ASSERT_NE(sim.port(), 0) << sim.startupOutput();
  TmuxSession s(app(sim.port()));
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  // Activated from DSTrans2, the server hands out its first free slot, DSTrans1.
  filterFor(s, "DSTrans2");
  s.keys({"G", "a"});
  ASSERT_SCREEN(s, "Activate DSTransferSet");
  s.keys({"Enter"});
  ASSERT_SCREEN(s, "Active: ICC2/DSTrans1");
  // A thousand reports and more.
  long count = 0;
  for (int i = 0; i < 300 && count < 1000; ++i) {
    count = reportCount(s.screen(), "DSTrans1");
    if (count < 1000) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(count, 1000) << s.screen();
  s.keys({"?"});
  EXPECT_SCREEN(s, "Key bindings");
  s.keys({"?"});
  EXPECT_SCREEN(s, "Active: ICC2/DSTrans1");
  const auto start = std::chrono::steady_clock::now();
  quitCleanly(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BrowseLarge, DomainLoadingShowsProgress) {
  SimProcess sim({"-points", "20000", "-page", "20"});
  ASSERT_NE(sim.port(), 0) << sim.startupOutput();
  TmuxSession s(app(sim.port()));
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  s.keys({"G", "Enter"});
  // The running count is a passing moment on screen (all pages may arrive between two looks),
  // so only the end state is checked here; the progress messages each page posts are checked
  // where they are received, in ModelDomains.EnterLoadsWithProgressThenShowsGroups.
  ASSERT_SCREEN(s, "variables in ICC2.");
  EXPECT_SCREEN(s, "Indication Points (20000)");
  quitCleanly(s);
}

TEST(Demo, StartsItsOwnSimulator) {
  TmuxSession s(shellQuote(buildDir() + "/trelvik") + " -demo");
  ASSERT_SCREEN(s, "Connected. 2 domain(s).");
  EXPECT_SCREEN(s, "iccp@127.0.0.1:");
  // ctrl+c quits like "q".
  s.keys({"C-c"});
  const auto status = s.exitStatus(10s);
  ASSERT_TRUE(status.has_value()) << s.screen();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());
}

TEST(Hostile, ServerTextStaysInert) {
  SimProcess sim({"-hostile"});
  ASSERT_NE(sim.port(), 0) << sim.startupOutput();
  TmuxSession s(app(sim.port()));
  const std::string title = s.paneTitle();
  ASSERT_SCREEN(s, "Connected. 3 domain(s).");
  // The vendor's escape sequences show as text.
  EXPECT_SCREEN(s, "Evil\\x1b[2J\\x1b[H Vendor\\x1b]0;pwned\\x07");
  s.keys({"e"});
  filterFor(s, "ICC2");
  s.keys({"G", "Enter"});
  ASSERT_SCREEN(s, "variables in ICC2.");
  clearFilter(s);
  filterFor(s, "Huge");
  s.keys({"G"});
  EXPECT_SCREEN(s, "SCREEN CLEARED");
  EXPECT_SCREEN(s, "\\x1b]0;window title taken\\x07");
  clearFilter(s);
  filterFor(s, "Hostile_1");
  s.keys({"G"});
  EXPECT_SCREEN(s, "Ref:   ICC2/Hostile_1_\\x1b]0;window title");

  // Nothing took effect: the header is still on the first line (no clear screen, no cursor
  // move), the title is unchanged, the screen is not on inverse or blink.
  const std::string screen = s.screen();
  EXPECT_NE(screen.substr(0, screen.find('\n')).find("iccp@127.0.0.1"), std::string::npos) << screen;
  EXPECT_EQ(s.paneTitle(), title);
  const std::string raw = s.screenWithEscapes();
  EXPECT_EQ(raw.find("\x1b[5m"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b]"), std::string::npos);
  quitCleanly(s);
}

}  // namespace
}  // namespace e2e
