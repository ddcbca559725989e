// The application's side of the supervisor: the -keepalive duration text, the header's link
// state, the reports pane's outage line and what a change of link state does to the model
// (status line, outage line, the "c" key and its hint).
#include "trelvik/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "trelvik/fake_server_impl.h"
#include "trelvik/screen_lines.h"
#include "term/style.h"
#include "term/text.h"

namespace {

using namespace std::chrono_literals;
using tase2::LinkState;
using tase2::LinkStatus;
using trelvik::testing::FakeServer;
using trelvik::testing::key;
using trelvik::testing::measuredTimesZeroed;
using trelvik::testing::plainLines;
using trelvik::testing::sameLines;

// 14:02:11 UTC on some day, and the local zone set to UTC so clock texts are fixed.
std::chrono::system_clock::time_point at(int h, int m, int s) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The day count is whole, so the time of day is just h:m:s after a UTC midnight: at(14, 2, 11)
  // is 20000 days plus 14:02:11. Two values made here differ by exactly their clock difference,
  // which the down times further on rely on.
  return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + h) + std::chrono::minutes(m) +
                                               std::chrono::seconds(s));
}

// The table mixes accepted and refused texts. A bare "0" passes without a unit while "10" does
// not, and a leading minus, a doubled point, an unknown unit or a trailing space each refuse the
// whole text.
TEST(LinkDuration, GoDurationTexts) {
  struct Case {
    const char* text;
    long long ms;  // -1: invalid
  } cases[] = {
      {"10s", 10000}, {"0", 0},     {"500ms", 500}, {"1m30s", 90000}, {"1.5s", 1500}, {"2h", 7200000},
      {"0s", 0},      {"", -1},     {"10", -1},     {"s", -1},        {"10x", -1},    {"1..5s", -1},
      {"-1s", -1},    {"10s ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = trelvik::parseDuration(c.text);
    // The sign of the expected value picks the branch. The ASSERT lines also guard the reads after
    // them: error() is meant for a failed result and -> for a good one, so a wrong outcome ends
    // the test before either is misused.
    if (c.ms < 0) {
      ASSERT_FALSE(d);
      // The message quotes the input unchanged, including an empty text or a trailing space, so
      // "10s " is reported with its space still inside the quotes.
      EXPECT_EQ(d.error().text(), std::string("invalid duration \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(d) << d.error().text();
      // The count is in milliseconds, with the parts of a compound text added up: "1m30s" is 60000
      // + 30000 = 90000, and the fraction in "1.5s" gives 1500.
      EXPECT_EQ(d->count(), c.ms);
    }
  }
}

// The states are built by copying one another and changing a few fields, so the order of the block
// matters: a field added to lostSt before the copies also reaches reconnecting, firstTry and
// stopped. The fixed `now` is passed to linkHeader, which keeps the countdown texts independent of
// the real clock.
TEST(LinkHeader, StateInWordsWithItsAge) {
  term::SetColorEnabled(false);
  const auto lost = at(14, 2, 11);
  const auto now = at(14, 2, 15);
  LinkStatus connected;
  connected.State = LinkState::Connected;
  connected.Since = at(14, 0, 1);
  LinkStatus lostSt;
  lostSt.State = LinkState::Lost;
  lostSt.Since = lost;
  lostSt.LostAt = lost;
  // Both reasons start out equal. They part in the next state, where Reason moves on to the latest
  // failed attempt and LostReason still says why the link went.
  lostSt.LostReason = lostSt.Reason = "the server closed the connection";
  LinkStatus reconnecting = lostSt;
  reconnecting.State = LinkState::Reconnecting;
  reconnecting.Attempt = 3;
  // 3.5 seconds ahead must read "next in 4 s": the part of a second is not cut off, which would
  // show 3.
  reconnecting.NextTry = now + 3500ms;
  // This text must not appear in the header. The expected line still has the reason of the
  // original loss in brackets, so a header built from Reason instead of LostReason would fail
  // here.
  reconnecting.Reason = "127.0.0.1:102: dial tcp 127.0.0.1:102: connection refused";
  LinkStatus firstTry = reconnecting;
  firstTry.Attempt = 1;
  // With the next try due at `now` nothing is left to count down, and the header ends after
  // "attempt 1" instead of adding "next in 0 s".
  firstTry.NextTry = now;
  LinkStatus restored = connected;
  // The down time is Since minus LostAt: 14:02:19 less 14:02:11 gives the "down 8 s" of the header
  // and the "(8 s)" of the outage line.
  restored.Since = at(14, 2, 19);
  restored.LostAt = lost;
  restored.Restored = true;
  LinkStatus stopped = lostSt;
  stopped.State = LinkState::Stopped;

  struct Case {
    const char* name;
    LinkStatus st;
    std::string want;
  } cases[] = {
      {"connected", connected, "● connected since 14:00:01"},
      {"lost", lostSt, "LOST 14:02:11 (the server closed the connection)"},
      {"reconnecting", reconnecting, "LOST 14:02:11 (the server closed the connection) reconnecting — attempt 3, next in 4 s"},
      {"first attempt", firstTry, "LOST 14:02:11 (the server closed the connection) reconnecting — attempt 1"},
      {"restored", restored, "● restored 14:02:19 (down 8 s)"},
      {"reconnection off", stopped, "LOST 14:02:11 (the server closed the connection) — press c to reconnect"},
  };
  // The wording is compared with escape sequences removed, while the colour check looks at the raw
  // header, where "38;5;" would begin the parameters of a 256-colour foreground.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = trelvik::linkHeader(c.st, now);
    EXPECT_EQ(term::StripAnsi(h), c.want);
    EXPECT_EQ(h.find("38;5;"), std::string::npos) << "a colour under NO_COLOR";
  }
  // The second argument alone decides whether the line mentions the transfer set; the times come
  // from the same status in both calls.
  EXPECT_EQ(trelvik::outageLine(restored, true), "— link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —");
  EXPECT_EQ(trelvik::outageLine(restored, false), "— link lost 14:02:11, restored 14:02:19 (8 s) —");
  // In colour, a lost link and a good one look different.
  term::SetColorEnabled(true);
  // Colour has to be switched on before these two headers are made, because the escape codes are
  // part of the returned text.
  const std::string bad = trelvik::linkHeader(lostSt, now), good = trelvik::linkHeader(connected, now);
  EXPECT_NE(bad.find("38;5;"), std::string::npos);
  // The words differ anyway, so only what stands before the first visible mark is compared: the
  // escape codes in front of "LOST" and those in front of the dot.
  EXPECT_NE(bad.substr(0, bad.find("LOST")), good.substr(0, good.find("●")));
}

// Counts the requests to reconnect and does nothing else. The link therefore stays in whatever
// state the test's last linkMsg gave the model.
struct RetryFake : FakeServer {
  int retries = 0;
  void RetryLink() override { ++retries; }
};

// One LinkStatus is carried through connected, lost, reconnecting and restored, each step changing
// a few fields and sending it again. Values left from earlier steps matter: the restore reads the
// LostAt set at the loss.
TEST(LinkModel, OutageMarkedInReportsAndCRetriesOnlyWhileDown) {
  auto fake = std::make_shared<RetryFake>();
  fake->domainVars["ICC1"] = {"Temp_1"};
  auto m = trelvik::testing::connectedModel(fake);
  m->Update(term::WindowSizeMsg{80, 24});
  // Placed in the model directly, with no activation sent to the server. The reports pane takes
  // its "Active:" line from this entry.
  m->activeSets.push_back(trelvik::activeSet{"ICC1", "DSTrans1", "ICC1/DS_A", 0, std::nullopt});

  LinkStatus st;
  st.State = LinkState::Connected;
  st.Since = at(14, 0, 1);
  // An address other than the configured one, so that the header and cfg.host can show that the
  // model takes over the host named in the status.
  st.Host = {"10.0.0.2", 1102};
  m->Update(trelvik::linkMsg{st});
  // Not down: "c" keeps its browsing meaning and nobody is asked to reconnect.
  trelvik::testing::settle(*m, m->Update(key("c")));
  EXPECT_EQ(fake->retries, 0);
  EXPECT_EQ(m->cfg.host, "10.0.0.2");
  // The good link last in the header; no "c reconnect now" in the hints.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(m->View()), (std::vector<std::string>{
      "  iccp@10.0.0.2:1102 · ACME / Sim 1.0   ● connected since 14:00:01              ",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▶ VMD Variables (2)            ││ VMD Variables (2)                          │",
      "│ ▶ Domains (2)                  ││ Select a leaf to inspect.                  │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_A   0 report(s)                              │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Connected. 2 domain(s). Expand a domain to load variables.                      ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit        ",
    }));

  st.State = LinkState::Lost;
  st.LostAt = st.Since = at(14, 2, 11);
  st.LostReason = st.Reason = "the server closed the connection";
  m->Update(trelvik::linkMsg{st});
  // This text outlives the next message: the screen checked after the change to Reconnecting still
  // has it in the status line, and the attempts are told in the header alone.
  EXPECT_EQ(term::StripAnsi(m->status), "Connection lost: the server closed the connection");
  st.State = LinkState::Reconnecting;
  st.Attempt = 2;
  m->Update(trelvik::linkMsg{st});
  // Down: said right after the server's name (cut to the width), "c reconnect now" leads the hints.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(m->View()), (std::vector<std::string>{
      "  iccp@10.0.0.2:1102   LOST 14:02:11 (the server closed the connection) reconne…",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▶ VMD Variables (2)            ││ VMD Variables (2)                          │",
      "│ ▶ Domains (2)                  ││ Select a leaf to inspect.                  │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_A   0 report(s)                              │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Connection lost: the server closed the connection                               ",
      "c reconnect now  ↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit        ",
    }));
  // The same key that left the counter at 0 while connected now reaches RetryLink, once for one
  // press.
  trelvik::testing::settle(*m, m->Update(key("c")));
  EXPECT_EQ(fake->retries, 1);

  // Taken before the restore, so the check after it proves that one entry was added: neither the
  // loss nor the attempts are written again at this point.
  const auto before = m->reports.size();
  // LostAt is left at 14:02:11 and Attempt at 2. The first gives the 8 s of the outage line; the
  // second is not shown once the link is connected.
  st.State = LinkState::Connected;
  st.Restored = true;
  st.Since = at(14, 2, 19);
  m->Update(trelvik::linkMsg{st});
  ASSERT_EQ(m->reports.size(), before + 1);
  // The outage is kept in the same history as the reports, as a record with a note. It does not
  // count as a report: the pane below still says "0 report(s)".
  EXPECT_EQ(m->reports.items().back()->note, "— link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —");
  // Restored: the header says for how long it was down, the outage line is in the reports pane.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(m->View()), (std::vector<std::string>{
      "  iccp@10.0.0.2:1102 · ACME / Sim 1.0   ● restored 14:02:19 (down 8 s)          ",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▶ VMD Variables (2)            ││ VMD Variables (2)                          │",
      "│ ▶ Domains (2)                  ││ Select a leaf to inspect.                  │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "│                                ││                                            │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_A   0 report(s)                              │",
      "│ — link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —      │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Connection restored                                                             ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit        ",
    }));
}

