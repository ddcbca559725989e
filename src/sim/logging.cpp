#include "sim/logging.h"

namespace sim {

TRELVIK_DEFINE_PACKAGE_LOG("sim")

void logInfof(const char* fmt, ...) {
  if (packageLog().level() < ::core::kLogInfo) return;
  va_list ap;
  va_start(ap, fmt);
  ::core::logger().vprintf(fmt, ap);
  va_end(ap);
}

}  // namespace sim
