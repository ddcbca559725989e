/*
 * Carries MMS PDUs over a transport connection and runs the association from CONNECT to release.
 * Sending puts a small header in front of the PDU; receiving strips the layers and returns a view
 * into the buffer that holds the TSDU. The free functions do this work, and the Association
 * methods add a check of connected_ and the context number. The setters have to run before
 * ConnectAsClient, which builds the request from their values, waits for the ACCEPT and then sets
 * connected_; until that happens the send and receive methods fail with Closed.
 */
#include "iso/association.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/strf.h"
#include "iso/logging.h"
#include "iso/session.h"

namespace iso {

namespace {

using core::Bytes;
using core::ByteView;

}  // namespace

// Writes all octets that precede the PDU and returns their count; the rest of out is left as it
// was. The sizes are worked out from the inside out, since each length counts everything after it,
// and then written from the outside in. For 10 octets in context 3, value is 12, pdvList 15 and
// seq 17, which gives the prefix and 61 11 30 0F 02 01 03 A0 0A.
std::size_t encodeSPDUHeader(std::size_t pduSize, int contextId, std::array<std::uint8_t, kMaxSPDUHeader>& out) {
  std::uint8_t id[asn1ber::kMaxBERInteger];  // presentation-context-identifier
  const std::size_t idSize = asn1ber::putBERInteger(id, contextId);
  const std::size_t value = 1 + berLengthSize(pduSize) + pduSize;
  const std::size_t pdvList = idSize + value;
  const std::size_t seq = 1 + berLengthSize(pdvList) + pdvList;

  std::size_t at = 0;
  // Writes without a bounds check, so kMaxSPDUHeader has to cover the longest identifier and
  // lengths.
  auto put = [&](std::uint8_t b) { out[at++] = b; };
  auto putLength = [&](std::size_t n) { at += asn1ber::putBERLength(out.data() + at, n); };
  for (std::uint8_t b : kDataSPDUPrefix) put(b);
  put(0x61);  // fully-encoded-data
  putLength(seq);
  put(0x30);  // PDV-list
  putLength(pdvList);
  for (std::size_t i = 0; i < idSize; ++i) put(id[i]);
  put(0xA0);  // single-ASN1-type
  putLength(pduSize);
  return at;
}

namespace {

// The number a definite BER length at c's position gives (the forms BerLength reads, at most
// four octets after 0x8n); nothing for the indefinite form or too few octets.
std::optional<std::size_t> definiteLength(ByteView b, std::size_t& at) {
  if (at >= b.size()) return std::nullopt;
  const std::uint8_t first = b[at++];
  if (first < 0x80) return first;
  const std::size_t n = first & 0x7F;
  // n is 0 for the indefinite form, 0x80. at is not past the end here, so the subtraction cannot
  // wrap.
  if (n == 0 || n > 4 || b.size() - at < n) return std::nullopt;
  std::size_t v = 0;
  // Most significant octet first: 82 01 2C gives 1 << 8 | 0x2C = 300.
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at++];
  return v;
}

// The PDU of a data TSDU in exactly the form this stack and most peers send (session prefix,
// user data holding one PDV list of a one-octet context identifier and the PDU, every length
// matching what follows it); nothing for any other form, which the general decoders read.
std::optional<ByteView> plainDataPDU(ByteView tsdu) {
  // 13 is the shortest such TSDU: 4 prefix octets and 61 L 30 L 02 01 id A0 L with an empty PDU.
  // The size is tested first because the comparisons after it read the first five octets.
  if (tsdu.size() < 13 || !std::equal(kDataSPDUPrefix.begin(), kDataSPDUPrefix.end(), tsdu.begin()) ||
      tsdu[4] != 0x61)
    return std::nullopt;
  std::size_t at = 5;
  // Each length must reach exactly to the end of the TSDU. That rules out a second PDV list or
  // trailing octets, which are left to the general decoders.
  auto lengthToEnd = [&] {
    auto n = definiteLength(tsdu, at);
    return n && *n == tsdu.size() - at;
  };
  // Long-form lengths move at beyond what the 13 octets cover, so the room left is tested again
  // before each group is read.
  if (!lengthToEnd() || at + 5 > tsdu.size() || tsdu[at] != 0x30) return std::nullopt;
  ++at;
  if (!lengthToEnd() || at + 4 > tsdu.size() || tsdu[at] != 0x02 || tsdu[at + 1] != 0x01 || tsdu[at + 3] != 0xA0)
    return std::nullopt;
  // Steps over 02 01 id A0; the identifier may have any value.
  at += 4;
  if (!lengthToEnd()) return std::nullopt;
  return tsdu.subspan(at);
}

}  // namespace

