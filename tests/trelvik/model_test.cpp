// The update loop against a scripted server: messages, commands, caches, keys and the mouse.
#include "trelvik/model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "term/text.h"
#include "trelvik/fake_server.h"
#include "trelvik/fake_server_impl.h"
#include "trelvik/link.h"
#include "trelvik/screen_lines.h"

namespace trelvik {
namespace {

using testing::connectedModel;
using testing::FakeServer;
using testing::key;
using testing::measuredTimesZeroed;
using testing::only;
using testing::plainLines;
using testing::runCmd;
using testing::sameLines;
using testing::settle;

// View() returns styled text with escape sequences in it; comparisons of wording and layout are
// made on the text left after they are stripped, so a change of colour alone breaks none of them.
std::string plain(const std::string& s) { return term::StripAnsi(s); }

// Draws the screen anew on each call, so the lines belong to the state of the model at that
// moment. Take them again after an Update instead of keeping an older vector.
std::vector<std::string> screenLines(model& m) { return term::SplitLines(plain(m.View())); }

// `text` with spaces after it up to `cells` columns: a whole line of the screen.
std::string padTo(std::string text, int cells) {
  // The room left is counted in terminal columns, not bytes, because the texts hold characters
  // such as "·" that take several bytes and one column. The clamp to 0 matters for text wider than
  // the target: a negative difference cast to size_t would ask for an enormous string.
  text.append(static_cast<size_t>(std::max(cells - term::Width(text), 0)), ' ');
  return text;
}

// Index of the row whose label is `label`, or -1.
int rowOf(const model& m, const std::string& label) {
  // Looks through the rows shown at the moment, so a node inside a collapsed group gives -1. The
  // label must match exactly, count included: "Indication Points (2)" is not found once the group
  // holds three. With equal labels in two domains the topmost row wins.
  for (size_t i = 0; i < m.flat.size(); ++i) {
    if (m.flat[i]->label == label) return static_cast<int>(i);
  }
  return -1;
}

// The server most tests start from. ICC1's names are out of order, so that the sorting of
// variables and the kept server order of data sets can both be seen. Six of its seven variables
// fill three groups of two: Temp_1 and Temp_2 are indication points, Command_Open and Setpoint_1
// control points, DSTrans1 and Next_DSTransfer_Set transfer sets. Counts such as "Loaded 7
// variables" in later tests come from this list.
std::shared_ptr<FakeServer> standardFake() {
  auto f = std::make_shared<FakeServer>();
  f->domainVars["ICC1"] = {"Temp_2", "Temp_1", "Command_Open", "Setpoint_1", "DSTrans1", "Next_DSTransfer_Set",
                           "Transfer_Set_Name"};
  f->domainDatasets["ICC1"] = {"DS_B", "DS_A"};
  f->domainVars["ICC2"] = {"Press_1"};
  return f;
}

// Selects the row with `label` through the keys a person would use.
void select(model& m, const std::string& label) {
  // The label must be on a visible row, so its group has to be expanded first. A failing ASSERT
  // leaves this helper but not the test that called it, which then goes on with the old selection;
  // the first failure in the output is the one to look at.
  const int r = rowOf(m, label);
  ASSERT_GE(r, 0) << label;
  // The index is set directly and the commands for resting on the row are then run to their end.
  // On return the reads that the row asks for have been answered and put into the caches, which is
  // why callers empty the call log before or after this step, depending on whether those reads are
  // what they check.
  m.selected = r;
  settle(m, m.selectionCmds());
}

// Delivers what the mailbox holds; each report gets `at` as its receipt time instead of the
// clock's, so that a screen showing it is the same on every run.
void deliverAt(model& m, std::chrono::sys_seconds at) {
  // Draining takes the messages out of the mailbox, so a second call delivers only what was posted
  // since. Messages other than reports go to the model unchanged and in the order they were
  // posted.
  for (auto& msg : m.box->drain()) {
    if (const auto* r = msg.As<dstsReportMsg>()) {
      // The report is copied into a new record and the time is set on the copy; the record that
      // the pump posted stays as it was.
      auto fixed = std::make_shared<reportRecord>(*r->report);
      fixed->received = at;
      // r points into msg, so it must not be used after this assignment replaces what msg holds.
      msg = dstsReportMsg{std::move(fixed)};
    }
    m.Update(msg);
  }
}

// Opens domain ICC1 with Enter.
void loadICC1(model& m) {
  // Call this once per model, on a domain not loaded yet: the first Enter lists the variables and
  // data sets, while Enter on a loaded, open domain closes it. Afterwards the group rows are
  // visible but the points in them are not; tests press "e" or Enter on a group to reach those.
  select(m, "ICC1");
  settle(m, m.Update(key("enter")));
}

// Follows the model from its construction, before a size or a connection is known, through the
// first messages of a connection attempt. Width 0 means that no size message has come, and the box
// is drawn all the same. Elapsed times are zeroed before the comparison, because they depend on
// how fast the test runs.
TEST(ModelStartup, InitialStateAndConnectingScreen) {
  auto m = initialModel(iccpConnConfig{});
  EXPECT_EQ(m->state, stateConnecting);
  EXPECT_EQ(m->status, "Connecting…");
  EXPECT_EQ(m->width, 0);
  EXPECT_EQ(m->filter.placeholder, "filter…");
  EXPECT_EQ(m->filter.charLimit, 48);
  EXPECT_FALSE(m->filter.Focused());

  // Before any stage started every stage waits its turn (TLS is shown only when it runs); then
  // each stage's mark and detail as the connection sends them.
  EXPECT_PRED_FORMAT2(sameLines, measuredTimesZeroed(plainLines(m->View())),
                      (std::vector<std::string>{
                          "╔═════════════════════════════════╗",
                          "║                                 ║",
                          "║    Connecting                   ║",
                          "║                                 ║",
                          "║  Connecting to 127.0.0.1:102 …  ║",
                          "║                                 ║",
                          "║  · TCP connect                  ║",
                          "║  · transport                    ║",
                          "║  · association                  ║",
                          "║  · identity                     ║",
                          "║  · discovery                    ║",
                          "║                                 ║",
                          "║  0s elapsed                     ║",
                          "║                                 ║",
                          "║  q to cancel                    ║",
                          "║                                 ║",
                          "╚═════════════════════════════════╝",
                      }));
  m->Update(term::WindowSizeMsg{80, 24});
  // The flag tells a stage that has begun (false) from one that is finished (true): the first TCP
  // message would show "…", the second turns it into "✓". Transport gets only its first message
  // here, so it stays at "…", and the stages after it keep the waiting dot. The details line up in
  // a column and widen the box.
  m->Update(connectStepMsg{stageTCP, false, "127.0.0.1:102"});
  m->Update(connectStepMsg{stageTCP, true, "127.0.0.1:102"});
  m->Update(connectStepMsg{stageTransport, false, "CR → CC"});
  EXPECT_PRED_FORMAT2(sameLines, measuredTimesZeroed(plainLines(m->View())),
                      (std::vector<std::string>{
                          "╔═══════════════════════════════════════╗",
                          "║                                       ║",
                          "║    Connecting                         ║",
                          "║                                       ║",
                          "║  Connecting to 127.0.0.1:102 …        ║",
                          "║                                       ║",
                          "║  ✓ TCP connect   127.0.0.1:102  0 ms  ║",
                          "║  … transport     CR → CC  0 ms        ║",
                          "║  · association                        ║",
                          "║  · identity                           ║",
                          "║  · discovery                          ║",
                          "║                                       ║",
                          "║  0s elapsed                           ║",
                          "║                                       ║",
                          "║  q to cancel                          ║",
                          "║                                       ║",
                          "╚═══════════════════════════════════════╝",
                      }));
}

TEST(ModelStartup, ElapsedTimeText) {
  // Leading units that are zero are left out, but a zero between two others stays: 3603 s is 3600
  // + 3, so it reads 1h0m3s and not 1h3s. 59 and 65 lie on either side of the step to minutes.
  const std::pair<int, const char*> cases[] = {{0, "0s"}, {59, "59s"}, {65, "1m5s"}, {3603, "1h0m3s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(formatElapsed(std::chrono::seconds(secs)), text);
}

// Walks through the hand-over from a ready connection to browsing, one message at a time: Update
// installs the report sink and returns the discovery command, the command talks to the server, and
// its answer fed back to Update builds the tree.
TEST(ModelConnect, ConnectedRegistersPumpAndDiscovers) {
  auto fake = standardFake();
  auto m = initialModel(iccpConnConfig{});
  auto conn = std::make_shared<iccpConn>();
  conn->ops = fake;
  conn->inbox = m->box;
  term::Cmd c = m->Update(connectedMsg{conn});
  EXPECT_EQ(m->status, "Discovering…");
  // The sink has to be there before the discovery command runs, so this check stands ahead of
  // runCmd; it shows that Update itself registered the pump and that no answer of the server was
  // needed for it.
  EXPECT_TRUE(static_cast<bool>(fake->sink));
  auto msgs = runCmd(c);
  auto found = only<discoveredMsg>(msgs);
  ASSERT_EQ(found.size(), 1u);
  // First discovery lists names only, sorted, domains not yet listed.
  EXPECT_EQ(found[0].result->Domains.size(), 2u);
  EXPECT_EQ(found[0].result->Domains[0].name, "ICC1");
  EXPECT_TRUE(found[0].result->Domains[0].vars.empty());
  EXPECT_EQ(found[0].result->VmdVariables, (std::vector<std::string>{"ModelName", "VendorName"}));
  // The order of the requests is part of the check. No ListDomainVariables is among them: a
  // domain's names are asked for when the user opens it, which keeps the first discovery short on
  // a server with many points.
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{"DiscoverIdentity", "ListVMDVariables", "ListVMDDatasets", "DiscoverDomains"}));

  // Nothing has changed in the model until now; the result found by the command takes effect only
  // when it is given to Update, which switches to browsing and selects the first row.
  m->Update(found[0]);
  EXPECT_EQ(m->state, stateBrowse);
  EXPECT_EQ(m->status, "Connected. 2 domain(s). Expand a domain to load variables.");
  EXPECT_EQ(m->vendorLabel, "ACME / Sim 1.0");
  EXPECT_EQ(m->selected, 0);
}

// A failed connection or discovery: the stages with the one that failed, the error and the
// hint for that stage, and the way on; on the smallest terminal without the blank lines, so
// that the way on is not cut off.
TEST(ModelConnect, FailuresShowTheErrorScreen) {
  // Connects to a server that answers the identity and the VMD names but not the list of domains.
  // The error is a time-out and not a refusal: although there are two VMD names to show, it ends
  // on the error screen, while an MMS access error in the same place becomes a row of the tree
  // (RefusedDomainListIsARowWhenTheVmdHasNames).
  const auto domainsNotListed = [](model& m) {
    auto fake = std::make_shared<FakeServer>();
    fake->domainsErr = core::Error("request timed out (invokeID=4)");
    auto conn = std::make_shared<iccpConn>();
    conn->ops = fake;
    conn->inbox = m.box;
    // Running the command does two things: stage messages are posted to the mailbox, and the final
    // answer is returned. The answers are held back until the mailbox has been emptied, so that
    // the error finds the marks of identity and discovery already set.
    auto answers = runCmd(m.Update(connectedMsg{conn}));
    for (const auto& step : m.box->drain()) m.Update(step);  // the stages come first
    for (const auto& a : answers) m.Update(a);
  };
  // One way to fail with the terminal it is seen on. fail drives a fresh model into the error
  // state; status, text and screen are what must be there afterwards, the error text unwrapped and
  // the screen wrapped to the width.
  struct Case {
    const char* name;
    int width, height;
    std::function<void(model&)> fail;
    const char* status;
    const char* text;
    std::vector<std::string> screen;
  };
  // In the first case no stage message precedes the error, and the failure is put at TCP connect.
  // In the other two the connection is handed over ready-made, so the first three stages keep
  // their waiting dot and only identity and discovery carry marks. On 60x16 the three inner blank
  // lines are dropped: the box takes 15 lines without them and would take 18 with them, two more
  // than the terminal has.
  const Case cases[] = {
      {"connection refused", 80, 24,
       [](model& m) { m.Update(connectErrMsg{core::Error("transport dial failed: connection refused")}); },
       "Connection failed", "transport dial failed: connection refused",
       {
           "╔════════════════════════════════════════════════════════════════════╗",
           "║                                                                    ║",
           "║   Error                                                            ║",
           "║                                                                    ║",
           "║  ✗ TCP connect   0 ms                                              ║",
           "║  · transport                                                       ║",
           "║  · association                                                     ║",
           "║  · identity                                                        ║",
           "║  · discovery                                                       ║",
           "║                                                                    ║",
           "║  Failed at TCP connect: transport dial failed: connection refused  ║",
           "║  Hint: check the host and the port (-host, -port)                  ║",
           "║                                                                    ║",
           "║  [r] retry  [q] quit                                               ║",
           "║                                                                    ║",
           "╚════════════════════════════════════════════════════════════════════╝",
       }},
      {"domains not listed", 80, 24, domainsNotListed, "Discovery failed", "list domains: request timed out (invokeID=4)",
       {
           "╔═════════════════════════════════════════════════════════════════════╗",
           "║                                                                     ║",
           "║   Error                                                             ║",
           "║                                                                     ║",
           "║  · TCP connect                                                      ║",
           "║  · transport                                                        ║",
           "║  · association                                                      ║",
           "║  ✓ identity      ACME / Sim 1.0  0 ms                               ║",
           "║  ✗ discovery     2 names  0 ms                                      ║",
           "║                                                                     ║",
           "║  Failed at discovery: list domains: request timed out (invokeID=4)  ║",
           "║  Hint: the protocol log (-log FILE) shows what was exchanged        ║",
           "║                                                                     ║",
           "║  [r] retry  [q] quit                                                ║",
           "║                                                                     ║",
           "╚═════════════════════════════════════════════════════════════════════╝",
       }},
      {"domains not listed, smallest terminal", 60, 16, domainsNotListed, "Discovery failed",
       "list domains: request timed out (invokeID=4)",
       {
           "╔════════════════════════════════════════════════════════╗",
           "║                                                        ║",
           "║   Error                                                ║",
           "║  · TCP connect                                         ║",
           "║  · transport                                           ║",
           "║  · association                                         ║",
           "║  ✓ identity      ACME / Sim 1.0  0 ms                  ║",
           "║  ✗ discovery     2 names  0 ms                         ║",
           "║  Failed at discovery: list domains: request timed out  ║",
           "║  (invokeID=4)                                          ║",
           "║  Hint: the protocol log (-log FILE) shows what was     ║",
           "║  exchanged                                             ║",
           "║  [r] retry  [q] quit                                   ║",
           "║                                                        ║",
           "╚════════════════════════════════════════════════════════╝",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = initialModel(iccpConnConfig{});
    // The size comes before the failure, so that the error box is laid out for the terminal of the
    // case.
    m->Update(term::WindowSizeMsg{c.width, c.height});
    c.fail(*m);
    EXPECT_EQ(m->state, stateError);
    EXPECT_EQ(m->status, c.status);
    // Must be an ASSERT: the next line reads the optional.
    ASSERT_TRUE(m->lastErr.has_value());
    EXPECT_EQ(m->lastErr->text(), c.text);
    EXPECT_PRED_FORMAT2(sameLines, measuredTimesZeroed(plainLines(m->View())), c.screen);
  }

  // A new model, because the models of the loop are gone. Retrying clears the error and goes back
  // to the connecting state at once; the returned command is checked for its presence and not run.
  auto m = initialModel(iccpConnConfig{});
  m->Update(connectErrMsg{core::Error("transport dial failed: connection refused")});
  // The error screen is no dead end: r starts a new connection attempt.
  EXPECT_TRUE(static_cast<bool>(m->Update(key("r"))));
  EXPECT_EQ(m->state, stateConnecting);
  EXPECT_FALSE(m->lastErr.has_value());
}

// Three failures at once, none of which keeps the user from browsing: the identity is missing, so
// the vendor label stays empty, and the two VMD listings are replaced by rows that say so. The
// domains still come from standardFake.
TEST(ModelConnect, FailedVmdVariableListingStillBrowses) {
  auto fake = standardFake();
  fake->vmdVarsErr = core::Error("MMS error: class=2 code=1");
  fake->vmdDsErr = core::Error("MMS error: class=7 code=1");
  fake->identityErr = core::Error("ReadPeerIdentity: no answer");
  auto m = connectedModel(fake);
  EXPECT_EQ(m->state, stateBrowse);
  EXPECT_EQ(rowOf(*m, "VMD Variables (2)"), -1);
  EXPECT_EQ(m->vendorLabel, "");
  // The refused listings are rows saying so, above the domains.
  ASSERT_GE(m->flat.size(), 3u);
  // The row keeps the part of the error that tells the cause: "MMS error: class=2 code=1" is cut
  // down to "class=2 code=1". Where the error names its meaning, as in the next test, the name is
  // shown instead of the numbers.
  EXPECT_EQ(m->flat[0]->label, "VMD Variables: refused by the server (class=2 code=1)");
  EXPECT_EQ(m->flat[1]->label, "VMD DataSets: refused by the server (class=7 code=1)");
  EXPECT_EQ(m->flat[2]->label, "Domains (2)");
}

// A refused domain list with VMD names to show is a row of the tree; with nothing else to show
// it is the error screen (FailuresShowTheErrorScreen).
TEST(ModelConnect, RefusedDomainListIsARowWhenTheVmdHasNames) {
  auto fake = standardFake();
  fake->domainsErr = core::Error("MMS error: access: object-access-denied (class 7, code 3)");
  auto m = connectedModel(fake);
  EXPECT_EQ(m->state, stateBrowse);
  ASSERT_FALSE(m->flat.empty());
  // The refusal takes the place of the Domains group, below the VMD rows. It has its own kind, so
  // the code can tell it from a group that is merely empty, and the status line repeats the reason
  // after the word "Connected", since the link itself works.
  EXPECT_EQ(m->flat.back()->label, "Domains: refused by the server (object-access-denied)");
  EXPECT_EQ(m->flat.back()->kind, kindRefused);
  EXPECT_EQ(m->status, "Connected. The list of domains was refused by the server (object-access-denied).");
}

TEST(ModelDomains, EnterLoadsWithProgressThenShowsGroups) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  select(*m, "ICC1");
  fake->takeCalls();

  // The command is kept apart from the key press so that the state in between can be seen: the
  // status already says Loading, while the domain has no children until the answer is delivered.
  term::Cmd c = m->Update(key("enter"));
  EXPECT_EQ(m->status, "Loading ICC1…");
  EXPECT_TRUE(m->flat[static_cast<size_t>(m->selected)]->children.empty());
  auto msgs = runCmd(c);
  // The progress went to the mailbox.
  const std::vector<term::Msg> posted = m->box->drain();

  // One progress post per page of two names, with the running count.
  auto progress = only<discoverProgressMsg>(posted);
  // Seven names in pages of two make four posts, with running counts of 2, 4, 6 and 7. The last
  // one, at index 3, therefore carries the full count.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[3].what, "ICC1 vars");
  EXPECT_EQ(progress[3].discovered, 7);
  m->Update(progress[3]);
  EXPECT_EQ(m->status, "Discovering ICC1 vars: 7 found…");
  // With a total given, the status shows the count against it, 10/40; the message before had none
  // and reads "7 found". The text in front is the same in both.
  m->Update(discoverProgressMsg{"ICC1 vars", 10, 40, "ICC1"});
  EXPECT_EQ(m->status, "Discovering ICC1 vars: 10/40…");

  auto done = only<domainDiscoveredMsg>(msgs);
  ASSERT_EQ(done.size(), 1u);
  // Variables are sorted when they arrive, data sets are not: DS_B stays ahead of DS_A as the
  // server sent them. Screens further down depend on this order.
  EXPECT_EQ(done[0].info.vars.front(), "Command_Open");  // sorted
  EXPECT_EQ(done[0].info.datasets, (std::vector<std::string>{"DS_B", "DS_A"}));  // server order
  m->Update(done[0]);
  EXPECT_EQ(m->status, "Loaded 7 variables in ICC1.");
  // The last page's progress may reach the loop after the answer; it changes nothing then.
  m->Update(progress[3]);
  EXPECT_EQ(m->status, "Loaded 7 variables in ICC1.");
  EXPECT_TRUE(m->domainNodes.contains("ICC1"));
  EXPECT_GE(rowOf(*m, "Indication Points (2)"), 0);
  EXPECT_GE(rowOf(*m, "DSTransferSets (2)"), 0);

  // A refused listing names the domain and is a row under it; the data sets are still listed.
  fake->domainVarsErr = core::Error("MMS error: access: object-access-unsupported (class 7, code 1)");
  fake->domainDatasets["ICC2"] = {"DS_C"};
  fake->takeCalls();
  // The command is built and run by hand, without a key press, to look at its message before the
  // model gets it. A refused variable list does not end it: the data sets are asked for as well,
  // and the refusal travels inside info, so err of the message stays unset. err would mean that
  // the loading as a whole had failed.
  auto failed = only<domainDiscoveredMsg>(runCmd(discoverDomainCmd(m->conn, "ICC2")));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ListDomainVariables ICC2", "ListDomainDatasets ICC2"}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].err);
  m->Update(failed[0]);
  EXPECT_EQ(plain(m->status), "ICC2: variables refused by the server (object-access-unsupported)");
  const int icc2 = rowOf(*m, "ICC2");
  ASSERT_GE(icc2, 0);
  // The node keeps the complete error text, while the row under it and the status line show the
  // short form. The row of the refusal comes first and the groups that could be listed follow it.
  EXPECT_EQ(m->flat[static_cast<size_t>(icc2)]->err, "MMS error: access: object-access-unsupported (class 7, code 1)");
  EXPECT_EQ(m->flat[static_cast<size_t>(icc2) + 1]->label,
            "Variables: refused by the server (object-access-unsupported)");
  EXPECT_EQ(m->flat[static_cast<size_t>(icc2) + 2]->label, "DataSets (1)");

  // Closed and opened again, it is asked again; answered now, the refusal row goes.
  select(*m, "ICC2");
  // The domain counts as open after the refused listing, so this Enter closes it. The next one
  // opens it again and, because the last listing was refused, asks the server anew instead of
  // showing what is there.
  m->Update(key("enter"));
  EXPECT_EQ(m->flat[static_cast<size_t>(m->selected)]->expanded, false);
  fake->domainVarsErr.reset();
  fake->domainVars["ICC2"] = {"Press_1"};
  fake->takeCalls();
  settle(*m, m->Update(key("enter")));
  EXPECT_EQ(fake->takeCalls().front(), "ListDomainVariables ICC2");
  EXPECT_EQ(plain(m->status), "Loaded 1 variables in ICC2.");
  // Both traces of the refusal must go: the row below the domain and the error text on the
  // domain's node. An error left on the node would still be drawn beside its name.
  EXPECT_EQ(rowOf(*m, "Variables: refused by the server (object-access-unsupported)"), -1);
  EXPECT_EQ(m->flat[static_cast<size_t>(rowOf(*m, "ICC2"))]->err, "");
}

// Neither command is run, so no answer has come when Enter is pressed the second time. The domain
// still counts as not loaded, and the second press asks again instead of collapsing an empty node.
// The selection stays on the domain's row.
TEST(ModelDomains, EnterTwiceBeforeTheResultLoadsTwice) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  select(*m, "ICC1");
  fake->takeCalls();
  EXPECT_TRUE(static_cast<bool>(m->Update(key("enter"))));
  EXPECT_TRUE(static_cast<bool>(m->Update(key("enter"))));
  EXPECT_EQ(m->flat[static_cast<size_t>(m->selected)]->label, "ICC1");
}

// Follows the caches for values, errors and types through selection, failure, re-reading and
// rediscovery. Their keys are names of the form ICC1/Temp_1 and not rows, so moving rows about
// does not mix them up.
TEST(ModelCache, ReadsOncePerSelectionAndKeepsResultsByName) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  select(*m, "Indication Points (2)");
  settle(*m, m->Update(key("enter")));
  // Drops what opening the group has recorded, so that the next check sees the requests of the
  // selection alone. The same call serves as a reset throughout the tests.
  fake->takeCalls();

