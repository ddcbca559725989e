#include "trelvik/tree.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

#include "term/text.h"
#include "trelvik/styles.h"

namespace trelvik {
namespace {

std::vector<std::string> labels(const std::vector<treeNode*>& flat) {
  std::vector<std::string> out;
  for (const auto* n : flat) out.push_back(n->label);
  return out;
}

const treeNode* child(const treeNode* n, std::string_view label) {
  for (const auto& c : n->children) {
    if (c->label == label) return c.get();
  }
  return nullptr;
}

// A server with VMD names and two domains: ICC1 loaded (full rediscovery), ICC2 not yet.
discoveryResult sample() {
  discoveryResult r;
  r.VmdVariables = {"VendorName", "Bilateral_Table_Count"};
  r.VmdDatasets = {"VDS1"};
  r.Domains = {
      {"ICC1",
       {"Temp_1", "Command_Open", "DSTrans2", "Press_1", "DSTrans1", "Next_DSTransfer_Set", "Transfer_Set_Name",
        "DSTrans1.Interval", "Setpoint_1"},
       {"DS_B", "DS_A"}},
      {"ICC2", {}, {}},
  };
  return r;
}

TEST(BuildTree, GroupsCountsAndParents) {
  const auto root = buildTree(sample());
  ASSERT_EQ(root->kind, kindRoot);
  EXPECT_TRUE(root->expanded);
  const auto flat = flatten(root.get());
  // Point groups start collapsed, the transfer set group open; data sets keep the server order
  // (they are not shown here because their group is collapsed). Report and dotted names vanish.
  EXPECT_EQ(labels(flat), (std::vector<std::string>{
                              "VMD Variables (2)", "VendorName", "Bilateral_Table_Count", "VMD DataSets (1)", "VDS1",
                              "Domains (2)", "ICC1", "Indication Points (2)", "Control Points (2)",
                              "DSTransferSets (3)", "DSTrans1", "DSTrans2", "Next_DSTransfer_Set", "DataSets (2)",
                              "ICC2"}));
  for (const auto* n : flat) {
    ASSERT_NE(n->parent, nullptr) << n->label;
    EXPECT_EQ(n->depth(), n->parent->depth() + 1) << n->label;
  }
  const treeNode* icc1 = flat[6];
  EXPECT_EQ(icc1->kind, kindDomain);
  EXPECT_EQ(icc1->domain, "ICC1");
  EXPECT_TRUE(icc1->expanded);
  const treeNode* icc2 = flat.back();
  EXPECT_FALSE(icc2->expanded);
  EXPECT_TRUE(icc2->children.empty());

  const treeNode* ind = child(icc1, "Indication Points (2)");
  ASSERT_NE(ind, nullptr);
  EXPECT_FALSE(ind->expanded);
  ASSERT_EQ(ind->children.size(), 2u);
  EXPECT_EQ(ind->children[0]->label, "Press_1");  // sorted
  EXPECT_EQ(ind->children[0]->kind, kindVariable);
  EXPECT_EQ(ind->children[0]->domain, "ICC1");
  const treeNode* ds = child(icc1, "DataSets (2)");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->children[0]->item, "DS_B");
  EXPECT_EQ(ds->children[0]->kind, kindDataSet);
  EXPECT_EQ(flat[12]->kind, kindNextTransferSet);
  EXPECT_EQ(flat[12]->domain, "ICC1");
  EXPECT_EQ(flat[10]->kind, kindTransferSet);
}

TEST(BuildTree, EmptyGroupsAreNotCreated) {
  discoveryResult r;
  r.Domains = {{"D", {}, {}}};
  const auto root = buildTree(r);
  EXPECT_EQ(labels(flatten(root.get())), (std::vector<std::string>{"Domains (1)", "D"}));
  EXPECT_TRUE(flatten(buildTree(discoveryResult{}).get()).empty());
}

// The count is of the rows beneath the group: Next_DSTransfer_Set is one of them.
TEST(BuildDomainChildren, OnlyNextTransferSetCountsItsRow) {
  const auto groups = buildDomainChildren("D", {"Next_DSTransfer_Set", "Event_Code_Detected"}, {});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->label, "DSTransferSets (1)");
  EXPECT_TRUE(groups[0]->expanded);
  ASSERT_EQ(groups[0]->children.size(), 1u);
  EXPECT_EQ(groups[0]->children[0]->kind, kindNextTransferSet);
  EXPECT_EQ(groups[0]->children[0]->parent, groups[0].get());
  EXPECT_EQ(groups[0]->parent, nullptr);  // the caller attaches the groups
}

