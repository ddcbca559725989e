// Key and mouse bindings, the form key handlers, and the reads a selection issues.
#include "trelvik/model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/strf.h"
#include "tase2/iccp.h"
#include "term/text.h"
#include "trelvik/key_bindings.h"
#include "trelvik/styles.h"

namespace trelvik {

namespace {

bool isReadable(nodeKind k) { return k == kindVariable || k == kindTransferSet || k == kindNextTransferSet; }

}  // namespace

std::string model::filterText() const { return std::string(trim(filter.Value())); }

term::Cmd model::quitCmd() {
  // Ending the session (stopping transfer sets, the release) takes a few round trips, bounded
  // at about two seconds: it runs as a command beside the loop, which draws the status meanwhile
  // and ends when the command answers. The mailbox is closed first, so that a report waiting
  // for room lets the receive thread go on to the release. A second quit ends the loop at once
  // (the loop's end still joins the command).
  if (!quitFrom) quitFrom = state;
  box->close();  // a report waiting for room is let go
  if (!conn || releasing) return term::Quit();
  releasing = true;
  confirm.reset();
  showHelp = showLog = showHistory = showTimeline = false;
  const std::size_t n = activeSets.size();
  status = n == 0   ? std::string("Releasing…")
           : n == 1 ? std::string("Stopping 1 transfer set, releasing…")
                    : core::strf("Stopping %zu transfer sets, releasing…", n);
  connRef c = conn;
  return [c]() -> term::Msg {
    c->close();
    return releasedMsg{};
  };
}

term::Cmd model::handleKey(const term::KeyMsg& k) {
  const std::string& key = k.key;
  if (releasing) {
    if (key == "ctrl+c" || matches(k, keyAction::quit)) return quitCmd();
    return {};
  }
  if (key == "ctrl+c") return quitCmd();
  if (confirm) return handleConfirmKey(k);
  if (showHistory) return handleHistoryKey(k);
  if (showTimeline) return handleTimelineKey(k);

  if (state == stateWriteForm && wForm) return handleWriteFormKey(k);
  if (state == stateDSTSForm && dForm) return handleDSTSFormKey(k);
  if (state == stateDataSetForm && cForm) return handleDataSetFormKey(k);

  if (filterOn) {
    if (key == "esc") {
      filterOn = false;
      filter.SetValue("");
      filter.Blur();
      reflatten(true);
      return selectionCmds();
    }
    if (key == "enter") {
      filterOn = false;
      filter.Blur();
      return selectionCmds();
    }
    term::Cmd c = filter.Update(k);
    reflatten(true);
    return term::Batch({std::move(c), selectionCmds()});
  }

  if (matches(k, keyAction::reconnect) && linkDown(link) && conn && conn->ops) {  // a lost link: try again now
    status = "Reconnecting now…";
    return [ops = conn->ops]() -> term::Msg {
      ops->RetryLink();
      return {};
    };
  }
  if (matches(k, keyAction::autoRefresh)) {
    autoRefresh = !autoRefresh;
    say(autoRefresh ? okStyle.Render("Auto-refresh ON") + " (selected value re-read every second)"
                    : std::string("Auto-refresh OFF"));
    return {};
  }
  if (matches(k, keyAction::newDataSet)) {
    if (!browsed) return {};
    cForm = std::make_unique<dataSetForm>(newDataSetForm(markedRefs()));
    state = stateDataSetForm;
    return {};
  }
  if (matches(k, keyAction::quit)) return quitCmd();
  if (matches(k, keyAction::refresh) && state == stateError) return retryCmd();
  if (matches(k, keyAction::filter)) {
    if (!browsed) return {};
    // "/" starts a new filter; the one kept before goes (Esc then shows the whole tree).
    filterOn = true;
    filter.SetValue("");
    filter.Focus();
    reflatten(true);
    return selectionCmds();
  }
  if (matches(k, keyAction::help)) {
    showHelp = !showHelp;
    showLog = false;
    helpTop = 0;
    return {};
  }
  if (showHelp) {
    // The help box scrolls when it does not fit.
    if (matches(k, keyAction::up)) helpTop = std::max(helpTop - 1, 0);
    if (matches(k, keyAction::down)) ++helpTop;  // the box stops it at the last row
    if (matches(k, keyAction::pageUp)) helpTop = std::max(helpTop - 10, 0);
    if (matches(k, keyAction::pageDown)) helpTop += 10;
    if (matches(k, keyAction::dismiss)) showHelp = false;
    return {};
  }
  if (matches(k, keyAction::messageLog)) {
    showLog = !showLog;
    showHelp = false;
    return {};
  }
  if (matches(k, keyAction::timeline) && cfg.timeline) {
    showTimeline = true;
    showHelp = showLog = false;
    timelineSel = 0;
    timelineOpen = false;
    return {};
  }
  if (matches(k, keyAction::history)) {
    if (reports.empty()) {
      say("no reports received yet");
      return {};
    }
    showHistory = true;
    showHelp = showLog = false;
    historySel = static_cast<int>(reports.size()) - 1;
    historyOpen = false;
    return {};
  }
  if (matches(k, keyAction::rediscover) && conn) {
    status = "Rediscovering…";
    return discoverAllCmd(conn);
  }
  if (matches(k, keyAction::dismiss)) {
    showHelp = false;
    showLog = false;
    return {};
  }
  if (state == stateBrowse && !flat.empty()) return handleBrowseKey(k);
  return {};
}

term::Cmd model::retryCmd() {
  // A fresh connection: the old one, if any, is closed beside the loop.
  connRef old = std::exchange(conn, nullptr);
  state = stateConnecting;
  browsed = false;
  lastErr.reset();
  doctor.reset();
  status = "Connecting…";
  connectT = std::chrono::system_clock::now();
  // The old attempt's mailbox is closed; what it still posts is dropped.
  box->close();
  box = std::make_shared<inbox>();
  term::Cmd connect = term::Batch({connectCmd(cfg, box), waitInboxCmd(box)});
  if (!old) return connect;
  return term::Batch({[old]() -> term::Msg {
                        old->close();
                        return {};
                      },
                      std::move(connect)});
}

term::Cmd model::listDomainCmd(const std::string& domain) {
  ++listingsInFlight[domain];
  return discoverDomainCmd(conn, domain);
}

term::Cmd model::openOrClose(treeNode* node) {
  if (node == nullptr) return {};
  if (node->children.empty() && node->kind != kindDomain) return selectionCmds();
  if (node->kind == kindDomain && node->children.empty()) {
    auto it = domainNodes.find(node->domain);
    if (it == domainNodes.end() || it->second.empty()) {
      status = "Loading " + displayText(node->domain, 200) + "…";
      if (!conn) return {};
      return listDomainCmd(node->domain);
    }
  }
  // A domain whose variables were refused is asked again when it is opened.
  if (!node->expanded && variablesRefused(*node) && conn) {
    status = "Loading " + displayText(node->domain, 200) + "…";
    return listDomainCmd(node->domain);
  }
  node->expanded = !node->expanded;
  reflatten();
  return selectionCmds();
}

term::Cmd model::handleBrowseKey(const term::KeyMsg& k) {
  const int last = static_cast<int>(flat.size()) - 1;
  treeNode* node = selectedNode();
  if (node == nullptr) return {};
  // The row the user is on is the node to keep, whatever moved it there.
  pendingPath.clear();
  rememberSelection();

  if (matches(k, keyAction::up)) {
    if (selected > 0) --selected;
    return selectionCmds();
  }
  if (matches(k, keyAction::down)) {
    if (selected < last) ++selected;
    return selectionCmds();
  }
  if (matches(k, keyAction::pageUp)) {
    selected = std::max(selected - 10, 0);
    return selectionCmds();
  }
  if (matches(k, keyAction::pageDown)) {
    selected = std::min(selected + 10, last);
    return selectionCmds();
  }
  if (matches(k, keyAction::top)) {
    selected = 0;
    return selectionCmds();
  }
  if (matches(k, keyAction::bottom)) {
    selected = last;
    return selectionCmds();
  }
  if (matches(k, keyAction::open)) return openOrClose(node);
  if (matches(k, keyAction::close)) {
    if (node->expanded && !node->children.empty()) {
      node->expanded = false;
      reflatten();
    } else if (node->parent != nullptr && node->parent != root.get()) {
      for (size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] == node->parent) {
          selected = static_cast<int>(i);
          break;
        }
      }
    }
    return selectionCmds();
  }
  if (matches(k, keyAction::expandAll)) {
    setExpanded(root.get(), true);
    reflatten();
    return selectionCmds();
  }
  if (matches(k, keyAction::collapseAll)) {
    setExpanded(root.get(), false);
    if (root) root->expanded = true;
    reflatten();
    return selectionCmds();
  }
  if (matches(k, keyAction::refresh)) {
    if (!isReadable(node->kind) && node->kind != kindDataSet) {
      say("nothing to read here: select a variable or a data set");
      return {};
    }
    return refreshSelectedCmd();
  }
  if (matches(k, keyAction::mark)) {
    if (node->kind != kindVariable) {
      say("Only variables can be added to a dataset (press [m] on an indication/control point).");
      return {};
    }
    const std::string vk = node->domain + "/" + node->item;
    if (marked.erase(vk) == 0) marked[vk] = mms::ObjectRef{node->domain, node->item};
    say(core::strf("%zu variable(s) marked for new dataset. Press [n] to create.", marked.size()));
    return {};
  }
  if (matches(k, keyAction::write)) {
    if (!node->isWritable()) {
      say(node->kind == kindVariable ? "not writable: indication point" : "not writable: select a control point");
      return {};
    }
    // The variable's own type when the server described it; the name rule only when it gave none.
    const std::string vk = node->varKey();
    std::optional<writeType> type;
    std::string source;
    term::Cmd fetch;
    if (auto it = typeSpecs.find(vk); it != typeSpecs.end() && !typeErrs.contains(vk)) {
      type = writeTypeOf(it->second);
      if (!type) {
        say(errorStyle.Render("not writable from the form: ") + displayText(typeSummary(it->second), 200));
        return {};
      }
      source = "server";
    } else if (typeErrs.contains(vk)) {
      type = writeTypeByName(node->item);
      source = "name";
    } else if (conn) {
      // Not described yet: the form waits for the description (asked for now if it never was).
      requested["spec:" + vk] = true;
      fetch = typeSpecCmd(conn, mms::ObjectRef{node->domain, node->item});
    }
    wForm = std::make_unique<writeForm>(newWriteForm(node->domain, node->item, type, source));
    state = stateWriteForm;
    return fetch;
  }
  if (matches(k, keyAction::activate)) {
    if (node->kind != kindTransferSet) {
      say("not a transfer set slot: [a] activates the selected DSTransferSet");
      return {};
    }
    dForm = std::make_unique<dstsForm>(
        newDSTSForm(node->domain, node->item, guessDefaultDataset(root.get(), node->domain)));
    state = stateDSTSForm;
    return {};
  }
  if (matches(k, keyAction::deactivate)) {
    if (activeSets.empty()) {
      say("no active transfer set");
      return {};
    }
    // The selected slot when it is one of the active sets, else the only one there is.
    const activeSet* set = node->kind == kindTransferSet ? findActive(node->domain, node->item) : nullptr;
    if (set == nullptr && activeSets.size() == 1) set = &activeSets.front();
    if (set == nullptr) {
      std::string names;
      for (const auto& a : activeSets) names += (names.empty() ? "" : ", ") + displayText(a.slot, 40);
      say(core::strf("%zu transfer sets active (%s): select the one to stop", activeSets.size(), names.c_str()));
      return {};
    }
    if (!conn) return {};
    const std::string dom = set->domain, slot = set->slot;
    confirm = confirmation{core::strf("Stop transfer set %s/%s? y/N", displayText(dom, 200).c_str(),
                                      displayText(slot, 200).c_str()),
                           [this, dom, slot] { return deactivateDSTSCmd(conn, dom, slot); }, "Not stopped."};
    return {};
  }
  if (matches(k, keyAction::deleteDataSet)) {
    if (node->kind != kindDataSet) {
      say("not a data set: [x] deletes the selected data set");
      return {};
    }
    if (!conn) return {};
    const std::string name = node->refText();
    confirm = confirmation{core::strf("Delete data set %s? y/N", displayText(name, 200).c_str()),
                           [this, name] {
                             status = "Deleting dataset " + displayText(name, 200) + "…";
                             return deleteDataSetCmd(conn, name);
                           },
                           "Not deleted."};
    return {};
  }
  return {};
}

