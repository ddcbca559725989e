// The PDU envelope: PDU choice, invoke id, confirmed-service choice, confirmed-error, reject
// and unconfirmed PDUs, and the initial buffer size per PDU. Both choices are tables: one row
// per kind of PDU and one row per confirmed service and direction, each with its identifier
// and both halves of its coding.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/strf.h"
#include "asn1ber/ber_primitives.h"
#include "mms/codec.h"
#include "mms/codec_internal.h"

namespace mms {

using detail::DecodeContext;
using detail::Reader;
using detail::Tag;
using asn1ber::ReverseByteArrayOutputStream;

namespace {
constexpr std::size_t kBaseEstimate = 4096;

std::size_t reportEstimate(const InformationReport& r) {
  const std::size_t n = r.ListOfAccessResult.size();
  return n > 0 ? std::max(kBaseEstimate, 14 * n + 202) : kBaseEstimate;
}

// The unconfirmed PDU around a report (or around nothing), back to front.
void writeUnconfirmed(ReverseByteArrayOutputStream& os, const InformationReport* report) {
  if (report != nullptr) {
    detail::encodeInformationReport(os, *report);
    detail::closeElement(os, 0, 0xA0);
  }
  detail::closeElement(os, 0, 0xA3);
}

// Largest encode buffer a thread keeps from one PDU to the next; one grown past it for a large
// PDU is let go once that PDU is out.
constexpr std::size_t kKeptBuffer = 65536;

// The buffer a PDU is encoded into. Each thread encodes into the same one, PDU after PDU: a
// fresh buffer per PDU would be zero-filled whole first, which costs more than encoding a
// small PDU does. The octets leave as a copy of their own size, so the buffer never travels
// with them. An encoding started while another is in progress on the thread gets a buffer of
// its own.
class EncodeBuffer {
 public:
  explicit EncodeBuffer(std::size_t estimate) {
    State& st = state();
    if (st.busy) {
      own_.emplace(static_cast<std::ptrdiff_t>(estimate));
      os_ = &*own_;
      return;
    }
    st.busy = true;
    os_ = &st.os;
    if (os_->Buffer.size() < estimate) os_->Buffer.resize(estimate);
    os_->Clear();
  }
  ~EncodeBuffer() {
    if (own_) return;
    State& st = state();
    if (st.os.Buffer.size() > kKeptBuffer) st.os.Buffer = core::Bytes(kBaseEstimate);
    st.busy = false;
  }
  EncodeBuffer(const EncodeBuffer&) = delete;
  EncodeBuffer& operator=(const EncodeBuffer&) = delete;

  ReverseByteArrayOutputStream& os() { return *os_; }

