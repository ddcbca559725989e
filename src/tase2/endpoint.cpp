#include "tase2/endpoint.h"

#include "core/cleanup.h"
#include "core/strf.h"

#include "iso/association.h"
#include "iso/transport.h"
#include "mms/mms_client.h"
#include "tase2/agreement.h"
#include "tase2/logging.h"

namespace tase2 {

namespace {

const core::Bytes kSelector = {0x00, 0x01};

mms::Arrival arrivalOf(iso::Readiness r) {
  switch (r) {
    case iso::Readiness::Ready: return mms::Arrival::Ready;
    case iso::Readiness::Idle: return mms::Arrival::Idle;
    case iso::Readiness::Unsupported: break;
  }
  return mms::Arrival::Unsupported;
}

}  // namespace

struct Endpoint::Link {
  std::unique_ptr<iso::TConnection> transport;
  std::unique_ptr<iso::Association> association;  // refers to *transport
};

Endpoint::~Endpoint() { Disconnect(); }

void Endpoint::SetLocalAPTitle(std::string title, int aeQual) {
  std::lock_guard lock(mu_);
  localAPTitle_ = std::move(title);
  localAEQual_ = aeQual;
}

void Endpoint::SetRemoteAPTitle(std::string title, int aeQual) {
  std::lock_guard lock(mu_);
  remoteAPTitle_ = std::move(title);
  remoteAEQual_ = aeQual;
}

void Endpoint::SetAuthenticationPassword(std::string_view password) {
  std::lock_guard lock(mu_);
  authPassword_.assign(password.begin(), password.end());
}

void Endpoint::SetMaxTPDUSizeParam(int param) {
  std::lock_guard lock(mu_);
  maxTPDUSizeParam_ = param;
}

void Endpoint::SetTimeouts(int messageTimeoutMs, int fragmentTimeoutMs) {
  std::lock_guard lock(mu_);
  messageTimeoutMs_ = messageTimeoutMs;
  fragmentTimeoutMs_ = fragmentTimeoutMs;
}

void Endpoint::SetConnectedCallback(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  connectedCallback_ = std::move(callback);
}

void Endpoint::SetLostCallback(std::function<void(const core::Error&)> callback) {
  std::lock_guard lock(mu_);
  lostCallback_ = std::move(callback);
}

void Endpoint::SetActivityCallback(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  activityCallback_ = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
}

void Endpoint::SetDownText(std::string text) {
  std::lock_guard lock(mu_);
  downText_ = std::move(text);
}

core::Error Endpoint::notConnectedLocked() const {
  if (!downText_.empty()) return core::Error(downText_, core::ErrorKind::LinkDown);
  // Requests right after a loss, before the owner has said anything: the loss itself.
  if (!lostText_.empty()) return core::Error(lostText_, core::ErrorKind::LinkDown);
  return core::Error(std::string(kErrEndpointNotConnected));
}

core::Error Endpoint::lost(const std::shared_ptr<Link>& link, const core::Error& cause) {
  std::function<void(const core::Error&)> callback;
  core::Error err;
  {
    std::lock_guard lock(mu_);
    // An error on a link already given up (or replaced) says nothing new.
    if (link != link_ || !connected_.load()) return notConnectedLocked();
    connected_.store(false);
    link->association->SetConnected(false);
    link->transport->Close();  // wakes the other direction; no DR: the link is gone
    err = mms::LinkLostError(cause);
    lostText_ = err.text();
    callback = lostCallback_;
  }
  logErrorf("[CLIENT] %s", err.c_str());
  if (callback) callback(err);
  return err;
}

void Endpoint::SetStepCallback(StepCallback callback) {
  std::lock_guard lock(mu_);
  stepCallback_ = std::move(callback);
}

std::optional<iso::InitiateResult> Endpoint::Negotiated() const {
  std::lock_guard lock(mu_);
  if (!connected_.load() || !link_ || !link_->association) return std::nullopt;
  return link_->association->Initiate();
}

std::string Endpoint::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

void Endpoint::SetTls(iso::TlsConfig cfg) {
  std::lock_guard lock(mu_);
  tls_ = std::move(cfg);
}

std::shared_ptr<const iso::TlsSessionInfo> Endpoint::TlsSession() const {
  std::lock_guard lock(mu_);
  return link_ && link_->transport ? link_->transport->TlsSession() : nullptr;
}

int Endpoint::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

int Endpoint::MaxTPDUSizeParam() const {
  std::lock_guard lock(mu_);
  return maxTPDUSizeParam_;
}

void Endpoint::SetTPKTObserver(std::shared_ptr<iso::TPKTObserver> observer) {
  std::lock_guard lock(mu_);
  tpktObserver_ = std::move(observer);
}

void Endpoint::SetPDUObserver(std::shared_ptr<PDUObserver> observer) {
  std::lock_guard lock(mu_);
  pduObserver_ = std::move(observer);
}

core::Status Endpoint::Connect(const std::string& address, int port) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (connected_.load()) return core::fail("endpoint already connected");
    if (mode_ == EndpointMode::Passive) {
      return core::fail("passive endpoint cannot initiate connection; use ListenAndAccept");
    }
    // Titles that are no object identifier stop the connection before anything is dialled.
    auto callingAP = ParseAPTitle(localAPTitle_);
    if (!callingAP) return core::fail(core::wrap("calling AP title", callingAP.error()));
    auto calledAP = ParseAPTitle(remoteAPTitle_);
    if (!calledAP) return core::fail(core::wrap("called AP title", calledAP.error()));
    address_ = address;
    port_ = port;

