// The process-wide logger and the per-package log levels.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/printf_format.h"

namespace core {

// One logger for the whole process. Every line gets the local date and time
// ("YYYY/MM/DD HH:MM:SS.mmm ") in front and a newline at the end if it lacks one; writers are
// serialised so lines never interleave. The destination starts as standard error.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static Logger& instance();

  // Write lines to a file (not owned; the caller keeps it open while it is the destination).
  void setOutput(std::FILE* f);
  // Write lines to a function (tests capture lines this way).
  void setSink(Sink sink);
  // Throw every line away.
  void discard();

  void printf(const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);
  void vprintf(const char* fmt, va_list ap) CORE_PRINTF_FORMAT(2, 0);
  void write(std::string_view message);

 private:
  Logger() = default;
  struct State;
  State& state();
};

inline Logger& logger() { return Logger::instance(); }

// Log levels: 0 silent, 1 error, 2 info, 3 debug. A package writes error lines at level 1 and
// up, debug lines at level 3.
enum LogLevel : int { kLogSilent = 0, kLogError = 1, kLogInfo = 2, kLogDebug = 3 };

// One package's log level, an atomic integer that starts at 1 (error).
class PackageLog {
 public:
  int level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(int l) { level_.store(l, std::memory_order_relaxed); }
  bool errorOn() const { return level() >= kLogError; }
  bool infoOn() const { return level() >= kLogInfo; }
  bool debugOn() const { return level() >= kLogDebug; }
  void errorf(const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);
  void infof(const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);
  void debugf(const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);

 private:
  std::atomic<int> level_{kLogError};
};

// The package levels by name. Each package's log registers itself under its name when the
// package is linked into the program, so the command line's level reaches every package there
// is without a list of them.
PackageLog& registerPackageLog(std::string_view name);
// The registered package names, sorted.
std::vector<std::string> logPackages();
// Sets every registered package's level.
void setLogLevels(int level);
// "silent", "error", "info" or "debug" (exact, case-sensitive) as levels 0..3.
std::optional<int> logLevelFromName(std::string_view name);
// Sets every registered package's level from a level name; any other name changes nothing and
// gives false.
bool setLogLevelsByName(std::string_view name);

}  // namespace core

// Declares a package's logErrorf/logDebugf and its level accessors; the package defines them
// with TRELVIK_DEFINE_PACKAGE_LOG("name") in one .cpp file, which also registers the level under
// the name.
#define TRELVIK_DECLARE_PACKAGE_LOG()                                               \
  ::core::PackageLog& packageLog();                                                 \
  void logErrorf(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);       \
  void logInfof(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);        \
  void logDebugf(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);       \
  inline void SetLogLevel(int level) { packageLog().setLevel(level); }              \
  inline int GetLogLevel() { return packageLog().level(); }

#define TRELVIK_DEFINE_PACKAGE_LOG(name)                                            \
  ::core::PackageLog& packageLog() {                                                \
    static ::core::PackageLog& log = ::core::registerPackageLog(name);              \
    return log;                                                                     \
  }                                                                                 \
  /* registered when the program starts, before anyone sets the levels */          \
  [[maybe_unused]] static ::core::PackageLog& packageLogAtStart = packageLog();     \
  void logErrorf(const char* fmt, ...) {                                            \
    if (!packageLog().errorOn()) return;                                            \
    va_list ap;                                                                     \
    va_start(ap, fmt);                                                              \
    ::core::logger().vprintf(fmt, ap);                                              \
    va_end(ap);                                                                     \
  }                                                                                 \
  void logInfof(const char* fmt, ...) {                                             \
    if (!packageLog().infoOn()) return;                                             \
    va_list ap;                                                                     \
    va_start(ap, fmt);                                                              \
    ::core::logger().vprintf(fmt, ap);                                              \
    va_end(ap);                                                                     \
  }                                                                                 \
  void logDebugf(const char* fmt, ...) {                                            \
    if (!packageLog().debugOn()) return;                                            \
    va_list ap;                                                                     \
    va_start(ap, fmt);                                                              \
    ::core::logger().vprintf(fmt, ap);                                              \
    va_end(ap);                                                                     \
  }
