#include "mms/mms_client.h"

#include <type_traits>
#include <utility>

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

core::Result<ServiceResponse> extractResponse(const ConfirmedResponsePDU& resp) {
  if (!resp.Service) return core::fail("unknown response type");
  const ConfirmedServiceResponse& s = *resp.Service;
  if (s.Read) return ServiceResponse(*s.Read);
  if (s.Write) return ServiceResponse(*s.Write);
  if (s.GetNameList) return ServiceResponse(*s.GetNameList);
  if (s.GetVariableAccessAttributes) return ServiceResponse(*s.GetVariableAccessAttributes);
  if (s.DefineNamedVariableList) return ServiceResponse(*s.DefineNamedVariableList);
  if (s.GetNamedVariableListAttributes) return ServiceResponse(*s.GetNamedVariableListAttributes);
  if (s.DeleteNamedVariableList) return ServiceResponse(*s.DeleteNamedVariableList);
  if (s.Identify) return ServiceResponse(*s.Identify);
  return core::fail("unknown response type");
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

void MMSClient::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    ++wakeGen_;
  }
  wakeCv_.notify_all();
}

std::size_t MMSClient::PendingCount() const {
  std::lock_guard lock(mu_);
  return pendingReqs_.size();
}

void MMSClient::failPending(const core::Error& err) {
  std::vector<std::shared_ptr<core::Mailbox<Answer>>> boxes;
  {
    std::lock_guard lock(mu_);
    boxes.reserve(pendingReqs_.size());
    for (auto& [id, box] : pendingReqs_) boxes.push_back(std::move(box));
    pendingReqs_.clear();
  }
  for (auto& b : boxes) b->trySend(Answer(err));
}

core::Result<ServiceResponse> MMSClient::sendConfirmedRequest(ConfirmedServiceRequest request) {
  const std::uint32_t id = invokeID_.fetch_add(1) + 1;  // wraps to 0 after 2^32 - 1

  ConfirmedRequestPDU req;
  req.InvokeID = id;
  req.Service = std::move(request);
  auto octets = EncodeMMSPDU(MMSPDU(std::move(req)));
  if (!octets) return core::fail(core::wrap("encoding request", octets.error()));
  if (const std::int64_t max = maxPDUSize_.load(); max > 0 && static_cast<std::int64_t>(octets->size()) > max) {
    return core::fail(core::errorf(core::ErrorKind::Limit,
                                   "request not sent: its %zu octets exceed the PDU size of %lld octets agreed "
                                   "with the server",
                                   octets->size(), static_cast<long long>(max)));
  }

  auto box = std::make_shared<core::Mailbox<Answer>>();
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail(closedError());
    pendingReqs_[id] = box;
  }

  if (auto sent = transport_.Send(core::view(*octets)); !sent) {
    std::lock_guard lock(mu_);
    auto it = pendingReqs_.find(id);
    if (it != pendingReqs_.end() && it->second == box) pendingReqs_.erase(it);
    // A link that is down (lost just now, or not open again yet) is said plainly.
    if (sent.error().kind() == core::ErrorKind::LinkDown) return core::fail(sent.error());
    return core::fail(core::wrap("sending request", sent.error()));
  }

  auto answer = box->receiveFor(ResponseTimeout());
  if (!answer) {
    {
      std::lock_guard lock(mu_);
      auto it = pendingReqs_.find(id);
      if (it != pendingReqs_.end() && it->second == box) pendingReqs_.erase(it);
    }
    // An answer may have slipped in between the time-out and the removal.
    answer = box->tryReceive();
    if (!answer) return core::fail(core::errorf(core::ErrorKind::Timeout, "request timed out (invokeID=%u)", id));
  }

  if (auto* err = std::get_if<core::Error>(&*answer)) return core::fail(*err);
  if (auto* e = std::get_if<ConfirmedErrorPDU>(&*answer)) {
    return core::fail(core::errorf("MMS error: %s", ServiceErrorText(e->ErrorClass, e->ErrorCode).c_str()));
  }
  return extractResponse(std::get<ConfirmedResponsePDU>(*answer));
}