TEST(UpdateDomainNode, AttachesLoadedDomainAndIgnoresUnknown) {
  discoveryResult r = sample();
  const auto root = buildTree(r);
  updateDomainNode(root.get(), "ICC2", domainInfo{"ICC2", {"Command_2", "X"}, {"DS9"}});
  updateDomainNode(root.get(), "NOPE", domainInfo{"NOPE", {"Y"}, {}});
  updateDomainNode(nullptr, "ICC2", domainInfo{});

  const treeNode* domains = child(root.get(), "Domains (2)");
  ASSERT_NE(domains, nullptr);
  const treeNode* icc2 = domains->children[1].get();
  EXPECT_TRUE(icc2->expanded);
  ASSERT_EQ(icc2->children.size(), 3u);
  EXPECT_EQ(icc2->children[0]->label, "Indication Points (1)");
  EXPECT_EQ(icc2->children[1]->label, "Control Points (1)");
  EXPECT_EQ(icc2->children[2]->label, "DataSets (1)");
  for (const auto& g : icc2->children) EXPECT_EQ(g->parent, icc2);
  EXPECT_EQ(domains->children.size(), 2u);
}

// A domain with nothing of TASE.2's own (another kind of MMS server) gets a plain group name;
// a bilateral table's variable alone is enough to keep the TASE.2 names.
TEST(BuildTree, ForeignDomainsGetANeutralGroupName) {
  const struct {
    std::vector<std::string> vars;
    std::string want;
  } cases[] = {
      {{"GGIO1$MX$AnIn1", "LLN0$ST$Mod"}, "Variables (2)"},
      {{"Bilateral_Table_ID", "Temp_1"}, "Indication Points (1)"},
      {{"Temp_1", "DSTrans1"}, "Indication Points (1)"},
      {{"Temp_1", "Setpoint_1"}, "Indication Points (1)"},
  };
  for (const auto& c : cases) {
    const NodeList groups = buildDomainChildren("D", c.vars, {});
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front()->label, c.want) << c.vars.front();
    // Every group counts the rows beneath it.
    for (const auto& g : groups) EXPECT_NE(g->label.find("(" + std::to_string(g->children.size()) + ")"), std::string::npos) << g->label;
  }
}

