/*
 * Keeps one client connection to a server, from dialling through the association handshake to its
 * release or loss, and carries MMS PDUs over it. Connect builds a fresh Link; sending, receiving
 * and waiting copy its shared pointer under mu_ and then work without that lock, so a send and a
 * read can overlap. Readers take turns through the Link's readMu. A fault that ends the link goes
 * through lost, which closes the transport and tells the owner. Release sends a FINISH and waits
 * for the answer, while Disconnect breaks off a running Connect or closes the link without that
 * exchange.
 */
#include "tase2/endpoint.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/cleanup.h"
#include "core/strf.h"

#include "iso/association.h"
#include "iso/transport.h"
#include "mms/mms_client.h"
#include "mms/pdu_text.h"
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

// State of one connection, held by shared_ptr so that a thread still sending or reading keeps it
// alive after link_ has been replaced. The transport is declared before the association because
// members are destroyed in reverse order and the association refers to it.
struct Endpoint::Link {
  std::unique_ptr<iso::TConnection> transport;
  std::unique_ptr<iso::Association> association;  // refers to *transport
  // One reader at a time: the MMS client's waits and reads, or Release's own reads.
  std::timed_mutex readMu;
  // Set when the FINISH goes out: Send refuses from then on, and a release SPDU or a failure
  // that a reader meets ends the release.
  std::atomic<bool> releasing{false};
  std::mutex releaseMu;
  std::optional<core::Status> releaseEnd;  // guarded by releaseMu: how the release ended
};

namespace {

using namespace std::chrono_literals;

// What a TSDU received during the release says about it: nothing yet (a PDU still under way),
// or how the release ended.
std::optional<core::Status> releaseAnswer(const core::Result<iso::ReceivedTSDU>& r) {
  // Shared by ReceiveInto and releaseLink, whichever of them reads during the release. An empty
  // result means keep waiting, core::Status{} means released, and a failure tells why the release
  // was not agreed.
  if (!r) {
    const core::Error& err = r.error();
    if (err.is(core::ErrorKind::Timeout)) return core::fail("no answer to the release", core::ErrorKind::Timeout);
    return core::fail(core::Error("the server ended the connection instead of answering the release: " +
                                      mms::LossWords(err),
                                  core::ErrorKind::Refused, err));
  }
  if (!r->release) {
    logDebugf("[CLIENT] release: a PDU of %zu octets arrived after the FINISH; dropped", r->pdu.size());
    return std::nullopt;
  }
  const iso::ReleaseSPDU& spdu = *r->release;
  switch (spdu.si) {
    case iso::kSIDisconnect: {
      if (!spdu.userData) {
        logInfof("[CLIENT] release: DISCONNECT without user data; taken as the release agreed");
        return core::Status{};
      }
      // A DISCONNECT ends the session whatever its user data says, with an abort APDU as the one
      // exception. A different tag or an unusual reason is logged and still counts as success.
      const iso::ReleaseAPDU apdu = iso::decodeReleaseAPDU(*spdu.userData);
      if (apdu.tag == iso::kTagABRT) {
        return core::fail("the server aborted the association instead of releasing it", core::ErrorKind::Refused);
      }
      if (apdu.tag != iso::kTagRLRE) {
        logInfof("[CLIENT] release: DISCONNECT without an A-RELEASE-RE (first octet 0x%02x); taken as the release agreed",
                 apdu.tag);
      } else if (apdu.reason && *apdu.reason != iso::kReleaseReasonNormal) {
        logInfof("[CLIENT] release: A-RELEASE-RE with reason %s; the session is disconnected all the same",
                 iso::releaseReasonText(apdu.reason, false).c_str());
      } else {
        logDebugf("[CLIENT] release: A-RELEASE-RE, reason %s", iso::releaseReasonText(apdu.reason, false).c_str());
      }
      return core::Status{};
    }
    case iso::kSINotFinished:
      return core::fail("the server refused the release (NOT FINISHED)", core::ErrorKind::Refused);
    case iso::kSIAbort:
      return core::fail("the server aborted the association instead of releasing it", core::ErrorKind::Refused);
    default:
      // The server's own FINISH crossed ours: Release answers it.
      return std::nullopt;
  }
}

}  // namespace

Endpoint::~Endpoint() { Disconnect(); }

// The titles, the password, the TPDU size and the timeouts are read by Connect, so a change made
// during a connection takes effect with the next one. Connect holds mu_ while it runs, so a setter
// called meanwhile waits for it.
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

// The caller holds mu_. The owner's text goes before the text of the loss, and both carry
// LinkDown. With neither, as before a first connection, the error is built without that kind.
core::Error Endpoint::notConnectedLocked() const {
  if (!downText_.empty()) return core::Error(downText_, core::ErrorKind::LinkDown);
  // Requests right after a loss, before the owner has said anything: the loss itself.
  if (!lostText_.empty()) return core::Error(lostText_, core::ErrorKind::LinkDown);
  return core::Error(std::string(kErrEndpointNotConnected));
}

