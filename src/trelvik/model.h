// The interface's model: the whole state of the screen, Update for every message, the key and
// mouse bindings, and View.
//
// Update runs on the event loop's thread and does no I/O; everything that talks to the server is
// a command (discover.h) that runs in the background and answers with one message. View draws the
// whole screen from the model and changes nothing but the tree's scroll position.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "term/msg.h"
#include "term/program.h"
#include "term/text_input.h"
#include "trelvik/detail.h"
#include "trelvik/discover.h"
#include "trelvik/doctor.h"
#include "trelvik/forms.h"
#include "trelvik/inbox.h"
#include "trelvik/reports.h"
#include "trelvik/timeline.h"
#include "trelvik/tree.h"

namespace trelvik {

enum uiState : int {
  stateConnecting = 0,  // waiting for the connection and the first discovery
  stateBrowse = 1,      // the tree is shown and browsable
  stateWriteForm = 2,
  stateDSTSForm = 3,
  stateDataSetForm = 4,
  stateError = 5,
};

// An action on the plant waiting for the user's "y": the question shown and what "y" starts.
struct confirmation {
  std::string question;  // "Send 250.0 to ICC1/Setpoint_AGC_MW (now 300.0)? y/N"
  std::function<term::Cmd()> action;
  std::string cancelled;  // the status after any other key
};

// The selection has rested on the same node for the settle delay: its reads may start. `seq`
// tells a stale one (the selection moved on since) from the latest.
struct selectionSettledMsg {
  std::uint64_t seq = 0;
};

// What the detail pane shows for one node, gathered from the caches (views into the model).
struct detailInputs {
  const mms::DataValue* value = nullptr;
  const core::Error* err = nullptr;
  const typeNode* type = nullptr;  // null: no type description known
  const core::Error* typeErr = nullptr;  // the type request failed or gave nothing readable
  const std::vector<mms::ObjectRef>* members = nullptr;
  const MemberValues* memberValues = nullptr;
  const core::Error* membersErr = nullptr;  // the member listing failed
};

// The smallest terminal the main screen is laid out for; below it a notice is shown instead.
constexpr int kMinWidth = 60;
constexpr int kMinHeight = 16;

// The message log keeps this many entries.
constexpr std::size_t kMessageLogSize = 50;

// The reports pane shows at most this many of the latest reports, and one line per active
// transfer set up to kMaxActiveLines.
constexpr int kMaxReports = 8;
constexpr int kMaxActiveLines = 4;

// A transfer set this session started and has not stopped: its reports are counted here.
struct activeSet {
  std::string domain, slot, ds;
  long long count = 0;
  std::optional<std::chrono::system_clock::time_point> last;  // the last report's receive time
};

class model : public term::Model {
 public:
  explicit model(iccpConnConfig cfg);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  term::Cmd updateState(const term::Msg& msg);
  std::string View() override;

  // ---- keys and mouse
  term::Cmd handleKey(const term::KeyMsg& k);
  term::Cmd handleBrowseKey(const term::KeyMsg& k);
  term::Cmd handleMouse(const term::MouseMsg& m);
  term::Cmd handleWriteFormKey(const term::KeyMsg& k);
  term::Cmd handleDSTSFormKey(const term::KeyMsg& k);
  term::Cmd handleDataSetFormKey(const term::KeyMsg& k);
  // "y" runs the pending action; any other key cancels it.
  term::Cmd handleConfirmKey(const term::KeyMsg& k);
  // The report history ("H"): moving through it, opening one report.
  term::Cmd handleHistoryKey(const term::KeyMsg& k);
  // The protocol timeline ("T"): moving, filtering, opening one event.
  term::Cmd handleTimelineKey(const term::KeyMsg& k);
  // After a move: the reads for the selected node that have not been issued yet, started once
  // the selection has rested there for `readSettle` (moving quickly over rows reads only the row
  // the user stops on).
  term::Cmd selectionCmds();
  // Those reads at once (recorded in `requested`).
  term::Cmd readsForSelection();
  // Re-reads the selected variable or data set, whatever was read before ("r"). A select
  // variable, or a data set dataSetSelects names, is read only after "y" to a question.
  term::Cmd refreshSelectedCmd();
  // The auto-refresh of the selection: as refreshSelectedCmd, but what would ask is left alone.
  term::Cmd autoRefreshCmd();
  // A read nobody asked for (a selection resting, a value changed by a write): never of a select
  // variable, whose read selects its device.
  term::Cmd autoReadCmd(const mms::ObjectRef& ref);
  // Why reading the data set `name` may select a device (it holds a select variable, or its
  // members are not known); nothing when it may be read without asking.
  std::optional<std::string> dataSetSelects(const std::string& name) const;