TEST(ReplaceDataSets, UpdatesOneScopeInPlace) {
  // Each case starts from the sample tree with everything expanded and lists the visible rows
  // after the replacement.
  const struct {
    const char* name;
    std::string domain;
    std::vector<std::string> names;
    bool changed;
    std::vector<std::string> want;
  } cases[] = {
      {"VMD: a new name", "", {"VDS0", "VDS1"}, true,
       {"VMD Variables (2)", "VendorName", "Bilateral_Table_Count", "VMD DataSets (2)", "VDS0", "VDS1", "Domains (2)",
        "ICC1", "Indication Points (2)", "Press_1", "Temp_1", "Control Points (2)", "Command_Open", "Setpoint_1",
        "DSTransferSets (3)", "DSTrans1", "DSTrans2", "Next_DSTransfer_Set", "DataSets (2)", "DS_B", "DS_A", "ICC2"}},
      {"VMD: the last one deleted", "", {}, true,
       {"VMD Variables (2)", "VendorName", "Bilateral_Table_Count", "Domains (2)", "ICC1", "Indication Points (2)",
        "Press_1", "Temp_1", "Control Points (2)", "Command_Open", "Setpoint_1", "DSTransferSets (3)", "DSTrans1",
        "DSTrans2", "Next_DSTransfer_Set", "DataSets (2)", "DS_B", "DS_A", "ICC2"}},
      {"domain: one more, expansion kept", "ICC1", {"DS_A", "DS_B", "Mine"}, true,
       {"VMD Variables (2)", "VendorName", "Bilateral_Table_Count", "VMD DataSets (1)", "VDS1", "Domains (2)", "ICC1",
        "Indication Points (2)", "Press_1", "Temp_1", "Control Points (2)", "Command_Open", "Setpoint_1",
        "DSTransferSets (3)", "DSTrans1", "DSTrans2", "Next_DSTransfer_Set", "DataSets (3)", "DS_A", "DS_B", "Mine",
        "ICC2"}},
      {"domain not loaded yet: left alone", "ICC2", {"X"}, false,
       {"VMD Variables (2)", "VendorName", "Bilateral_Table_Count", "VMD DataSets (1)", "VDS1", "Domains (2)", "ICC1",
        "Indication Points (2)", "Press_1", "Temp_1", "Control Points (2)", "Command_Open", "Setpoint_1",
        "DSTransferSets (3)", "DSTrans1", "DSTrans2", "Next_DSTransfer_Set", "DataSets (2)", "DS_B", "DS_A", "ICC2"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto root = buildTree(sample());
    setExpanded(root.get(), true);
    EXPECT_EQ(replaceDataSets(root.get(), tc.domain, tc.names), tc.changed);
    const auto flat = flatten(root.get());
    EXPECT_EQ(labels(flat), tc.want);
    for (const auto* n : flat) EXPECT_EQ(n->depth(), n->parent->depth() + 1) << n->label;
  }

  // A new group in a loaded domain that had none goes last, collapsed; the VMD group it makes
  // sits before the domains.
  discoveryResult bare = sample();
  bare.VmdDatasets.clear();
  bare.Domains[0].datasets.clear();
  const auto root = buildTree(bare);
  EXPECT_TRUE(replaceDataSets(root.get(), "", {"V"}));
  EXPECT_TRUE(replaceDataSets(root.get(), "ICC1", {"D"}));
  EXPECT_EQ(root->children[1]->label, "VMD DataSets (1)");
  const treeNode* icc1 = child(root.get(), "Domains (2)")->children[0].get();
  EXPECT_EQ(icc1->children.back()->label, "DataSets (1)");
  EXPECT_FALSE(icc1->children.back()->expanded);
  EXPECT_EQ(icc1->children.back()->children[0]->refText(), "ICC1/D");
}

TEST(FindNode, SameObjectAfterARebuild) {
  const auto root = buildTree(sample());
  setExpanded(root.get(), true);
  auto flat = flatten(root.get());
  // The ICC1 data set group, and a variable below the groups that are rebuilt.
  const nodeKey group = keyOf(*flat[17]);
  const nodeKey temp = keyOf(*flat[9]);
  ASSERT_EQ(flat[17]->label, "DataSets (2)");
  ASSERT_EQ(flat[9]->label, "Temp_1");
  replaceDataSets(root.get(), "", {"A", "B", "C"});
  replaceDataSets(root.get(), "ICC1", {"DS_A"});
  flat = flatten(root.get());
  ASSERT_GE(findNode(flat, group), 0);
  EXPECT_EQ(flat[static_cast<size_t>(findNode(flat, group))]->label, "DataSets (1)");
  ASSERT_GE(findNode(flat, temp), 0);
  EXPECT_EQ(flat[static_cast<size_t>(findNode(flat, temp))]->label, "Temp_1");
  // The VMD group is not the domain's group though both are data set groups.
  EXPECT_NE(keyOf(*child(root.get(), "VMD DataSets (3)")), group);
}

TEST(RenderRow, DomainShowsItsListingError) {
  treeNode n;
  n.label = "ICC1";
  n.kind = kindDomain;
  n.domain = "ICC1";
  n.err = "MMS error: access: object-access-unsupported (class 7, code 1)";
  treeNode root;
  n.parent = &root;
  const std::string row = term::StripAnsi(renderRow(n, false, false, 100));
  EXPECT_EQ(row, "• ICC1  ✗ MMS error: access: object-access-unsupported (class 7, code 1)");
  // A narrow row cuts the error, never the name.
  const std::string narrow = term::StripAnsi(renderRow(n, false, false, 20));
  EXPECT_EQ(narrow.rfind("• ICC1  ✗", 0), 0u);
  EXPECT_LE(term::Width(narrow), 20);
}

// Each listing that failed is a row where its names would be, saying why in words: refused by
// the server (the reason's name), or not listed (the error) when the server did not answer.
TEST(BuildTree, RefusedListingsAreRowsSayingSo) {
  const std::string refused = "MMS error: access: object-access-unsupported (class 7, code 1)";
  discoveryResult r;
  r.VmdVariablesErr = refused;
  r.VmdDatasetsErr = "GetNameList: request timed out";
  r.Domains = {
      {"ICC1", {}, {}, refused, refused},
      {"ICC2", {"Temp_1"}, {}, "", "MMS error: definition: object-undefined (class 2, code 1)"},
      {"ICC3", {}, {}},  // not listed yet
  };
  const auto root = buildTree(r);
  std::vector<std::string> rows;
  for (const auto* n : flatten(root.get())) rows.push_back(term::StripAnsi(renderRow(*n, false, false, 90)));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "• VMD Variables: refused by the server (object-access-unsupported)",
                      "• VMD DataSets: not listed (GetNameList: request timed out)",
                      "▼ Domains (3)",
                      "  ▼ ICC1  ✗ MMS error: access: object-access-unsupported (class 7, code 1)",
                      "    • Variables: refused by the server (object-access-unsupported)",
                      "    • DataSets: refused by the server (object-access-unsupported)",
                      "  ▼ ICC2  ✗ MMS error: definition: object-undefined (class 2, code 1)",
                      "    ▶ Variables (1)",
                      "    • DataSets: refused by the server (object-undefined)",
                      "  • ICC3",
                  }));
  const treeNode* domains = child(root.get(), "Domains (3)");
  ASSERT_NE(domains, nullptr);
  const treeNode* icc1 = domains->children[0].get();
  EXPECT_EQ(icc1->children[0]->kind, kindRefused);
  EXPECT_EQ(icc1->children[0]->err, refused);  // the whole text, for the detail pane
  EXPECT_TRUE(variablesRefused(*icc1));
  EXPECT_FALSE(variablesRefused(*domains->children[1]));

  // A refused domain list is a row in place of the domains.
  discoveryResult noDomains;
  noDomains.VmdVariables = {"VendorName"};
  noDomains.DomainsErr = refused;
  const auto bare = buildTree(noDomains);
  EXPECT_EQ(labels(flatten(bare.get())), (std::vector<std::string>{
                                             "VMD Variables (1)", "VendorName",
                                             "Domains: refused by the server (object-access-unsupported)"}));
  // A VMD data set made later goes before it; the row saying the data sets were refused goes.
  EXPECT_TRUE(replaceDataSets(bare.get(), "", {"V"}));
  EXPECT_EQ(labels(flatten(bare.get())), (std::vector<std::string>{
                                             "VMD Variables (1)", "VendorName", "VMD DataSets (1)", "V",
                                             "Domains: refused by the server (object-access-unsupported)"}));
}

