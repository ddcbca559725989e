// The sim package's log: logErrorf / logInfof / logDebugf gated by the package's own atomic level
// (0 silent, 1 error, 2 info: associations opened and closed, transfer sets started; 3 debug).
// Lines go through the process-wide logger.
#pragma once

#include "core/printf_format.h"
#include "core/log.h"

namespace sim {

TRELVIK_DECLARE_PACKAGE_LOG()

}  // namespace sim
