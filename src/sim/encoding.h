// Small pieces the simulator writes PDUs with by hand, back to front, where it skips building
// records (reports from kept octets, the usual read's answer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1ber/ber.h"
#include "sim/model.h"

namespace sim {

// The access result of a variable without a value: DataAccessError object-non-existent.
static_assert(codes::kObjectNonExistent > 0 && codes::kObjectNonExistent < 0x80);
inline constexpr std::uint8_t kNonExistentResult[] = {0x80, 0x01, static_cast<std::uint8_t>(codes::kObjectNonExistent)};
// The same with object-access-denied (Next_DSTransfer_Set with no slot free).
inline constexpr std::uint8_t kAccessDeniedResult[] = {0x80, 0x01, static_cast<std::uint8_t>(codes::kObjectAccessDenied)};

// Closes the element whose content was written since the stream held `mark` octets.
inline void closeElement(asn1ber::ReverseByteArrayOutputStream& os, std::size_t mark, std::uint8_t tag) {
  asn1ber::EncodeLength(os, static_cast<std::int64_t>(os.size() - mark));
  os.Write(tag);
}

}  // namespace sim