// A domain listed again: its rows follow the new answer, refusals included.
TEST(UpdateDomainNode, RefusalsBecomeRowsAndGoWhenListed) {
  const std::string refused = "MMS error: access: object-access-unsupported (class 7, code 1)";
  const auto root = buildTree(sample());
  updateDomainNode(root.get(), "ICC2", domainInfo{"ICC2", {}, {"DS9"}, refused, ""});
  const treeNode* icc2 = child(root.get(), "Domains (2)")->children[1].get();
  EXPECT_TRUE(icc2->expanded);
  EXPECT_EQ(icc2->err, refused);
  std::vector<std::string> got;
  for (const auto& c : icc2->children) got.push_back(c->label);
  EXPECT_EQ(got, (std::vector<std::string>{"Variables: refused by the server (object-access-unsupported)",
                                           "DataSets (1)"}));
  // The data sets refused instead; then listed after one was made: the refusal row goes.
  updateDomainNode(root.get(), "ICC2", domainInfo{"ICC2", {"Temp_1"}, {}, "", refused});
  EXPECT_EQ(icc2->err, refused);
  EXPECT_FALSE(variablesRefused(*icc2));
  ASSERT_EQ(icc2->children.size(), 2u);
  EXPECT_EQ(icc2->children[1]->label, "DataSets: refused by the server (object-access-unsupported)");
  EXPECT_TRUE(replaceDataSets(root.get(), "ICC2", {"Mine"}));
  got.clear();
  for (const auto& c : icc2->children) got.push_back(c->label);
  EXPECT_EQ(got, (std::vector<std::string>{"Variables (1)", "DataSets (1)"}));
  // Listed in full: no error on the row any more.
  updateDomainNode(root.get(), "ICC2", domainInfo{"ICC2", {"Temp_1"}, {}});
  EXPECT_EQ(icc2->err, "");
}

