// The model's state changes: start-up, and Update for every message the loop hands over.
#include "trelvik/model.h"

#include <algorithm>
#include <utility>

#include "core/strf.h"
#include "term/text.h"
#include "trelvik/styles.h"

namespace trelvik {

namespace {

// Server text in a status line: escaped and cut, so neither a control character nor a
// megabyte name reaches the terminal.
constexpr int kStatusTextCells = 400;
std::string safe(std::string_view s) { return displayText(s, kStatusTextCells); }

std::string varKey(const mms::ObjectRef& r) { return r.Domain + "/" + r.Item; }

}  // namespace

model::model(iccpConnConfig c) : cfg(std::move(c)) {
  if (!cfg.timeline) cfg.timeline = std::make_shared<protocolTimeline>();
  if (!cfg.password.empty()) cfg.timeline->setSecret(core::ByteView(reinterpret_cast<const std::uint8_t*>(cfg.password.data()), cfg.password.size()));
  status = "Connecting…";
  connectT = std::chrono::system_clock::now();
  filter.prompt = "";
  filter.placeholder = "filter…";
  filter.charLimit = 48;
  filter.width = 32;
  filter.Blur();
}

std::unique_ptr<model> initialModel(iccpConnConfig cfg) { return std::make_unique<model>(std::move(cfg)); }

term::Cmd model::tickCmd() const {
  return term::Tick(tickInterval, [](term::Clock::time_point) -> term::Msg {
    return tickMsg{std::chrono::system_clock::now()};
  });
}

term::Cmd model::Init() { return term::Batch({connectCmd(cfg, box), tickCmd(), waitInboxCmd(box)}); }

void model::addReportNote(std::string text) {
  auto r = std::make_shared<reportRecord>();
  r->received = std::chrono::system_clock::now();
  r->note = std::move(text);
  reports.add(std::move(r));
}

activeSet* model::findActive(std::string_view domain, std::string_view slot) {
  for (auto& a : activeSets) {
    if (a.domain == domain && a.slot == slot) return &a;
  }
  return nullptr;
}

void model::reflatten(bool reveal) {
  treeNode* want = root && !selPath.empty() ? findByPath(root.get(), selPath) : nullptr;
  if (want == root.get()) want = nullptr;
  if (reveal && want != nullptr) {
    for (treeNode* p = want->parent; p != nullptr; p = p->parent) p->expanded = true;
  }
  auto r = trelvik::reflatten(root.get(), filterText(), selected);
  flat = std::move(r.flat);
  selected = r.selected;
  for (const treeNode* n = want; n != nullptr && n != root.get(); n = n->parent) {
    if (auto it = std::find(flat.begin(), flat.end(), n); it != flat.end()) {
      selected = static_cast<int>(it - flat.begin());
      break;
    }
  }
}

void model::rememberSelection() {
  if (const treeNode* n = selectedNode()) selPath = nodePath(n);
}

void model::updateDomainNode(const std::string& domain, const domainInfo& info) {
  trelvik::updateDomainNode(root.get(), domain, info);
}

treeNode* model::selectedNode() const {
  if (selected < 0 || selected >= static_cast<int>(flat.size())) return nullptr;
  return flat[static_cast<size_t>(selected)];
}

std::vector<mms::ObjectRef> model::markedRefs() const {
  std::vector<mms::ObjectRef> out;
  out.reserve(marked.size());
  for (const auto& [key, ref] : marked) out.push_back(ref);  // std::map iterates in key order
  return out;
}

void model::say(std::string text) {
  status = std::move(text);
  statusHeld = true;
  ++sayCount;
}

namespace {

// A key or a click the user made (mouse motion and button releases are not).
bool fromUser(const term::Msg& msg) {
  if (msg.Is<term::KeyMsg>()) return true;
  const auto* m = msg.As<term::MouseMsg>();
  return m != nullptr && m->action == term::MouseAction::Press;
}

}  // namespace

term::Cmd model::Update(const term::Msg& msg) {
  // The mailbox's batch is handled message by message below.
  if (msg.Is<inboxMsg>()) return updateState(msg);
  if (fromUser(msg)) statusHeld = false;
  const bool held = statusHeld;
  const std::uint64_t said = sayCount;
  const std::string before = status;
  term::Cmd cmd = updateState(msg);
  // Every new status message goes to the log, except the running counts of a listing.
  if (status != before && !status.empty() && !msg.Is<discoverProgressMsg>()) {
    messageLog.push_back({std::chrono::system_clock::now(), term::StripAnsi(status)});
    while (messageLog.size() > kMessageLogSize) messageLog.pop_front();
  }
  // An answer the user did not ask for since the held outcome (a read, a listing, its progress)
  // leaves the status line alone. A change of the link's state is news: it always shows, and
  // what follows from it (the restore's listing) shows after it.
  if (msg.Is<linkMsg>()) {
    if (status != before) statusHeld = false;
  } else if (held && sayCount == said && status != before) {
    status = before;
  }
  return cmd;
}

term::Cmd model::updateState(const term::Msg& msg) {
  if (const auto* m = msg.As<term::WindowSizeMsg>()) {
    width = m->width;
    height = m->height;
    return {};
  }
  if (releasing) {
    // On the way out only the end of the session matters, and the keys that quit at once.
    if (msg.Is<releasedMsg>()) return term::Quit();
    if (const auto* m = msg.As<term::KeyMsg>()) return handleKey(*m);
    return {};
  }
  if (const auto* m = msg.As<inboxMsg>()) {
    // A mailbox of an attempt given up (a retry made a new one) is not listened to any more.
    if (m->from != box) return {};
    std::vector<term::Cmd> cmds;
    cmds.reserve(m->msgs.size() + 1);
    for (const auto& inner : m->msgs) cmds.push_back(Update(inner));
    cmds.push_back(waitInboxCmd(box));
    return term::Batch(std::move(cmds));
  }
  if (const auto* m = msg.As<term::KeyMsg>()) return handleKey(*m);
  if (const auto* m = msg.As<term::MouseMsg>()) return handleMouse(*m);

  if (const auto* m = msg.As<linkMsg>()) return onLinkMsg(m->status);
  if (const auto* m = msg.As<auditMsg>()) {
    messageLog.push_back({std::chrono::system_clock::now(), term::StripAnsi(m->summary)});
    while (messageLog.size() > kMessageLogSize) messageLog.pop_front();
    return {};
  }
  if (const auto* m = msg.As<connectStepMsg>()) {
    if (state != stateConnecting || m->stage < 0 || m->stage >= stageCount) return {};
    const auto s = static_cast<stageId>(m->stage);
    const auto now = associationDoctor::clock::now();
    if (m->done) {
      doctor.done(s, m->detail, now);
    } else {
      doctor.start(s, m->detail, now);
    }
    return {};
  }
  if (const auto* m = msg.As<connectedMsg>()) {
    conn = m->conn;
    listingsInFlight.clear();
    if (conn) {
      cfg.host = conn->cfg.host;  // the server in use, of a redundant list
      cfg.port = conn->cfg.port;
    }
    doctor.start(stageIdentity, "", associationDoctor::clock::now());
    discoverT = std::chrono::system_clock::now();
    status = "Discovering…";
    if (conn && conn->ops && conn->inbox) conn->ops->OnDSTransferSetReport(reportPump(conn->inbox));
    return discoverCmd(conn);
  }
  if (const auto* m = msg.As<connectErrMsg>()) {
    state = stateError;
    lastErr = m->err;
    doctor.fail(m->err, associationDoctor::clock::now());
    status = "Connection failed";
    return {};
  }
  if (const auto* m = msg.As<discoveredMsg>()) {
    const discoveryResult& res = *m->result;
    root = buildTree(res);
    lastVals.clear();
    lastErrs.clear();
    lastDS.clear();
    typeSpecs.clear();
    dsMembers.clear();
    dsMembersErrs.clear();
    requested.clear();
    typeErrs.clear();
    for (const auto& d : res.Domains) {
      if (!d.vars.empty()) domainNodes[d.name] = buildDomainChildren(d.name, d.vars, d.datasets);
    }
    // The selection stays on the same node; when its domain is in the new tree but not listed
    // yet, that domain is loaded again and the selection goes back to the node when it comes.
    const std::vector<std::string> want = selPath;
    if (want.empty()) selected = 0;
    reflatten(true);
    term::Cmd reload;
    if (const std::string dom = pathDomain(want); !dom.empty() && conn) {
      const treeNode* at = findByPath(root.get(), want);
      if (at != nullptr && at->kind == kindDomain && at->domain == dom && at->children.empty() &&
          nodePath(at).size() < want.size()) {
        pendingPath = want;
        reload = listDomainCmd(dom);
      }
    }
    if (!browsed) {
      size_t names = res.VmdVariables.size() + res.VmdDatasets.size() + res.Domains.size();
      doctor.done(stageDiscovery, core::strf("%zu names", names), associationDoctor::clock::now());
    }
    state = stateBrowse;
    browsed = true;
    if (!res.Vendor.empty()) {
      vendorLabel = safe(core::strf("%s / %s %s", res.Vendor.c_str(), res.Model.c_str(), res.Revision.c_str()));
    }
    status = core::strf("Connected. %zu domain(s). Expand a domain to load variables.", res.Domains.size());
    if (!res.DomainsErr.empty()) {
      status = "Connected. The list of domains was " + safe(listingFailure(res.DomainsErr)) + ".";
    }
    return term::Batch({selectionCmds(), std::move(reload)});
  }
  if (const auto* m = msg.As<discoverErr>()) {
    if (browsed) {
      // A rediscovery that failed leaves the tree that was shown.
      say(errorStyle.Render("Rediscovery failed: ") + safe(m->err.text()));
      return {};
    }
    if (auto wait = awaitRestore(m->err)) return std::move(*wait);
    state = stateError;
    lastErr = m->err;
    doctor.fail(m->err, associationDoctor::clock::now());
    status = "Discovery failed";
    return {};
  }
  if (const auto* m = msg.As<rediscoveredMsg>()) return onRediscovered(*m);
  if (const auto* m = msg.As<discoverProgressMsg>()) {
    if (!m->domain.empty() && !listingsInFlight.contains(m->domain)) return {};
    if (m->total < 1) {
      status = core::strf("Discovering %s: %d found…", safe(m->what).c_str(), m->discovered);
    } else {
      status = core::strf("Discovering %s: %d/%d…", safe(m->what).c_str(), m->discovered, m->total);
    }
    return {};
  }
  if (const auto* m = msg.As<domainDiscoveredMsg>()) {
    if (auto it = listingsInFlight.find(m->domain); it != listingsInFlight.end() && --it->second <= 0) {
      listingsInFlight.erase(it);
    }
    if (m->err) {
      updateDomainNode(m->domain, m->info);
      reflatten();
      status = errorStyle.Render(safe(m->domain) + ": ") + safe(m->err->text());
      return {};
    }
    domainNodes[m->domain] = buildDomainChildren(m->domain, m->info.vars, m->info.datasets);
    updateDomainNode(m->domain, m->info);
    if (!pendingPath.empty() && pathDomain(pendingPath) == m->domain) {
      selPath = std::move(pendingPath);
      pendingPath.clear();
    }
    reflatten(true);
    if (!m->info.varsErr.empty()) {
      status = errorStyle.Render(safe(m->domain) + ": ") + safe("variables " + listingFailure(m->info.varsErr));
    } else {
      status = core::strf("Loaded %zu variables in %s.", m->info.vars.size(), safe(m->domain).c_str());
      if (!m->info.datasetsErr.empty()) status += " " + safe("Data sets " + listingFailure(m->info.datasetsErr) + ".");
    }
    return selectionCmds();
  }
  if (const auto* m = msg.As<selectionSettledMsg>()) {
    // Only the latest move reads; the rows passed over on the way are never asked for.
    if (m->seq != moveSeq) return {};
    return readsForSelection();
  }
  if (const auto* m = msg.As<valueReadMsg>()) {
    const std::string k = varKey(m->ref);
    lastErrs[k] = m->err;
    if (!m->err && !m->val) {
      // An answer without a value and without a failure: a shape this client does not read.
      lastErrs[k] = core::Error("the answer holds no value this client can read");
    }
    if (!m->err) lastVals[k] = m->val;
    return {};
  }
  if (const auto* m = msg.As<typeSpecMsg>()) {
    const std::string k = varKey(m->ref);
    if (m->err) {
      typeErrs.insert_or_assign(k, *m->err);
    } else if (m->spec.kind == mms::DataType{}) {
      typeErrs.insert_or_assign(k, core::Error("the server gave no type description this client can read"));
    } else {
      typeErrs.erase(k);
      typeSpecs[k] = m->spec;
    }
    // A write form waiting for this variable's type takes it now.
    if (wForm && wForm->typeSource.empty() && varKey(wForm->target) == k) {
      std::optional<writeType> t;
      if (auto it = typeSpecs.find(k); it != typeSpecs.end() && !typeErrs.contains(k)) t = writeTypeOf(it->second);
      if (t) {
        wForm->setType(*t, "server");
      } else if (typeErrs.contains(k)) {
        wForm->setType(writeTypeByName(wForm->target.Item), "name");
      } else {
        state = stateBrowse;
        wForm.reset();
        say(errorStyle.Render("not writable from the form: ") + safe(typeSummary(typeSpecs[k])));
      }
    }
    return {};
  }
  if (const auto* m = msg.As<dsMembersMsg>()) {
    if (m->err) {
      dsMembersErrs.insert_or_assign(m->name, *m->err);
    } else {
      dsMembersErrs.erase(m->name);
      dsMembers[m->name] = m->members;
    }
    // The selection's read of the values waited for the members: it is made only when reading
    // the data set cannot select a device.
    if (requested.erase("dsread:" + m->name) > 0 && conn && !dataSetSelects(m->name)) {
      return readDataSetCmd(conn, m->name);
    }
    return {};
  }
  if (const auto* m = msg.As<dataSetReadMsg>()) {
    lastDS[m->name] = m->vals;
    if (m->err) {
      status = errorStyle.Render("ReadDataSet " + safe(m->name) + ": ") + safe(m->err->text());
    } else {
      status = core::strf("Read %zu members of %s.", m->vals.size(), safe(m->name).c_str());
    }
    return {};
  }
  if (const auto* m = msg.As<writeResultMsg>()) {
    if (m->err) {
      say(errorStyle.Render("Write failed: ") + safe(m->err->text()));
      return {};
    }
    say(okStyle.Render("Wrote " + safe(m->ref.Domain) + "/" + safe(m->ref.Item)));
    requested.erase("val:" + varKey(m->ref));
    return autoReadCmd(m->ref);
  }
  if (const auto* m = msg.As<dataSetCreatedMsg>()) {
    if (m->err) {
      say(errorStyle.Render("Create dataset failed: ") + safe(m->err->text()));
      return {};
    }
    marked.clear();
    say(okStyle.Render("Created dataset " + safe(m->name)));
    if (!conn) return {};
    return listDataSetsCmd(conn, splitDataSetText(m->name).first);
  }
  if (const auto* m = msg.As<dataSetDeletedMsg>()) {
    if (m->err) {
      say(errorStyle.Render("Delete dataset failed: ") + safe(m->err->text()));
      return {};
    }
    say(okStyle.Render("Deleted dataset " + safe(m->name)));
    // A data set made again under this name must be read afresh.
    lastDS.erase(m->name);
    dsMembers.erase(m->name);
    dsMembersErrs.erase(m->name);
    requested.erase("ds:" + m->name);
    if (!conn) return {};
    return listDataSetsCmd(conn, splitDataSetText(m->name).first);
  }
  if (const auto* m = msg.As<dataSetsListedMsg>()) {
    if (m->err) {
      say(status + "; " + errorStyle.Render("listing data sets failed: ") + safe(m->err->text()));
      return {};
    }
    // Only this scope's data set group changes; expansion, selection, marks, filter and caches stay.
    std::optional<nodeKey> sel;
    if (const treeNode* n = selectedNode()) sel = keyOf(*n);
    if (!replaceDataSets(root.get(), m->domain, m->names)) return {};
    reflatten();
    if (sel) {
      if (int i = findNode(flat, *sel); i >= 0) selected = i;
    }
    return selectionCmds();
  }
  if (const auto* m = msg.As<dstsActivatedMsg>()) {
    if (m->err) {
      say(errorStyle.Render("Activate failed: ") + safe(m->err->text()));
      return {};
    }
    if (activeSet* a = findActive(m->domain, m->slot)) {
      a->ds = m->ds;  // configured again: the same slot, a new data set
    } else {
      activeSets.push_back(activeSet{m->domain, m->slot, m->ds, 0, std::nullopt});
    }
    lastReportSeq.reset();
    std::string said = okStyle.Render(core::strf("Activated %s/%s → %s", safe(m->domain).c_str(),
                                                 safe(m->slot).c_str(), safe(m->ds).c_str()));
    // The server handed none out: the slot chosen in the tree was taken, and the user is told.
    if (!m->fallback.empty()) said += " (the chosen slot: " + safe(m->fallback) + ")";
    say(said);
    // The slot's own value changed on the server: read it again.
    return autoReadCmd(mms::ObjectRef{m->domain, m->slot});
  }
  if (const auto* m = msg.As<dstsDeactivatedMsg>()) {
    if (m->err) {
      // Not stopped: the set may still be reporting, so it stays shown with its reports.
      say(errorStyle.Render("Deactivate failed: ") + safe(m->err->text()));
      return {};
    }
    std::erase_if(activeSets, [&](const activeSet& a) { return a.domain == m->domain && a.slot == m->slot; });
    lastReportSeq.reset();
    say(okStyle.Render(core::strf("Deactivated %s/%s", safe(m->domain).c_str(), safe(m->slot).c_str())));
    return autoReadCmd(mms::ObjectRef{m->domain, m->slot});
  }
  if (const auto* m = msg.As<dstsReportMsg>()) {
    if (!m->report) return {};
    ++reportTotal;
    noteReportSeq(m->report->seqNum);
    // The report names its transfer set, with its domain (two domains may each run their
    // DSTrans1); a report that names none belongs to the only one.
    activeSet* set = nullptr;
    const std::string& domain = m->report->header.TransferSetDomain;
    for (auto& a : activeSets) {
      if (a.slot == m->report->transferSet && (domain.empty() || a.domain == domain)) {
        set = &a;
        break;
      }
    }
    if (set == nullptr && m->report->transferSet.empty() && activeSets.size() == 1) set = &activeSets.front();
    if (set != nullptr) {
      ++set->count;
      set->last = m->report->received;
    }
    // While the history is looked at, its selection stays on the same report.
    const std::size_t before = reports.size();
    reports.add(m->report);
    const auto dropped = static_cast<int>(before + 1 - reports.size());
    if (showHistory) historySel = std::max(historySel - dropped, 0);
    return {};
  }
  if (msg.Is<tickMsg>()) {
    if (autoRefresh && state == stateBrowse) return term::Batch({tickCmd(), autoRefreshCmd()});
    return tickCmd();
  }
  return {};
}

}  // namespace trelvik
