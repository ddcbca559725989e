#include "sim/connection.h"

#include "core/cleanup.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "sim/logging.h"
#include "sim/malformed.h"

namespace sim {

namespace {

constexpr std::uint16_t kLocalRef = 1;
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kFragmentTimeoutMs = 10000;
constexpr size_t kTinyChunk = 3;

bool atPoint(const Fault& f, FaultPoint p) { return f.at == p; }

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

Connection::Connection(Model& model, const Options& opts, Counters& counters, int id)
    : model_(model), opts_(opts), counters_(counters), id_(id), sets_(model, opts), dispatcher_(model, sets_) {}

Connection::~Connection() {
  Stop();
  if (main_.joinable()) main_.join();
}

void Connection::Start(std::unique_ptr<iso::TConnection> conn) {
  conn_ = std::move(conn);
  main_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Connection::StartRaw(std::unique_ptr<iso::ByteStream> stream) {
  rawStream_ = std::move(stream);
  main_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Connection::Stop() {
  {
    std::lock_guard lock(connMu_);
    stopped_ = true;
    if (conn_) conn_->Close();
    if (rawStream_) rawStream_->shutdown();
  }
  main_.request_stop();
  wake();
}

void Connection::wake() {
  {
    std::lock_guard lock(wakeMu_);
    ++wakeGen_;
  }
  wakeCv_.notify_all();
}

bool Connection::sleepFor(std::stop_token st, int ms) {
  std::unique_lock lock(wakeMu_);
  return !wakeCv_.wait_for(lock, st, std::chrono::milliseconds(ms), [] { return false; });
}

core::Status Connection::send(const mms::MMSPDU& pdu, bool isAnswer) {
  auto octets = mms::EncodeMMSPDU(pdu);
  if (!octets) return core::fail(octets.error());
  return sendOctets(*octets, isAnswer);
}

core::Status Connection::sendOctets(core::ByteView pdu, bool isAnswer) {
  if (isAnswer) {
    answersWaiting_++;
  } else {
    // A report stream going as fast as the connection takes it must not starve the answers.
    for (int i = 0; i < 1000 && answersWaiting_.load() > 0; ++i) std::this_thread::yield();
  }
  std::lock_guard lock(sendMu_);
  if (isAnswer) answersWaiting_--;
  if (silent_.load()) return {};
  return assoc_->Send(pdu);
}

std::optional<core::Bytes> Connection::malformedAnswer(const mms::ConfirmedRequestPDU& req, std::uint64_t requestNumber) {
  const Fault& fault = opts_.fault;
  if (fault.kind != FaultKind::Malformed || fault.at != FaultPoint::Request) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(fault.n);
  if (fault.shape == MalformedShape::SamePage) {
    // From the chosen request on, every listing gets its first page again, more following.
    if (requestNumber < n || !req.Service || !req.Service->GetNameList) return std::nullopt;
    const auto& g = *req.Service->GetNameList;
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

bool Connection::handshakeRaw() {
  auto hs = AcceptCR(*rawStream_, opts_.fault.kind == FaultKind::TPDUSize7 ? 7 : opts_.maxTPduSizeParam, kLocalRef,
                     kHandshakeTimeoutMs);
  std::lock_guard lock(connMu_);
  if (!hs || stopped_) {
    if (!hs) logErrorf("[SIM] connection %d: %s", id_, hs.error().c_str());
    rawStream_->shutdown();
    rawStream_.reset();
    return false;
  }
  peerRef_ = hs->peerRef;
  auto stream = std::make_unique<FaultStream>(std::move(rawStream_));
  raw_ = stream.get();
  conn_ = iso::TConnection::NewTConnection(std::move(stream), hs->tpduSizeParam, 0, kFragmentTimeoutMs);
  return true;
}

void Connection::GoSilent() {
  if (!silent_.exchange(true)) logInfof("[SIM] connection %d: silent from now on", id_);
  wake();  // the report thread sees it and ends
}

void Connection::inject(FaultKind kind, const mms::MMSPDU* answer) {
  logInfof("[SIM] connection %d: injecting %s", id_, kindText(kind));
  std::lock_guard lock(sendMu_);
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
        raw_->DropNext();
        if (auto octets = mms::EncodeMMSPDU(*answer)) (void)assoc_->Send(*octets);
      }
      conn_->Close();
      break;
    default:
      break;
  }
}

void Connection::run(std::stop_token st) {
  core::Cleanup done([this] { finished_.store(true); });

  if (rawStream_ && !handshakeRaw()) return;
  {
    std::lock_guard lock(connMu_);
    if (stopped_) return;
  }
  counters_.accepted++;
  const Fault& fault = opts_.fault;
  if (fault.kind == FaultKind::CloseAfterCC) {
    logInfof("[SIM] connection %d: closing right after the CC", id_);
    conn_->Close();
    return;
  }
  if (raw_) {
    raw_->SetStray(fault.kind == FaultKind::StrayOctets);
    raw_->SetTinyChunk(fault.kind == FaultKind::TinyTPDUs ? kTinyChunk : 0);
  }

  iso::ServerAssociationOptions aopts;
  if (!opts_.password.empty()) aopts.requiredPassword = core::Bytes(opts_.password.begin(), opts_.password.end());
  aopts.connectTimeoutMs = kHandshakeTimeoutMs;
  bool injectAtConnect = isInjection(fault.kind) && atPoint(fault, FaultPoint::Connect);
  if (fault.kind == FaultKind::RefuseAssociation) aopts.fault = iso::AssociationFault::Refuse;
  if (injectAtConnect) aopts.fault = fault.kind == FaultKind::SendAbort ? iso::AssociationFault::Abort : iso::AssociationFault::NoAnswer;
  if (fault.kind == FaultKind::Malformed && atPoint(fault, FaultPoint::Connect)) {
    logInfof("[SIM] connection %d: malformed ACCEPT %s", id_, FaultText(fault).c_str());
    aopts.rawAnswer = malformed::Accept(fault.shape);
    aopts.rawAnswerOpens = malformed::AcceptMayOpen(fault.shape);
  }

  auto assoc = iso::ServerAssociation::Accept(*conn_, aopts);
  if (!assoc) {
    counters_.refused++;
    logInfof("[SIM] connection %d: association not opened: %s", id_, assoc.error().c_str());
    if (injectAtConnect && fault.kind != FaultKind::SendAbort) inject(fault.kind, nullptr);
    // Let the peer read the answer and hang up first; its close (or Stop) ends the wait.
    core::Bytes scratch;
    while (!st.stop_requested() && conn_->Receive(scratch)) scratch.clear();
    conn_->CloseGracefully();
    return;
  }
  assoc_ = std::move(*assoc);
  counters_.associations++;
  logInfof("[SIM] connection %d: association open", id_);

  reports_ = std::jthread([this](std::stop_token rst) { reportLoop(rst); });
  serve(st);
  reports_.request_stop();
  wake();
  reports_.join();
  if (sets_.AnyRunning()) counters_.leftRunning++;
  counters_.closed++;
  conn_->CloseGracefully();  // over TLS with a close_notify
  logInfof("[SIM] connection %d: closed", id_);
}

void Connection::serve(std::stop_token st) {
  const Fault& fault = opts_.fault;
  std::uint64_t requestNumber = 0;
  while (!st.stop_requested()) {
    auto pdu = assoc_->Receive();
    if (!pdu) {
      if (pdu.error().is(core::ErrorKind::EndOfInput) || pdu.error().is(core::ErrorKind::Closed) ||
          pdu.error().is(core::ErrorKind::Refused))
        logDebugf("[SIM] connection %d: %s", id_, pdu.error().c_str());
      else
        logErrorf("[SIM] connection %d: receive: %s", id_, pdu.error().c_str());
      return;
    }
    if (pdu->empty()) continue;
    if (silent_.load()) continue;  // after an injected fault nothing is answered

    auto decoded = mms::DecodeMMSPDU(*pdu);
    std::optional<mms::MMSPDU> answer;
    bool confirmed = false;
    bool slotsChanged = false;
    if (!decoded) {
      logErrorf("[SIM] connection %d: undecodable PDU: %s", id_, decoded.error().c_str());
      answer = Dispatcher::RejectUndecodable();
    } else {
      confirmed = std::holds_alternative<mms::ConfirmedRequestPDU>(*decoded);
      std::uint64_t gen = sets_.Generation();
      answer = dispatcher_.Handle(*decoded);
      slotsChanged = sets_.Generation() != gen;
    }
    if (confirmed) {
      counters_.requests++;
      ++requestNumber;
      bool here = fault.at == FaultPoint::Request && requestNumber == static_cast<std::uint64_t>(fault.n);
      if (isInjection(fault.kind) && here) {
        inject(fault.kind, answer ? &*answer : nullptr);
        continue;
      }
      if (auto octets = malformedAnswer(std::get<mms::ConfirmedRequestPDU>(*decoded), requestNumber)) {
        if (auto sent = sendOctets(*octets, true); !sent) {
          logErrorf("[SIM] connection %d: send: %s", id_, sent.error().c_str());
          if (slotsChanged) wake();
          return;
        }
        if (slotsChanged) wake();
        continue;
      }
      if (fault.kind == FaultKind::Silent && requestNumber >= static_cast<std::uint64_t>(fault.n)) {
        GoSilent();
        continue;
      }
      if (fault.kind == FaultKind::AnswerNever && fault.at == FaultPoint::Request &&
          requestNumber >= static_cast<std::uint64_t>(fault.n)) {
        if (slotsChanged) wake();
        continue;
      }
      if (fault.kind == FaultKind::AnswerLate && !sleepFor(st, fault.delayMs)) return;
    }
    // The report thread learns of a started or stopped slot after the answer went out, so
    // the client sees the write confirmed before the first report.
    if (answer) {
      if (auto sent = send(*answer, true); !sent) {
        logErrorf("[SIM] connection %d: send: %s", id_, sent.error().c_str());
        if (slotsChanged) wake();
        return;
      }
    }
    if (slotsChanged) wake();
  }
}

void Connection::replayLoop(std::stop_token st) {
  {
    std::unique_lock lock(wakeMu_);
    if (!wakeCv_.wait(lock, st, [&] { return sets_.AnyRunning(); })) return;
  }
  logInfof("[SIM] connection %d: replaying %zu reports", id_, opts_.replay.size());
  const auto start = std::chrono::steady_clock::now();
  const double speed = opts_.replaySpeed > 0 ? opts_.replaySpeed : 1;
  for (const ReplayReport& r : opts_.replay) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double, std::micro>(static_cast<double>(r.offset.count()) / speed));
    {
      std::unique_lock lock(wakeMu_);
      wakeCv_.wait_until(lock, st, due, [] { return false; });
      if (st.stop_requested()) return;
    }
    if (silent_.load()) return;
    if (auto sent = sendOctets(r.pdu, false); !sent) {
      logDebugf("[SIM] connection %d: report not sent: %s", id_, sent.error().c_str());
      return;
    }
    counters_.reports++;
  }
}

void Connection::reportLoop(std::stop_token st) {
  if (!opts_.replay.empty()) return replayLoop(st);
  const Fault& fault = opts_.fault;
  while (!st.stop_requested() && !silent_.load()) {
    std::uint64_t gen;
    {
      std::lock_guard lock(wakeMu_);
      gen = wakeGen_;
    }
    TransferSets::Clock::time_point next;
    auto reports = sets_.Collect(TransferSets::Clock::now(), next);
    for (const mms::InformationReport* report : reports) {
      const mms::InformationReport& r = *report;
      if (st.stop_requested() || silent_.load()) return;
      ++reportNumber_;
      if (fault.kind == FaultKind::Malformed && fault.at == FaultPoint::Report &&
          reportNumber_ == static_cast<std::uint64_t>(fault.n)) {
        logInfof("[SIM] connection %d: report %llu: malformed %s", id_, static_cast<unsigned long long>(reportNumber_),
                 FaultText(fault).c_str());
        if (auto sent = sendOctets(malformed::Report(fault.shape, r), false); !sent) {
          logDebugf("[SIM] connection %d: report not sent: %s", id_, sent.error().c_str());
          return;
        }
        counters_.reports++;
        continue;
      }
      if (isInjection(fault.kind) && fault.at == FaultPoint::Report && reportNumber_ == static_cast<std::uint64_t>(fault.n)) {
        mms::UnconfirmedPDU u;
        u.Service.emplace().InformationReport = r;
        mms::MMSPDU pdu = std::move(u);
        inject(fault.kind, &pdu);
        return;
      }
      if (auto sent = sendOctets(mms::EncodeInformationReportPDU(r), false); !sent) {
        logDebugf("[SIM] connection %d: report not sent: %s", id_, sent.error().c_str());
        return;
      }
      counters_.reports++;
    }
    // Back-to-back reports are due again at once: no wait (and no system call) between them.
    if (next <= TransferSets::Clock::now()) continue;
    std::unique_lock lock(wakeMu_);
    auto changed = [&] { return wakeGen_ != gen; };
    if (next == TransferSets::Clock::time_point::max())
      wakeCv_.wait(lock, st, changed);
    else
      wakeCv_.wait_until(lock, st, next, changed);
  }
}

}  // namespace sim
