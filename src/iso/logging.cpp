/*
 * Instantiates the package log declared in the header, under "iso".
 */
#include "iso/logging.h"

#include <cstdarg>

namespace iso {

TRELVIK_DEFINE_PACKAGE_LOG("iso")

}  // namespace iso
