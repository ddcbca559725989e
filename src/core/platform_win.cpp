#include "core/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "core/strf.h"

namespace core {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The one place a console control event is waited for; the handler runs on a thread of its own.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  int sig = 0;
};
StopState& stopState() {
  static StopState s;
  return s;
}

BOOL WINAPI onConsoleControl(DWORD type) {
  StopState& s = stopState();
  {
    std::lock_guard lock(s.mu);
    if (s.sig == 0) s.sig = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
  }
  s.cv.notify_all();
  // For the console closing, logoff and shutdown the system ends the process once the handler
  // returns; give the waiting thread time to stop cleanly first.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(2000);
  return TRUE;
}

}  // namespace

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

Result<std::FILE*> createLogFile(const std::string& path) {
  // "N": the handle is not inherited by child processes.
  std::FILE* f = ::_wfopen(widen(path).c_str(), L"aN");
  if (f == nullptr) return fail(strf("open %s: %s", path.c_str(), std::strerror(errno)));
  return f;
}

std::expected<int, int> createPrivateFile(const std::string& path, bool overwrite) {
  // Windows has no mode bits beyond read-only: the file takes the folder's access rules.
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (overwrite ? _O_TRUNC : _O_EXCL);
  const int fd = ::_wopen(widen(path).c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::optional<unsigned>, int> filePermissions(const std::string& path) {
  // The C runtime makes up mode bits from the read-only attribute (0666 or 0444): they say
  // nothing about who else may read the file, so only whether it is there counts.
  struct _stat64 st{};
  if (::_wstat64(widen(path).c_str(), &st) != 0) return std::unexpected(errno);
  return std::nullopt;
}

long writeFile(int fd, const void* data, size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}

void syncFile(int fd) { ::_commit(fd); }

void closeFile(int fd) { ::_close(fd); }

void keepHeapForReuse() {}

std::string systemErrorText(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (text.empty()) text = strf("error %d", code);
  return text;
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

struct StopRequests::Impl {};

StopRequests::StopRequests() : impl_(std::make_unique<Impl>()) {
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() { ::SetConsoleCtrlHandler(onConsoleControl, FALSE); }

int StopRequests::Wait() {
  StopState& s = stopState();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.sig != 0; });
  return s.sig;
}

}  // namespace core