Bytes encodeSPDU(ByteView pdu, int contextId) {
  std::array<std::uint8_t, kMaxSPDUHeader> header;
  const std::size_t n = encodeSPDUHeader(pdu.size(), contextId, header);
  Bytes out(n + pdu.size());
  std::memcpy(out.data(), header.data(), n);
  // An empty view may hold a null pointer, which memcpy must not get even for zero octets.
  if (!pdu.empty()) std::memcpy(out.data() + n, pdu.data(), pdu.size());
  return out;
}

core::Status sendSPDU(TConnection& conn, ByteView pdu, int contextId) {
  std::array<std::uint8_t, kMaxSPDUHeader> header;
  const std::size_t n = encodeSPDUHeader(pdu.size(), contextId, header);
  // Header and PDU go out as two parts, so the PDU is not copied here. The first part views a
  // local array and is valid until this function returns.
  const ByteView parts[2] = {ByteView(header).first(n), pdu};
  return conn.Send(std::span<const ByteView>(parts));
}

core::Result<ByteView> unwrapDataTSDU(ByteView tsdu) {
  // The usual form takes a few comparisons; the decoders below give the same view for it.
  if (!packageLog().debugOn()) {
    // Tried only with debug logging off, so that a debug log shows the steps of the general path
    // for every TSDU.
    if (auto pdu = plainDataPDU(tsdu)) return *pdu;
  } else {
    logDebugf("[ACSE] Receive: got %zu bytes after transport, first bytes: [%s]", tsdu.size(),
              core::hexSpaced(tsdu.first(std::min<std::size_t>(tsdu.size(), 16))).c_str());
  }
  core::Cursor c(tsdu);
  if (!tsdu.empty()) {
    // A release is an error for callers that expect data; readTSDU handles it before it gets here.
    if (tsdu[0] == kSIFinish || tsdu[0] == kSIDisconnect || tsdu[0] == kSINotFinished) {
      const std::string name(SPDUTypeString(tsdu[0]));
      return core::fail(core::errorf(core::ErrorKind::Refused, "received a %s SPDU", name.c_str()));
    }
    if (tsdu[0] == kSIGiveTokens || tsdu[0] == kSIAbort) {
      // Moves c past the session header, so the presentation decoder starts at the user data.
      if (auto st = decodeSessionLayer(c); !st) return core::fail(st.error());
    } else {
      logDebugf("[ACSE] Receive: no session SPDU wrapper (first byte 0x%02x), passing raw data to presentation layer",
                tsdu[0]);
    }
  }
  ByteView pdu = decodePresentationLayer(c);
  if (!pdu.empty()) {
    logDebugf("[ACSE] Receive: presentation OK, %zu bytes MMS data", pdu.size());
  } else {
    logDebugf("[ACSE] Receive: presentation returned nil");
  }
  // An empty PDU is returned as success, so callers must test for it.
  return pdu;
}

core::Result<ByteView> receivePDU(TConnection& conn, Bytes& tsdu) {
  tsdu.clear();
  if (auto st = conn.Receive(tsdu); !st) return core::fail(st.error());
  // The view points into tsdu and is lost once the caller changes or reuses that buffer.
  return unwrapDataTSDU(tsdu);
}

