// The object tree: the server's model as browsable nodes, the visible-row list with and without
// a filter, row drawing, and the small queries the keys, the mouse and the forms need.
//
// Ownership: a node owns its children; `parent` is a plain back pointer (null for the root).
// The visible-row list holds raw pointers into the tree and is rebuilt whenever the tree changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mms/mms_types.h"
#include "trelvik/records.h"
#include "trelvik/text.h"

namespace trelvik {

enum nodeKind : int {
  kindRoot = 0,             // the root, never shown
  kindGroup = 1,            // a heading with a count, such as "Domains (3)"
  kindVariable = 2,         // a VMD variable, indication point or control point
  kindDataSet = 3,          // a data set
  kindTransferSet = 4,      // a DS transfer set slot
  kindNextTransferSet = 5,  // a domain's Next_DSTransfer_Set variable
  kindDomain = 6,           // a domain (bilateral table)
  kindRefused = 7,          // a listing that failed, in place of its names: "Variables: refused by
                            // the server (…)"; item names the listing (variables, datasets, domains)
};

struct treeNode {
  std::string label;
  nodeKind kind = kindRoot;
  std::string domain;  // empty for VMD-scope objects and groups
  std::string item;    // object name; empty for groups and domains
  std::vector<std::unique_ptr<treeNode>> children;
  bool expanded = false;
  treeNode* parent = nullptr;
  // A domain whose names the server would not list: why, in words (shown on its row); a
  // kindRefused row: the error's text (shown in the detail pane).
  std::string err;

  // Number of ancestors: the root's children have depth 1.
  int depth() const;
  // A variable whose name marks it as a control point.
  bool isWritable() const;
  // "domain/item" (the variable key; VMD-scope keys start with "/").
  std::string varKey() const;
  // "domain/item", or the item alone for VMD scope: the name of a data set and the reference
  // shown for any object.
  std::string refText() const;
};

using NodeList = std::vector<std::unique_ptr<treeNode>>;

// True for a control point name ("Command_", "Setpoint_" or "Parameter_" prefix).
bool isControlName(std::string_view item);

// The whole tree of a discovery result. Domains with at least one variable get their groups
// (and are expanded); the others stay collapsed and childless until loaded. A listing that
// failed is a kindRefused row where its group would be: "VMD Variables: refused by the server
// (object-access-unsupported)" at the top level, "Variables: …" and "DataSets: …" in a domain.
std::unique_ptr<treeNode> buildTree(const discoveryResult& result);

// Up to four groups for a loaded domain: indication points, control points, DS transfer sets,
// data sets. The groups' parent is left null for the caller to set.
NodeList buildDomainChildren(const std::string& domain, const std::vector<std::string>& vars,
                             const std::vector<std::string>& datasets);

// Attaches a loaded domain's groups, and a row for each of its listings that failed, under its
// domain node and expands it. No root, or a domain not in the tree, does nothing.
void updateDomainNode(treeNode* root, const std::string& domain, const domainInfo& info);

// Puts a fresh list of data set names in place of the data set group of one scope (empty
// domain: VMD scope), keeping the group's expansion and every other node as it is. The group is
// made when it was missing and removed when no names remain; a row saying the scope's data sets
// were refused goes. A domain that is not in the tree, or not loaded yet, is left alone. Returns
// whether the tree changed.
bool replaceDataSets(treeNode* root, const std::string& domain, const std::vector<std::string>& names);

// What identifies a node across a rebuild of part of the tree: kind, domain, item, the label
// without its count, and the parent's kind and domain (groups of different domains share labels).
struct nodeKey {
  nodeKind kind = kindRoot;
  std::string domain, item, name;
  nodeKind parentKind = kindRoot;
  std::string parentDomain;
  bool operator==(const nodeKey&) const = default;
};
nodeKey keyOf(const treeNode& n);
// The visible row showing the node with this key, or -1.
int findNode(const std::vector<treeNode*>& flat, const nodeKey& want);

// Visible nodes in display order: pre-order, the root itself not listed, descending into
// expanded nodes only.
std::vector<treeNode*> flatten(treeNode* root);

// Every node whose label contains the filter (trimmed, case-insensitive), with all its
// ancestors, whatever is expanded. An empty filter gives flatten(root).
std::vector<treeNode*> flattenFiltered(treeNode* root, std::string_view filter);

struct Reflattened {
  std::vector<treeNode*> flat;
  int selected = 0;
};
// Rebuilds the visible list (filtered when `filter` trimmed is not empty) and keeps the selection
// at the same index, clamped to the new list. The caller passes the filter only while it applies.
Reflattened reflatten(treeNode* root, std::string_view filter, int selected);

// A node's path from the root: one step per node below the root down to the node itself, each
// naming its node in a way a rebuilt tree gives again (a group by its label without the count).
std::vector<std::string> nodePath(const treeNode* node);
// The node at `path`, or else its deepest ancestor on the path that is in the tree; the root when
// not even the first step is found.
treeNode* findByPath(treeNode* root, const std::vector<std::string>& path);
// The domain a path runs through, or "" when it runs through none.
std::string pathDomain(const std::vector<std::string>& path);

// Sets `expanded` on the node and every descendant that has children.
void setExpanded(treeNode* node, bool on);

// One tree row: indentation, marker, label (escaped, cut to the width), mark, and for the selected
// row padding to `width` and the selection style.
std::string renderRow(const treeNode& node, bool selected, bool marked, int width);

// True for a domain node whose variables could not be listed: opening it asks the server again.
bool variablesRefused(const treeNode& domain);

// The row index under a mouse position (zero-based column x and line y), or -1. The geometry is
// the screen layout's: the tree pane's width, its first row on line 2, and as many rows as the
// body shows for this terminal size.
int treeRowAt(int width, int height, bool transferSetActive, int reportLines, int topRow,
              int flatSize, int x, int y);

// A data set to propose for a transfer set of `domain`: the first data set of that domain
// ("domain/name"), else the first VMD data set, else empty.
std::string guessDefaultDataset(const treeNode* root, const std::string& domain);

// The marked variables in key order: the members proposed for a new data set.
std::vector<mms::ObjectRef> markedRefs(const std::map<std::string, mms::ObjectRef>& marked);


}  // namespace trelvik
