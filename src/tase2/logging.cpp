#include "tase2/logging.h"

namespace tase2 {

TRELVIK_DEFINE_PACKAGE_LOG("tase2")

}  // namespace tase2
