#include "trelvik/tree.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/strf.h"
#include "tase2/client.h"
#include "term/text.h"
#include "trelvik/styles.h"

namespace trelvik {

namespace {

std::unique_ptr<treeNode> makeNode(std::string label, nodeKind kind, std::string domain, std::string item,
                                   bool expanded = false) {
  auto n = std::make_unique<treeNode>();
  n->label = std::move(label);
  n->kind = kind;
  n->domain = std::move(domain);
  n->item = std::move(item);
  n->expanded = expanded;
  return n;
}

treeNode* addChild(treeNode* parent, std::unique_ptr<treeNode> child) {
  child->parent = parent;
  parent->children.push_back(std::move(child));
  return parent->children.back().get();
}

// A group of object nodes, one per name, each labelled and named by the name.
std::unique_ptr<treeNode> makeGroup(std::string label, bool expanded, nodeKind kind, const std::string& domain,
                                    const std::vector<std::string>& names) {
  auto g = makeNode(std::move(label), kindGroup, "", "", expanded);
  for (const auto& n : names) addChild(g.get(), makeNode(n, kind, domain, n));
  return g;
}

// A listing that failed, in place of its group: "<what>: refused by the server (…)".
std::unique_ptr<treeNode> refusedRow(std::string_view what, const std::string& domain, std::string item,
                                     const std::string& err) {
  auto n = makeNode(std::string(what) + ": " + listingFailure(err), kindRefused, domain, std::move(item));
  n->err = err;
  return n;
}

// The error shown on a domain's own row: its variables', else its data sets'.
const std::string& domainErr(const domainInfo& d) { return d.varsErr.empty() ? d.datasetsErr : d.varsErr; }

// A listed domain's rows: its groups, each failed listing where its group would be.
NodeList domainRows(const domainInfo& d) {
  NodeList out;
  if (!d.varsErr.empty()) out.push_back(refusedRow("Variables", d.name, "variables", d.varsErr));
  for (auto& g : buildDomainChildren(d.name, d.vars, d.datasets)) out.push_back(std::move(g));
  if (!d.datasetsErr.empty()) out.push_back(refusedRow("DataSets", d.name, "datasets", d.datasetsErr));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void walk(treeNode* n, bool all, std::vector<treeNode*>& out) {
  for (auto& c : n->children) {
    out.push_back(c.get());
    if (all || c->expanded) walk(c.get(), all, out);
  }
}

// Post-order marking: a node is kept when its label matches or a descendant is kept.
bool markMatches(const treeNode* n, const std::string& needle, std::vector<const treeNode*>& kept) {
  bool any = false;
  for (const auto& c : n->children) any = markMatches(c.get(), needle, kept) || any;
  if (n->kind != kindRoot && lower(n->label).find(needle) != std::string::npos) any = true;
  if (any) kept.push_back(n);
  return any;
}

void listMarked(treeNode* n, const std::vector<const treeNode*>& kept, std::vector<treeNode*>& out) {
  for (auto& c : n->children) {
    if (!std::binary_search(kept.begin(), kept.end(), c.get(), std::less<const treeNode*>())) continue;
    out.push_back(c.get());
    listMarked(c.get(), kept, out);
  }
}

const treeNode* firstChildOfGroup(const treeNode* parent, std::string_view labelPrefix) {
  for (const auto& g : parent->children) {
    if (g->kind == kindGroup && startsWith(g->label, labelPrefix) && !g->children.empty()) {
      return g->children.front().get();
    }
  }
  return nullptr;
}

}  // namespace

int treeNode::depth() const {
  int d = 0;
  for (const treeNode* p = parent; p != nullptr; p = p->parent) ++d;
  return d;
}

bool isControlName(std::string_view item) {
  return startsWith(item, "Command_") || startsWith(item, "Setpoint_") || startsWith(item, "Parameter_");
}

bool treeNode::isWritable() const { return kind == kindVariable && isControlName(item); }

std::string treeNode::varKey() const { return domain + "/" + item; }

std::string treeNode::refText() const { return domain.empty() ? item : domain + "/" + item; }

std::unique_ptr<treeNode> buildTree(const discoveryResult& result) {
  auto root = makeNode("/", kindRoot, "", "", true);
  if (!result.VmdVariablesErr.empty()) {
    addChild(root.get(), refusedRow("VMD Variables", "", "variables", result.VmdVariablesErr));
  } else if (!result.VmdVariables.empty()) {
    addChild(root.get(), makeGroup(core::strf("VMD Variables (%zu)", result.VmdVariables.size()), true, kindVariable,
                                   "", result.VmdVariables));
  }
  if (!result.VmdDatasetsErr.empty()) {
    addChild(root.get(), refusedRow("VMD DataSets", "", "datasets", result.VmdDatasetsErr));
  } else if (!result.VmdDatasets.empty()) {
    addChild(root.get(), makeGroup(core::strf("VMD DataSets (%zu)", result.VmdDatasets.size()), true, kindDataSet, "",
                                   result.VmdDatasets));
  }
  if (!result.DomainsErr.empty()) {
    addChild(root.get(), refusedRow("Domains", "", "domains", result.DomainsErr));
  } else if (!result.Domains.empty()) {
    auto* group = addChild(root.get(), makeNode(core::strf("Domains (%zu)", result.Domains.size()), kindGroup, "", "",
                                                true));
    for (const auto& d : result.Domains) {
      auto* dn = addChild(group, makeNode(d.name, kindDomain, d.name, ""));
      dn->err = domainErr(d);
      // A domain not listed yet has neither names nor errors: it stays closed until opened.
      if (!d.vars.empty() || !d.varsErr.empty() || !d.datasetsErr.empty()) {
        for (auto& c : domainRows(d)) addChild(dn, std::move(c));
        dn->expanded = true;
      }
    }
  }
  return root;
}

NodeList buildDomainChildren(const std::string& domain, const std::vector<std::string>& vars,
                             const std::vector<std::string>& datasets) {
  const tase2::ClassifiedVariables cls = tase2::ClassifyDomainVariables(vars);
  // A domain without anything of TASE.2's own (a transfer set, a control point, a bilateral
  // table's variables) is another kind of MMS server's: its variables are just variables.
  const bool tase2Shaped = !cls.TransferSets.empty() || cls.HasNextTransferSet || !cls.Controls.empty() ||
                           std::any_of(vars.begin(), vars.end(), [](const std::string& v) {
                             return tase2::IsSystemVariable(v);
                           });
  NodeList out;
  if (!cls.Indications.empty()) {
    out.push_back(makeGroup(core::strf(tase2Shaped ? "Indication Points (%zu)" : "Variables (%zu)",
                                       cls.Indications.size()),
                            false, kindVariable, domain, sorted(cls.Indications)));
  }
  if (!cls.Controls.empty()) {
    out.push_back(makeGroup(core::strf("Control Points (%zu)", cls.Controls.size()), false, kindVariable, domain,
                            sorted(cls.Controls)));
  }
  if (!cls.TransferSets.empty() || cls.HasNextTransferSet) {
    // The count is of the rows beneath: the slots and Next_DSTransfer_Set.
    auto g = makeGroup(core::strf("DSTransferSets (%zu)", cls.TransferSets.size() + (cls.HasNextTransferSet ? 1 : 0)),
                       true, kindTransferSet, domain, sorted(cls.TransferSets));
    if (cls.HasNextTransferSet) {
      addChild(g.get(), makeNode("Next_DSTransfer_Set", kindNextTransferSet, domain, "Next_DSTransfer_Set"));
    }
    out.push_back(std::move(g));
  }
  if (!datasets.empty()) {
    out.push_back(makeGroup(core::strf("DataSets (%zu)", datasets.size()), false, kindDataSet, domain, datasets));
  }
  return out;
}

void updateDomainNode(treeNode* root, const std::string& domain, const domainInfo& info) {
  if (root == nullptr) return;
  for (auto& g : root->children) {
    if (!startsWith(g->label, "Domains")) continue;
    for (auto& d : g->children) {
      if (d->kind != kindDomain || d->domain != domain) continue;
      d->err = domainErr(info);
      d->children = domainRows(info);
      for (auto& c : d->children) c->parent = d.get();
      d->expanded = true;
      return;
    }
  }
}

namespace {

// A group's label without its count: "DataSets (3)" → "DataSets".
std::string_view groupName(std::string_view label) {
  const auto p = label.rfind(" (");
  return p == std::string_view::npos ? label : label.substr(0, p);
}

}  // namespace

bool replaceDataSets(treeNode* root, const std::string& domain, const std::vector<std::string>& names) {
  if (root == nullptr) return false;
  treeNode* parent = root;
  std::string_view name = "VMD DataSets";
  if (!domain.empty()) {
    parent = nullptr;
    name = "DataSets";
    for (auto& g : root->children) {
      if (g->kind != kindGroup || groupName(g->label) != "Domains") continue;
      for (auto& d : g->children) {
        if (d->kind == kindDomain && d->domain == domain) parent = d.get();
      }
    }
    // A domain not yet loaded gets its data sets when it is opened.
    if (parent == nullptr || parent->children.empty()) return false;
  }
  auto& kids = parent->children;
  // The scope's data sets were listed after all: the row saying they were not goes.
  bool changed = std::erase_if(kids, [](const auto& c) { return c->kind == kindRefused && c->item == "datasets"; }) > 0;
  auto it = std::find_if(kids.begin(), kids.end(),
                         [&](const auto& c) { return c->kind == kindGroup && groupName(c->label) == name; });
  if (names.empty()) {
    if (it == kids.end()) return changed;
    kids.erase(it);
    return true;
  }
  const std::string label = core::strf("%.*s (%zu)", static_cast<int>(name.size()), name.data(), names.size());
  auto fresh = makeGroup(label, domain.empty(), kindDataSet, domain, names);
  if (it != kids.end()) {
    fresh->expanded = (*it)->expanded;
    fresh->parent = parent;
    *it = std::move(fresh);
    return true;
  }
  // A new group goes where a full build would have put it: the domain's last group, or for
  // VMD scope after the VMD variables and before the domains.
  auto pos = kids.end();
  if (domain.empty()) {
    pos = std::find_if(kids.begin(), kids.end(), [](const auto& c) {
      return c->kind == kindRefused ? c->item == "domains" : groupName(c->label) == "Domains";
    });
  }
  fresh->parent = parent;
  kids.insert(pos, std::move(fresh));
  return true;
}

nodeKey keyOf(const treeNode& n) {
  nodeKey k;
  k.kind = n.kind;
  k.domain = n.domain;
  k.item = n.item;
  if (n.kind == kindGroup || n.kind == kindDomain) k.name = std::string(groupName(n.label));
  if (n.parent != nullptr) {
    k.parentKind = n.parent->kind;
    k.parentDomain = n.parent->domain;
  }
  return k;
}

int findNode(const std::vector<treeNode*>& flat, const nodeKey& want) {
  for (size_t i = 0; i < flat.size(); ++i) {
    if (keyOf(*flat[i]) == want) return static_cast<int>(i);
  }
  return -1;
}

std::vector<treeNode*> flatten(treeNode* root) {
  std::vector<treeNode*> out;
  if (root != nullptr) walk(root, false, out);
  return out;
}

std::vector<treeNode*> flattenFiltered(treeNode* root, std::string_view filter) {
  const std::string needle = lower(trim(filter));
  if (needle.empty()) return flatten(root);
  std::vector<treeNode*> out;
  if (root == nullptr) return out;
  std::vector<const treeNode*> kept;
  markMatches(root, needle, kept);
  std::sort(kept.begin(), kept.end(), std::less<const treeNode*>());
  listMarked(root, kept, out);
  return out;
}

namespace {

std::string pathStep(const treeNode& n) {
  switch (n.kind) {
    case kindGroup: {
      // "Indication Points (12)" → "Indication Points": the count changes with the tree.
      std::string_view l = n.label;
      if (const auto p = l.rfind(" ("); p != std::string_view::npos && l.ends_with(")")) l = l.substr(0, p);
      return "g:" + std::string(l);
    }
    case kindDomain: return "d:" + n.domain;
    default: return core::strf("%d:", static_cast<int>(n.kind)) + n.domain + "/" + n.item;
  }
}

}  // namespace

std::vector<std::string> nodePath(const treeNode* node) {
  std::vector<std::string> path;
  for (const treeNode* n = node; n != nullptr && n->kind != kindRoot; n = n->parent) path.push_back(pathStep(*n));
  std::reverse(path.begin(), path.end());
  return path;
}

treeNode* findByPath(treeNode* root, const std::vector<std::string>& path) {
  treeNode* at = root;
  for (const auto& step : path) {
    if (at == nullptr) break;
    treeNode* next = nullptr;
    for (auto& c : at->children) {
      if (pathStep(*c) == step) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) break;
    at = next;
  }
  return at;
}

std::string pathDomain(const std::vector<std::string>& path) {
  for (const auto& step : path) {
    if (step.starts_with("d:")) return step.substr(2);
  }
  return "";
}

Reflattened reflatten(treeNode* root, std::string_view filter, int selected) {
  Reflattened r;
  r.flat = trim(filter).empty() ? flatten(root) : flattenFiltered(root, filter);
  r.selected = selected;
  if (r.selected >= static_cast<int>(r.flat.size())) r.selected = static_cast<int>(r.flat.size()) - 1;
  if (r.selected < 0) r.selected = 0;
  return r;
}

void setExpanded(treeNode* node, bool on) {
  if (node == nullptr || node->children.empty()) return;
  node->expanded = on;
  for (auto& c : node->children) setExpanded(c.get(), on);
}

std::vector<mms::ObjectRef> markedRefs(const std::map<std::string, mms::ObjectRef>& marked) {
  std::vector<mms::ObjectRef> out;
  out.reserve(marked.size());
  for (const auto& [key, ref] : marked) out.push_back(ref);  // std::map iterates in key order
  return out;
}

std::string renderRow(const treeNode& node, bool selected, bool marked, int width) {
  const int indent = 2 * std::max(node.depth() - 1, 0);
  const char* marker = node.children.empty() ? "• " : (node.expanded ? "▼ " : "▶ ");
  // The label gets what is left of the row after indentation, marker and mark, at least a little.
  const int room = std::max(width - indent - 2 - (marked ? 2 : 0), 8);
  std::string row(static_cast<size_t>(indent), ' ');
  row += dimStyle.Render(marker);
  // A refusal row keeps its start (what was refused) when cut; a name keeps its end as well.
  const std::string label = node.kind == kindRefused ? displayText(node.label, room) : displayMiddle(node.label, room);
  row += node.kind == kindRefused ? errorStyle.Render(label) : label;
  if (node.kind == kindDomain && !node.err.empty()) {
    // What the server said about a domain it would not list, in the room left on the row.
    const int left = room - term::Width(label) - 2;
    if (left > 4) row += "  " + errorStyle.Render(displayText("✗ " + node.err, left));
  }
  if (marked) row += " " + markStyle.Render("✓");
  if (!selected) return row;
  // The selected row is drawn in the selection's colours alone: the pieces' own colours (a grey
  // marker, an orange mark, a red error) are not readable on its background.
  row = term::StripAnsi(row);
  const int w = term::Width(row);
  if (w < width) row.append(static_cast<size_t>(width - w), ' ');
  // Without colours (NO_COLOR) the highlight is reverse video, so the selection still shows.
  if (!term::ColorEnabled()) return selectedStyle.Reverse().Render(row);
  return selectedStyle.Render(row);
}

int treeRowAt(int width, int height, bool transferSetActive, int reportLines, int topRow, int flatSize, int x,
              int y) {
  if (x < 0 || x > treePaneWidth(width)) return -1;
  const int rows = paneRows(height, transferSetActive, reportLines);
  const int line = y - 2;
  if (line < 0 || line >= rows) return -1;
  const int idx = line + topRow;
  return idx < flatSize ? idx : -1;
}

bool variablesRefused(const treeNode& domain) {
  return domain.kind == kindDomain && std::any_of(domain.children.begin(), domain.children.end(), [](const auto& c) {
           return c->kind == kindRefused && c->item == "variables";
         });
}

std::string guessDefaultDataset(const treeNode* root, const std::string& domain) {
  if (root == nullptr) return "";
  if (!domain.empty()) {
    for (const auto& g : root->children) {
      if (g->kind != kindGroup || !startsWith(g->label, "Domains")) continue;
      for (const auto& d : g->children) {
        if (d->kind != kindDomain || d->domain != domain) continue;
        if (const treeNode* first = firstChildOfGroup(d.get(), "DataSets")) return domain + "/" + first->item;
      }
    }
  }
  if (const treeNode* first = firstChildOfGroup(root, "VMD DataSets")) return first->item;
  return "";
}

}  // namespace trelvik
