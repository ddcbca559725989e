// The PDU envelope: PDU choice, invoke id, confirmed-service choice, confirmed-error, reject
// and unconfirmed PDUs, and the initial buffer size per PDU.
#include <algorithm>
#include <exception>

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

core::Status encodeRequestService(ReverseByteArrayOutputStream& os, const std::optional<ConfirmedServiceRequest>& svc) {
  if (!svc) return core::fail("no service set");
  const ConfirmedServiceRequest& s = *svc;
  std::size_t mark = os.size();
  std::uint8_t tag;
  if (s.Read) {
    detail::encodeReadRequest(os, *s.Read);
    tag = 0xA4;
  } else if (s.Write) {
    detail::encodeWriteRequest(os, *s.Write);
    tag = 0xA5;
  } else if (s.GetNameList) {
    detail::encodeGetNameListRequest(os, *s.GetNameList);
    tag = 0xA1;
  } else if (s.GetVariableAccessAttributes) {
    detail::encodeGetVariableAccessAttributesRequest(os, *s.GetVariableAccessAttributes);
    tag = 0xA6;
  } else if (s.DefineNamedVariableList) {
    detail::encodeDefineNamedVariableListRequest(os, *s.DefineNamedVariableList);
    tag = 0xAB;
  } else if (s.GetNamedVariableListAttributes) {
    detail::encodeGetNamedVariableListAttributesRequest(os, *s.GetNamedVariableListAttributes);
    tag = 0xAC;
  } else if (s.DeleteNamedVariableList) {
    detail::encodeDeleteNamedVariableListRequest(os, *s.DeleteNamedVariableList);
    tag = 0xAD;
  } else if (s.Identify) {
    os.Write(0x00);  // NULL content, identify [2]
    os.Write(0x82);
    return {};
  } else {
    return core::fail("no supported service set");
  }
  detail::closeElement(os, mark, tag);
  return {};
}

