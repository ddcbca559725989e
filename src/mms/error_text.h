// MMS failures in words: the service error classes and codes, data access errors and reject
// reasons by their ISO 9506 names, each with its numbers in brackets so nothing is lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mms {

// "access: object-access-unsupported (class 7, code 1)"; a class or code without a name keeps
// its number alone: "class 42, code 3".
std::string ServiceErrorText(int errorClass, int errorCode);

// The reason in the fewest words when `errorText` holds a service error as the MMS client words
// it ("… MMS error: access: object-access-unsupported (class 7, code 1)" gives
// "object-access-unsupported"; a code without a name keeps ServiceErrorText's words); none for
// any other failure (a reject, a time-out, a lost connection).
std::optional<std::string> ServiceErrorReason(std::string_view errorText);

// "object-non-existent (10)"; an unknown code: "data access error 99".
std::string DataAccessErrorText(int code);

// What a reject PDU says: "confirmed-request: unrecognized-service (reject 1, reason 1)".
// rejectType is the number of the rejected kind (1 confirmed request … 11 conclude error,
// 5 pdu-error).
std::string RejectText(int rejectType, int reason);

}  // namespace mms
