// The ACSE password's file: read before anything is dialled, and refused when others may read it
// or when it holds no password.
#pragma once

#include <string>

#include "core/error.h"

namespace trelvik {

// The first line of the file at path, without its line end. Errors: the file cannot be opened
// or read, group or others may read it (where the system keeps permission bits; on Windows its
// access control list decides and the file is taken), or the first line is empty.
core::Result<std::string> readPasswordFile(const std::string& path);

}  // namespace trelvik
