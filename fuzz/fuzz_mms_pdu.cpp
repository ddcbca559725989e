// deps: mms core
// Any octets as an MMS PDU: decoding must end in a record or an error, never a crash, and a
// decoded PDU must encode again.
#include <cstddef>
#include <cstdint>

#include "mms/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pdu = mms::DecodeMMSPDU(core::ByteView(data, size));
  if (pdu.has_value()) {
    (void)mms::EncodeMMSPDU(*pdu);
  }
  return 0;
}