core::Result<Bytes> receivePDU(TConnection& conn) {
  Bytes tsdu;
  auto pdu = receivePDU(conn, tsdu);
  if (!pdu) return core::fail(pdu.error());
  // An empty view need not point into tsdu, so the pointer subtraction below would have no meaning
  // for it.
  if (pdu->empty()) return Bytes{};
  // Offset and size are taken before the erase moves the octets that pdu views. The PDU is then
  // shifted to the front of the same buffer, which avoids a second one.
  const auto from = static_cast<std::ptrdiff_t>(pdu->data() - tsdu.data());
  const auto size = pdu->size();
  tsdu.erase(tsdu.begin(), tsdu.begin() + from);
  tsdu.resize(size);
  return tsdu;
}

core::Result<ReceivedTSDU> readTSDU(ByteView tsdu) {
  ReceivedTSDU out;
  // Must come before unwrapDataTSDU, which reports FINISH and DISCONNECT as Refused errors.
  if (!tsdu.empty() && isReleaseSPDU(tsdu[0])) {
    auto r = parseReleaseSPDU(tsdu);
    if (!r) return core::fail(r.error());
    logDebugf("[ACSE] Receive: %s", std::string(SPDUTypeString(r->si)).c_str());
    out.release = std::move(*r);
    return out;
  }
  auto pdu = unwrapDataTSDU(tsdu);
  if (!pdu) return core::fail(pdu.error());
  // Also a view into tsdu, so the buffer has to outlive the result.
  out.pdu = *pdu;
  return out;
}

core::Result<ReceivedTSDU> receiveTSDU(TConnection& conn, Bytes& tsdu,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  tsdu.clear();
  core::Status st = deadline ? conn.Receive(tsdu, *deadline) : conn.Receive(tsdu);
  if (!st) return core::fail(st.error());
  return readTSDU(tsdu);
}

core::Status sendReleaseSPDU(TConnection& conn, std::uint8_t si, ByteView apdu, int acseContextId) {
  const Bytes userData = releaseUserData(apdu, acseContextId);
  // Any si other than kSIFinish builds a DISCONNECT, so callers pass one of these two.
  const Bytes spdu = si == kSIFinish ? buildSPDUFinish(userData) : buildSPDUDisconnect(userData);
  logDebugf("[ACSE] sending %s: %s", std::string(SPDUTypeString(si)).c_str(), core::hexSpaced(spdu).c_str());
  return conn.Send(ByteView(spdu));
}

core::Status receiveWithin(TConnection& conn, Bytes& buffer, int timeoutMs, bool& timedOut) {
  timedOut = false;
  // Zero or a negative number means waiting without a limit.
  if (timeoutMs <= 0) return conn.Receive(buffer);
  // The steady clock does not follow changes of the system time, so the wait cannot stretch or
  // shrink.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  core::Status rx = conn.Receive(buffer, deadline);
  // A Timeout error counts as this limit only once the deadline has passed; an earlier one goes
  // back to the caller with the connection left open.
  if (!rx && rx.error().is(core::ErrorKind::Timeout) && std::chrono::steady_clock::now() >= deadline) {
    timedOut = true;
    // An answer that comes late can then not be taken for the reply to something else.
    conn.Close();
  }
  return rx;
}

// Like the other setters this only stores values. buildConnectSPDU reads them, so a change after
// the CONNECT has no effect on the open association.
void Association::SetSessionSelectors(ByteView local, ByteView remote) {
  sSelLocal_.assign(local.begin(), local.end());
  sSelRemote_.assign(remote.begin(), remote.end());
}

void Association::SetPresentationSelectors(ByteView local, ByteView remote) {
  pSelLocal_.assign(local.begin(), local.end());
  pSelRemote_.assign(remote.begin(), remote.end());
}

void Association::SetAEQualifier(std::int32_t calling, std::int32_t called) {
  callingAEQual_ = calling;
  calledAEQual_ = called;
}

