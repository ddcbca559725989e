// The client's handle on one association with one TASE.2 server: association parameters, the
// connection sequence (TCP, CR/CC, CONNECT/ACCEPT) and, once connected, the carrier of whole
// MMS PDUs for the MMS client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/acse.h"
#include "iso/capture.h"
#include "iso/session.h"
#include "iso/tls.h"
#include "mms/transport_sender.h"
#include "tase2/agreement.h"

namespace tase2 {

enum class EndpointMode : int {
  Active = 0,   // initiates the association (the only mode this client uses)
  Passive = 1,  // would wait for one; Connect refuses it
};

// The error text Send and Receive return while no association is open (kind Other). The MMS
// client's receive loop backs off on it and waits for the connected callback.
inline constexpr std::string_view kErrEndpointNotConnected = "endpoint not connected";

// Sees every whole MMS PDU the endpoint carries: sent ones just before they leave, received
// ones as they arrive (on the sending and the receiving threads).
class PDUObserver {
 public:
  virtual ~PDUObserver() = default;
  virtual void OnPDU(bool sent, core::ByteView pdu) = 0;
};

class Endpoint : public mms::TransportSender {
 public:
  static constexpr int kDefaultPort = 102;
  static constexpr int kDefaultMaxTPDUSizeParam = 16;
  static constexpr int kMessageTimeoutMs = 30000;          // CC, and the ACCEPT
  static constexpr int kMessageFragmentTimeoutMs = 10000;  // rest of a received TSDU

  explicit Endpoint(EndpointMode mode = EndpointMode::Active) : mode_(mode) {}
  static std::unique_ptr<Endpoint> NewEndpoint(EndpointMode mode) { return std::make_unique<Endpoint>(mode); }
  // Disconnects when still connected.
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Calling AP title (dotted text) and AE qualifier; until set, kDefaultAPTitle and 0. Connect
  // checks the title with ParseAPTitle and fails before dialling when it is no object identifier.
  void SetLocalAPTitle(std::string title, int aeQual);
  // Called AP title and AE qualifier, likewise.
  void SetRemoteAPTitle(std::string title, int aeQual);
  // ACSE password for the next association request; an empty text removes authentication.
  void SetAuthenticationPassword(std::string_view password);
  // TPDU size parameter (7..16) the next CR proposes.
  void SetMaxTPDUSizeParam(int param);
  // Time-outs of the next Connect: the CC and the ACCEPT wait messageTimeoutMs, the rest of
  // any received TSDU fragmentTimeoutMs. Tests shorten them.
  void SetTimeouts(int messageTimeoutMs, int fragmentTimeoutMs);
  // Called (without any endpoint lock held) after every successful Connect, so a receive loop
  // backing off on "endpoint not connected" can resume at once. Set it before Connect.
  void SetConnectedCallback(std::function<void()> callback);

  // Called once per lost link (end of stream, reset, failed write on the open association),
  // on the thread that found it, without any endpoint lock held, with the error Send or
  // Receive returns for it ("connection lost: ...", kind LinkDown, the cause kept). The
  // endpoint is not connected from then on.
  void SetLostCallback(std::function<void(const core::Error&)> callback);
  // Evidence of the session: every TPKT of each connection made from now on, every MMS PDU.
  // Set them before Connect.
  void SetTPKTObserver(std::shared_ptr<iso::TPKTObserver> observer);
  void SetPDUObserver(std::shared_ptr<PDUObserver> observer);
  // Called after every PDU received (on the receive thread; keep it cheap).
  void SetActivityCallback(std::function<void()> callback);
  // While not connected, Send and Receive fail with this text (kind LinkDown); empty restores
  // "endpoint not connected".
  void SetDownText(std::string text);
  // The steps of Connect as they happen, for a display of its progress: each step is reported
  // when it starts (done false) and when it succeeded (done true), with a detail text (the
  // address, the TPDU size agreed). A step that fails is not reported again: Connect's error
  // says which it was. Called on the connecting thread with the endpoint's lock held: the
  // callback must only hand the report on. Set it before Connect.
  enum class ConnectStep { TCP, Transport, Association, TLS };  // TLS (when asked for) comes after TCP
  using StepCallback = std::function<void(ConnectStep step, bool done, const std::string& detail)>;
  void SetStepCallback(StepCallback callback);

  // What the server agreed to at initiate on the current association; empty before Connect or
  // when its ACCEPT carried no Initiate-Response.
  std::optional<iso::InitiateResult> Negotiated() const;

  // TLS under the transport for the next Connects (cfg.enabled false: plain TCP).
  void SetTls(iso::TlsConfig cfg);
  // What the TLS handshake of the current (or last) Connect agreed; null without TLS.
  std::shared_ptr<const iso::TlsSessionInfo> TlsSession() const;

  // Runs the connection sequence. Errors: "endpoint already connected",
  // "passive endpoint cannot initiate connection; use ListenAndAccept",
  // "transport dial failed: %w", "TPKT handshake failed: %w", "ACSE association failed: %w".
  // A failed Connect leaves the endpoint not connected; a later Connect starts afresh.
  core::Status Connect(const std::string& address, int port);

