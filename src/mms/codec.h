// The BER codec of the MMS PDUs: the whole PDU in both directions, plus the building blocks
// (data values, type descriptions, object names, text name parsers) that other layers and the
// tests use on their own.
//
// Encoding writes back to front into a ReverseByteArrayOutputStream. Decoding is tolerant: a
// length larger than what remains is cut to what remains, unknown elements are skipped, and
// DecodeMMSPDU turns any internal fault into "panic decoding MMS PDU: %v". Decoded records own
// their texts and bytes; the input can be reused at once.
//
// Limits against hostile input: data values and type descriptions nest at most
// kMaxNestingDepth levels (a deeper element does not decode), one PDU yields at most
// kMaxDecodedValues data values (later ones do not decode), and nothing is allocated on a
// length before it has been checked against the octets present. An invoke id of more than
// eight octets is an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "asn1ber/ber.h"
#include "asn1ber/reader.h"
#include "mms/mms_types.h"

namespace mms {

// The one nesting limit of every BER decoder.
inline constexpr int kMaxNestingDepth = asn1ber::kMaxNestingDepth;
inline constexpr std::size_t kMaxDecodedValues = std::size_t{1} << 20;

// Encodes one PDU. Fails with "unknown PDU type: %T" for an empty MMSPDU and, for confirmed
// PDUs, with "encoding confirmed request service: %w" / "encoding confirmed response service:
// %w" wrapping "no service set" or "no supported service set".
core::Result<core::Bytes> EncodeMMSPDU(const MMSPDU& pdu);

// The octets EncodeMMSPDU gives for a ConfirmedRequestPDU of invokeID and service, without
// building the PDU around the service, into `out` (replacing what it held and keeping its
// storage, so that a buffer kept from one request to the next is not allocated again). Fails
// as EncodeMMSPDU does for a request that holds no service it can write.
core::Status EncodeConfirmedRequestPDU(std::uint32_t invokeID, const ConfirmedServiceRequest& service,
                                       core::Bytes& out);
// The same for a Read of the variables `refs` (each one's Domain and Item, as a VariableSpec
// whose Domain is the ref's), without building the request record or copying the names.
void EncodeReadRequestPDU(std::uint32_t invokeID, std::span<const ObjectRef> refs, bool specificationWithResult,
                          core::Bytes& out);

// The invoke id of a confirmed response or error PDU, read without decoding the rest; nothing
// for other PDUs or when it cannot be read. Lets a client fail the request whose answer does
// not decode.
std::optional<std::uint32_t> PeekInvokeID(core::ByteView octets);

// A confirmed response to a read in its usual shape (the invoke id, then the read's results and
// nothing else, every element filling what holds it), decoded straight into `into`: its invoke
// id, with `into` what DecodeMMSPDU's response record would hold. Nothing, `into` untouched,
// for any other octets, which DecodeMMSPDU then reads.
std::optional<std::uint32_t> DecodeReadResponsePDU(core::ByteView octets, ReadResponse& into);

// The unconfirmed PDU carrying `report`: the octets EncodeMMSPDU gives for it, without
// building the PDU record around the report.
core::Bytes EncodeInformationReportPDU(const InformationReport& report);

// Decodes one PDU that starts at the first octet.
core::Result<MMSPDU> DecodeMMSPDU(core::ByteView octets);
// The same into `into`. When `into` already holds an information report, its storage (lists,
// texts, the values' components) is reused: a stream of reports of one shape then decodes
// without allocating. On failure `into` holds nothing.
core::Status DecodeMMSPDU(core::ByteView octets, MMSPDU& into);

// The initial output buffer size for a PDU (a start, not a limit: the buffer grows).
std::size_t EstimateEncodedSize(const MMSPDU& pdu);

// Text name parsers. ParseObjectName splits at the first "/" ("A/B/C" -> A, "B/C";
// "/X" -> "", "X"; no "/" -> "", text). ParseVariableListName splits only at a "/" preceded by
// at least one character ("/X" stays whole as the item; "D/" -> D, "").
ObjectRef ParseObjectName(std::string_view text);
ObjectRef ParseVariableListName(std::string_view text);

// Object names: VMD-specific 80 L item, domain-specific A1 L (1A L domain, 1A L item).
void EncodeObjectName(asn1ber::ReverseByteArrayOutputStream& os, std::string_view domain,
                      std::string_view item);
// The first element of `octets` taken as an object name (searching through A0/30 wrappers).
std::optional<ObjectRef> DecodeObjectName(core::ByteView octets);

// One data value element (identifier, length, content). An absent kind writes nothing.
void EncodeDataValue(asn1ber::ReverseByteArrayOutputStream& os, const DataValue& v);
// The first element of `octets` as a data value; nothing when it does not decode.
std::optional<DataValue> DecodeDataValue(core::ByteView octets);

// One type description element.
void EncodeTypeSpecification(asn1ber::ReverseByteArrayOutputStream& os, const TypeSpecification* t);
// The first element of `octets` as a type description; nothing for unknown kinds.
std::optional<TypeSpecification> DecodeTypeSpecification(core::ByteView octets);

}  // namespace mms
