// The tase2 package's log level and its logErrorf/logDebugf (registered as "tase2"; the levels
// of every package are set through core::setLogLevels).
#pragma once

#include "core/log.h"
#include "core/printf_format.h"

namespace tase2 {

TRELVIK_DECLARE_PACKAGE_LOG()

// Info lines (how a session ended) at level 2 and up.
void logInfof(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);

}  // namespace tase2