  select(*m, "Temp_1");
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{"ReadDataValue ICC1/Temp_1", "GetVariableType ICC1/Temp_1"}));
  ASSERT_TRUE(m->lastVals.contains("ICC1/Temp_1"));
  EXPECT_TRUE(m->typeSpecs.contains("ICC1/Temp_1"));

  // Moving away and back issues nothing new; "k" on the first row still asks selectionCmds.
  settle(*m, m->Update(key("j")));
  settle(*m, m->Update(key("k")));
  auto calls = fake->takeCalls();
  EXPECT_EQ(calls, (std::vector<std::string>{"ReadDataValue ICC1/Temp_2", "GetVariableType ICC1/Temp_2"}));

  // A failed read keeps the previous value and records the error; a failed type read is
  // dropped and not retried.
  m->Update(valueReadMsg{{"ICC1", "Temp_1"}, nullptr, core::Error("ReadDataValue: server returned error")});
  EXPECT_TRUE(m->lastVals["ICC1/Temp_1"] != nullptr);
  ASSERT_TRUE(m->lastErrs["ICC1/Temp_1"].has_value());
  // Temp_9 is not a point of the server; the message alone is enough to show that a failed
  // description leaves no entry. An empty entry would pass for a known type.
  m->Update(typeSpecMsg{{"ICC1", "Temp_9"}, {}, core::Error("GetVariableType ICC1/Temp_9: x")});
  EXPECT_FALSE(m->typeSpecs.contains("ICC1/Temp_9"));

  // "r" re-reads regardless of what was read before.
  select(*m, "Temp_1");
  fake->takeCalls();
  // The re-read asks for the value and not for the type, which does not change with it. A
  // successful read also removes the error recorded above.
  settle(*m, m->Update(key("r")));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/Temp_1"}));
  EXPECT_FALSE(m->lastErrs["ICC1/Temp_1"].has_value());

  // A full rediscovery forgets values, types and requests but keeps marks; the selection stays
  // on Temp_1, which is read afresh.
  settle(*m, m->Update(key("m")));
  settle(*m, m->Update(key("R")));
  EXPECT_EQ(m->status.find("Connected."), 0u);
  EXPECT_FALSE(m->lastVals.contains("ICC1/Temp_2"));
  EXPECT_FALSE(m->typeSpecs.contains("ICC1/Temp_2"));
  EXPECT_EQ(m->selectedNode()->label, "Temp_1");
  EXPECT_TRUE(m->lastVals.contains("ICC1/Temp_1"));
  EXPECT_TRUE(m->marked.contains("ICC1/Temp_1"));
  // After a full rediscovery every domain with variables is open again.
  EXPECT_GE(rowOf(*m, "Indication Points (2)"), 0);
}

// Moving quickly over rows reads only the row the selection stops on: the reads of the rows
// passed over are never started.
TEST(ModelCache, QuickMovesReadOnlyTheRowTheyStopOn) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  // Expands the groups, so that the rows below the selected group are points which would be read
  // if the cursor rested on them.
  m->Update(key("e"));
  select(*m, "Indication Points (2)");
  fake->takeCalls();
  std::vector<term::Cmd> moves;
  // The commands are collected without being run, as if the keys came faster than the program
  // rests on a row. Running each one right after its key would read the rows in between.
  for (int i = 0; i < 4; ++i) moves.push_back(m->Update(key("j")));  // Temp_1, Temp_2, a group, Command_Open
  EXPECT_EQ(m->selectedNode()->label, "Command_Open");
  // By now the selection is on Command_Open. The commands of the first three moves find that it
  // has left their rows and send nothing; the last one reads its value and type.
  for (auto& c : moves) settle(*m, c);
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{"ReadDataValue ICC1/Command_Open", "GetVariableType ICC1/Command_Open"}));
}

TEST(ModelCache, DataSetSelectionReadsMembersAndValues) {
  auto fake = standardFake();
  // The second member has no value in the read below. Values are matched to members by position,
  // so the gap must stay in the list as an empty entry; leaving it out would shift the values
  // behind it.
  fake->members["ICC1/DS_A"] = {{"ICC1", "Temp_1"}, {"ICC1", "Temp_2"}};
  fake->dataSetReads["ICC1/DS_A"] =
      std::vector<std::optional<mms::DataValue>>{mms::NewIntegerValue(5), std::nullopt};
  auto m = connectedModel(fake);
  loadICC1(*m);
  select(*m, "DataSets (2)");
  settle(*m, m->Update(key("enter")));
  fake->takeCalls();
  select(*m, "DS_A");
  // The members come first and the values second. The order matters: with the members known, the
  // model can see whether reading the set would select a device (ModelSelect).
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{"GetDataSetMembers ICC1/DS_A", "ReadDataSet ICC1/DS_A"}));
  // The status counts the member without a value as well: two entries came back, and one of them
  // is empty.
  EXPECT_EQ(m->status, "Read 2 members of ICC1/DS_A.");
  EXPECT_EQ(m->dsMembers["ICC1/DS_A"].size(), 2u);
  ASSERT_EQ(m->lastDS["ICC1/DS_A"].size(), 2u);
  EXPECT_FALSE(m->lastDS["ICC1/DS_A"][1].has_value());

  // A failed read clears the cached values.
  m->Update(dataSetReadMsg{"ICC1/DS_A", {}, core::Error("ReadDataSet: MMS error: class=2 code=1")});
  // Unlike a single variable, whose last value survives a failed read, a data set loses its cached
  // values. The entry remains in the map, with an empty list.
  EXPECT_TRUE(m->lastDS["ICC1/DS_A"].empty());
  EXPECT_EQ(plain(m->status), "ReadDataSet ICC1/DS_A: ReadDataSet: MMS error: class=2 code=1");

  // "x" asks first; any key but "y" keeps the data set.
  fake->takeCalls();
  // The key returns no command: it only puts a question in m->confirm. The request to the server
  // is built when the question is answered.
  EXPECT_FALSE(static_cast<bool>(m->Update(key("x"))));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question, "Delete data set ICC1/DS_A? y/N");
  // The question is drawn as a box in the middle of an otherwise empty screen. It is 36 columns
  // wide, which leaves (60 - 36) / 2 = 12 on each side; its 9 lines leave 7 of 16, of which 3 go
  // above and 4 below.
  m->Update(term::WindowSizeMsg{60, 16});
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                            ",
      "                                                            ",
      "                                                            ",
      "            ╔══════════════════════════════════╗            ",
      "            ║                                  ║            ",
      "            ║    Confirm                       ║            ",
      "            ║                                  ║            ",
      "            ║  Delete data set ICC1/DS_A? y/N  ║            ",
      "            ║                                  ║            ",
      "            ║  [y] yes  [any other key] no     ║            ",
      "            ║                                  ║            ",
      "            ╚══════════════════════════════════╝            ",
      "                                                            ",
      "                                                            ",
      "                                                            ",
      "                                                            ",
    }));
  // Enter counts as "no" too, so a habitual Enter on the box does not delete anything. The call
  // log confirms that the server was not asked.
  EXPECT_FALSE(static_cast<bool>(m->Update(key("enter"))));
  EXPECT_EQ(m->status, "Not deleted.");
  EXPECT_TRUE(fake->takeCalls().empty());
  // "x" then "y" deletes it and lists the domain's data sets again on success.
  m->Update(key("x"));
  term::Cmd c = m->Update(key("y"));
  EXPECT_EQ(m->status, "Deleting dataset ICC1/DS_A…");
  auto del = only<dataSetDeletedMsg>(runCmd(c));
  ASSERT_EQ(del.size(), 1u);
  // The answer to the deletion makes Update return a further command, which lists the data sets
  // again. The tree is thus corrected from the server's list and not by removing the row on the
  // strength of the answer.
  auto next = runCmd(m->Update(del[0]));
  EXPECT_EQ(plain(m->status), "Deleted dataset ICC1/DS_A");
  EXPECT_EQ(only<dataSetsListedMsg>(next).size(), 1u);
  // A failure message for another name: the status reports the error, in the form used for failed
  // creations as well.
  m->Update(dataSetDeletedMsg{"X", core::Error("DeleteDataSet: MMS error: class=2 code=1")});
  EXPECT_EQ(plain(m->status), "Delete dataset failed: DeleteDataSet: MMS error: class=2 code=1");
}

// The detail pane of the selected node as plain lines joined with spaces (wrapping aside).
std::string detailText(model& m) {
  // The selected node is used without a check, so a row must be selected before this is called.
  // detailView gathers what the caches hold for the node and detailLines turns it into text; going
  // through both shows what a user would read, whatever the size of the terminal.
  const treeNode* node = m.selectedNode();
  const detailInputs in = m.detailView(*node);
  // detailView hands out pointers that are null when nothing is cached. Empty objects take their
  // place; they are static so that the references passed on refer to lasting objects.
  static const std::vector<mms::ObjectRef> noMembers;
  static const MemberValues noValues;
  std::string out;
  for (const auto& l : detailLines(node, in.value, in.err, typeNode{}, false, in.members ? *in.members : noMembers,
                                   in.memberValues ? *in.memberValues : noValues, in.typeErr, in.membersErr)) {
    out += plain(l) + " ";
  }
  return out;
}