term::Cmd model::handleMouse(const term::MouseMsg& m) {
  if (state == stateWriteForm && wForm) return wForm->input.Update(m);
  if (state == stateDSTSForm && dForm) {
    switch (dForm->focusIndex) {
      case 0: return dForm->dataset.Update(m);
      case 1: return dForm->interval.Update(m);
      case 2: return dForm->integrity.Update(m);
      case 5: return dForm->bufferTime.Update(m);
      default: return {};
    }
  }
  if (state == stateDataSetForm && cForm) {
    return cForm->focusIndex == 0 ? cForm->name.Update(m) : cForm->domain.Update(m);
  }
  if (state != stateBrowse || flat.empty()) return {};
  const int last = static_cast<int>(flat.size()) - 1;
  pendingPath.clear();
  rememberSelection();
  switch (m.button) {
    case term::MouseButton::Left: {
      if (m.action != term::MouseAction::Press) return {};
      const int row = treeRowAt(m.x, m.y);
      if (row < 0) return {};
      if (row == selected) return openOrClose(selectedNode());
      selected = row;
      return selectionCmds();
    }
    case term::MouseButton::WheelUp:
      selected = std::max(selected - 3, 0);
      return selectionCmds();
    case term::MouseButton::WheelDown:
      selected = std::min(selected + 3, last);
      return selectionCmds();
    default:
      return {};
  }
}