core::Status encodeResponseService(ReverseByteArrayOutputStream& os,
                                   const std::optional<ConfirmedServiceResponse>& svc) {
  if (!svc) return core::fail("no service set");
  const ConfirmedServiceResponse& s = *svc;
  std::size_t mark = os.size();
  std::uint8_t tag;
  if (s.Read) {
    detail::encodeReadResponse(os, *s.Read);
    tag = 0xA4;
  } else if (s.Write) {
    detail::encodeWriteResponse(os, *s.Write);
    tag = 0xA5;
  } else if (s.GetNameList) {
    detail::encodeGetNameListResponse(os, *s.GetNameList);
    tag = 0xA1;
  } else if (s.GetVariableAccessAttributes) {
    detail::encodeGetVariableAccessAttributesResponse(os, *s.GetVariableAccessAttributes);
    tag = 0xA6;
  } else if (s.DefineNamedVariableList) {
    os.Write(0x00);
    os.Write(0x8B);
    return {};
  } else if (s.GetNamedVariableListAttributes) {
    detail::encodeGetNamedVariableListAttributesResponse(os, *s.GetNamedVariableListAttributes);
    tag = 0xAC;
  } else if (s.DeleteNamedVariableList) {
    detail::writeInteger(os, 0x81, s.DeleteNamedVariableList->NumberDeleted);
    detail::writeInteger(os, 0x80, s.DeleteNamedVariableList->NumberMatched);
    tag = 0xAD;
  } else if (s.Identify) {
    detail::writeText(os, 0x82, s.Identify->Revision);
    detail::writeText(os, 0x81, s.Identify->ModelName);
    detail::writeText(os, 0x80, s.Identify->VendorName);
    tag = 0xA2;
  } else {
    return core::fail("no supported service set");
  }
  detail::closeElement(os, mark, tag);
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

core::Result<ConfirmedServiceResponse> decodeResponseService(Reader& in, DecodeContext& ctx) {
  ConfirmedServiceResponse s;
  core::ByteView rest = in.rest();
  Tag t;
  if (!in.readTag(t)) return core::fail(identifierError(rest));
  std::int64_t len = 0;
  if (!in.readLength(len)) len = -1;
  Reader body(in.content(len));
  if (t.high) return s;
  switch (t.first) {
    case 0xA4: s.Read = detail::decodeReadResponse(body, ctx); break;
    case 0xA5: s.Write = detail::decodeWriteResponse(body, ctx); break;
    case 0xA1: s.GetNameList = detail::decodeGetNameListResponse(body); break;
    case 0xA6: s.GetVariableAccessAttributes = detail::decodeGetVariableAccessAttributesResponse(body); break;
    case 0x8B: s.DefineNamedVariableList.emplace(); break;
    case 0xAC: s.GetNamedVariableListAttributes = detail::decodeGetNamedVariableListAttributesResponse(body); break;
    case 0x8D: s.DeleteNamedVariableList.emplace(); break;
    case 0xA2: {
      // Vendor, model and revision; the list of abstract syntaxes that may follow is skipped.
      IdentifyResponse& id = s.Identify.emplace();
      Tag e;
      core::ByteView c;
      while (body.readElement(e, c)) {
        if (e.is(0x80)) id.VendorName = detail::text(c);
        if (e.is(0x81)) id.ModelName = detail::text(c);
        if (e.is(0x82)) id.Revision = detail::text(c);
      }
      break;
    }
    case 0xAD: {
      DeleteNamedVariableListResponse& d = s.DeleteNamedVariableList.emplace();
      Tag e;
      core::ByteView c;
      while (body.readElement(e, c)) {
        if (e.is(0x80)) d.NumberMatched = static_cast<int>(detail::signedInt(c));
        if (e.is(0x81)) d.NumberDeleted = static_cast<int>(detail::signedInt(c));
      }
      break;
    }
    default: break;
  }
  return s;
}

core::Result<ConfirmedServiceRequest> decodeRequestService(Reader& in, DecodeContext& ctx) {
  ConfirmedServiceRequest s;
  core::ByteView rest = in.rest();
  Tag t;
  if (!in.readTag(t)) return core::fail(identifierError(rest));
  std::int64_t len = 0;
  if (!in.readLength(len)) len = -1;
  Reader body(in.content(len));
  if (t.high) return s;
  switch (t.first) {
    case 0xA4: s.Read = detail::decodeReadRequest(body); break;
    case 0xA5: s.Write = detail::decodeWriteRequest(body, ctx); break;
    case 0xA1: s.GetNameList = detail::decodeGetNameListRequest(body); break;
    case 0xA6: {
      auto r = detail::decodeGetVariableAccessAttributesRequest(body);
      if (!r) return core::fail(r.error());
      s.GetVariableAccessAttributes = std::move(*r);
      break;
    }
    case 0xAB: s.DefineNamedVariableList = detail::decodeDefineNamedVariableListRequest(body); break;
    case 0xAC: s.GetNamedVariableListAttributes = detail::decodeGetNamedVariableListAttributesRequest(body); break;
    case 0xAD: s.DeleteNamedVariableList = detail::decodeDeleteNamedVariableListRequest(body); break;
    case 0x82: s.Identify.emplace(); break;
    default: break;
  }
  return s;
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

// Decodes into `into`. An information report reuses the storage of the report `into` held;
// every other PDU replaces it.
core::Status decode(core::ByteView octets, MMSPDU& into) {
  auto set = [&into](core::Result<MMSPDU> r) -> core::Status {
    if (!r) return core::fail(r.error());
    into = std::move(*r);
    return {};
  };
  core::Cursor cur(octets);
  asn1ber::BerTag tag;
  if (auto r = tag.Decode(cur); !r) return core::fail(core::wrap("decoding MMS tag", r.error()));
  asn1ber::BerLength length;
  if (auto r = length.Decode(cur); !r) return core::fail(core::wrap("decoding MMS length", r.error()));
  if (tag.TagClass != asn1ber::kClassContext || tag.Primitive != asn1ber::kConstructed || tag.TagNumber > 4) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "unknown MMS PDU tag: %s", tag.String().c_str()));
  }
  Reader in(cur.rest());
  DecodeContext ctx;
  switch (tag.TagNumber) {
    case 0: {
      ConfirmedRequestPDU pdu;
      auto id = readInvokeID(in);
      if (!id) return core::fail(id.error());
      pdu.InvokeID = *id;
      auto s = decodeRequestService(in, ctx);
      if (!s) return core::fail(s.error());
      pdu.Service = std::move(*s);
      return set(MMSPDU(std::move(pdu)));
    }
    case 1: {
      ConfirmedResponsePDU pdu;
      auto id = readInvokeID(in);
      if (!id) return core::fail(id.error());
      pdu.InvokeID = *id;
      auto s = decodeResponseService(in, ctx);
      if (!s) return core::fail(s.error());
      pdu.Service = std::move(*s);
      return set(MMSPDU(std::move(pdu)));
    }
    case 2: return set(decodeConfirmedError(in));
    case 3: {
      auto* u = std::get_if<UnconfirmedPDU>(&into);
      if (u == nullptr) u = &into.emplace<UnconfirmedPDU>();
      UnconfirmedService& service = u->Service ? *u->Service : u->Service.emplace();
      InformationReport& report =
          service.InformationReport ? *service.InformationReport : service.InformationReport.emplace();
      return detail::decodeInformationReport(in, ctx, report);
    }
    default: {
      core::Cursor body(cur.rest());
      return set(decodeReject(body));
    }
  }
}

}  // namespace