  // One encoded MMS PDU out. Safe from several threads. Error "endpoint not connected" while
  // no association is open, else the association's.
  core::Status Send(core::ByteView pdu) override;
  // Blocks until one MMS PDU arrives (empty when a TSDU carried none). One caller at a time.
  // While not connected it returns "endpoint not connected" at once.
  core::Result<core::Bytes> Receive() override;
  // The same into a buffer the caller reuses (see mms::TransportSender).
  core::Result<core::ByteView> ReceiveInto(core::Bytes& buffer) override;
  // Waits for the first octet of the next PDU on the open association (see
  // mms::TransportSender). While not connected: Ready at once (Receive says why). Unsupported
  // over TLS.
  core::Result<mms::Arrival> WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // Cuts short a WaitReadable in another thread; never waits for a Connect in progress.
  void InterruptWait() override;
  // The wait of a reader that receives next: the octets that end it are read already, in the
  // same system call. Not cut short by InterruptWait. Ready while not connected; Unsupported
  // over TLS.
  core::Result<mms::Arrival> ReadAhead(std::chrono::steady_clock::time_point deadline) override;
  // The orderly end of the open association: a FINISH carrying an A-RELEASE-RQ (reason
  // normal) goes out, and the DISCONNECT carrying the A-RELEASE-RE is awaited until `deadline`
  // (read here, or by a reader still inside Receive, whose read then ends with the error
  // "association released"; a report that arrives meanwhile is dropped). From the FINISH on,
  // Send refuses. Then, whatever happened, a DR goes out and the transport is closed; no loss
  // is reported for it. Conclude the MMS environment first and stop the MMS client's reading
  // (its Close) so that this thread reads the answer at once. Errors: "not connected" as
  // Send's, "sending FINISH: %w", "no answer to the release" (kind Timeout), "the server
  // refused the release (NOT FINISHED)", "the server aborted the association instead of
  // releasing it", "the server ended the connection instead of answering the release: %w"
  // (kind Refused each).
  core::Status Release(std::chrono::steady_clock::time_point deadline);
  // Sends a DR and closes the transport when connected; never fails, safe to repeat. A Connect
  // running in another thread is cut short first (its transport closed once the TCP connection
  // is up, so its CC or ACCEPT wait ends at once and it fails), so quitting never waits for the
  // connection time-outs.
  void Disconnect();

  bool Connected() const { return connected_.load(); }
  EndpointMode Mode() const { return mode_; }
  std::string Address() const;
  int Port() const;
  int MaxTPDUSizeParam() const;

 private:
  struct Link;

  const EndpointMode mode_;
  mutable std::mutex mu_;
  std::string address_;
  int port_ = kDefaultPort;
  int maxTPDUSizeParam_ = kDefaultMaxTPDUSizeParam;
  int messageTimeoutMs_ = kMessageTimeoutMs;
  int fragmentTimeoutMs_ = kMessageFragmentTimeoutMs;
  std::string localAPTitle_{kDefaultAPTitle}, remoteAPTitle_{kDefaultAPTitle};
  int localAEQual_ = 0, remoteAEQual_ = 0;
  core::Bytes authPassword_;
  iso::TlsConfig tls_;
  std::function<void()> connectedCallback_;
  std::function<void(const core::Error&)> lostCallback_;
  std::shared_ptr<const std::function<void()>> activityCallback_;
  std::shared_ptr<iso::TPKTObserver> tpktObserver_;
  std::shared_ptr<PDUObserver> pduObserver_;
  std::string downText_;
  std::string lostText_;  // "connection lost: ..." of the last lost link, until the next Connect
  // The error for a link that is not (or no longer) open.
  core::Error notConnectedLocked() const;
  // Marks link lost when it is still the open one; returns the error to hand back.
  core::Error lost(const std::shared_ptr<Link>& link, const core::Error& cause);
  // A release SPDU the server sent on its own: its FINISH is answered; the link is lost.
  core::Error unsolicited(const std::shared_ptr<Link>& link, const iso::ReleaseSPDU& spdu);
  core::Status releaseLink(Link& link, std::chrono::steady_clock::time_point deadline);
  StepCallback stepCallback_;
  // Transport and association of the current (or last) Connect. Shared so that a Receive
  // still running on them keeps them alive while a new Connect replaces them.
  std::shared_ptr<Link> link_;
  std::atomic<bool> connected_{false};
  // The link a WaitReadable runs on, for InterruptWait (which must not wait for mu_, held
  // through a whole Connect).
  std::mutex waitMu_;
  std::shared_ptr<Link> waiting_;  // guarded by waitMu_
  bool interruptPending_ = false;   // guarded by waitMu_: an interrupt with nobody waiting
  // A Connect in progress, reachable by Disconnect without mu_ (which Connect holds).
  std::mutex abortMu_;
  std::shared_ptr<Link> connecting_;  // guarded by abortMu_
  bool dialed_ = false;               // guarded by abortMu_: connecting_'s socket is open
  bool abortConnect_ = false;         // guarded by abortMu_
  std::stop_source dialStop_;         // guarded by abortMu_: cuts short connecting_'s TCP connect
};

}  // namespace tase2
