// Information messages: the free-text messages a server sends once a client has enabled them by
// writing its IM_Transfer_Set. Each comes as an MMS InformationReport of two named variables, the
// header Info_Mess_Header {InfoReference, LocalReference, MessageId, Size} (Integer32 each) and
// the body, a variable whose name begins with Info_Buff (an octet or visible string of Size
// octets); both named in a domain (the bilateral table's) or in the VMD.
//
// Everything here is pure and may run on any thread; the client's side (enable, disable, the
// callback) is in client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mms/mms_types.h"

namespace tase2 {

inline constexpr std::string_view kIMTransferSet = "IM_Transfer_Set";
inline constexpr std::string_view kInfoMessHeader = "Info_Mess_Header";
inline constexpr std::string_view kInfoBuffPrefix = "Info_Buff";
// The header's components, in order.
inline constexpr std::string_view kInfoMessHeaderComponents[] = {"InfoReference", "LocalReference", "MessageId",
                                                                 "Size"};

struct InfoMessage {
  std::chrono::system_clock::time_point Received;  // this client's clock when it arrived
  std::string Domain;                              // the header's domain; empty for VMD scope
  std::int32_t InfoReference = 0;
  std::int32_t LocalReference = 0;
  std::int32_t MessageId = 0;
  std::int32_t Size = 0;
  std::string Text;  // the body's Size octets, as sent (any octets: escape before showing)
  friend bool operator==(const InfoMessage&, const InfoMessage&) = default;
};

// Whether a report is an information message: it names Info_Mess_Header or an Info_Buff
// variable and carries no transfer set header (Transfer_Set_Name). Anything else is a transfer
// set's report. Only compares names.
bool IsInfoMessageReport(std::span<const mms::VariableSpec> vars);

// Reads a report IsInfoMessageReport took as a message. Never fails on shape by crashing: a
// missing or doubled header, a header that is not four Integer32 components, a body that is no
// string, or a Size that disagrees with the body all give an error saying which. A body longer
// than Size is taken when the rest is only NUL octets (a fixed-size buffer filled up).
core::Result<InfoMessage> DecodeInfoMessage(std::span<const mms::VariableSpec> vars,
                                            std::span<const mms::AccessResult> results,
                                            std::chrono::system_clock::time_point received);

// Called on the MMS receive thread with each information message, or with why one could not be
// read. The next PDU is read only after it returns.
using InfoMessageCallback = std::function<void(const core::Result<InfoMessage>& message)>;

// The value that switches IM_Transfer_Set on or off, shaped after its type description: a
// Boolean; for a structure with a Status component, the structure with Status set and the other
// components as `current` holds them (by name or position). Nothing when the type is a
// structure without Status, or the other components cannot be filled from `current`.
std::optional<mms::DataValue> IMTransferSetValue(const mms::TypeSpecification* type, const mms::DataValue* current,
                                                 bool enable);

}  // namespace tase2