core::Result<core::Bytes> EncodeMMSPDU(const MMSPDU& pdu) {
  if (std::holds_alternative<std::monostate>(pdu)) {
    return core::fail(core::strf("unknown PDU type: %s", TypeName(pdu).c_str()));
  }
  ReverseByteArrayOutputStream os(static_cast<std::ptrdiff_t>(EstimateEncodedSize(pdu)));
  if (const auto* p = std::get_if<ConfirmedRequestPDU>(&pdu)) {
    if (auto r = encodeRequestService(os, p->Service); !r) {
      return core::fail(core::wrap("encoding confirmed request service", r.error()));
    }
    writeInvokeID(os, 0x02, p->InvokeID);
    detail::closeElement(os, 0, 0xA0);
  } else if (const auto* p = std::get_if<ConfirmedResponsePDU>(&pdu)) {
    if (auto r = encodeResponseService(os, p->Service); !r) {
      return core::fail(core::wrap("encoding confirmed response service", r.error()));
    }
    writeInvokeID(os, 0x02, p->InvokeID);
    detail::closeElement(os, 0, 0xA1);
  } else if (const auto* p = std::get_if<ConfirmedErrorPDU>(&pdu)) {
    detail::writeInteger(os, errorClassTag(p->ErrorClass), p->ErrorCode);
    detail::closeElement(os, 0, 0xA0);
    detail::closeElement(os, 0, 0xA2);
    writeInvokeID(os, 0x80, p->InvokeID);
    detail::closeElement(os, 0, 0xA2);
  } else if (const auto* p = std::get_if<RejectPDU>(&pdu)) {
    // The kind is a context tag number 1..11; anything else is sent as a pdu-error.
    const int kind = p->RejectType >= 1 && p->RejectType <= 11 ? p->RejectType : 5;
    detail::writeInteger(os, static_cast<std::uint8_t>(0x80 | kind), p->RejectReason);
    if (p->OriginalInvokeID) writeInvokeID(os, 0x80, *p->OriginalInvokeID);
    detail::closeElement(os, 0, 0xA4);
  } else if (const auto* p = std::get_if<UnconfirmedPDU>(&pdu)) {
    writeUnconfirmed(os, p->Service && p->Service->InformationReport ? &*p->Service->InformationReport : nullptr);
  }
  return os.GetArray();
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

core::Bytes EncodeInformationReportPDU(const InformationReport& report) {
  ReverseByteArrayOutputStream os(static_cast<std::ptrdiff_t>(reportEstimate(report)));
  writeUnconfirmed(os, &report);
  return os.GetArray();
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