// The first fault reported on the current link closes it. A later one, say from the writer after
// the reader, gets notConnectedLocked and does not run the callback again. The caller must not
// hold mu_.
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
  // Runs after mu_ is released, so the callback can call methods that lock it. When the fault came
  // from a read, ReceiveInto still holds readMu here, so the callback must not wait for another
  // read on this link.
  if (callback) callback(err);
  return err;
}

core::Error Endpoint::unsolicited(const std::shared_ptr<Link>& link, const iso::ReleaseSPDU& spdu) {
  const std::string name(iso::SPDUTypeString(spdu.si));
  if (spdu.si == iso::kSIAbort) return lost(link, core::Error("received an ABORT SPDU", core::ErrorKind::Refused));
  if (spdu.si != iso::kSIFinish) {
    return lost(link, core::errorf(core::ErrorKind::Refused, "received a %s SPDU", name.c_str()));
  }
  // The server releases the association: agreed to, and the link is gone.
  logInfof("[CLIENT] the server released the association");
  // The DISCONNECT has to go out before lost closes the transport. A failure to send it is merely
  // logged, because the link ends either way.
  if (auto st = link->association->SendDisconnect(); !st)
    logDebugf("[CLIENT] answering the server's FINISH: %s", st.error().c_str());
  return lost(link, core::Error("the server released the association", core::ErrorKind::Refused));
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

// Handed to the transport in Connect, so a new observer applies from the next connection. The PDU
// observer is fetched by each Send and ReceiveInto and applies from the next call.
void Endpoint::SetTPKTObserver(std::shared_ptr<iso::TPKTObserver> observer) {
  std::lock_guard lock(mu_);
  tpktObserver_ = std::move(observer);
}

void Endpoint::SetPDUObserver(std::shared_ptr<PDUObserver> observer) {
  std::lock_guard lock(mu_);
  pduObserver_ = std::move(observer);
}

// mu_ is held from the first check to the end of the association handshake. That is why Disconnect
// reaches a running Connect through abortMu_ and the fields it guards. Where both are held, mu_ is
// taken first.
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
    // Set before the handshake and left in place when that fails, so link_ can exist with no
    // association behind it. This is why Send, Release and the readers test the link, its
    // association and connected_.
    link_ = link;
    std::stop_token dialToken;
    {
      std::lock_guard abortLock(abortMu_);
      connecting_ = link;
      dialed_ = false;
      abortConnect_ = false;
      // A stop_source cannot be reset once stopped; a fresh one keeps an earlier Disconnect from
      // cancelling this dial.
      dialStop_ = std::stop_source();
      dialToken = dialStop_.get_token();
    }
    core::Cleanup done([this] {
      std::lock_guard abortLock(abortMu_);
      connecting_.reset();
    });

    // False announces a step that begins, true one that is done. A failed step gets no call of its
    // own; the returned Status tells it. The callback runs while Connect holds mu_, so it must not
    // call methods that lock it.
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
      // A Disconnect that came while dialed_ was still false did not close the transport; it left
      // abortConnect_ for this check. Both sides use abortMu_, so the request is seen on one side
      // or the other.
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
  // Refused without going through lost: the link is still needed to receive the answer to the
  // FINISH.
  if (link->releasing.load()) return core::fail("the association is being released", core::ErrorKind::Closed);
  if (observer) observer->OnPDU(true, pdu);
  // Written before the octets leave, so that the answer's line never comes first.
  if (packageLog().infoOn()) logInfof("[MMS] sent %s", mms::PDUText(pdu).c_str());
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
  std::unique_lock reading(link->readMu);
  auto r = link->association->ReceiveTSDU(buffer);
  // A plain PDU that arrives during a release is still delivered below, so a request under way can
  // get its answer. A release SPDU or a failure is judged here instead of going to lost, so an
  // agreed release is not reported as a loss.
  if (link->releasing.load() && (!r || r->release)) {
    // The answer to the release (or the end of the link) is Release's to judge.
    auto end = releaseAnswer(r);
    if (!end && r && r->release && r->release->si == iso::kSIFinish) {
      (void)link->association->SendDisconnect();
      end = core::Status{};
    }
    if (end) {
      std::lock_guard lock(link->releaseMu);
      // The first verdict stands. releaseLink picks it up from here, as it cannot read the link
      // itself while this reader holds readMu.
      if (!link->releaseEnd) link->releaseEnd = std::move(*end);
    }
    return core::fail("association released", core::ErrorKind::Closed);
  }
  if (!r) {
    // Octets that do not decode are the peer's fault, not the link's.
    if (r.error().is(core::ErrorKind::Malformed) || r.error().is(core::ErrorKind::Limit)) return core::fail(r.error());
    return core::fail(lost(link, r.error()));
  }
  if (r->release) return core::fail(unsolicited(link, *r->release));
  if (observer && !r->pdu.empty()) observer->OnPDU(false, r->pdu);
  if (packageLog().infoOn() && !r->pdu.empty()) logInfof("[MMS] received %s", mms::PDUText(r->pdu).c_str());
  if (activity) (*activity)();
  return r->pdu;
}

