// The TCP socket layer: every call that depends on the operating system lives behind this
// header (a Windows build replaces socket.cpp and nothing else). It knows byte streams, not
// TPDUs: the transport's use of it is in iso/tcp.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "iso/byte_stream.h"

namespace iso {

// A connected TCP socket as a ByteStream. Takes ownership of fd; the descriptor is released by
// the destructor, never by shutdown, so a reader woken by shutdown cannot hit a reused one.
std::unique_ptr<ByteStream> socketStream(int fd);

// Opens a TCP connection to host (a name or an address literal, IPv6 without brackets) and
// port, trying every address the resolver returns. Errors read
// "dial tcp <dialAddress>: <reason>". A stop requested on `stop` ends a connect in progress at
// once with "dial tcp <dialAddress>: connect cancelled" (kind Closed); without a stop the
// connect waits as long as the system lets it.
core::Result<std::unique_ptr<ByteStream>> dialTCP(const std::string& host, int port, std::stop_token stop = {});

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