// Reading a select variable selects its device, and reading a data set reads every member: so
// moving onto one, the auto-refresh and a write's read-back read nothing of the kind, and "r"
// reads only after "y".
TEST(ModelSelect, SelectVariablesAreReadOnlyAfterAConfirm) {
  // The extra variable ends in _SBO, which marks it as a select variable, and the device in the
  // messages is its name without that ending. DS_Ctl holds it next to an ordinary point, so the
  // whole data set has to be treated with the same care.
  auto fake = standardFake();
  fake->domainVars["ICC1"].push_back("Breaker_01_SBO");
  fake->domainDatasets["ICC1"].push_back("DS_Ctl");
  fake->members["ICC1/DS_Ctl"] = {{"ICC1", "Temp_1"}, {"ICC1", "Breaker_01_SBO"}};
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  fake->takeCalls();

  // Resting on the row asks for its type only; the detail says why there is no value.
  select(*m, "Breaker_01_SBO");
  // The type is asked for because describing a variable does not read it. The missing
  // ReadDataValue is the point of this check: a value read here would select a device by merely
  // moving the cursor.
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"GetVariableType ICC1/Breaker_01_SBO"}));
  std::string d = detailText(*m);
  EXPECT_NE(d.find("select variable of device Breaker_01: reading it selects the device"), std::string::npos) << d;
  EXPECT_NE(d.find("Not read automatically: [r] reads it after you confirm."), std::string::npos) << d;
  // "Reading…" would promise an answer that is not on its way, so the detail must give the reason
  // in its place.
  EXPECT_EQ(d.find("Reading…"), std::string::npos) << d;

  // The auto-refresh passes it by.
  m->Update(key("f"));
  runCmd(m->Update(tickMsg{}));
  EXPECT_TRUE(fake->takeCalls().empty());
  m->Update(key("f"));

  // "r" asks; any key but "y" reads nothing, "y" reads it.
  const std::string question = "Read ICC1/Breaker_01_SBO? It selects device Breaker_01 for operation. y/N";
  EXPECT_FALSE(static_cast<bool>(m->Update(key("r"))));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question, question);
  // Any other key settles the question with "no", and the model says so in the status line. The
  // question is gone afterwards, so "r" has to be pressed again to get a second one.
  settle(*m, m->Update(key("n")));
  EXPECT_EQ(m->status, "Not read.");
  EXPECT_TRUE(fake->takeCalls().empty());
  m->Update(key("r"));
  ASSERT_TRUE(m->confirm.has_value());
  settle(*m, m->Update(key("y")));
  // Only the value is read, since the type has been known since the row was selected. After the
  // "y" the result is cached like any other value.
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/Breaker_01_SBO"}));
  EXPECT_TRUE(m->lastVals.contains("ICC1/Breaker_01_SBO"));

  // A data set holding it: its members are listed, its values are not read.
  select(*m, "DS_Ctl");
  // The members are fetched first, and finding Breaker_01_SBO among them keeps the second request,
  // ReadDataSet, from being sent. Compare DataSetSelectionReadsMembersAndValues, where both go
  // out.
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"GetDataSetMembers ICC1/DS_Ctl"}));
  d = detailText(*m);
  EXPECT_NE(d.find("Not read automatically: it holds a select variable, and reading it selects device Breaker_01."),
            std::string::npos) << d;
  EXPECT_NE(d.find("ICC1/Breaker_01_SBO  select variable of device Breaker_01"), std::string::npos) << d;
  m->Update(key("f"));
  runCmd(m->Update(tickMsg{}));
  EXPECT_TRUE(fake->takeCalls().empty());
  m->Update(key("f"));
  m->Update(key("r"));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question,
            "Read data set ICC1/DS_Ctl? It holds ICC1/Breaker_01_SBO: reading it selects device Breaker_01. y/N");
  // Esc is another way to say "no"; the question for a data set follows the same rule as the one
  // for a variable.
  settle(*m, m->Update(key("esc")));
  EXPECT_TRUE(fake->takeCalls().empty());
  m->Update(key("r"));
  settle(*m, m->Update(key("y")));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataSet ICC1/DS_Ctl"}));

  // A data set whose members cannot be listed might hold one: not read either, and "r" asks.
  fake->membersErr = core::Error("GetDataSetMembers: MMS error: class=2 code=1");
  select(*m, "DS_B");
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"GetDataSetMembers ICC1/DS_B"}));
  d = detailText(*m);
  EXPECT_NE(d.find("Members: GetDataSetMembers: MMS error: class=2 code=1"), std::string::npos) << d;
  EXPECT_NE(d.find("Not read automatically: without its members"), std::string::npos) << d;
  m->Update(key("r"));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question,
            "Read data set ICC1/DS_B? Its members are not known, and reading it would select any device among them. "
            "y/N");
  settle(*m, m->Update(key("n")));
  EXPECT_TRUE(fake->takeCalls().empty());

  // A write's read-back, which follows every successful write, leaves a select variable alone.
  EXPECT_FALSE(static_cast<bool>(m->Update(writeResultMsg{{"ICC1", "Command_Open_SBO"}, std::nullopt})));
  EXPECT_TRUE(static_cast<bool>(m->Update(writeResultMsg{{"ICC1", "Command_Open"}, std::nullopt})));
}

// The question before a write names the value that will be sent, as converted to the point's
// type, and what was typed when that reads otherwise.
TEST(ModelWrite, QuestionShowsTheValueSent) {
  auto fake = standardFake();
  // The point is a 32-bit float, so the converted value can differ from what was typed. The type
  // is set before the row is selected, so that it is known when the form opens.
  fake->types["ICC1/Command_Open"] = mms::TypeSpecification{.Type = mms::DataType::FloatingPoint, .Size = 32};
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  select(*m, "Command_Open");
  struct Case {
    const char* typed;
    const char* question;
  } const cases[] = {
      {"123.5", "Send 123.5 to ICC1/Command_Open"},
      {"99999999999999999999999", "Send 99999997781963083612160 (typed 99999999999999999999999) to ICC1/Command_Open"},
      {"0.1", "Send 0.1 to ICC1/Command_Open"},
  };
  // The middle case asks for about 1e23. The 32-bit floats nearest to it lie some 9e15 apart, and
  // the closest is 99999997781963083612160, so the question shows that number together with the
  // typed one. 0.1 has no exact 32-bit form either, but its shortest decimal text is again 0.1, so
  // nothing needs to be added.
  for (const auto& c : cases) {
    runCmd(m->Update(key("w")));
    ASSERT_EQ(m->state, stateWriteForm) << c.typed;
    // The text is typed one key at a time, as the form receives it from a keyboard; there is no
    // way around the input line here.
    for (const char* p = c.typed; *p != '\0'; ++p) m->Update(key(std::string(1, *p)));
    EXPECT_TRUE(runCmd(m->Update(key("enter"))).empty());
    ASSERT_TRUE(m->confirm.has_value()) << c.typed;
    // rfind with position 0 tests for a prefix. The rest of the question, with the current value
    // and "y/N", is left out of the comparison.
    EXPECT_EQ(m->confirm->question.rfind(c.question, 0), 0u) << m->confirm->question;
    fake->takeCalls();
    // Answering "n" drops the question and returns to browsing, which the next round needs: with
    // the question still open, "w" would be taken as an answer to it.
    m->Update(key("n"));
    EXPECT_TRUE(fake->takeCalls().empty()) << "sent without a yes";
  }
}

TEST(ModelWrite, FormWritesParsedValueAndSuccessRereads) {
  auto fake = standardFake();
  // A command the server describes as an Integer16: the form parses by that, not by the name.
  fake->types["ICC1/Command_Open"] = mms::TypeSpecification{.Type = mms::DataType::Integer, .Size = 16};
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));

  // "w" on an indication point says why it does nothing.
  select(*m, "Temp_1");
  // Temp_1 is an indication point: the key leaves the state at browsing and gives the reason in
  // the status line instead of opening a form that could not be sent.
  m->Update(key("w"));
  EXPECT_EQ(m->state, stateBrowse);
  EXPECT_EQ(m->status, "not writable: indication point");
  select(*m, "Command_Open");
  fake->takeCalls();
  // Selecting the row has already fetched the type, so opening the form needs no request. The next
  // test covers a form that opens before the type is there.
  EXPECT_TRUE(runCmd(m->Update(key("w"))).empty());  // the type is known already
  ASSERT_EQ(m->state, stateWriteForm);
  ASSERT_NE(m->wForm, nullptr);
  EXPECT_EQ(m->wForm->type, (writeType{mms::DataType::Integer, 16, 0}));
  // typeSource tells where the type came from: "server" for a description that was received,
  // "name" for the rule that goes by the point's name, and empty while the answer is still out.
  EXPECT_EQ(m->wForm->typeSource, "server");

  // Keys go to the form: "q" is typed, not quitting; text that does not parse keeps the form
  // open with the reason in it, and nothing is sent.
  for (const char* k : {"O", "N"}) EXPECT_TRUE(runCmd(m->Update(key(k))).empty());
  EXPECT_TRUE(runCmd(m->Update(key("enter"))).empty());
  EXPECT_EQ(m->state, stateWriteForm);
  m->Update(term::WindowSizeMsg{60, 16});
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                            ",
      "      ╔══════════════════════════════════════════════╗      ",
      "      ║                                              ║      ",
      "      ║    Write value                               ║      ",
      "      ║                                              ║      ",
      "      ║  Target: ICC1/Command_Open                   ║      ",
      "      ║  Type:   Integer16                           ║      ",
      "      ║                                              ║      ",
      "      ║  > ON                                        ║      ",
      "      ║  not a whole number                          ║      ",
      "      ║                                              ║      ",
      "      ║  [Enter] send  [Esc] cancel                  ║      ",
      "      ║                                              ║      ",
      "      ╚══════════════════════════════════════════════╝      ",
      "                                                            ",
      "                                                            ",
    }));
  // Two backspaces remove "ON". The five nines are a whole number but lie above 32767, the upper
  // end of 16 bits, so this time the range is at fault and not the form of the text.
  for (int i = 0; i < 2; ++i) m->Update(key("backspace"));
  for (const char* k : {"9", "9", "9", "9", "9"}) m->Update(key(k));
  EXPECT_TRUE(runCmd(m->Update(key("enter"))).empty());
  EXPECT_EQ(m->wForm->error, "out of range for Integer16 (-32768..32767)");
  // Takes four of the five nines away; the value left is 9. Editing goes on in the same form,
  // which the two failed attempts have kept open.
  for (int i = 0; i < 4; ++i) m->Update(key("backspace"));
  // Nothing is sent before the question is answered with "y".
  EXPECT_TRUE(runCmd(m->Update(key("enter"))).empty());
  EXPECT_EQ(m->state, stateBrowse);
  // The form is closed as soon as the value has been accepted, before the question is answered.
  // The value to be sent is kept with the question from here on.
  EXPECT_EQ(m->wForm, nullptr);
  ASSERT_TRUE(m->confirm.has_value());
  // "now 1" is the value read when the row was selected. It lets the user compare the old with the
  // new before anything is sent.
  EXPECT_EQ(m->confirm->question, "Send 9 to ICC1/Command_Open (now 1)? y/N");
  EXPECT_TRUE(fake->takeCalls().empty());
  auto msgs = runCmd(m->Update(key("y")));
  auto res = only<writeResultMsg>(msgs);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(fake->lastWritten, mms::NewIntegerValue(9));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"WriteDataValue ICC1/Command_Open 9"}));

  // The re-read happens even when the selection has moved on.
  m->Update(key("up"));
  fake->takeCalls();
  settle(*m, m->Update(res[0]));
  EXPECT_EQ(plain(m->status), "Wrote ICC1/Command_Open");
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/Command_Open"}));

  m->Update(writeResultMsg{{"ICC1", "Command_Open"}, core::Error("WriteDataValue: server denied the write")});
  EXPECT_EQ(plain(m->status), "Write failed: WriteDataValue: server denied the write");

  // "esc" closes a form without a command.
  select(*m, "Setpoint_1");
  m->Update(key("w"));
  // No command comes back, so leaving the form reaches the server with nothing, and the state is
  // browsing again.
  EXPECT_FALSE(static_cast<bool>(m->Update(key("esc"))));
  EXPECT_EQ(m->state, stateBrowse);
}

// The form opened before the type description came waits for it; a server that gives none
// leaves the name rule; one that describes no single value keeps the form shut.
TEST(ModelWrite, TypeComesFromTheServerWhenItCan) {
  // arrange sets up how the server answers the type request. An empty want stands for a point that
  // cannot be written from the form; otherwise type and source must come out as given.
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> arrange;
    std::optional<writeType> want;  // nothing: no form
    const char* source;
  };
  const Case cases[] = {
      {"described", [](FakeServer& f) {
         // The width of the float is given in FormatWidth here, and in Size in
         // QuestionShowsTheValueSent. Both ways must lead to a usable width, here 64.
         f.types["ICC1/Setpoint_1"] = mms::TypeSpecification{.Type = mms::DataType::FloatingPoint, .FormatWidth = 64};
       }, writeType{mms::DataType::FloatingPoint, 64, 0}, "server"},
      {"request fails", [](FakeServer& f) { f.typeErr = core::Error("MMS error: class=2 code=1"); },
       writeTypeByName("Setpoint_1"), "name"},
      {"no description", [](FakeServer& f) { f.types["ICC1/Setpoint_1"] = std::nullopt; },
       writeTypeByName("Setpoint_1"), "name"},
      {"a structure", [](FakeServer& f) {
         // A structure has no single value to type, so there is nothing the one-line form could
         // send.
         f.types["ICC1/Setpoint_1"] = mms::TypeSpecification{.Type = mms::DataType::Structure};
       }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = standardFake();
    c.arrange(*fake);
    auto m = connectedModel(fake);
    loadICC1(*m);
    m->Update(key("e"));
    const int r = rowOf(*m, "Setpoint_1");
    ASSERT_GE(r, 0);
    // The row is selected without running its commands, so the type has not been asked for. The
    // "w" key therefore has to bring its own request, which is c1.
    m->selected = r;  // moved there without its reads answered yet
    fake->takeCalls();
    term::Cmd c1 = m->Update(key("w"));
    ASSERT_NE(m->wForm, nullptr);
    // The form opens at once, with the source still empty, and takes input while the request is
    // out. Enter in this state sends nothing and asks nothing, since the text cannot be converted
    // without a type.
    EXPECT_EQ(m->wForm->typeSource, "");
    m->Update(key("1"));
    EXPECT_TRUE(runCmd(m->Update(key("enter"))).empty()) << "nothing is sent before the type is known";
    // The answer arrives now. A failed request and a missing description both fall back to the
    // rule by name, so a server that describes nothing does not prevent writing.
    settle(*m, std::move(c1));
    // For the structure the answer closes the form that was already open, with the digit typed
    // into it, and the status line names the type that was found.
    if (!c.want) {
      EXPECT_EQ(m->state, stateBrowse);
      EXPECT_EQ(plain(m->status), "not writable from the form: Structure{}");
      continue;
    }
    ASSERT_NE(m->wForm, nullptr);
    EXPECT_EQ(m->wForm->type, *c.want);
    EXPECT_EQ(m->wForm->typeSource, c.source);
  }
}

TEST(ModelMarks, MarkCreateAndFailure) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  // The points must be visible for select to find them, so the groups are expanded first.
  m->Update(key("e"));  // expand all
  select(*m, "Temp_1");
  m->Update(key("m"));
  EXPECT_EQ(m->status, "1 variable(s) marked for new dataset. Press [n] to create.");
  // The same key removes the mark again, and the status counts down to 0. The third press leaves
  // Temp_1 marked for the rest of the test.
  m->Update(key("m"));
  EXPECT_EQ(m->status, "0 variable(s) marked for new dataset. Press [n] to create.");
  m->Update(key("m"));
  select(*m, "Temp_2");
  m->Update(key("m"));
  select(*m, "ICC1");
  // A domain cannot be a member of a data set. The key is refused with a hint, and the two marks
  // set before stay as they are.
  m->Update(key("m"));
  EXPECT_EQ(m->status, "Only variables can be added to a dataset (press [m] on an indication/control point).");
  EXPECT_EQ(m->marked.size(), 2u);
  // The header counts the marks, each marked row carries one.
  m->Update(term::WindowSizeMsg{60, 16});
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0   ✓2 marked           ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ VMD Variables (2)    ││ ICC1                           │",
      "│   • ModelName          ││ Domain ICC1                    │",
      "│   • VendorName         ││                                │",
      "│ ▼ Domains (2)          ││                                │",
      "│   ▼ ICC1               ││                                │",
      "│     ▼ Indication…s (2) ││                                │",
      "│       • Temp_1 ✓       ││                                │",
      "│       • Temp_2 ✓       ││                                │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Only variables can be added to a dataset (press [m] on an i…",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));

  // The form comes up with the domain filled in, so the keys typed next go to the name. The call
  // below shows both: domain ICC1 and name DS1.
  m->Update(key("n"));
  ASSERT_EQ(m->state, stateDataSetForm);
  EXPECT_EQ(m->cForm->domain.Value(), "ICC1");
  for (const char* k : {"D", "S", "1"}) m->Update(key(k));
  fake->takeCalls();
  // The server is told to refuse the creation, so the marks can be looked at after a failure and
  // after a success in the same test.
  fake->createErr = core::Error("CreateDataSet: MMS error: class=2 code=5");
  auto msgs = runCmd(m->Update(key("enter")));
  EXPECT_EQ(m->status, "Creating dataset ICC1/DS1…");
  // The marked variables are passed as members with their full names, Temp_1 before Temp_2.
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"CreateDataSet ICC1 DS1 ICC1/Temp_1 ICC1/Temp_2"}));
  auto created = only<dataSetCreatedMsg>(msgs);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "ICC1/DS1");
  m->Update(created[0]);
  EXPECT_EQ(plain(m->status), "Create dataset failed: CreateDataSet: MMS error: class=2 code=5");
  // After a failure the marks stay, so the user can change the name and try again without
  // collecting the variables a second time. The success below clears them.
  EXPECT_EQ(m->marked.size(), 2u);

  // The success is delivered as a hand-made message; the server has still got its error set. As
  // after a deletion, the follow-up is a new listing of the data sets.
  auto next = runCmd(m->Update(dataSetCreatedMsg{"ICC1/DS1", std::nullopt}));
  EXPECT_TRUE(m->marked.empty());
  EXPECT_EQ(plain(m->status), "Created dataset ICC1/DS1");
  EXPECT_EQ(only<dataSetsListedMsg>(next).size(), 1u);
}