 private:
  struct State {
    ReverseByteArrayOutputStream os{static_cast<std::ptrdiff_t>(kBaseEstimate)};
    bool busy = false;
  };
  static State& state() {
    thread_local State st;
    return st;
  }
  ReverseByteArrayOutputStream* os_ = nullptr;
  std::optional<ReverseByteArrayOutputStream> own_;
};
}  // namespace

std::size_t EstimateEncodedSize(const MMSPDU& pdu) {
  if (const auto* u = std::get_if<UnconfirmedPDU>(&pdu)) {
    if (u->Service && u->Service->InformationReport) return reportEstimate(*u->Service->InformationReport);
    return kBaseEstimate;
  }
  const auto* r = std::get_if<ConfirmedResponsePDU>(&pdu);
  if (r == nullptr || !r->Service) return kBaseEstimate;
  const ConfirmedServiceResponse& s = *r->Service;
  if (s.GetNameList && !s.GetNameList->ListOfIdentifier.empty()) {
    return std::max(kBaseEstimate, 22 * s.GetNameList->ListOfIdentifier.size() + 81);
  }
  if (s.GetNamedVariableListAttributes && !s.GetNamedVariableListAttributes->ListOfVariable.empty()) {
    const auto& vars = s.GetNamedVariableListAttributes->ListOfVariable;
    std::size_t d = vars.front().Domain.size();
    std::size_t i = vars.front().Item.size();
    std::size_t per = d > 0 ? d + i + 16 : i + 6;
    return std::max(kBaseEstimate, per * vars.size() + 146);
  }
  if (s.Read && !s.Read->ListOfAccessResult.empty()) {
    return std::max(kBaseEstimate, 16 * s.Read->ListOfAccessResult.size() + 192);
  }
  return kBaseEstimate;
}

namespace {

using Request = ConfirmedServiceRequest;
using Response = ConfirmedServiceResponse;

// --- Content coders the rows need besides those of the service files ---

// A service whose element is an empty primitive (NULL): nothing to write or read.
template <class T>
void writeNothing(ReverseByteArrayOutputStream&, const T&) {}
template <class T>
T readNothing(Reader&) {
  return T{};
}

void encodeIdentifyResponse(ReverseByteArrayOutputStream& os, const IdentifyResponse& id) {
  detail::writeText(os, 0x82, id.Revision);
  detail::writeText(os, 0x81, id.ModelName);
  detail::writeText(os, 0x80, id.VendorName);
}

// Vendor, model and revision; the list of abstract syntaxes that may follow is skipped.
IdentifyResponse decodeIdentifyResponse(Reader& in) {
  IdentifyResponse id;
  Tag e;
  core::ByteView c;
  while (in.readElement(e, c)) {
    if (e.is(0x80)) id.VendorName = detail::text(c);
    if (e.is(0x81)) id.ModelName = detail::text(c);
    if (e.is(0x82)) id.Revision = detail::text(c);
  }
  return id;
}

void encodeDeleteNamedVariableListResponse(ReverseByteArrayOutputStream& os, const DeleteNamedVariableListResponse& d) {
  detail::writeInteger(os, 0x81, d.NumberDeleted);
  detail::writeInteger(os, 0x80, d.NumberMatched);
}

DeleteNamedVariableListResponse decodeDeleteNamedVariableListResponse(Reader& in) {
  DeleteNamedVariableListResponse d;
  Tag e;
  core::ByteView c;
  while (in.readElement(e, c)) {
    if (e.is(0x80)) d.NumberMatched = static_cast<int>(detail::signedInt(c));
    if (e.is(0x81)) d.NumberDeleted = static_cast<int>(detail::signedInt(c));
  }
  return d;
}

// --- Rows made from a field of the service record and the content coders of its service ---

template <auto Field, auto Write, class Service>
bool encodeField(ReverseByteArrayOutputStream& os, const Service& s) {
  const auto& field = s.*Field;
  if (!field) return false;
  Write(os, *field);
  return true;
}

template <class T>
inline constexpr bool isResult = false;
template <class T>
inline constexpr bool isResult<core::Result<T>> = true;

// Content decoders come with or without the decode context, returning the record or a Result.
template <auto Field, auto Read, class Service>
core::Status decodeField(Reader& in, DecodeContext& ctx, Service& s) {
  auto decoded = [&] {
    if constexpr (std::is_invocable_v<decltype(Read), Reader&, DecodeContext&>) {
      return Read(in, ctx);
    } else {
      return Read(in);
    }
  }();
  if constexpr (isResult<decltype(decoded)>) {
    if (!decoded) return core::fail(decoded.error());
    s.*Field = std::move(*decoded);
  } else {
    s.*Field = std::move(decoded);
  }
  return {};
}

template <class Record, class Member>
Record recordOf(Member Record::*);

// `Write` nullptr: a form that is only decoded.
template <auto Field, auto Write, auto Read>
constexpr auto row(std::uint8_t tag, std::string_view name) {
  using Service = decltype(recordOf(Field));
  detail::ServiceRow<Service> r{tag, name, nullptr, decodeField<Field, Read, Service>};
  if constexpr (!std::is_null_pointer_v<decltype(Write)>) r.encode = encodeField<Field, Write, Service>;
  return r;
}

// The confirmed services, ISO 9506 numbering. Adding a service is one row in each table.
constexpr detail::ServiceRow<Request> kRequestRows[] = {
    row<&Request::Read, detail::encodeReadRequest, detail::decodeReadRequest>(0xA4, "Read"),
    row<&Request::Write, detail::encodeWriteRequest, detail::decodeWriteRequest>(0xA5, "Write"),
    row<&Request::GetNameList, detail::encodeGetNameListRequest, detail::decodeGetNameListRequest>(0xA1,
                                                                                                     "GetNameList"),
    row<&Request::GetVariableAccessAttributes, detail::encodeGetVariableAccessAttributesRequest,
        detail::decodeGetVariableAccessAttributesRequest>(0xA6, "GetVariableAccessAttributes"),
    row<&Request::DefineNamedVariableList, detail::encodeDefineNamedVariableListRequest,
        detail::decodeDefineNamedVariableListRequest>(0xAB, "DefineNamedVariableList"),
    row<&Request::GetNamedVariableListAttributes, detail::encodeGetNamedVariableListAttributesRequest,
        detail::decodeGetNamedVariableListAttributesRequest>(0xAC, "GetNamedVariableListAttributes"),
    row<&Request::DeleteNamedVariableList, detail::encodeDeleteNamedVariableListRequest,
        detail::decodeDeleteNamedVariableListRequest>(0xAD, "DeleteNamedVariableList"),
    row<&Request::Identify, writeNothing<IdentifyRequest>, readNothing<IdentifyRequest>>(0x82, "Identify"),
};

constexpr detail::ServiceRow<Response> kResponseRows[] = {
    row<&Response::Read, detail::encodeReadResponse, detail::decodeReadResponse>(0xA4, "Read"),
    row<&Response::Write, detail::encodeWriteResponse, detail::decodeWriteResponse>(0xA5, "Write"),
    row<&Response::GetNameList, detail::encodeGetNameListResponse, detail::decodeGetNameListResponse>(
        0xA1, "GetNameList"),
    row<&Response::GetVariableAccessAttributes, detail::encodeGetVariableAccessAttributesResponse,
        detail::decodeGetVariableAccessAttributesResponse>(0xA6, "GetVariableAccessAttributes"),
    row<&Response::DefineNamedVariableList, writeNothing<DefineNamedVariableListResponse>,
        readNothing<DefineNamedVariableListResponse>>(0x8B, "DefineNamedVariableList"),
    row<&Response::GetNamedVariableListAttributes, detail::encodeGetNamedVariableListAttributesResponse,
        detail::decodeGetNamedVariableListAttributesResponse>(0xAC, "GetNamedVariableListAttributes"),
    row<&Response::DeleteNamedVariableList, encodeDeleteNamedVariableListResponse,
        decodeDeleteNamedVariableListResponse>(0xAD, "DeleteNamedVariableList"),
    // Some servers answer a delete with an empty primitive.
    row<&Response::DeleteNamedVariableList, nullptr, readNothing<DeleteNamedVariableListResponse>>(
        0x8D, "DeleteNamedVariableList"),
    row<&Response::Identify, encodeIdentifyResponse, decodeIdentifyResponse>(0xA2, "Identify"),
};

// The first service the record holds, in the order of the rows, as one element. The loop over
// the rows is unrolled at compile time and flattened, so that asking each row whether the
// record holds its service costs what a chain of tests would.
template <const auto& Rows, class Service>
[[gnu::flatten]] core::Status encodeService(ReverseByteArrayOutputStream& os, const Service* svc) {
  if (svc == nullptr) return core::fail("no service set");
  const std::size_t mark = os.size();
  auto writeRow = [&](const detail::ServiceRow<Service>& r) {
    if (r.encode == nullptr || !r.encode(os, *svc)) return false;
    detail::closeElement(os, mark, r.tag);
    return true;
  };
  const bool written = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (writeRow(Rows[I]) || ...);
  }(std::make_index_sequence<std::size(Rows)>{});
  if (!written) return core::fail("no supported service set");
  return {};
}

void writeInvokeID(ReverseByteArrayOutputStream& os, std::uint8_t tag, std::uint32_t id) {
  detail::writeInteger(os, tag, static_cast<std::int64_t>(id));
}

std::uint8_t errorClassTag(int cls) {
  switch (cls) {
    case 2: return 0x82;
    case 3: return 0x83;
    case 4: return 0x84;
    case 7: return 0x87;
    default: return 0x80;
  }
}

// The text of the identifier error at the start of `rest` ("unexpected end of input reading
// tag: ...").
core::Error identifierError(core::ByteView rest) {
  core::Cursor cur(rest);
  asn1ber::BerTag tag;
  auto r = tag.Decode(cur);
  if (!r) return r.error();
  return core::Error("unreadable identifier", core::ErrorKind::Malformed);
}

// One service element. An identifier no row knows (a service we do not use) gives a record
// with no service and no error; the caller decides what an unknown service means.
template <class Service>
core::Status decodeService(Reader& in, DecodeContext& ctx, std::span<const detail::ServiceRow<Service>> rows,
                           Service& s) {
  core::ByteView rest = in.rest();
  Tag t;
  if (!in.readTag(t)) return core::fail(identifierError(rest));
  std::int64_t len = 0;
  if (!in.readLength(len)) len = -1;
  Reader content(in.content(len));
  for (const auto& r : rows) {
    if (!t.is(r.tag)) continue;
    return r.decode(content, ctx, s);
  }
  return {};
}

// The invoke id of a confirmed request or response: any identifier, its content as a signed
// number, the low 32 bits kept. Unreadable octets leave it 0; more than eight content octets
// are no invoke id of ours (a match on the low bits would answer the wrong request).
core::Result<std::uint32_t> readInvokeID(Reader& in) {
  Tag t;
  std::int64_t len = 0;
  if (!in.readTag(t) || !in.readLength(len) || len <= 0) return 0u;
  core::ByteView c = in.content(len);
  if (c.size() > 8) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "invoke id too long: %zu octets", c.size()));
  }
  return static_cast<std::uint32_t>(detail::signedInt(c));
}

