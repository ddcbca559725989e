#include "mms/mms_client.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

#include "core/cleanup.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "mms/error_text.h"
#include "mms/logging.h"

namespace mms {

namespace {

// Errors that say the connection under the transport is gone for good: no answer to a request
// already sent can arrive any more.
bool connectionGone(const core::Error& err) {
  // A link the transport already reported down has been dealt with by its owner, who may
  // have opened a new one with new requests on it by now.
  if (err.kind() == core::ErrorKind::LinkDown) return false;
  return err.is(core::ErrorKind::EndOfInput) || err.is(core::ErrorKind::UnexpectedEnd) ||
         err.is(core::ErrorKind::Refused) || err.is(core::ErrorKind::Closed);
}

template <typename T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, ReadResponse>) return "mms.ReadResponse";
  if constexpr (std::is_same_v<T, WriteResponse>) return "mms.WriteResponse";
  if constexpr (std::is_same_v<T, GetNameListResponse>) return "mms.GetNameListResponse";
  if constexpr (std::is_same_v<T, GetVariableAccessAttributesResponse>)
    return "mms.GetVariableAccessAttributesResponse";
  if constexpr (std::is_same_v<T, DefineNamedVariableListResponse>) return "mms.DefineNamedVariableListResponse";
  if constexpr (std::is_same_v<T, GetNamedVariableListAttributesResponse>)
    return "mms.GetNamedVariableListAttributesResponse";
  if constexpr (std::is_same_v<T, DeleteNamedVariableListResponse>) return "mms.DeleteNamedVariableListResponse";
  if constexpr (std::is_same_v<T, IdentifyResponse>) return "mms.IdentifyResponse";
  return "unknown";
}

VariableAccessSpecification listOfVariables(const std::vector<ObjectRef>& refs) {
  VariableAccessSpecification spec;
  spec.ListOfVariable.reserve(refs.size());
  for (const ObjectRef& r : refs) {
    VariableSpec v;
    v.Name = r;
    v.Domain = r.Domain;
    spec.ListOfVariable.push_back(std::move(v));
  }
  return spec;
}

const core::Error& closedError() {
  static const core::Error err("MMS client closed", core::ErrorKind::Closed);
  return err;
}

}  // namespace

std::string LossWords(const core::Error& cause) {
  if (cause.kind() == core::ErrorKind::LinkDown) {
    // Already in words ("connection lost: ..."): keep them.
    constexpr std::string_view prefix = "connection lost: ";
    std::string_view t = cause.text();
    if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
    return std::string(t);
  }
  const std::string& root = cause.root().text();
  if (cause.is(core::ErrorKind::EndOfInput)) return "the server closed the connection";
  if (root.find("reset by peer") != std::string::npos) return "the server reset the connection";
  if (root.find("Broken pipe") != std::string::npos) return "the connection broke (write failed)";
  return cause.text();
}

core::Error LinkLostError(const core::Error& cause) {
  if (cause.kind() == core::ErrorKind::LinkDown) return cause;
  return core::Error("connection lost: " + LossWords(cause), core::ErrorKind::LinkDown, cause);
}

