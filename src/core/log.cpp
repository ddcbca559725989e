/*
 * Stamps messages with local time and delivers them to one process-wide destination: a sink
 * function, a stdio file, or nowhere. Package logs test their own level before anything is
 * formatted, then hand the format and arguments to the shared logger, where every path ends in
 * write(). A separate registry maps names to package levels so one call can change them all.
 * Destination and registry each have a mutex; the levels are atomics read without one.
 */
#include <chrono>
#include "core/log.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/platform.h"
#include "core/strf.h"

namespace core {

struct Logger::State {
  std::mutex mu;
  std::FILE* file = stderr;
  Sink sink;
  bool discard = false;
};

Logger& Logger::instance() {
  static Logger l;
  return l;
}

Logger::State& Logger::state() {
  static State s;
  return s;
}

void Logger::setOutput(std::FILE* f) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file = f;
  s.sink = nullptr;
  s.discard = false;
}

void Logger::setSink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The file stays as it was, so an empty sink sends lines back to it.
  s.sink = std::move(sink);
  s.discard = false;
}

void Logger::discard() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = nullptr;
  s.discard = true;
}

void Logger::write(std::string_view message) {
  State& s = state();
  {
    // Checked early to spare the formatting, and again below because discard() may run while the
    // lock is released.
    std::lock_guard lock(s.mu);
    if (s.discard) return;
  }
  // Milliseconds: a protocol log orders and times the steps of one exchange by them.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = localTime(secs);
  char prefix[40];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S", &tm);
  // The date and time take 19 characters and this adds 5, such as ".042 ", so 24 and the
  // terminator fit in 40.
  std::snprintf(prefix + n, sizeof prefix - n, ".%03d ", static_cast<int>(ms));
  std::string line;
  line.reserve(message.size() + 28);
  line.append(prefix).append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(s.mu);
  if (s.discard) return;
  if (s.sink) {
    // Called with the mutex held, so a sink must not log or change the destination itself.
    s.sink(line);
  } else if (s.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

void Logger::vprintf(const char* fmt, va_list ap) { write(vstrf(fmt, ap)); }

void Logger::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write(vstrf(fmt, ap));
  va_end(ap);
}

void PackageLog::errorf(const char* fmt, ...) {
  if (!errorOn()) return;
  va_list ap;
  va_start(ap, fmt);
  logger().vprintf(fmt, ap);
  va_end(ap);
}

void PackageLog::infof(const char* fmt, ...) {
  if (!infoOn()) return;
  va_list ap;
  va_start(ap, fmt);
  logger().vprintf(fmt, ap);
  va_end(ap);
}

void PackageLog::debugf(const char* fmt, ...) {
  if (!debugOn()) return;
  va_list ap;
  va_start(ap, fmt);
  logger().vprintf(fmt, ap);
  va_end(ap);
}

namespace {

struct packageRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<PackageLog>, std::less<>> logs;
};

packageRegistry& registry() {
  // Built on first use, because packages register from static initialisers in other source files,
  // whose order is not fixed.
  static packageRegistry r;
  return r;
}

}  // namespace

PackageLog& registerPackageLog(std::string_view name) {
  packageRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.logs.find(name);
  // A name registered twice gets the same object; entries are never erased, so the returned
  // reference stays valid.
  if (it == r.logs.end()) it = r.logs.emplace(std::string(name), std::make_unique<PackageLog>()).first;
  return *it->second;
}

std::vector<std::string> logPackages() {
  packageRegistry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, log] : r.logs) out.push_back(name);
  return out;
}

void setLogLevels(int level) {
  packageRegistry& r = registry();
  std::lock_guard lock(r.mu);
  // Packages registered later still start at the error level.
  for (auto& [name, log] : r.logs) log->setLevel(level);
}

std::optional<int> logLevelFromName(std::string_view name) {
  if (name == "silent") return kLogSilent;
  if (name == "error") return kLogError;
  if (name == "info") return kLogInfo;
  if (name == "debug") return kLogDebug;
  return std::nullopt;
}

bool setLogLevelsByName(std::string_view name) {
  const auto level = logLevelFromName(name);
  if (!level) return false;
  setLogLevels(*level);
  return true;
}

}  // namespace core