core::Status Endpoint::releaseLink(Link& link, std::chrono::steady_clock::time_point deadline) {
  link.releasing.store(true);
  if (auto st = link.association->SendFinish(); !st) return core::fail(core::wrap("sending FINISH", st.error()));
  auto ended = [&]() -> std::optional<core::Status> {
    std::lock_guard lock(link.releaseMu);
    return link.releaseEnd;
  };
  core::Bytes buffer;
  while (true) {
    // Looked at in each round, because another reader may have received the answer. The lock
    // attempts below last about 20 ms per round at most: with 100 ms left a round tries for 20 ms,
    // with 5 ms left for 5 ms, and then the deadline check ends the release.
    if (auto end = ended()) return *end;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return core::fail("no answer to the release", core::ErrorKind::Timeout);
    // A reader still inside Receive takes what comes and leaves it in releaseEnd.
    std::unique_lock reading(link.readMu, std::defer_lock);
    // Polled with try_lock rather than try_lock_until: the timed wait goes through
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so it reports the unlock.
    const auto until = std::min(deadline, now + 20ms);
    bool got = reading.try_lock();
    while (!got && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      got = reading.try_lock();
    }
    if (!got) continue;
    // Checked again with readMu held: the reader that just gave up the lock may have taken the
    // answer, and a read now would wait for one that has already come.
    if (auto end = ended()) return *end;
    auto r = link.association->ReceiveTSDU(buffer, deadline);
    if (r && r->release && r->release->si == iso::kSIFinish) {
      // Both sides released at once: the server's FINISH is answered and the session ends.
      logInfof("[CLIENT] release: the server's FINISH crossed ours");
      (void)link.association->SendDisconnect();
      return core::Status{};
    }
    if (auto end = releaseAnswer(r)) return *end;
  }
}

core::Status Endpoint::Release(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
    if (!link || !link->association || !connected_.load()) return core::fail(notConnectedLocked());
  }
  // Whatever the outcome, the connection is closed below; the result just tells how the release
  // ended. This path does not call lost, so an intended release does not run the lost callback.
  core::Status outcome = releaseLink(*link, deadline);
  std::lock_guard lock(mu_);
  // The pointer test keeps connected_ untouched for a newer link that Connect may have installed
  // while the release was waiting.
  if (link == link_) connected_.store(false);
  link->association->SetConnected(false);
  (void)link->transport->Disconnect();
  return outcome;
}

core::Result<mms::Arrival> Endpoint::WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
    // Ready rather than an error: the caller goes on to Receive, which reports the missing
    // connection.
    if (!link || !link->association || !connected_.load()) return mms::Arrival::Ready;
  }
  std::unique_lock reading(link->readMu);
  {
    std::lock_guard lock(waitMu_);
    // An interrupt that came between two waits is used up here, so it ends one wait and not the
    // ones after it. waitMu_ is let go before the actual wait, or InterruptWait could not get in.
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
  std::unique_lock reading(link->readMu);
  auto r = link->transport->ReadAhead(deadline);
  return r ? arrivalOf(*r) : mms::Arrival::Ready;
}

void Endpoint::InterruptWait() {
  std::lock_guard lock(waitMu_);
  // ReadAhead does not enter itself in waiting_, so an interrupt that comes during one is kept for
  // the next WaitReadable.
  if (waiting_)
    waiting_->transport->InterruptWait();
  else
    interruptPending_ = true;  // the next wait ends at once
}

void Endpoint::Disconnect() {
  {
    // Comes before mu_ is locked, because a running Connect holds mu_ until it returns. Stopping
    // the dial or closing the transport makes Connect fail early, and the lock further down then
    // waits for it to finish.
    std::lock_guard abortLock(abortMu_);
    if (connecting_) {
      abortConnect_ = true;
      dialStop_.request_stop();  // a TCP connect in progress ends at once
      if (dialed_) connecting_->transport->Close();
    }
  }
  std::lock_guard lock(mu_);
  // Skipped when the link is already lost or released, so a repeated call, or the one from the
  // destructor, has nothing left to close.
  if (connected_.load() && link_ && link_->association) {
    link_->association->SetConnected(false);
    (void)link_->transport->Disconnect();
  }
  connected_.store(false);
}

}  // namespace tase2