    auto link = std::make_shared<Link>();
    link->transport = iso::TConnection::NewTConnection(-1, maxTPDUSizeParam_, messageTimeoutMs_, fragmentTimeoutMs_);
    link->transport->TSelRemote = kSelector;
    link->transport->TSelLocal = kSelector;
    link->transport->SetObserver(tpktObserver_);
    link->transport->Tls = tls_;
    link_ = link;
    std::stop_token dialToken;
    {
      std::lock_guard abortLock(abortMu_);
      connecting_ = link;
      dialed_ = false;
      abortConnect_ = false;
      dialStop_ = std::stop_source();
      dialToken = dialStop_.get_token();
    }
    core::Cleanup done([this] {
      std::lock_guard abortLock(abortMu_);
      connecting_.reset();
    });

    auto step = [this](ConnectStep which, bool ok, const std::string& detail) {
      if (stepCallback_) stepCallback_(which, ok, detail);
    };
    const std::string where = iso::dialAddress(address, port);
    step(ConnectStep::TCP, false, where);
    if (tls_.enabled) {
      link->transport->OnTcpConnected = [&] {
        step(ConnectStep::TCP, true, where);
        step(ConnectStep::TLS, false, "handshake");
      };
    }
    if (auto st = link->transport->Dial(address, port, dialToken); !st) {
      return core::fail(core::wrap("transport dial failed", st.error()));
    }
    {
      std::lock_guard abortLock(abortMu_);
      dialed_ = true;
      if (abortConnect_) link->transport->Close();  // StartConnection then fails at once
    }
    if (auto tls = link->transport->TlsSession())
      step(ConnectStep::TLS, true, iso::tlsShortText(*tls));
    else
      step(ConnectStep::TCP, true, where);
    step(ConnectStep::Transport, false, "CR → CC");
    if (auto st = link->transport->StartConnection(); !st) {
      link->transport->Close();
      return core::fail(core::wrap("TPKT handshake failed", st.error()));
    }
    step(ConnectStep::Transport, true, core::strf("CR → CC, TPDU size %d", link->transport->MaxTPduSize()));
    step(ConnectStep::Association, false, "session, presentation, ACSE, MMS initiate");

    link->association = std::make_unique<iso::Association>(*link->transport);
    iso::Association& assoc = *link->association;
    assoc.CallingAPTitle = std::move(*callingAP);
    assoc.CalledAPTitle = std::move(*calledAP);
    assoc.SetAEQualifier(localAEQual_, remoteAEQual_);
    assoc.SetSessionSelectors(kSelector, kSelector);
    assoc.SetPresentationSelectors(kSelector, kSelector);
    if (!authPassword_.empty()) assoc.SetAuthPassword(authPassword_);
    assoc.SetAcceptTimeout(messageTimeoutMs_);