int model::treeRowAt(int x, int y) const {
  return trelvik::treeRowAt(width, height, true, reportPaneLines() - 1, topRow, static_cast<int>(flat.size()), x, y);
}

term::Cmd model::selectionCmds() {
  rememberSelection();
  const std::uint64_t seq = ++moveSeq;
  if (!conn || selectedNode() == nullptr) return {};
  return term::Tick(readSettle, [seq](term::Clock::time_point) -> term::Msg { return selectionSettledMsg{seq}; });
}

term::Cmd model::readsForSelection() {
  treeNode* node = selectedNode();
  if (!conn || node == nullptr) return {};
  std::vector<term::Cmd> cmds;
  if (isReadable(node->kind)) {
    const std::string k = node->domain + "/" + node->item;
    const mms::ObjectRef ref{node->domain, node->item};
    if (requested.emplace("val:" + k, true).second) cmds.push_back(autoReadCmd(ref));
    if (requested.emplace("spec:" + k, true).second) cmds.push_back(typeSpecCmd(conn, ref));
  } else if (node->kind == kindDataSet) {
    const std::string name = node->refText();
    if (requested.emplace("ds:" + name, true).second) {
      // The values follow once the members are known to hold no select variable.
      requested["dsread:" + name] = true;
      cmds.push_back(dsMembersCmd(conn, name));
    }
  }
  return term::Batch(std::move(cmds));
}