core::Result<MMSPDU> decodeConfirmedError(Reader& in) {
  ConfirmedErrorPDU pdu;
  asn1ber::BerInteger id;
  id.Tag = asn1ber::BerTag(asn1ber::kClassContext, asn1ber::kPrimitive, 0);
  auto r = in.decodeWith([&](core::Cursor& cur) { return id.Decode(cur, true); });
  if (!r) return core::fail(r.error());
  pdu.InvokeID = static_cast<std::uint32_t>(id.Value);
  Tag t;
  std::int64_t len = 0;
  if (!in.readTag(t)) return MMSPDU(pdu);
  if (!in.readLength(len)) len = 0;
  if (!t.is(0xA2)) return MMSPDU(pdu);
  Reader svc(in.content(len));
  Tag e;
  std::int64_t elen = 0;
  if (svc.readTag(e) && svc.readLength(elen) && e.is(0xA0)) {
    Tag cls;
    std::int64_t clen = 0;
    if (svc.readTag(cls) && svc.readLength(clen)) {
      pdu.ErrorClass = static_cast<int>(cls.number);
      if (clen > 0) pdu.ErrorCode = static_cast<int>(detail::signedInt(svc.content(clen)));
    }
  }
  if (!svc.empty()) {
    Tag add;
    std::int64_t alen = 0;
    if (svc.readTag(add) && add.is(0x81) && svc.readLength(alen) && alen > 0) {
      pdu.ErrorCode = static_cast<int>(detail::signedInt(svc.content(alen)));
    }
  }
  pdu.Error = core::strf("errorClass=%d errorCode=%d", pdu.ErrorClass, pdu.ErrorCode);
  return MMSPDU(pdu);
}

