// The tase2 package's log level and its logErrorf/logInfof/logDebugf (registered as "tase2"; the
// levels of every package are set through core::setLogLevels).
#pragma once

#include "core/log.h"
#include "core/printf_format.h"

namespace tase2 {

TRELVIK_DECLARE_PACKAGE_LOG()

}  // namespace tase2
