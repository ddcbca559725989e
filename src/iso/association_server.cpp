/*
 * Plays the called side of the association handshake: takes one CONNECT apart layer by layer,
 * decides on an answer and builds it from the innermost element outwards. Parsing goes from the
 * session SPDU to the CP, its context list and the AARQ, and gathers the findings in one
 * PeerAssociation. The builders read that object back, so context identifiers, selectors and the
 * form of the user data in the answer follow the request. Accept joins the two halves and yields
 * an association once an opening answer has gone out. MMS PDUs then move through the helpers
 * shared with the client side, using the context identifiers kept from the handshake.
 */
#include "iso/association_server.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/strf.h"
#include "iso/association.h"
#include "iso/logging.h"
#include "iso/session.h"

namespace iso {

namespace {

using core::Bytes;
using core::ByteView;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// The object identifiers here are bare content octets without tag and length, the form equals and
// encodeTLV work with. The first octet folds two arcs into 40 * a + b, so 2.2 becomes 82 (0x52)
// and 1.0 becomes 40 (0x28). Larger arcs take 7 bits per octet: 9506 = 74 * 128 + 34 gives CA 22.
constexpr std::array<std::uint8_t, 4> kACSEAbstractSyntax = {0x52, 0x01, 0x00, 0x01};       // 2.2.1.0.1
constexpr std::array<std::uint8_t, 5> kMMSAbstractSyntax = {0x28, 0xCA, 0x22, 0x02, 0x01};  // 1.0.9506.2.1
constexpr std::array<std::uint8_t, 2> kBERTransferSyntax = {0x51, 0x01};                    // 2.1.1
constexpr std::array<std::uint8_t, 5> kMMSAppContextOID = {0x28, 0xCA, 0x22, 0x02, 0x03};   // 1.0.9506.2.3

// ACSE diagnostics (acse-service-user).
constexpr int kDiagNull = 0;
constexpr int kDiagAuthenticationFailure = 13;
constexpr int kDiagAuthenticationRequired = 14;

// MMS services the responder announces: status, getNameList, identify, read, write,
// getVariableAccessAttributes, define/getAttributes/delete NamedVariableList,
// informationReport, conclude.
constexpr std::array<int, 11> kServicesSupported = {0, 1, 2, 4, 5, 6, 11, 12, 13, 79, 83};

core::Error malformed(const char* text) { return core::Error(text, core::ErrorKind::Malformed); }

// The four-iterator form of std::equal also compares the lengths, so an identifier that is merely
// a prefix of another does not match.
bool equals(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Minimal two's-complement content octets of v.
Bytes integerContent(std::int64_t v) {
  Bytes out;
  // Goes from the top octet down to the second lowest and drops leading ones that just repeat the
  // sign. For 65000 (FD E8) the 00 before FD stays, because FD has its top bit set and would
  // otherwise read as negative: the result is 00 FD E8.
  for (int shift = 56; shift > 0; shift -= 8) {
    auto octet = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift);
    auto nextTop = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (shift - 8)) & 0x80;
    bool redundant = (octet == 0x00 && nextTop == 0) || (octet == 0xFF && nextTop != 0);
    // Once one octet has been written the later ones must follow even if they look redundant, or
    // zeros inside the number would be lost.
    if (!redundant || !out.empty()) out.push_back(octet);
  }
  // The lowest octet is written unconditionally, so 0 gives 00 and -1 gives FF rather than an
  // empty integer.
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Finds the identifiers the peer chose for the ACSE and MMS contexts and stores them in peer,
// replacing the defaults. An entry with a missing or out-of-range identifier, or with another
// abstract syntax, is skipped; parsing fails when one of the two contexts is not found at all. If
// a syntax is listed twice, the later entry wins.
core::Status parseContextList(ByteView list, PeerAssociation& peer) {
  bool acse = false, mms = false;
  eachTLV(list, [&](std::uint8_t tag, ByteView item) {
    if (tag != 0x30) return;
    auto id = findChild(item, 0x02);
    auto syntax = findChild(item, 0x06);
    if (!id || !syntax) return;
    auto v = decodeBERInteger(*id);
    if (!v || *v < 1 || *v > 127) return;  // identifiers are odd numbers below 128 in practice
    if (equals(*syntax, kACSEAbstractSyntax)) {
      peer.ACSEContextId = static_cast<int>(*v);
      acse = true;
    } else if (equals(*syntax, kMMSAbstractSyntax)) {
      peer.MMSContextId = static_cast<int>(*v);
      mms = true;
    }
  });
  if (!acse) return core::fail(malformed("no ACSE presentation context"));
  if (!mms) return core::fail(malformed("no MMS presentation context"));
  return {};
}

// The AARQ element (60 L ...) inside the CP's user data, in either form.
core::Result<ByteView> aarqFromUserData(std::uint8_t tag, ByteView value, PeerAssociation& peer) {
  // The value still begins with the AARQ's own 60 tag, since the outer 60 belongs to the
  // presentation wrapper. parseAARQ reads that inner tag again.
  if (tag == 0x60) {  // simply-encoded-data: the AARQ itself
    peer.FullyEncodedUserData = false;
    return value;
  }
  peer.FullyEncodedUserData = true;
  std::optional<ByteView> found;
  eachTLV(value, [&](std::uint8_t t, ByteView pdv) {
    // The first PDV list that fits wins; later ones are passed over.
    if (t != 0x30 || found) return;
    auto id = findChild(pdv, 0x02);
    auto v = id ? decodeBERInteger(*id) : std::nullopt;
    // A PDV list with another context identifier is skipped, while one whose identifier is absent
    // or undecodable is still considered. The comparison needs peer.ACSEContextId from the context
    // list, so parseContextList has to run first.
    if (v && *v != peer.ACSEContextId) return;
    if (auto single = findChild(pdv, 0xA0)) found = *single;
  });
  if (!found) return core::fail(malformed("no PDV list in the ACSE context"));
  return *found;
}

// Checks the CP envelope, fills the selectors and context identifiers of peer and points aarq at
// the AARQ element. aarq is set on success alone and is a view, so the octets behind cp must
// outlive its use.
core::Status parseCP(ByteView cp, PeerAssociation& peer, ByteView& aarq) {
  auto set = readTLV(cp, 0);
  if (!set || set->tag != 0x31) return core::fail(malformed("expected CP-type SET (0x31)"));
  auto mode = findChild(set->value, 0xA0);
  auto modeValue = mode ? findChild(*mode, 0x80) : std::nullopt;
  if (!modeValue || modeValue->size() != 1 || (*modeValue)[0] != 1) return core::fail(malformed("not normal mode"));
  auto normal = findChild(set->value, 0xA2);
  if (!normal) return core::fail(malformed("no normal-mode parameters"));

  std::optional<ByteView> contexts;
  std::optional<std::pair<std::uint8_t, ByteView>> userData;
  // The context list and the user data are just remembered during the walk and read after it. That
  // way the user data is interpreted with the peer's context identifiers whatever order the fields
  // arrive in.
  eachTLV(*normal, [&](std::uint8_t tag, ByteView v) {
    switch (tag) {
      case 0x81: peer.CallingPSel.assign(v.begin(), v.end()); break;
      case 0x82: peer.CalledPSel.assign(v.begin(), v.end()); break;
      case 0xA4: contexts = v; break;
      case 0x60:
      case 0x61:
        if (!userData) userData = std::make_pair(tag, v);
        break;
      default: break;
    }
  });
  if (!contexts) return core::fail(malformed("no presentation context definition list"));
  if (auto st = parseContextList(*contexts, peer); !st) return st;
  if (!userData) return core::fail(malformed("no user data"));
  auto a = aarqFromUserData(userData->first, userData->second, peer);
  if (!a) return core::fail(a.error());
  aarq = *a;
  return {};
}

OIDArcs apTitle(ByteView field) {
  auto oid = findChild(field, 0x06);
  if (!oid) return {};
  return decodeOID(*oid).value_or(OIDArcs{});
}

std::optional<std::int64_t> aeQualifier(ByteView field) {
  auto v = findChild(field, 0x02);
  return v ? decodeBERInteger(*v) : std::nullopt;
}

// Titles, qualifiers and password are optional here and leave their fields empty when absent. The
// Initiate-Request is required, because the response is negotiated from it.
core::Status parseAARQ(ByteView element, PeerAssociation& peer) {
  auto aarq = readTLV(element, 0);
  if (!aarq || aarq->tag != 0x60) return core::fail(malformed("expected AARQ (0x60)"));
  bool haveUserInfo = false;
  eachTLV(aarq->value, [&](std::uint8_t tag, ByteView v) {
    switch (tag) {
      case 0xA2: peer.CalledAPTitle = apTitle(v); break;
      case 0xA3: peer.CalledAEQual = aeQualifier(v); break;
      case 0xA6: peer.CallingAPTitle = apTitle(v); break;
      case 0xA7: peer.CallingAEQual = aeQualifier(v); break;
      case 0xAC:
        if (auto pw = findChild(v, 0x80)) peer.Password = Bytes(pw->begin(), pw->end());
        break;
      case 0xBE: {
        auto external = findChild(v, 0x28);
        auto single = external ? findChild(*external, 0xA0) : std::nullopt;
        if (!single) break;
        auto initiate = readTLV(*single, 0);
        // A user information element that does not start with an Initiate-Request (0xA8) is
        // ignored, which leaves haveUserInfo false and makes the parse fail below.
        if (!initiate || initiate->tag != 0xA8) break;
        // Copies the Initiate-Request with its tag and length but cuts at its end, so octets
        // following it in the same wrapper are left out. buildInitiateResponse relies on the
        // header being there, as it reads the TLV again.
        peer.InitiateRequest.assign(single->begin(), single->begin() + static_cast<std::ptrdiff_t>(initiate->next));
        haveUserInfo = true;
        break;
      }
      default: break;
    }
  });
  if (!haveUserInfo) return core::fail(malformed("no MMS Initiate-Request in the user information"));
  return {};
}

// The smaller of the request's proposal under tag and our own limit.
std::int64_t negotiated(ByteView request, std::uint8_t tag, std::int64_t own) {
  auto v = findChild(request, tag);
  auto proposed = v ? decodeBERInteger(*v) : std::nullopt;
  // A missing, undecodable or non-positive proposal counts as no proposal. With a limit of 10, a
  // proposal of 5 gives 5, 20 gives 10 and 0 gives 10.
  if (!proposed || *proposed < 1) return own;
  return std::min(*proposed, own);
}

Bytes buildInitiateResponse(ByteView initiateRequest, const ServerAssociationOptions& opts) {
  // Stays an empty view if the request cannot be read, so the negotiated values fall back to the
  // limits in opts.
  ByteView request;
  if (auto r = readTLV(initiateRequest, 0)) request = r->value;
  Bytes body = encodeTLV(0x80, integerContent(opts.localDetailCalled));
  // The two outstanding counts share one limit but are negotiated separately, so proposals of 5
  // and 20 against a limit of 10 are answered with 5 and 10.
  append(body, encodeTLV(0x81, integerContent(negotiated(request, 0x81, opts.maxServOutstanding))));
  append(body, encodeTLV(0x82, integerContent(negotiated(request, 0x82, opts.maxServOutstanding))));
  append(body, encodeTLV(0x83, integerContent(negotiated(request, 0x83, opts.dataStructureNestingLevel))));

  Bytes services(12, 0);  // 85 bits: unused-bit count, then 11 octets
  services[0] = 3;
  // Bit 0 is the top bit of the first octet after the count. Service 83 lands in services[11] (1 +
  // 83 / 8) as 0x80 >> 3 = 0x10, in the last octet, so a service number of 88 or more would write
  // past the end.
  for (int bit : kServicesSupported) services[1 + bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  Bytes detail = {0x80, 0x01, 0x01,              // negotiatedVersionNumber 1
                  0x81, 0x03, 0x05, 0xF1, 0x00};  // parameter CBB: str1 str2 vnam valt vlis
  append(detail, encodeTLV(0x82, services));
  append(body, encodeTLV(0xA4, detail));
  return encodeTLV(0xA9, body);
}

Bytes buildAARE(const PeerAssociation& req, const ServerAssociationOptions& opts, int result, int diagnostic) {
  Bytes body = encodeTLV(0xA1, encodeTLV(0x06, kMMSAppContextOID));
  append(body, encodeTLV(0xA2, encodeTLV(0x02, integerContent(result))));
  append(body, encodeTLV(0xA3, encodeTLV(0xA1, encodeTLV(0x02, integerContent(diagnostic)))));
  // BER packs the first two arcs into one octet, so a title with fewer than two arcs has no
  // encoding and is left out.
  if (opts.respondingAPTitle.size() >= 2) append(body, encodeTLV(0xA4, buildOIDBytes(opts.respondingAPTitle)));
  if (opts.respondingAEQual) append(body, encodeTLV(0xA5, encodeBERInteger(*opts.respondingAEQual)));
  // A rejection carries no Initiate-Response; the result and diagnostic above are its whole
  // message.
  if (result == 0) {
    Bytes external = encodeTLV(0x02, integerContent(req.MMSContextId));
    append(external, encodeTLV(0xA0, buildInitiateResponse(req.InitiateRequest, opts)));
    append(body, encodeTLV(0xBE, encodeTLV(0x28, external)));
  }
  return encodeTLV(0x61, body);
}

Bytes buildCPA(const PeerAssociation& req, ByteView aare) {
  static const Bytes kDefaultSel = {0x00, 0x01};
  // The selector the peer called is returned as the responding one, with a fixed default when the
  // request had none.
  Bytes normal = encodeTLV(0x83, req.CalledPSel.empty() ? ByteView(kDefaultSel) : ByteView(req.CalledPSel));
  Bytes results;
  for (int i = 0; i < 2; ++i) {  // acceptance with BER for both contexts, in definition order
    Bytes r = {0x80, 0x01, 0x00};
    append(r, encodeTLV(0x81, kBERTransferSyntax));
    append(results, encodeTLV(0x30, r));
  }
  append(normal, encodeTLV(0xA5, results));
  // Answers in the form the request used: a PDV list tagged with the peer's ACSE context
  // identifier, or the AARE directly inside the simply-encoded wrapper.
  if (req.FullyEncodedUserData) {
    Bytes pdv = encodeTLV(0x02, integerContent(req.ACSEContextId));
    append(pdv, encodeTLV(0xA0, aare));
    append(normal, encodeTLV(0x61, encodeTLV(0x30, pdv)));
  } else {
    append(normal, encodeTLV(0x60, aare));
  }
  Bytes set = {0xA0, 0x03, 0x80, 0x01, 0x01};
  append(set, encodeTLV(0xA2, normal));
  return encodeTLV(0x31, set);
}

}  // namespace

// Fields of the returned peer own their octets. The aarq view is used up before spdu goes out of
// scope, so nothing in the result depends on it.
core::Result<PeerAssociation> parseAssociationRequest(ByteView connectTSDU) {
  auto spdu = parseSPDUConnect(connectTSDU);
  if (!spdu) return core::fail(core::wrap("parsing CONNECT", spdu.error()));
  PeerAssociation peer;
  peer.CallingSSel = std::move(spdu->callingSSel);
  peer.CalledSSel = std::move(spdu->calledSSel);
  ByteView aarq;
  if (auto st = parseCP(spdu->userData, peer, aarq); !st) return core::fail(core::wrap("parsing CP", st.error()));
  if (auto st = parseAARQ(aarq, peer); !st) return core::fail(core::wrap("parsing AARQ", st.error()));
  return peer;
}

Bytes buildAssociationResponse(const PeerAssociation& req, const ServerAssociationOptions& opts, int result,
                               int diagnostic) {
  return buildSPDUAccept(buildCPA(req, buildAARE(req, opts, result, diagnostic)), req.CalledSSel);
}

core::Result<std::unique_ptr<ServerAssociation>> ServerAssociation::Accept(TConnection& conn,
                                                                           const ServerAssociationOptions& opts) {
  Bytes connect;
  bool timedOut = false;
  core::Status rx = receiveWithin(conn, connect, opts.connectTimeoutMs, timedOut);
  // Tested before rx because a time-out also shows up there as an error, and the caller would then
  // not see the Timeout kind and the limit in the message.
  if (timedOut) {
    return core::fail(core::wrap("receiving CONNECT SPDU",
                                 core::errorf(core::ErrorKind::Timeout, "no CONNECT within the %d ms time-out",
                                              opts.connectTimeoutMs)));
  }
  if (!rx) return core::fail(core::wrap("receiving CONNECT SPDU", rx.error()));

  auto peer = parseAssociationRequest(connect);
  // A CONNECT that does not parse gets no answer on the wire, not even when a raw answer or a
  // fault is configured.
  if (!peer) {
    logErrorf("[ACSE] server: %s", peer.error().c_str());
    return core::fail(peer.error());
  }

  // Sends a closing answer and reports failure even when the send works, since no association
  // results. A failed send replaces the intended outcome.
  auto answer = [&](const Bytes& tsdu, core::Error outcome) -> core::Result<std::unique_ptr<ServerAssociation>> {
    if (auto st = conn.Send(ByteView(tsdu)); !st) return core::fail(core::wrap("sending ACCEPT SPDU", st.error()));
    return core::fail(std::move(outcome));
  };

  // Raw answers come before faults and the password check, so those options have no effect once
  // rawAnswer is set.
  if (opts.rawAnswer && opts.rawAnswerOpens) {
    if (auto st = conn.Send(ByteView(*opts.rawAnswer)); !st) return core::fail(core::wrap("sending ACCEPT SPDU", st.error()));
    return std::unique_ptr<ServerAssociation>(new ServerAssociation(conn, std::move(*peer)));
  }
  if (opts.rawAnswer) return answer(*opts.rawAnswer, core::Error("raw answer sent"));
  // Faults come before the password check: an injected fault is reported as such even if the
  // password is also wrong.
  switch (opts.fault) {
    case AssociationFault::None: break;
    case AssociationFault::Reject:
      return answer(buildAssociationResponse(*peer, opts, 1, opts.rejectDiagnostic),
                    core::Error("association rejected (fault injection)", core::ErrorKind::Refused));
    case AssociationFault::Refuse:
      return answer(buildSPDURefuse(), core::Error("association refused (REFUSE sent)", core::ErrorKind::Refused));
    case AssociationFault::Abort:
      return answer(buildSPDUAbort(), core::Error("association aborted (ABORT sent)", core::ErrorKind::Refused));
    case AssociationFault::NoAnswer:
      return core::fail("CONNECT left unanswered", core::ErrorKind::Refused);
  }

  // Without a required password, one sent by the peer is accepted unchecked and stays readable
  // through Peer().
  if (opts.requiredPassword) {
    if (!peer->Password) {
      return answer(buildAssociationResponse(*peer, opts, 1, kDiagAuthenticationRequired),
                    core::Error("association rejected: password required", core::ErrorKind::Refused));
    }
    if (*peer->Password != *opts.requiredPassword) {
      return answer(buildAssociationResponse(*peer, opts, 1, kDiagAuthenticationFailure),
                    core::Error("association rejected: wrong password", core::ErrorKind::Refused));
    }
  }

  const Bytes accept = buildAssociationResponse(*peer, opts, 0, kDiagNull);
  if (auto st = conn.Send(ByteView(accept)); !st) return core::fail(core::wrap("sending ACCEPT SPDU", st.error()));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ServerAssociation>(new ServerAssociation(conn, std::move(*peer)));
}

core::Status ServerAssociation::Send(ByteView pdu) { return sendSPDU(conn_, pdu, peer_.MMSContextId); }

core::Result<Bytes> ServerAssociation::Receive() {
  return receivePDU(conn_);
}

core::Result<ByteView> ServerAssociation::Receive(Bytes& tsdu) { return receivePDU(conn_, tsdu); }

core::Result<ReceivedTSDU> ServerAssociation::ReceiveTSDU(
    Bytes& tsdu, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return receiveTSDU(conn_, tsdu, deadline);
}

core::Status ServerAssociation::SendDisconnect(int reason) {
  // The RLRE belongs to ACSE, so it travels in the peer's ACSE context, unlike Send, which uses
  // the MMS one.
  return sendReleaseSPDU(conn_, kSIDisconnect, buildRLRE(reason), peer_.ACSEContextId);
}

// Sends the ABORT and does nothing more: the transport stays open and the object does not record
// the abort, so ending the connection is up to the caller.
core::Status ServerAssociation::SendAbort() {
  const Bytes abort = buildSPDUAbort();
  return conn_.Send(ByteView(abort));
}

}  // namespace iso