core::Result<MMSPDU> decodeReject(core::Cursor& cur) {
  RejectPDU pdu;
  asn1ber::BerTag tag;
  if (auto r = tag.Decode(cur); !r) return core::fail(r.error());
  if (tag.TagClass == asn1ber::kClassContext && tag.Primitive == asn1ber::kPrimitive && tag.TagNumber == 0) {
    asn1ber::BerInteger id;
    if (auto r = id.Decode(cur, false); !r) return core::fail(r.error());
    pdu.OriginalInvokeID = static_cast<std::uint32_t>(id.Value);
    if (auto r = tag.Decode(cur); !r) return core::fail(r.error());
  }
  if (tag.TagClass == asn1ber::kClassContext) {
    asn1ber::BerInteger reason;
    if (auto r = reason.Decode(cur, false); !r) return core::fail(r.error());
    pdu.RejectReason = static_cast<int>(reason.Value);
    pdu.RejectType = static_cast<int>(tag.TagNumber);
  }
  return MMSPDU(pdu);
}

// --- The PDUs ---

// A confirmed request or response: the service element, then the invoke id, inside `tag`.
template <const auto& Rows, class Service>
core::Status encodeConfirmed(ReverseByteArrayOutputStream& os, std::uint8_t tag, std::uint32_t invokeID,
                             const Service* service, std::string_view what) {
  if (auto r = encodeService<Rows>(os, service); !r) return core::fail(core::wrap(what, r.error()));
  writeInvokeID(os, 0x02, invokeID);
  detail::closeElement(os, 0, tag);
  return {};
}

