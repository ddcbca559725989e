// The information report that fuzz octets decode to, for the targets that read reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mms/codec.h"

namespace fuzzing {

// The octets decoded as an MMS PDU, when that is an information report with its list of
// variables; nothing otherwise.
inline std::optional<mms::InformationReport> informationReport(const std::uint8_t* data, std::size_t size) {
  auto pdu = mms::DecodeMMSPDU(core::ByteView(data, size));
  if (!pdu) return std::nullopt;
  auto* un = std::get_if<mms::UnconfirmedPDU>(&*pdu);
  if (un == nullptr || !un->Service || !un->Service->InformationReport ||
      !un->Service->InformationReport->VariableAccessSpecification)
    return std::nullopt;
  return std::move(*un->Service->InformationReport);
}

}  // namespace fuzzing