template <typename T>
core::Result<T> MMSClient::call(ConfirmedServiceRequest request) {
  auto resp = sendConfirmedRequest(std::move(request));
  if (!resp) return core::fail(resp.error());
  if (T* r = std::get_if<T>(&*resp)) return std::move(*r);
  return core::fail(core::errorf("unexpected response type: %s", ServiceResponseTypeName(*resp).c_str()));
}

core::Result<ReadResponse> MMSClient::Read(const std::vector<ObjectRef>& refs, bool specificationWithResult) {
  ConfirmedServiceRequest s;
  s.Read.emplace();
  s.Read->SpecificationWithResult = specificationWithResult;
  s.Read->VariableAccessSpecification = listOfVariables(refs);
  return call<ReadResponse>(std::move(s));
}

core::Result<ReadResponse> MMSClient::ReadByVariableListName(const std::string& listName,
                                                             bool specificationWithResult) {
  ConfirmedServiceRequest s;
  s.Read.emplace();
  s.Read->SpecificationWithResult = specificationWithResult;
  VariableAccessSpecification spec;
  spec.VariableListName = ParseVariableListName(listName);
  s.Read->VariableAccessSpecification = std::move(spec);
  return call<ReadResponse>(std::move(s));
}

core::Result<WriteResponse> MMSClient::Write(const std::vector<ObjectRef>& refs,
                                             const std::vector<DataValue>& values) {
  ConfirmedServiceRequest s;
  s.Write.emplace();
  s.Write->VariableAccessSpecification = listOfVariables(refs);
  s.Write->ListOfData = values;
  return call<WriteResponse>(std::move(s));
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
  return call<GetNameListResponse>(std::move(s));
}

core::Result<GetVariableAccessAttributesResponse> MMSClient::GetVariableAccessAttributes(const std::string& domain,
                                                                                         const std::string& item) {
  ConfirmedServiceRequest s;
  s.GetVariableAccessAttributes.emplace();
  s.GetVariableAccessAttributes->Name = ObjectRef{domain, item};
  return call<GetVariableAccessAttributesResponse>(std::move(s));
}

core::Result<DefineNamedVariableListResponse> MMSClient::DefineNamedVariableList(const std::string& listName,
                                                                                 const std::vector<ObjectRef>& refs) {
  ConfirmedServiceRequest s;
  s.DefineNamedVariableList.emplace();
  s.DefineNamedVariableList->VariableListName = listName;
  s.DefineNamedVariableList->ListOfVariable = refs;
  return call<DefineNamedVariableListResponse>(std::move(s));
}

core::Result<GetNamedVariableListAttributesResponse> MMSClient::GetNamedVariableListAttributes(
    const std::string& listName) {
  ConfirmedServiceRequest s;
  s.GetNamedVariableListAttributes.emplace();
  s.GetNamedVariableListAttributes->VariableListName = listName;
  return call<GetNamedVariableListAttributesResponse>(std::move(s));
}

core::Result<DeleteNamedVariableListResponse> MMSClient::DeleteNamedVariableList(const std::string& listName) {
  ConfirmedServiceRequest s;
  s.DeleteNamedVariableList.emplace();
  s.DeleteNamedVariableList->VariableListName = listName;
  return call<DeleteNamedVariableListResponse>(std::move(s));
}

bool MMSClient::pause(std::chrono::milliseconds d, std::uint64_t wakeGen, const std::stop_token& stop) {
  std::unique_lock lock(wakeMu_);
  return wakeCv_.wait_for(lock, d, [&] { return wakeGen_ != wakeGen || closed_.load() || stop.stop_requested(); });
}