namespace {

// A buffer that once held a very large PDU gives its storage back.
void trimBuffer(core::Bytes& b) {
  constexpr std::size_t kKeep = 256 * 1024;
  if (b.capacity() > kKeep) core::Bytes().swap(b);
}

constexpr const char* kUnknownResponse = "unknown response type";

// dispatch's `after` for an answer a caller-reader read: the PDUs queued so far.
constexpr std::uint64_t kQueuedSoFar = ~std::uint64_t{0};

// take(record) with the record of a response (the first present field, in the order of
// ServiceResponse), or none() when it holds none.
template <typename Response, typename Take, typename None>
auto withRecord(Response& resp, Take take, None none) {
  if (!resp.Service) return none();
  auto& s = *resp.Service;
  if (s.Read) return take(*s.Read);
  if (s.Write) return take(*s.Write);
  if (s.GetNameList) return take(*s.GetNameList);
  if (s.GetVariableAccessAttributes) return take(*s.GetVariableAccessAttributes);
  if (s.DefineNamedVariableList) return take(*s.DefineNamedVariableList);
  if (s.GetNamedVariableListAttributes) return take(*s.GetNamedVariableListAttributes);
  if (s.DeleteNamedVariableList) return take(*s.DeleteNamedVariableList);
  if (s.Identify) return take(*s.Identify);
  return none();
}

// What a caller gets of its answer: the record of type T (or any record, for ServiceResponse),
// moved out, or why there is none.
template <typename T, typename Answer>
core::Result<T> takeRecord(Answer& answer) {
  if (auto* err = std::get_if<core::Error>(&answer)) return core::fail(std::move(*err));
  if (auto* e = std::get_if<ConfirmedErrorPDU>(&answer)) {
    return core::fail(core::errorf("MMS error: %s", ServiceErrorText(e->ErrorClass, e->ErrorCode).c_str()));
  }
  if (!std::holds_alternative<ServiceResponse>(answer)) return core::fail("unexpected answer to a conclude");
  ServiceResponse& r = std::get<ServiceResponse>(answer);
  if constexpr (std::is_same_v<T, ServiceResponse>) {
    return std::move(r);
  } else {
    if (T* t = std::get_if<T>(&r)) return std::move(*t);
    return core::fail(core::errorf("unexpected response type: %s", ServiceResponseTypeName(r).c_str()));
  }
}

// The octets of a request, encoded into storage the thread keeps from one request to the next.
// A request begun on a thread while another one's octets are still in use there (from a
// callback of the transport's send) gets storage of its own.
class RequestOctets {
 public:
  RequestOctets() {
    State& st = state();
    if (st.busy) return;
    st.busy = true;
    bytes_ = &st.bytes;
  }
  ~RequestOctets() {
    if (bytes_ == &own_) return;
    State& st = state();
    trimBuffer(st.bytes);
    st.busy = false;
  }
  RequestOctets(const RequestOctets&) = delete;
  RequestOctets& operator=(const RequestOctets&) = delete;
  core::Bytes& bytes() { return *bytes_; }

 private:
  struct State {
    core::Bytes bytes;
    bool busy = false;
  };
  static State& state() {
    thread_local State st;
    return st;
  }
  core::Bytes own_;
  core::Bytes* bytes_ = &own_;
};

}  // namespace

core::Result<ServiceResponse> extractResponse(const ConfirmedResponsePDU& resp) {
  return withRecord(
      resp, [](const auto& record) -> core::Result<ServiceResponse> { return ServiceResponse(record); },
      []() -> core::Result<ServiceResponse> { return core::fail(kUnknownResponse); });
}

std::string ServiceResponseTypeName(const ServiceResponse& r) {
  return std::visit([](const auto& v) { return std::string(typeName<std::decay_t<decltype(v)>>()); }, r);
}

MMSClient::MMSClient(TransportSender& transport, std::chrono::milliseconds responseTimeout)
    : transport_(transport), responseTimeoutMs_(responseTimeout.count()) {
  thread_ = std::jthread([this](std::stop_token st) { receiveLoop(std::move(st)); });
}

std::unique_ptr<MMSClient> MMSClient::NewMMSClient(TransportSender& transport,
                                                   std::chrono::milliseconds responseTimeout) {
  return std::make_unique<MMSClient>(transport, responseTimeout);
}

MMSClient::~MMSClient() {
  Close();
  Join();
}

void MMSClient::SetUnconfirmedHandler(UnconfirmedHandler handler) {
  std::lock_guard lock(mu_);
  unconfirmedHandler_ = std::move(handler);
}

void MMSClient::Close() {
  {
    // Set under mu_ so that no request can register after the sweep below.
    std::lock_guard lock(mu_);
    closed_.store(true);
  }
  failPending(closedError());
  thread_.request_stop();
  Wake();
}

void MMSClient::Join() {
  std::lock_guard lock(joinMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // called from a handler
  thread_.request_stop();
  Wake();
  thread_.join();
}

void MMSClient::notifyLoop() {
  {
    std::lock_guard lock(mu_);
    // A receive thread waiting idly for the transport ends its wait and looks again.
    if (reader_ == Reader::Loop && loopWaiting_) {
      loopWaiting_ = false;
      transport_.InterruptWait();
    }
  }
  loopCv_.notify_all();
}

void MMSClient::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    ++wakeGen_;
  }
  wakeCv_.notify_all();
  {
    // A fresh connection may support what the last one did not.
    std::lock_guard lock(mu_);
    callersNeverRead_ = false;
  }
  notifyLoop();
}

