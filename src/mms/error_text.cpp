/*
 * Turns numeric MMS failure codes into readable text by looking them up in constant tables, where
 * a name's position is its code. Service errors and rejects take two steps, first the class or
 * kind and then the code within its own table, while data access errors need one. Both steps end
 * in an empty name when nothing is known, and the text then falls back to the bare numbers.
 * ServiceErrorReason works the other way and cuts the reason out of finished text, so it depends
 * on the exact punctuation ServiceErrorText produces.
 */
#include "mms/error_text.h"

#include <array>
#include <span>
#include <string_view>

#include "core/strf.h"

namespace mms {

namespace {

using Names = std::span<const std::string_view>;

// In this table and those below, the order is the data: inserting or moving a name changes the
// meaning of every code after it.
constexpr std::string_view kVmdState[] = {"other", "vmd-state-conflict", "vmd-operational-problem",
                                          "domain-transfer-problem", "state-machine-id-invalid"};
constexpr std::string_view kAppRef[] = {"other", "application-unreachable", "connection-lost",
                                        "application-reference-invalid", "context-unsupported"};
constexpr std::string_view kDefinition[] = {"other",          "object-undefined", "invalid-address",
                                            "type-unsupported", "type-inconsistent", "object-exists",
                                            "object-attribute-inconsistent"};
constexpr std::string_view kResource[] = {"other", "memory-unavailable", "processor-resource-unavailable",
                                          "mass-storage-unavailable", "capability-unavailable",
                                          "capability-unknown"};
constexpr std::string_view kService[] = {"other", "primitives-out-of-sequence", "object-state-conflict",
                                         "pdu-size", "continuation-invalid", "object-constraint-conflict"};
constexpr std::string_view kPreempt[] = {"other", "timeout", "deadlock", "cancel"};
constexpr std::string_view kTimeRes[] = {"other", "unsupportable-time-resolution"};
// These codes belong to the service error class "access" and differ from kDataAccessNames:
// "object-non-existent" is 2 here but 10 there.
constexpr std::string_view kAccess[] = {"other", "object-access-unsupported", "object-non-existent",
                                        "object-access-denied", "object-invalidated"};
constexpr std::string_view kInitiate[] = {"other",
                                          "version-incompatible",
                                          "max-segment-insufficient",
                                          "max-services-outstanding-calling-insufficient",
                                          "max-services-outstanding-called-insufficient",
                                          "service-CBB-insufficient",
                                          "parameter-CBB-insufficient",
                                          "nesting-level-insufficient"};
constexpr std::string_view kConclude[] = {"other", "further-communication-required"};
constexpr std::string_view kCancel[] = {"other", "invoke-id-unknown", "cancel-not-possible"};
constexpr std::string_view kFile[] = {"other",
                                      "filename-ambiguous",
                                      "file-busy",
                                      "filename-syntax-error",
                                      "content-type-invalid",
                                      "position-invalid",
                                      "file-access-denied",
                                      "file-non-existent",
                                      "duplicate-filename",
                                      "insufficient-space-in-filestore"};

// Pairs a class name with a view of its code table. The view owns nothing, so the table must
// outlive it, as the constants above do.
struct ErrorClass {
  std::string_view name;
  Names codes;
};
// The position is the class number: "access" is entry 7 and "conclude" entry 9, so the client's
// ConcludeErrorPDU{9, 1} reads "conclude: further-communication-required". "others" has no code
// table, so its codes show as numbers only.
constexpr ErrorClass kClasses[] = {
    {"vmd-state", kVmdState},   {"application-reference", kAppRef}, {"definition", kDefinition},
    {"resource", kResource},    {"service", kService},              {"service-preempt", kPreempt},
    {"time-resolution", kTimeRes}, {"access", kAccess},             {"initiate", kInitiate},
    {"conclude", kConclude},    {"cancel", kCancel},                {"file", kFile},
    {"others", {}},
};

constexpr std::string_view kDataAccessNames[] = {
    "object-invalidated",      "hardware-fault",   "temporarily-unavailable", "object-access-denied",
    "object-undefined",        "invalid-address",  "type-unsupported",        "type-inconsistent",
    "object-attribute-inconsistent", "object-access-unsupported", "object-non-existent", "object-value-invalid"};

// The empty string at 7 holds the place of a reason without a name, which keeps
// "max-recursion-exceeded" at 8. The same reason can have another number in another table:
// "value-out-of-range" is 9 here, 6 for a response and 4 for an error.
constexpr std::string_view kRejConfReq[] = {"other",           "unrecognized-service", "unrecognized-modifier",
                                            "invalid-invokeID", "invalid-argument",    "invalid-modifier",
                                            "max-serv-outstanding-exceeded", "",        "max-recursion-exceeded",
                                            "value-out-of-range"};
constexpr std::string_view kRejConfResp[] = {"other",         "unrecognized-service", "invalid-invokeID",
                                             "invalid-result", "",                    "max-recursion-exceeded",
                                             "value-out-of-range"};
constexpr std::string_view kRejConfErr[] = {"other", "unrecognized-service", "invalid-invokeID",
                                            "invalid-serviceError", "value-out-of-range"};
constexpr std::string_view kRejUnconf[] = {"other", "unrecognized-service", "invalid-argument",
                                           "max-recursion-exceeded", "value-out-of-range"};
// Has no "other" entry, so reason 0 is already "unknown-pdu-type".
constexpr std::string_view kRejPdu[] = {"unknown-pdu-type", "invalid-pdu", "illegal-acse-mapping"};
constexpr std::string_view kRejCancelReq[] = {"other", "invalid-invokeID"};
constexpr std::string_view kRejCancelResp[] = {"other", "invalid-invokeID"};
constexpr std::string_view kRejCancelErr[] = {"other", "invalid-invokeID", "invalid-serviceError",
                                              "value-out-of-range"};
constexpr std::string_view kRejConcludeReq[] = {"other", "invalid-argument"};
constexpr std::string_view kRejConcludeResp[] = {"other", "invalid-result"};
constexpr std::string_view kRejConcludeErr[] = {"other", "invalid-serviceError", "value-out-of-range"};

// The counterpart of ErrorClass for rejects: a kind of PDU and the reasons that apply to it.
struct RejectKind {
  std::string_view name;
  Names reasons;
};
// Indexed by the reject reason's tag number; 0 is not used.
constexpr RejectKind kRejects[] = {
    {"", {}},
    {"confirmed-request", kRejConfReq},
    {"confirmed-response", kRejConfResp},
    {"confirmed-error", kRejConfErr},
    {"unconfirmed", kRejUnconf},
    {"pdu-error", kRejPdu},
    {"cancel-request", kRejCancelReq},
    {"cancel-response", kRejCancelResp},
    {"cancel-error", kRejCancelErr},
    {"conclude-request", kRejConcludeReq},
    {"conclude-response", kRejConcludeResp},
    {"conclude-error", kRejConcludeErr},
};

// Gives an empty view both for an index outside the table and for a blank entry, so callers need
// one test for "no name". An empty table has no name for any index.
std::string_view nameAt(Names names, int i) {
  if (i < 0 || static_cast<size_t>(i) >= names.size()) return {};
  return names[static_cast<size_t>(i)];
}

// Makes a terminated copy for %s, since a string_view does not promise a terminator. The temporary
// lives until the end of the full expression, long enough for the strf call.
std::string text(std::string_view sv) { return std::string(sv); }

}  // namespace

std::string ServiceErrorText(int errorClass, int errorCode) {
  // The range check must come before kClasses is indexed, as the class number may come straight
  // from the server's answer.
  if (errorClass < 0 || static_cast<size_t>(errorClass) >= std::size(kClasses)) {
    return core::strf("class %d, code %d", errorClass, errorCode);
  }
  const ErrorClass& c = kClasses[errorClass];
  const std::string_view code = nameAt(c.codes, errorCode);
  // A known class with an unknown code keeps the class name: (7, 9) gives "access (class 7, code
  // 9)".
  if (code.empty()) return core::strf("%s (class %d, code %d)", text(c.name).c_str(), errorClass, errorCode);
  return core::strf("%s: %s (class %d, code %d)", text(c.name).c_str(), text(code).c_str(), errorClass, errorCode);
}

std::optional<std::string> ServiceErrorReason(std::string_view errorText) {
  // The MMS client words a confirmed error as "MMS error: " and ServiceErrorText; a wrapped
  // error ends with its cause's text.
  constexpr std::string_view kMarker = "MMS error: ";
  // The last marker is the one wanted, because a wrapped error puts its cause at the end.
  const auto at = errorText.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = errorText.substr(at + kMarker.size());
  const auto colon = rest.find(": ");
  const auto numbers = rest.rfind(" (class ");
  // Both separators must be present and in this order. "access (class 7, code 9)" has no ": ", so
  // it is returned whole below.
  if (colon != std::string_view::npos && numbers != std::string_view::npos && colon < numbers) {
    // For "access: object-access-unsupported (class 7, code 1)" colon is 6 and numbers is 33, so
    // 25 characters are taken from position 8.
    return std::string(rest.substr(colon + 2, numbers - colon - 2));
  }
  return std::string(rest);
}

std::string DataAccessErrorText(int code) {
  const std::string_view name = nameAt(kDataAccessNames, code);
  if (name.empty()) return core::strf("data access error %d", code);
  return core::strf("%s (%d)", text(name).c_str(), code);
}

std::string RejectText(int rejectType, int reason) {
  // Type 0 and types past the table give an empty kind. The valid range is 1 to 11.
  const std::string_view kind =
      rejectType > 0 && static_cast<size_t>(rejectType) < std::size(kRejects) ? kRejects[rejectType].name : "";
  // A kind that is not empty proves rejectType is in range, so the table is indexed only then.
  const std::string_view why = kind.empty() ? std::string_view() : nameAt(kRejects[rejectType].reasons, reason);
  if (kind.empty()) return core::strf("reject %d, reason %d", rejectType, reason);
  // Reached for a blank entry as well as a reason past the table: (1, 7) gives "confirmed-request
  // (reject 1, reason 7)".
  if (why.empty()) return core::strf("%s (reject %d, reason %d)", text(kind).c_str(), rejectType, reason);
  return core::strf("%s: %s (reject %d, reason %d)", text(kind).c_str(), text(why).c_str(), rejectType, reason);
}

}  // namespace mms
