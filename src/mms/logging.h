// The mms package's log level and its logErrorf/logDebugf.
#pragma once

#include "core/log.h"

namespace mms {
TRELVIK_DECLARE_PACKAGE_LOG()
}  // namespace mms