std::size_t MMSClient::PendingCount() const {
  std::lock_guard lock(mu_);
  return pendingReqs_.size();
}

void MMSClient::answerLocked(Waiter& w, Answer&& answer, std::uint64_t after) {
  if (w.answer) return;
  w.answer.emplace(std::move(answer));
  w.after = after;
  w.cv.notify_all();
  // A caller reading for its answer would otherwise wait on until its deadline.
  if (reader_ == Reader::Caller && readerWaiter_ == &w && readerThread_ != std::this_thread::get_id())
    transport_.InterruptWait();
}

void MMSClient::failPending(const core::Error& err) {
  std::lock_guard lock(mu_);
  for (auto& [id, w] : pendingReqs_) answerLocked(*w, Answer(std::in_place_type<core::Error>, err), 0);
  pendingReqs_.clear();
  if (Waiter* w = std::exchange(concluder_, nullptr)) answerLocked(*w, Answer(std::in_place_type<core::Error>, err), 0);
}

void MMSClient::receiveFailed(const core::Error& err) {
  // Before the endpoint's first connect (the receive thread starts with the client) there is
  // nothing to read yet: no error worth a line in the protocol log.
  if (err.text().ends_with("not connected")) {
    logDebugf("[MMS CLIENT] Transport.Receive error: %s", err.c_str());
  } else {
    logErrorf("[MMS CLIENT] Transport.Receive error: %s", err.c_str());
  }
  // No answer to any request sent so far can arrive any more.
  if (connectionGone(err)) failPending(LinkLostError(err));
}

bool MMSClient::callerMayReadLocked(const Waiter& w) const {
  return reader_ == Reader::None && !callersNeverRead_ && !loopEnded_ && !closed_.load() &&
         queued_.size() < kMaxQueuedPDUs && (readerQueue_.empty() || readerQueue_.front() == &w);
}

MMSClient::Waiter* MMSClient::takePendingLocked(std::uint32_t id, const Waiter* only) {
  auto it = std::find_if(pendingReqs_.begin(), pendingReqs_.end(), [&](const auto& p) { return p.first == id; });
  if (it == pendingReqs_.end() || (only != nullptr && it->second != only)) return nullptr;
  Waiter* w = it->second;
  *it = pendingReqs_.back();
  pendingReqs_.pop_back();
  return w;
}

void MMSClient::leaveQueueLocked(Waiter& w) {
  if (!w.queued) return;
  w.queued = false;
  const bool wasFirst = !readerQueue_.empty() && readerQueue_.front() == &w;
  std::erase(readerQueue_, &w);
  if (wasFirst && reader_ == Reader::None) releaseReaderLocked();
}

void MMSClient::releaseReaderLocked() {
  reader_ = Reader::None;
  readerWaiter_ = nullptr;
  // With nobody waiting to read, the receive thread finds the transport free when it next
  // looks (it looks at least every kReaderLinger): waking it for every answer would cost more
  // than the answer's own hand-over did.
  if (!readerQueue_.empty()) readerQueue_.front()->cv.notify_all();
}

void MMSClient::awaitAnswer(std::unique_lock<std::mutex>& lk, Waiter& w,
                            std::chrono::steady_clock::time_point deadline) {
  bool mayRead = true;
  while (!w.answer && std::chrono::steady_clock::now() < deadline) {
    if (mayRead && !callersNeverRead_ && !loopEnded_ && !closed_.load()) {
      if (callerMayReadLocked(w)) {
        leaveQueueLocked(w);
        mayRead = readAsCaller(lk, w, deadline);
        continue;
      }
      if (!w.queued) {
        w.queued = true;
        readerQueue_.push_back(&w);
      }
      if (reader_ == Reader::Loop && loopWaiting_) {
        // The receive thread only waits for something to arrive: this caller reads instead.
        loopWaiting_ = false;
        transport_.InterruptWait();
      }
    } else {
      leaveQueueLocked(w);
    }
    w.cv.wait_until(lk, deadline);
  }
  leaveQueueLocked(w);
}

