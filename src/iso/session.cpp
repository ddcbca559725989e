/*
 * Builds and parses session SPDUs: a type octet, a length, then parameters of code, length and
 * value. The connecting side sends wrapSPDUConnect's result and reads the answer with
 * parseSPDUAccept, which also looks into the user data for a rejected association and the MMS
 * initiate result; the answering side pairs parseSPDUConnect with buildSPDUAccept or
 * buildSPDURefuse. decodeSessionLayer takes the session headers off a data unit, and the finish,
 * disconnect and abort SPDUs end the connection. No state is kept between calls, but parsers given
 * a cursor advance it.
 */
#include "iso/session.h"

#include <optional>

#include "core/strf.h"
#include "iso/acse.h"
#include "iso/logging.h"

namespace iso {

namespace {

using core::Bytes;
using core::ByteView;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void appendParam(Bytes& out, std::uint8_t code, ByteView value) {
  out.push_back(code);
  appendSessionLength(out, value.size());
  append(out, value);
}

// The parameters must be complete first, because the length field takes one or three octets
// depending on their size; with the SI that makes the 4 octets reserved.
Bytes finishSPDU(std::uint8_t si, const Bytes& params) {
  Bytes out;
  out.reserve(4 + params.size());
  out.push_back(si);
  appendSessionLength(out, params.size());
  append(out, params);
  return out;
}

const Bytes kDefaultSSel = {0x00, 0x01};

}  // namespace

std::string_view SPDUTypeString(std::uint8_t si) {
  switch (si) {
    case 0: return "EXCEPTION REPORT (ER)";
    case 1: return "DATA TRANSFER (DT)";
    case 2: return "PLEASE TOKENS (PT)";
    case 5: return "EXPEDITED (EX)";
    case 7: return "PREPARE (PR)";
    case 8: return "NOT FINISHED (NF)";
    case 9: return "FINISH (FN)";
    case 10: return "DISCONNECT (DN)";
    case 12: return "REFUSE (RF)";
    case 13: return "CONNECT (CN)";
    case 14: return "ACCEPT (AC)";
    case 15: return "CONNECT DATA OVERFLOW (CDO)";
    case 16: return "OVERFLOW ACCEPT (OA)";
    case 21: return "GIVE TOKENS CONFIRM (GTC)";
    case 22: return "GIVE TOKENS ACK (GTA)";
    case 25: return "ABORT (AB)";
    case 26: return "ABORT ACCEPT (AA)";
    case 29: return "ACTIVITY RESUME (AR)";
    case 33: return "TYPED DATA (TD)";
    case 34: return "RESYNCHRONIZE ACK (RA)";
    case 41: return "MAJOR SYNC POINT (MAP)";
    case 42: return "MAJOR SYNC ACK (MAA)";
    case 45: return "ACTIVITY START (AS)";
    case 48: return "EXCEPTION DATA (ED)";
    case 49: return "MINOR SYNC POINT (MIP)";
    case 50: return "MINOR SYNC ACK (MIA)";
    case 53: return "RESYNCHRONIZE (RS)";
    case 57: return "ACTIVITY DISCARD (AD)";
    case 58: return "ACTIVITY DISCARD ACK (ADA)";
    case 61: return "CAPABILITY DATA (CD)";
    case 62: return "CAPABILITY DATA ACK (CDA)";
    case 64: return "UNIT DATA (UD)";
    default: return "<unknown SPDU type>";
  }
}

// One octet up to 254; beyond that 0xFF announces two more, the high one first: 254 is FE, 255 is
// FF 00 FF, 300 is FF 01 2C. n must not exceed 65535, the most that two octets hold.
void appendSessionLength(Bytes& out, std::size_t n) {
  if (n <= 254) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

// Reads what appendSessionLength writes. The long form is accepted for small values too: FF 00 05
// reads as 5.
core::Result<std::size_t> readSessionLength(core::Cursor& c) {
  auto first = c.readByte();
  if (!first) return core::fail(first.error());
  if (*first != 0xFF) return std::size_t{*first};
  auto v = c.readU16BE();
  if (!v) return core::fail(v.error());
  return std::size_t{*v};
}

Bytes wrapSPDUConnect(ByteView userData, ByteView sSelLocal, ByteView sSelRemote) {
  // An empty selector stands for the default 00 01, so no selector parameter goes out with length
  // 0.
  if (sSelLocal.empty()) sSelLocal = kDefaultSSel;
  if (sSelRemote.empty()) sSelRemote = kDefaultSSel;
  // The item's length 6 spans the two three-octet parameters nested in it; the user requirements
  // follow at the top level. A change to a nested parameter must change this count as well.
  Bytes params = {kPGIConnectAcceptItem, 0x06,
                  kPIProtocolOptions, 0x01, 0x00,             // no extended concatenation
                  kPIVersionNumber, 0x01, 0x02,               // version 2
                  kPISessionUserRequirements, 0x02, 0x00, 0x02};  // duplex
  appendParam(params, kPICallingSSel, sSelLocal);
  appendParam(params, kPICalledSSel, sSelRemote);
  appendParam(params, kPGIUserData, userData);
  return finishSPDU(kSIConnect, params);
}

std::string RefuseReasonText(int reason) {
  const char* text = nullptr;
  switch (reason) {
    case 0: text = "rejected by the called session user"; break;
    case 1: text = "rejected by the called session user: temporary congestion"; break;
    case 2: text = "rejected by the called session user (with user data)"; break;
    case 129: text = "session selector unknown"; break;
    case 130: text = "session user not attached to the SSAP"; break;
    case 131: text = "congestion at connect time"; break;
    case 132: text = "proposed protocol versions not supported"; break;
    case 133: text = "rejected by the session protocol machine, reason not specified"; break;
    case 134: text = "rejected by the session protocol machine: implementation restriction"; break;
    // A code outside the table keeps its number, so 200 reads "REFUSE reason 200".
    default: return core::strf("REFUSE reason %d", reason);
  }
  return core::strf("%s (REFUSE reason %d)", text, reason);
}

core::Status parseSPDUAccept(core::Cursor& c) {
  // For callers that need just the verdict: the initiate result is still parsed and logged, then
  // dropped.
  std::optional<InitiateResult> ignored;
  return parseSPDUAccept(c, ignored);
}

core::Status parseSPDUAccept(core::Cursor& c, std::optional<InitiateResult>& initiate) {
  auto si = c.readByte();
  if (!si) return core::fail(si.error());
  if (*si == kSIRefuse) {
    // The reason code parameter, when the REFUSE carries one, says why.
    std::optional<int> reason;
    // Best effort: a missing or broken parameter ends the search without a parse error, since the
    // result is a refusal either way.
    if (auto li = readSessionLength(c)) {
      core::Cursor body(c.readAtMost(*li));
      while (!body.empty()) {
        auto pi = body.readByte();
        auto len = pi ? readSessionLength(body) : core::Result<std::size_t>(std::unexpected(pi.error()));
        if (!len) break;
        auto v = body.readAtMost(*len);
        // A value octet of 0x81 gives 129, "session selector unknown". A later reason parameter
        // replaces an earlier one.
        if (*pi == kPIReasonCode && !v.empty()) reason = v[0];
      }
    }
    if (reason) {
      return core::fail(core::errorf(core::ErrorKind::Refused, "the peer's session refused the connection: %s",
                                     RefuseReasonText(*reason).c_str()));
    }
    return core::fail("the peer's session refused the connection (no reason given)", core::ErrorKind::Refused);
  }
  if (*si != kSIAccept) {
    auto kind = (*si == kSIRefuse || *si == kSIAbort) ? core::ErrorKind::Refused : core::ErrorKind::Malformed;
    // Copied because %s needs a terminating zero, which a string_view does not promise.
    std::string name(SPDUTypeString(*si));
    return core::fail(core::errorf(kind, "expected ACCEPT (0x0e), got %s", name.c_str()));
  }
  auto li = readSessionLength(c);
  if (!li) return core::fail(li.error());
  // An ACCEPT shorter than its LI was cut: whatever is missing might be the rejection.
  if (*li > c.remaining()) {
    return core::fail(core::errorf(core::ErrorKind::UnexpectedEnd, "ACCEPT cut short: LI %zu, %zu octets present", *li,
                                   c.remaining()));
  }
  while (!c.empty()) {
    // The loop condition guarantees this octet, so the dereference holds; the length behind it has
    // no such guarantee and is checked.
    std::uint8_t code = *c.readByte();
    auto len = readSessionLength(c);
    if (!len) return core::fail(len.error());
    if (code == kPGIConnectAcceptItem) {
      if (auto st = c.skip(*len); !st) return st;
      continue;
    }
    if (code == kPGIUserData) {
      const core::ByteView userData = c.readAtMost(*len);
      // The session layer can accept while the association inside is turned down, so the AARE has
      // the last word: an ACCEPT around a rejecting AARE comes back as Refused.
      AAREVerdict v = aareRejected(userData);
      std::string responder;
      if (v.respondingAPTitle) responder += "; responding AP title " + oidText(*v.respondingAPTitle);
      if (v.respondingAEQual) responder += core::strf(", AE qualifier %lld", static_cast<long long>(*v.respondingAEQual));
      logInfof("[ACSE] received association answer (ACCEPT with AARE): %s%s", AAREVerdictText(v).c_str(),
               responder.c_str());
      if (v.rejected) {
        return core::fail(core::errorf(core::ErrorKind::Refused, "association rejected by peer: %s",
                                       AAREVerdictText(v).c_str()));
      }
      // Stays empty when the user data holds no initiate response. The call still succeeds then,
      // so a caller must test initiate before using it.
      initiate = initiateFromAccept(userData);
      if (initiate) {
        logInfof("[MMS] initiate agreed: %s", initiateResultText(*initiate).c_str());
      } else {
        logInfof("[MMS] the ACCEPT carries no initiate response");
      }
      // The user data ends the parse; parameters behind it stay unread.
      return {};
    }
    c.readAtMost(*len);
  }
  return {};
}

// Takes off the two empty SPDU headers in front of the user data, 01 00 01 00 on the wire, and
// leaves the cursor on the first octet behind them. After an error the cursor has already moved,
// so the same unit cannot be parsed again from it.
core::Status decodeSessionLayer(core::Cursor& c) {
  auto si = c.readByte();
  if (!si) return core::fail(si.error());
  // Looked for before the length octets: an ABORT carrying parameters has a non-zero length and
  // would otherwise be reported as Malformed instead of Refused.
  if (*si == kSIAbort) {
    logErrorf("[ACSE] decodeSessionLayer: ABORT SPDU detected");
    return core::fail("received an ABORT SPDU", core::ErrorKind::Refused);
  }
  auto gtLen = c.readByte();
  if (!gtLen) {
    logErrorf("[ACSE] decodeSessionLayer: error reading GT length: %s", gtLen.error().c_str());
    return core::fail(gtLen.error());
  }
  if (*gtLen != 0) {
    logErrorf("[ACSE] decodeSessionLayer: GT length=%d (expected 0)", *gtLen);
    return core::fail(core::errorf(core::ErrorKind::Malformed, "SPDU syntax: expected length 0, got %d", *gtLen));
  }
  auto dt = c.readByte();
  if (!dt) {
    logErrorf("[ACSE] decodeSessionLayer: error reading DT type: %s", dt.error().c_str());
    return core::fail(dt.error());
  }
  if (*dt != kSIDataTransfer) {
    std::string name(SPDUTypeString(*dt));
    logErrorf("[ACSE] decodeSessionLayer: expected DT(0x01), got 0x%02x (%s)", *dt, name.c_str());
    return core::fail(core::errorf(core::ErrorKind::Malformed, "SPDU syntax: expected Data Transfer (1), got %s (%d)",
                                   name.c_str(), *dt));
  }
  auto dtLen = c.readByte();
  if (!dtLen) return core::fail(dtLen.error());
  if (*dtLen != 0) {
    logErrorf("[ACSE] decodeSessionLayer: DT length=%d (expected 0)", *dtLen);
    return core::fail(core::errorf(core::ErrorKind::Malformed, "SPDU syntax: expected length 0, got %d", *dtLen));
  }
  return {};
}

core::Result<ConnectSPDU> parseSPDUConnect(ByteView tsdu) {
  core::Cursor c(tsdu);
  auto si = c.readByte();
  if (!si) return core::fail(si.error());
  if (*si != kSIConnect) {
    std::string name(SPDUTypeString(*si));
    return core::fail(core::errorf(core::ErrorKind::Malformed, "expected CONNECT (0x0d), got %s", name.c_str()));
  }
  auto li = readSessionLength(c);
  if (!li) return core::fail(li.error());
  // Strict: a CONNECT shorter than its LI fails, and so does a parameter that runs past this body.
  // Octets behind the LI are ignored.
  auto body = c.read(*li);
  if (!body) return core::fail(body.error());

  ConnectSPDU out;
  bool haveUserData = false;
  core::Cursor p(*body);
  while (!p.empty()) {
    std::uint8_t code = *p.readByte();
    auto len = readSessionLength(p);
    if (!len) return core::fail(len.error());
    auto value = p.read(*len);
    if (!value) return core::fail(value.error());
    switch (code) {
      case kPGIConnectAcceptItem: {
        // The value of this group is itself a run of parameters, of which just the version is
        // kept.
        core::Cursor item(*value);
        while (!item.empty()) {
          std::uint8_t sub = *item.readByte();
          auto sl = readSessionLength(item);
          if (!sl) return core::fail(sl.error());
          auto sv = item.read(*sl);
          if (!sv) return core::fail(sv.error());
          if (sub == kPIVersionNumber && !sv->empty()) out.versions = (*sv)[0];
        }
        break;
      }
      case kPISessionUserRequirements:
        // 00 02 gives 2. A value of another size is passed over and the field keeps its initial
        // value.
        if (value->size() == 2) out.userRequirements = static_cast<std::uint16_t>((*value)[0] << 8 | (*value)[1]);
        break;
      case kPICallingSSel: out.callingSSel.assign(value->begin(), value->end()); break;
      case kPICalledSSel: out.calledSSel.assign(value->begin(), value->end()); break;
      case kPGIUserData:
      case kPGIExtendedUserData:
        // Both user data forms land in one field, and the later one wins if both occur. An empty
        // value still counts as present.
        out.userData.assign(value->begin(), value->end());
        haveUserData = true;
        break;
      default: break;
    }
  }
  if (!haveUserData) return core::fail("CONNECT without user data", core::ErrorKind::Malformed);
  return out;
}

Bytes buildSPDUAccept(ByteView userData, ByteView respondingSSel) {
  // The same fixed head as in wrapSPDUConnect, so a change to one likely concerns the other. What
  // the CONNECT proposed is not consulted here.
  Bytes params = {kPGIConnectAcceptItem, 0x06,
                  kPIProtocolOptions, 0x01, 0x00,
                  kPIVersionNumber, 0x01, 0x02,
                  kPISessionUserRequirements, 0x02, 0x00, 0x02};
  appendParam(params, kPIRespondingSSel, respondingSSel.empty() ? ByteView(kDefaultSSel) : respondingSSel);
  appendParam(params, kPGIUserData, userData);
  return finishSPDU(kSIAccept, params);
}

Bytes buildSPDUFinish(ByteView userData) {
  Bytes params;
  // Written even when userData is empty, whereas buildSPDUDisconnect then leaves the parameter
  // out.
  appendParam(params, kPGIUserData, userData);
  return finishSPDU(kSIFinish, params);
}

Bytes buildSPDUDisconnect(ByteView userData) {
  Bytes params;
  if (!userData.empty()) appendParam(params, kPGIUserData, userData);
  return finishSPDU(kSIDisconnect, params);
}

bool isReleaseSPDU(std::uint8_t si) {
  // ABORT is included, so parseReleaseSPDU accepts a peer that breaks off instead of answering;
  // the si it returns tells the cases apart.
  return si == kSIFinish || si == kSIDisconnect || si == kSINotFinished || si == kSIAbort;
}

core::Result<ReleaseSPDU> parseReleaseSPDU(ByteView tsdu) {
  core::Cursor c(tsdu);
  auto si = c.readByte();
  if (!si) return core::fail(si.error());
  const std::string name(SPDUTypeString(*si));
  if (!isReleaseSPDU(*si)) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "expected a release SPDU, got %s", name.c_str()));
  }
  auto li = readSessionLength(c);
  if (!li) return core::fail(li.error());
  // The SPDU as a whole must be present, although a single parameter inside it may claim more than
  // is left.
  if (*li > c.remaining()) {
    return core::fail(core::errorf(core::ErrorKind::UnexpectedEnd, "%s cut short: LI %zu, %zu octets present",
                                   name.c_str(), *li, c.remaining()));
  }
  ReleaseSPDU out;
  out.si = *si;
  // Bounded by the LI, so octets behind the SPDU are not taken for parameters.
  core::Cursor p(c.readAtMost(*li));
  while (!p.empty()) {
    std::uint8_t code = *p.readByte();
    auto len = readSessionLength(p);
    if (!len) return core::fail(len.error());
    // A parameter longer than what is left is taken as far as it goes.
    ByteView value = p.readAtMost(*len);
    // A later user data parameter replaces an earlier one; other codes are passed over.
    if (code == kPGIUserData || code == kPGIExtendedUserData) out.userData = Bytes(value.begin(), value.end());
  }
  return out;
}

// LI 3 counts the parameter's code, length and value. RefuseReasonText renders reason 0 as
// "rejected by the called session user".
Bytes buildSPDURefuse() { return {kSIRefuse, 0x03, kPIReasonCode, 0x01, 0x00}; }

// Laid out like the REFUSE: LI 3 around a single one-octet parameter.
Bytes buildSPDUAbort() { return {kSIAbort, 0x03, kPITransportDisconnect, 0x01, 0x03}; }

}  // namespace iso