TEST(FlattenFiltered, ShowsMatchesWithAncestorsOnly) {
  const auto root = buildTree(sample());
  // Everything collapsed: the match is still found and its ancestors opened in the list.
  setExpanded(root.get(), false);
  root->expanded = true;
  EXPECT_EQ(labels(flattenFiltered(root.get(), "  TEMP ")),
            (std::vector<std::string>{"Domains (2)", "ICC1", "Indication Points (2)", "Temp_1"}));
  EXPECT_FALSE(child(root.get(), "Domains (2)")->expanded);  // flags untouched

  // A matching group shows its matching descendants only; digits match the counts.
  EXPECT_EQ(labels(flattenFiltered(root.get(), "dstrans")),
            (std::vector<std::string>{"Domains (2)", "ICC1", "DSTransferSets (3)", "DSTrans1", "DSTrans2",
                                      "Next_DSTransfer_Set"}));
  EXPECT_EQ(labels(flattenFiltered(root.get(), "(1)")), (std::vector<std::string>{"VMD DataSets (1)"}));
  EXPECT_TRUE(flattenFiltered(root.get(), "zzz").empty());
  // Spaces only: the normal (collapsed) tree.
  EXPECT_EQ(labels(flattenFiltered(root.get(), "   ")), labels(flatten(root.get())));
  EXPECT_EQ(flatten(root.get()).size(), 3u);
}

TEST(Reflatten, KeepsIndexAndClamps) {
  const auto root = buildTree(sample());
  const auto flat = flatten(root.get());
  ASSERT_EQ(flat.size(), 15u);

  // Collapsing a node above the selection keeps the index, now on another node.
  flat[0]->expanded = false;  // VMD Variables
  auto r = reflatten(root.get(), "", 5);
  EXPECT_EQ(r.selected, 5);
  EXPECT_EQ(r.flat.size(), 13u);
  EXPECT_EQ(r.flat[5]->label, "Indication Points (2)");

  // Beyond the shortened list: the last row.
  r = reflatten(root.get(), "", 14);
  EXPECT_EQ(r.selected, 12);

  r = reflatten(root.get(), "temp", 7);
  EXPECT_EQ(labels(r.flat).back(), "Temp_1");
  EXPECT_EQ(r.selected, 3);

  r = reflatten(nullptr, "", 4);
  EXPECT_TRUE(r.flat.empty());
  EXPECT_EQ(r.selected, 0);
}

TEST(SetExpanded, ReachesEveryDescendantWithChildren) {
  const auto root = buildTree(sample());
  setExpanded(root.get(), true);
  const auto all = flatten(root.get());
  EXPECT_EQ(all.size(), 21u);  // every node visible
  for (const auto* n : all) EXPECT_EQ(n->expanded, !n->children.empty()) << n->label;
  setExpanded(root.get(), false);
  EXPECT_FALSE(root->expanded);
  root->expanded = true;
  EXPECT_EQ(labels(flatten(root.get())),
            (std::vector<std::string>{"VMD Variables (2)", "VMD DataSets (1)", "Domains (2)"}));
}

TEST(RenderRow, IndentMarkerMarkAndSelection) {
  term::SetColorEnabled(true);
  const auto root = buildTree(sample());
  const auto flat = flatten(root.get());
  const treeNode* group = flat[0];    // depth 1, expanded
  const treeNode* var = flat[1];      // depth 2
  const treeNode* points = flat[7];   // depth 3, collapsed
  EXPECT_EQ(term::StripAnsi(renderRow(*group, false, false, 30)), "▼ VMD Variables (2)");
  EXPECT_EQ(term::StripAnsi(renderRow(*var, false, false, 30)), "  • VendorName");
  EXPECT_EQ(term::StripAnsi(renderRow(*var, false, true, 30)), "  • VendorName ✓");
  EXPECT_EQ(term::StripAnsi(renderRow(*points, false, false, 30)), "    ▶ Indication Points (2)");

  const std::string sel = renderRow(*var, true, false, 30);
  EXPECT_EQ(term::Width(sel), 30);
  EXPECT_EQ(term::StripAnsi(sel), "  • VendorName" + std::string(16, ' '));
  EXPECT_NE(sel.find(selectedStyle.Sgr()), std::string::npos);
  // Already wider than the width: no padding (and the label is cut to the row).
  EXPECT_LE(term::Width(renderRow(*var, true, false, 5)), 12);
  // Without colours the selection is still visible: reverse video.
  const bool colours = term::ColorEnabled();
  term::SetColorEnabled(false);
  const std::string plainSel = renderRow(*var, true, false, 30);
  const std::string plainRow = renderRow(*var, false, false, 30);
  term::SetColorEnabled(colours);
  EXPECT_NE(plainSel.find("\x1b[7m"), std::string::npos) << plainSel;
  EXPECT_EQ(plainRow.find("\x1b[7m"), std::string::npos) << plainRow;
}