bool MMSClient::readAsCaller(std::unique_lock<std::mutex>& lk, Waiter& w,
                             std::chrono::steady_clock::time_point deadline) {
  reader_ = Reader::Caller;
  readerWaiter_ = &w;
  readerThread_ = std::this_thread::get_id();
  bool ok = true;
  MMSPDU pdu;
  // The octets this thread reads into, kept from one request to the next.
  thread_local core::Bytes tsdu;
  core::Cleanup trim([] { trimBuffer(tsdu); });
  // The caller looked at the clock just before it became the reader.
  bool first = true;
  while (!w.answer && !closed_.load() && (first || std::chrono::steady_clock::now() < deadline)) {
    first = false;
    lk.unlock();
    // The wait reads what ends it (one system call for an answer, waiting or not). An answer
    // another thread sets meanwhile (a failure of every request) is seen when the wait ends:
    // at an arrival, a disconnect, the deadline, or after a slice of the transport's own.
    auto arrival = transport_.ReadAhead(deadline);
    if (arrival && *arrival == Arrival::Idle) {
      lk.lock();
      continue;
    }
    if (arrival && *arrival == Arrival::Unsupported) {
      lk.lock();
      callersNeverRead_ = true;
      ok = false;
      break;
    }
    // A client closed during the wait reads no more (its owner is disconnecting the transport).
    if (closed_.load()) {
      lk.lock();
      break;
    }
    auto raw = transport_.ReceiveInto(tsdu);
    if (!raw) {
      receiveFailed(raw.error());
      // The receive thread deals with the transport from here on, with its back-off.
      lk.lock();
      ok = false;
      break;
    }
    if (raw->empty()) {
      lk.lock();
      continue;
    }
    const std::uint8_t tag = raw->front();
    // A confirmed response or error, a reject (of a request, or of a conclude), or the answer
    // to a conclude: its caller takes it. Handed to the receive thread instead, the answer would
    // be seen by this caller only when its own wait ends, which on a socket without read slices
    // is the deadline.
    if (tag == 0xA1 || tag == 0xA2 || tag == 0xA4 || tag == 0x8C || tag == 0xAD) {
      // While this thread reads, only it queues PDUs: the count when the answer is handed over
      // is the count when it was read.
      dispatch(*raw, pdu, kQueuedSoFar);
      lk.lock();
      continue;
    }
    lk.lock();
    queued_.emplace_back(raw->begin(), raw->end());
    ++queuedTotal_;
    loopCv_.notify_all();
    {
      // The transport works: a receive thread pausing after an error need not wait on.
      std::lock_guard wl(wakeMu_);
      ++wakeGen_;
    }
    wakeCv_.notify_all();
    if (queued_.size() >= kMaxQueuedPDUs) break;  // the receive thread catches up first
  }
  releaseReaderLocked();
  if (reader_ == Reader::None && readerQueue_.empty()) callerReadEnded_ = std::chrono::steady_clock::now();
  return ok;
}

template <typename Encode>
core::Status MMSClient::exchange(Waiter& w, Encode&& encode) {
  const std::uint32_t id = invokeID_.fetch_add(1) + 1;  // wraps to 0 after 2^32 - 1

  RequestOctets octets;
  if (auto st = encode(id, octets.bytes()); !st) return core::fail(core::wrap("encoding request", st.error()));
  const std::size_t size = octets.bytes().size();
  if (const std::int64_t max = maxPDUSize_.load(); max > 0 && static_cast<std::int64_t>(size) > max) {
    return core::fail(core::errorf(core::ErrorKind::Limit,
                                   "request not sent: its %zu octets exceed the PDU size of %lld octets agreed "
                                   "with the server",
                                   size, static_cast<long long>(max)));
  }

  auto forget = [&] { (void)takePendingLocked(id, &w); };
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail(closedError());
    if (concluding_.load()) return core::fail("MMS environment concluded", core::ErrorKind::Closed);
    // An id still waiting from 2^32 requests ago gives way.
    (void)takePendingLocked(id);
    pendingReqs_.emplace_back(id, &w);
  }

  if (auto sent = transport_.Send(core::view(octets.bytes())); !sent) {
    std::lock_guard lock(mu_);
    forget();
    // A link that is down (lost just now, or not open again yet) is said plainly.
    if (sent.error().kind() == core::ErrorKind::LinkDown) return core::fail(sent.error());
    return core::fail(core::wrap("sending request", sent.error()));
  }

  std::unique_lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + ResponseTimeout();
  awaitAnswer(lk, w, deadline);
  // An answer may have slipped in between the time-out and the removal.
  forget();
  if (!w.answer) return core::fail(core::errorf(core::ErrorKind::Timeout, "request timed out (invokeID=%u)", id));
  // PDUs read before the answer reach their handler first, as they arrived (a handler
  // stuck past the deadline does not hold back an answer already here).
  handledCv_.wait_until(lk, deadline, [&] { return handledTotal_ >= w.after || loopEnded_ || closed_.load(); });
  // w is out of the map: nobody sets its answer any more, which its caller now takes.
  return {};
}

