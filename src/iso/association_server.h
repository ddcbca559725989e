// The responding side of the association (used by the simulator and by test peers): reads
// the CONNECT with its CP, AARQ and MMS Initiate-Request, answers with an ACCEPT carrying a CPA,
// an AARE and an Initiate-Response (or a rejection), then moves MMS PDUs like the client side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/acse.h"
#include "iso/association.h"
#include "iso/transport.h"

namespace iso {

// What the calling side asked for.
struct PeerAssociation {
  OIDArcs CallingAPTitle, CalledAPTitle;  // empty when absent or not an object identifier
  std::optional<std::int64_t> CallingAEQual, CalledAEQual;
  std::optional<core::Bytes> Password;  // the calling-authentication-value charstring
  core::Bytes CallingSSel, CalledSSel;
  core::Bytes CallingPSel, CalledPSel;
  bool FullyEncodedUserData = true;  // false: the AARQ came as simply-encoded data
  int ACSEContextId = kACSEContextId;
  int MMSContextId = kMMSContextId;
  core::Bytes InitiateRequest;  // the MMS Initiate-Request PDU as received
};

// What goes wrong on purpose, for tests and the simulator's fault injection.
enum class AssociationFault {
  None,
  Reject,    // ACCEPT whose AARE carries result 1 (rejected-permanent)
  Refuse,    // session REFUSE instead of the ACCEPT
  Abort,     // session ABORT instead of the ACCEPT
  NoAnswer,  // read the CONNECT and send nothing
};

struct ServerAssociationOptions {
  // When set, the AARQ must carry exactly this password; a missing or different one is
  // answered by an AARE with result 1 and the diagnostic authentication-required (14) or
  // authentication-failure (13).
  std::optional<core::Bytes> requiredPassword;
  AssociationFault fault = AssociationFault::None;
  // The ACSE service-user diagnostic of a Reject (1 no-reason-given, 3 calling AP title not
  // recognised, 5 calling AE qualifier not recognised …).
  int rejectDiagnostic = 1;
  // When set, these octets are sent as the answer TSDU instead of the ACCEPT (a malformed or
  // cut-short answer); Accept then returns the error "raw answer sent".
  std::optional<core::Bytes> rawAnswer;
  // With rawAnswer: Accept returns the open association once the raw answer went out instead of
  // the error, for answers a peer may take as an acceptance (whether it did shows in what it
  // sends next).
  bool rawAnswerOpens = false;
  // Bound on the wait for the CONNECT once the transport is up; 0 or less: none.
  int connectTimeoutMs = 30000;
  // Responding AP title and AE qualifier put into the AARE (left out when empty/absent).
  OIDArcs respondingAPTitle;
  std::optional<std::int32_t> respondingAEQual;
  // Offered in the Initiate-Response; the outstanding-request counts and the nesting level
  // are the smaller of these and the request's proposals.
  std::int32_t localDetailCalled = 65000;
  std::int32_t maxServOutstanding = 10;
  std::int32_t dataStructureNestingLevel = 10;
};

// Decodes a CONNECT TSDU down to the Initiate-Request. Errors: "parsing CONNECT: %w",
// "parsing CP: %w", "parsing AARQ: %w" with the reason as the cause.
core::Result<PeerAssociation> parseAssociationRequest(core::ByteView connectTSDU);

// The ACCEPT answering req: CPA, AARE with the given result (0 accepted, 1 rejected-permanent,
// 2 rejected-transient) and diagnostic, and, when accepted, the Initiate-Response.
core::Bytes buildAssociationResponse(const PeerAssociation& req, const ServerAssociationOptions& opts, int result,
                                     int diagnostic);

class ServerAssociation {
 public:
  // Reads the CONNECT on conn (whose CR/CC exchange is done), answers it and returns the open
  // association. conn must outlive the result. On any failure, and after every fault that
  // does not open the association, an error is returned and conn is left open for the caller
  // to close (or to keep silent on, for AssociationFault::NoAnswer); only a CONNECT that does
  // not arrive within connectTimeoutMs closes it (that is how the wait is ended).
  // Errors: "receiving CONNECT SPDU: %w", the parse errors above,
  // "association rejected: wrong password" / "association rejected: password required"
  // (kind Refused), "association rejected (fault injection)", "association refused (REFUSE sent)",
  // "association aborted (ABORT sent)", "CONNECT left unanswered", "raw answer sent",
  // "sending ACCEPT SPDU: %w".
  static core::Result<std::unique_ptr<ServerAssociation>> Accept(TConnection& conn,
                                                                 const ServerAssociationOptions& opts = {});

  const PeerAssociation& Peer() const { return peer_; }

  // Sends one MMS PDU in the peer's MMS presentation context. Safe from several threads.
  core::Status Send(core::ByteView pdu);
  // Receives one MMS PDU (empty when the TSDU carried none). One caller at a time.
  core::Result<core::Bytes> Receive();
  // The same into `tsdu`, reused by the caller from one PDU to the next: the PDU views it.
  core::Result<core::ByteView> Receive(core::Bytes& tsdu);
  // Receives one TSDU of any kind (see receiveTSDU in association.h), within deadline when
  // given: an MMS PDU, or the client's FINISH (its release), or an ABORT.
  core::Result<ReceivedTSDU> ReceiveTSDU(core::Bytes& tsdu,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Sends a session ABORT (fault injection in the data phase).
  core::Status SendAbort();
  // Answers the client's FINISH: DISCONNECT { RLRE } in the client's ACSE context.
  core::Status SendDisconnect(int reason = kReleaseReasonNormal);

 private:
  ServerAssociation(TConnection& conn, PeerAssociation peer) : conn_(conn), peer_(std::move(peer)) {}
  TConnection& conn_;
  PeerAssociation peer_;
};

}  // namespace iso
