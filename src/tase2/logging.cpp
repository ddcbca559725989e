#include "tase2/logging.h"

namespace tase2 {

TRELVIK_DEFINE_PACKAGE_LOG("tase2")

void logInfof(const char* fmt, ...) {
  if (packageLog().level() < ::core::kLogInfo) return;
  va_list ap;
  va_start(ap, fmt);
  ::core::logger().vprintf(fmt, ap);
  va_end(ap);
}

}  // namespace tase2
