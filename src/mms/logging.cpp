#include "mms/logging.h"

namespace mms {
TRELVIK_DEFINE_PACKAGE_LOG("mms")
}  // namespace mms
