// The MMS client's view of the network: whole encoded MMS PDUs in and out.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"

namespace mms {

// What WaitReadable found.
enum class Arrival {
  Ready,        // Receive would start at once (a PDU, or the error that ends the link)
  Idle,         // the deadline passed, or InterruptWait cut the wait short
  Unsupported,  // this transport cannot wait without reading: only a blocking Receive works
};

class TransportSender {
 public:
  virtual ~TransportSender() = default;
  // Blocks until one MMS PDU arrives; may return an empty PDU without error.
  virtual core::Result<core::Bytes> Receive() = 0;
  // The same into `buffer`, which the caller keeps from one PDU to the next so that its
  // storage is reused: the PDU is returned as a view into it, valid until buffer changes.
  virtual core::Result<core::ByteView> ReceiveInto(core::Bytes& buffer) {
    auto pdu = Receive();
    if (!pdu) return core::fail(pdu.error());
    buffer = std::move(*pdu);
    return core::ByteView(buffer);
  }
  // Waits (up to deadline when given) until Receive would not block before a PDU starts. A
  // wait the caller may cut short from another thread with InterruptWait; one reader at a
  // time, like Receive.
  virtual core::Result<Arrival> WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
    return Arrival::Unsupported;
  }
  virtual void InterruptWait() {}
  // WaitReadable for a reader that receives right after it: it may read the PDU's first octets
  // already, and InterruptWait need not cut it short (an arrival, the deadline and a
  // disconnect do; it may also end Idle after a slice of its own, a fraction of a second).
  virtual core::Result<Arrival> ReadAhead(std::chrono::steady_clock::time_point deadline) {
    return WaitReadable(deadline);
  }
  // Sends one encoded MMS PDU.
  virtual core::Status Send(core::ByteView pdu) = 0;
};

}  // namespace mms
