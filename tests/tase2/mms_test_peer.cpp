/*
 * Runs a scripted MMS server on one background thread, which takes connections one at a time,
 * opens the association, then decodes each confirmed request, records it and sends back whatever
 * the handler returns. The test's threads share the handler, the recorded requests and the open
 * connection with that thread under mu_, and cv_ wakes them when an association opens, a request
 * arrives or the peer stops. Connection and association are copied out as shared pointers and used
 * after the lock is released, so blocking calls do not hold mu_. The free functions at the end
 * build the answers a handler returns.
 */
#include "mms_test_peer.h"

#include <stdexcept>

#include "mms/codec.h"

namespace testpeer {

using namespace std::chrono_literals;

MMSPeer::MMSPeer(Handler handler, Options opts) : opts_(opts), handler_(std::move(handler)) {
  auto l = iso::TListener::Listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error("listen: " + l.error().text());
  listener_ = std::move(*l);
  // Started last, because run() uses listener_ at once. The listener is already open here, so
  // Port() is valid as soon as the constructor returns.
  thread_ = std::jthread([this] { run(); });
}

MMSPeer::~MMSPeer() { Stop(); }

// The flag is set before anything is closed, so run() sees it whichever wait it comes out of.
// Closing the listener ends Accept and closing the connection ends Receive. The join must be
// outside the lock, since run() takes mu_ on its way out. On a second call, as from the
// destructor, the thread is no longer joinable and the join is skipped.
void MMSPeer::Stop() {
  std::shared_ptr<iso::TConnection> c;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    c = conn_;
  }
  cv_.notify_all();
  listener_->Close();
  if (c) c->Close();
  if (thread_.joinable()) thread_.join();
}

int MMSPeer::Port() const { return listener_->Port(); }

void MMSPeer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void MMSPeer::StartCCDelay() {
  {
    std::lock_guard lock(mu_);
    ccDelayStart_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void MMSPeer::run() {
  // Connections one after another until the peer stops.
  if (opts_.ccDelay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || ccDelayStart_.has_value(); });
    if (stopping_) return;
    // With a predicate, wait_until returns the predicate's value: true means the peer is stopping,
    // false that the delay has passed. The wait stands before the loop, so only the first
    // connection is delayed.
    if (cv_.wait_until(lock, *ccDelayStart_ + opts_.ccDelay, [&] { return stopping_; })) return;
  }
  for (;;) {
    iso::AcceptOptions ao;
    ao.messageTimeoutMs = 10000;
    auto conn = listener_->Accept(ao);
    if (!conn) return;
    std::shared_ptr<iso::TConnection> c(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      // Stop() may have run between Accept and this lock, when conn_ was still empty, and so
      // closed nothing. Without this check the connection would be served while Stop() waits in
      // join.
      if (stopping_) {
        c->Close();
        return;
      }
      conn_ = c;
    }
    iso::ServerAssociationOptions so;
    so.connectTimeoutMs = 10000;
    auto assoc = iso::ServerAssociation::Accept(*c, so);
    if (assoc) {
      std::shared_ptr<iso::ServerAssociation> a(std::move(*assoc));
      {
        std::lock_guard lock(mu_);
        assoc_ = a;
      }
      cv_.notify_all();
      serve(*a);
    }
    c->Close();
    std::lock_guard lock(mu_);
    // The association goes before the connection it uses. Until the next one opens, senders find
    // assoc_ empty.
    assoc_.reset();
    conn_.reset();
  }
}

void MMSPeer::serve(iso::ServerAssociation& assoc) {
  for (;;) {
    auto raw = assoc.Receive();
    if (!raw) return;
    if (raw->empty()) continue;
    auto pdu = mms::DecodeMMSPDU(core::view(*raw));
    if (!pdu) continue;
    auto* req = std::get_if<mms::ConfirmedRequestPDU>(&*pdu);
    // PDUs that do not decode or are not confirmed requests are passed over: they are neither
    // recorded nor answered.
    if (req == nullptr) continue;
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      // The handler is copied and called without the lock, so it may itself call SetHandler or
      // Send. The request is recorded first, which means WaitRequests can return before the answer
      // has gone out.
      h = handler_;
    }
    cv_.notify_all();
    if (!h) continue;
    for (const mms::MMSPDU& answer : h(*req)) {
      auto octets = mms::EncodeMMSPDU(answer);
      if (!octets || !assoc.Send(core::view(*octets))) return;
    }
  }
}