term::Cmd model::autoReadCmd(const mms::ObjectRef& ref) {
  // Reading a select variable selects a device; reading Next_DSTransfer_Set has the server
  // assign a transfer set: neither happens by itself.
  if (!conn || tase2::IsSelectVariable(ref.Item) || tase2::ClassifyVariable(ref.Item) == tase2::ClassNextTransferSet)
    return {};
  return readValueCmd(conn, ref);
}

std::optional<std::string> model::dataSetSelects(const std::string& name) const {
  auto it = dsMembers.find(name);
  if (it == dsMembers.end()) return "Its members are not known, and reading it would select any device among them";
  for (const auto& m : it->second) {
    if (tase2::IsSelectVariable(m.Item)) {
      return core::strf("It holds %s: reading it selects device %s", displayText(m.String(), 200).c_str(),
                        displayText(std::string(tase2::SelectedDevice(m.Item)), 200).c_str());
    }
  }
  return std::nullopt;
}

term::Cmd model::refreshSelectedCmd() {
  treeNode* node = selectedNode();
  if (!conn || node == nullptr) return {};
  // Reading a select variable, or a data set that may hold one, selects a device: only after "y".
  if (isReadable(node->kind)) {
    const mms::ObjectRef ref{node->domain, node->item};
    if (tase2::ClassifyVariable(ref.Item) == tase2::ClassNextTransferSet) {
      confirm = confirmation{core::strf("Read %s? The server assigns a transfer set to this client. y/N",
                                        displayText(ref.String(), 200).c_str()),
                             [this, ref] { return conn ? readValueCmd(conn, ref) : term::Cmd{}; }, "Not read."};
      return {};
    }
    if (!tase2::IsSelectVariable(ref.Item)) return readValueCmd(conn, ref);
    confirm = confirmation{core::strf("Read %s? It selects device %s for operation. y/N",
                                      displayText(ref.String(), 200).c_str(),
                                      displayText(std::string(tase2::SelectedDevice(ref.Item)), 200).c_str()),
                           [this, ref] { return conn ? readValueCmd(conn, ref) : term::Cmd{}; }, "Not read."};
    return {};
  }
  if (node->kind == kindDataSet) {
    const std::string name = node->refText();
    auto why = dataSetSelects(name);
    if (!why) return readDataSetCmd(conn, name);
    confirm = confirmation{core::strf("Read data set %s? %s. y/N", displayText(name, 200).c_str(), why->c_str()),
                           [this, name] { return conn ? readDataSetCmd(conn, name) : term::Cmd{}; }, "Not read."};
    return {};
  }
  return {};
}