void MMSClient::receiveLoop(std::stop_token stop) {
  auto backoff = kInitialBackoff;
  while (!closed_.load() && !stop.stop_requested()) {
    std::uint64_t wakeGen;
    {
      std::lock_guard lock(wakeMu_);
      wakeGen = wakeGen_;
    }
    auto raw = transport_.Receive();
    if (!raw) {
      if (closed_.load() || stop.stop_requested()) break;
      logErrorf("[MMS CLIENT] Transport.Receive error: %s", raw.error().c_str());
      if (connectionGone(raw.error())) {
        // No answer to any request sent so far can arrive any more.
        failPending(LinkLostError(raw.error()));
      }
      if (pause(backoff, wakeGen, stop)) {
        backoff = kInitialBackoff;  // woken by a fresh connection (or closing)
      } else if (backoff < std::chrono::milliseconds(2000)) {
        backoff *= 2;
      }
      continue;
    }
    backoff = kInitialBackoff;
    if (raw->empty()) continue;
    dispatch(*raw);
  }
}

void MMSClient::dispatch(const std::vector<std::uint8_t>& raw) {
  logDebugf("[MMS CLIENT] receiveLoop got raw data len=%zu bytes", raw.size());
  // Reports of one shape follow each other: decoding into the last PDU's storage saves
  // building and freeing every value.
  MMSPDU* pdu = &rx_;
  auto take = [this](std::uint32_t id) {
    std::shared_ptr<core::Mailbox<Answer>> box;
    std::lock_guard lock(mu_);
    auto it = pendingReqs_.find(id);
    if (it != pendingReqs_.end()) {
      box = std::move(it->second);
      pendingReqs_.erase(it);
    }
    return box;
  };
  if (auto st = DecodeMMSPDU(core::view(raw), rx_); !st) {
    logErrorf("[MMS CLIENT] DecodeMMSPDU failed: %s", st.error().c_str());
    // An answer whose invoke id is still readable ends its request now, with the reason,
    // instead of leaving it to its time-out.
    if (auto id = PeekInvokeID(core::view(raw))) {
      if (auto box = take(*id)) box->trySend(Answer(core::wrap("answer does not decode", st.error())));
    }
    return;
  }

  if (auto* u = std::get_if<UnconfirmedPDU>(&*pdu)) {
    logDebugf("[MMS CLIENT] decoded UnconfirmedPDU");
    UnconfirmedHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = unconfirmedHandler_;
    }
    if (handler) handler(*u);
    return;
  }

  auto deliver = [&](std::uint32_t id, Answer answer, const char* decodedFmt, const char* dispatchFmt) {
    logDebugf(decodedFmt, id);
    auto box = take(id);
    logDebugf(dispatchFmt, id, core::boolText(box != nullptr));
    if (box) box->trySend(std::move(answer));
  };

  if (auto* r = std::get_if<ConfirmedResponsePDU>(&*pdu)) {
    const std::uint32_t id = r->InvokeID;
    deliver(id, Answer(std::move(*r)), "[MMS CLIENT] decoded ConfirmedResponsePDU invokeID=%u",
            "[MMS CLIENT] dispatching to pending request invokeID=%u found=%s");
  } else if (auto* e = std::get_if<ConfirmedErrorPDU>(&*pdu)) {
    const std::uint32_t id = e->InvokeID;
    deliver(id, Answer(std::move(*e)), "[MMS CLIENT] decoded ConfirmedErrorPDU invokeID=%u",
            "[MMS CLIENT] dispatching error to pending request invokeID=%u found=%s");
  } else if (auto* rj = std::get_if<RejectPDU>(&*pdu)) {
    // A reject that names one of our requests ends it now, in words, instead of at its time-out.
    logErrorf("[MMS CLIENT] reject received: %s", RejectText(rj->RejectType, rj->RejectReason).c_str());
    if (rj->OriginalInvokeID) {
      if (auto box = take(*rj->OriginalInvokeID)) {
        box->trySend(Answer(core::errorf("request rejected by the server: %s",
                                         RejectText(rj->RejectType, rj->RejectReason).c_str())));
      }
    }
  }
  // Requests from the server are ignored.
}

core::Result<IdentifyResponse> MMSClient::Identify() {
  ConfirmedServiceRequest s;
  s.Identify.emplace();
  return call<IdentifyResponse>(std::move(s));
}

}  // namespace mms
