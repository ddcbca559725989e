// Playing back the information reports of a session record (trelvik -record): each report
// line's PDU octets and its time, so a connection can send them again with their original
// spacing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace sim {

struct ReplayReport {
  std::chrono::microseconds offset{0};  // after the first report of the record
  core::Bytes pdu;                      // the whole MMS PDU as it was received
};

// The received reports of a record, in file order. Lines that are not received reports are
// skipped; a report line whose time or octets do not read is an error with its line number.
// Errors: "open PATH: REASON", "PATH:LINE: ...", "PATH: no information reports".
core::Result<std::vector<ReplayReport>> LoadReplay(const std::string& path);

// Microseconds since the epoch of "2026-12-16T18:52:01.123456Z" (1 to 9 fraction digits, or
// none; "Z" or a "+hh:mm"/"-hh:mm" offset).
core::Result<std::chrono::sys_time<std::chrono::microseconds>> ParseRFC3339(std::string_view text);

}  // namespace sim