template <typename T, typename Encode>
core::Result<T> MMSClient::callWith(Encode&& encode) {
  Waiter w;
  if (auto st = exchange(w, std::forward<Encode>(encode)); !st) return core::fail(std::move(st).error());
  return takeRecord<T>(*w.answer);
}

template <typename T>
core::Result<T> MMSClient::call(const ConfirmedServiceRequest& request) {
  return callWith<T>(
      [&](std::uint32_t id, core::Bytes& out) { return EncodeConfirmedRequestPDU(id, request, out); });
}

core::Result<ServiceResponse> MMSClient::sendConfirmedRequest(ConfirmedServiceRequest request) {
  return call<ServiceResponse>(request);
}

core::Status MMSClient::Conclude(std::chrono::steady_clock::time_point deadline) {
  Waiter w;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail(closedError());
    if (concluder_ != nullptr) return core::fail("a Conclude is already waiting for its answer");
    concluder_ = &w;
    concluding_.store(true);
  }
  auto forgetLocked = [&] {
    if (concluder_ == &w) concluder_ = nullptr;
  };
  auto octets = EncodeMMSPDU(ConcludeRequestPDU{});
  core::Status sent = octets ? transport_.Send(core::view(*octets)) : core::Status(core::fail(octets.error()));
  if (!sent) {
    std::lock_guard lock(mu_);
    forgetLocked();
    concluding_.store(false);
    if (sent.error().kind() == core::ErrorKind::LinkDown) return sent;
    return core::fail(core::wrap("sending Conclude", sent.error()));
  }
  std::unique_lock lk(mu_);
  awaitAnswer(lk, w, deadline);
  forgetLocked();
  if (!w.answer) return core::fail("no answer to Conclude", core::ErrorKind::Timeout);
  handledCv_.wait_until(lk, deadline, [&] { return handledTotal_ >= w.after || loopEnded_ || closed_.load(); });
  Answer& a = *w.answer;
  if (std::holds_alternative<ConcludeResponsePDU>(a)) return {};
  // Refused: the environment goes on.
  if (!std::holds_alternative<core::Error>(a) || std::get<core::Error>(a).is(core::ErrorKind::Refused))
    concluding_.store(false);
  if (const auto* e = std::get_if<ConcludeErrorPDU>(&a)) {
    return core::fail(core::errorf(core::ErrorKind::Refused, "the server refused to conclude: %s",
                                   ServiceErrorText(e->ErrorClass, e->ErrorCode).c_str()));
  }
  if (auto* err = std::get_if<core::Error>(&a)) return core::fail(std::move(*err));
  return core::fail("unexpected answer to Conclude");
}

core::Result<ReadResponse> MMSClient::Read(const std::vector<ObjectRef>& refs, bool specificationWithResult) {
  return ReadVariables(refs, specificationWithResult);
}

core::Result<ReadResponse> MMSClient::ReadVariables(std::span<const ObjectRef> refs, bool specificationWithResult) {
  return callWith<ReadResponse>([&](std::uint32_t id, core::Bytes& out) -> core::Status {
    EncodeReadRequestPDU(id, refs, specificationWithResult, out);
    return {};
  });
}

