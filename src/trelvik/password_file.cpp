/*
 * Reads a password from the first line of a file, checking permissions before opening it, and
 * returns each failure as a message naming the path.
 */
#include "trelvik/password_file.h"

#include <cstring>
#include <fstream>

#include "core/platform.h"
#include "core/strf.h"

namespace trelvik {

core::Result<std::string> readPasswordFile(const std::string& path) {
  const auto mode = core::filePermissions(path);
  if (!mode) return core::fail(core::strf("%s: %s", path.c_str(), std::strerror(mode.error())));
  // An empty inner mode skips this check; 0640 & 044 leaves 040 and is refused, 0600 passes.
  if (*mode && (**mode & 044) != 0) {
    return core::fail(core::strf("%s is readable by others (mode %04o); chmod 600 it", path.c_str(), **mode));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(core::strf("%s: cannot be opened", path.c_str()));
  std::string line;
  std::getline(in, line);
  if (in.bad()) return core::fail(core::strf("%s: cannot be read", path.c_str()));
  // Binary mode keeps the '\r' of a CRLF ending; other whitespace stays in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return core::fail(core::strf("%s holds no password: its first line is empty", path.c_str()));
  return line;
}

}  // namespace trelvik
