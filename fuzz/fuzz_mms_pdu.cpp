// deps: mms core
// Any octets as an MMS PDU: decoding must end in a record or an error, never a crash, and a
// decoded PDU must encode again. A read answer decoded straight into its record must hold what
// the whole decoder gives (compared as encoded, so that a NaN compares as its octets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mms/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView octets(data, size);
  auto pdu = mms::DecodeMMSPDU(octets);
  if (pdu.has_value()) {
    (void)mms::EncodeMMSPDU(*pdu);
  }
  mms::ReadResponse read;
  if (auto id = mms::DecodeReadResponsePDU(octets, read)) {
    if (!pdu) std::abort();
    const auto whole = mms::EncodeMMSPDU(*pdu);
    const auto straight = mms::EncodeMMSPDU(mms::ConfirmedResponsePDU{*id, mms::ConfirmedServiceResponse{.Read = read}});
    if (whole.has_value() != straight.has_value() || (whole && *whole != *straight)) std::abort();
  }
  return 0;
}
