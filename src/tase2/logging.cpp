#include "tase2/logging.h"

#include "iso/logging.h"
#include "mms/logging.h"

namespace tase2 {

TRELVIK_DEFINE_PACKAGE_LOG()

bool SetLogLevelByName(std::string_view name) {
  int level;
  if (name == "silent") {
    level = core::kLogSilent;
  } else if (name == "error") {
    level = core::kLogError;
  } else if (name == "info") {
    level = core::kLogInfo;
  } else if (name == "debug") {
    level = core::kLogDebug;
  } else {
    return false;
  }
  iso::SetLogLevel(level);
  mms::SetLogLevel(level);
  SetLogLevel(level);
  return true;
}

}  // namespace tase2
