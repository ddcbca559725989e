// The faults a connection injects (Options::fault), kept apart from the normal path in
// connection.cpp, which asks at each point whether a fault takes its place.
#include "sim/connection.h"

#include "mms/codec.h"
#include "sim/logging.h"
#include "sim/malformed.h"

namespace sim {

namespace {

// Octets per chunk handed to raw_ for TinyTPDUs; 0 is what transportFault passes when that fault
// is not set.
constexpr size_t kTinyChunk = 3;

bool atPoint(const Fault& f, FaultPoint p) { return f.at == p; }

// The kinds that inject() acts on. A kind added here also needs a case in inject() and in
// kindText(), or it would only silence the connection and be logged as "fault".
bool isInjection(FaultKind k) {
  return k == FaultKind::SendDR || k == FaultKind::SendER || k == FaultKind::SendAbort || k == FaultKind::DropMidTSDU;
}

const char* kindText(FaultKind k) {
  switch (k) {
    case FaultKind::SendDR: return "DR";
    case FaultKind::SendER: return "ER";
    case FaultKind::SendAbort: return "ABORT";
    case FaultKind::DropMidTSDU: return "drop";
    default: return "fault";
  }
}

}  // namespace

Connection::FaultStep Connection::transportFault() {
  const Fault& fault = opts_.fault;
  if (fault.kind == FaultKind::CloseAfterCC) {
    logInfof("[SIM] connection %d: closing right after the CC", id_);
    conn_->Close();
    return FaultStep::End;
  }
  // Both switches are set whatever the fault is, so a kind that is neither of these passes false
  // and 0. Without raw_ the two faults have no effect.
  if (raw_) {
    raw_->SetStray(fault.kind == FaultKind::StrayOctets);
    raw_->SetTinyChunk(fault.kind == FaultKind::TinyTPDUs ? kTinyChunk : 0);
  }
  return FaultStep::None;
}

// Nothing is sent from here: the faults are only noted in `aopts`. An abort at Connect is left to
// the association itself, while DR, ER and a drop ask for no answer, and refusedFault() then puts
// them on the wire.
void Connection::associationFault(iso::ServerAssociationOptions& aopts) const {
  const Fault& fault = opts_.fault;
  if (fault.kind == FaultKind::RefuseAssociation) aopts.fault = iso::AssociationFault::Refuse;
  if (isInjection(fault.kind) && atPoint(fault, FaultPoint::Connect))
    aopts.fault = fault.kind == FaultKind::SendAbort ? iso::AssociationFault::Abort : iso::AssociationFault::NoAnswer;
  if (fault.kind == FaultKind::Malformed && atPoint(fault, FaultPoint::Connect)) {
    logInfof("[SIM] connection %d: malformed ACCEPT %s", id_, FaultText(fault).c_str());
    aopts.rawAnswer = malformed::Accept(fault.shape);
    aopts.rawAnswerOpens = malformed::AcceptMayOpen(fault.shape);
  }
}

// Completes the Connect injections that associationFault() turned into NoAnswer; SendAbort is left
// out because it was already mapped to Abort there. There is no PDU to pass on, so a drop at this
// point just closes the connection.
void Connection::refusedFault() {
  const Fault& fault = opts_.fault;
  if (isInjection(fault.kind) && atPoint(fault, FaultPoint::Connect) && fault.kind != FaultKind::SendAbort)
    inject(fault.kind, nullptr);
}

// Handled means the normal answer must not be sent, None lets it go out, and End finishes the
// connection.
Connection::FaultStep Connection::requestFault(std::stop_token st, const mms::ConfirmedRequestPDU& req,
                                               const std::optional<mms::MMSPDU>& answer, std::uint64_t requestNumber,
                                               bool slotsChanged) {
  const Fault& fault = opts_.fault;
  bool here = fault.at == FaultPoint::Request && requestNumber == static_cast<std::uint64_t>(fault.n);
  if (isInjection(fault.kind) && here) {
    inject(fault.kind, answer ? &*answer : nullptr);
    return FaultStep::Handled;
  }
  // Empty for every fault but Malformed at a request, so the other kinds fall through to the tests
  // below.
  if (auto octets = malformedAnswer(req, requestNumber)) {
    if (auto sent = sendOctets(*octets, true); !sent) {
      logErrorf("[SIM] connection %d: send: %s", id_, sent.error().c_str());
      if (slotsChanged) wake();
      return FaultStep::End;
    }
    if (slotsChanged) wake();
    return FaultStep::Handled;
  }
  // Lasts from the chosen request on, unlike an injection, which strikes once: with n = 3,
  // requests 1 and 2 are answered and 3, 4 and later are not.
  if (fault.kind == FaultKind::Silent && requestNumber >= static_cast<std::uint64_t>(fault.n)) {
    GoSilent();
    return FaultStep::Handled;
  }
  if (fault.kind == FaultKind::AnswerNever && fault.at == FaultPoint::Request &&
      requestNumber >= static_cast<std::uint64_t>(fault.n)) {
    if (slotsChanged) wake();
    return FaultStep::Handled;
  }
  // Neither n nor the point is looked at, so each request is delayed; after the wait, None lets
  // the usual path send the answer.
  if (fault.kind == FaultKind::AnswerLate && !sleepFor(st, fault.delayMs)) return FaultStep::End;
  return FaultStep::None;
}

Connection::FaultStep Connection::reportFault(const TransferSets::Report& due) {
  const Fault& fault = opts_.fault;
  if (fault.at != FaultPoint::Report || reportNumber_ != static_cast<std::uint64_t>(fault.n)) return FaultStep::None;
  if (!due.record) return FaultStep::None;  // records are kept whenever a report fault is set
  const mms::InformationReport& report = *due.record;
  if (fault.kind == FaultKind::Malformed) {
    logInfof("[SIM] connection %d: report %llu: malformed %s", id_, static_cast<unsigned long long>(reportNumber_),
             FaultText(fault).c_str());
    if (auto sent = sendOctets(malformed::Report(fault.shape, report), false); !sent) {
      logDebugf("[SIM] connection %d: report not sent: %s", id_, sent.error().c_str());
      return FaultStep::End;
    }
    // The normal path is skipped on Handled, so the report is counted here, and only once its
    // octets were sent.
    counters_.reports++;
    return FaultStep::Handled;
  }
  if (isInjection(fault.kind)) {
    // DropMidTSDU needs a whole PDU to cut short, so the report is wrapped as the client would
    // have received it; the other kinds ignore it.
    mms::UnconfirmedPDU u;
    u.Service.emplace().InformationReport = report;
    mms::MMSPDU pdu = std::move(u);
    inject(fault.kind, &pdu);
    return FaultStep::End;
  }
  return FaultStep::None;
}

std::optional<core::Bytes> Connection::malformedAnswer(const mms::ConfirmedRequestPDU& req, std::uint64_t requestNumber) {
  const Fault& fault = opts_.fault;
  if (fault.kind != FaultKind::Malformed || fault.at != FaultPoint::Request) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(fault.n);
  if (fault.shape == MalformedShape::SamePage) {
    // From the chosen request on, every listing gets its first page again, more following.
    if (requestNumber < n || !req.Service || !req.Service->GetNameList) return std::nullopt;
    const auto& g = *req.Service->GetNameList;
    // The request's ContinueAfter is not passed on, so a client paging through the names makes no
    // progress. If the listing fails, the request gets its normal answer.
    auto page = model_.ListNames(g.ObjectClass, g.ObjectScope, g.DomainName, "");
    if (!page) return std::nullopt;
    logInfof("[SIM] connection %d: request %llu: the same name page again", id_,
             static_cast<unsigned long long>(requestNumber));
    return malformed::NameListAnswer(req.InvokeID, page->names, true);
  }
  if (requestNumber != n) return std::nullopt;
  logInfof("[SIM] connection %d: request %llu: malformed answer %s", id_, static_cast<unsigned long long>(requestNumber),
           FaultText(fault).c_str());
  return malformed::Answer(fault.shape, req);
}

void Connection::inject(FaultKind kind, const mms::MMSPDU* answer) {
  logInfof("[SIM] connection %d: injecting %s", id_, kindText(kind));
  std::lock_guard lock(sendMu_);
  // Only the first injection acts; a later one returns without writing or closing. The flag is set
  // under sendMu_ before any octets go out.
  if (silent_.exchange(true)) return;
  switch (kind) {
    case FaultKind::SendDR:
      if (raw_) {
        (void)raw_->WriteRaw(BuildDR(peerRef_, kLocalRef, 0));
        conn_->Close();
      } else {
        (void)conn_->Disconnect();
      }
      break;
    case FaultKind::SendER:
      if (raw_) (void)raw_->WriteRaw(BuildER(peerRef_, 0));
      break;
    case FaultKind::SendAbort:
      if (assoc_) (void)assoc_->SendAbort();
      break;
    case FaultKind::DropMidTSDU:
      if (raw_ && assoc_ && answer) {
        // Must be armed before Send, which is the write it is meant to cut. Without an association
        // or a PDU only the close below remains.
        raw_->DropNext();
        if (auto octets = mms::EncodeMMSPDU(*answer)) (void)assoc_->Send(*octets);
      }
      conn_->Close();
      break;
    default:
      break;
  }
}

}  // namespace sim
