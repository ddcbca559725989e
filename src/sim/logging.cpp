#include "sim/logging.h"

namespace sim {

TRELVIK_DEFINE_PACKAGE_LOG("sim")

}  // namespace sim
