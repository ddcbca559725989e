// MMSClient: confirmed requests numbered by invoke id and matched to their answers, a receive
// thread that routes every incoming PDU, and one typed call per MMS service the TASE.2 client
// uses. It sees the network only as whole MMS PDUs through a TransportSender.
//
// Reading: one thread reads the transport at a time (the reader). A caller that has sent a
// request becomes the reader itself when nobody reads or only the receive thread waits idly
// (the wait is cut short), so an answer costs no hand-over between threads. It waits in the
// transport's ReadAhead, which reads the octets that end the wait in the same step (on a
// socket one recv per answer, bounded by the deadline in slices of a fraction of a
// second, after which it looks again at whether another thread answered it). It reads PDUs
// until its own answer comes, hands answers for other invoke ids to their callers, and
// queues every other PDU (reports above all) to the receive thread, which alone calls the
// unconfirmed handler, in the order the PDUs arrived. An answer is returned only after the
// PDUs queued before it have been handled. When the reader is done, the next waiting caller
// reads, else the receive thread reads again (after a short pause in which another request
// may take over). Over a transport that cannot wait without reading (WaitReadable
// Unsupported) the receive thread reads everything, as callers then never read.
//
// Lifetime: the receive thread starts in the constructor. Close() marks the client closed,
// fails every waiting request at once (a caller reading for its answer returns when the
// transport is disconnected, or at the end of its wait's slice) and wakes a pausing receive
// loop; the loop then ends as
// soon as the transport's Receive returns, which the owner brings about by disconnecting the
// transport. Join() (and the destructor, which closes first) waits for the thread, so the
// transport must be disconnected before the client is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "mms/transport_sender.h"

namespace mms {

// Called on the receive thread with each unconfirmed PDU, in the order they arrived. The PDU
// is valid during the call only (its storage is reused for the next one): a handler copies
// what it keeps, or takes it by swapping values of its own in, which the next PDU is then
// decoded into.
using UnconfirmedHandler = std::function<void(UnconfirmedPDU&)>;

// The one record a confirmed response carries, as extractResponse finds it.
using ServiceResponse =
    std::variant<ReadResponse, WriteResponse, GetNameListResponse, GetVariableAccessAttributesResponse,
                 DefineNamedVariableListResponse, GetNamedVariableListAttributesResponse,
                 DeleteNamedVariableListResponse, IdentifyResponse>;

// The first present field of a response's service in the order Read, Write, GetNameList,
// GetVariableAccessAttributes, DefineNamedVariableList, GetNamedVariableListAttributes,
// DeleteNamedVariableList, Identify; "unknown response type" when there is none.
core::Result<ServiceResponse> extractResponse(const ConfirmedResponsePDU& resp);

// "mms.ReadResponse", ... : the type name of the record a response holds.
std::string ServiceResponseTypeName(const ServiceResponse& r);

// Words for why a connection was lost, for people: "the server closed the connection", "the
// server reset the connection", "the connection broke"; the error's own text when none fits.
std::string LossWords(const core::Error& cause);
// "connection lost: <words>", of kind LinkDown, keeping the cause.
core::Error LinkLostError(const core::Error& cause);

class MMSClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultResponseTimeout{30000};
  static constexpr std::chrono::milliseconds kInitialBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{3200};
  // How long the receive thread leaves the transport to the next request after a caller read
  // it, before it reads again itself (reports wait at most this long for it).
  static constexpr std::chrono::microseconds kReaderLinger{1000};
  // PDUs a caller may queue for the receive thread before it stops reading: a report handler
  // that is slow to take reports holds the transport back, as when it read them itself.
  static constexpr std::size_t kMaxQueuedPDUs = 8;

  // transport is not owned and must outlive the client's receive thread.
  explicit MMSClient(TransportSender& transport,
                     std::chrono::milliseconds responseTimeout = kDefaultResponseTimeout);
  static std::unique_ptr<MMSClient> NewMMSClient(TransportSender& transport,
                                                 std::chrono::milliseconds responseTimeout = kDefaultResponseTimeout);
  // Closes and waits for the receive thread (see the note at the top).
  ~MMSClient();
  MMSClient(const MMSClient&) = delete;
  MMSClient& operator=(const MMSClient&) = delete;

  // Replaces the handler of unconfirmed PDUs; an empty one drops them. The handler runs on the
  // receive thread and must not wait for an answer from this client.
  void SetUnconfirmedHandler(UnconfirmedHandler handler);

