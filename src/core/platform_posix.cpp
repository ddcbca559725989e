/*
 * Implements the platform services with POSIX calls. The file functions work on plain descriptors
 * and report failures through errno, which is copied before any cleanup call can change it. Stop
 * requests rely on signals being blocked in the constructor and then collected synchronously by
 * Wait, so no signal handler is installed.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "core/strf.h"

namespace core {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

Result<std::FILE*> createLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The mode given to open applies only to a file it creates, so fchmod covers an existing one.
  // Once fdopen succeeds the stream owns the descriptor, and fclose closes it.
  std::FILE* f = fd >= 0 && ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return fail(strf("open %s: %s", path.c_str(), std::strerror(err)));
  }
  return f;
}

std::expected<int, int> createPrivateFile(const std::string& path, bool overwrite) {
  // With O_CREAT, O_EXCL makes open fail with EEXIST if the path exists, with no gap between check
  // and creation.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0600);
  if (fd < 0) return std::unexpected(errno);
  // An overwritten file keeps its old mode otherwise.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::expected<std::optional<unsigned>, int> filePermissions(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

long writeFile(int fd, const void* data, size_t size) { return static_cast<long>(::write(fd, data, size)); }

// Skips metadata not needed to read the data back, such as the modification time.
void syncFile(int fd) { ::fdatasync(fd); }

void closeFile(int fd) { ::close(fd); }

void keepHeapForReuse() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  // Free memory at the top of the heap is kept up to 256 MiB, and blocks below 32 MiB come from
  // the heap instead of mappings that are unmapped when freed.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

std::string systemErrorText(int code) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf); the XSI one fills buf.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return std::string(r);
  } else {
    return r == 0 ? std::string(buf) : strf("errno %d", code);
  }
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

struct StopRequests::Impl {
  sigset_t set;
};

StopRequests::StopRequests() : impl_(std::make_unique<Impl>()) {
  // SIGINT and SIGTERM are taken by sigwait in Wait; every thread started later inherits the
  // blocked mask, so none of them is interrupted by these signals.
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // A signal arriving before Wait is called stays pending, so it is not lost.
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
}

StopRequests::~StopRequests() = default;

int StopRequests::Wait() {
  int sig = 0;
  sigwait(&impl_->set, &sig);
  return sig;
}

}  // namespace core