// Gives the index of the first row with exactly this label, or -1. The list searched holds the
// rows the tree shows now, so a node inside a collapsed group is not found; the restore test uses
// that to tell whether a group is shut.
int rowOf(const trelvik::model& m, const std::string& label) {
  for (size_t i = 0; i < m.flat.size(); ++i) {
    if (m.flat[i]->label == label) return static_cast<int>(i);
  }
  return -1;
}

// Moves the selection by hand and then runs the commands that go with it, as setting the index
// alone would start none. The ASSERT leaves just this helper when the label is missing: the
// calling test goes on with the old selection, its failure already recorded.
void selectRow(trelvik::model& m, const std::string& label) {
  const int r = rowOf(m, label);
  ASSERT_GE(r, 0) << label;
  m.selected = r;
  trelvik::testing::settle(m, m.selectionCmds());
}

// Builds the status of a link restored at t after an outage of 8 seconds. Since and LostAt are
// both derived from t, so a caller that picks a later t moves the whole outage.
LinkStatus restoredAt(std::chrono::system_clock::time_point t) {
  LinkStatus st;
  st.State = LinkState::Connected;
  st.Restored = true;
  st.Since = t;
  st.LostAt = t - 8s;
  st.LostReason = "the server closed the connection";
  st.Host = {"127.0.0.1", 102};
  return st;
}