TEST(ModelDataSets, CreateAndDeleteRelistOnlyTheirScope) {
  auto fake = standardFake();
  // With one VMD data set from the start, the tree has a group for the VMD scope too, and both
  // scopes can be checked in one test.
  fake->vmdDatasets = {"VDS1"};
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));  // expand all
  select(*m, "Temp_1");
  ASSERT_TRUE(m->lastVals.contains("ICC1/Temp_1"));
  select(*m, "ICC2");  // below the data set group: its row moves when the group grows
  fake->takeCalls();

  // Created in ICC1: only ICC1's data sets are asked for, the group grows in place.
  fake->domainDatasets["ICC1"] = {"DS_B", "DS_A", "Mine"};
  // settle runs the listing that follows the creation as well. The scope comes from the name in
  // the message: the part before the slash is the domain. ICC2 and the VMD are left alone, which a
  // full rediscovery would not do.
  settle(*m, m->Update(dataSetCreatedMsg{"ICC1/Mine", std::nullopt}));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ListDomainDatasets ICC1"}));
  EXPECT_EQ(plain(m->status), "Created dataset ICC1/Mine");
  EXPECT_EQ(m->state, stateBrowse);
  ASSERT_GE(rowOf(*m, "DataSets (3)"), 0);
  // After this listing DS_A stands first, whereas the first load kept the server's order with DS_B
  // on top. The row right after the group can be a member only because the group has stayed
  // expanded.
  EXPECT_EQ(m->flat[static_cast<size_t>(rowOf(*m, "DataSets (3)")) + 1]->label, "DS_A");  // sorted, still expanded
  EXPECT_EQ(m->selectedNode()->label, "ICC2");
  EXPECT_TRUE(m->lastVals.contains("ICC1/Temp_1"));  // caches kept

  // Deleted: the same, and the deleted set's cached members are forgotten.
  m->dsMembers["ICC1/Mine"] = {};
  fake->domainDatasets["ICC1"] = {"DS_B", "DS_A"};
  settle(*m, m->Update(dataSetDeletedMsg{"ICC1/Mine", std::nullopt}));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ListDomainDatasets ICC1"}));
  EXPECT_EQ(plain(m->status), "Deleted dataset ICC1/Mine");
  EXPECT_GE(rowOf(*m, "DataSets (2)"), 0);
  EXPECT_FALSE(m->dsMembers.contains("ICC1/Mine"));
  EXPECT_EQ(m->selectedNode()->label, "ICC2");

  // VMD scope lists the VMD data sets.
  fake->vmdDatasets = {"VDS1", "VDS2"};
  // A name without a slash belongs to the VMD, so the other listing request is used this time.
  settle(*m, m->Update(dataSetCreatedMsg{"VDS2", std::nullopt}));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ListVMDDatasets"}));
  EXPECT_GE(rowOf(*m, "VMD DataSets (2)"), 0);
  EXPECT_EQ(m->selectedNode()->label, "ICC2");

  // A listing that fails leaves the tree and says so after the outcome.
  fake->vmdDsErr = core::Error("MMS error: access: object-access-unsupported (class 7, code 1)");
  // The deletion has succeeded and the listing after it fails. The status has to give both facts,
  // the outcome first, and the group keeps its two rows, as there is no new list to replace them
  // with.
  settle(*m, m->Update(dataSetDeletedMsg{"VDS2", std::nullopt}));
  EXPECT_EQ(plain(m->status),
            "Deleted dataset VDS2; listing data sets failed: MMS error: access: object-access-unsupported (class 7, "
            "code 1)");
  EXPECT_GE(rowOf(*m, "VMD DataSets (2)"), 0);
  EXPECT_EQ(m->state, stateBrowse);
}

TEST(ModelDataSets, FailedRediscoveryKeepsTheTree) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  const size_t rows = m->flat.size();
  // The same kind of failure on the very first discovery leads to the error screen. Here a tree is
  // already on the screen, so it stays usable and the failure is only reported in the status line.
  m->Update(discoverErr{core::Error("MMS error: access: object-access-unsupported (class 7, code 1)")});
  EXPECT_EQ(m->state, stateBrowse);
  EXPECT_EQ(m->flat.size(), rows);
  EXPECT_EQ(plain(m->status), "Rediscovery failed: MMS error: access: object-access-unsupported (class 7, code 1)");

  // A rediscovery result whose domain could not be listed shows the error on that domain and a
  // row under it.
  discoveryResult r;
  // The fourth field of domainInfo carries the error of a domain that could not be listed. One bad
  // domain does not spoil the result: ICC2 with its variable is shown next to it.
  r.Domains = {domainInfo{"ICC1", {}, {}, "MMS error: access: object-access-unsupported (class 7, code 1)"},
               domainInfo{"ICC2", {"Press_1"}, {}}};
  m->Update(discoveredMsg{std::make_shared<const discoveryResult>(r)});
  EXPECT_EQ(m->state, stateBrowse);
  const int icc1 = rowOf(*m, "ICC1");
  ASSERT_GE(icc1, 0);
  EXPECT_EQ(m->flat[static_cast<size_t>(icc1)]->err, "MMS error: access: object-access-unsupported (class 7, code 1)");
  // The result holds no VMD names, so the VMD group of the earlier tree is gone: the new result
  // replaces the old tree and is not merged into it. In the narrow tree pane the error beside ICC1
  // and the row below it are cut with "…".
  m->Update(term::WindowSizeMsg{60, 16});
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                       ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ Domains (2)          ││ Domains (2)                    │",
      "│   ▼ ICC1  ✗ MMS error… ││ Select a leaf to inspect.      │",
      "│     • Variables: refu… ││                                │",
      "│   ▼ ICC2               ││                                │",
      "│     ▶ Variables (1)    ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Rediscovery failed: MMS error: access: object-access-unsupp…",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));
  EXPECT_GE(rowOf(*m, "Variables (1)"), 0);  // nothing of TASE.2's own in ICC2
}

TEST(ModelTransferSets, ActivateReportsAndDeactivate) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  // "d" with nothing active says so.
  EXPECT_FALSE(static_cast<bool>(m->Update(key("d"))));
  EXPECT_EQ(m->status, "no active transfer set");

  select(*m, "Next_DSTransfer_Set");
  // This name is listed among the transfer sets but is no slot to activate, so "a" on it opens no
  // form. DSTrans1 two lines on does open one.
  m->Update(key("a"));
  EXPECT_EQ(m->state, stateBrowse);
  select(*m, "DSTrans1");
  m->Update(key("a"));
  ASSERT_EQ(m->state, stateDSTSForm);
  // The form suggests the first data set in the order of the listing, DS_B, written with its
  // domain. Since Enter is pressed without a change, the numbers in the expected call are the
  // form's own starting values.
  EXPECT_EQ(m->dForm->dataset.Value(), "ICC1/DS_B");
  fake->takeCalls();
  auto msgs = runCmd(m->Update(key("enter")));
  EXPECT_EQ(m->state, stateBrowse);
  // Configuring comes before starting. ActivateSkipsStartWhenConfigureFails covers the case in
  // which the first of the two calls is refused.
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{
                "ConfigureDSTransferSet ICC1/DSTrans1 ds=ICC1|DS_B interval=5 buffer=1 integrity=300 rbe=1 all=0 cond=7",
                "StartDSTransferSet ICC1/DSTrans1"}));
  auto act = only<dstsActivatedMsg>(msgs);
  ASSERT_EQ(act.size(), 1u);
  // The slot's detail is read again after the change.
  EXPECT_EQ(only<valueReadMsg>(runCmd(m->Update(act[0]))).size(), 1u);
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/DSTrans1"}));
  EXPECT_EQ(plain(m->status), "Activated ICC1/DSTrans1 → ICC1/DS_B");
  ASSERT_EQ(m->activeSets.size(), 1u);
  EXPECT_EQ(m->activeSets[0].slot, "DSTrans1");

  // The pump copies the values into the mailbox; the loop counts them against their set.
  const mms::DataValue five = mms::NewIntegerValue(5);
  const mms::DataValue yes = mms::NewBooleanValue(true);
  for (std::uint32_t seq = 1; seq <= 9; ++seq) {
    // The array lives for one pass of the loop, and the model sees the reports only after the
    // loop. The pump must therefore have copied the names and values into its own record by the
    // time the call returns.
    const reportEntry entries[] = {{"ICC1", "Temp_1", &five}, {"ICC1", "Temp_2", &yes}};
    fake->sink(seq, "DSTrans1", entries);
  }
  fake->sink(10, "DSTrans1", {});  // no values: dropped
  const auto posted = only<dstsReportMsg>(m->box->drain());
  // Ten calls of the sink make nine messages, because the report without values was not posted. A
  // tenth message would raise both counters below.
  ASSERT_EQ(posted.size(), 9u);
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 16} + 18h + 55min + 2s;
  for (const auto& p : posted) {
    // The receipt time comes from the clock. A copy with a fixed time is delivered in its place,
    // so the pane can be compared as a whole.
    auto fixed = std::make_shared<reportRecord>(*p.report);
    fixed->received = t;
    m->Update(dstsReportMsg{std::move(fixed)});
  }
  EXPECT_EQ(m->reportTotal, 9);
  EXPECT_EQ(m->activeSets[0].count, 9);
  ASSERT_EQ(m->reports.size(), 9u);
  // A width of 200 is more than the line needs, so it is shown uncut: time, set, sequence number,
  // then the members with their values.
  const std::string line = plain(reportLine(*m->reports.items().back(), 200));
  EXPECT_EQ(line, "2026-12-16 18:55:02Z DSTrans1 #9 ICC1/Temp_1=5  ICC1/Temp_2=true");
  // The pane has one line for the active set and eight for reports, so #2 to #9 are visible. #1
  // has left the pane but is still counted in "9 report(s)" and kept in the history.
  m->Update(term::WindowSizeMsg{80, 24});
  EXPECT_PRED_FORMAT2(sameLines, plainLines(m->renderReports()), (std::vector<std::string>{
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_B   9 report(s), last 2026-12-16 18:55:02Z   │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #2 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #3 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #4 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #5 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #6 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #7 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #8 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #9 ICC1/Temp_1=5  ICC1/Temp_2=true             │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
    }));

  // "d" stops the only active one whatever is selected; the count survives.
  select(*m, "Temp_1");
  fake->takeCalls();
  // With one active set the choice is clear, so "d" works from any row and the selection on Temp_1
  // does not matter. Stopping needs a confirmation as well; the key itself sends nothing.
  EXPECT_FALSE(static_cast<bool>(m->Update(key("d"))));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question, "Stop transfer set ICC1/DSTrans1? y/N");
  auto stop = only<dstsDeactivatedMsg>(runCmd(m->Update(key("y"))));
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"StopDSTransferSet ICC1/DSTrans1"}));
  ASSERT_EQ(stop.size(), 1u);
  // Stopping changes the slot too, hence the read, just as after the activation.
  EXPECT_EQ(only<valueReadMsg>(runCmd(m->Update(stop[0]))).size(), 1u);
  EXPECT_EQ(plain(m->status), "Deactivated ICC1/DSTrans1");
  EXPECT_TRUE(m->activeSets.empty());
  // The totals belong to the session and not to the set: stopping removes the set from activeSets
  // but leaves the counter and the history as they were.
  EXPECT_EQ(m->reportTotal, 9);
  EXPECT_EQ(m->reports.size(), 9u);

  // A failed activation starts nothing.
  m->Update(dstsActivatedMsg{"ICC1", "DSTrans1", "DS", core::Error("StartDSTransferSet ICC1/DSTrans1: refused"), {}});
  EXPECT_EQ(plain(m->status), "Activate failed: StartDSTransferSet ICC1/DSTrans1: refused");
  EXPECT_TRUE(m->activeSets.empty());
}

