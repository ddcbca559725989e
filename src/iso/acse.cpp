/*
 * Encodes and decodes the presentation, ACSE and MMS initiate octets that open, use and release an
 * association. Encoding runs from the inside out, because each wrapper needs the finished length
 * of its contents: the initiate goes into an EXTERNAL, that into the AARQ, and that into the CP.
 * Decoding an ACCEPT searches its nested elements for the wanted tags, while data and release user
 * data go through one PDV list decoder that yields views. Those views point into the octets being
 * read, so they last as long as the caller's buffer; functions that return Bytes copy. No state is
 * kept between calls.
 */
#include "iso/acse.h"


#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/strf.h"
#include "iso/logging.h"

namespace iso {

namespace {

using core::Bytes;
using core::ByteView;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// 1.0.9506.2.3, the MMS application context, as a complete [1] application-context-name.
constexpr std::array<std::uint8_t, 9> kMMSAppContext = {0xA1, 0x07, 0x06, 0x05, 0x28, 0xCA, 0x22, 0x02, 0x03};

// [4] presentation-context-definition-list: context 1 ACSE (2.2.1.0.1), context 3 MMS
// (1.0.9506.2.1), both with the BER transfer syntax 2.1.1.
constexpr std::array<std::uint8_t, 37> kContextDefinitionList = {
    0xA4, 0x23,                                                              //
    0x30, 0x0F, 0x02, 0x01, 0x01, 0x06, 0x04, 0x52, 0x01, 0x00, 0x01,        // id 1, ACSE
    0x30, 0x04, 0x06, 0x02, 0x51, 0x01,                                      //   { BER }
    0x30, 0x10, 0x02, 0x01, 0x03, 0x06, 0x05, 0x28, 0xCA, 0x22, 0x02, 0x01,  // id 3, MMS
    0x30, 0x04, 0x06, 0x02, 0x51, 0x01,                                      //   { BER }
};

// The lengths are written by hand, so a changed field means changing them too: 0x26 counts the 38
// octets after the header and 0x16 the 22 of the detail. The zero before FD E8 keeps 65000 from
// reading as negative. The bit strings start with their count of unused bits: 03 and eleven octets
// give 88 - 3 = 85 bits. associationRequestText skips the first two octets, which holds while the
// outer length fits in one.
constexpr std::array<std::uint8_t, 40> kMMSInitRequest = {
    0xA8, 0x26,                          // initiate-RequestPDU
    0x80, 0x03, 0x00, 0xFD, 0xE8,        // localDetailCalling 65000
    0x81, 0x01, 0x05,                    // proposedMaxServOutstandingCalling 5
    0x82, 0x01, 0x05,                    // proposedMaxServOutstandingCalled 5
    0x83, 0x01, 0x05,                    // proposedDataStructureNestingLevel 5
    0xA4, 0x16,                          // initRequestDetail
    0x80, 0x01, 0x01,                    //   proposedVersionNumber 1
    0x81, 0x03, 0x05, 0x00, 0x00,        //   proposedParameterCBB: none
    0x82, 0x0C, 0x03, 0xEE, 0x1C, 0x00,  //   servicesSupportedCalling (85 bits)
    0x00, 0x04, 0x02, 0x00, 0x00, 0x79, 0xEF, 0x18,
};

// The content octets of a definite-length element, or all that remains when the length is
// indefinite or larger than what is left.
ByteView readContentBounded(core::Cursor& c, std::int64_t n) {
  // The sign is tested before the cast, which would turn a negative length into a huge one, and n
  // is narrowed to size_t only once it is known to fit in what remains.
  return (n < 0 || static_cast<std::uint64_t>(n) > c.remaining()) ? c.readAtMost(c.remaining())
                                                                   : c.readAtMost(static_cast<std::size_t>(n));
}

// One PDV list as views into the octets decoded.
struct PDVView {
  // Empty when the list names no context; contextIdVal is then 0.
  ByteView contextIdRaw;
  std::int64_t contextIdVal = 0;
  // Set in each view that decodeFullyEncodedData hands out, so its callers read it without a test.
  std::optional<ByteView> value;
};

// Reads PDV lists until the cursor is empty or an element is not understood. The first 0x30 is
// required here, later ones are taken inside the loop. 30 06 02 01 03 A0 01 05 gives one view with
// context 3 and the single octet 05. On an error out keeps the lists read before it.
core::Status decodeFullyEncodedData(core::Cursor& c, std::vector<PDVView>& out) {
  auto seq = c.readByte();
  if (!seq) return core::fail(seq.error());
  if (*seq != 0x30) return core::fail(core::errorf(core::ErrorKind::Malformed, "expected SEQUENCE 0x30, got 0x%02x", *seq));
  // The length is read to move past it; the loop is bounded by the cursor, not by this number.
  if (auto l = readBERLength(c); !l) return core::fail(l.error());

  while (!c.empty()) {
    PDVView pdv;
    // The loop condition guarantees an octet here, so the result needs no check.
    std::uint8_t tag = *c.readByte();
    if (tag == 0x30) {  // a further PDV list
      if (auto l = readBERLength(c); !l) return core::fail(l.error());
      auto t = c.readByte();
      if (!t) return core::fail(t.error());
      tag = *t;
    }
    // The identifier is optional. After it, tag moves on to the element that should hold the
    // value.
    if (tag == 0x02) {  // presentation-context-identifier
      auto l = readBERLength(c);
      if (!l) return core::fail(l.error());
      pdv.contextIdRaw = readContentBounded(c, *l);
      // An identifier that does not decode counts as 0, while its raw octets stay available.
      pdv.contextIdVal = decodeBERInteger(pdv.contextIdRaw).value_or(0);
      auto t = c.readByte();
      if (!t) return core::fail(t.error());
      tag = *t;
    }
    if (tag == 0xA0 || tag == 0xA1) {  // single-ASN1-type or octet-aligned
      auto l = readBERLength(c);
      if (!l) return core::fail(l.error());
      pdv.value = readContentBounded(c, *l);
    }
    // A list without a value ends the reading without an error, so success with an empty out is
    // possible and callers have to expect it.
    if (!pdv.value) break;
    out.push_back(pdv);
  }
  return {};
}

// The PDV lists of fully-encoded user data [APPLICATION 1], as views.
core::Status decodeUserDataViews(core::Cursor& c, std::vector<PDVView>& out) {
  auto tag = c.readByte();
  if (!tag) return core::fail(core::wrap("reading UserData", tag.error()));
  if (*tag != 0x61) return core::fail(core::errorf(core::ErrorKind::Malformed, "expected UserData tag 0x61, got 0x%02x", *tag));
  if (auto l = readBERLength(c); !l) return core::fail(l.error());
  return decodeFullyEncodedData(c, out);
}

}  // namespace

Bytes buildMMSInitRequest() { return Bytes(kMMSInitRequest.begin(), kMMSInitRequest.end()); }

Bytes buildExternalForMMS(ByteView initiate) {
  // The 3 must match the MMS entry in kContextDefinitionList, which defines that context.
  Bytes content = {0x06, 0x02, 0x51, 0x01,  // direct-reference: BER
                   0x02, 0x01, 0x03};        // indirect-reference: presentation context 3
  append(content, encodeTLV(0xA0, initiate));
  // 0x28 is the constructed form of the universal type EXTERNAL, number 8.
  return encodeTLV(0x28, content);
}

// Appends the fields in ascending tag order, which a SEQUENCE requires, so a new field has to go
// in at its place. encodeBERInteger already returns a whole INTEGER element, and encodeTLV puts
// the explicit context tag around it.
Bytes buildAARQ(const AssociationParams& p) {
  Bytes body(kMMSAppContext.begin(), kMMSAppContext.end());
  append(body, encodeTLV(0xA2, buildOIDBytes(p.CalledAPTitle)));
  append(body, encodeTLV(0xA3, encodeBERInteger(p.CalledAEQual)));
  append(body, encodeTLV(0xA6, buildOIDBytes(p.CallingAPTitle)));
  append(body, encodeTLV(0xA7, encodeBERInteger(p.CallingAEQual)));
  // Without a password both elements are left out, so no authentication is announced.
  if (!p.authPassword.empty()) {
    // A bit string of one bit: 07 counts the unused bits and 80 sets the first.
    append(body, {0x8A, 0x02, 0x07, 0x80});  // sender-acse-requirements: authentication
    append(body, encodeTLV(0xAC, encodeTLV(0x80, p.authPassword)));
  }
  append(body, encodeTLV(0xBE, buildExternalForMMS(buildMMSInitRequest())));
  return encodeTLV(0x60, body);
}

Bytes buildPresentationCP(ByteView aarq, ByteView pSelLocal, ByteView pSelRemote) {
  // The selector views may be pointed at this, so it has to live until they are encoded.
  static const Bytes kDefaultSel = {0x00, 0x01};
  // An empty selector is replaced, not sent with length zero. selText reports the same default, so
  // the two must change together.
  if (pSelLocal.empty()) pSelLocal = kDefaultSel;
  if (pSelRemote.empty()) pSelRemote = kDefaultSel;

  // The AARQ travels in context 1, which the definition list in this same CP sets up.
  Bytes pdv = {0x02, 0x01, static_cast<std::uint8_t>(kACSEContextId)};
  append(pdv, encodeTLV(0xA0, aarq));
  Bytes userData = encodeTLV(0x61, encodeTLV(0x30, pdv));

  // The order is fixed: calling selector, called selector, context definitions, user data.
  Bytes normal = encodeTLV(0x81, pSelLocal);
  append(normal, encodeTLV(0x82, pSelRemote));
  append(normal, kContextDefinitionList);
  append(normal, userData);

  Bytes set = {0xA0, 0x03, 0x80, 0x01, 0x01};  // mode-selector: normal mode
  append(set, encodeTLV(0xA2, normal));
  // The outer type is a SET, hence 0x31 and not 0x30.
  return encodeTLV(0x31, set);
}

// Searches the user data for an AARE and collects its fields at whatever position they come. Each
// nested eachTLV goes one level down, because the same tag number means different things at
// different levels. Fields that are missing keep their defaults.
AAREVerdict aareRejected(ByteView userData) {
  AAREVerdict verdict;
  bool found = false;
  walkTLV(userData, [&](std::uint8_t tag, ByteView value) {
    if (tag != 0x61) return false;
    eachTLV(value, [&](std::uint8_t t, ByteView v) {
      if (t == 0xA3) {
        // result-source-diagnostic: [1] service user or [2] service provider, each an INTEGER.
        eachTLV(v, [&](std::uint8_t src, ByteView inner) {
          if (src != 0xA1 && src != 0xA2) return;
          eachTLV(inner, [&](std::uint8_t t3, ByteView v3) {
            if (t3 != 0x02 || v3.empty()) return;
            // The low bits of the tag are the source: A1 gives 1 and A2 gives 2, the numbers
            // AAREVerdictText chooses its table by.
            verdict.diagnosticSource = src & 0x0F;
            // The last octet holds the whole value for the small numbers in use: 02 01 0D gives
            // 13.
            verdict.diagnostic = v3.back();
          });
        });
        return;
      }
      if (t == 0xA4) {
        // responding-AP-title [4] EXPLICIT, an object identifier.
        eachTLV(v, [&](std::uint8_t t2, ByteView v2) {
          if (t2 == 0x06) verdict.respondingAPTitle = decodeOID(v2);
        });
        return;
      }
      if (t == 0xA6) {
        // responding-AE-qualifier [6] EXPLICIT, an INTEGER.
        eachTLV(v, [&](std::uint8_t t2, ByteView v2) {
          if (t2 != 0x02) return;
          if (auto q = decodeBERInteger(v2)) verdict.respondingAEQual = *q;
        });
        return;
      }
      // The first result found wins; later ones are ignored.
      if (t != 0xA2 || found) return;
      eachTLV(v, [&](std::uint8_t t2, ByteView v2) {
        if (t2 != 0x02 || v2.empty() || found) return;
        verdict.result = v2[0];
        found = true;
      });
    });
    // The presentation wrapper carries the tag 0x61 as well, so a match on the tag alone proves
    // nothing. Only an element that gave a result ends the search.
    return found;
  });
  // Without a result rejected stays false, so it does not tell an acceptance from an ACCEPT that
  // held no AARE.
  verdict.rejected = found && verdict.result != 0;
  return verdict;
}

namespace {
// The fields of an initiate request or response PDU (the same tags in both).
InitiateResult initiateFields(ByteView value) {
  // Serves the server's response and, for the log, this side's own request. Tags are read per
  // level: 0x80 is the PDU size outside and the version inside 0xA4. A number that does not decode
  // becomes 0; a nesting level that is absent stays unset.
  InitiateResult r;
  auto integer = [](ByteView v) { return decodeBERInteger(v).value_or(0); };
  // Drops the count of unused bits. The test for empty keeps begin() + 1 from passing the end.
  auto bits = [](ByteView v) { return v.empty() ? Bytes{} : Bytes(v.begin() + 1, v.end()); };
  eachTLV(value, [&](std::uint8_t t, ByteView v) {
    switch (t) {
      case 0x80: r.localDetailCalled = integer(v); break;
      case 0x81: r.maxServOutstandingCalling = integer(v); break;
      case 0x82: r.maxServOutstandingCalled = integer(v); break;
      case 0x83: r.dataStructureNestingLevel = integer(v); break;
      case 0xA4:
        eachTLV(v, [&](std::uint8_t d, ByteView dv) {
          if (d == 0x80) r.versionNumber = integer(dv);
          if (d == 0x81) r.parameterCBB = bits(dv);
          if (d == 0x82) r.servicesSupported = bits(dv);
        });
        break;
      default: break;
    }
  });
  return r;
}
}  // namespace

std::optional<InitiateResult> initiateFromAccept(ByteView userData) {
  std::optional<InitiateResult> out;
  walkTLV(userData, [&](std::uint8_t tag, ByteView value) {
    // 0xA9 is the response; the request this side sends starts with 0xA8.
    if (tag != 0xA9) return false;
    // A response with no fields still gives a value, with defaults, so nullopt means only that no
    // response was found.
    out = initiateFields(value);
    return true;
  });
  return out;
}

std::string oidText(const OIDArcs& arcs) {
  if (arcs.empty()) return "(none)";
  std::string out;
  for (std::uint64_t a : arcs) {
    // Every arc adds at least one digit, so an empty out marks the first arc and no dot leads the
    // text.
    if (!out.empty()) out += '.';
    out += std::to_string(a);
  }
  return out;
}

namespace {
std::string selText(ByteView sel) { return sel.empty() ? std::string("00 01") : core::hexSpaced(sel); }
}  // namespace

std::string associationRequestText(const AssociationParams& p, ByteView sSelLocal, ByteView sSelRemote) {
  // The c_str() pointers belong to temporaries that live until the end of this full expression, so
  // they are valid throughout the call. Splitting it up would need named strings. subspan(2)
  // removes the A8 26 header, as initiateFields expects contents.
  return core::strf(
      "calling AP title %s, AE qualifier %d; called AP title %s, AE qualifier %d; session selectors calling %s, "
      "called %s; presentation selectors calling %s, called %s; %s; MMS initiate proposed: %s",
      oidText(p.CallingAPTitle).c_str(), static_cast<int>(p.CallingAEQual), oidText(p.CalledAPTitle).c_str(),
      static_cast<int>(p.CalledAEQual), selText(sSelLocal).c_str(), selText(sSelRemote).c_str(),
      selText(p.pSelLocal).c_str(), selText(p.pSelRemote).c_str(),
      p.authPassword.empty() ? "no password" : "password sent (ACSE authentication, password-1)",
      initiateResultText(initiateFields(ByteView(kMMSInitRequest).subspan(2))).c_str());
}

std::string initiateResultText(const InitiateResult& r) {
  // int64_t differs in type between platforms, so each number is cast to match %lld.
  std::string out = core::strf("max PDU %lld octets, outstanding requests %lld calling / %lld called",
                               static_cast<long long>(r.localDetailCalled),
                               static_cast<long long>(r.maxServOutstandingCalling),
                               static_cast<long long>(r.maxServOutstandingCalled));
  // Shown only if the peer gave it; the other numbers appear as 0 when missing.
  if (r.dataStructureNestingLevel) out += core::strf(", nesting %lld", static_cast<long long>(*r.dataStructureNestingLevel));
  out += core::strf(", version %lld", static_cast<long long>(r.versionNumber));
  if (!r.servicesSupported.empty()) out += ", services supported " + core::hexSpaced(r.servicesSupported);
  return out;
}

// Puts the name first and the raw numbers after it, so an unknown code can still be read. Result 2
// with diagnostic 2 from source 2 gives "rejected transiently: no-common-acse-version (from the
// ACSE provider) (result 2, diagnostic 2)". The position in each table is the protocol number, so
// entries must not be reordered.
std::string AAREVerdictText(const AAREVerdict& v) {
  static constexpr std::string_view kResults[] = {"accepted", "rejected permanently", "rejected transiently"};
  static constexpr std::string_view kUser[] = {"null",
                                               "no-reason-given",
                                               "application-context-name-not-supported",
                                               "calling-AP-title-not-recognized",
                                               "calling-AP-invocation-identifier-not-recognized",
                                               "calling-AE-qualifier-not-recognized",
                                               "calling-AE-invocation-identifier-not-recognized",
                                               "called-AP-title-not-recognized",
                                               "called-AP-invocation-identifier-not-recognized",
                                               "called-AE-qualifier-not-recognized",
                                               "called-AE-invocation-identifier-not-recognized",
                                               "authentication-mechanism-name-not-recognized",
                                               "authentication-mechanism-name-required",
                                               "authentication-failure",
                                               "authentication-required"};
  static constexpr std::string_view kProvider[] = {"null", "no-reason-given", "no-common-acse-version"};
  std::string out = v.result >= 0 && v.result < 3 ? std::string(kResults[v.result]) : core::strf("result %d", v.result);
  // Stays empty for a source other than 1 or 2, and then no name is looked up.
  std::span<const std::string_view> names;
  if (v.diagnosticSource == 1) names = kUser;
  if (v.diagnosticSource == 2) names = kProvider;
  // Diagnostic 0 is "null" in both tables and adds nothing, so the text ends with the result
  // number alone.
  if (v.diagnosticSource != 0 && v.diagnostic > 0) {
    if (v.diagnostic < static_cast<int>(names.size())) {
      out += ": " + std::string(names[static_cast<size_t>(v.diagnostic)]);
    }
    if (v.diagnosticSource == 2) out += " (from the ACSE provider)";
    out += core::strf(" (result %d, diagnostic %d)", v.result, v.diagnostic);
  } else {
    out += core::strf(" (result %d)", v.result);
  }
  return out;
}

namespace {
// An INTEGER element under an implicit context tag.
Bytes taggedInteger(std::uint8_t tag, std::int32_t v) {
  // The element comes back whole, and changing its first octet retags it: reason 30 turns from 02
  // 01 1E into 80 01 1E. This works for tags of one octet.
  Bytes b = encodeBERInteger(v);
  b[0] = tag;
  return b;
}
}  // namespace

Bytes buildRLRQ(int reason) { return encodeTLV(kTagRLRQ, taggedInteger(0x80, reason)); }

Bytes buildRLRE(int reason) { return encodeTLV(kTagRLRE, taggedInteger(0x80, reason)); }

Bytes releaseUserData(ByteView apdu, int acseContextId) {
  // contextIdRaw stays empty, which makes encodeUserData encode the number instead. A normal RLRQ
  // in context 1 gives 61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00.
  UserData ud;
  PDVList pdv;
  pdv.contextIdVal = acseContextId;
  pdv.value = Bytes(apdu.begin(), apdu.end());
  ud.fullyEncoded.push_back(std::move(pdv));
  return encodeUserData(ud);
}

ReleaseAPDU decodeReleaseAPDU(ByteView userData) {
  ByteView apdu = userData;
  // Any other first octet is taken as the start of the APDU itself.
  if (!userData.empty() && userData[0] == 0x61) {
    core::Cursor c(userData);
    std::vector<PDVView> views;
    if (auto st = decodeUserDataViews(c, views); !st || views.empty()) return {};
    // views ends with this block, but the view taken from it points into userData and stays valid.
    apdu = *views.front().value;
  }
  auto element = readTLV(apdu, 0);
  if (!element) return {};
  ReleaseAPDU out;
  out.tag = element->tag;
  // A missing, empty or undecodable reason leaves it unset, while the tag is still reported.
  if (auto r = findChild(element->value, 0x80); r && !r->empty()) {
    if (auto v = decodeBERInteger(*r)) out.reason = static_cast<int>(*v);
  }
  return out;
}

std::string releaseReasonText(const std::optional<int>& reason, bool request) {
  if (!reason) return "none given";
  switch (*reason) {
    case 0: return "normal";
    // The one number that reads differently in a request and in a response.
    case 1: return request ? "urgent" : "not-finished";
    case 30: return "user-defined";
    default: return core::strf("reason %d", *reason);
  }
}

Bytes encodeUserData(const UserData& ud) {
  Bytes lists;
  for (const PDVList& pdv : ud.fullyEncoded) {
    // Lists without a value are skipped; if none has one, the result is 61 00.
    if (!pdv.value) continue;
    Bytes body;
    // The octets as received take precedence, so a decoded list is encoded with the same
    // identifier. They are contents only and need the 0x02 header, which encodeBERInteger adds by
    // itself below.
    if (!pdv.contextIdRaw.empty()) {
      body = encodeTLV(0x02, pdv.contextIdRaw);
    } else {
      body = encodeBERInteger(static_cast<std::int32_t>(pdv.contextIdVal));
    }
    append(body, encodeTLV(0xA0, *pdv.value));
    append(lists, encodeTLV(0x30, body));
  }
  return encodeTLV(0x61, lists);
}

core::Result<UserData> decodeUserData(core::Cursor& c) {
  std::vector<PDVView> views;
  if (auto st = decodeUserDataViews(c, views); !st) return core::fail(st.error());
  UserData ud;
  for (const PDVView& v : views) {
    PDVList pdv;
    pdv.contextIdRaw.assign(v.contextIdRaw.begin(), v.contextIdRaw.end());
    pdv.contextIdVal = v.contextIdVal;
    // Copies out of the views, so the result may outlive the octets c reads.
    pdv.value = Bytes(v.value->begin(), v.value->end());
    ud.fullyEncoded.push_back(std::move(pdv));
  }
  return ud;
}

ByteView decodePresentationLayer(core::Cursor& c) {
  if (c.empty()) return {};
  // Taken before anything is consumed, so both fallbacks return the data from its first octet,
  // even after the decoder has moved c.
  ByteView rest = c.rest();
  if (rest[0] != 0x61) {
    logDebugf("[ACSE] decodePresentationLayer: no UserData wrapper (first byte 0x%02x), returning raw %zu bytes as MMS data",
              rest[0], rest.size());
    (void)c.skip(rest.size());
    return rest;
  }
  std::vector<PDVView> views;
  if (auto st = decodeUserDataViews(c, views); !st) {
    logErrorf("[ACSE] decodePresentationLayer: UserData decode error: %s, returning raw %zu bytes as MMS fallback",
              st.error().c_str(), rest.size());
    (void)c.skip(c.remaining());
    return rest;
  }
  // A wrapper that decodes but holds no list means nothing was carried, so the raw octets are not
  // handed on.
  if (views.empty()) return {};
  // The view points into c's octets, not into views, so it survives the return.
  return *views.front().value;
}

}  // namespace iso
