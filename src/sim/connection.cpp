#include "sim/connection.h"

#include "core/cleanup.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "mms/mms_client.h"
#include "sim/logging.h"

namespace sim {

namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kFragmentTimeoutMs = 10000;

}  // namespace

Connection::Connection(Model& model, const Options& opts, Counters& counters, int id)
    : model_(model), opts_(opts), counters_(counters), id_(id), sets_(model, opts), messages_(model, opts, id),
      dispatcher_(model, sets_, &messages_) {
  // A fault at a report alters or wraps the report's record.
  sets_.KeepRecords(opts.fault.kind != FaultKind::None && opts.fault.at == FaultPoint::Report);
  if (opts.latencyMs > 0 || opts.jitterMs > 0) {
    // Each connection draws its own jitter, the same from one run to the next.
    delayed_ = std::make_unique<DelayedSender>(opts.latencyMs, opts.jitterMs,
                                               opts.seed * 1000003u + static_cast<std::uint64_t>(id));
  }
}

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

void Connection::StartAccepted(std::unique_ptr<iso::ByteStream> tcp, const iso::AcceptOptions& aopts,
                               iso::TlsServer* tls) {
  rawStream_ = std::move(tcp);
  acceptOpts_ = aopts;
  tls_ = tls;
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
  if (delayed_) delayed_->Stop();  // what is held back is lost with the link; a full queue waits no more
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
  if (delayed_) {
    if (silent_.load()) return {};
    if (!isAnswer && concluded_.load()) return core::fail("the client concluded", core::ErrorKind::Closed);
    const bool posted = delayed_->Post([this, octets = core::Bytes(pdu.begin(), pdu.end()), isAnswer] {
      std::lock_guard lock(sendMu_);
      if (auto sent = sendNow(octets, isAnswer); !sent && !sent.error().is(core::ErrorKind::Closed)) {
        // The request loop learns of it from its next receive.
        logErrorf("[SIM] connection %d: send: %s", id_, sent.error().c_str());
        std::lock_guard clock(connMu_);
        conn_->Close();
      }
    });
    if (!posted) return core::fail("the connection is closing", core::ErrorKind::Closed);
    return {};
  }
  if (isAnswer) {
    answersWaiting_++;
  } else {
    // A report stream going as fast as the connection takes it must not starve the answers.
    for (int i = 0; i < 1000 && answersWaiting_.load() > 0; ++i) std::this_thread::yield();
  }
  std::lock_guard lock(sendMu_);
  if (isAnswer) answersWaiting_--;
  return sendNow(pdu, isAnswer);
}

core::Status Connection::sendNow(core::ByteView pdu, bool isAnswer) {
  if (silent_.load()) return {};
  // After the conclude the client takes no more reports.
  if (!isAnswer && concluded_.load()) return core::fail("the client concluded", core::ErrorKind::Closed);
  return assoc_->Send(pdu);
}

void Connection::endOfSession(const iso::ReleaseSPDU& spdu) {
  const std::string name(iso::SPDUTypeString(spdu.si));
  if (spdu.si != iso::kSIFinish) {
    endText_ = spdu.si == iso::kSIAbort ? "the client sent an ABORT" : "the client sent a " + name;
    return;
  }
  const iso::ReleaseAPDU rlrq = iso::decodeReleaseAPDU(spdu.userData ? core::ByteView(*spdu.userData) : core::ByteView());
  if (rlrq.tag != iso::kTagRLRQ) {
    logInfof("[SIM] connection %d: FINISH without an A-RELEASE-RQ (first octet 0x%02x)", id_, rlrq.tag);
  } else {
    logDebugf("[SIM] connection %d: A-RELEASE-RQ, reason %s", id_, iso::releaseReasonText(rlrq.reason, true).c_str());
  }
  if (silent_.load()) {
    endText_ = "FINISH left unanswered";
  } else {
    // Shared: a Stop from another thread may end the wait below while the sender still runs it.
    auto sent = std::make_shared<std::optional<core::Status>>();
    auto disconnect = [this, sent] {
      std::lock_guard lock(sendMu_);
      *sent = assoc_->SendDisconnect();
    };
    // On a link with latency the DISCONNECT follows the answers still held back, as late. A
    // Stop that cuts the wait short after the sender sent it (the client, released, is gone
    // already) does not make the release an abort: what counts is whether it went out.
    if (!delayed_) {
      disconnect();
    } else if (delayed_->Post(disconnect)) {
      (void)delayed_->Drain();
    }
    std::optional<core::Status> done;
    {
      std::lock_guard lock(sendMu_);
      done = *sent;
    }
    const core::Status st = done ? *done : core::Status(core::fail("the connection is closing", core::ErrorKind::Closed));
    if (!st) {
      endText_ = "sending DISCONNECT: " + st.error().text();
      return;
    }
    released_ = true;
  }
  // The client closes the transport once it has the DISCONNECT; a client that does not is
  // left after a while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  core::Bytes scratch;
  while (conn_->Receive(scratch, until)) scratch.clear();
}