// Two sets report at once: each is counted, "d" asks which, a failed stop keeps the set and the
// history, and the history keeps the last kReportHistory reports, each openable in full.
TEST(ModelTransferSets, SeveralActiveSetsAndTheHistory) {
  auto fake = standardFake();
  fake->domainVars["ICC1"].push_back("DSTrans2");
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  // The two sets are entered by messages alone; no command is run and the server is not asked.
  // DSTrans1 gets index 0 and DSTrans2 index 1, which the counts below rely on.
  m->Update(dstsActivatedMsg{"ICC1", "DSTrans1", "ICC1/DS_A", std::nullopt, {}});
  m->Update(dstsActivatedMsg{"ICC1", "DSTrans2", "ICC1/DS_B", std::nullopt, {}});
  ASSERT_EQ(m->activeSets.size(), 2u);

  const mms::DataValue five = mms::NewIntegerValue(5);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(core::strf("Point_%02d", i));
  // The history holds 1000 reports, so 1005 are sent and the oldest five have to be dropped.
  const int total = static_cast<int>(kReportHistory) + 5;
  using namespace std::chrono;
  const auto t0 = sys_days{year{2026} / December / 16} + 18h + 55min + 2s;
  for (int seq = 1; seq <= total; ++seq) {
    // The last report is long: forty members.
    const size_t n = seq == total ? names.size() : 1;
    std::vector<reportEntry> entries;
    for (size_t i = 0; i < n; ++i) entries.push_back({"ICC1", names[i], &five});
    // Odd numbers go to DSTrans1 and even ones to DSTrans2. From 1 to 1005 there are 503 odd and
    // 502 even numbers, which the integer divisions below and the head lines of the pane repeat.
    fake->sink(static_cast<std::uint32_t>(seq), seq % 2 == 1 ? "DSTrans1" : "DSTrans2", entries);
    // Each report is received as many seconds after t0 as its number says. The last one comes 1005
    // s, or 16 min 45 s, after 18:55:02, which is the 19:11:47 on the screens below.
    deliverAt(*m, t0 + seconds(seq));
  }
  EXPECT_EQ(m->reportTotal, total);
  EXPECT_EQ(m->activeSets[0].count, (total + 1) / 2);
  EXPECT_EQ(m->activeSets[1].count, total / 2);
  EXPECT_EQ(m->reports.size(), kReportHistory);
  EXPECT_EQ(m->reports.items().front()->seqNum, 6u);  // the oldest five went

  // Both sets head the pane, the latest reports below them; the tree gives up the rows.
  EXPECT_EQ(m->reportPaneLines(), 2 + kMaxReports);
  // The screen has 30 lines. The idle pane has one text line; this one has ten, so the tree loses
  // nine: 30 - 6 - 9 - 2 = 13 rows. The line count checked next shows that the sum still fills the
  // terminal exactly.
  EXPECT_EQ(m->rows(), 30 - 6 - (2 + kMaxReports - 1) - 2);
  EXPECT_EQ(static_cast<int>(screenLines(*m).size()), 30);
  m->Update(term::WindowSizeMsg{80, 24});
  EXPECT_PRED_FORMAT2(sameLines, plainLines(m->renderReports()), (std::vector<std::string>{
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_A   503 report(s), last 2026-12-16 19:11:47Z │",
      "│ Active: ICC1/DSTrans2 → ICC1/DS_B   502 report(s), last 2026-12-16 19:11:46Z │",
      "│ 2026-12-16 19:11:40Z DSTrans2 #998 ICC1/Point_00=5                           │",
      "│ 2026-12-16 19:11:41Z DSTrans1 #999 ICC1/Point_00=5                           │",
      "│ 2026-12-16 19:11:42Z DSTrans2 #1000 ICC1/Point_00=5                          │",
      "│ 2026-12-16 19:11:43Z DSTrans1 #1001 ICC1/Point_00=5                          │",
      "│ 2026-12-16 19:11:44Z DSTrans2 #1002 ICC1/Point_00=5                          │",
      "│ 2026-12-16 19:11:45Z DSTrans1 #1003 ICC1/Point_00=5                          │",
      "│ 2026-12-16 19:11:46Z DSTrans2 #1004 ICC1/Point_00=5                          │",
      "│ 2026-12-16 19:11:47Z DSTrans1 #1005 ICC1/Point_00=5  ICC1/Point_01=5  ICC1/… │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
    }));

  // Which one to stop: the selected slot; elsewhere "d" names the candidates.
  select(*m, "Temp_1");
  m->Update(key("d"));
  // With two sets active and neither slot selected, guessing could stop the wrong one. No question
  // is asked; the status names both candidates.
  EXPECT_FALSE(m->confirm.has_value());
  EXPECT_EQ(m->status, "2 transfer sets active (DSTrans1, DSTrans2): select the one to stop");
  select(*m, "DSTrans2");
  m->Update(key("d"));
  ASSERT_TRUE(m->confirm.has_value());
  EXPECT_EQ(m->confirm->question, "Stop transfer set ICC1/DSTrans2? y/N");
  m->Update(key("n"));
  // A stop the server refused: the set may still report, so it stays, and so does the history.
  m->Update(dstsDeactivatedMsg{"ICC1", "DSTrans2", core::Error("StopDSTransferSet ICC1/DSTrans2: gone")});
  EXPECT_EQ(m->activeSets.size(), 2u);
  EXPECT_EQ(m->reports.size(), kReportHistory);
  m->Update(dstsDeactivatedMsg{"ICC1", "DSTrans1", std::nullopt});
  ASSERT_EQ(m->activeSets.size(), 1u);
  EXPECT_EQ(m->activeSets[0].slot, "DSTrans2");

  // The history: the newest selected, every member of a long report when opened.
  m->Update(key("H"));
  ASSERT_TRUE(m->showHistory);
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                                                ",
      " ╭────────────────────────────────────────────────────────────────────────────╮ ",
      " │                                                                            │ ",
      " │     Reports (1000 kept, 1005 received)                                     │ ",
      " │                                                                            │ ",
      " │     2026-12-16 19:11:34Z DSTrans2 #992 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:35Z DSTrans1 #993 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:36Z DSTrans2 #994 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:37Z DSTrans1 #995 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:38Z DSTrans2 #996 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:39Z DSTrans1 #997 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:40Z DSTrans2 #998 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:41Z DSTrans1 #999 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:42Z DSTrans2 #1000 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:43Z DSTrans1 #1001 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:44Z DSTrans2 #1002 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:45Z DSTrans1 #1003 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:46Z DSTrans2 #1004 ICC1/Point_00=5                    │ ",
      " │   ▶ 2026-12-16 19:11:47Z DSTrans1 #1005 ICC1/Point_00=5  ICC1/Point_01=…   │ ",
      " │                                                                            │ ",
      " │   1000 of 1000   ↑↓ move  Enter open  Esc close                            │ ",
      " │                                                                            │ ",
      " ╰────────────────────────────────────────────────────────────────────────────╯ ",
      "                                                                                ",
    }));
  // The marker moves up one line while the window stays where it is, since the new row is visible
  // already. The counter goes to 999 of 1000: it gives the place in the kept history and not the
  // sequence number.
  m->Update(key("up"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                                                ",
      " ╭────────────────────────────────────────────────────────────────────────────╮ ",
      " │                                                                            │ ",
      " │     Reports (1000 kept, 1005 received)                                     │ ",
      " │                                                                            │ ",
      " │     2026-12-16 19:11:34Z DSTrans2 #992 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:35Z DSTrans1 #993 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:36Z DSTrans2 #994 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:37Z DSTrans1 #995 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:38Z DSTrans2 #996 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:39Z DSTrans1 #997 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:40Z DSTrans2 #998 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:41Z DSTrans1 #999 ICC1/Point_00=5                     │ ",
      " │     2026-12-16 19:11:42Z DSTrans2 #1000 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:43Z DSTrans1 #1001 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:44Z DSTrans2 #1002 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:45Z DSTrans1 #1003 ICC1/Point_00=5                    │ ",
      " │   ▶ 2026-12-16 19:11:46Z DSTrans2 #1004 ICC1/Point_00=5                    │ ",
      " │     2026-12-16 19:11:47Z DSTrans1 #1005 ICC1/Point_00=5  ICC1/Point_01=…   │ ",
      " │                                                                            │ ",
      " │   999 of 1000   ↑↓ move  Enter open  Esc close                             │ ",
      " │                                                                            │ ",
      " ╰────────────────────────────────────────────────────────────────────────────╯ ",
      "                                                                                ",
    }));
  // Back to the newest report before opening it, as it is the one with forty members.
  m->Update(key("G"));
  m->Update(key("enter"));
  ASSERT_TRUE(m->historyOpen);
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                                                ",
      "                 ╭────────────────────────────────────────────╮                 ",
      "                 │                                            │                 ",
      "                 │     Report                                 │                 ",
      "                 │                                            │                 ",
      "                 │   Report #1005 from DSTrans1               │                 ",
      "                 │   Received: 2026-12-16 19:11:47.000Z       │                 ",
      "                 │   Values: 40                               │                 ",
      "                 │                                            │                 ",
      "                 │   ICC1/Point_00  5                         │                 ",
      "                 │   ICC1/Point_01  5                         │                 ",
      "                 │   ICC1/Point_02  5                         │                 ",
      "                 │   ICC1/Point_03  5                         │                 ",
      "                 │   ICC1/Point_04  5                         │                 ",
      "                 │   ICC1/Point_05  5                         │                 ",
      "                 │   ICC1/Point_06  5                         │                 ",
      "                 │   ICC1/Point_07  5                         │                 ",
      "                 │   ICC1/Point_08  5                         │                 ",
      "                 │   ICC1/Point_09  5                         │                 ",
      "                 │                                            │                 ",
      "                 │   lines 1-14 of 44   ↑↓ scroll  Esc back   │                 ",
      "                 │                                            │                 ",
      "                 ╰────────────────────────────────────────────╯                 ",
      "                                                                                ",
    }));
  // Four heading lines and forty members: the last page ends on the last member.
  for (int i = 0; i < 5; ++i) m->Update(key("pgdown"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "                                                                                ",
      "                ╭─────────────────────────────────────────────╮                 ",
      "                │                                             │                 ",
      "                │     Report                                  │                 ",
      "                │                                             │                 ",
      "                │   ICC1/Point_26  5                          │                 ",
      "                │   ICC1/Point_27  5                          │                 ",
      "                │   ICC1/Point_28  5                          │                 ",
      "                │   ICC1/Point_29  5                          │                 ",
      "                │   ICC1/Point_30  5                          │                 ",
      "                │   ICC1/Point_31  5                          │                 ",
      "                │   ICC1/Point_32  5                          │                 ",
      "                │   ICC1/Point_33  5                          │                 ",
      "                │   ICC1/Point_34  5                          │                 ",
      "                │   ICC1/Point_35  5                          │                 ",
      "                │   ICC1/Point_36  5                          │                 ",
      "                │   ICC1/Point_37  5                          │                 ",
      "                │   ICC1/Point_38  5                          │                 ",
      "                │   ICC1/Point_39  5                          │                 ",
      "                │                                             │                 ",
      "                │   lines 31-44 of 44   ↑↓ scroll  Esc back   │                 ",
      "                │                                             │                 ",
      "                ╰─────────────────────────────────────────────╯                 ",
      "                                                                                ",
    }));
  // Esc goes back one level at a time: first from the opened report to the list, then from the
  // list to the tree.
  m->Update(key("esc"));
  EXPECT_FALSE(m->historyOpen);
  m->Update(key("esc"));
  EXPECT_FALSE(m->showHistory);
}

// Two domains each run their DSTrans1: a report counts for the set of the domain it names. The
// server handed out no transfer set for the second: the status line says the chosen slot was
// taken, and why.
TEST(ModelTransferSets, ReportsCountForTheirDomainsSet) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  // ICC2's set is entered first and has index 0. A search by slot name alone would stop at it and
  // count ICC1's reports for the wrong domain, since both slots are called DSTrans1.
  m->Update(dstsActivatedMsg{"ICC2", "DSTrans1", "ICC2/DS_A", std::nullopt, {}});
  m->Update(dstsActivatedMsg{"ICC1", "DSTrans1", "ICC1/DS_A", std::nullopt,
                             "Next_DSTransfer_Set of ICC1: ReadDataValue: server returned error: object-access-denied (3)"});
  EXPECT_EQ(plain(m->status),
            "Activated ICC1/DSTrans1 → ICC1/DS_A (the chosen slot: Next_DSTransfer_Set of ICC1: ReadDataValue: server "
            "returned error: object-access-denied (3))");
  ASSERT_EQ(m->activeSets.size(), 2u);

  const mms::DataValue five = mms::NewIntegerValue(5);
  const std::vector<reportEntry> entries = {{"ICC1", "P", &five}};
  tase2::ReportHeader icc1;
  // The domain is given in the report's header. The sink can also be called without a header, as
  // the tests above do, where the slot name is enough to find the set.
  icc1.TransferSetDomain = "ICC1";
  for (std::uint32_t seq = 1; seq <= 3; ++seq) fake->sink(seq, "DSTrans1", entries, icc1);
  using namespace std::chrono;
  deliverAt(*m, sys_days{year{2026} / December / 16} + 18h);
  EXPECT_EQ(m->activeSets[0].count, 0);  // ICC2's
  EXPECT_EQ(m->activeSets[1].count, 3);
}

TEST(ModelTransferSets, ActivateSkipsStartWhenConfigureFails) {
  auto fake = standardFake();
  fake->configureErr = core::Error("ConfigureDSTransferSet ICC1/DSTrans1.DSTrans1.BufferTime: denied");
  // The connection is built without a mailbox and without a model: the command is run on its own,
  // and its message is examined instead of a screen.
  auto conn = std::make_shared<iccpConn>();
  conn->ops = fake;
  DSTSRequest form;
  form.domain = "ICC1";
  form.slot = "DSTrans1";
  // The slash at the front has no domain before it. The call below shows that such a name is not
  // split: the domain is empty and the name is still "/DS1", while "ICC1/DS_B" in an earlier test
  // is split into ICC1 and DS_B.
  form.dataset = "/DS1";
  // With the interval, the integrity time, the buffer time and both kinds of change reporting
  // switched off, no trigger is left, and the conditions come out as 0 instead of the 7 of the
  // form's starting values.
  form.interval = form.integrity = form.bufferTime = 0;
  form.objectChange = form.rbe = false;
  auto msgs = runCmd(activateDSTSCmd(conn, "/DS1", transferSetRequest(form)));
  // The exact list is compared, so a StartDSTransferSet after the refused configuration would fail
  // here. Starting it would run the slot with settings the user did not ask for.
  EXPECT_EQ(fake->takeCalls(),
            (std::vector<std::string>{
                "ConfigureDSTransferSet ICC1/DSTrans1 ds=|/DS1 interval=0 buffer=0 integrity=0 rbe=0 all=0 cond=0"}));
  auto act = only<dstsActivatedMsg>(msgs);
  ASSERT_EQ(act.size(), 1u);
  ASSERT_TRUE(act[0].err.has_value());
  EXPECT_EQ(act[0].ds, "/DS1");
}

// The selection follows the node, not the row: through a filter and its clearing, a full
// rediscovery, a reconnection (whose first discovery lists no domain's variables) and a
// collapse; a node that is gone leaves the selection on its nearest surviving ancestor.
TEST(ModelSelection, StaysOnTheNodeByItsPath) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  // Allows for a missing selection: a test that loses it then fails with "(none)" in the output
  // instead of reading through a null pointer.
  auto selectedLabel = [&] { return m->selectedNode() ? m->selectedNode()->label : std::string("(none)"); };

  m->Update(key("/"));
  // Each key narrows the tree and may move the selection, so its commands are settled before the
  // next key comes.
  for (const char* k : {"t", "e", "m", "p", "_", "2"}) settle(*m, m->Update(key(k)));
  m->Update(key("enter"));
  select(*m, "Temp_2");
  fake->takeCalls();
  m->Update(key("/"));
  // Clearing the filter brings the other rows back, and the row number of Temp_2 changes with
  // them. A selection kept as a number would now point to some other node.
  settle(*m, m->Update(key("esc")));
  EXPECT_EQ(selectedLabel(), "Temp_2");
  EXPECT_GT(m->flat.size(), 5u);
  EXPECT_TRUE(m->lastVals.contains("ICC1/Temp_2"));
  // The value was cached while the filter was on and must still be on the screen. "Reading…" would
  // mean that the model had lost track of a value it already has.
  EXPECT_EQ(plain(m->View()).find("Reading…"), std::string::npos) << plain(m->View());

  // Auto-refresh polls the same point.
  fake->takeCalls();
  // The refresh works from the selected node as well, so it follows the name and not the row
  // number from before.
  settle(*m, m->refreshSelectedCmd());
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/Temp_2"}));

  settle(*m, m->Update(key("R")));
  EXPECT_EQ(selectedLabel(), "Temp_2");

  // Reconnected: the domain is listed again and the selection goes back to the node.
  auto conn = std::make_shared<iccpConn>();
  conn->ops = fake;
  settle(*m, m->Update(connectedMsg{conn}), 8);
  EXPECT_EQ(selectedLabel(), "Temp_2");

  // Gone after a rediscovery: its group is the nearest ancestor left.
  fake->domainVars["ICC1"] = {"Temp_1", "Command_Open"};
  settle(*m, m->Update(key("R")));
  EXPECT_EQ(selectedLabel(), "Indication Points (1)");

  // Collapsed out of sight: the nearest ancestor still shown.
  settle(*m, m->Update(key("c")));
  EXPECT_EQ(selectedLabel(), "Domains (2)");
}

// A key that does not apply to the selection says why, and sends nothing.
TEST(ModelKeys, KeysThatDoNotApplySayWhy) {
  // Row, key and the status expected. The second and the first case differ on purpose in their
  // wording: on a point the kind of point is the reason, on a group the hint is to select a point.
  const struct {
    const char* row;
    const char* key;
    const char* status;
  } cases[] = {
      {"Temp_1", "w", "not writable: indication point"},
      {"Indication Points (2)", "w", "not writable: select a control point"},
      {"Temp_1", "a", "not a transfer set slot: [a] activates the selected DSTransferSet"},
      {"Temp_1", "d", "no active transfer set"},
      {"Temp_1", "x", "not a data set: [x] deletes the selected data set"},
      {"DSTrans1", "m", "Only variables can be added to a dataset (press [m] on an indication/control point)."},
      {"Indication Points (2)", "r", "nothing to read here: select a variable or a data set"},
      {"Temp_1", "H", "no reports received yet"},
  };
  // One model serves all the cases, so a key that opened a form or left a question behind would
  // also upset the cases after it; the checks of state and confirm at the end of the loop find the
  // one at fault.
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  for (const auto& c : cases) {
    select(*m, c.row);
    fake->takeCalls();
    // Without this, a status left by the case before could pass for the answer of the key under
    // test.
    m->status.clear();
    EXPECT_TRUE(runCmd(m->Update(key(c.key))).empty()) << c.key << " on " << c.row;
    EXPECT_EQ(m->status, c.status) << c.key << " on " << c.row;
    EXPECT_EQ(m->state, stateBrowse);
    EXPECT_FALSE(m->confirm.has_value());
    EXPECT_TRUE(fake->takeCalls().empty()) << c.key << " on " << c.row;
  }
}