void Association::SetAuthPassword(ByteView password) {
  authPassword_.assign(password.begin(), password.end());
  // The connection gets the same octets in the same step, so the two cannot differ.
  conn_.SetLogSecret(password);
}

// Used for both the encoding and the log line, so the log describes the values that were sent.
AssociationParams Association::requestParams() const {
  AssociationParams p;
  p.pSelLocal = pSelLocal_;
  p.pSelRemote = pSelRemote_;
  p.CallingAPTitle = CallingAPTitle;
  p.CalledAPTitle = CalledAPTitle;
  p.CallingAEQual = callingAEQual_;
  p.CalledAEQual = calledAEQual_;
  p.authPassword = authPassword_;
  return p;
}

Bytes Association::buildConnectSPDU() const {
  const AssociationParams p = requestParams();
  // The presentation selectors are passed on their own because buildAARQ takes none from p.
  return wrapSPDUConnect(buildPresentationCP(buildAARQ(p), pSelLocal_, pSelRemote_), sSelLocal_, sSelRemote_);
}

core::Status Association::ConnectAsClient() {
  if (connected_.load()) return core::fail("association already connected");

  const Bytes connect = buildConnectSPDU();
  if (auto st = conn_.Send(ByteView(connect)); !st) return core::fail(core::wrap("sending CONNECT SPDU", st.error()));
  // Tested first so the description is not built when it would not be logged.
  if (GetLogLevel() >= core::kLogInfo) {
    logInfof("[ACSE] sent association request (CONNECT with AARQ, %zu octets): %s", connect.size(),
             associationRequestText(requestParams(), sSelLocal_, sSelRemote_).c_str());
  }

  // The answer is bounded: a peer that took the CR but never answers the CONNECT must not hold
  // the caller forever.
  Bytes accept;
  bool timedOut = false;
  core::Status rx = receiveWithin(conn_, accept, acceptTimeoutMs_, timedOut);
  // Comes before the test of rx, which holds an error in this case too, so the message can name
  // the limit.
  if (timedOut) {
    return core::fail(core::wrap(
        "receiving ACCEPT SPDU",
        core::errorf(core::ErrorKind::Timeout, "no answer to CONNECT within the %d ms time-out", acceptTimeoutMs_)));
  }
  if (!rx) return core::fail(core::wrap("receiving ACCEPT SPDU", rx.error()));

  core::Cursor c(accept);
  if (auto st = parseSPDUAccept(c, initiate_); !st) return core::fail(core::wrap("parsing ACCEPT", st.error()));
  // Set last: after any failure above, the association still counts as not connected.
  connected_.store(true);
  return {};
}

core::Status Association::Send(ByteView pdu) {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  // The PDU has to go in the context that the CP defined for MMS.
  return sendSPDU(conn_, pdu, kMMSContextId);
}

core::Result<Bytes> Association::Receive() {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  // Returns the PDU in a buffer of its own; the overload below returns a view into the caller's.
  return receivePDU(conn_);
}

core::Result<ByteView> Association::Receive(Bytes& tsdu) {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  return receivePDU(conn_, tsdu);
}

core::Result<ReceivedTSDU> Association::ReceiveTSDU(Bytes& tsdu,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  // A peer's release arrives here as a value, where both forms of Receive report an error.
  return receiveTSDU(conn_, tsdu, deadline);
}

core::Status Association::SendFinish() {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  // Sends the request and does not wait. connected_ stays set, so ReceiveTSDU can still fetch the
  // peer's answer.
  return sendReleaseSPDU(conn_, kSIFinish, buildRLRQ(), kACSEContextId);
}

core::Status Association::SendDisconnect() {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  // The answer to a peer's FINISH, sent in the ACSE context like the request; it leaves the
  // connection open.
  return sendReleaseSPDU(conn_, kSIDisconnect, buildRLRE(), kACSEContextId);
}

}  // namespace iso
