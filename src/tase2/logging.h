// The tase2 package's log level and its logErrorf/logDebugf (registered as "tase2"; the levels
// of every package are set through core::setLogLevels).
#pragma once

#include "core/log.h"

namespace tase2 {

TRELVIK_DECLARE_PACKAGE_LOG()

}  // namespace tase2