bool MMSPeer::WaitAssociated(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Stopping also ends the wait, so assoc_ is tested again to tell the two apart.
  return cv_.wait_for(lock, limit, [&] { return assoc_ != nullptr || stopping_; }) && assoc_ != nullptr;
}

core::Status MMSPeer::SendRaw(core::ByteView pdu) {
  std::shared_ptr<iso::TConnection> c;  // the association uses it: keep both alive
  std::shared_ptr<iso::ServerAssociation> a;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return assoc_ != nullptr || stopping_; });
    a = assoc_;
    c = conn_;
  }
  if (!a) return core::fail("no association open");
  return a->Send(pdu);
}

core::Status MMSPeer::Send(const mms::MMSPDU& pdu) {
  auto octets = mms::EncodeMMSPDU(pdu);
  if (!octets) return core::fail(octets.error());
  return SendRaw(core::view(*octets));
}

// Looks once and does not wait, unlike SendRaw; call WaitAssociated first if the association may
// still be opening.
core::Status MMSPeer::SendAbort() {
  std::shared_ptr<iso::TConnection> c;
  std::shared_ptr<iso::ServerAssociation> a;
  {
    std::lock_guard lock(mu_);
    a = assoc_;
    c = conn_;
  }
  if (!a) return core::fail("no association open");
  return a->SendAbort();
}

void MMSPeer::DropConnection() {
  std::shared_ptr<iso::TConnection> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (c) c->Close();
}

std::vector<mms::ConfirmedRequestPDU> MMSPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<mms::ConfirmedRequestPDU> MMSPeer::WaitRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // On a timeout the result is ignored and the shorter list returned, so callers must check its
  // size.
  cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  return requests_;
}

// ---- Answers ------------------------------------------------------------------------------

mms::AccessResult Ok(mms::DataValue v) {
  mms::AccessResult r;
  r.Success = std::move(v);
  return r;
}

mms::AccessResult Denied(int code) {
  mms::AccessResult r;
  r.Failure = mms::DataAccessError{0, code};
  return r;
}

mms::MMSPDU ReadAnswer(std::uint32_t id, std::vector<mms::AccessResult> results) {
  mms::ConfirmedResponsePDU r;
  r.InvokeID = id;
  r.Service.emplace().Read.emplace().ListOfAccessResult = std::move(results);
  return r;
}

mms::MMSPDU WriteAnswer(std::uint32_t id, bool ok) {
  mms::ConfirmedResponsePDU r;
  r.InvokeID = id;
  auto& w = r.Service.emplace().Write.emplace();
  if (ok) {
    // The presence of a value marks success; its content is left at the default.
    w.Results.emplace_back(mms::DataValue{});
  } else {
    w.Results.emplace_back(std::monostate{});  // written as a failure (object access denied)
  }
  return r;
}

mms::MMSPDU NameListAnswer(std::uint32_t id, std::vector<std::string> names, bool moreFollows) {
  mms::ConfirmedResponsePDU r;
  r.InvokeID = id;
  auto& g = r.Service.emplace().GetNameList.emplace();
  g.ListOfIdentifier = std::move(names);
  g.MoreFollows = moreFollows;
  return r;
}

mms::MMSPDU ErrorAnswer(std::uint32_t id, int errorClass, int errorCode) {
  mms::ConfirmedErrorPDU e;
  e.InvokeID = id;
  e.ErrorClass = errorClass;
  e.ErrorCode = errorCode;
  return e;
}

mms::MMSPDU ReportPDU(const std::vector<mms::ObjectRef>& vars, std::vector<mms::AccessResult> results) {
  mms::UnconfirmedPDU u;
  auto& rep = u.Service.emplace().InformationReport.emplace();
  auto& spec = rep.VariableAccessSpecification.emplace();
  for (const auto& v : vars) spec.ListOfVariable.push_back(mms::VariableSpec{v, v.Domain, ""});
  rep.ListOfAccessResult = std::move(results);
  return u;
}

}  // namespace testpeer