// After a restore the loaded domains are listed again behind the tree: names the server added
// show up, and what the user arranged stays (expansion, the selected node, marks, the filter).
TEST(LinkModel, RestoreListsTheModelAgainKeepingTheView) {
  // The names are given out of order and of different kinds, so that the tree has several groups:
  // Temp_2 and Temp_1 make "Indication Points (2)", and DSTrans1 makes "DSTransferSets (1)".
  auto fake = std::make_shared<FakeServer>();
  fake->domainVars["ICC1"] = {"Temp_2", "Temp_1", "Command_Open", "DSTrans1"};
  fake->domainVars["ICC2"] = {"Press_1"};
  auto m = trelvik::testing::connectedModel(fake);
  // Opening ICC1 is what lists its variables; the group rows selected next do not exist before
  // that. ICC2 is left shut on purpose for the check on the calls.
  selectRow(*m, "ICC1");
  trelvik::testing::settle(*m, m->Update(key("enter")));
  // Enter toggles: this group comes up open and is shut here, the next one comes up shut and is
  // opened. Each thus differs from its first state, and a rebuild that fell back to the defaults
  // would be noticed.
  selectRow(*m, "DSTransferSets (1)");
  trelvik::testing::settle(*m, m->Update(key("enter")));  // collapsed
  selectRow(*m, "Indication Points (2)");
  trelvik::testing::settle(*m, m->Update(key("enter")));  // expanded
  selectRow(*m, "Temp_2");
  trelvik::testing::settle(*m, m->Update(key("m")));
  // The slash starts the filter, the letters go into it one key at a time, and Enter ends the
  // typing with the filter still in force.
  m->Update(key("/"));
  for (const char* k : {"t", "e", "m", "p"}) trelvik::testing::settle(*m, m->Update(key(k)));
  m->Update(key("enter"));
  ASSERT_EQ(m->selectedNode()->label, "Temp_2");

  // The new name is added while the model still shows the old list, so it can reach the tree only
  // through another listing.
  fake->domainVars["ICC1"].push_back("Temp_3");
  // Empties the log of calls, so that the ones examined below come from the restore and not from
  // the set-up.
  fake->takeCalls();
  // Forgets the value read when the point was selected, so that the refresh begins with no value
  // for it.
  m->lastVals.erase("ICC1/Temp_2");
  trelvik::testing::settle(*m, m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())}));

  const auto calls = fake->takeCalls();
  // Looks for an exact entry anywhere in the log; the order of the calls and repeats are left
  // open.
  auto called = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(called("DiscoverDomains"));
  EXPECT_TRUE(called("ListDomainVariables ICC1"));
  EXPECT_FALSE(called("ListDomainVariables ICC2"));  // never opened: stays unlisted
  EXPECT_TRUE(called("ReadDataValue ICC1/Temp_2"));   // the selected point is read afresh

  EXPECT_EQ(m->state, trelvik::stateBrowse);
  ASSERT_NE(m->selectedNode(), nullptr);
  EXPECT_EQ(m->selectedNode()->label, "Temp_2");
  // Temp_3 matches "temp", so it has a row even with the filter still on.
  EXPECT_GE(rowOf(*m, "Temp_3"), 0);
  EXPECT_EQ(m->filter.Value(), "temp");
  EXPECT_TRUE(m->marked.contains("ICC1/Temp_2"));
  EXPECT_EQ(term::StripAnsi(m->status), "Connection restored");
  // Without the filter: the groups are open or shut as the user left them.
  m->Update(key("/"));
  // Escape drops the filter, which brings back the rows that do not match "temp", among them the
  // transfer set group checked below.
  trelvik::testing::settle(*m, m->Update(key("esc")));
  // The label's count follows the new listing: Temp_1, Temp_2 and Temp_3 make 3 where it was 2. A
  // row for Temp_1 shows that the group is still open.
  EXPECT_GE(rowOf(*m, "Indication Points (3)"), 0);
  EXPECT_GE(rowOf(*m, "Temp_1"), 0);
  EXPECT_GE(rowOf(*m, "DSTransferSets (1)"), 0);
  // The group has its row but its member has none, which is how a shut group looks in the list.
  EXPECT_EQ(rowOf(*m, "DSTrans1"), -1);
  EXPECT_EQ(m->selectedNode()->label, "Temp_2");
}