// Decoded in place: the service record is built where the PDU keeps it, not moved there.
template <class PDU, class Service>
core::Status decodeConfirmed(Reader& in, DecodeContext& ctx, MMSPDU& into,
                             std::span<const detail::ServiceRow<Service>> rows) {
  auto id = readInvokeID(in);
  if (!id) return core::fail(id.error());
  PDU& pdu = into.emplace<PDU>();
  pdu.InvokeID = *id;
  return decodeService(in, ctx, rows, pdu.Service.emplace());
}

constexpr std::string_view kRequestWhat = "encoding confirmed request service";

core::Status encodeRequestPDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<ConfirmedRequestPDU>(pdu);
  return encodeConfirmed<kRequestRows>(os, 0xA0, p.InvokeID, p.Service ? &*p.Service : nullptr, kRequestWhat);
}

core::Status decodeRequestPDU(Reader& in, DecodeContext& ctx, MMSPDU& into) {
  return decodeConfirmed<ConfirmedRequestPDU, Request>(in, ctx, into, kRequestRows);
}

core::Status encodeResponsePDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<ConfirmedResponsePDU>(pdu);
  return encodeConfirmed<kResponseRows>(os, 0xA1, p.InvokeID, p.Service ? &*p.Service : nullptr,
                                        "encoding confirmed response service");
}

core::Status decodeResponsePDU(Reader& in, DecodeContext& ctx, MMSPDU& into) {
  return decodeConfirmed<ConfirmedResponsePDU, Response>(in, ctx, into, kResponseRows);
}

core::Status encodeErrorPDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<ConfirmedErrorPDU>(pdu);
  detail::writeInteger(os, errorClassTag(p.ErrorClass), p.ErrorCode);
  detail::closeElement(os, 0, 0xA0);
  detail::closeElement(os, 0, 0xA2);
  writeInvokeID(os, 0x80, p.InvokeID);
  detail::closeElement(os, 0, 0xA2);
  return {};
}

core::Status decodeErrorPDU(Reader& in, DecodeContext&, MMSPDU& into) {
  auto r = decodeConfirmedError(in);
  if (!r) return core::fail(r.error());
  into = std::move(*r);
  return {};
}

core::Status encodeUnconfirmedPDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<UnconfirmedPDU>(pdu);
  writeUnconfirmed(os, p.Service && p.Service->InformationReport ? &*p.Service->InformationReport : nullptr);
  return {};
}

// An information report reuses the storage of the report `into` held.
core::Status decodeUnconfirmedPDU(Reader& in, DecodeContext& ctx, MMSPDU& into) {
  auto* u = std::get_if<UnconfirmedPDU>(&into);
  if (u == nullptr) u = &into.emplace<UnconfirmedPDU>();
  UnconfirmedService& service = u->Service ? *u->Service : u->Service.emplace();
  InformationReport& report = service.InformationReport ? *service.InformationReport : service.InformationReport.emplace();
  return detail::decodeInformationReport(in, ctx, report);
}

core::Status encodeRejectPDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<RejectPDU>(pdu);
  // The kind is a context tag number 1..11; anything else is sent as a pdu-error.
  const int kind = p.RejectType >= 1 && p.RejectType <= 11 ? p.RejectType : 5;
  detail::writeInteger(os, static_cast<std::uint8_t>(0x80 | kind), p.RejectReason);
  if (p.OriginalInvokeID) writeInvokeID(os, 0x80, *p.OriginalInvokeID);
  detail::closeElement(os, 0, 0xA4);
  return {};
}

core::Status decodeRejectPDU(Reader& in, DecodeContext&, MMSPDU& into) {
  core::Cursor body(in.rest());
  auto r = decodeReject(body);
  if (!r) return core::fail(r.error());
  into = std::move(*r);
  return {};
}

// The conclude PDUs. The request and the response are NULL (content, if any, is ignored); the
// error holds a service error, read as the confirmed error's is: the class is the tag number
// of the element inside [0], the code its content.
template <std::uint8_t Identifier>
core::Status encodeEmptyPDU(ReverseByteArrayOutputStream& os, const MMSPDU&) {
  detail::closeElement(os, 0, Identifier);
  return {};
}

