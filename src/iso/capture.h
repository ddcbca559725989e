// Watching the wire: every whole TPKT a transport connection writes or reads, handed to an
// observer with the instant it passed, and the TCP addresses of the connection it belongs to.
// The evidence writers (packet capture) sit behind TPKTObserver; the transport only calls it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "iso/byte_stream.h"

namespace iso {

enum class TPKTDirection { Sent, Received };

// The two ends of one TCP connection: IPv4 (4 octets) or IPv6 (16 octets) addresses in
// network order, and the ports.
struct LinkAddresses {
  bool v6 = false;
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t localPort = 0, remotePort = 0;
};

// "192.0.2.1:102", "[2001:db8::1]:102": one end of the connection as a log line names it.
std::string addressText(const LinkAddresses& a, bool local);

class TPKTObserver {
 public:
  virtual ~TPKTObserver() = default;
  // A new connection starts (once per TCP connection, before its first TPKT). The addresses
  // are absent when the stream is not a TCP socket.
  virtual void OnOpen(const std::optional<LinkAddresses>& addresses) = 0;
  // One whole TPKT as it crossed the wire. Octets that do not frame as a TPKT (junk before a
  // header) come the same way, so the observed stream stays complete. Called from the reading
  // and the writing threads, one call at a time: each direction in order, and an answer never
  // before the unit it answers (a write is observed before any octets read after it began).
  virtual void OnTPKT(TPKTDirection direction, core::ByteView octets, std::chrono::system_clock::time_point at) = 0;
};

// The local and remote address of a TCP socket stream (from the socket itself), also of one
// layered over a socket (TLS); nothing for other streams.
std::optional<LinkAddresses> streamAddresses(const ByteStream& stream);

// `inner` with every octet read or written shown to `observer` as whole TPKTs. Tells the
// observer about the new connection first.
std::unique_ptr<ByteStream> observedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<TPKTObserver> observer);

}  // namespace iso
