// The interface's model: the whole state of the screen, Update for every message, the key and
// mouse bindings, and View.
//
// Update runs on the event loop's thread and does no I/O; everything that talks to the server is
// a command (discover.h) that runs in the background and answers with one message. View draws the
// whole screen from the model and changes nothing but the tree's scroll position.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// What the detail pane shows for one node, gathered from the caches (views into the model).
struct detailInputs {
  const mms::DataValue* value = nullptr;
  const core::Error* err = nullptr;
  const typeNode* type = nullptr;  // null: no type description known
  const std::vector<mms::ObjectRef>* members = nullptr;
  const MemberValues* memberValues = nullptr;
};

// At most this many report lines are kept.
constexpr int kMaxReports = 8;

class model : public term::Model {
 public:
  explicit model(iccpConnConfig cfg);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;

  // ---- keys and mouse
  term::Cmd handleKey(const term::KeyMsg& k);
  term::Cmd handleBrowseKey(const term::KeyMsg& k);
  term::Cmd handleMouse(const term::MouseMsg& m);
  term::Cmd handleWriteFormKey(const term::KeyMsg& k);
  term::Cmd handleDSTSFormKey(const term::KeyMsg& k);
  term::Cmd handleDataSetFormKey(const term::KeyMsg& k);
  // Reads for the selected node that have not been issued yet (recorded in `requested`).
  term::Cmd selectionCmds();
  // Re-reads the selected variable or data set, whatever was read before.
  term::Cmd refreshSelectedCmd();

  // ---- tree helpers
  void reflatten();
  void updateDomainNode(const std::string& domain, const domainInfo& info);
  int treeRowAt(int x, int y) const;
  std::vector<mms::ObjectRef> markedRefs() const;
  treeNode* selectedNode() const;

  // ---- screen pieces
  std::string indicators() const;
  std::string renderBody();
  std::string renderReports() const;
  std::string overlayModal(const std::string& box) const;
  int bodyHeight() const;
  int rows() const;
  detailInputs detailView(const treeNode& node) const;

  // ---- state (public: the tests read and arrange it)
  iccpConnConfig cfg;
  connRef conn;
  uiState state = stateConnecting;
  std::string status;
  std::optional<core::Error> lastErr;
  std::chrono::system_clock::time_point connectT;
  std::unique_ptr<treeNode> root;
  std::vector<treeNode*> flat;
  int selected = 0;
  int topRow = 0;
  std::map<std::string, dataRef> lastVals;
  std::map<std::string, std::optional<core::Error>> lastErrs;
  std::map<std::string, MemberValues> lastDS;
  std::map<std::string, typeNode> typeSpecs;
  std::map<std::string, std::vector<mms::ObjectRef>> dsMembers;
  std::map<std::string, bool> requested;
  std::map<std::string, mms::ObjectRef> marked;
  std::vector<std::string> reports;
  std::string activeSlot, activeDom, activeDS;
  long long reportTotal = 0;
  std::unique_ptr<writeForm> wForm;
  std::unique_ptr<dstsForm> dForm;
  std::unique_ptr<dataSetForm> cForm;
  term::TextInput filter;
  bool filterOn = false;
  bool autoRefresh = false;
  bool showHelp = false;
  std::map<std::string, NodeList> domainNodes;
  int width = 0, height = 0;
  std::string vendorLabel;
  // The stages of the connection and first discovery, for the connecting and error screens.
  associationDoctor doctor;

  // Set once the first discovery result has been shown: "/" and "n" wait for it.
  bool browsed = false;
  // Delay of the one-second tick (tests shorten it).
  std::chrono::milliseconds tickInterval{1000};

 private:
  term::Cmd openOrClose(treeNode* node);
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

// The key bindings box.
std::string helpBox();

}  // namespace trelvik
