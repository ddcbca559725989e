// Where a headless command writes, and the exit statuses it ends with.
#pragma once

#include <cstdio>

namespace trelvik::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConnect = 3;

// Where a command writes. `errIsTerminal` turns on progress lines on `err`.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool errIsTerminal = false;
};

}  // namespace trelvik::cli