template <class PDU>
core::Status decodeEmptyPDU(Reader&, DecodeContext&, MMSPDU& into) {
  into.emplace<PDU>();
  return {};
}

core::Status encodeConcludeErrorPDU(ReverseByteArrayOutputStream& os, const MMSPDU& pdu) {
  const auto& p = std::get<ConcludeErrorPDU>(pdu);
  const int cls = p.ErrorClass >= 0 && p.ErrorClass < 0x1F ? p.ErrorClass : 9;
  detail::writeInteger(os, static_cast<std::uint8_t>(0x80 | cls), p.ErrorCode);
  detail::closeElement(os, 0, 0xA0);
  detail::closeElement(os, 0, 0xAD);
  return {};
}

core::Status decodeConcludeErrorPDU(Reader& in, DecodeContext&, MMSPDU& into) {
  ConcludeErrorPDU pdu{0, 0};
  Tag e;
  std::int64_t len = 0;
  if (in.readTag(e) && in.readLength(len) && e.is(0xA0)) {
    Reader cls(in.content(len));
    Tag c;
    std::int64_t clen = 0;
    if (cls.readTag(c) && cls.readLength(clen)) {
      pdu.ErrorClass = static_cast<int>(c.number);
      if (clen > 0) pdu.ErrorCode = static_cast<int>(detail::signedInt(cls.content(clen)));
    }
  }
  into = pdu;
  return {};
}

// One kind of PDU: its identifier, the alternative of MMSPDU that holds it, and its coding.
// `encode` writes the whole PDU; `decode` reads what follows the PDU's identifier and length.
struct PDURow {
  std::uint8_t tag;
  std::size_t record;
  core::Status (*encode)(ReverseByteArrayOutputStream& os, const MMSPDU& pdu);
  core::Status (*decode)(Reader& in, DecodeContext& ctx, MMSPDU& into);
};

template <class PDU>
constexpr std::size_t recordIndex() {
  return MMSPDU(std::in_place_type<PDU>).index();
}

constexpr PDURow kPDURows[] = {
    {0xA0, recordIndex<ConfirmedRequestPDU>(), encodeRequestPDU, decodeRequestPDU},
    {0xA1, recordIndex<ConfirmedResponsePDU>(), encodeResponsePDU, decodeResponsePDU},
    {0xA2, recordIndex<ConfirmedErrorPDU>(), encodeErrorPDU, decodeErrorPDU},
    {0xA3, recordIndex<UnconfirmedPDU>(), encodeUnconfirmedPDU, decodeUnconfirmedPDU},
    {0xA4, recordIndex<RejectPDU>(), encodeRejectPDU, decodeRejectPDU},
    {0x8B, recordIndex<ConcludeRequestPDU>(), encodeEmptyPDU<0x8B>,
     decodeEmptyPDU<ConcludeRequestPDU>},
    {0x8C, recordIndex<ConcludeResponsePDU>(), encodeEmptyPDU<0x8C>,
     decodeEmptyPDU<ConcludeResponsePDU>},
    {0xAD, recordIndex<ConcludeErrorPDU>(), encodeConcludeErrorPDU, decodeConcludeErrorPDU},
};

// Decodes into `into`. An information report reuses the storage of the report `into` held;
// every other PDU replaces it.
core::Status decode(core::ByteView octets, MMSPDU& into) {
  // The usual start, a one-octet identifier of a context tag and a short length, is read in
  // place; the general readers below take the same view for it.
  if (octets.size() >= 2 && (octets[0] & 0xC0) == 0x80 && (octets[0] & 0x1F) != 0x1F && octets[1] < 0x80) {
    for (const PDURow& r : kPDURows) {
      if (r.tag != octets[0]) continue;
      Reader in(octets.subspan(2));
      DecodeContext ctx;
      return r.decode(in, ctx, into);
    }
  }
  core::Cursor cur(octets);
  asn1ber::BerTag tag;
  if (auto r = tag.Decode(cur); !r) return core::fail(core::wrap("decoding MMS tag", r.error()));
  asn1ber::BerLength length;
  if (auto r = length.Decode(cur); !r) return core::fail(core::wrap("decoding MMS length", r.error()));
  if (tag.TagClass == asn1ber::kClassContext && tag.TagNumber < 0x1F) {
    const auto identifier =
        static_cast<std::uint8_t>((tag.Primitive == asn1ber::kConstructed ? 0xA0 : 0x80) | tag.TagNumber);
    for (const PDURow& r : kPDURows) {
      if (r.tag != identifier) continue;
      Reader in(cur.rest());
      DecodeContext ctx;
      return r.decode(in, ctx, into);
    }
  }
  return core::fail(core::errorf(core::ErrorKind::Malformed, "unknown MMS PDU tag: %s", tag.String().c_str()));
}

}  // namespace