core::Result<ReadResponse> MMSClient::ReadByVariableListName(const std::string& listName,
                                                             bool specificationWithResult) {
  ConfirmedServiceRequest s;
  s.Read.emplace();
  s.Read->SpecificationWithResult = specificationWithResult;
  VariableAccessSpecification spec;
  spec.VariableListName = ParseVariableListName(listName);
  s.Read->VariableAccessSpecification = std::move(spec);
  return call<ReadResponse>(s);
}

core::Result<WriteResponse> MMSClient::Write(const std::vector<ObjectRef>& refs,
                                             const std::vector<DataValue>& values) {
  ConfirmedServiceRequest s;
  s.Write.emplace();
  s.Write->VariableAccessSpecification = listOfVariables(refs);
  s.Write->ListOfData = values;
  return call<WriteResponse>(s);
}

core::Result<GetNameListResponse> MMSClient::GetNameList(int objectClass, int objectScope,
                                                         const std::string& domainName,
                                                         const std::string& continueAfter) {
  ConfirmedServiceRequest s;
  s.GetNameList.emplace();
  s.GetNameList->ObjectClass = objectClass;
  s.GetNameList->ObjectScope = objectScope;
  s.GetNameList->DomainName = domainName;
  s.GetNameList->ContinueAfter = continueAfter;
  return call<GetNameListResponse>(s);
}

core::Result<GetVariableAccessAttributesResponse> MMSClient::GetVariableAccessAttributes(const std::string& domain,
                                                                                         const std::string& item) {
  ConfirmedServiceRequest s;
  s.GetVariableAccessAttributes.emplace();
  s.GetVariableAccessAttributes->Name = ObjectRef{domain, item};
  return call<GetVariableAccessAttributesResponse>(s);
}

core::Result<DefineNamedVariableListResponse> MMSClient::DefineNamedVariableList(const std::string& listName,
                                                                                 const std::vector<ObjectRef>& refs) {
  ConfirmedServiceRequest s;
  s.DefineNamedVariableList.emplace();
  s.DefineNamedVariableList->VariableListName = listName;
  s.DefineNamedVariableList->ListOfVariable = refs;
  return call<DefineNamedVariableListResponse>(s);
}

core::Result<GetNamedVariableListAttributesResponse> MMSClient::GetNamedVariableListAttributes(
    const std::string& listName) {
  ConfirmedServiceRequest s;
  s.GetNamedVariableListAttributes.emplace();
  s.GetNamedVariableListAttributes->VariableListName = listName;
  return call<GetNamedVariableListAttributesResponse>(s);
}

core::Result<DeleteNamedVariableListResponse> MMSClient::DeleteNamedVariableList(const std::string& listName) {
  ConfirmedServiceRequest s;
  s.DeleteNamedVariableList.emplace();
  s.DeleteNamedVariableList->VariableListName = listName;
  return call<DeleteNamedVariableListResponse>(s);
}

bool MMSClient::pause(std::chrono::milliseconds d, std::uint64_t wakeGen, const std::stop_token& stop) {
  std::unique_lock lock(wakeMu_);
  return wakeCv_.wait_for(lock, d, [&] { return wakeGen_ != wakeGen || closed_.load() || stop.stop_requested(); });
}

