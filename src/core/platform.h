// The few services of the operating system that the layers above need outside sockets and the
// terminal: local time, the log file, the heap's tuning, whether a stream is a terminal, and
// waiting for a request to stop (a signal, or Ctrl-C and console close). platform_posix.cpp and
// platform_win.cpp implement them; the build picks one.
#pragma once

#include <cstdio>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace core {

// The calendar fields of t in the local time zone (thread-safe).
std::tm localTime(std::time_t t);
// The calendar fields of t in UTC (thread-safe).
std::tm utcTime(std::time_t t);

// Opens the file at path for appending (created when missing), readable by its owner only
// (mode 0600 where the system has modes, set on an existing file too: a protocol log holds the
// peer's names and values), not inherited by child processes. Errors read "open <path>: <reason>".
Result<std::FILE*> createLogFile(const std::string& path);

// A file only its owner may read, for evidence that can hold secrets: created with mode 0600
// (where the system has modes), not inherited by child processes, opened for binary writing.
// An existing file is refused with EEXIST unless overwrite, which truncates it and sets its mode
// again. Returns a C runtime file descriptor, or the errno value of the failure.
std::expected<int, int> createPrivateFile(const std::string& path, bool overwrite);
// The permission bits of the file at path (mode & 07777), or nothing where the system keeps no
// such bits (on Windows who may read a file is a matter of its access control list), or the
// errno value of the failure (the file missing, say).
std::expected<std::optional<unsigned>, int> filePermissions(const std::string& path);
// Writes up to size octets; the number written, or -1 with errno set.
long writeFile(int fd, const void* data, size_t size);
// Hands what was written to the disk, as far as the system allows.
void syncFile(int fd);
void closeFile(int fd);

// Keeps freed heap memory for reuse instead of returning it to the system after every burst
// (a high rate of small allocations on the receive thread). Nothing where the heap has no knob.
void keepHeapForReuse();

// The system's text for an error number (errno; on Windows a GetLastError or WSAGetLastError
// code), in UTF-8, without a trailing full stop.
std::string systemErrorText(int code);

// Whether standard error is a terminal (a console).
bool stderrIsTerminal();

// Requests to stop the process: SIGINT and SIGTERM, or Ctrl-C, Ctrl-Break and the console
// closing. Construct it before any thread starts (threads inherit how signals are handled);
// Wait blocks until a request arrives and returns its signal number (on Windows: SIGINT for
// Ctrl-C, SIGTERM for Ctrl-Break, the console closing, logoff and shutdown).
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  int Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
