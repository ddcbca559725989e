// The sim package's log: logErrorf / logDebugf gated by the package's own atomic level
// (0 silent, 1 error, 2 info, 3 debug). Lines go through the process-wide logger.
#pragma once

#include "core/printf_format.h"
#include "core/log.h"

namespace sim {

TRELVIK_DECLARE_PACKAGE_LOG()

// Info lines (associations opened and closed, transfer sets started) at level 2 and up.
void logInfof(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);

}  // namespace sim