  void SetResponseTimeout(std::chrono::milliseconds d) { responseTimeoutMs_.store(d.count()); }
  std::chrono::milliseconds ResponseTimeout() const { return std::chrono::milliseconds(responseTimeoutMs_.load()); }

  // Marks the client closed: every waiting request fails at once with "MMS client closed",
  // later requests fail the same way, and a receive loop pausing after a transport error
  // wakes. Idempotent; never blocks on the network.
  void Close();
  bool Closed() const { return closed_.load(); }
  // Waits until the receive thread has ended. Call after Close, once the transport's Receive
  // can no longer block (it has been disconnected).
  void Join();

  // Ends a receive-loop pause at once and restarts its back-off: the transport has just been
  // connected, so the first answer is read without delay.
  void Wake();

  // The largest request the server agreed to take, in octets; a request that encodes longer
  // is refused before it is sent. 0 or less: no bound.
  void SetMaxPDUSize(std::int64_t octets) { maxPDUSize_.store(octets); }
  std::int64_t MaxPDUSize() const { return maxPDUSize_.load(); }

  // Invoke id handed out last (0 before the first request).
  std::uint32_t LastInvokeID() const { return invokeID_.load(); }
  // Ends every request waiting for an answer with err, at once.
  void FailPending(const core::Error& err) { failPending(err); }

  // Number of requests waiting for an answer.
  std::size_t PendingCount() const;

  // Typed services: each sends one confirmed request and returns the record it expects.
  core::Result<ReadResponse> Read(const std::vector<ObjectRef>& refs, bool specificationWithResult);
  // Read of names held anywhere (one read needs no list of its own).
  core::Result<ReadResponse> ReadVariables(std::span<const ObjectRef> refs, bool specificationWithResult);
  core::Result<ReadResponse> ReadByVariableListName(const std::string& listName, bool specificationWithResult);
  core::Result<WriteResponse> Write(const std::vector<ObjectRef>& refs, const std::vector<DataValue>& values);
  core::Result<GetNameListResponse> GetNameList(int objectClass, int objectScope, const std::string& domainName,
                                                const std::string& continueAfter);
  core::Result<GetVariableAccessAttributesResponse> GetVariableAccessAttributes(const std::string& domain,
                                                                                const std::string& item);
  core::Result<DefineNamedVariableListResponse> DefineNamedVariableList(const std::string& listName,
                                                                        const std::vector<ObjectRef>& refs);
  core::Result<GetNamedVariableListAttributesResponse> GetNamedVariableListAttributes(const std::string& listName);
  core::Result<DeleteNamedVariableListResponse> DeleteNamedVariableList(const std::string& listName);
  // The server's vendor, model and revision.
  core::Result<IdentifyResponse> Identify();

  // Sends one confirmed request and waits for its answer (used by the typed calls).
  core::Result<ServiceResponse> sendConfirmedRequest(ConfirmedServiceRequest request);

  // Ends the MMS environment: sends a conclude-RequestPDU and waits until `deadline` for the
  // conclude-ResponsePDU. From then on new requests fail ("MMS environment concluded", kind
  // Closed), unless the server refused. Errors (the client stays open after each): "the server refused to
  // conclude: <class and code in words>" (kind Refused) for a conclude-ErrorPDU, "the server
  // rejected the Conclude: <reason in words>" (kind Refused) for a reject of it, "no answer to
  // Conclude" (kind Timeout), "a Conclude is already waiting for its answer", "MMS client
  // closed", or the transport's ("sending Conclude: ..."; a lost link as it is).
  core::Status Conclude(std::chrono::steady_clock::time_point deadline);

 private:
  // What a waiting request receives: the record its answer holds, the server's error, or the
  // reason no answer can come.
  using Answer = std::variant<ServiceResponse, ConfirmedErrorPDU, core::Error, ConcludeResponsePDU, ConcludeErrorPDU>;
  // One request waiting for its answer; guarded by mu_.
  struct Waiter {
    std::optional<Answer> answer;
    std::uint64_t after = 0;  // queued PDUs (by count) to be handled before the answer returns
    bool queued = false;      // in readerQueue_
    std::condition_variable cv;
  };
  // The caller's own Waiter, on its stack: it leaves the map (under mu_) before it returns.
  using Pending = Waiter*;
  enum class Reader { None, Loop, Caller };

