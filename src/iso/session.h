// The session protocol subset of the association (version 2, kernel and duplex units): the
// CONNECT and ACCEPT SPDUs that open it, the two-SPDU prefix of every data PDU, and the
// REFUSE/ABORT SPDUs a peer may answer with. Every SPDU travels as one whole TSDU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace iso {

// SPDU identifiers used here.
inline constexpr std::uint8_t kSIGiveTokens = 0x01;  // shares its code with DATA TRANSFER
inline constexpr std::uint8_t kSIDataTransfer = 0x01;
inline constexpr std::uint8_t kSINotFinished = 0x08;
inline constexpr std::uint8_t kSIFinish = 0x09;
inline constexpr std::uint8_t kSIDisconnect = 0x0A;
inline constexpr std::uint8_t kSIRefuse = 0x0C;
inline constexpr std::uint8_t kSIConnect = 0x0D;
inline constexpr std::uint8_t kSIAccept = 0x0E;
inline constexpr std::uint8_t kSIAbort = 0x19;

// Parameter codes.
inline constexpr std::uint8_t kPGIConnectAcceptItem = 0x05;
inline constexpr std::uint8_t kPIProtocolOptions = 0x13;
inline constexpr std::uint8_t kPISessionUserRequirements = 0x14;
inline constexpr std::uint8_t kPIVersionNumber = 0x16;
inline constexpr std::uint8_t kPICallingSSel = 0x33;
inline constexpr std::uint8_t kPICalledSSel = 0x34;
inline constexpr std::uint8_t kPIRespondingSSel = 0x34;  // same code in an ACCEPT
inline constexpr std::uint8_t kPIReasonCode = 0x32;
inline constexpr std::uint8_t kPITransportDisconnect = 0x11;
inline constexpr std::uint8_t kPGIUserData = 0xC1;
inline constexpr std::uint8_t kPGIExtendedUserData = 0xC2;

// GIVE TOKENS and DATA TRANSFER, both with no parameters: the front of every data TSDU.
inline constexpr std::array<std::uint8_t, 4> kDataSPDUPrefix = {0x01, 0x00, 0x01, 0x00};

// Largest value a session length field carries (three-octet form 0xFF hi lo).
inline constexpr std::size_t kMaxSessionLength = 65535;

// The name of an SPDU identifier for messages, e.g. "REFUSE (RF)"; "<unknown SPDU type>" for
// codes without one.
std::string_view SPDUTypeString(std::uint8_t si);
// A REFUSE SPDU's reason code in words: "session selector unknown (REFUSE reason 129)".
std::string RefuseReasonText(int reason);

// Appends a session length: one octet up to 254, else 0xFF and two octets.
void appendSessionLength(core::Bytes& out, std::size_t n);
// Reads a session length in either form.
core::Result<std::size_t> readSessionLength(core::Cursor& c);

// The CONNECT SPDU carrying userData (the CP PPDU). Empty selectors are sent as 00 01.
// Lengths above 254 use the three-octet form, so a long request is never cut.
core::Bytes wrapSPDUConnect(core::ByteView userData, core::ByteView sSelLocal, core::ByteView sSelRemote);

// Checks the answer to the CONNECT: it must be an ACCEPT, and an AARE in its user data must
// not carry a non-zero result. Errors: "the peer's session refused the connection: %s" (the
// REFUSE's reason in words), "expected ACCEPT (0x0e), got %s", "association rejected by peer: %s"
// (the AARE's result and diagnostic in words),
// "ACCEPT cut short: LI %zu, %zu octets present", or the end-of-input error of an ACCEPT that
// ends inside a parameter header. Lengths may use the one- or three-octet form.
core::Status parseSPDUAccept(core::Cursor& c);
// The same, and what the server agreed to at initiate when the ACCEPT carries it.
struct InitiateResult;
core::Status parseSPDUAccept(core::Cursor& c, std::optional<InitiateResult>& initiate);

// Consumes the data-phase prefix (GIVE TOKENS, DATA TRANSFER) and leaves the cursor at the
// presentation user data. Called for TSDUs starting with 0x01 or 0x19. Errors:
// "received an ABORT SPDU", "SPDU syntax: expected length 0, got %d",
// "SPDU syntax: expected Data Transfer (1), got %s (%d)", or the end-of-input error.
core::Status decodeSessionLayer(core::Cursor& c);

// ---- Release ------------------------------------------------------------------------------
//
// The orderly end of a session: FINISH from the side that releases, answered by DISCONNECT (the
// release agreed) or NOT FINISHED (refused); each carries the presentation user data of the
// ACSE release (RLRQ in the FINISH, RLRE in the DISCONNECT). Either side may ABORT instead.

// The FINISH SPDU carrying userData; no Transport Disconnect parameter (the transport
// connection is released afterwards).
core::Bytes buildSPDUFinish(core::ByteView userData);
// The DISCONNECT SPDU carrying userData (none when empty).
core::Bytes buildSPDUDisconnect(core::ByteView userData);

// True for the identifiers receiveTSDU reports as a release SPDU: FINISH, DISCONNECT,
// NOT FINISHED and ABORT.
bool isReleaseSPDU(std::uint8_t si);

// A FINISH, DISCONNECT, NOT FINISHED or ABORT as received.
struct ReleaseSPDU {
  std::uint8_t si = 0;
  std::optional<core::Bytes> userData;  // the User Data parameter, when the SPDU has one
};
// Reads one of those SPDUs; parameters it does not use are skipped. Errors: "expected a
// release SPDU, got %s", "%s cut short: LI %zu, %zu octets present", or the end-of-input error
// of a parameter header cut short.
core::Result<ReleaseSPDU> parseReleaseSPDU(core::ByteView tsdu);

// ---- Responder side --------------------------------------------------------------------

struct ConnectSPDU {
  core::Bytes callingSSel, calledSSel;
  std::uint16_t userRequirements = 0;  // 0 when absent
  std::uint8_t versions = 0;           // version-number bit mask, 0 when absent
  core::Bytes userData;                // User Data or Extended User Data
};

// Reads a CONNECT SPDU. Errors: "expected CONNECT (0x0d), got %s", "CONNECT without user data",
// or the end-of-input error of one cut short.
core::Result<ConnectSPDU> parseSPDUConnect(core::ByteView tsdu);
// An ACCEPT answering a CONNECT: version 2, duplex, the responding selector, the user data.
core::Bytes buildSPDUAccept(core::ByteView userData, core::ByteView respondingSSel);
// A REFUSE with reason "rejection by the called user" and no user data.
core::Bytes buildSPDURefuse();
// An ABORT with transport-disconnect "released, user abort".
core::Bytes buildSPDUAbort();

}  // namespace iso
