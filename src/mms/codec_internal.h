// Shared pieces of the MMS codec files: the decode context that carries the limits, and the per-seam encoders and decoders.
// Not for use outside src/mms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/short_copy.h"
#include "asn1ber/ber.h"
#include "asn1ber/reader.h"
#include "mms/codec.h"
#include "mms/mms_types.h"

namespace mms::detail {

using asn1ber::ReverseByteArrayOutputStream;
using asn1ber::Reader;
using asn1ber::signedInt;
using asn1ber::Tag;

inline std::string text(core::ByteView c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

// Sets `s` to the `n` characters at `p`, in place when `s` has that length already (a stream of
// reports names the same variables each time).
inline void setText(std::string& s, const char* p, std::size_t n) { core::AssignText(s, std::string_view(p, n)); }
inline void setText(std::string& s, core::ByteView c) { setText(s, reinterpret_cast<const char*>(c.data()), c.size()); }

// Limits that hold for one decoded PDU.
struct DecodeContext {
  std::size_t valuesLeft = kMaxDecodedValues;
  bool tooDeep = false;  // a type description passed the nesting limit
};

// Back-to-front element helpers: remember the size before writing the content, then close
// the element with its length and identifier.
inline void closeElement(ReverseByteArrayOutputStream& os, std::size_t mark, std::uint8_t tag) {
  asn1ber::EncodeLength(os, static_cast<std::int64_t>(os.size() - mark));
  os.Write(tag);
}
inline void writePrimitive(ReverseByteArrayOutputStream& os, std::uint8_t tag, core::ByteView c) {
  os.Write(c);
  asn1ber::EncodeLength(os, static_cast<std::int64_t>(c.size()));
  os.Write(tag);
}
inline void writeText(ReverseByteArrayOutputStream& os, std::uint8_t tag, std::string_view s) {
  writePrimitive(os, tag, core::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
void writeInteger(ReverseByteArrayOutputStream& os, std::uint8_t tag, std::int64_t v);
inline void writeBool(ReverseByteArrayOutputStream& os, std::uint8_t tag, bool v) {
  os.Write(v ? 0xFF : 0x00);
  os.Write(0x01);
  os.Write(tag);
}

// --- The service tables (codec_envelope.cpp) ---
// One confirmed service in one direction: its identifier on the wire, its name, and the two
// halves of its coding. `encode` writes the content when the record holds this service and
// says whether it did; the envelope then closes the element with `tag`. `decode` reads the
// element's content (the reader holds nothing else) into the record. A row without `encode`
// is a form a peer may send that we never write.
template <class Service>
struct ServiceRow {
  std::uint8_t tag;
  std::string_view name;
  bool (*encode)(ReverseByteArrayOutputStream& os, const Service& s);
  core::Status (*decode)(Reader& content, DecodeContext& ctx, Service& s);
};
// The rows in the order a record is encoded: when a record holds several services, the first
// row that has one is written.
std::span<const ServiceRow<ConfirmedServiceRequest>> requestServices();
std::span<const ServiceRow<ConfirmedServiceResponse>> responseServices();

// --- Names, name lists and types (codec_names.cpp) ---
std::optional<ObjectRef> objectNameFrom(const Tag& t, core::ByteView content, int depth = 0);
// The first element of a run of octets that decodes as an object name.
std::optional<ObjectRef> objectNameInRun(core::ByteView octets, int depth = 0);
// The same two, writing into `out` (its strings' storage is reused); false when no name.
bool objectNameInto(const Tag& t, core::ByteView content, ObjectRef& out, int depth = 0);
bool objectNameInRunInto(core::ByteView octets, ObjectRef& out, int depth = 0);
void encodeGetNameListRequest(ReverseByteArrayOutputStream& os, const GetNameListRequest& r);
GetNameListResponse decodeGetNameListResponse(Reader& in);
GetNameListRequest decodeGetNameListRequest(Reader& in);
void encodeGetNameListResponse(ReverseByteArrayOutputStream& os, const GetNameListResponse& r);
void encodeGetVariableAccessAttributesRequest(ReverseByteArrayOutputStream& os,
                                              const GetVariableAccessAttributesRequest& r);
GetVariableAccessAttributesResponse decodeGetVariableAccessAttributesResponse(Reader& in);
core::Result<GetVariableAccessAttributesRequest> decodeGetVariableAccessAttributesRequest(Reader& in);
void encodeGetVariableAccessAttributesResponse(ReverseByteArrayOutputStream& os,
                                               const GetVariableAccessAttributesResponse& r);
std::optional<TypeSpecification> decodeTypeSpecification(core::ByteView octets, int depth, DecodeContext& ctx);

// --- Variable access and data (codec_data.cpp) ---
void encodeVariableAccessSpecification(ReverseByteArrayOutputStream& os, const VariableAccessSpecification* s);
VariableAccessSpecification decodeVariableAccessSpecification(core::ByteView octets);
// One data value, given its identifier; the reader is positioned at the length. `out` may hold
// a value decoded earlier: its strings and component lists are reused, the rest is cleared.
bool decodeDataValue(const Tag& t, Reader& in, DataValue& out, int depth, DecodeContext& ctx);
// The access results of a list into `out`, reusing the entries it already holds.
void decodeAccessResults(Reader& in, DecodeContext& ctx, std::vector<AccessResult>& out);
void encodeReadRequest(ReverseByteArrayOutputStream& os, const ReadRequest& r);
void encodeWriteRequest(ReverseByteArrayOutputStream& os, const WriteRequest& r);
ReadResponse decodeReadResponse(Reader& in, DecodeContext& ctx);
WriteResponse decodeWriteResponse(Reader& in, DecodeContext& ctx);
// Into `report`, reusing the storage of what it held (a stream of reports of one shape then
// decodes without allocating).
core::Status decodeInformationReport(Reader& in, DecodeContext& ctx, InformationReport& report);
ReadRequest decodeReadRequest(Reader& in);
WriteRequest decodeWriteRequest(Reader& in, DecodeContext& ctx);
void encodeReadResponse(ReverseByteArrayOutputStream& os, const ReadResponse& r);
void encodeWriteResponse(ReverseByteArrayOutputStream& os, const WriteResponse& r);
void encodeInformationReport(ReverseByteArrayOutputStream& os, const InformationReport& r);

// --- Named variable lists (codec_nvl.cpp) ---
void encodeDefineNamedVariableListRequest(ReverseByteArrayOutputStream& os, const DefineNamedVariableListRequest& r);
void encodeGetNamedVariableListAttributesRequest(ReverseByteArrayOutputStream& os,
                                                 const GetNamedVariableListAttributesRequest& r);
void encodeDeleteNamedVariableListRequest(ReverseByteArrayOutputStream& os, const DeleteNamedVariableListRequest& r);
GetNamedVariableListAttributesResponse decodeGetNamedVariableListAttributesResponse(Reader& in);
DefineNamedVariableListRequest decodeDefineNamedVariableListRequest(Reader& in);
GetNamedVariableListAttributesRequest decodeGetNamedVariableListAttributesRequest(Reader& in);
DeleteNamedVariableListRequest decodeDeleteNamedVariableListRequest(Reader& in);
void encodeGetNamedVariableListAttributesResponse(ReverseByteArrayOutputStream& os,
                                                  const GetNamedVariableListAttributesResponse& r);

}  // namespace mms::detail
