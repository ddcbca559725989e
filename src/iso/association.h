// The client's association over one transport connection: opens it (CONNECT out, ACCEPT in)
// and then moves whole MMS PDUs, wrapped in presentation user data and the session prefix.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/acse.h"
#include "iso/session.h"
#include "iso/transport.h"

namespace iso {

// How long ConnectAsClient waits for the ACCEPT by default, the same bound as the CC's.
inline constexpr int kDefaultAcceptTimeoutMs = 30000;

// The data TSDU for one MMS PDU: session prefix, then fully-encoded user data with one PDV
// list in presentation context contextId.
core::Bytes encodeSPDU(core::ByteView pdu, int contextId = kMMSContextId);

// The octets encodeSPDU puts in front of a PDU of pduSize octets, written into `out`; returns
// how many. Senders pass them and the PDU to the transport as two parts, with no copy between.
inline constexpr std::size_t kMaxSPDUHeader = 48;
std::size_t encodeSPDUHeader(std::size_t pduSize, int contextId, std::array<std::uint8_t, kMaxSPDUHeader>& out);

// Sends pdu in one data TSDU (what encodeSPDU makes), the header and the PDU as two parts.
core::Status sendSPDU(TConnection& conn, core::ByteView pdu, int contextId);

// Strips the session prefix (when the TSDU starts with one) and the presentation user data
// (when present) from a received data TSDU. Empty result: the TSDU carried no PDU. The result
// views tsdu: it is valid as long as the TSDU's octets are. Errors: those of decodeSessionLayer,
// and "received a FINISH (FN) SPDU" (the same for DISCONNECT and NOT FINISHED; kind Refused).
core::Result<core::ByteView> unwrapDataTSDU(core::ByteView tsdu);

// Receives one data TSDU and returns the MMS PDU it carries in the TSDU's own buffer (moved to
// its front, not copied into a new one). Errors: the transport's unchanged or the session
// layer's.
core::Result<core::Bytes> receivePDU(TConnection& conn);
// The same into `tsdu` (emptied first, its storage reused from one TSDU to the next): the PDU
// is returned as a view into it, valid until tsdu changes.
core::Result<core::ByteView> receivePDU(TConnection& conn, core::Bytes& tsdu);

// What one TSDU of the data phase holds: the MMS PDU of a data TSDU (empty when it carried
// none), or a release SPDU (FINISH, DISCONNECT, NOT FINISHED) or an ABORT.
struct ReceivedTSDU {
  core::ByteView pdu;  // views the TSDU
  std::optional<ReleaseSPDU> release;
};
// Reads a received TSDU. Errors: those of unwrapDataTSDU and parseReleaseSPDU.
core::Result<ReceivedTSDU> readTSDU(core::ByteView tsdu);
// Receives one TSDU into `tsdu` (emptied first) and reads it; a deadline, when given, bounds
// the whole TSDU. Errors: the transport's unchanged, or readTSDU's.
core::Result<ReceivedTSDU> receiveTSDU(TConnection& conn, core::Bytes& tsdu,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// Sends a FINISH (si kSIFinish) or DISCONNECT (kSIDisconnect) whose user data holds `apdu` in
// presentation context acseContextId.
core::Status sendReleaseSPDU(TConnection& conn, std::uint8_t si, core::ByteView apdu, int acseContextId);

// Receives one TSDU into buffer, giving up after timeoutMs (0 or less: no limit) through a read
// deadline; conn is then closed and timedOut tells the error came from the time-out.
core::Status receiveWithin(TConnection& conn, core::Bytes& buffer, int timeoutMs, bool& timedOut);

class Association {
 public:
  // conn must outlive the association; the association does not own it.
  explicit Association(TConnection& conn) : conn_(conn) {}
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // AP titles are set directly; the rest through the setters.
  OIDArcs CallingAPTitle, CalledAPTitle;

  void SetSessionSelectors(core::ByteView local, core::ByteView remote);
  void SetPresentationSelectors(core::ByteView local, core::ByteView remote);
  void SetAEQualifier(std::int32_t calling, std::int32_t called);
  // Keeps a private copy; empty means no authentication.
  void SetAuthPassword(core::ByteView password);
  // Bound on the wait for the ACCEPT (the whole TSDU); 0 or less waits without limit.
  void SetAcceptTimeout(int ms) { acceptTimeoutMs_ = ms; }

  bool Connected() const { return connected_.load(); }
  // Cleared by the owner when it releases the transport.
  void SetConnected(bool v) { connected_.store(v); }
  // What the server agreed to at initiate; set by a successful ConnectAsClient (empty when the
  // ACCEPT carried no Initiate-Response). Read it once ConnectAsClient has returned.
  const std::optional<InitiateResult>& Initiate() const { return initiate_; }

  // The whole association request: CONNECT { CP { AARQ { Initiate-Request } } }.
  core::Bytes buildConnectSPDU() const;
  // The values of the association request, from the fields above.
  AssociationParams requestParams() const;

  // Sends the CONNECT and reads and checks the ACCEPT. Errors: "association already connected",
  // "sending CONNECT SPDU: %w", "receiving ACCEPT SPDU: %w" (a missing answer within the
  // accept time-out is a Timeout-kind cause that names it), "parsing ACCEPT: %w".
  // When the time-out strikes the transport is closed (the caller discards it anyway).
  core::Status ConnectAsClient();

  // Sends one MMS PDU. Errors: "ACSE Association not connected", or the transport's unchanged.
  // Safe from several threads.
  core::Status Send(core::ByteView pdu);
  // Receives one MMS PDU (empty when the TSDU carried none). One caller at a time.
  // Errors: "ACSE Association not connected", the transport's unchanged, or the session layer's.
  core::Result<core::Bytes> Receive();
  // The same into `tsdu`, which the caller reuses (see receivePDU).
  core::Result<core::ByteView> Receive(core::Bytes& tsdu);
  // Receives one TSDU of any kind (see receiveTSDU), within deadline when given.
  core::Result<ReceivedTSDU> ReceiveTSDU(core::Bytes& tsdu,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The release: FINISH { RLRQ normal } out, or DISCONNECT { RLRE normal } answering the peer's
  // FINISH. Errors: "ACSE Association not connected", or the transport's unchanged.
  core::Status SendFinish();
  core::Status SendDisconnect();

 private:
  TConnection& conn_;
  std::atomic<bool> connected_{false};
  std::optional<InitiateResult> initiate_;
  core::Bytes sSelLocal_, sSelRemote_, pSelLocal_, pSelRemote_;
  std::int32_t callingAEQual_ = 0, calledAEQual_ = 0;
  core::Bytes authPassword_;
  int acceptTimeoutMs_ = kDefaultAcceptTimeoutMs;
};

}  // namespace iso
