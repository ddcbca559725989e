// The byte stream under a transport connection, and the address text of a TCP peer. Nothing
// here touches the operating system: the socket (iso/socket.h) implements ByteStream, the
// transport (iso/transport.h) reads and writes through it, and neither includes the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace iso {

// A TCP socket in the product (iso/socket.h), an in-memory scripted stream in tests. The
// connection that reads and writes through it owns it.
//
// Contract:
// - read blocks until at least one octet is available and returns how many it copied
//   (never 0 for a non-empty destination). A clean end of stream is an error of kind
//   EndOfInput ("EOF"); a passed read deadline one of kind Timeout ("i/o timeout"); a read
//   after or woken by shutdown one of kind Closed.
// - write writes every octet or fails.
// - setReadDeadline bounds every read that follows (an absolute instant) until
//   clearReadDeadline; it reports whether the deadline took effect.
// - shutdown may be called from any thread, more than once; it wakes a blocked read or write,
//   which then fail. Releasing the underlying resource waits for the destructor, so a reader
//   woken by shutdown never touches a released descriptor.
// - finish ends the stream's own protocol with the peer before a shutdown (a TLS stream sends
//   its close_notify; nothing for a plain socket). It writes like write and waits for no
//   answer; the writing side calls it when it has nothing more to send.
// - lower names the stream a layered one reads and writes through (TLS over the socket), so
//   that the socket's addresses can be found under it; null for a stream at the bottom.
// - waitReadable (optional) waits until a read would not block, or the stream was shut down
//   (the read then fails): Ready. It gives up at the deadline or when interruptWait is called
//   from another thread: Idle (an interrupt with nobody waiting cuts the next wait short).
//   A stream that cannot wait this way answers Unsupported at once.
// - readWithin (optional, readsWithin true) is a read whose wait ends at `deadline`, the wait
//   and the read in one step: it returns 0 when the deadline passed, or earlier when a slice of
//   the wait (a fraction of a second) passed with nothing arrived, so the caller can look at
//   what else it waits for. interruptWait does not cut it short; shutdown does, as for read.

enum class Readiness { Ready, Idle, Unsupported };

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual core::Result<Readiness> waitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
    return Readiness::Unsupported;
  }
  virtual void interruptWait() {}
  virtual bool readsWithin() const { return false; }
  virtual core::Result<size_t> readWithin(std::span<std::uint8_t> dest,
                                          std::chrono::steady_clock::time_point deadline) {
    (void)dest;
    (void)deadline;
    return core::fail("readWithin is not supported");
  }
  virtual core::Result<size_t> read(std::span<std::uint8_t> dest) = 0;
  virtual core::Status write(core::ByteView data) = 0;
  virtual bool setReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void clearReadDeadline() = 0;
  virtual void shutdown() = 0;
  virtual void finish() {}
  virtual const ByteStream* lower() const { return nullptr; }
};

// The address text Dial connects to: "[host]:port" when the host is an IPv6 literal (contains
// a ':'), else "host:port". A host already in brackets is not bracketed twice.
std::string dialAddress(const std::string& host, int port);

// The host without the brackets of "[::1]" (the resolver wants the bare literal).
std::string unbracketHost(const std::string& host);

}  // namespace iso