std::span<const detail::ServiceRow<ConfirmedServiceRequest>> detail::requestServices() { return kRequestRows; }
std::span<const detail::ServiceRow<ConfirmedServiceResponse>> detail::responseServices() { return kResponseRows; }

core::Result<core::Bytes> EncodeMMSPDU(const MMSPDU& pdu) {
  for (const PDURow& r : kPDURows) {
    if (r.record != pdu.index()) continue;
    EncodeBuffer buf(EstimateEncodedSize(pdu));
    if (auto st = r.encode(buf.os(), pdu); !st) return core::fail(st.error());
    return buf.os().GetArray();
  }
  return core::fail(core::strf("unknown PDU type: %s", TypeName(pdu).c_str()));
}

core::Status EncodeConfirmedRequestPDU(std::uint32_t invokeID, const ConfirmedServiceRequest& service,
                                       core::Bytes& out) {
  EncodeBuffer buf(kBaseEstimate);
  if (auto st = encodeConfirmed<kRequestRows>(buf.os(), 0xA0, invokeID, &service, kRequestWhat); !st) return st;
  const core::ByteView octets = buf.os().view();
  out.assign(octets.begin(), octets.end());
  return {};
}

namespace {
// closeElement, with the one-octet length of a short element written in place.
void closeShortElement(ReverseByteArrayOutputStream& os, std::size_t mark, std::uint8_t tag) {
  const std::size_t n = os.size() - mark;
  if (n > 127) return detail::closeElement(os, mark, tag);
  os.Write(static_cast<std::uint8_t>(n));
  os.Write(tag);
}

// The usual read request, front to back in one pass, when the whole PDU's content fits a
// one-octet length (then every length inside it does): the octets the encoder below writes. False,
// `out` untouched, for a longer request.
bool encodeShortReadRequest(std::uint32_t invokeID, std::span<const ObjectRef> refs, bool specificationWithResult,
                            core::Bytes& out) {
  constexpr std::size_t kShort = 127;
  // A name's octets: 80 L item, or A1 L 1A L domain 1A L item.
  auto nameSize = [](const ObjectRef& r) {
    return r.Domain.empty() ? 2 + r.Item.size() : 6 + r.Domain.size() + r.Item.size();
  };
  std::size_t list = 0;  // the variables' entries: 30 L A0 L, then the name
  for (const ObjectRef& r : refs) {
    list += 4 + nameSize(r);
    if (list > kShort) return false;
  }
  std::size_t idSize = 1;
  while (idSize < 4 && (invokeID >> (8 * idSize - 1)) != 0) ++idSize;
  if (idSize == 4 && (invokeID >> 31) != 0) idSize = 5;  // a leading zero keeps it positive
  const std::size_t read = (specificationWithResult ? 3 : 0) + 4 + list;  // [80 01 FF] A1 L A0 L list
  const std::size_t content = 2 + idSize + 2 + read;
  if (content > kShort) return false;

  out.resize(2 + content);
  std::uint8_t* p = out.data();
  auto put = [&p](std::size_t v) { *p++ = static_cast<std::uint8_t>(v); };
  auto text = [&p](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  put(0xA0), put(content);
  put(0x02), put(idSize);
  for (std::size_t k = idSize; k-- > 0;) put(k < 4 ? invokeID >> (8 * k) : 0);
  put(0xA4), put(read);
  if (specificationWithResult) put(0x80), put(0x01), put(0xFF);
  put(0xA1), put(2 + list);
  put(0xA0), put(list);
  for (const ObjectRef& r : refs) {
    const std::size_t name = nameSize(r);
    put(0x30), put(2 + name);
    put(0xA0), put(name);
    if (r.Domain.empty()) {
      put(0x80), put(r.Item.size());
    } else {
      put(0xA1), put(name - 2);
      put(0x1A), put(r.Domain.size());
      text(r.Domain);
      put(0x1A), put(r.Item.size());
    }
    text(r.Item);
  }
  return true;
}
}  // namespace

void EncodeReadRequestPDU(std::uint32_t invokeID, std::span<const ObjectRef> refs, bool specificationWithResult,
                          core::Bytes& out) {
  if (encodeShortReadRequest(invokeID, refs, specificationWithResult, out)) return;
  EncodeBuffer buf(kBaseEstimate);
  ReverseByteArrayOutputStream& os = buf.os();
  // What the Read row writes for a list of variables, back to front.
  const std::size_t list = os.size();
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    const std::size_t entry = os.size();
    EncodeObjectName(os, it->Domain, it->Item);
    closeShortElement(os, entry, 0xA0);
    closeShortElement(os, entry, 0x30);
  }
  closeShortElement(os, list, 0xA0);
  closeShortElement(os, list, 0xA1);
  if (specificationWithResult) detail::writeBool(os, 0x80, true);
  closeShortElement(os, 0, 0xA4);
  writeInvokeID(os, 0x02, invokeID);
  closeShortElement(os, 0, 0xA0);
  const core::ByteView octets = os.view();
  out.assign(octets.begin(), octets.end());
}