// The outcome of what the user did stays in the status line: answers that come after it and
// that the user did not ask for (auto-refresh's read, a listing's answer) go to the message log
// only, until the user's next key. A change of the link always shows.
TEST(ModelStatus, AnOutcomeOutlastsAnswersTheUserDidNotAskFor) {
  auto fake = standardFake();
  fake->members["ICC1/DS_A"] = {{"ICC1", "Temp_1"}};
  fake->dataSetReads["ICC1/DS_A"] = std::vector<std::optional<mms::DataValue>>{mms::NewIntegerValue(5)};
  const std::string read = "Read 1 members of ICC1/DS_A.";
  // act produces one outcome and returns the command that follows it, such as a read-back or a new
  // listing. Running that command is part of the test, because its answers are the first that
  // could overwrite the status.
  const struct {
    const char* name;
    std::function<term::Cmd(model&)> act;
    const char* outcome;
  } cases[] = {
      {"write", [](model& m) { return m.Update(writeResultMsg{{"ICC1", "Setpoint_1"}, std::nullopt}); },
       "Wrote ICC1/Setpoint_1"},
      {"failed write",
       [](model& m) { return m.Update(writeResultMsg{{"ICC1", "Setpoint_1"}, core::Error("MMS error: class=7")}); },
       "Write failed: MMS error: class=7"},
      {"create", [](model& m) { return m.Update(dataSetCreatedMsg{"ICC1/Mine", std::nullopt}); },
       "Created dataset ICC1/Mine"},
      {"activate", [](model& m) { return m.Update(dstsActivatedMsg{"ICC1", "DSTrans1", "ICC1/DS_A", std::nullopt, {}}); },
       "Activated ICC1/DSTrans1 → ICC1/DS_A"},
      {"key that does not apply", [](model& m) { return m.Update(key("m")); },
       "Only variables can be added to a dataset (press [m] on an indication/control point)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a model of its own, with an empty message log and no outcome held from the
    // case before. The server is shared, as the messages are made by hand and do not change it.
    auto m = connectedModel(fake);
    loadICC1(*m);
    m->Update(key("e"));
    select(*m, "DS_A");
    m->Update(key("f"));  // auto-refresh re-reads the data set every tick
    // By the time settle returns, the follow-up requests have been answered too. The comparison
    // after it therefore already shows that the outcome has outlasted them.
    settle(*m, c.act(*m));
    ASSERT_EQ(plain(m->status), c.outcome);

    // A tick's re-read and a listing's answer arrive: the outcome stays, the log has them.
    for (const auto& r : only<dataSetReadMsg>(runCmd(m->Update(tickMsg{})))) m->Update(r);
    m->Update(domainDiscoveredMsg{"ICC2", domainInfo{"ICC2", {"Press_1"}, {}}, std::nullopt});
    EXPECT_EQ(plain(m->status), c.outcome);
    ASSERT_GE(m->messageLog.size(), 2u);
    // The two messages reached the log in the order of their arrival, the read before the listing,
    // although neither was shown in the status line.
    EXPECT_EQ(m->messageLog[m->messageLog.size() - 2].text, read);
    EXPECT_EQ(m->messageLog.back().text, "Loaded 1 variables in ICC2.");

    // The user's next key lets the answers show again.
    m->Update(key("L"));
    m->Update(key("L"));
    for (const auto& r : only<dataSetReadMsg>(runCmd(m->Update(tickMsg{})))) m->Update(r);
    EXPECT_EQ(plain(m->status), read);

    // A lost link is news: it replaces a held outcome.
    settle(*m, c.act(*m));
    tase2::LinkStatus st;
    st.State = tase2::LinkState::Lost;
    st.Reason = "the server closed the connection";
    m->Update(linkMsg{st});
    EXPECT_EQ(plain(m->status), "Connection lost: the server closed the connection");
  }
}

// A read the server is slow to answer, for a row the user has left, holds up nothing: the row
// the user is on now is read and shown meanwhile, and the late answer only fills the cache.
TEST(ModelKeys, ASlowReadOfALeftRowDoesNotHoldUpTheNewRow) {
  // Answers like FakeServer, except that a read of Temp_1 waits until the test opens the gate. The
  // flag open is guarded by mu, since the waiting thread reads it and the test's thread sets it.
  struct SlowFake : FakeServer {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    core::Result<std::optional<mms::DataValue>> ReadDataValue(const std::string& domain,
                                                              const std::string& item) override {
      if (item == "Temp_1") {
        std::unique_lock l(mu);
        // The predicate is checked before waiting and after each wake-up, so neither a gate opened
        // early nor a spurious wake-up does harm. After the wait the read is answered in the
        // normal way.
        cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });  // bounded: never hangs the suite
      }
      return FakeServer::ReadDataValue(domain, item);
    }
  };
  auto fake = std::make_shared<SlowFake>();
  // Only the variables are taken over from the standard server; data sets play no part in this
  // test. Temp_2 gets the value 22, a text that can be looked for on the screen.
  fake->domainVars = standardFake()->domainVars;
  fake->reads["ICC1/Temp_2"] = std::optional<mms::DataValue>(mms::NewIntegerValue(22));
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));

  // Resting on Temp_1 starts its reads; the value read waits at the server.
  m->selected = rowOf(*m, "Temp_1");
  auto settled = runCmd(m->selectionCmds());
  ASSERT_EQ(settled.size(), 1u);
  term::Cmd slow = m->Update(settled[0]);
  std::vector<term::Msg> late;
  // The slow command runs in a thread of its own, so that the test can go on working with the
  // model as the loop would. late is written by that thread and must not be touched before the
  // join.
  std::thread waiting([&] { late = runCmd(slow); });

  // The user moves on: Temp_2 is read and shown while Temp_1's answer is still out.
  select(*m, "Temp_2");
  ASSERT_TRUE(m->lastVals.contains("ICC1/Temp_2"));
  EXPECT_NE(plain(m->View()).find("22"), std::string::npos);
  // Temp_1 is still missing from the cache, so its answer is really outstanding while Temp_2 is
  // already on the screen.
  EXPECT_FALSE(m->lastVals.contains("ICC1/Temp_1"));

  {
    // The flag is set under the lock, so the waiting thread cannot miss the change between testing
    // the flag and going to sleep. The notification may then come after the lock is released.
    std::lock_guard l(fake->mu);
    fake->open = true;
  }
  fake->cv.notify_all();
  // The join makes late complete and readable in this thread. Only after it are the messages given
  // to the model, which is used by one thread throughout.
  waiting.join();
  for (const auto& msg : late) m->Update(msg);
  EXPECT_TRUE(m->lastVals.contains("ICC1/Temp_1"));
  EXPECT_EQ(m->flat[static_cast<size_t>(m->selected)]->label, "Temp_2");  // the selection stayed
}

TEST(ModelKeys, FilterModeTypesQAndCtrlCQuits) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  m->Update(term::WindowSizeMsg{60, 16});
  m->Update(key("/"));
  ASSERT_TRUE(m->filterOn);
  auto msgs = runCmd(m->Update(key("q")));
  // In filter mode "q" is a letter like any other. No quit message may come out of it, and the
  // letter must be in the filter's text.
  EXPECT_TRUE(only<term::QuitMsg>(msgs).empty());
  EXPECT_EQ(m->filter.Value(), "q");
  EXPECT_EQ(m->selected, 0);
  m->Update(key("backspace"));
  // The filter ignores case: "icc2" finds ICC2. A matching node keeps its ancestors on the screen,
  // which is why two rows are left and not one.
  for (const char* k : {"i", "c", "c", "2"}) m->Update(key(k));
  ASSERT_EQ(m->flat.size(), 2u);  // the Domains group and ICC2
  EXPECT_EQ(m->flat[1]->label, "ICC2");
  // The text being typed in the header, in the room the header has.
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0   /icc2               ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ Domains (2)          ││ Domains (2)                    │",
      "│   • ICC2               ││ Select a leaf to inspect.      │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Connected. 2 domain(s). Expand a domain to load variables.  ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));

  // Enter keeps the filter, also through a rebuild.
  m->Update(key("enter"));
  // Leaving the input keeps the text in force. The header shows the difference: "/icc2" while
  // typing and "filter:icc2" afterwards. The "e" key then rebuilds the rows, and the two that
  // match remain the only ones.
  EXPECT_FALSE(m->filterOn);
  m->Update(key("e"));
  EXPECT_EQ(m->flat.size(), 2u);
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0   filter:icc2         ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ Domains (2)          ││ Domains (2)                    │",
      "│   • ICC2               ││ Select a leaf to inspect.      │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "│                        ││                                │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Connected. 2 domain(s). Expand a domain to load variables.  ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));

  // "/" then "esc" clears it.
  m->Update(key("/"));
  m->Update(key("esc"));
  EXPECT_EQ(m->filter.Value(), "");
  // More than two rows means that the full tree is back; the exact number is not of interest here.
  EXPECT_GT(m->flat.size(), 2u);

  fake->takeCalls();
  // Quitting takes two steps. The command of the key closes the session and reports releasedMsg;
  // giving that to Update yields the message that ends the loop. One close is counted, so the
  // session is not ended twice.
  auto quit = only<releasedMsg>(runCmd(m->Update(key("ctrl+c"))));
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(only<term::QuitMsg>(runCmd(m->Update(quit[0]))).size(), 1u);
}

// Quitting with a connection ends the session first: the status says what happens (drawn while
// the command runs), nothing else reaches the screen meanwhile, and the loop ends when the
// session has ended. A second "q" does not wait for it.
TEST(ModelKeys, QuitReleasesTheSessionFirst) {
  struct Case {
    int active;
    const char* status;
  };
  // The three counts cover the wording: nothing to stop, the singular "1 transfer set" and the
  // plural "2 transfer sets".
  for (const Case& c : {Case{0, "Releasing…"}, Case{1, "Stopping 1 transfer set, releasing…"},
                        Case{2, "Stopping 2 transfer sets, releasing…"}}) {
    SCOPED_TRACE(c.active);
    auto fake = standardFake();
    auto m = connectedModel(fake);
    for (int i = 0; i < c.active; ++i)
      m->activeSets.push_back(activeSet{"ICC1", "DSTrans" + std::to_string(i + 1), "ICC1/DS_B", 0, std::nullopt});
    // The help box covers the status line, which now has something to say, so the key has to close
    // it.
    m->showHelp = true;
    term::Cmd release = m->Update(key("q"));
    ASSERT_TRUE(release);
    EXPECT_TRUE(m->releasing);
    // Update must return at once: closing can take time, and the loop could not draw the new
    // status while it waited. The session is therefore closed by the command and not by the key
    // itself.
    EXPECT_EQ(fake->closes, 0);  // not on the loop's thread
    EXPECT_EQ(m->status, c.status);
    EXPECT_FALSE(m->showHelp);
    const auto lines = plainLines(m->View());
    // The status is the last line but one of the screen, above the hint bar. The comparison is on
    // the front part of the line, as the rest is filled with spaces.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, std::string(c.status).size()), c.status);
    // Answers and keys other than quitting change nothing now.
    EXPECT_FALSE(m->Update(valueReadMsg{{"ICC1", "Temp_1"}, nullptr, core::Error("MMS client closed")}));
    EXPECT_FALSE(m->Update(key("j")));
    EXPECT_EQ(m->status, c.status);

    auto released = only<releasedMsg>(runCmd(release));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(fake->closes, 1);
    EXPECT_EQ(only<term::QuitMsg>(runCmd(m->Update(released[0]))).size(), 1u);
  }
  auto fake = standardFake();
  auto m = connectedModel(fake);
  // The first command is thrown away without being run, as if the session took very long to end.
  // The second "q" then yields the quit message directly, and the count of closes shows that it
  // did not try to end the session itself.
  ASSERT_TRUE(m->Update(key("q")));
  EXPECT_EQ(only<term::QuitMsg>(runCmd(m->Update(key("q")))).size(), 1u);
  EXPECT_EQ(fake->closes, 0);  // the first command, still to run, ends the session
}

TEST(ModelKeys, GlobalKeysInEveryState) {
  // No connection and no tree: the model is in the connecting state during the whole test. Keys
  // that need a tree do nothing, while the auto-refresh switch and the help work already.
  auto m = initialModel(iccpConnConfig{});
  // Before the first discovery "/" and "n" are ignored.
  m->Update(key("/"));
  EXPECT_FALSE(m->filterOn);
  m->Update(key("n"));
  EXPECT_EQ(m->state, stateConnecting);
  m->Update(key("f"));
  EXPECT_TRUE(m->autoRefresh);
  EXPECT_EQ(plain(m->status), "Auto-refresh ON (selected value re-read every second)");
  m->Update(key("f"));
  EXPECT_EQ(m->status, "Auto-refresh OFF");
  m->Update(key("?"));
  EXPECT_TRUE(m->showHelp);
  m->Update(key("esc"));
  EXPECT_FALSE(m->showHelp);
  // "q" quits without a connection too.
  EXPECT_EQ(only<term::QuitMsg>(runCmd(m->Update(key("q")))).size(), 1u);
}

TEST(ModelKeys, NavigationAndCollapse) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  const int last = static_cast<int>(m->flat.size()) - 1;
  // The page keys move ten rows. With more than a dozen rows a page is shorter than the tree, so
  // the stops at both ends below are not just the result of a tiny list.
  ASSERT_GT(last, 12);
  // From row 4 a page up would lead to -6 and stops at 0. Likewise the page down from the last row
  // but two stops at the last one. j and k at the ends leave the selection where it is.
  m->selected = 4;
  m->Update(key("pgup"));
  EXPECT_EQ(m->selected, 0);
  m->Update(key("k"));
  EXPECT_EQ(m->selected, 0);
  m->selected = last - 2;
  m->Update(key("pgdown"));
  EXPECT_EQ(m->selected, last);
  m->Update(key("j"));
  EXPECT_EQ(m->selected, last);
  m->Update(key("g"));
  EXPECT_EQ(m->selected, 0);
  m->Update(key("G"));
  EXPECT_EQ(m->selected, last);

  // "left" on a variable selects its group; on the expanded group it collapses it.
  select(*m, "Temp_1");
  m->Update(key("left"));
  EXPECT_EQ(m->flat[static_cast<size_t>(m->selected)]->label, "Indication Points (2)");
  const size_t before = m->flat.size();
  // The second press is on the group, which is open, so it collapses: the two points go and the
  // row count falls by two. The selection stays on the group.
  m->Update(key("left"));
  EXPECT_EQ(m->flat.size(), before - 2);
  // "left" on a collapsed top-level group does nothing.
  m->Update(key("c"));
  m->selected = 0;
  // The group is closed already and has no parent to go to, so neither the selection nor the
  // number of rows changes.
  m->Update(key("left"));
  EXPECT_EQ(m->selected, 0);
  EXPECT_EQ(m->flat.size(), 2u);  // the two top-level groups
}

TEST(ModelMouse, ClickAndWheel) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  // Rows start on screen line 2: a click on another row only selects it.
  ASSERT_GE(m->flat.size(), 3u);
  const int icc1 = rowOf(*m, "ICC1");
  settle(*m, m->Update(term::MouseMsg{5, 2 + icc1, term::MouseButton::Left, term::MouseAction::Press}));
  EXPECT_EQ(m->selected, icc1);
  EXPECT_TRUE(m->flat[static_cast<size_t>(icc1)]->children.empty());
  // Release and motion do nothing; a click outside the rows does nothing.
  EXPECT_FALSE(static_cast<bool>(
      m->Update(term::MouseMsg{5, 2 + icc1, term::MouseButton::Left, term::MouseAction::Release})));
  EXPECT_FALSE(static_cast<bool>(m->Update(term::MouseMsg{5, 1, term::MouseButton::Left, term::MouseAction::Press})));
  // A click on the selected domain row loads it.
  settle(*m, m->Update(term::MouseMsg{5, 2 + icc1, term::MouseButton::Left, term::MouseAction::Press}));
  EXPECT_EQ(m->status, "Loaded 7 variables in ICC1.");
  EXPECT_FALSE(m->flat[static_cast<size_t>(icc1)]->children.empty());

  m->selected = 0;
  m->Update(term::MouseMsg{5, 5, term::MouseButton::WheelUp, term::MouseAction::Press});
  EXPECT_EQ(m->selected, 0);
  m->Update(term::MouseMsg{5, 5, term::MouseButton::WheelDown, term::MouseAction::Press});
  // One notch of the wheel moves three rows. At the top and near the end the move is shortened:
  // from the last row but one it goes one row and stops.
  EXPECT_EQ(m->selected, 3);
  m->selected = static_cast<int>(m->flat.size()) - 2;
  m->Update(term::MouseMsg{5, 5, term::MouseButton::WheelDown, term::MouseAction::Press});
  EXPECT_EQ(m->selected, static_cast<int>(m->flat.size()) - 1);
}

TEST(ModelTick, RearmsAndRefreshesWhenAuto) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  loadICC1(*m);
  m->Update(key("e"));
  select(*m, "Temp_1");
  fake->takeCalls();
  // A tick has to return the next tick, or the clock would stop after the first one; that is
  // checked with auto-refresh off and on. The read is added only when it is on.
  auto msgs = runCmd(m->Update(tickMsg{}));
  EXPECT_EQ(only<tickMsg>(msgs).size(), 1u);
  EXPECT_TRUE(fake->takeCalls().empty());
  m->Update(key("f"));
  msgs = runCmd(m->Update(tickMsg{}));
  EXPECT_EQ(only<tickMsg>(msgs).size(), 1u);
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"ReadDataValue ICC1/Temp_1"}));
  // Not while a form is open.
  select(*m, "DSTrans1");
  fake->takeCalls();
  m->Update(key("a"));
  runCmd(m->Update(tickMsg{}));
  EXPECT_TRUE(fake->takeCalls().empty());
}

// ---- the screen

// Column widths of the two panes, read from the top border line of the body.
std::pair<int, int> paneWidths(model& m) {
  // The first line of the body is made of the top borders of both panes side by side. Each border
  // ends in "╮", so the two corners mark where the panes end; padding to the right of the second
  // one is left out.
  const auto lines = screenLines(m);
  const std::string& top = lines.at(1);
  // The corner takes several bytes. Its length in bytes is added to cut the string after it, while
  // the result is measured in columns by term::Width.
  const auto first = top.find("╮") + std::string("╮").size();
  const auto second = top.find("╮", first) + std::string("╮").size();
  return {term::Width(top.substr(0, first)), term::Width(top.substr(first, second - first))};
}

