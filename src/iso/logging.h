// The iso package's log: logErrorf / logDebugf gated by the package's own atomic level
// (0 silent, 1 error, 2 info, 3 debug; starts at 1). Lines go through the process-wide logger.
#pragma once

#include "core/log.h"

namespace iso {

TRELVIK_DECLARE_PACKAGE_LOG()

}  // namespace iso