void MMSClient::receiveLoop(std::stop_token stop) {
  auto backoff = kInitialBackoff;
  std::unique_lock lk(mu_);
  while (!closed_.load() && !stop.stop_requested()) {
    if (!queued_.empty()) {
      // What a caller read for this thread, in order, before anything it reads itself.
      core::Bytes raw = std::move(queued_.front());
      queued_.pop_front();
      lk.unlock();
      dispatch(core::view(raw), rx_, 0);
      lk.lock();
      ++handledTotal_;
      handledCv_.notify_all();
      if (reader_ == Reader::None && !readerQueue_.empty()) readerQueue_.front()->cv.notify_all();
      continue;
    }
    if (reader_ != Reader::None || (!readerQueue_.empty() && !callersNeverRead_)) {
      loopCv_.wait_for(lk, kReaderLinger);
      continue;
    }
    if (const auto resume = callerReadEnded_ + kReaderLinger; std::chrono::steady_clock::now() < resume) {
      // The next request of a caller that just read its answer would find the transport free.
      loopCv_.wait_until(lk, resume);
      continue;
    }
    reader_ = Reader::Loop;
    loopWaiting_ = !callersNeverRead_;
    const bool waitFirst = loopWaiting_;
    std::uint64_t wakeGen;
    {
      std::lock_guard wl(wakeMu_);
      wakeGen = wakeGen_;
    }
    lk.unlock();
    if (waitFirst) {
      auto arrival = transport_.WaitReadable(std::nullopt);
      lk.lock();
      loopWaiting_ = false;
      if (arrival && *arrival == Arrival::Idle) {
        releaseReaderLocked();  // a caller reads now
        continue;
      }
      if (arrival && *arrival == Arrival::Unsupported) callersNeverRead_ = true;
      lk.unlock();
    }
    auto raw = transport_.ReceiveInto(rxBuf_);
    lk.lock();
    // This PDU comes first in the order callers wait on: one read after it by a caller is
    // counted after it.
    const bool counted = raw && !raw->empty();
    if (counted) ++queuedTotal_;
    releaseReaderLocked();
    lk.unlock();
    if (!raw) {
      if (closed_.load() || stop.stop_requested()) {
        lk.lock();
        break;
      }
      receiveFailed(raw.error());
      if (pause(backoff, wakeGen, stop)) {
        backoff = kInitialBackoff;  // woken by a fresh connection (or closing)
      } else if (backoff < std::chrono::milliseconds(2000)) {
        backoff *= 2;
      }
      lk.lock();
      continue;
    }
    backoff = kInitialBackoff;
    if (counted) dispatch(*raw, rx_, 0);
    trimBuffer(rxBuf_);
    lk.lock();
    if (counted) {
      ++handledTotal_;
      handledCv_.notify_all();
    }
  }
  loopEnded_ = true;
  handledCv_.notify_all();
  for (Waiter* w : readerQueue_) w->cv.notify_all();
}