// A rediscovery that fails keeps the tree that was shown and says so, unless the link went
// again (the header says that); an answer overtaken by a later restore is dropped.
TEST(LinkModel, FailedOrStaleRediscoveryKeepsTheTree) {
  auto fake = std::make_shared<FakeServer>();
  fake->domainVars["ICC1"] = {"Temp_1"};
  auto m = trelvik::testing::connectedModel(fake);
  selectRow(*m, "ICC1");
  trelvik::testing::settle(*m, m->Update(key("enter")));
  // Kept to tell by address whether the model has put a new tree in place. It owns nothing and is
  // only compared; after a replacement it must not be followed.
  const trelvik::treeNode* tree = m->root.get();

  fake->domainsErr = core::Error("GetNameList: access denied");
  trelvik::testing::settle(*m, m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())}));
  EXPECT_EQ(m->root.get(), tree);
  EXPECT_EQ(term::StripAnsi(m->status),
            "Listing the server again after the restore failed: list domains: GetNameList: access denied — the tree "
            "shown is from before the outage");

  // Lost again while listing: the status keeps the loss.
  auto cmd = m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())});
  // The command from the restore is held back unrun, so the loss reaches the model between the
  // request and its answer.
  LinkStatus lost;
  lost.State = LinkState::Lost;
  lost.Reason = "the server closed the connection";
  m->Update(trelvik::linkMsg{lost});
  // Set before the held command runs, because the fake answers at that moment. The LinkDown kind
  // marks this as a lost link; the refusal above had no such kind and was reported in the status
  // line.
  fake->domainsErr = core::Error("connection lost: the server closed the connection", core::ErrorKind::LinkDown);
  trelvik::testing::settle(*m, std::move(cmd));
  EXPECT_EQ(m->root.get(), tree);
  EXPECT_EQ(term::StripAnsi(m->status), "Connection lost: the server closed the connection");

  // Two restores in a row: the first one's answer comes last and is dropped.
  fake->domainsErr.reset();
  // Both commands are made before either is run, which leaves two rediscoveries under way. Running
  // them in reverse order makes the older answer arrive last.
  auto first = m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())});
  auto second = m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())});
  fake->domainVars["ICC1"] = {"Temp_1", "Temp_9"};
  trelvik::testing::settle(*m, std::move(second));
  // The newer answer is accepted and replaces the tree, so the unchanged pointer after the older
  // one means that answer was dropped, not that nothing was listed.
  EXPECT_NE(m->root.get(), tree);
  const trelvik::treeNode* latest = m->root.get();
  trelvik::testing::settle(*m, std::move(first));
  EXPECT_EQ(m->root.get(), latest);
}