// The xterm 256-colour palette as red, green, blue.
std::array<int, 3> paletteRGB(int c) {
  static constexpr std::array<std::array<int, 3>, 16> kSystem = {{{0, 0, 0},
                                                                  {205, 0, 0},
                                                                  {0, 205, 0},
                                                                  {205, 205, 0},
                                                                  {0, 0, 238},
                                                                  {205, 0, 205},
                                                                  {0, 205, 205},
                                                                  {229, 229, 229},
                                                                  {127, 127, 127},
                                                                  {255, 0, 0},
                                                                  {0, 255, 0},
                                                                  {255, 255, 0},
                                                                  {92, 92, 255},
                                                                  {255, 0, 255},
                                                                  {0, 255, 255},
                                                                  {255, 255, 255}}};
  if (c < 16) return kSystem[static_cast<size_t>(c)];
  if (c >= 232) {
    const int g = 8 + 10 * (c - 232);
    return {g, g, g};
  }
  static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  c -= 16;
  return {kLevels[c / 36], kLevels[(c / 6) % 6], kLevels[c % 6]};
}

// WCAG relative luminance and contrast ratio.
double luminance(int c) {
  const auto rgb = paletteRGB(c);
  double l = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double v = rgb[static_cast<size_t>(i)] / 255.0;
    l += weights[i] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  return l;
}

double contrast(int a, int b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colours every visible character of a styled line is drawn in: (foreground, background),
// -1 for the terminal's own; with the reverse attribute noted.
struct cellColours {
  int fg = -1, bg = -1;
  bool reverse = false;
  auto operator<=>(const cellColours&) const = default;
};

std::set<cellColours> coloursOf(std::string_view s) {
  std::set<cellColours> out;
  cellColours cur;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      const size_t end = s.find('m', i);
      std::vector<int> ps;
      std::string params(s.substr(i + 2, end - i - 2));
      size_t at = 0;
      while (true) {
        const size_t semi = params.find(';', at);
        ps.push_back(params.substr(at, semi - at).empty() ? 0 : std::stoi(params.substr(at, semi - at)));
        if (semi == std::string::npos) break;
        at = semi + 1;
      }
      for (size_t k = 0; k < ps.size(); ++k) {
        if (ps[k] == 0) cur = {};
        if (ps[k] == 7) cur.reverse = true;
        if (ps[k] == 39) cur.fg = -1;
        if (ps[k] == 49) cur.bg = -1;
        if ((ps[k] == 38 || ps[k] == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
          (ps[k] == 38 ? cur.fg : cur.bg) = ps[k + 2];
          k += 2;
        }
      }
      i = end + 1;
      continue;
    }
    if (s[i] != ' ') out.insert(cur);
    ++i;
  }
  return out;
}

