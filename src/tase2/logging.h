// The tase2 package's log level and its logErrorf/logDebugf, and the one switch that sets the
// levels of all three protocol packages from a level name.
#pragma once

#include <string_view>

#include "core/log.h"

namespace tase2 {

TRELVIK_DECLARE_PACKAGE_LOG()

// "silent", "error", "info" or "debug" (exact, case-sensitive) sets the iso, mms and tase2 log
// levels to 0, 1, 2 or 3 and returns true; any other name changes nothing and returns false.
bool SetLogLevelByName(std::string_view name);

}  // namespace tase2
