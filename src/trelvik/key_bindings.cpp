/*
 * Keeps the table that ties each action to its key names and display texts, and answers lookups on
 * it. The action's numeric value is the row index, so the table must follow the order of the enum,
 * which a compile-time check enforces. Matching a pressed key fetches the action's row this way
 * and then searches the names in it.
 */
#include "trelvik/key_bindings.h"

#include <algorithm>

namespace trelvik {

namespace {

using enum keyAction;

// "c" stands in two rows, collapseAll and reconnect, so matches() is true for both; the code that
// handles keys must pick one. Name slots a row leaves out become empty views.
constexpr KeyBinding kBindings[] = {
    {up, {"up", "k"}, "↑ / k / 🖱scroll", "move up (the row you stop on is read)", "↑↓", "nav"},
    {down, {"down", "j"}, "↓ / j", "move down", "", ""},
    {pageUp, {"pgup"}, "PgUp", "ten rows up", "", ""},
    {pageDown, {"pgdown"}, "PgDn", "ten rows down", "", ""},
    {top, {"home", "g"}, "g / Home", "jump to the top", "", ""},
    {bottom, {"end", "G"}, "G / End", "jump to the bottom", "", ""},
    {open, {"enter", "right", "l", " "}, "Enter / → / l / 🖱click", "expand or collapse", "Enter", "expand"},
    {close, {"left", "h"}, "← / h", "collapse, or go to the parent", "", ""},
    {expandAll, {"e"}, "e", "expand all", "", ""},
    {collapseAll, {"c"}, "c", "collapse all", "", ""},
    {reconnect, {"c"}, "c (link down)", "reconnect now, without waiting", "c", "reconnect now"},
    {refresh, {"r"}, "r", "re-read the selected value or data set", "r", "refresh"},
    {autoRefresh, {"f"}, "f", "toggle auto-refresh (1 s) of the selected value", "f", "auto"},
    {write, {"w"}, "w", "write a value (control points)", "w", "write"},
    {mark, {"m"}, "m", "mark/unmark a variable for a new dataset", "m", "mark"},
    {newDataSet, {"n"}, "n", "create a dataset from the marked variables", "n", "newDS"},
    {deleteDataSet, {"x"}, "x", "delete the selected dataset", "x", "delDS"},
    {activate, {"a"}, "a", "activate the selected DSTransferSet", "a", "actDSTS"},
    {deactivate, {"d"}, "d", "stop an active DSTransferSet (the selected one)", "", ""},
    {history, {"H"}, "H", "report history (Enter opens a report)", "", ""},
    {filter, {"/"}, "/", "filter the tree (Esc clears, Enter keeps)", "/", "filter"},
    {rediscover, {"R"}, "R", "rediscover the server model", "", ""},
    {messageLog, {"L"}, "L", "message log (last 50 messages)", "", ""},
    {timeline, {"T"}, "T", "protocol timeline (Enter opens, / filters)", "", ""},
    {help, {"?"}, "?", "toggle this help", "?", "help"},
    {dismiss, {"esc"}, "Esc", "close the help, the log or the history", "", ""},
    {quit, {"q", "ctrl+c"}, "q", "quit", "q", "quit"},
};

// The table is indexed by the action.
constexpr bool inOrder() {
  // Swapping the rows of up and down, for example, would put act 1 at index 0 and stop the build.
  for (std::size_t i = 0; i < std::size(kBindings); ++i) {
    if (static_cast<std::size_t>(kBindings[i].act) != i) return false;
  }
  return true;
}
static_assert(inOrder(), "key bindings must be listed in the order of keyAction");

}  // namespace

std::span<const KeyBinding> keyBindings() { return kBindings; }

// Does no range check, so `a` must be a listed action. The reference points into the static table
// and stays valid.
const KeyBinding& binding(keyAction a) { return kBindings[static_cast<std::size_t>(a)]; }

bool matches(const term::KeyMsg& k, keyAction a) {
  const auto& names = binding(a).names;
  // Without the test for an empty key, one would match the unused "" slots of nearly every row.
  // Case counts: "g" is top, "G" is bottom.
  return !k.key.empty() && std::find(names.begin(), names.end(), k.key) != names.end();
}

}  // namespace trelvik