// Below 60×16 a plain notice replaces the layout; the keys still work ("q" quits).
// A secured link: the header names protocol and cipher, the top-level detail shows the server's
// certificate and warns that it expires soon.
TEST(ModelView, SecuredLinkShowsItsCertificate) {
  auto m = connectedModel(standardFake());
  // The screen is far taller than usual, so the certificate's lines are not cut off by the end of
  // the detail pane.
  m->Update(term::WindowSizeMsg{160, 60});
  const std::time_t now = std::time(nullptr);
  auto tls = std::make_shared<iso::TlsSessionInfo>();
  tls->version = "TLSv1.3";
  tls->cipher = "TLS_AES_128_GCM_SHA256";
  // The extra hour of 3600 s keeps the remaining time above ten whole days while the test runs;
  // with exactly ten days a second gone by could make it nine. The first certificate of the chain
  // is the server's, the second appears under "Chain 1:".
  tls->chain = {{"CN=sim,O=Test", "CN=Test CA", now - 86400, now + 10 * 86400 + 3600, "AB:CD:EF"},
                {"CN=Test CA", "CN=Test CA", now - 86400, now + 300 * 86400, "01:02"}};
  // The certificate data is attached to the connection after it was set up, so no handshake is
  // needed. The model reads it when drawing: setting it to null further down is enough to make it
  // disappear from the next view.
  m->conn->tls = tls;
  m->selected = 0;  // a top-level group
  settle(*m, m->selectionCmds());
  const std::string v = plain(m->View());
  // The header line whole; the certificate's lines below hold dates that follow the clock.
  EXPECT_EQ(screenLines(*m)[0], padTo("  iccp@127.0.0.1:102 · ACME / Sim 1.0   TLS TLSv1.3 TLS_AES_128_GCM_SHA256", 160));
  EXPECT_NE(v.find("WARNING: the server's certificate expires in 10 days"), std::string::npos) << v;
  EXPECT_NE(v.find("subject:     CN=sim,O=Test"), std::string::npos) << v;
  EXPECT_NE(v.find("SHA-256:     AB:CD:EF"), std::string::npos) << v;
  EXPECT_NE(v.find("Chain 1:"), std::string::npos) << v;
  // Without TLS nothing of it shows.
  m->conn->tls = nullptr;
  const std::string plainView = plain(m->View());
  EXPECT_EQ(plainView.find("TLS"), std::string::npos) << plainView;
}

TEST(ModelView, TooSmallTerminalShowsANotice) {
  // One side that is too small is enough: 59x30 fails by its width alone and 100x15 by its height
  // alone. The notice gives the size found and the size needed.
  for (auto [w, h] : {std::pair{59, 30}, std::pair{100, 15}, std::pair{20, 5}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto m = connectedModel(standardFake());
    m->Update(term::WindowSizeMsg{w, h});
    const std::string v = plain(m->View());
    EXPECT_EQ(v, core::strf("terminal too small\n%dx%d, needs 60x16\nq quit", w, h));
  }
  auto m = connectedModel(standardFake());
  // 60x16 is the smallest size that is laid out, so the limit itself must not show the notice.
  m->Update(term::WindowSizeMsg{60, 16});
  EXPECT_EQ(plain(m->View()).find("terminal too small"), std::string::npos);
}

// The whole 60x16 screen, line for line: header, both panes with their borders, the reports
// pane, the status line and the hint bar that keeps "? help" and "q quit".
TEST(ModelView, SmallestScreenWhole) {
  auto m = connectedModel(standardFake());
  m->Update(term::WindowSizeMsg{60, 16});
  // Sixteen lines are one header, ten for the panes with their borders, three for the reports
  // pane, the status and the hints. That leaves eight lines inside a pane; the detail has more to
  // say and ends in "(truncated)" on the eighth.
  select(*m, "VendorName");
  const std::vector<std::string> want = {
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                       ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ VMD Variables (2)    ││ VendorName                     │",
      "│   • ModelName          ││ Kind:  Variable                │",
      "│   • VendorName         ││ Ref:   VendorName              │",
      "│ ▼ Domains (2)          ││ Type:  Integer                 │",
      "│   • ICC1               ││                                │",
      "│   • ICC2               ││ Decoded:                       │",
      "│                        ││   Type:      Discrete          │",
      "│                        ││ … (truncated)                  │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Connected. 2 domain(s). Expand a domain to load variables.  ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
  };
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), want);
}

// The common 80x24 terminal, whole screens line for line: browsing with a point selected, the
// write form, the reports pane with two sets and their reports, the help box. Report times are
// fixed; nothing else on these screens depends on the clock.
TEST(ModelView, CommonScreensWhole) {
  auto fake = standardFake();
  // The server describes the point as Integer but returns a float. The Type line at the top comes
  // from the description and the decoded part from the value, so the pane shows Integer and Real
  // together.
  fake->reads["ICC1/Temp_1"] = std::optional<mms::DataValue>(mms::NewFloat32Value(21.5F));
  auto m = connectedModel(fake);
  m->Update(term::WindowSizeMsg{80, 24});
  loadICC1(*m);
  m->Update(key("e"));
  select(*m, "Temp_1");
  const std::vector<std::string> browsing = {
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                                           ",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▼ VMD Variables (2)            ││ Temp_1                                     │",
      "│   • ModelName                  ││ Kind:  Variable                            │",
      "│   • VendorName                 ││ Ref:   ICC1/Temp_1                         │",
      "│ ▼ Domains (2)                  ││ Type:  Integer                             │",
      "│   ▼ ICC1                       ││                                            │",
      "│     ▼ Indication Points (2)    ││ Decoded:                                   │",
      "│       • Temp_1                 ││   Type:      Real                          │",
      "│       • Temp_2                 ││   Value:     21.500                        │",
      "│     ▼ Control Points (2)       ││                                            │",
      "│       • Command_Open           ││ Raw value:                                 │",
      "│       • Setpoint_1             ││   21.500                                   │",
      "│     ▼ DSTransferSets (2)       ││                                            │",
      "│       • DSTrans1               ││ [r] refresh                                │",
      "│       • Next_DSTransfer_Set    ││                                            │",
      "│     ▼ DataSets (2)             ││                                            │",
      "│       • DS_B                   ││                                            │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to start streaming.        │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Loaded 7 variables in ICC1.                                                     ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit        ",
  };
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), browsing);

  select(*m, "Setpoint_1");
  // settle delivers whatever the key asks for. Nothing has been typed yet, and the input line
  // shows the name of the type in place of text.
  settle(*m, m->Update(key("w")));
  ASSERT_EQ(m->state, stateWriteForm);
  const std::vector<std::string> writing = {
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                ╔══════════════════════════════════════════════╗                ",
      "                ║                                              ║                ",
      "                ║    Write value                               ║                ",
      "                ║                                              ║                ",
      "                ║  Target: ICC1/Setpoint_1                     ║                ",
      "                ║  Type:   Integer64                           ║                ",
      "                ║                                              ║                ",
      "                ║  > Integer64                                 ║                ",
      "                ║                                              ║                ",
      "                ║  [Enter] send  [Esc] cancel                  ║                ",
      "                ║                                              ║                ",
      "                ╚══════════════════════════════════════════════╝                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
      "                                                                                ",
  };
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), writing);
  m->Update(key("esc"));

  using namespace std::chrono;
  const auto t = sys_days{year{2026} / December / 16} + 18h + 55min + 2s;
  // The sets are put into the list directly, which skips the activation and its read of the slot.
  // The count of 0 and the empty time are then filled in by the reports below.
  m->activeSets.push_back(activeSet{"ICC1", "DSTrans1", "ICC1/DS_A", 0, std::nullopt});
  m->activeSets.push_back(activeSet{"ICC1", "DSTrans2", "ICC1/DS_B", 0, std::nullopt});
  // Builds the record that the pump would have made and delivers it straight to the model, so the
  // time of receipt is given and not taken from the clock.
  const auto report = [&](std::uint32_t seq, const char* set, sys_seconds at, double v) {
    auto r = std::make_shared<reportRecord>();
    r->received = at;
    r->seqNum = seq;
    r->transferSet = set;
    r->members = {{"ICC1", "Temp_1", mms::NewFloat32Value(static_cast<float>(v))},
                  {"ICC1", "Temp_2", mms::NewBooleanValue(true)}};
    m->Update(dstsReportMsg{r});
  };
  // DSTrans1 gets two reports and DSTrans2 one. With two head lines and three reports the pane has
  // five text lines, four more than when idle, so the tree shrinks from sixteen rows to twelve and
  // the detail is cut as well.
  report(1, "DSTrans1", t, 21.5);
  report(2, "DSTrans2", t, 22.0);
  report(3, "DSTrans1", t + 1s, 21.75);
  const std::vector<std::string> reporting = {
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                                           ",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▼ VMD Variables (2)            ││ Setpoint_1                                 │",
      "│   • ModelName                  ││ Kind:  Variable                            │",
      "│   • VendorName                 ││ Ref:   ICC1/Setpoint_1                     │",
      "│ ▼ Domains (2)                  ││ Type:  Integer                             │",
      "│   ▼ ICC1                       ││                                            │",
      "│     ▼ Indication Points (2)    ││ Decoded:                                   │",
      "│       • Temp_1                 ││   Type:      Discrete                      │",
      "│       • Temp_2                 ││   Value:     1                             │",
      "│     ▼ Control Points (2)       ││                                            │",
      "│       • Command_Open           ││ Raw value:                                 │",
      "│       • Setpoint_1             ││   1                                        │",
      "│     ▼ DSTransferSets (2)       ││ … (truncated)                              │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ Active: ICC1/DSTrans1 → ICC1/DS_A   2 report(s), last 2026-12-16 18:55:03Z   │",
      "│ Active: ICC1/DSTrans2 → ICC1/DS_B   1 report(s), last 2026-12-16 18:55:02Z   │",
      "│ 2026-12-16 18:55:02Z DSTrans1 #1 ICC1/Temp_1=21.500  ICC1/Temp_2=true        │",
      "│ 2026-12-16 18:55:02Z DSTrans2 #2 ICC1/Temp_1=22.000  ICC1/Temp_2=true        │",
      "│ 2026-12-16 18:55:03Z DSTrans1 #3 ICC1/Temp_1=21.750  ICC1/Temp_2=true        │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Loaded 7 variables in ICC1.                                                     ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit        ",
  };
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), reporting);

  // The help takes the whole height. Of 24 lines, six go to borders, title and blank lines and one
  // to the scroll line, which leaves 17 of the 27 rows.
  m->Update(key("?"));
  const std::vector<std::string> help = {
      " ╭────────────────────────────────────────────────────────────────────────────╮ ",
      " │                                                                            │ ",
      " │     Key bindings                                                           │ ",
      " │                                                                            │ ",
      " │   ↑ / k / 🖱scroll        move up (the row you stop on is read)             │ ",
      " │   ↓ / j                  move down                                         │ ",
      " │   PgUp                   ten rows up                                       │ ",
      " │   PgDn                   ten rows down                                     │ ",
      " │   g / Home               jump to the top                                   │ ",
      " │   G / End                jump to the bottom                                │ ",
      " │   Enter / → / l / 🖱click expand or collapse                                │ ",
      " │   ← / h                  collapse, or go to the parent                     │ ",
      " │   e                      expand all                                        │ ",
      " │   c                      collapse all                                      │ ",
      " │   c (link down)          reconnect now, without waiting                    │ ",
      " │   r                      re-read the selected value or data set            │ ",
      " │   f                      toggle auto-refresh (1 s) of the selected value   │ ",
      " │   w                      write a value (control points)                    │ ",
      " │   m                      mark/unmark a variable for a new dataset          │ ",
      " │   n                      create a dataset from the marked variables        │ ",
      " │   x                      delete the selected dataset                       │ ",
      " │   ↑↓ scroll  1-17 of 27                                                    │ ",
      " │                                                                            │ ",
      " ╰────────────────────────────────────────────────────────────────────────────╯ ",
  };
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), help);
}

// A detail line wider than its pane wraps under its own indentation, not at the pane's edge.
TEST(ModelView, WrappedDetailLinesKeepTheirIndentation) {
  auto fake = standardFake();
  // With its two quotes the text is 152 columns wide. The pane has 42 inside, and the indentation
  // takes two of them, so the lines hold 40 + 40 + 40 + 32. Were the following lines to start at
  // the edge, they would hold 42 and look like new entries.
  fake->reads["ICC1/Temp_1"] = std::optional<mms::DataValue>(mms::NewVisibleStringValue(std::string(150, 'x')));
  auto m = connectedModel(fake);
  m->Update(term::WindowSizeMsg{80, 24});
  loadICC1(*m);
  m->Update(key("e"));
  select(*m, "Temp_1");
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                                           ",
      "╭────────────────────────────────╮╭────────────────────────────────────────────╮",
      "│ ▼ VMD Variables (2)            ││ Temp_1                                     │",
      "│   • ModelName                  ││ Kind:  Variable                            │",
      "│   • VendorName                 ││ Ref:   ICC1/Temp_1                         │",
      "│ ▼ Domains (2)                  ││ Type:  Integer                             │",
      "│   ▼ ICC1                       ││                                            │",
      "│     ▼ Indication Points (2)    ││ Raw value:                                 │",
      "│       • Temp_1                 ││   \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx │",
      "│       • Temp_2                 ││   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx │",
      "│     ▼ Control Points (2)       ││   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx │",
      "│       • Command_Open           ││   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"         │",
      "│       • Setpoint_1             ││                                            │",
      "│     ▼ DSTransferSets (2)       ││ [r] refresh                                │",
      "│       • DSTrans1               ││                                            │",
      "│       • Next_DSTransfer_Set    ││                                            │",
      "│     ▼ DataSets (2)             ││                                            │",
      "│       • DS_B                   ││                                            │",
      "╰────────────────────────────────╯╰────────────────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to start streaming.        │",
      "╰──────────────────────────────────────────────────────────────────────────────╯",
      "Loaded 7 variables in ICC1.                                                     ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit        ",
    }));
}

TEST(ModelView, HintBarShortensAndKeepsHelpAndQuit) {
  const std::pair<int, const char*> cases[] = {
      {200, "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  n newDS  x delDS  a actDSTS  / filter  ? help  q quit"},
      {80, "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  ? help  q quit"},
      {40, "↑↓ nav  Enter expand  ? help  q quit"},
      {10, "? help  q quit"},
  };
  // The hints are shortened by leaving out whole entries, so none is cut in the middle. "? help  q
  // quit" is 14 columns wide and is kept even at a width of 10, because without it a user would
  // not know how to leave.
  for (const auto& [width, want] : cases) EXPECT_EQ(plain(hintBar(width)), want) << width;
}

// The message log keeps the last messages with their times; "L" opens and closes it.
TEST(ModelView, MessageLogKeepsTheLastMessages) {
  auto fake = standardFake();
  auto m = connectedModel(fake);
  // Sixty different texts make it visible which ones were kept: the log holds 50, so faults 0 to 9
  // are gone, and 10 is the first one left.
  for (int i = 0; i < 60; ++i) m->Update(dataSetCreatedMsg{"X", core::Error(core::strf("fault %d", i))});
  ASSERT_EQ(m->messageLog.size(), kMessageLogSize);
  EXPECT_EQ(m->messageLog.back().text, "Create dataset failed: fault 59");
  EXPECT_EQ(m->messageLog.front().text, "Create dataset failed: fault 10");
  // "L" shows the newest that fit over the whole screen; the times are set, the clock's would
  // change from run to run.
  using namespace std::chrono;
  const auto t0 = sys_days{year{2026} / December / 16} + 18h + 55min;
  // Entry i gets the second i after t0. Fault 50 has index 40, so it is shown with 18:55:40. On 16
  // lines the box has room for the ten newest messages.
  for (size_t i = 0; i < m->messageLog.size(); ++i) m->messageLog[i].t = t0 + seconds(i);
  m->Update(term::WindowSizeMsg{60, 16});
  m->Update(key("L"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "╭──────────────────────────────────────────────────────────╮",
      "│                                                          │",
      "│     Messages                                             │",
      "│                                                          │",
      "│   2026-12-16 18:55:40Z Create dataset failed: fault 50   │",
      "│   2026-12-16 18:55:41Z Create dataset failed: fault 51   │",
      "│   2026-12-16 18:55:42Z Create dataset failed: fault 52   │",
      "│   2026-12-16 18:55:43Z Create dataset failed: fault 53   │",
      "│   2026-12-16 18:55:44Z Create dataset failed: fault 54   │",
      "│   2026-12-16 18:55:45Z Create dataset failed: fault 55   │",
      "│   2026-12-16 18:55:46Z Create dataset failed: fault 56   │",
      "│   2026-12-16 18:55:47Z Create dataset failed: fault 57   │",
      "│   2026-12-16 18:55:48Z Create dataset failed: fault 58   │",
      "│   2026-12-16 18:55:49Z Create dataset failed: fault 59   │",
      "│                                                          │",
      "╰──────────────────────────────────────────────────────────╯",
    }));
  m->Update(key("L"));
  EXPECT_EQ(plain(m->View()).find(" Messages "), std::string::npos);

  // Each line has the date and the time in UTC; the newest lines are kept when the box is short.
  const auto t = sys_days{year{2026} / December / 31} + 23h + 59min + 58s;
  // The three entries lie around the turn of the year, so a date and a time taken from different
  // clocks or zones would show. With room for two lines the oldest entry is left out, and the
  // order of the others is unchanged.
  const std::deque<model::logEntry> log = {{t, "first"}, {t + 1s, "Wrote ICC1/Setpoint_1"}, {t + 2s, "second"}};
  EXPECT_PRED_FORMAT2(sameLines, plainLines(messageLogBox(log, 2)),
            (std::vector<std::string>{
                "╭────────────────────────────────────────────────╮",
                "│                                                │",
                "│     Messages                                   │",
                "│                                                │",
                "│   2026-12-31 23:59:59Z Wrote ICC1/Setpoint_1   │",
                "│   2027-01-01 00:00:00Z second                  │",
                "│                                                │",
                "╰────────────────────────────────────────────────╯",
            }));
}