term::Cmd model::autoRefreshCmd() {
  treeNode* node = selectedNode();
  if (!conn || node == nullptr) return {};
  if (isReadable(node->kind)) return autoReadCmd(mms::ObjectRef{node->domain, node->item});
  if (node->kind == kindDataSet && !dataSetSelects(node->refText())) return readDataSetCmd(conn, node->refText());
  return {};
}

// ---- the report history

term::Cmd model::handleHistoryKey(const term::KeyMsg& k) {
  const int last = static_cast<int>(reports.size()) - 1;
  if (matches(k, keyAction::quit)) return quitCmd();
  if (historyOpen) {
    // One report, every member: scrolled by line.
    if (matches(k, keyAction::dismiss) || matches(k, keyAction::open) || matches(k, keyAction::close)) historyOpen = false;
    if (matches(k, keyAction::history)) showHistory = historyOpen = false;
    if (matches(k, keyAction::up)) historyTop = std::max(historyTop - 1, 0);
    if (matches(k, keyAction::down)) ++historyTop;  // the view stops it at the last line
    if (matches(k, keyAction::pageUp)) historyTop = std::max(historyTop - 10, 0);
    if (matches(k, keyAction::pageDown)) historyTop += 10;
    return {};
  }
  if (matches(k, keyAction::dismiss) || matches(k, keyAction::history)) showHistory = false;
  if (matches(k, keyAction::up)) historySel = std::max(historySel - 1, 0);
  if (matches(k, keyAction::down)) historySel = std::min(historySel + 1, last);
  if (matches(k, keyAction::pageUp)) historySel = std::max(historySel - 10, 0);
  if (matches(k, keyAction::pageDown)) historySel = std::min(historySel + 10, last);
  if (matches(k, keyAction::top)) historySel = 0;
  if (matches(k, keyAction::bottom)) historySel = last;
  if (matches(k, keyAction::open) && last >= 0) {
    historyOpen = true;
    historyTop = 0;
  }
  return {};
}

// ---- forms

term::Cmd model::handleConfirmKey(const term::KeyMsg& k) {
  confirmation c = std::move(*confirm);
  confirm.reset();
  if (k.key == "y" || k.key == "Y") return c.action ? c.action() : term::Cmd{};
  say(c.cancelled);
  return {};
}

namespace {

// The value a write sends, exactly: a floating-point number that is whole in all its digits
// (99999997781963083612160 for 1e23 typed into a 32-bit point), else the shortest text that
// reads back as the same number; other values as the detail shows them.
std::string valueSentText(const mms::DataValue& v) {
  if (v.Type == mms::DataType::FloatingPoint && v.FloatVal) {
    const double d = *v.FloatVal;
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e30) return core::strf("%.0f", d);
    char buf[64];
    const auto r = v.FloatFormatWidth == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                            : std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  return term::StripAnsi(formatDecodedCompact(v));
}

}  // namespace

term::Cmd model::handleWriteFormKey(const term::KeyMsg& k) {
  auto out = wForm->update(k);
  if (out.action == FormAction::Continue) return out.cmd;
  state = stateBrowse;
  const mms::ObjectRef target = wForm->target;
  const std::string typed(trim(wForm->input.Value()));
  wForm.reset();
  if (out.action == FormAction::Cancel || !out.value || !conn) return {};
  // A write acts on the plant: it is sent only after "y" to a question that shows the value that
  // will be sent (as converted to the point's type, and what was typed when that reads
  // otherwise) and the value the point has now.
  std::string now = "unknown";
  if (auto it = lastVals.find(target.Domain + "/" + target.Item); it != lastVals.end() && it->second) {
    now = formatDecodedCompact(*it->second);
  }
  std::string sent = valueSentText(*out.value);
  if (sent != typed) sent += " (typed " + displayText(typed, 60) + ")";
  confirm = confirmation{core::strf("Send %s to %s (now %s)? y/N", displayText(sent, 200).c_str(),
                                    displayText(target.String(), 200).c_str(), term::StripAnsi(now).c_str()),
                         [this, target, v = std::move(*out.value)] { return writeValueCmd(conn, target, v); },
                         "Not sent."};
  return {};
}