// Fails the identity read with a lost link the first `losses` times.
struct LosingFake : FakeServer {
  // Counts down once per failed read. With the default of 1 the first discovery fails and the next
  // one gets through; 0 makes this behave like the plain fake.
  int losses = 1;
  core::Result<trelvik::peerIdentity> DiscoverIdentity() override {
    if (losses > 0) {
      --losses;
      // The kind matters as much as the text: it is what tells a lost link, which may be waited
      // for, from a refusal.
      return core::fail("connection lost: the server closed the connection", core::ErrorKind::LinkDown);
    }
    return FakeServer::DiscoverIdentity();
  }
};

// The first discovery meets a lost link: while the link is reconnected the connecting screen
// stays (with the link's state and "c"), and discovery starts again on the restored link. With
// reconnection off, or a server that refuses, it is the error screen.
TEST(LinkModel, FirstDiscoveryWaitsForTheRestoredLink) {
  struct Case {
    const char* name;
    bool reconnect;
    bool restoredBeforeFailure;  // the restore's message comes before the failed discovery's
    bool linkDown;               // the failure is a lost link (else a refusal)
    trelvik::uiState want;
  } cases[] = {
      {"reconnecting", true, false, true, trelvik::stateBrowse},
      {"restored first", true, true, true, trelvik::stateBrowse},
      {"reconnection off", false, false, true, trelvik::stateError},
      {"refused", true, false, false, trelvik::stateError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<LosingFake>();
    // For a refusal the identity read must succeed, so its losses are set to 0 and the failure
    // comes from the domain list instead, without the LinkDown kind.
    if (!c.linkDown) {
      fake->losses = 0;
      fake->domainsErr = core::Error("GetNameList: access denied");
    }
    trelvik::iccpConnConfig cfg;
    cfg.link.reconnect = c.reconnect;
    auto m = trelvik::initialModel(cfg);
    // Zero intervals keep the timed steps from adding real waiting while settle runs the commands.
    m->tickInterval = 0ms;
    m->readSettle = 0ms;
    m->Update(term::WindowSizeMsg{100, 30});
    // The connection is made by hand around the fake, so no socket is opened; connectedMsg then
    // starts discovery as it would after a real connect.
    auto conn = std::make_shared<trelvik::iccpConn>();
    conn->ops = fake;
    // The discovery command is kept, not run, which lets the restore's message overtake its
    // failure in the "restored first" case.
    auto discover = m->Update(trelvik::connectedMsg{conn});
    // The extra second puts the restore clearly after the start of the discovery. The command
    // returned here is dropped, so that case can reach the browse screen only through what the
    // failed discovery sets off.
    if (c.restoredBeforeFailure) m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now() + 1s)});
    trelvik::testing::settle(*m, std::move(discover));
    // These three cases are decided as soon as the discovery has settled. Only "reconnecting" goes
    // on, as its restore has yet to come.
    if (c.want == trelvik::stateError || c.restoredBeforeFailure) {
      EXPECT_EQ(m->state, c.want);
      continue;
    }
    EXPECT_EQ(m->state, trelvik::stateConnecting);
    LinkStatus st;
    st.State = LinkState::Reconnecting;
    st.Attempt = 2;
    st.LostAt = st.Since = at(14, 2, 11);
    st.LostReason = st.Reason = "the server closed the connection";
    // Counted from the real clock, since the view takes no time argument. By the time it is drawn
    // slightly less than 2 s is left, which is still shown as "next in 2 s" because parts of a
    // second count up.
    st.NextTry = std::chrono::system_clock::now() + 2s;
    m->Update(trelvik::linkMsg{st});
    // The connecting screen with the link's state, wrapped to the width, and "c".
    m->Update(term::WindowSizeMsg{60, 24});
    EXPECT_PRED_FORMAT2(sameLines, measuredTimesZeroed(plainLines(m->View())), (std::vector<std::string>{
        "╔════════════════════════════════════════════════════╗",
        "║                                                    ║",
        "║    Connecting                                      ║",
        "║                                                    ║",
        "║  Connecting to 127.0.0.1:102 …                     ║",
        "║                                                    ║",
        "║  · TCP connect                                     ║",
        "║  · transport                                       ║",
        "║  · association                                     ║",
        "║  · identity                                        ║",
        "║  · discovery                                       ║",
        "║                                                    ║",
        "║  LOST 14:02:11 (the server closed the connection)  ║",
        "║  reconnecting — attempt 2, next in 2 s             ║",
        "║                                                    ║",
        "║  0s elapsed                                        ║",
        "║                                                    ║",
        "║  c to reconnect now, q to cancel                   ║",
        "║                                                    ║",
        "╚════════════════════════════════════════════════════╝",
      }));
    // On the smallest terminal the blank lines go, so that the keys stay on the screen.
    m->Update(term::WindowSizeMsg{60, 16});
    // The layout above takes 20 rows and would not fit in 16. Without the inner blank lines it
    // takes 15, and the blank lines next to the frame stay.
    EXPECT_PRED_FORMAT2(sameLines, measuredTimesZeroed(plainLines(m->View())), (std::vector<std::string>{
        "╔════════════════════════════════════════════════════╗",
        "║                                                    ║",
        "║    Connecting                                      ║",
        "║  Connecting to 127.0.0.1:102 …                     ║",
        "║  · TCP connect                                     ║",
        "║  · transport                                       ║",
        "║  · association                                     ║",
        "║  · identity                                        ║",
        "║  · discovery                                       ║",
        "║  LOST 14:02:11 (the server closed the connection)  ║",
        "║  reconnecting — attempt 2, next in 2 s             ║",
        "║  0s elapsed                                        ║",
        "║  c to reconnect now, q to cancel                   ║",
        "║                                                    ║",
        "╚════════════════════════════════════════════════════╝",
      }));
    EXPECT_EQ(m->state, trelvik::stateConnecting);
    // The fake has used up its one loss, so the discovery started by this message gets through to
    // the browse screen.
    trelvik::testing::settle(*m, m->Update(trelvik::linkMsg{restoredAt(std::chrono::system_clock::now())}));
    EXPECT_EQ(m->state, c.want);
    EXPECT_EQ(term::StripAnsi(m->status), "Connected. 2 domain(s). Expand a domain to load variables.");
  }
}