  // ---- tree helpers
  // Rebuilds the visible rows and puts the selection back on the node of `selPath`, or on its
  // nearest ancestor still in the tree. With `reveal`, collapsed ancestors of that node are
  // expanded so it shows; without, the nearest visible ancestor is selected.
  void reflatten(bool reveal = false);
  // Records the selected row's node as the one to keep (after a move by keys or mouse).
  void rememberSelection();
  void updateDomainNode(const std::string& domain, const domainInfo& info);
  int treeRowAt(int x, int y) const;
  std::vector<mms::ObjectRef> markedRefs() const;
  treeNode* selectedNode() const;

  // ---- screen pieces
  std::string indicators() const;
  std::string renderBody();
  std::string renderReports() const;
  // The history box; the opened report's scroll is stopped at its last line here.
  std::string renderHistory();
  // The timeline box; an opened event's scroll is stopped at its last line here.
  std::string renderTimeline();
  // Lines inside the reports pane's border: one per active transfer set (or one notice) and the
  // latest reports that fit.
  int reportPaneLines() const;
  int reportLinesShown() const;
  std::string overlayModal(const std::string& box) const;
  int bodyHeight() const;
  int rows() const;
  detailInputs detailView(const treeNode& node) const;

  // ---- state (public: the tests read and arrange it)
  iccpConnConfig cfg;
  connRef conn;
  uiState state = stateConnecting;
  std::string status;
  // The status holds the outcome of something the user did (a write, a created data set, why a
  // key does not apply): answers the user did not ask for since then go to the message log
  // only, until the user's next key or click.
  bool statusHeld = false;
  std::optional<core::Error> lastErr;
  std::chrono::system_clock::time_point connectT;
  std::unique_ptr<treeNode> root;
  std::vector<treeNode*> flat;
  int selected = 0;
  // The selected node's path (nodePath), kept while the tree is filtered, expanded, collapsed or
  // rebuilt, so the selection stays on the same node rather than on the same row.
  std::vector<std::string> selPath;
  // A selection a rebuilt tree could not reach yet because its domain was not listed again: the
  // domain is being reloaded and the selection goes back there when it arrives. Any move by the
  // user drops it.
  std::vector<std::string> pendingPath;
  int topRow = 0;
  std::map<std::string, dataRef> lastVals;
  std::map<std::string, std::optional<core::Error>> lastErrs;
  std::map<std::string, MemberValues> lastDS;
  std::map<std::string, typeNode> typeSpecs;
  std::map<std::string, core::Error> typeErrs;
  std::map<std::string, std::vector<mms::ObjectRef>> dsMembers;
  std::map<std::string, core::Error> dsMembersErrs;  // data sets whose member listing failed
  std::map<std::string, bool> requested;
  std::map<std::string, mms::ObjectRef> marked;
  // Reports and outage notes as received, and the transfer sets started here.
  reportHistory reports;
  std::vector<activeSet> activeSets;
  long long reportTotal = 0;
  // The report history view: open, the entry selected in it, one entry opened, and its scroll.
  bool showHistory = false;
  int historySel = 0;
  bool historyOpen = false;
  int historyTop = 0;
  // The protocol timeline view ("T"): open, the event selected (its number: the selection stays
  // on it as events arrive; 0 follows the newest), one event opened and its scroll, the filter.
  bool showTimeline = false;
  std::uint64_t timelineSel = 0;
  bool timelineOpen = false;
  int timelineTop = 0;
  term::TextInput timelineFilter;  // focused while the filter is typed
  std::unique_ptr<writeForm> wForm;
  std::unique_ptr<dstsForm> dForm;
  std::unique_ptr<dataSetForm> cForm;
  std::optional<confirmation> confirm;
  term::TextInput filter;
  bool filterOn = false;
  bool autoRefresh = false;
  bool showHelp = false;
  int helpTop = 0;  // the help box's first row when it scrolls
  // The last status messages with the time they were shown (oldest first), and whether the
  // message log is open ("L").
  struct logEntry {
    std::chrono::system_clock::time_point t;
    std::string text;
  };
  std::deque<logEntry> messageLog;
  bool showLog = false;
  std::map<std::string, NodeList> domainNodes;
  // Domain listings asked for and not answered yet, by domain.
  std::map<std::string, int> listingsInFlight;
  int width = 0, height = 0;
  std::string vendorLabel;
  // The link's last known state (none before the first connection).
  std::optional<tase2::LinkStatus> link;
  // The latest quiet rediscovery started after a restore (older answers are dropped).
  std::uint64_t rediscoverSeq = 0;
  // The first discovery met a lost link: it starts again once the link is restored.
  bool discoverOnRestore = false;
  // When the first discovery was last started.
  std::chrono::system_clock::time_point discoverT;
  // The last report's sequence number of the active transfer set (none since it was started).
  std::optional<std::uint32_t> lastReportSeq;
  // The loop's mailbox for this connection attempt (a fresh one on retry).
  inboxRef box = std::make_shared<inbox>();