// Every piece of a selected row (marker, label, mark, a domain's error) is readable on the
// selection's background: a contrast of 4.5:1 at least, and the background itself stands out
// (3:1) from a dark or a light terminal's own background, the panes having none of their own.
TEST(RenderRow, SelectionIsReadableInColourAndReverseWithout) {
  term::SetColorEnabled(true);
  auto root = buildTree(sample());
  setExpanded(root.get(), true);
  auto flat = flatten(root.get());
  treeNode* domain = nullptr;
  for (auto* n : flat) {
    if (n->label == "ICC2") domain = n;
  }
  ASSERT_NE(domain, nullptr);
  domain->err = "MMS error: access: object-non-existent";
  const treeNode* var = flat[1];
  const std::pair<const treeNode*, bool> rows[] = {{flat[0], false}, {var, false}, {var, true}, {domain, false}};
  std::set<cellColours> used;
  for (const auto& [node, marked] : rows) {
    const std::string row = renderRow(*node, true, marked, 60);
    ASSERT_NE(term::StripAnsi(row).find(node->label), std::string::npos) << row;
    for (const auto& c : coloursOf(row)) used.insert(c);
  }
  ASSERT_FALSE(used.empty());
  for (const auto& c : used) {
    SCOPED_TRACE(::testing::Message() << "fg " << c.fg << " bg " << c.bg);
    ASSERT_GE(c.fg, 0) << "a piece in the terminal's own foreground";
    ASSERT_GE(c.bg, 0) << "a piece in the terminal's own background";
    EXPECT_FALSE(c.reverse);
    EXPECT_GE(contrast(c.fg, c.bg), 4.5);
    EXPECT_GE(contrast(c.bg, 16), 3.0) << "against a black terminal";
    EXPECT_GE(contrast(c.bg, 231), 3.0) << "against a white terminal";
  }
  // The check itself: the old pink selection fails it.
  EXPECT_LT(contrast(231, 212), 4.5);

  // Without colours every piece of the selected row is in reverse video and none is coloured.
  term::SetColorEnabled(false);
  for (const auto& [node, marked] : rows) {
    const std::string row = renderRow(*node, true, marked, 60);
    for (const auto& c : coloursOf(row)) {
      EXPECT_TRUE(c.reverse) << row;
      EXPECT_EQ(c.fg, -1) << row;
      EXPECT_EQ(c.bg, -1) << row;
    }
  }
  term::SetColorEnabled(true);
}

TEST(RenderRow, ServerNamesAreEscapedAndCut) {
  discoveryResult r;
  r.VmdVariables = {"evil\x1b]0;pwned\x07\x1b[2J", std::string(1 << 20, 'A')};
  const auto root = buildTree(r);
  const auto flat = flatten(root.get());
  const std::string evil = renderRow(*flat[1], false, false, 60);
  EXPECT_EQ(term::StripAnsi(evil), "  • evil\\x1b]0;pwned\\x07\\x1b[2J");
  EXPECT_EQ(evil.find("\x1b]"), std::string::npos);
  EXPECT_EQ(evil.find('\x07'), std::string::npos);

  const std::string huge = renderRow(*flat[2], true, false, 40);
  EXPECT_EQ(term::Width(huge), 40);
  EXPECT_EQ(term::StripAnsi(huge), "  • " + std::string(24, 'A') + "…" + std::string(11, 'A'));
}

// Long names keep their start and their end, so names that differ only at the end stay apart.
TEST(DisplayText, MiddleShorteningKeepsTheEnd) {
  const struct {
    std::string text;
    int cells;
    std::string want;
  } cases[] = {
      {"Station012_Feeder_MW_000123", 40, "Station012_Feeder_MW_000123"},
      {"Station012_Feeder_MW_000123", 16, "Station012…00123"},
      {"Station012_Feeder_MW_000124", 16, "Station012…00124"},
      {"ab\ncdefghijklmnop", 10, "ab\\ncd…nop"},  // escaped before it is cut
      {"αβγδεζηθικλμνξ", 8, "αβγδε…νξ"},
      {"abcdefgh", 4, "abc…"},  // too narrow for both ends
      {std::string(1 << 20, 'x') + "END", 12, "xxxxxxxx…END"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayMiddle(c.text, c.cells), c.want) << c.text.substr(0, 40) << " in " << c.cells;
    EXPECT_LE(term::Width(displayMiddle(c.text, c.cells)), c.cells);
  }
}

TEST(DisplayText, EscapesAndCuts) {
  EXPECT_EQ(displayText("plain", 10), "plain");
  EXPECT_EQ(displayText("abcdefghij", 5), "abcd…");
  EXPECT_EQ(displayText("a\nb", 10), "a\\nb");
  EXPECT_EQ(displayText("x", 0), "");
  // Cut inside a multi-octet character never leaves half of it behind.
  const std::string wide(1000, 'x');
  EXPECT_EQ(displayText(wide + "é", 3), "xx…");
  std::string euro;
  for (int i = 0; i < 100; ++i) euro += "€";
  EXPECT_EQ(displayText(euro, 4), "€€€…");
}