  // Sends the request encode(invokeID, octets) writes and waits for its answer, which w then
  // holds; the reason otherwise.
  template <typename Encode>
  core::Status exchange(Waiter& w, Encode&& encode);
  template <typename T, typename Encode>
  core::Result<T> callWith(Encode&& encode);
  template <typename T>
  core::Result<T> call(const ConfirmedServiceRequest& request);

  // Waits for w's answer until deadline, reading the transport while it may; mu_ held.
  void awaitAnswer(std::unique_lock<std::mutex>& lk, Waiter& w, std::chrono::steady_clock::time_point deadline);
  // Reads as the caller-reader until w has its answer, the deadline passes or reading fails
  // (then false: the caller waits without reading from then on). mu_ held on entry and exit.
  bool readAsCaller(std::unique_lock<std::mutex>& lk, Waiter& w, std::chrono::steady_clock::time_point deadline);
  // The reader is done: the first waiting caller reads next, else the receive thread.
  void releaseReaderLocked();
  void leaveQueueLocked(Waiter& w);
  // The waiter of invoke id `id`, taken out of pendingReqs_ (only when it is `only`, if given);
  // nullptr when there is none. mu_ held.
  Waiter* takePendingLocked(std::uint32_t id, const Waiter* only = nullptr);
  // Whether a caller may become the reader now (mu_ held).
  bool callerMayReadLocked(const Waiter& w) const;
  // Sets w's answer (first one wins) and wakes it; a caller-reader's wait is cut short.
  void answerLocked(Waiter& w, Answer&& answer, std::uint64_t after);
  // Logs a failed Receive; a connection gone for good fails every waiting request.
  void receiveFailed(const core::Error& err);

  void receiveLoop(std::stop_token stop);
  // Routes one PDU: answers to their callers (to be returned once `after` queued PDUs were
  // handled; kQueuedSoFar: all queued when the answer is handed over), unconfirmed PDUs to the
  // handler. pdu is the storage to decode into.
  void dispatch(core::ByteView raw, MMSPDU& pdu, std::uint64_t after);
  // Fails every pending request with err.
  void failPending(const core::Error& err);
  // The answer to a conclude-RequestPDU from the server (receive thread).
  void answerServerConclude();
  // Sleeps for d unless woken (Wake, Close, stop) after wakeGen was observed; true when woken.
  bool pause(std::chrono::milliseconds d, std::uint64_t wakeGen, const std::stop_token& stop);
  void notifyLoop();

  TransportSender& transport_;
  std::atomic<std::uint32_t> invokeID_{0};
  std::atomic<std::int64_t> responseTimeoutMs_;
  std::atomic<bool> closed_{false};
  // A Conclude is under way or done: no new request is sent (until a refused one ends it).
  std::atomic<bool> concluding_{false};
  std::atomic<std::int64_t> maxPDUSize_{0};

  mutable std::mutex mu_;  // guards everything below up to rx_
  // By invoke id. Few at a time (one per waiting caller): a list kept from one request to the
  // next costs less than a tree node per request.
  std::vector<std::pair<std::uint32_t, Pending>> pendingReqs_;
  UnconfirmedHandler unconfirmedHandler_;
  Reader reader_ = Reader::None;
  Waiter* readerWaiter_ = nullptr;  // the caller reading, when reader_ is Caller
  Waiter* concluder_ = nullptr;     // the caller waiting for the answer to its Conclude
  std::thread::id readerThread_;    // and its thread
  bool loopWaiting_ = false;        // the receive thread waits in WaitReadable (cut it short)
  bool callersNeverRead_ = false;   // the transport cannot wait without reading
  bool loopEnded_ = false;
  std::deque<Waiter*> readerQueue_;  // callers waiting to read, first come first
  std::deque<core::Bytes> queued_;   // PDUs a caller read, for the receive thread, in order
  std::uint64_t queuedTotal_ = 0, handledTotal_ = 0;
  std::chrono::steady_clock::time_point callerReadEnded_;
  std::condition_variable loopCv_;     // the receive thread: queued PDUs, transport free, stop
  std::condition_variable handledCv_;  // callers: handledTotal_ advanced, or the loop ended

  MMSPDU rx_;          // the receive thread's decoded PDU, reused from one PDU to the next
  core::Bytes rxBuf_;  // and the octets it was received in

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::uint64_t wakeGen_ = 0;  // guarded by wakeMu_

  std::mutex joinMu_;
  std::jthread thread_;  // last: started after everything above exists
};

}  // namespace mms
