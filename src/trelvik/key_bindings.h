// The keys of the full-screen view, listed once: the key names each action answers to, the text
// the help box and the manual page show, and the hint bar's entry. handleKey matches keys through
// this table, the help box and the hint bar are drawn from it, and the manual page is generated
// from it.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "term/msg.h"

namespace trelvik {

// In the order of the table below.
enum class keyAction {
  up,
  down,
  pageUp,
  pageDown,
  top,
  bottom,
  open,
  close,
  expandAll,
  collapseAll,
  reconnect,
  refresh,
  autoRefresh,
  write,
  mark,
  newDataSet,
  deleteDataSet,
  activate,
  deactivate,
  history,
  filter,
  rediscover,
  messageLog,
  timeline,
  help,
  dismiss,
  quit,
};

struct KeyBinding {
  keyAction act;
  std::array<std::string_view, 4> names;  // key names as the terminal reports them; "" unused
  std::string_view keys;                  // as the help box and the manual show them
  std::string_view action;                // what the keys do
  std::string_view hintKey, hint;         // the hint bar's entry; empty: not in the bar
};

std::span<const KeyBinding> keyBindings();
const KeyBinding& binding(keyAction a);

// Whether the key is one of the action's keys.
bool matches(const term::KeyMsg& k, keyAction a);

}  // namespace trelvik
