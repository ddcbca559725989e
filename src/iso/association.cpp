#include "iso/association.h"

#include <algorithm>
#include <chrono>

#include "core/strf.h"
#include "iso/logging.h"
#include "iso/session.h"

namespace iso {

namespace {

using core::Bytes;
using core::ByteView;

// Most octets of a body shown in the debug line of encodeSPDU.
constexpr std::size_t kMaxLoggedBody = 300;

}  // namespace

Bytes encodeSPDU(ByteView pdu, int contextId) {
  const Bytes id = encodeBERInteger(contextId);
  const std::size_t value = 1 + berLengthSize(pdu.size()) + pdu.size();
  const std::size_t pdvList = id.size() + value;
  const std::size_t seq = 1 + berLengthSize(pdvList) + pdvList;
  const std::size_t body = 1 + berLengthSize(seq) + seq;

  // Appended into a buffer reserved at the final size: every length is known before its
  // element, and no octet is written twice.
  Bytes out;
  out.reserve(kDataSPDUPrefix.size() + body);
  for (const std::uint8_t b : kDataSPDUPrefix) out.push_back(b);
  out.push_back(0x61);  // fully-encoded-data
  appendBERLength(out, seq);
  out.push_back(0x30);  // PDV-list
  appendBERLength(out, pdvList);
  for (const std::uint8_t b : id) out.push_back(b);  // presentation-context-identifier
  out.push_back(0xA0);                          // single-ASN1-type
  appendBERLength(out, pdu.size());
  out.insert(out.end(), pdu.begin(), pdu.end());

  if (packageLog().debugOn()) {
    ByteView b = ByteView(out).subspan(kDataSPDUPrefix.size());
    if (b.size() <= kMaxLoggedBody) {
      logDebugf("[ACSE] encodeSPDU: %zu bytes presentation body, SPDU total=%zu bytes, body hex=[%s]", b.size(),
                out.size(), core::hexSpaced(b).c_str());
    } else {
      logDebugf("[ACSE] encodeSPDU: %zu bytes presentation body (showing first 300), SPDU total=%zu bytes, body hex=[%s]...",
                b.size(), out.size(), core::hexSpaced(b.first(kMaxLoggedBody)).c_str());
    }
  }
  return out;
}

core::Result<ByteView> unwrapDataTSDU(ByteView tsdu) {
  if (packageLog().debugOn()) {
    logDebugf("[ACSE] Receive: got %zu bytes after transport, first bytes: [%s]", tsdu.size(),
              core::hexSpaced(tsdu.first(std::min<std::size_t>(tsdu.size(), 16))).c_str());
  }
  core::Cursor c(tsdu);
  if (!tsdu.empty()) {
    if (tsdu[0] == kSIGiveTokens || tsdu[0] == kSIAbort) {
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
  return pdu;
}

core::Result<Bytes> receivePDU(TConnection& conn) {
  Bytes tsdu;
  if (auto st = conn.Receive(tsdu); !st) return core::fail(st.error());
  auto pdu = unwrapDataTSDU(tsdu);
  if (!pdu) return core::fail(pdu.error());
  if (pdu->empty()) return Bytes{};
  const auto from = static_cast<std::ptrdiff_t>(pdu->data() - tsdu.data());
  const auto size = pdu->size();
  tsdu.erase(tsdu.begin(), tsdu.begin() + from);
  tsdu.resize(size);
  return tsdu;
}

core::Status receiveWithin(TConnection& conn, Bytes& buffer, int timeoutMs, bool& timedOut) {
  timedOut = false;
  if (timeoutMs <= 0) return conn.Receive(buffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  core::Status rx = conn.Receive(buffer, deadline);
  if (!rx && rx.error().is(core::ErrorKind::Timeout) && std::chrono::steady_clock::now() >= deadline) {
    timedOut = true;
    conn.Close();
  }
  return rx;
}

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

void Association::SetAuthPassword(ByteView password) { authPassword_.assign(password.begin(), password.end()); }

Bytes Association::buildConnectSPDU() const {
  AssociationParams p;
  p.CallingAPTitle = CallingAPTitle;
  p.CalledAPTitle = CalledAPTitle;
  p.CallingAEQual = callingAEQual_;
  p.CalledAEQual = calledAEQual_;
  p.authPassword = authPassword_;
  return wrapSPDUConnect(buildPresentationCP(buildAARQ(p), pSelLocal_, pSelRemote_), sSelLocal_, sSelRemote_);
}

core::Status Association::ConnectAsClient() {
  if (connected_.load()) return core::fail("association already connected");

  const Bytes connect = buildConnectSPDU();
  if (auto st = conn_.Send(ByteView(connect)); !st) return core::fail(core::wrap("sending CONNECT SPDU", st.error()));

  // The answer is bounded: a peer that took the CR but never answers the CONNECT must not hold
  // the caller forever.
  Bytes accept;
  bool timedOut = false;
  core::Status rx = receiveWithin(conn_, accept, acceptTimeoutMs_, timedOut);
  if (timedOut) {
    return core::fail(core::wrap(
        "receiving ACCEPT SPDU",
        core::errorf(core::ErrorKind::Timeout, "no answer to CONNECT within the %d ms time-out", acceptTimeoutMs_)));
  }
  if (!rx) return core::fail(core::wrap("receiving ACCEPT SPDU", rx.error()));

  core::Cursor c(accept);
  if (auto st = parseSPDUAccept(c, initiate_); !st) return core::fail(core::wrap("parsing ACCEPT", st.error()));
  connected_.store(true);
  return {};
}

core::Status Association::Send(ByteView pdu) {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  const Bytes tsdu = encodeSPDU(pdu);
  return conn_.Send(ByteView(tsdu));
}

core::Result<Bytes> Association::Receive() {
  if (!connected_.load()) return core::fail("ACSE Association not connected", core::ErrorKind::Closed);
  return receivePDU(conn_);
}

}  // namespace iso