void MMSClient::dispatch(core::ByteView raw, MMSPDU& pdu, std::uint64_t after) {
  const bool debug = packageLog().debugOn();
  if (debug) logDebugf("[MMS CLIENT] receiveLoop got raw data len=%zu bytes", raw.size());
  // Reports of one shape follow each other: decoding into the last PDU's storage saves
  // building and freeing every value.
  auto finish = [&](std::uint32_t id, Answer&& answer) {
    std::lock_guard lock(mu_);
    Waiter* w = takePendingLocked(id);
    if (w == nullptr) return false;
    answerLocked(*w, std::move(answer), after == kQueuedSoFar ? queuedTotal_ : after);
    return true;
  };
  auto finishConclude = [&](Answer&& answer) {
    std::lock_guard lock(mu_);
    Waiter* w = std::exchange(concluder_, nullptr);
    if (w == nullptr) return false;
    answerLocked(*w, std::move(answer), after == kQueuedSoFar ? queuedTotal_ : after);
    return true;
  };
  auto deliver = [&](std::uint32_t id, Answer&& answer, const char* decodedFmt, const char* dispatchFmt) {
    if (debug) logDebugf(decodedFmt, id);
    const bool found = finish(id, std::move(answer));
    if (debug) logDebugf(dispatchFmt, id, core::boolText(found));
  };
  static constexpr const char* kDecodedResponse = "[MMS CLIENT] decoded ConfirmedResponsePDU invokeID=%u";
  static constexpr const char* kDispatchedResponse =
      "[MMS CLIENT] dispatching to pending request invokeID=%u found=%s";
  if (!raw.empty() && raw.front() == 0xA1) {
    // The usual answer to a read goes into its record without building the PDU around it.
    ReadResponse read;
    if (auto id = DecodeReadResponsePDU(raw, read)) {
      deliver(*id, Answer(std::in_place_type<ServiceResponse>, std::in_place_type<ReadResponse>, std::move(read)),
              kDecodedResponse, kDispatchedResponse);
      return;
    }
  }
  if (auto st = DecodeMMSPDU(raw, pdu); !st) {
    logErrorf("[MMS CLIENT] DecodeMMSPDU failed: %s", st.error().c_str());
    // An answer whose invoke id is still readable ends its request now, with the reason,
    // instead of leaving it to its time-out.
    if (auto id = PeekInvokeID(raw)) {
      (void)finish(*id, Answer(std::in_place_type<core::Error>, core::wrap("answer does not decode", st.error())));
    }
    return;
  }

  if (auto* u = std::get_if<UnconfirmedPDU>(&pdu)) {
    logDebugf("[MMS CLIENT] decoded UnconfirmedPDU");
    UnconfirmedHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = unconfirmedHandler_;
    }
    if (handler) handler(*u);
    return;
  }

  if (auto* r = std::get_if<ConfirmedResponsePDU>(&pdu)) {
    const std::uint32_t id = r->InvokeID;
    // Only the record its caller takes leaves the decoded PDU.
    Answer answer = withRecord(
        *r,
        [](auto& record) {
          return Answer(std::in_place_type<ServiceResponse>, std::in_place_type<std::decay_t<decltype(record)>>,
                        std::move(record));
        },
        [] { return Answer(std::in_place_type<core::Error>, kUnknownResponse); });
    deliver(id, std::move(answer), kDecodedResponse, kDispatchedResponse);
  } else if (auto* e = std::get_if<ConfirmedErrorPDU>(&pdu)) {
    const std::uint32_t id = e->InvokeID;
    deliver(id, Answer(std::in_place_type<ConfirmedErrorPDU>, std::move(*e)),
            "[MMS CLIENT] decoded ConfirmedErrorPDU invokeID=%u",
            "[MMS CLIENT] dispatching error to pending request invokeID=%u found=%s");
  } else if (auto* rj = std::get_if<RejectPDU>(&pdu)) {
    // A reject that names one of our requests ends it now, in words, instead of at its time-out.
    logErrorf("[MMS CLIENT] reject received: %s", RejectText(rj->RejectType, rj->RejectReason).c_str());
    if (rj->OriginalInvokeID) {
      (void)finish(*rj->OriginalInvokeID,
                   Answer(std::in_place_type<core::Error>,
                          core::errorf("request rejected by the server: %s",
                                       RejectText(rj->RejectType, rj->RejectReason).c_str())));
    } else if (rj->RejectType == 9 || rj->RejectType == 5) {
      // A conclude has no invoke id: a reject of a conclude request (or of a PDU the server
      // could not read at all) while one waits is its answer.
      (void)finishConclude(Answer(std::in_place_type<core::Error>,
                                  core::errorf(core::ErrorKind::Refused, "the server rejected the Conclude: %s",
                                               RejectText(rj->RejectType, rj->RejectReason).c_str())));
    }
  } else if (std::holds_alternative<ConcludeResponsePDU>(pdu)) {
    if (!finishConclude(Answer(std::in_place_type<ConcludeResponsePDU>))) logDebugf("[MMS CLIENT] conclude response with no conclude waiting");
  } else if (auto* ce = std::get_if<ConcludeErrorPDU>(&pdu)) {
    if (!finishConclude(Answer(std::in_place_type<ConcludeErrorPDU>, *ce)))
      logDebugf("[MMS CLIENT] conclude error with no conclude waiting");
  } else if (std::holds_alternative<ConcludeRequestPDU>(pdu)) {
    answerServerConclude();
  }
  // Other requests from the server are ignored.
}

void MMSClient::answerServerConclude() {
  // The server ends the MMS environment. It is agreed to when nothing is waiting for an answer
  // (the server then releases the association, which ends the link), else refused with
  // further-communication-required, as a requester with requests outstanding must.
  const std::size_t pending = PendingCount();
  MMSPDU answer = pending == 0 ? MMSPDU(ConcludeResponsePDU{}) : MMSPDU(ConcludeErrorPDU{9, 1});
  logDebugf("[MMS CLIENT] the server asked to conclude; %s",
            pending == 0 ? "agreed" : "refused: requests are outstanding");
  auto octets = EncodeMMSPDU(answer);
  if (!octets) return;
  if (auto st = transport_.Send(core::view(*octets)); !st)
    logDebugf("[MMS CLIENT] answering the server's conclude: %s", st.error().c_str());
}

core::Result<IdentifyResponse> MMSClient::Identify() {
  ConfirmedServiceRequest s;
  s.Identify.emplace();
  return call<IdentifyResponse>(s);
}

}  // namespace mms
