// The MMS client's view of the network: whole encoded MMS PDUs in and out.
#pragma once

#include "core/bytes.h"
#include "core/error.h"

namespace mms {

class TransportSender {
 public:
  virtual ~TransportSender() = default;
  // Blocks until one MMS PDU arrives; may return an empty PDU without error.
  virtual core::Result<core::Bytes> Receive() = 0;
  // Sends one encoded MMS PDU.
  virtual core::Status Send(core::ByteView pdu) = 0;
};

}  // namespace mms
