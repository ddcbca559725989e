// Presentation (CP/CPA, fully-encoded user data), ACSE (AARQ/AARE) and the MMS initiate PDUs
// that open an association, plus the small TLV reader and writer they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace iso {

// Arcs of an object identifier (AP titles are carried in this form).
using OIDArcs = std::vector<std::uint64_t>;

// Deepest nesting of constructed elements the TLV walks descend into. Legitimate association
// PDUs nest about ten levels; anything deeper is treated as not decodable.
inline constexpr int kMaxTLVDepth = 64;

// ---- TLV writing ------------------------------------------------------------------------

// Appends a BER definite length: one octet below 128, else 0x81..0x84 and the length octets.
void appendBERLength(core::Bytes& out, std::size_t n);
// Octets appendBERLength writes for n.
std::size_t berLengthSize(std::size_t n);
// One element: tag octet, definite length, content.
core::Bytes encodeTLV(std::uint8_t tag, core::ByteView content);
// A complete INTEGER element (tag 02): one octet for -128..127, two for -32768..32767, else the
// four octets of the 32-bit value.
core::Bytes encodeBERInteger(std::int32_t v);
// A complete OBJECT IDENTIFIER element (tag 06); empty for fewer than two arcs.
core::Bytes buildOIDBytes(std::span<const std::uint64_t> arcs);

// ---- TLV reading ------------------------------------------------------------------------

struct TLV {
  std::uint8_t tag = 0;
  core::ByteView value;
  std::size_t next = 0;  // position after the value
};

// Reads the element at pos: a single tag octet, a definite length (short form or 1 to 4 length
// octets, all present), and a value that ends within data. nullopt when any of that fails.
std::optional<TLV> readTLV(core::ByteView data, std::size_t pos);
// Calls visit for each element at this level in turn; stops at the end or at the first element
// that does not read.
void eachTLV(core::ByteView data, const std::function<void(std::uint8_t tag, core::ByteView value)>& visit);
// Depth-first walk: visit each element, then the inside of constructed ones (tag bit 0x20).
// visit returns true to stop; walkTLV returns whether the walk was stopped. A malformed element
// ends the walk of its level; levels deeper than kMaxTLVDepth are not entered.
bool walkTLV(core::ByteView data, const std::function<bool(std::uint8_t tag, core::ByteView value)>& visit);

// The first element with the given tag among the direct children of data.
std::optional<core::ByteView> findChild(core::ByteView data, std::uint8_t tag);
// Content of an INTEGER (two's complement, 1 to 8 octets); nullopt otherwise.
std::optional<std::int64_t> decodeBERInteger(core::ByteView content);
// Content of an OBJECT IDENTIFIER; nullopt for empty content, an unfinished subidentifier or
// one that does not fit 64 bits.
std::optional<OIDArcs> decodeOID(core::ByteView content);

// ---- Association request ----------------------------------------------------------------

struct AssociationParams {
  core::Bytes pSelLocal, pSelRemote;  // empty: 00 01
  OIDArcs CallingAPTitle, CalledAPTitle;
  std::int32_t CallingAEQual = 0, CalledAEQual = 0;
  core::Bytes authPassword;  // empty: no authentication
};

// The MMS Initiate-Request (40 octets) this client always proposes.
core::Bytes buildMMSInitRequest();
// EXTERNAL { direct-reference BER, indirect-reference context 3, single-ASN1-type initiate }.
core::Bytes buildExternalForMMS(core::ByteView initiate);
core::Bytes buildAARQ(const AssociationParams& p);
// CP PPDU carrying the AARQ as fully-encoded user data in the ACSE context (1).
core::Bytes buildPresentationCP(core::ByteView aarq, core::ByteView pSelLocal, core::ByteView pSelRemote);

// Presentation context identifiers the CP defines.
inline constexpr int kACSEContextId = 1;
inline constexpr int kMMSContextId = 3;

struct AAREVerdict {
  int result = 0;         // the AARE result value (0 when none was found)
  bool rejected = false;  // a result was found and it is not 0
  // The result source diagnostic: 1 from the ACSE service user, 2 from the provider; 0 none.
  int diagnosticSource = 0;
  int diagnostic = 0;
};
// What the server agreed to in its MMS Initiate-Response.
struct InitiateResult {
  std::int64_t localDetailCalled = 0;  // the largest MMS PDU, in octets (0: not given)
  std::int64_t maxServOutstandingCalling = 0;
  std::int64_t maxServOutstandingCalled = 0;
  std::optional<std::int64_t> dataStructureNestingLevel;
  std::int64_t versionNumber = 0;
  core::Bytes parameterCBB;       // bit string content without the unused-bits octet
  core::Bytes servicesSupported;  // bit string content without the unused-bits octet
  bool operator==(const InitiateResult&) const = default;
};
// Looks through an ACCEPT's user data for the Initiate-Response; nullopt when there is none.
std::optional<InitiateResult> initiateFromAccept(core::ByteView userData);

// "rejected permanently: authentication-failure (result 1, diagnostic 13)": an AARE's verdict in
// words with its numbers.
std::string AAREVerdictText(const AAREVerdict& v);
// Looks through the ACCEPT's user data for the AARE and its result field.
AAREVerdict aareRejected(core::ByteView userData);

// ---- Presentation user data of the data phase --------------------------------------------

struct PDVList {
  core::Bytes contextIdRaw;      // the identifier's content octets as received
  std::int64_t contextIdVal = 0;  // used when encoding
  std::optional<core::Bytes> value;  // single-ASN1-type or octet-aligned contents
};

// fully-encoded-data [APPLICATION 1]: a list of PDV lists.
struct UserData {
  std::vector<PDVList> fullyEncoded;
};

// 61 L { 30 L { 02 L id, A0 L value } ... } for every PDV list that has a value.
core::Bytes encodeUserData(const UserData& ud);
core::Result<UserData> decodeUserData(core::Cursor& c);
// The MMS PDU inside presentation user data: the first PDV list's value; the whole rest when it
// carries no 0x61 wrapper or does not decode; an empty result when nothing is carried.
core::Bytes decodePresentationLayer(core::Cursor& c);

// A BER length: definite (short or 1..4 length octets) or -1 for the indefinite form.
core::Result<std::int64_t> readBERLength(core::Cursor& c);

}  // namespace iso