std::optional<std::uint32_t> PeekInvokeID(core::ByteView octets) {
  Reader in(octets);
  Tag t;
  std::int64_t len = 0;
  if (!in.readTag(t) || t.high || (t.first != 0xA1 && t.first != 0xA2) || !in.readLength(len)) return std::nullopt;
  Reader body(in.content(len));
  Tag idTag;
  core::ByteView c;
  if (!body.readElement(idTag, c) || !idTag.is(t.first == 0xA1 ? 0x02 : 0x80)) return std::nullopt;
  // The same rule as the decoder: more than eight octets are no invoke id of ours.
  if (c.empty() || c.size() > 8) return std::nullopt;
  return static_cast<std::uint32_t>(detail::signedInt(c));
}

std::optional<std::uint32_t> DecodeReadResponsePDU(core::ByteView octets, ReadResponse& into) {
  Reader in(octets);
  Tag t;
  std::int64_t len = 0;
  // An element with identifier `tag` whose content is all that is left.
  auto whole = [&](std::uint8_t tag) {
    return in.readTag(t) && t.is(tag) && in.readLength(len) && len >= 0 &&
           static_cast<std::uint64_t>(len) == in.rest().size();
  };
  if (!whole(0xA1)) return std::nullopt;
  if (!in.readTag(t) || !t.is(0x02) || !in.readLength(len) || len < 1 || len > 8 ||
      static_cast<std::uint64_t>(len) > in.rest().size())
    return std::nullopt;
  const auto id = static_cast<std::uint32_t>(detail::signedInt(in.content(len)));
  if (!whole(0xA4) || !whole(0xA1)) return std::nullopt;
  detail::DecodeContext ctx;
  into.VariableAccessSpecification.reset();
  into.ListOfAccessResult.clear();
  detail::decodeAccessResults(in, ctx, into.ListOfAccessResult);
  return id;
}

core::Bytes EncodeInformationReportPDU(const InformationReport& report) {
  EncodeBuffer buf(reportEstimate(report));
  writeUnconfirmed(buf.os(), &report);
  return buf.os().GetArray();
}

core::Status DecodeMMSPDU(core::ByteView octets, MMSPDU& into) {
  try {
    auto st = decode(octets, into);
    if (!st) into = MMSPDU{};
    return st;
  } catch (const std::exception& e) {
    into = MMSPDU{};
    return core::fail(core::errorf(core::ErrorKind::Malformed, "panic decoding MMS PDU: %s", e.what()));
  } catch (...) {
    into = MMSPDU{};
    return core::fail(core::Error("panic decoding MMS PDU: unknown fault", core::ErrorKind::Malformed));
  }
}

core::Result<MMSPDU> DecodeMMSPDU(core::ByteView octets) {
  MMSPDU pdu;
  if (auto st = DecodeMMSPDU(octets, pdu); !st) return core::fail(st.error());
  return pdu;
}

}  // namespace mms
