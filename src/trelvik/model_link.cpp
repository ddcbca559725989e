// The model's side of a link that drops and comes back: the header and the reports pane follow
// the link's state, and after a restore the server's model is listed again behind the tree.
#include "trelvik/model.h"

#include <map>

#include "core/strf.h"
#include "trelvik/discover.h"
#include "trelvik/link.h"
#include "trelvik/styles.h"

namespace trelvik {

namespace {

// Whether each node with children is expanded, by its path.
using expansionMap = std::map<std::vector<std::string>, bool>;

void collectExpansion(const treeNode* n, expansionMap& out) {
  for (const auto& c : n->children) {
    if (c->children.empty()) continue;
    out.emplace(nodePath(c.get()), c->expanded);
    collectExpansion(c.get(), out);
  }
}

void applyExpansion(treeNode* n, const expansionMap& from) {
  for (auto& c : n->children) {
    if (c->children.empty()) continue;
    if (auto it = from.find(nodePath(c.get())); it != from.end()) c->expanded = it->second;
    applyExpansion(c.get(), from);
  }
}

// The domains whose names are in the tree.
std::vector<std::string> loadedDomains(const treeNode* root) {
  std::vector<std::string> out;
  if (root == nullptr) return out;
  for (const auto& group : root->children) {
    for (const auto& d : group->children) {
      if (d->kind == kindDomain && !d->children.empty()) out.push_back(d->domain);
    }
  }
  return out;
}

}  // namespace

void model::followActiveSets(const std::vector<tase2::Client::ActiveTransferSet>& sets) {
  std::vector<activeSet> next;
  for (const auto& a : sets) {
    if (const activeSet* had = findActive(a.Domain, a.Slot)) {
      next.push_back(*had);
    } else {
      next.push_back(activeSet{a.Domain, a.Slot, a.DSDomain.empty() ? a.DSName : a.DSDomain + "/" + a.DSName, 0,
                               std::nullopt});
    }
  }
  activeSets = std::move(next);
}

term::Cmd model::onLinkMsg(const tase2::LinkStatus& s) {
  using tase2::LinkState;
  link = s;
  switch (s.State) {
    case LinkState::Lost:
      status = errorStyle.Render("Connection lost: ") + displayText(s.Reason, 400);
      break;
    case LinkState::Connected:
      cfg.host = s.Host.Host;  // the server in use
      cfg.port = s.Host.Port;
      if (s.Restored) {
        status = okStyle.Render("Connection restored");
        // A gap in the report stream is never silent.
        addReportNote(outageLine(s, !activeSets.empty()));
        if (!conn) break;
        // The restore obtained the transfer sets again, perhaps other slots: the client's list
        // is the one that holds.
        if (conn->ops) {
          if (auto sets = conn->ops->ActiveTransferSets()) followActiveSets(*sets);
        }
        if (browsed) {
          // The tree stays as it is while the server's model is listed again behind it.
          return rediscoverCmd(conn, loadedDomains(root.get()), ++rediscoverSeq);
        }
        if (discoverOnRestore && state == stateConnecting) {
          discoverOnRestore = false;
          discoverT = std::chrono::system_clock::now();
          doctor.start(stageIdentity, "", associationDoctor::clock::now());
          status = "Discovering…";
          return discoverCmd(conn);
        }
      }
      break;
    case LinkState::Stopped:
      status = errorStyle.Render("Connection lost: ") + displayText(s.Reason, 400) + " — press c to reconnect";
      break;
    default:
      break;
  }
  return {};
}

std::optional<term::Cmd> model::awaitRestore(const core::Error& err) {
  if (!err.is(core::ErrorKind::LinkDown) || !cfg.link.reconnect || !conn) return std::nullopt;
  if (link && link->State == tase2::LinkState::Stopped) return std::nullopt;
  if (link && link->State == tase2::LinkState::Connected && link->Restored && link->Since >= discoverT) {
    // Restored already, after this discovery had begun: discover on the new link.
    discoverT = std::chrono::system_clock::now();
    status = "Discovering…";
    return discoverCmd(conn);
  }
  discoverOnRestore = true;
  doctor.reset();  // the reconnection's stages show as they happen
  status = errorStyle.Render("Connection lost during discovery: ") + displayText(err.text(), 400) + "; reconnecting…";
  return term::Cmd{};
}

term::Cmd model::onRediscovered(const rediscoveredMsg& m) {
  if (m.seq != rediscoverSeq || !root) return {};  // overtaken by a later restore
  if (m.err || !m.result) {
    // The link went again: the header already says so.
    if (linkDown(link)) return {};
    status = errorStyle.Render("Listing the server again after the restore failed: ") +
             displayText(m.err ? m.err->text() : std::string("no answer"), 400) +
             " — the tree shown is from before the outage";
    return {};
  }
  const discoveryResult& res = *m.result;
  expansionMap open;
  collectExpansion(root.get(), open);
  root = buildTree(res);
  applyExpansion(root.get(), open);
  for (const auto& d : res.Domains) {
    if (!d.vars.empty()) {
      domainNodes[d.name] = buildDomainChildren(d.name, d.vars, d.datasets);
    } else {
      domainNodes.erase(d.name);
    }
  }
  if (!res.Vendor.empty()) {
    vendorLabel = displayText(core::strf("%s / %s %s", res.Vendor.c_str(), res.Model.c_str(), res.Revision.c_str()), 400);
  }
  // Values already shown stay until they are read again; the selected node is read afresh.
  requested.clear();
  reflatten();
  return selectionCmds();
}

void model::noteReportSeq(std::uint32_t seq) {
  if (lastReportSeq && seq <= *lastReportSeq) {
    addReportNote(core::strf("— the server's report numbering started again: #%u after #%u —", seq, *lastReportSeq));
  }
  lastReportSeq = seq;
}

}  // namespace trelvik