term::Cmd model::handleDSTSFormKey(const term::KeyMsg& k) {
  auto out = dForm->update(k);
  if (out.action == FormAction::Continue) return out.cmd;
  state = stateBrowse;
  dForm.reset();
  if (out.action == FormAction::Cancel || !out.request || !conn) return {};
  const DSTSRequest& r = *out.request;
  return activateDSTSCmd(conn, r.dataset, transferSetRequest(r));
}

term::Cmd model::handleDataSetFormKey(const term::KeyMsg& k) {
  auto out = cForm->update(k);
  if (out.action == FormAction::Continue) return out.cmd;
  state = stateBrowse;
  cForm.reset();
  if (out.action == FormAction::Cancel || !out.request) return {};
  const DataSetRequest& r = *out.request;
  status = "Creating dataset " + displayText(r.qualifiedName(), 200) + "…";
  if (!conn) return {};
  return createDataSetCmd(conn, r.domain, r.name, r.members);
}

// ---- the protocol timeline

term::Cmd model::handleTimelineKey(const term::KeyMsg& k) {
  if (timelineFilter.Focused()) {
    // Enter keeps the filter, Esc drops it; what is typed narrows the list as it is typed.
    if (k.key == "esc") timelineFilter.SetValue("");
    if (k.key == "esc" || k.key == "enter") {
      timelineFilter.Blur();
      return {};
    }
    return timelineFilter.Update(k);
  }
  if (timelineOpen) {
    if (matches(k, keyAction::dismiss) || matches(k, keyAction::open) || matches(k, keyAction::close)) timelineOpen = false;
    if (matches(k, keyAction::timeline)) showTimeline = timelineOpen = false;
    if (matches(k, keyAction::up)) timelineTop = std::max(timelineTop - 1, 0);
    if (matches(k, keyAction::down)) ++timelineTop;  // the view stops it at the last line
    if (matches(k, keyAction::pageUp)) timelineTop = std::max(timelineTop - 10, 0);
    if (matches(k, keyAction::pageDown)) timelineTop += 10;
    if (matches(k, keyAction::top)) timelineTop = 0;
    if (matches(k, keyAction::bottom)) timelineTop = 1 << 20;  // the view stops it at the last line
    return {};
  }
  if (matches(k, keyAction::dismiss) || matches(k, keyAction::timeline)) {
    showTimeline = false;
    return {};
  }
  if (matches(k, keyAction::filter)) {
    timelineFilter.SetValue("");
    timelineFilter.Focus();
    return {};
  }
  const auto shown = timelineMatching(*cfg.timeline, trim(timelineFilter.Value()));
  if (shown.empty()) return {};
  const int last = static_cast<int>(shown.size()) - 1;
  int at = last;
  if (timelineSel != 0) {
    auto it = std::lower_bound(shown.begin(), shown.end(), timelineSel,
                               [](const auto& e, std::uint64_t seq) { return e->seq < seq; });
    at = std::min(static_cast<int>(it - shown.begin()), last);
  }
  int to = at;
  if (matches(k, keyAction::up)) to = std::max(at - 1, 0);
  if (matches(k, keyAction::down)) to = std::min(at + 1, last);
  if (matches(k, keyAction::pageUp)) to = std::max(at - 10, 0);
  if (matches(k, keyAction::pageDown)) to = std::min(at + 10, last);
  if (matches(k, keyAction::top)) to = 0;
  if (matches(k, keyAction::bottom)) to = last;
  // On the newest event the selection follows the events that arrive.
  timelineSel = to == last ? 0 : shown[static_cast<std::size_t>(to)]->seq;
  if (matches(k, keyAction::open)) {
    timelineSel = shown[static_cast<std::size_t>(to)]->seq;
    timelineOpen = true;
    timelineTop = 0;
  }
  return {};
}

}  // namespace trelvik
