#include "sim/malformed.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "iso/acse.h"
#include "iso/association.h"
#include "iso/session.h"
#include "iso/transport.h"
#include "asn1ber/ber.h"
#include "mms/codec.h"
#include "tase2/client.h"

namespace sim::malformed {

namespace {

using core::Bytes;
using core::ByteView;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) append(out, p);
  return out;
}

Bytes tlv(std::uint8_t tag, ByteView content) { return iso::encodeTLV(tag, content); }

// An element whose length field claims `declared` octets in the four-octet long form, whatever
// follows.
Bytes overlong(std::uint8_t tag, ByteView content, std::uint32_t declared = kOverLength) {
  Bytes out = {tag, 0x84, static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
               static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
  append(out, content);
  return out;
}

ByteView text(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The content of an INTEGER holding id: shortest two's complement form.
Bytes integerContent(std::uint32_t id) {
  Bytes c = {0x00, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
             static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  size_t skip = 0;
  while (skip + 1 < c.size() && c[skip] == 0x00 && (c[skip + 1] & 0x80) == 0) ++skip;
  return Bytes(c.begin() + static_cast<std::ptrdiff_t>(skip), c.end());
}

Bytes invokeID(std::uint32_t id) { return tlv(0x02, integerContent(id)); }

// The MMS PDU that build(n) makes around n octets of data, with n chosen so that the data TSDU
// carrying it is exactly the largest one a receiver reassembles.
Bytes fillTSDU(const std::function<Bytes(size_t)>& build) {
  const size_t idSize = iso::encodeBERInteger(iso::kMMSContextId).size();
  auto tlvSize = [](size_t content) { return 1 + iso::berLengthSize(content) + content; };
  auto tsduSize = [&](size_t pdu) { return iso::kDataSPDUPrefix.size() + tlvSize(tlvSize(idSize + tlvSize(pdu))); };
  size_t n = iso::kMaxTSDUSize - 4096;
  Bytes pdu;
  for (int i = 0; i < 4; ++i) {
    pdu = build(n);
    const size_t total = tsduSize(pdu.size());
    if (total == iso::kMaxTSDUSize) break;
    n = total < iso::kMaxTSDUSize ? n + (iso::kMaxTSDUSize - total) : n - (total - iso::kMaxTSDUSize);
  }
  return pdu;
}

// Zero-length primitives of every kind a point value may have.
const std::vector<Bytes>& emptyPrimitives() {
  static const std::vector<Bytes> v = {
      {0x83, 0x00},  // Boolean
      {0x85, 0x00},  // Integer
      {0x86, 0x00},  // Unsigned
      {0x84, 0x00},  // BitString: not even the unused-bit count
      {0x87, 0x00},  // FloatingPoint: not even the format width
      {0x8C, 0x00},  // BinaryTime
  };
  return v;
}

// Bit strings no encoder writes: more than seven unused bits, unused bits with no octet to hold
// them, and a flags element of that kind inside a value shaped like a quality point.
const std::vector<Bytes>& badBits() {
  static const std::vector<Bytes> v = {
      {0x84, 0x02, 0x09, 0xFF},
      {0x84, 0x01, 0x03},
      {0xA2, 0x0A, 0x87, 0x05, 0x08, 0x42, 0x28, 0x00, 0x00, 0x84, 0x01, 0x0F},
  };
  return v;
}

// A VisibleString element of that text.
Bytes visibleString(const std::string& s) { return tlv(0x8A, text(s)); }

// The listOfVariable entry of one variable: SEQUENCE { variableSpecification name }.
Bytes variableEntry(const mms::VariableSpec& v) {
  const std::string& domain = v.Domain.empty() ? v.Name.Domain : v.Domain;
  Bytes name = domain.empty() ? tlv(0x80, text(v.Name.Item))
                              : tlv(0xA1, cat({tlv(0x1A, text(domain)), tlv(0x1A, text(v.Name.Item))}));
  return tlv(0x30, tlv(0xA0, name));
}

Bytes goodResult(const mms::AccessResult& r) {
  if (r.Failure) return Bytes{0x80, 0x01, static_cast<std::uint8_t>(r.Failure->ErrorCode)};
  if (!r.Success) return Bytes{0x80, 0x01, 0x00};
  asn1ber::ReverseByteArrayOutputStream os(64);
  mms::EncodeDataValue(os, *r.Success);
  return os.GetArray();
}

// Text of a megabyte that a terminal would act on if it were written out raw.
const std::string& longText() {
  static const std::string t = HostileText(kLongTextSize);
  return t;
}

}  // namespace

core::Bytes ReadAnswer(std::uint32_t id, const std::vector<core::Bytes>& results) {
  // confirmed-ResponsePDU { invokeID, read { listOfAccessResult } }
  Bytes list;
  for (const auto& r : results) append(list, r);
  return tlv(0xA1, cat({invokeID(id), tlv(0xA4, tlv(0xA1, list))}));
}

core::Bytes NestedData(std::size_t n, std::uint8_t tag) {
  Bytes out(n, 0xFF);
  size_t at = 0;
  while (at < n) {
    const size_t rest = n - at;
    std::uint8_t* p = out.data() + at;
    if (rest == 6 || rest >= 8) {
      // A structure holding all that follows, its length in four octets.
      const size_t inner = rest - 6;
      p[0] = tag;
      p[1] = 0x84;
      p[2] = static_cast<std::uint8_t>(inner >> 24);
      p[3] = static_cast<std::uint8_t>(inner >> 16);
      p[4] = static_cast<std::uint8_t>(inner >> 8);
      p[5] = static_cast<std::uint8_t>(inner);
      at += 6;
    } else if (rest == 7) {
      // Three length octets leave room for a two-octet element inside.
      p[0] = tag;
      p[1] = 0x83;
      p[2] = 0x00;
      p[3] = 0x00;
      p[4] = 0x02;
      at += 5;
    } else {
      // The innermost element: a Boolean of what is left.
      p[0] = 0x83;
      if (rest >= 2) p[1] = static_cast<std::uint8_t>(rest - 2);
      at = n;
    }
  }
  return out;
}

std::string HostileText(std::size_t n) {
  static const std::string pattern =
      "Hostile \x1b[2J\x1b[H text \x1b]0;title taken\x07 \x1b[5mblink\x1b[0m\r\n"
      "\x9b" "31m C1 CSI \x08\x08\x7f tab\tbell\x07 \x1bP dcs \x1b\\ \xe2\x80\xae" "RTL ";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(pattern, 0, std::min(pattern.size(), n - out.size()));
  return out;
}

core::Bytes ConnectionConfirm(const Fault& f, std::uint16_t localRef) {
  const std::uint8_t src0 = static_cast<std::uint8_t>(localRef >> 8), src1 = static_cast<std::uint8_t>(localRef);
  switch (f.shape) {
    case MalformedShape::TPKTLength:
      // A well-formed CC behind a TPKT header whose length cannot even hold that header.
      return {0x03, 0x00, 0x00, static_cast<std::uint8_t>(f.tpktLength), 0x09, 0xD0, 0x00, 0x01, src0, src1, 0x00,
              0xC0, 0x01, 0x0A};
    case MalformedShape::LongLI:
      // A TPKT of 11 octets whose CC claims an LI of 64.
      return {0x03, 0x00, 0x00, 0x0B, 0x40, 0xD0, 0x00, 0x01, src0, src1, 0x00};
    case MalformedShape::UnknownCode:
      // An expedited data TPDU, which class 0 has no use for.
      return {0x03, 0x00, 0x00, 0x0B, 0x06, 0x10, 0x00, 0x01, src0, src1, 0x00};
    case MalformedShape::BadTPDUSize:
      // TPDU size parameter 17.
      return {0x03, 0x00, 0x00, 0x0E, 0x09, 0xD0, 0x00, 0x01, src0, src1, 0x00, 0xC0, 0x01, 0x11};
    default:
      return {};
  }
}

core::Bytes Accept(MalformedShape s) {
  // Initiate-Response: detail 65000, 5 outstanding each way, nesting 10, version 1, the usual
  // parameter and service bits.
  const Bytes initiate = tlv(0xA9, Bytes{0x80, 0x03, 0x00, 0xFD, 0xE8, 0x81, 0x01, 0x05, 0x82, 0x01, 0x05, 0x83, 0x01,
                                         0x0A, 0xA4, 0x16, 0x80, 0x01, 0x01, 0x81, 0x03, 0x05, 0xF1, 0x00, 0x82, 0x0C,
                                         0x03, 0xEE, 0x1C, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x79, 0xEF, 0x18});
  // AARE: MMS application context, result 0 (accepted), diagnostic null, the Initiate-Response
  // in MMS presentation context 3.
  Bytes aare = cat({Bytes{0xA1, 0x07, 0x06, 0x05, 0x28, 0xCA, 0x22, 0x02, 0x03},  //
                    Bytes{0xA2, 0x03, 0x02, 0x01, 0x00},                          //
                    Bytes{0xA3, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x00},              //
                    tlv(0xBE, tlv(0x28, cat({Bytes{0x02, 0x01, 0x03}, tlv(0xA0, initiate)})))});
  // A second result tag as the last octet, with no room for a length.
  if (s == MalformedShape::AARETag) aare.push_back(0xA2);
  // CPA: normal mode, responding selector 00 01, both contexts accepted with BER, the AARE as
  // fully-encoded data in ACSE context 1.
  const Bytes contextResult = {0x30, 0x07, 0x80, 0x01, 0x00, 0x81, 0x02, 0x51, 0x01};
  const Bytes normal = cat({Bytes{0x83, 0x02, 0x00, 0x01}, tlv(0xA5, cat({contextResult, contextResult})),
                            tlv(0x61, tlv(0x30, cat({Bytes{0x02, 0x01, 0x01}, tlv(0xA0, tlv(0x61, aare))})))});
  const Bytes cpa = tlv(0x31, cat({Bytes{0xA0, 0x03, 0x80, 0x01, 0x01}, tlv(0xA2, normal)}));

  // ACCEPT: protocol options, version 2, duplex, responding selector, then the user data.
  Bytes params = {0x05, 0x06, 0x13, 0x01, 0x00, 0x16, 0x01, 0x02, 0x14, 0x02, 0x00, 0x02, 0x34, 0x02, 0x00, 0x01, 0xC1};
  const ByteView userData = s == MalformedShape::EmptyUserData ? ByteView() : ByteView(cpa);
  iso::appendSessionLength(params, userData.size());
  append(params, userData);
  Bytes accept = {0x0E};
  iso::appendSessionLength(accept, params.size());
  append(accept, params);
  // Cut: the first half only, its LI still promising the whole.
  if (s == MalformedShape::CutAccept) accept.resize(accept.size() / 2);
  return accept;
}

bool AcceptMayOpen(MalformedShape s) { return s == MalformedShape::AARETag || s == MalformedShape::EmptyUserData; }

core::Bytes NameListAnswer(std::uint32_t id, const std::vector<std::string>& names, bool moreFollows) {
  Bytes list;
  for (const auto& n : names) append(list, tlv(0x1A, text(n)));
  const Bytes body = cat({tlv(0xA0, list), Bytes{0x81, 0x01, static_cast<std::uint8_t>(moreFollows ? 0xFF : 0x00)}});
  return tlv(0xA1, cat({invokeID(id), tlv(0xA1, body)}));
}

core::Bytes Answer(MalformedShape s, const mms::ConfirmedRequestPDU& req) {
  const std::uint32_t id = req.InvokeID;
  size_t vars = 1;
  if (req.Service && req.Service->Read && req.Service->Read->VariableAccessSpecification)
    vars = std::max<size_t>(1, req.Service->Read->VariableAccessSpecification->ListOfVariable.size());
  switch (s) {
    case MalformedShape::Deep:
      return ReadAnswer(id, {NestedData(kDeepSize)});
    case MalformedShape::Deep16M:
      return fillTSDU([&](size_t n) { return ReadAnswer(id, {NestedData(n)}); });
    case MalformedShape::LongLength: {
      // The PDU's own length in five octets.
      const Bytes body = cat({invokeID(id), tlv(0xA4, tlv(0xA1, Bytes{0x85, 0x01, 0x2A}))});
      Bytes out = {0xA1, 0x85, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size())};
      append(out, body);
      return out;
    }
    case MalformedShape::OverLength: {
      // Every length from the PDU down to the value claims about 2 GiB.
      const Bytes value = overlong(0x8A, text(std::string("declared 2147483632 octets, these are all")));
      return overlong(0xA1, cat({invokeID(id), overlong(0xA4, overlong(0xA1, value))}));
    }
    case MalformedShape::EmptyPrimitives:
      return ReadAnswer(id, emptyPrimitives());
    case MalformedShape::BadBits:
      return ReadAnswer(id, badBits());
    case MalformedShape::LongInvokeID: {
      // Nine octets whose low four are the request's invoke id.
      Bytes longID = {0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(id >> 24),
                      static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                      static_cast<std::uint8_t>(id)};
      return tlv(0xA1, cat({longID, tlv(0xA4, tlv(0xA1, Bytes{0x85, 0x01, 0x2A}))}));
    }
    case MalformedShape::LongText: {
      if (req.Service && req.Service->GetNameList) {
        return NameListAnswer(id, {longText(), "Hostile_\x1b]0;title taken\x07_Name"}, false);
      }
      std::vector<Bytes> results = {visibleString(longText())};
      for (size_t i = 1; i < vars; ++i) results.push_back(visibleString(HostileText(200)));
      return ReadAnswer(id, results);
    }
    default:
      return ReadAnswer(id, {});
  }
}

core::Bytes Report(MalformedShape s, const mms::InformationReport& r) {
  std::vector<mms::VariableSpec> vars;
  if (r.VariableAccessSpecification) vars = r.VariableAccessSpecification->ListOfVariable;
  std::vector<Bytes> results;
  std::vector<size_t> members;  // positions of the data set members (not the report header)
  for (size_t i = 0; i < vars.size(); ++i) {
    results.push_back(i < r.ListOfAccessResult.size() ? goodResult(r.ListOfAccessResult[i]) : Bytes{0x80, 0x01, 0x00});
    if (!tase2::IsSystemVariable(vars[i].Name.Item)) members.push_back(i);
  }
  if (members.empty()) {
    // Nothing but header entries: the hostile value comes as one more entry.
    vars.push_back(mms::VariableSpec{{"", "Hostile_Value"}, "", ""});
    results.emplace_back();
    members.push_back(vars.size() - 1);
  }

  Bytes spec;
  for (const auto& v : vars) append(spec, variableEntry(v));
  const Bytes specList = tlv(0xA0, spec);
  auto build = [&](const std::vector<Bytes>& res) {
    Bytes list;
    for (const auto& x : res) append(list, x);
    return tlv(0xA3, tlv(0xA0, cat({specList, tlv(0xA0, list)})));
  };

  switch (s) {
    case MalformedShape::Deep:
      results[members.back()] = NestedData(kDeepSize);
      return build(results);
    case MalformedShape::Deep16M:
      return fillTSDU([&](size_t n) {
        std::vector<Bytes> res = results;
        res[members.back()] = NestedData(n);
        return build(res);
      });
    case MalformedShape::EmptyPrimitives:
      for (size_t k = 0; k < members.size(); ++k) results[members[k]] = emptyPrimitives()[k % emptyPrimitives().size()];
      return build(results);
    case MalformedShape::BadBits:
      for (size_t k = 0; k < members.size(); ++k) results[members[k]] = badBits()[k % badBits().size()];
      return build(results);
    case MalformedShape::OverLength: {
      // The report, its result list and its last value each claim about 2 GiB.
      results[members.back()] = overlong(0x8A, text(std::string("declared 2147483632 octets, these are all")));
      Bytes list;
      for (const auto& x : results) append(list, x);
      return overlong(0xA3, overlong(0xA0, cat({specList, overlong(0xA0, list)})));
    }
    default:
      return build(results);
  }
}

}  // namespace sim::malformed