  // The screen the user quit from: a failure the user saw (the error screen) makes the exit
  // status non-zero; a failure caused by quitting itself does not.
  std::optional<uiState> quitFrom;
  // Quitting with a connection: the session is being ended in order (its transfer sets
  // stopped, the association released) by a command; the status says so until releasedMsg
  // ends the loop. Messages are ignored meanwhile; quitting again ends the loop at once.
  bool releasing = false;
  // The stages of the connection and first discovery, for the connecting and error screens.
  associationDoctor doctor;

  // Set once the first discovery result has been shown: "/" and "n" wait for it.
  bool browsed = false;
  // Delay of the one-second tick (tests shorten it).
  std::chrono::milliseconds tickInterval{1000};
  // How long the selection rests on a row before its reads start (tests shorten it).
  std::chrono::milliseconds readSettle{120};
  std::uint64_t moveSeq = 0;

  // Shows the outcome of the user's action in the status line and keeps it there.
  void say(std::string text);

  // A line of its own between the reports (an outage of the link).
  void addReportNote(std::string text);
  activeSet* findActive(std::string_view domain, std::string_view slot);
  // Makes the list of active transfer sets the client's (after a restore), keeping the counts of
  // those that stayed.
  void followActiveSets(const std::vector<tase2::Client::ActiveTransferSet>& sets);

 private:
  // Counts say(): an update that said nothing and changed a held status was a background answer.
  std::uint64_t sayCount = 0;
  // A change of link state: header, status line, the outage line in the reports pane.
  term::Cmd onLinkMsg(const tase2::LinkStatus& s);
  // The quiet rediscovery's answer: the tree rebuilt with expansion, selection, marks and
  // filter kept, or the old tree kept and the failure in the status line.
  term::Cmd onRediscovered(const rediscoveredMsg& m);
  // The first discovery failed. A lost link that is being reconnected keeps the connecting
  // screen and discovers again once the link is restored (a command, empty while waiting);
  // anything else goes to the error screen (nullopt).
  std::optional<term::Cmd> awaitRestore(const core::Error& err);
  // Before a report's line: a sequence that starts again gets a line of its own.
  void noteReportSeq(std::uint32_t seq);
  term::Cmd openOrClose(treeNode* node);
  // Lists one domain, counted in listingsInFlight until its answer comes.
  term::Cmd listDomainCmd(const std::string& domain);
  term::Cmd quitCmd();
  // From the error screen: connect again from the start.
  term::Cmd retryCmd();
  term::Cmd tickCmd() const;
  std::string filterText() const;
};

// The model as the program starts it.
std::unique_ptr<model> initialModel(iccpConnConfig cfg);

// Text for the connecting screen's elapsed time: "0s", "59s", "1m5s", "1h0m3s".
std::string formatElapsed(std::chrono::seconds s);

// The first `height` lines of a text (all of it when height is 0 or it is shorter).
std::string clipToHeight(const std::string& text, int height);

// The key bindings box for a width × height screen (0: no limit). When the rows do not all fit,
// a window of them from *top (clamped and written back) with a scroll line under it.
std::string helpBox(int width = 0, int height = 0, int* top = nullptr);

// The hint bar for a terminal `width` cells wide: as many hints as fit, "? help" and "q quit"
// always among them.
std::string hintBar(int width, bool linkIsDown = false);

// The message log box: one "2026-12-16 18:55:02Z text" line per entry, newest last, cut to `maxLines` (the
// newest kept).
std::string messageLogBox(const std::deque<model::logEntry>& log, int maxLines);

}  // namespace trelvik
