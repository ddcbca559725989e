// One MMS PDU in one line of words, for the protocol log: the kind and service, the invoke id,
// the object names, and the result or the error in words. Server text is escaped.
#pragma once

#include <string>

#include "core/bytes.h"
#include "mms/mms_types.h"

namespace mms {

// "read request #5: ICC1/Alder_MW_01", "read response #5: 1 result, all read",
// "confirmed error #9: access: object-non-existent (class 7, code 2)",
// "information report: 12 entries (Transfer_Set_Name, DSConditions_Detected, ICC1/A, …)".
// Octets that do not decode: "undecoded (N octets): <why>".
std::string PDUText(core::ByteView pdu);
std::string PDUText(const MMSPDU& pdu);

}  // namespace mms