    if (auto st = assoc.ConnectAsClient(); !st) {
      link->transport->Close();
      return core::fail(core::wrap("ACSE association failed", st.error()));
    }
    step(ConnectStep::Association, true, "session, presentation, ACSE, MMS initiate");
    connected_.store(true);
    lostText_.clear();
    callback = connectedCallback_;
  }
  if (callback) callback();
  return {};
}

core::Status Endpoint::Send(core::ByteView pdu) {
  std::shared_ptr<Link> link;
  std::shared_ptr<PDUObserver> observer;
  {
    std::lock_guard lock(mu_);
    link = link_;
    observer = pduObserver_;
    if (!link || !link->association || !connected_.load()) return core::fail(notConnectedLocked());
  }
  if (observer) observer->OnPDU(true, pdu);
  auto st = link->association->Send(pdu);
  // Any failed write leaves the stream in an unknown state: the link is lost.
  if (!st) return core::fail(lost(link, st.error()));
  return st;
}

core::Result<core::Bytes> Endpoint::Receive() {
  core::Bytes buffer;
  auto pdu = ReceiveInto(buffer);
  if (!pdu) return core::fail(pdu.error());
  return core::Bytes(pdu->begin(), pdu->end());
}

core::Result<core::ByteView> Endpoint::ReceiveInto(core::Bytes& buffer) {
  std::shared_ptr<Link> link;
  std::shared_ptr<const std::function<void()>> activity;
  std::shared_ptr<PDUObserver> observer;
  {
    std::lock_guard lock(mu_);
    link = link_;
    activity = activityCallback_;
    observer = pduObserver_;
    if (!link || !link->association || !connected_.load()) return core::fail(notConnectedLocked());
  }
  auto r = link->association->Receive(buffer);
  if (!r) {
    // Octets that do not decode are the peer's fault, not the link's.
    if (r.error().is(core::ErrorKind::Malformed) || r.error().is(core::ErrorKind::Limit)) return r;
    return core::fail(lost(link, r.error()));
  }
  if (observer && !r->empty()) observer->OnPDU(false, *r);
  if (activity) (*activity)();
  return r;
}

core::Result<mms::Arrival> Endpoint::WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
    if (!link || !link->association || !connected_.load()) return mms::Arrival::Ready;
  }
  {
    std::lock_guard lock(waitMu_);
    if (interruptPending_) {
      interruptPending_ = false;
      return mms::Arrival::Idle;
    }
    waiting_ = link;
  }
  auto r = link->transport->WaitReadable(deadline);
  {
    std::lock_guard lock(waitMu_);
    waiting_.reset();
  }
  // A failed wait is left to the Receive that follows, which finds the same fault.
  return r ? arrivalOf(*r) : mms::Arrival::Ready;
}

core::Result<mms::Arrival> Endpoint::ReadAhead(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
    if (!link || !link->association || !connected_.load()) return mms::Arrival::Ready;
  }
  // A failed read is left to the Receive that follows, which reports it.
  auto r = link->transport->ReadAhead(deadline);
  return r ? arrivalOf(*r) : mms::Arrival::Ready;
}

void Endpoint::InterruptWait() {
  std::lock_guard lock(waitMu_);
  if (waiting_)
    waiting_->transport->InterruptWait();
  else
    interruptPending_ = true;  // the next wait ends at once
}

void Endpoint::Disconnect() {
  {
    std::lock_guard abortLock(abortMu_);
    if (connecting_) {
      abortConnect_ = true;
      dialStop_.request_stop();  // a TCP connect in progress ends at once
      if (dialed_) connecting_->transport->Close();
    }
  }
  std::lock_guard lock(mu_);
  if (connected_.load() && link_ && link_->association) {
    link_->association->SetConnected(false);
    (void)link_->transport->Disconnect();
  }
  connected_.store(false);
}

}  // namespace tase2
