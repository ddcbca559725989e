// Presentation (CP/CPA, fully-encoded user data), ACSE (AARQ/AARE) and the MMS initiate PDUs
// that open an association. The TLV reader and writer they share are in asn1ber/tlv.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asn1ber/tlv.h"
#include "core/bytes.h"
#include "core/error.h"

namespace iso {

// Arcs of an object identifier (AP titles are carried in this form).
using asn1ber::OIDArcs;

// The TLV helpers live with the rest of BER; the association code uses them by these names.
using asn1ber::appendBERLength;
using asn1ber::berLengthSize;
using asn1ber::encodeTLV;
using asn1ber::encodeBERInteger;
using asn1ber::buildOIDBytes;
using asn1ber::TLV;
using asn1ber::readTLV;
using asn1ber::eachTLV;
using asn1ber::walkTLV;
using asn1ber::findChild;
using asn1ber::decodeBERInteger;
using asn1ber::decodeOID;
using asn1ber::readBERLength;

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
  // The responding AP title and AE qualifier, when the AARE carries them.
  std::optional<OIDArcs> respondingAPTitle;
  std::optional<std::int64_t> respondingAEQual;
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

// Dotted text of an object identifier ("1.1.999.1"); "(none)" when it has no arcs.
std::string oidText(const OIDArcs& arcs);
// What an association request proposes, in words, for the protocol log: both entities' AP titles
// and AE qualifiers, the selectors, whether a password is sent (never its text) and the MMS
// initiate values proposed.
std::string associationRequestText(const AssociationParams& p, core::ByteView sSelLocal, core::ByteView sSelRemote);
// The agreed initiate values in words: "max PDU 65000 octets, outstanding requests 5 calling /
// 5 called, nesting 5, version 1, services supported ee 1c 00 ...".
std::string initiateResultText(const InitiateResult& r);

// ---- Release ------------------------------------------------------------------------------

// ACSE APDU identifiers of the release and the abort.
inline constexpr std::uint8_t kTagRLRQ = 0x62;  // A-RELEASE-RQ [APPLICATION 2]
inline constexpr std::uint8_t kTagRLRE = 0x63;  // A-RELEASE-RE [APPLICATION 3]
inline constexpr std::uint8_t kTagABRT = 0x64;  // A-ABORT [APPLICATION 4]
// The reason both carry: normal.
inline constexpr int kReleaseReasonNormal = 0;

// RLRQ { reason [0] } and RLRE { reason [0] }: 62 03 80 01 00 for a normal release.
core::Bytes buildRLRQ(int reason = kReleaseReasonNormal);
core::Bytes buildRLRE(int reason = kReleaseReasonNormal);
// The presentation user data of a release SPDU: fully-encoded data, one PDV list in the ACSE
// presentation context holding the APDU.
core::Bytes releaseUserData(core::ByteView apdu, int acseContextId = kACSEContextId);

// The ACSE APDU a release SPDU's user data carries.
struct ReleaseAPDU {
  std::uint8_t tag = 0;       // kTagRLRQ, kTagRLRE, kTagABRT, another identifier, 0 when none
  std::optional<int> reason;  // RLRQ/RLRE reason, ABRT abort-source; absent when not carried
};
// Reads the user data as fully-encoded data (the first PDV list's value) or, when it is not
// wrapped so, as the APDU itself. Tolerant: what does not decode gives tag 0.
ReleaseAPDU decodeReleaseAPDU(core::ByteView userData);
// "normal", "urgent", "not-finished", "user-defined" or "reason %d" for an RLRQ (request true)
// or RLRE reason; "none given" when absent.
std::string releaseReasonText(const std::optional<int>& reason, bool request);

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
// carries no 0x61 wrapper or does not decode; an empty result when nothing is carried. The
// result views the octets c reads: it is valid as long as they are (no copy is made).
core::ByteView decodePresentationLayer(core::Cursor& c);


}  // namespace iso
