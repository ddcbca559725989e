// One client connection of the simulator: the transport (handshake included when it came in
// raw), the association, the request loop, the report thread of its transfer sets, and the
// faults injected on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "iso/association_server.h"
#include "iso/tcp.h"
#include "iso/transport.h"
#include "mms/mms_types.h"
#include "sim/delayed_sender.h"
#include "sim/dispatch.h"
#include "sim/fault_stream.h"
#include "sim/info_messages.h"
#include "sim/model.h"
#include "sim/options.h"
#include "sim/transfer_sets.h"

namespace sim {

// Totals over all connections of one simulator.
struct Counters {
  std::atomic<std::uint64_t> accepted{0};      // transport connections taken in
  std::atomic<std::uint64_t> associations{0};  // associations opened
  std::atomic<std::uint64_t> refused{0};       // association requests not accepted
  std::atomic<std::uint64_t> requests{0};      // confirmed requests received
  std::atomic<std::uint64_t> reports{0};       // information reports sent
  std::atomic<std::uint64_t> closed{0};        // associations ended
  std::atomic<std::uint64_t> leftRunning{0};   // associations that ended with a transfer set started
  std::atomic<std::uint64_t> released{0};      // associations the client released in order
  std::atomic<std::uint64_t> aborted{0};       // associations that ended without a release
  std::atomic<std::uint64_t> concluded{0};     // MMS environments the client concluded
  std::atomic<std::uint64_t> infoMessages{0};  // information messages sent
  std::atomic<std::uint64_t> messagesLeftEnabled{0};  // associations that ended with messages enabled
};

class Connection {
 public:
  Connection(Model& model, const Options& opts, Counters& counters, int id);
  ~Connection();  // Stop, then join every thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the connection thread on a transport whose CR/CC exchange is done.
  void Start(std::unique_ptr<iso::TConnection> conn);
  // Starts the connection thread on a raw stream: it answers the CR itself, and the stream
  // stays reachable for the faults that need octets no transport connection writes.
  void StartRaw(std::unique_ptr<iso::ByteStream> stream);
  // Starts the connection thread on a socket just accepted: the thread runs the TLS handshake
  // (with `tls` set) and the CR/CC exchange itself (iso::TListener::Handshake), so the accepting
  // thread goes back to accepting. An `aopts.rawCC` goes out in place of the CC and ends the
  // connection.
  void StartAccepted(std::unique_ptr<iso::ByteStream> tcp, const iso::AcceptOptions& aopts, iso::TlsServer* tls);

  // Closes the transport (waking the request loop) and stops the report thread. Any thread.
  void Stop();
  // From now on nothing more is sent on this connection (no answers, no reports); the TCP
  // connection stays open and requests are still read. Any thread.
  void GoSilent();
  // The connection thread has ended (the peer left, an injected fault ended it, or Stop).
  bool Finished() const { return finished_.load(); }

 private:
  void run(std::stop_token st);
  bool handshakeRaw();
  // The handshake of StartAccepted; false when the connection ends there.
  bool handshakeAccepted(std::stop_token st);
  void serve(std::stop_token st);
  void reportLoop(std::stop_token st);
  // The reports of Options::replay, from the moment a transfer set starts.
  void replayLoop(std::stop_token st);
  void wake();
  core::Status send(const mms::MMSPDU& pdu, bool isAnswer);
  // Sends one PDU's octets as they are (an encoded PDU, or a malformed fault's). On a link
  // with latency the octets are copied and go out from the delayed sender later; a send that
  // fails there closes the connection.
  core::Status sendOctets(core::ByteView pdu, bool isAnswer);
  // The octets on the association now, unless the connection went silent or (for a report)
  // the client concluded.
  core::Status sendNow(core::ByteView pdu, bool isAnswer);
  bool sleepFor(std::stop_token st, int ms);
  // The client's FINISH answered (DISCONNECT with an A-RELEASE-RE, unless silent), or its ABORT
  // or another release SPDU noted; the association ends either way.
  void endOfSession(const iso::ReleaseSPDU& spdu);
  // A write that set a slot's Status: its start or stop, in the log.
  void logSlotChanges(const mms::ConfirmedRequestPDU& req, const mms::MMSPDU& answer);

  // The faults of Options::fault, each where the normal path reaches its point
  // (connection_faults.cpp).
  enum class FaultStep {
    None,     // no fault here: the normal path goes on
    Handled,  // the fault took the place of this step
    End,      // the connection ends here
  };
  // After the CC: closes the connection at once, or sets the fault stream's re-framing.
  FaultStep transportFault();
  // The association answer a fault asks for (refused, none, ABORT, a malformed ACCEPT).
  void associationFault(iso::ServerAssociationOptions& aopts) const;
  // The association was not opened: the DR or ER of a fault at the connection.
  void refusedFault();
  // The requestNumber-th confirmed request was dispatched to `answer`: a fault may send
  // something else in its place, answer late or not at all, or silence the connection.
  FaultStep requestFault(std::stop_token st, const mms::ConfirmedRequestPDU& req, const std::optional<mms::MMSPDU>& answer,
                         std::uint64_t requestNumber, bool slotsChanged);
  // The reportNumber_-th report is due: a fault may send malformed octets or cut the
  // connection instead.
  FaultStep reportFault(const TransferSets::Report& report);
  // The malformed octets that replace the answer to the requestNumber-th request, if any.
  std::optional<core::Bytes> malformedAnswer(const mms::ConfirmedRequestPDU& req, std::uint64_t requestNumber);
  // Performs a DR, ER, ABORT or drop fault; `answer` is what a drop cuts in the middle.
  void inject(FaultKind kind, const mms::MMSPDU* answer);

  static constexpr std::uint16_t kLocalRef = 1;  // our transport reference

  Model& model_;
  const Options& opts_;
  Counters& counters_;
  const int id_;
  TransferSets sets_;
  InfoMessages messages_;
  Dispatcher dispatcher_;

  std::mutex connMu_;  // guards conn_ and rawStream_ while they are set up, against Stop
  bool stopped_ = false;
  std::unique_ptr<iso::ByteStream> rawStream_;  // until the handshake hands it to conn_
  FaultStream* raw_ = nullptr;                  // owned by conn_ (raw connections only)
  std::uint16_t peerRef_ = 0;
  std::unique_ptr<iso::TConnection> conn_;
  std::unique_ptr<iso::ServerAssociation> assoc_;
  // StartAccepted: what the connection thread's handshake needs.
  std::optional<iso::AcceptOptions> acceptOpts_;
  iso::TlsServer* tls_ = nullptr;
  // With Options::latencyMs or jitterMs: every answer, report and the DISCONNECT go through it.
  // Made with the connection (Stop reaches it from any thread).
  std::unique_ptr<DelayedSender> delayed_;

  std::mutex sendMu_;  // one PDU or one injected fault at a time
  std::atomic<int> answersWaiting_{0};  // answers queued for sendMu_: reports step aside
  std::atomic<bool> silent_{false};  // after an injected fault: nothing more is sent
  std::atomic<bool> concluded_{false};  // the client concluded: no more reports
  bool released_ = false;               // connection thread only: the release was answered
  std::string endText_;                 // connection thread only: why the association ended
  std::uint64_t reportNumber_ = 0;   // report thread only

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  std::uint64_t wakeGen_ = 0;

  std::atomic<bool> finished_{false};
  std::jthread reports_;  // started and joined by the connection thread
  std::jthread main_;     // last: destroyed (joined) first
};

}  // namespace sim
