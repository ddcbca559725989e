// What a build is: the version, the source commit and build date baked in when it was built, the
// compiler and the libraries the program runs with. Linked only into the programs, so that a new
// commit relinks two executables and not every test.
#pragma once

#include <string>
#include <string_view>

namespace buildinfo {

// The project version, e.g. "0.1.0".
const char* Version();
// The short commit id of the source tree ("-modified" appended when tracked files differed from
// it), or "unknown" when the tree was built without git.
const char* Commit();
// The build date, YYYY-MM-DD.
const char* Date();

// The lines -version prints, each ending in a newline:
//   trelvik 0.1.0
//   commit:    1a2b3c4d5e6f
//   built:     2026-12-16
//   compiler:  GCC 12.2.0
//   libraries: utf8proc 2.8.0, OpenSSL 3.0.11
std::string VersionText(std::string_view program);

}  // namespace buildinfo