TEST(ModelView, PaneSizesFollowTheTerminal) {
  struct Case {
    int width, height, tree, detail, rows;
    const char* hints;
  };
  const Case cases[] = {
      // 40 + borders, 56 + borders; 30 − 6 − 2 rows
      {100, 30, 42, 58, 22,
       "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  n newDS  x delDS  ? help  q quit"},
      // the smallest terminal laid out: the tree at its minimum of 24
      {60, 20, 26, 34, 12, "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto m = connectedModel(standardFake());
    m->Update(term::WindowSizeMsg{c.width, c.height});
    // Both widths include the borders and add up to the terminal: 42 + 58 = 100 and 26 + 34 = 60.
    // In the narrow case the tree is held at 24 columns inside, and the detail gets what is left.
    EXPECT_EQ(paneWidths(*m), std::make_pair(c.tree, c.detail));
    EXPECT_EQ(m->rows(), c.rows);
    const auto lines = screenLines(*m);
    // Everything adds up to the terminal exactly: header, body, reports pane, status, hints.
    ASSERT_EQ(static_cast<int>(lines.size()), c.height);
    EXPECT_EQ(lines[0], padTo("  iccp@127.0.0.1:102 · ACME / Sim 1.0", c.width));
    EXPECT_EQ(lines[lines.size() - 2], padTo("Connected. 2 domain(s). Expand a domain to load variables.", c.width));
    EXPECT_EQ(lines.back(), padTo(c.hints, c.width));
  }

  // Before the first size event the screen still renders: minimum widths, one row, not cut.
  auto m = connectedModel(standardFake());
  // connectedModel has a size already, so a size of zero is sent to get back to the state before
  // the first size event. Both panes fall to their minimum, and the tree keeps one row instead of
  // a negative number of them.
  m->Update(term::WindowSizeMsg{0, 0});
  EXPECT_EQ(paneWidths(*m), std::make_pair(26, 26));
  EXPECT_EQ(m->rows(), 1);
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                                                                          ",
      "╭────────────────────────╮╭────────────────────────╮                                                           ",
      "│ ▼ VMD Variables (2)    ││ … (truncated)          │                                                           ",
      "╰────────────────────────╯╰────────────────────────╯                                                           ",
      "╭──────────────────────────────╮                                                                               ",
      "│ No active DSTransferSet. Pr… │                                                                               ",
      "╰──────────────────────────────╯                                                                               ",
      "Connected. 2 domain(s). Expand a domain to load variables.                                                     ",
      "↑↓ nav  Enter expand  r refresh  f auto  w write  m mark  n newDS  x delDS  a actDSTS  / filter  ? help  q quit",
    }));
}

TEST(ModelView, ScrollingFollowsTheSelection) {
  auto fake = standardFake();
  // Forty names on top of the two the server has by default make a tree much longer than the eight
  // rows of the smallest screen.
  for (int i = 0; i < 40; ++i) fake->vmdVars.push_back(core::strf("Var_%02d", i));
  auto m = connectedModel(fake);
  m->Update(term::WindowSizeMsg{60, 16});  // 8 rows
  ASSERT_EQ(m->rows(), 8);
  m->View();
  // Eight steps from row 0 lead to row 8, while rows 0 to 7 are on the screen. The window has to
  // move by one row and no further, so the selection ends up on the bottom line. The view is drawn
  // before topRow is looked at.
  for (int i = 0; i < 8; ++i) m->Update(key("down"));
  m->View();
  EXPECT_EQ(m->topRow, 1);  // one row past the bottom scrolls by exactly one
  m->Update(key("G"));
  m->View();
  // At the end the window shows the last eight rows, without empty lines below them.
  EXPECT_EQ(m->topRow, static_cast<int>(m->flat.size()) - 8);
  // The last row is the bottom row.
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                       ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│   • Var_36             ││ ICC2                           │",
      "│   • Var_37             ││ Domain ICC2                    │",
      "│   • Var_38             ││                                │",
      "│   • Var_39             ││                                │",
      "│   • VendorName         ││                                │",
      "│ ▼ Domains (2)          ││                                │",
      "│   • ICC1               ││                                │",
      "│   • ICC2               ││                                │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Connected. 2 domain(s). Expand a domain to load variables.  ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));

  // With a transfer set active and 8 report lines the tree shows 8 fewer rows.
  m->Update(term::WindowSizeMsg{100, 30});
  m->activeSets.push_back(activeSet{"ICC1", "DSTrans1", "ICC1/DS_A", 0, std::nullopt});
  const mms::DataValue one = mms::NewIntegerValue(1);
  const reportEntry entry[] = {{"ICC1", "X", &one}};
  // The pump is used directly, in place of the server's sink. It only posts to the mailbox; the
  // reports reach the model in the next line, when the mailbox is drained.
  for (int i = 0; i < 8; ++i) reportPump(m->box)(static_cast<std::uint32_t>(i), "DSTrans1", entry);
  for (const auto& p : m->box->drain()) m->Update(p);
  EXPECT_EQ(m->rows(), 22 - 8);
  EXPECT_EQ(static_cast<int>(screenLines(*m).size()), 30);

  // Grown to hold every row: none stays hidden above the top.
  m->activeSets.clear();
  m->Update(term::WindowSizeMsg{100, 70});
  m->View();
  // 70 lines give 62 rows, and the tree has 46: the VMD group with its 42 names, the Domains group
  // and two domains. The window had been scrolled down and must come back to 0, or rows would stay
  // hidden above an area with room to spare.
  ASSERT_LE(static_cast<int>(m->flat.size()), m->rows());
  EXPECT_EQ(m->topRow, 0);
  EXPECT_NE(plain(m->View()).find("VMD Variables"), std::string::npos);
}

// The help box fits the screen: at 80x24 a window of its rows (the first window is stated in
// CommonScreensWhole) that scrolls to the last one; on a screen tall enough for every row, all of
// them and no scroll line.
TEST(ModelView, HelpFitsAndScrolls) {
  auto m = connectedModel(standardFake());
  m->Update(term::WindowSizeMsg{80, 24});
  m->Update(key("?"));
  // Forty steps are more than the help can scroll. The last window starts at 27 - 17 = 10 rows
  // from the top, and the extra key presses must not be stored up.
  for (int i = 0; i < 40; ++i) m->Update(key("down"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      " ╭────────────────────────────────────────────────────────────────────────────╮ ",
      " │                                                                            │ ",
      " │     Key bindings                                                           │ ",
      " │                                                                            │ ",
      " │   c (link down)          reconnect now, without waiting                    │ ",
      " │   r                      re-read the selected value or data set            │ ",
      " │   f                      toggle auto-refresh (1 s) of the selected value   │ ",
      " │   w                      write a value (control points)                    │ ",
      " │   m                      mark/unmark a variable for a new dataset          │ ",
      " │   n                      create a dataset from the marked variables        │ ",
      " │   x                      delete the selected dataset                       │ ",
      " │   a                      activate the selected DSTransferSet               │ ",
      " │   d                      stop an active DSTransferSet (the selected one)   │ ",
      " │   H                      report history (Enter opens a report)             │ ",
      " │   /                      filter the tree (Esc clears, Enter keeps)         │ ",
      " │   R                      rediscover the server model                       │ ",
      " │   L                      message log (last 50 messages)                    │ ",
      " │   T                      protocol timeline (Enter opens, / filters)        │ ",
      " │   ?                      toggle this help                                  │ ",
      " │   Esc                    close the help, the log or the history            │ ",
      " │   q                      quit                                              │ ",
      " │   ↑↓ scroll  11-27 of 27                                                   │ ",
      " │                                                                            │ ",
      " ╰────────────────────────────────────────────────────────────────────────────╯ ",
    }));
  // If the position had gone on counting past the end, "up" would seem dead for many presses. One
  // press moving the window by one row shows that it was held at the end.
  const int atEnd = m->helpTop;  // stopped at the last row: "up" moves at once
  m->Update(key("up"));
  m->View();
  EXPECT_EQ(m->helpTop, atEnd - 1);
  EXPECT_EQ(m->selected, 0);  // the keys scrolled the help, not the tree
  m->Update(key("esc"));
  EXPECT_FALSE(m->showHelp);

  // 33 lines are just enough: the 27 rows and the six lines for borders, title and blanks. No
  // scroll line is needed, so the row it would have taken is free for the help itself.
  m->Update(term::WindowSizeMsg{80, 33});
  m->Update(key("?"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      " ╭────────────────────────────────────────────────────────────────────────────╮ ",
      " │                                                                            │ ",
      " │     Key bindings                                                           │ ",
      " │                                                                            │ ",
      " │   ↑ / k / 🖱scroll        move up (the row you stop on is read)             │ ",
      " │   ↓ / j                  move down                                         │ ",
      " │   PgUp                   ten rows up                                       │ ",
      " │   PgDn                   ten rows down                                     │ ",
      " │   g / Home               jump to the top                                   │ ",
      " │   G / End                jump to the bottom                                │ ",
      " │   Enter / → / l / 🖱click expand or collapse                                │ ",
      " │   ← / h                  collapse, or go to the parent                     │ ",
      " │   e                      expand all                                        │ ",
      " │   c                      collapse all                                      │ ",
      " │   c (link down)          reconnect now, without waiting                    │ ",
      " │   r                      re-read the selected value or data set            │ ",
      " │   f                      toggle auto-refresh (1 s) of the selected value   │ ",
      " │   w                      write a value (control points)                    │ ",
      " │   m                      mark/unmark a variable for a new dataset          │ ",
      " │   n                      create a dataset from the marked variables        │ ",
      " │   x                      delete the selected dataset                       │ ",
      " │   a                      activate the selected DSTransferSet               │ ",
      " │   d                      stop an active DSTransferSet (the selected one)   │ ",
      " │   H                      report history (Enter opens a report)             │ ",
      " │   /                      filter the tree (Esc clears, Enter keeps)         │ ",
      " │   R                      rediscover the server model                       │ ",
      " │   L                      message log (last 50 messages)                    │ ",
      " │   T                      protocol timeline (Enter opens, / filters)        │ ",
      " │   ?                      toggle this help                                  │ ",
      " │   Esc                    close the help, the log or the history            │ ",
      " │   q                      quit                                              │ ",
      " │                                                                            │ ",
      " ╰────────────────────────────────────────────────────────────────────────────╯ ",
    }));
}

// At the smallest size: a long detail ends in a "truncated" line, the help box covers the whole
// screen (its actions cut to fit), and a member name far wider than the pane wraps inside the
// rows, the status line and the hint bar staying on the screen.
TEST(ModelView, LongDetailIsTruncatedAndHelpHidesTheScreen) {
  auto fake = standardFake();
  fake->vmdDatasets = {"Big"};
  // Sixty members for a pane of eight lines, and below a single name of 500 letters. The first is
  // too long in lines and the second in columns; both must end in the same "(truncated)" line.
  for (int i = 0; i < 60; ++i) fake->members["Big"].push_back({"ICC1", core::strf("M%d", i)});
  fake->vmdDatasets.push_back("Wide");
  fake->members["Wide"] = {{"ICC1", std::string(500, 'W')}};
  auto m = connectedModel(fake);
  m->Update(term::WindowSizeMsg{60, 16});
  select(*m, "Big");
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                       ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ VMD Variables (2)    ││ Big                            │",
      "│   • ModelName          ││ Kind:  NamedVariableList       │",
      "│   • VendorName         ││ Ref:   Big                     │",
      "│ ▼ VMD DataSets (2)     ││ Members (60):                  │",
      "│   • Big                ││   ICC1/M0                      │",
      "│   • Wide               ││   ICC1/M1                      │",
      "│ ▼ Domains (2)          ││   ICC1/M2                      │",
      "│   • ICC1               ││ … (truncated)                  │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Read 0 members of Big.                                      ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));

  // Sixteen lines less the six of the box and the scroll line leave nine rows. Actions that are
  // too wide are cut with "…" and do not wrap, since a wrapped row would upset the count of rows.
  m->Update(key("?"));
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "╭──────────────────────────────────────────────────────────╮",
      "│                                                          │",
      "│     Key bindings                                         │",
      "│                                                          │",
      "│   ↑ / k / 🖱scroll        move up (the row you stop on…   │",
      "│   ↓ / j                  move down                       │",
      "│   PgUp                   ten rows up                     │",
      "│   PgDn                   ten rows down                   │",
      "│   g / Home               jump to the top                 │",
      "│   G / End                jump to the bottom              │",
      "│   Enter / → / l / 🖱click expand or collapse              │",
      "│   ← / h                  collapse, or go to the parent   │",
      "│   e                      expand all                      │",
      "│   ↑↓ scroll  1-9 of 27                                   │",
      "│                                                          │",
      "╰──────────────────────────────────────────────────────────╯",
    }));
  m->Update(key("?"));
  // The detail has 30 columns inside and an indentation of two, so the name is broken every 28
  // columns: "ICC1/" with 23 letters, then 28 at a time. Unbroken, it would push the lines below
  // it off the screen.
  select(*m, "Wide");
  EXPECT_PRED_FORMAT2(sameLines, screenLines(*m), (std::vector<std::string>{
      "  iccp@127.0.0.1:102 · ACME / Sim 1.0                       ",
      "╭────────────────────────╮╭────────────────────────────────╮",
      "│ ▼ VMD Variables (2)    ││ Wide                           │",
      "│   • ModelName          ││ Kind:  NamedVariableList       │",
      "│   • VendorName         ││ Ref:   Wide                    │",
      "│ ▼ VMD DataSets (2)     ││ Members (1):                   │",
      "│   • Big                ││   ICC1/WWWWWWWWWWWWWWWWWWWWWWW │",
      "│   • Wide               ││   WWWWWWWWWWWWWWWWWWWWWWWWWWWW │",
      "│ ▼ Domains (2)          ││   WWWWWWWWWWWWWWWWWWWWWWWWWWWW │",
      "│   • ICC1               ││ … (truncated)                  │",
      "╰────────────────────────╯╰────────────────────────────────╯",
      "╭──────────────────────────────────────────────────────────╮",
      "│ No active DSTransferSet. Press 'a' on a DSTS slot to st… │",
      "╰──────────────────────────────────────────────────────────╯",
      "Read 0 members of Wide.                                     ",
      "↑↓ nav  Enter expand  r refresh  f auto  ? help  q quit     ",
    }));
}

TEST(ModelView, ServerTextCannotReachTheTerminal) {
  // Names with terminal controls (title change, clear screen, bell, a C1 CSI) and a megabyte name.
  auto fake = standardFake();
  fake->identity = {"V\x1b[31m", "M", "R"};
  // The literal is split before "31m" because a hex escape takes in as many hex digits as follow;
  // joined, \x9b and 31 would be read as one number. The second name is a mebibyte long, to show
  // that the size of a name does not decide the size of the screen.
  fake->vmdVars = {"Evil\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m", std::string(1 << 20, 'A')};
  auto m = connectedModel(fake);
  m->Update(key("down"));
  // Neither the domain nor the error text comes from the tree built before, so this sends foreign
  // text through the status line as well as through the rows.
  m->Update(domainDiscoveredMsg{"ICC1\x1b[H", {}, core::Error("boom\x1b[2J")});
  const std::string screen = m->View();
  // Our own styling uses only "CSI ... m" sequences; nothing else may appear.
  for (size_t i = screen.find('\x1b'); i != std::string::npos; i = screen.find('\x1b', i + 1)) {
    // Walks over the escape characters of the raw screen. Each has to be followed by "[", then
    // digits and semicolons, then "m": the form used for colours and text styles. A sequence that
    // moves the cursor or sets the title ends differently and fails here.
    ASSERT_EQ(screen.compare(i, 2, "\x1b["), 0) << "raw escape at " << i;
    const size_t end = screen.find_first_not_of("0123456789;", i + 2);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(screen[end], 'm') << screen.substr(i, end - i + 1);
  }
  EXPECT_EQ(screen.find('\x07'), std::string::npos);
  EXPECT_EQ(screen.find("\xc2\x9b"), std::string::npos);
  // The text is not dropped but made visible: the escape character appears as the four characters
  // \x1b, so the user can see what the server has sent.
  EXPECT_NE(plain(screen).find("\\x1b]0;owned"), std::string::npos);
  // Far below the 1048576 letters of the long name, so the name was cut and not merely wrapped.
  // The line count after it shows that the layout was kept too.
  EXPECT_LT(screen.size(), 100000u);
  EXPECT_EQ(static_cast<int>(term::SplitLines(plain(screen)).size()), 30);

  // The error screen is drawn by a different path than the tree, so text from the peer is checked
  // there separately.
  m->Update(connectErrMsg{core::Error("bad \x1b]2;t\x07 peer")});
  const std::string err = m->View();
  EXPECT_EQ(err.find('\x07'), std::string::npos);
  EXPECT_NE(plain(err).find("bad \\x1b]2;t\\x07 peer"), std::string::npos) << plain(err);
}

}  // namespace
}  // namespace trelvik