// A report sequence that starts again (the server restarted its numbering) is said in the
// reports pane; a transfer set started anew by the user begins its own count.
TEST(LinkModel, ReportNumberingStartingAgainIsMarked) {
  // The model looks at the order of the numbers it receives, so the reports are sent straight to
  // Update, with no server or pump involved.
  auto fake = std::make_shared<FakeServer>();
  auto m = trelvik::testing::connectedModel(fake);
  m->Update(trelvik::dstsActivatedMsg{"ICC1", "DSTrans1", "ICC1/DS_A", std::nullopt, {}});
  // Makes a new record for each report and hands it over with the message, as the history keeps
  // it. The member has no value, since just the number matters here.
  auto report = [&](std::uint32_t seq) {
    auto r = std::make_shared<trelvik::reportRecord>();
    r->received = std::chrono::system_clock::now();
    r->seqNum = seq;
    r->transferSet = "DSTrans1";
    r->members.push_back(trelvik::reportMember{"ICC1", "Temp_1", std::nullopt});
    m->Update(trelvik::dstsReportMsg{std::move(r)});
  };
  // What the history holds, newest last: the number of a report, the text of a note.
  auto tail = [&](std::size_t n) {
    std::vector<std::string> out;
    const auto& items = m->reports.items();
    // The count is limited to the size of the history, so asking for more than it holds starts at
    // the first entry instead of before it. The cast gives the signed offset that iterator
    // arithmetic uses.
    for (auto it = items.end() - static_cast<std::ptrdiff_t>(std::min(n, items.size())); it != items.end(); ++it) {
      out.push_back((*it)->note.empty() ? "#" + std::to_string((*it)->seqNum) : (*it)->note);
    }
    return out;
  };
  // 6 after 5 passes without a word, while 1 after 6 goes backwards. The note stands before the
  // report that caused it, and that report is still kept.
  report(5);
  report(6);
  report(1);
  EXPECT_EQ(tail(4), (std::vector<std::string>{"#5", "#6", "— the server's report numbering started again: #1 after #6 —",
                                               "#1"}));
  // Compared with the 1 just received, not with the earlier 6: the count has moved to the new
  // numbering, so a restart is noted once.
  report(2);
  EXPECT_EQ(tail(1), (std::vector<std::string>{"#2"}));

  // A transfer set started anew by the user begins its own count: no note.
  m->Update(trelvik::dstsDeactivatedMsg{"ICC1", "DSTrans1", std::nullopt});
  // The last number was 2, so the 1 that follows would be a step back if this activation did not
  // clear what is remembered for the set.
  m->Update(trelvik::dstsActivatedMsg{"ICC1", "DSTrans1", "ICC1/DS_A", std::nullopt, {}});
  const auto before = m->reports.size();
  report(1);
  // One entry more means the report alone; a note would have made it two.
  EXPECT_EQ(m->reports.size(), before + 1);
  EXPECT_EQ(tail(1), (std::vector<std::string>{"#1"}));
}

}  // namespace