TEST(TreeRowAt, MapsScreenPositions) {
  // 100 × 20 terminal: tree pane 40 wide, rows = 20 − 6 − 2 = 12 on lines 2..13.
  struct Case {
    const char* name;
    int width, height;
    bool active;
    int reports, topRow, flatSize, x, y, want;
  } cases[] = {
      {"first row", 100, 20, false, 0, 0, 50, 5, 2, 0},
      {"header line", 100, 20, false, 0, 0, 50, 5, 1, -1},
      {"pane top border", 100, 20, false, 0, 0, 50, 5, 0, -1},
      {"last row", 100, 20, false, 0, 0, 50, 5, 13, 11},
      {"pane bottom border", 100, 20, false, 0, 0, 50, 5, 14, -1},
      {"scrolled", 100, 20, false, 0, 7, 50, 5, 3, 8},
      {"at the pane width", 100, 20, false, 0, 0, 50, 40, 2, 0},
      {"beyond the pane", 100, 20, false, 0, 0, 50, 41, 2, -1},
      {"negative column", 100, 20, false, 0, 0, 50, -1, 2, -1},
      {"past the list", 100, 20, false, 0, 0, 3, 5, 5, -1},
      {"reports shrink the pane", 100, 20, true, 8, 0, 50, 5, 6, -1},
      {"reports ignored when inactive", 100, 20, false, 8, 0, 50, 5, 5, 3},
      {"minimum width 24", 30, 20, false, 0, 0, 50, 24, 2, 0},
      {"size 0: one row", 0, 0, false, 0, 0, 50, 3, 2, 0},
      {"size 0: second line", 0, 0, false, 0, 0, 50, 3, 3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(treeRowAt(c.width, c.height, c.active, c.reports, c.topRow, c.flatSize, c.x, c.y), c.want);
  }
}

TEST(GuessDefaultDataset, DomainThenVMDThenNothing) {
  discoveryResult r = sample();
  auto root = buildTree(r);
  EXPECT_EQ(guessDefaultDataset(root.get(), "ICC1"), "ICC1/DS_B");  // first in server order
  EXPECT_EQ(guessDefaultDataset(root.get(), "ICC2"), "VDS1");       // no data sets loaded there
  EXPECT_EQ(guessDefaultDataset(root.get(), ""), "VDS1");
  EXPECT_EQ(guessDefaultDataset(root.get(), "NOPE"), "VDS1");
  r.VmdDatasets.clear();
  root = buildTree(r);
  EXPECT_EQ(guessDefaultDataset(root.get(), "ICC2"), "");
  EXPECT_EQ(guessDefaultDataset(nullptr, "ICC1"), "");
}

TEST(TreeNode, KeysAndWritability) {
  treeNode n;
  n.kind = kindVariable;
  n.domain = "D";
  n.item = "Setpoint_1";
  EXPECT_TRUE(n.isWritable());
  EXPECT_EQ(n.varKey(), "D/Setpoint_1");
  EXPECT_EQ(n.refText(), "D/Setpoint_1");
  n.domain.clear();
  EXPECT_EQ(n.varKey(), "/Setpoint_1");
  EXPECT_EQ(n.refText(), "Setpoint_1");
  for (const char* item : {"Command_", "Parameter_A"}) {
    n.item = item;
    EXPECT_TRUE(n.isWritable()) << item;
  }
  for (const char* item : {"command_1", "Temp_1", "Cmd_1"}) {
    n.item = item;
    EXPECT_FALSE(n.isWritable()) << item;
  }
  n.item = "Command_1";
  n.kind = kindTransferSet;
  EXPECT_FALSE(n.isWritable());
}

TEST(MarkedRefs, InKeyOrder) {
  std::map<std::string, mms::ObjectRef> marked{{"D2/A", {"D2", "A"}}, {"/Z", {"", "Z"}}, {"D1/B", {"D1", "B"}}};
  const auto refs = markedRefs(marked);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], (mms::ObjectRef{"", "Z"}));
  EXPECT_EQ(refs[1], (mms::ObjectRef{"D1", "B"}));
  EXPECT_EQ(refs[2], (mms::ObjectRef{"D2", "A"}));
}

}  // namespace
}  // namespace trelvik