void Connection::logSlotChanges(const mms::ConfirmedRequestPDU& req, const mms::MMSPDU& answer) {
  if (!req.Service || !req.Service->Write || !req.Service->Write->VariableAccessSpecification) return;
  const auto* resp = std::get_if<mms::ConfirmedResponsePDU>(&answer);
  if (resp == nullptr || !resp->Service || !resp->Service->Write) return;
  const auto& vars = req.Service->Write->VariableAccessSpecification->ListOfVariable;
  const auto& data = req.Service->Write->ListOfData;
  const auto& results = resp->Service->Write->Results;
  constexpr std::string_view kStatus = ".Status";
  for (std::size_t i = 0; i < vars.size() && i < data.size() && i < results.size(); ++i) {
    const std::string& item = vars[i].Name.Item;
    if (!item.ends_with(kStatus) || std::holds_alternative<mms::DataAccessError>(results[i])) continue;
    if (data[i].Type != mms::DataType::Boolean) continue;
    logInfof("[SIM] connection %d: transfer set %s/%s %s", id_, vars[i].Name.Domain.c_str(),
             item.substr(0, item.size() - kStatus.size()).c_str(), data[i].BoolVal.value_or(false) ? "started" : "stopped");
  }
}

bool Connection::handshakeAccepted(std::stop_token st) {
  std::unique_ptr<iso::ByteStream> tcp;
  {
    std::lock_guard lock(connMu_);
    if (stopped_) return false;
    tcp = std::move(rawStream_);  // from now on Stop reaches the handshake through st
  }
  auto conn = iso::TListener::Handshake(std::move(tcp), tls_, *acceptOpts_, st);
  if (!conn) {
    if (!conn.error().is(core::ErrorKind::Closed)) logErrorf("[SIM] accept: %s", conn.error().c_str());
    return false;
  }
  if (acceptOpts_->rawCC) {
    // The DR, ER or malformed CC went out in place of the CC; nothing more happens here.
    counters_.accepted++;
    (*conn)->Close();
    return false;
  }
  std::lock_guard lock(connMu_);
  conn_ = std::move(*conn);
  if (stopped_) conn_->Close();
  return true;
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

void Connection::run(std::stop_token st) {
  core::Cleanup done([this] { finished_.store(true); });

  // On a link with latency the CC and the ACCEPT come as late as every later unit: a client
  // sends its CR as it connects and its CONNECT on the CC, so a wait before reading each holds
  // the answer back by about the latency.
  const bool linkDelay = opts_.latencyMs > 0;
  if (linkDelay && (!sleepFor(st, opts_.latencyMs) || st.stop_requested())) return;
  if (acceptOpts_) {
    if (!handshakeAccepted(st)) return;
  } else if (rawStream_ && !handshakeRaw()) {
    return;
  }
  {
    std::lock_guard lock(connMu_);
    if (stopped_) return;
  }
  counters_.accepted++;
  if (transportFault() == FaultStep::End) return;

  iso::ServerAssociationOptions aopts;
  if (!opts_.password.empty()) aopts.requiredPassword = core::Bytes(opts_.password.begin(), opts_.password.end());
  aopts.connectTimeoutMs = kHandshakeTimeoutMs;
  associationFault(aopts);
  if (linkDelay && (!sleepFor(st, opts_.latencyMs) || st.stop_requested())) {
    conn_->Close();
    return;
  }

  auto assoc = iso::ServerAssociation::Accept(*conn_, aopts);
  if (!assoc) {
    counters_.refused++;
    logInfof("[SIM] connection %d: association not opened: %s", id_, assoc.error().c_str());
    refusedFault();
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
  if (delayed_) delayed_->Stop();  // what is still held back is lost with the link
  if (sets_.AnyRunning()) counters_.leftRunning++;
  if (messages_.AnyEnabled()) counters_.messagesLeftEnabled++;
  if (released_) {
    counters_.released++;
    logInfof("[SIM] connection %d: association released", id_);
  } else {
    counters_.aborted++;
    logInfof("[SIM] connection %d: association aborted (%s)", id_,
             endText_.empty() ? "ended without a release" : endText_.c_str());
  }
  counters_.closed++;
  conn_->CloseGracefully();  // over TLS with a close_notify
  logInfof("[SIM] connection %d: closed", id_);
}

void Connection::serve(std::stop_token st) {
  std::uint64_t requestNumber = 0;
  core::Bytes tsdu;  // the octets of each request, in storage kept from one to the next
  // Without a fault to inject, reads take the short way (faults see every answer's records).
  const bool fastReads = opts_.fault.kind == FaultKind::None;
  asn1ber::ReverseByteArrayOutputStream answerOctets(256);
  mms::MMSPDU decoded;  // each request decodes into the storage of the one before
  while (!st.stop_requested()) {
    auto rx = assoc_->ReceiveTSDU(tsdu);
    if (!rx) {
      if (rx.error().is(core::ErrorKind::EndOfInput) || rx.error().is(core::ErrorKind::Closed) ||
          rx.error().is(core::ErrorKind::Refused))
        logDebugf("[SIM] connection %d: %s", id_, rx.error().c_str());
      else
        logErrorf("[SIM] connection %d: receive: %s", id_, rx.error().c_str());
      endText_ = mms::LossWords(rx.error());
      return;
    }
    if (rx->release) {
      endOfSession(*rx->release);
      return;
    }
    const core::ByteView* pdu = &rx->pdu;
    if (pdu->empty()) continue;
    if (silent_.load()) continue;  // after an injected fault nothing is answered

    // A plain read is answered from the values' octets, no response records built; in its
    // usual shape without decoding the request into records either.
    bool plainRead = fastReads && dispatcher_.EncodePlainReadAnswer(*pdu, answerOctets);
    core::Status decodedOK;
    if (!plainRead) {
      decodedOK = mms::DecodeMMSPDU(*pdu, decoded);
      plainRead = decodedOK && fastReads && dispatcher_.EncodeReadAnswer(decoded, answerOctets);
    }
    if (plainRead) {
      counters_.requests++;
      ++requestNumber;
      if (auto sent = sendOctets(answerOctets.view(), true); !sent) {
        logErrorf("[SIM] connection %d: send: %s", id_, sent.error().c_str());
        return;
      }
      continue;
    }
    std::optional<mms::MMSPDU> answer;
    bool confirmed = false;
    bool slotsChanged = false;
    if (!decodedOK) {
      logErrorf("[SIM] connection %d: undecodable PDU: %s", id_, decodedOK.error().c_str());
      answer = Dispatcher::RejectUndecodable();
    } else if (std::holds_alternative<mms::ConcludeRequestPDU>(decoded)) {
      // The client ends the MMS environment; its release follows.
      concluded_.store(true);
      counters_.concluded++;
      logInfof("[SIM] connection %d: concluded", id_);
      answer = mms::ConcludeResponsePDU{};
    } else {
      confirmed = std::holds_alternative<mms::ConfirmedRequestPDU>(decoded);
      const std::uint64_t gen = sets_.Generation();
      const std::uint64_t messagesGen = messages_.Generation();
      answer = dispatcher_.Handle(decoded);
      slotsChanged = sets_.Generation() != gen;
      // The report thread also sends the information messages.
      const bool messagesChanged = messages_.Generation() != messagesGen;
      if (slotsChanged && confirmed && answer) logSlotChanges(std::get<mms::ConfirmedRequestPDU>(decoded), *answer);
      slotsChanged = slotsChanged || messagesChanged;
    }
    if (confirmed) {
      counters_.requests++;
      ++requestNumber;
      const FaultStep f =
          requestFault(st, std::get<mms::ConfirmedRequestPDU>(decoded), answer, requestNumber, slotsChanged);
      if (f == FaultStep::End) return;
      if (f == FaultStep::Handled) continue;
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
  std::vector<const TransferSets::Report*> reports;
  std::vector<core::Bytes> messages;
  while (!st.stop_requested() && !silent_.load()) {
    std::uint64_t gen;
    {
      std::lock_guard lock(wakeMu_);
      gen = wakeGen_;
    }
    TransferSets::Clock::time_point next;
    sets_.Collect(TransferSets::Clock::now(), next, reports);
    for (const TransferSets::Report* r : reports) {
      if (st.stop_requested() || silent_.load()) return;
      ++reportNumber_;
      const FaultStep f = reportFault(*r);
      if (f == FaultStep::End) return;
      if (f == FaultStep::Handled) continue;
      if (auto sent = sendOctets(r->octets, false); !sent) {
        logDebugf("[SIM] connection %d: report not sent: %s", id_, sent.error().c_str());
        return;
      }
      counters_.reports++;
    }
    if (opts_.messagesMs > 0) {
      TransferSets::Clock::time_point nextMessage;
      messages_.Collect(TransferSets::Clock::now(), nextMessage, messages);
      next = std::min(next, nextMessage);
      for (const core::Bytes& m : messages) {
        if (st.stop_requested() || silent_.load()) return;
        if (auto sent = sendOctets(m, false); !sent) {
          logDebugf("[SIM] connection %d: information message not sent: %s", id_, sent.error().c_str());
          return;
        }
        counters_.infoMessages++;
      }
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
