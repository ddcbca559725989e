// The TCP socket layer: every call that depends on the operating system lives behind this
// header (a Windows build replaces socket.cpp and nothing else).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "iso/transport.h"

namespace iso {

// A connected TCP socket as a ByteStream. Takes ownership of fd; the descriptor is released by
// the destructor, never by shutdown, so a reader woken by shutdown cannot hit a reused one.
std::unique_ptr<ByteStream> socketStream(int fd);

// Opens a TCP connection to host (a name or an address literal, IPv6 without brackets) and
// port, trying every address the resolver returns. Errors read
// "dial tcp <dialAddress>: <reason>".
core::Result<std::unique_ptr<ByteStream>> dialTCP(const std::string& host, int port);

// A listening TCP socket whose accept can be woken from another thread.
class ListenSocket {
 public:
  // port 0 picks a free one; an empty host listens on every local address.
  static core::Result<std::unique_ptr<ListenSocket>> listen(const std::string& host, int port);
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  int port() const { return port_; }
  // Waits for the next connection. After (or woken by) close: an error of kind Closed.
  core::Result<std::unique_ptr<ByteStream>> accept();
  // Stops listening and wakes a blocked accept; safe from any thread, idempotent.
  void close();

 private:
  ListenSocket(int fd, int wakeRead, int wakeWrite, int port);
  int fd_;
  int wakeRead_, wakeWrite_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace iso
