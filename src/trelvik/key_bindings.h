// The keys and mouse actions of the full-screen view, as the help box lists them. The manual page
// is generated from the same table.
#pragma once

#include <span>
#include <string_view>

namespace trelvik {

struct KeyBinding {
  std::string_view keys;
  std::string_view action;
};

std::span<const KeyBinding> keyBindings();

}  // namespace trelvik
