// The octets of the simulator's malformed fault: hostile units written by hand in place of the
// CC, the ACCEPT, an answer or an information report. The CC and ACCEPT shapes are whole TPKTs
// and session units; answers and reports are MMS PDUs that go out through the normal
// session/presentation/transport path. The hostile parts never go through the MMS encoder (only
// the values a report keeps unchanged do): the point is octets that encoder would never write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "mms/mms_types.h"
#include "sim/options.h"

namespace sim::malformed {

// Octets of nested data in the "deep" shape: about ten thousand levels, one TPDU.
inline constexpr std::size_t kDeepSize = 60000;
// Octets of text in the "longtext" shape.
inline constexpr std::size_t kLongTextSize = std::size_t{1} << 20;
// The length the "overlen" shape declares.
inline constexpr std::uint32_t kOverLength = 0x7FFFFFF0;

// The TPKT sent instead of the CC (shapes at FaultPoint::CR).
core::Bytes ConnectionConfirm(const Fault& f, std::uint16_t localRef);

// The TSDU sent instead of the ACCEPT (shapes at FaultPoint::Connect).
core::Bytes Accept(MalformedShape s);
// Whether a peer may take that TSDU as an acceptance, so the simulator serves on after it.
bool AcceptMayOpen(MalformedShape s);

// The MMS PDU sent instead of the answer to req (data shapes as a Read answer; "longtext" as a
// name list page when req lists names). SamePage is not built here (see NameListAnswer).
core::Bytes Answer(MalformedShape s, const mms::ConfirmedRequestPDU& req);
// A GetNameList answer carrying names, with the more-follows flag as given.
core::Bytes NameListAnswer(std::uint32_t id, const std::vector<std::string>& names, bool moreFollows);

// The MMS PDU sent instead of report r: its names and header entries as they are, the data
// members' values replaced by the shape's.
core::Bytes Report(MalformedShape s, const mms::InformationReport& r);

// A Read answer carrying these access results as they are.
core::Bytes ReadAnswer(std::uint32_t id, const std::vector<core::Bytes>& results);

// Constructed elements (structures unless another tag is given) nested depth-first, each the
// only element of the one around it, filling exactly n octets, n >= 2.
core::Bytes NestedData(std::size_t n, std::uint8_t tag = 0xA2);
// Text of n octets mixing printable runs with terminal escapes and other control characters.
std::string HostileText(std::size_t n);

}  // namespace sim::malformed
