// Supervisor: keeps one session with a TASE.2 server alive across lost links. It notices a lost
// link (told by the endpoint, or by a keep-alive that goes unanswered), reconnects with
// exponential back-off and jitter over a list of redundant servers, and, once an association
// is open again, runs the registered restore steps in order (rediscovery, data sets, transfer
// sets) before calling the session connected again. Every change of state goes to one
// callback, with the reason and the time of the change.
//
// The state machine itself does no waiting: Step() does what is due at the clock's present
// instant and says when it wants to run next. Start() runs it on a thread of its own; tests
// call Step() directly with a clock they move by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "mms/mms_client.h"

namespace tase2 {

enum class LinkState {
  Connecting,    // the first association is being opened
  Connected,     // association open, restore (if any) done
  Lost,          // the link has just been lost; nothing scheduled yet
  Reconnecting,  // waiting for the next round of attempts (or trying)
  Restoring,     // association open again, restore steps running
  Stopped,       // Stop was called, or the link was lost with reconnection off
};

// "connecting", "connected", "lost", "reconnecting", "restoring", "stopped".
const char* LinkStateName(LinkState s);

struct HostPort {
  std::string Host;
  int Port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "a,b:1102,[::1]:103": entries separated by commas, each a host with an optional ":port"
// (an IPv6 literal in brackets when it has a port). Entries without a port take defaultPort.
// Errors: "empty host list", "empty host in %q", "bad port in %q".
core::Result<std::vector<HostPort>> ParseHostList(std::string_view text, int defaultPort);
// "host:port", IPv6 literals in brackets.
std::string HostPortText(const HostPort& h);

// A snapshot of the supervisor, as the state callback receives it.
struct LinkStatus {
  LinkState State = LinkState::Connecting;
  std::chrono::system_clock::time_point Since;  // wall-clock time of this change
  std::string Reason;                           // Lost: why; Reconnecting: the last failure
  int Attempt = 0;                              // Reconnecting: the round about to be tried (1 first)
  std::chrono::system_clock::time_point NextTry;  // Reconnecting: when that round starts
  std::size_t HostIndex = 0;                    // the server in use (or last tried)
  HostPort Host;
  bool Restored = false;  // Connected after a lost link (not the first connection)
  std::chrono::system_clock::time_point LostAt;  // when the link was last lost
  std::string LostReason;                        // and why
  std::vector<std::string> StepsDone;            // Restored: names of the restore steps run
};

using LinkStateCallback = std::function<void(const LinkStatus&)>;

// The clock the supervisor reads. A steady one for timing, a wall one for what people see.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
};
// The system clocks.
SupervisorClock& SystemSupervisorClock();

// What the supervisor drives. LinkOps over an Endpoint and a Client is in session_link.h;
// tests script their own.
class LinkOps {
 public:
  virtual ~LinkOps() = default;
  // Opens a transport connection and association with one server; blocks until it is open or
  // has failed.
  virtual core::Status Connect(const HostPort& host) = 0;
  // Closes the current link, if any, and ends every request still waiting on it with `why`.
  // Never blocks on the network; also cuts short a Connect running on another thread.
  virtual void Drop(const core::Error& why) = 0;
  // Sends one cheap confirmed request without waiting for its answer; the answer shows up as
  // activity (NoteActivity).
  virtual void StartProbe() = 0;
  // While the link is down, requests fail at once with this text; empty when the link is up.
  virtual void SetDownText(const std::string& text) = 0;
};

// One restore step, run in registration order after every reconnection. A failing step ends
// the round: the link is dropped and the next round starts over with the association.
struct RestoreStep {
  std::string Name;
  std::function<core::Status()> Run;
};

struct SupervisorConfig {
  std::vector<HostPort> Hosts;                   // tried in order every round
  std::chrono::milliseconds KeepAlive{10000};    // silence before a probe, and the probe's wait; 0: off
  bool Reconnect = true;                         // false: a lost link stays lost
  std::chrono::milliseconds BackoffFirst{1000};  // pause before the second round
  std::chrono::milliseconds BackoffCap{30000};
  double Jitter = 0.2;  // each pause is shortened by up to this fraction, at random
};

// The pause after the n-th failed round in a row (n from 1): BackoffFirst doubled n-1 times,
// capped, then shortened by jitter*random (random in [0, 1)).
std::chrono::milliseconds BackoffDelay(const SupervisorConfig& cfg, int failedRounds, double random);

class Supervisor {
 public:
  // ops and clock are not owned and must outlive the supervisor. random returns numbers in
  // [0, 1); by default a seeded generator.
  Supervisor(LinkOps& ops, SupervisorConfig cfg, SupervisorClock& clock = SystemSupervisorClock(),
             std::function<double()> random = {});
  ~Supervisor();  // Stop()
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Restore steps, run in this order after each reconnection. Register before Start.
  void AddRestoreStep(std::string name, std::function<core::Status()> run);
  // Replaces the state callback. It runs on the thread that calls Step (the supervisor's own
  // thread once started), never under the supervisor's lock, one change at a time in order.
  void OnStateChange(LinkStateCallback cb);

  // Begins in Connecting (the first association is opened by the next Step), or, with
  // alreadyConnected, in Connected with the link the caller opened to Hosts[hostIndex].
  void Begin(bool alreadyConnected, std::size_t hostIndex = 0);
  // Begin, then run Step on a thread of the supervisor's own until Stop.
  void Start(bool alreadyConnected, std::size_t hostIndex = 0);
  // Ends the thread (cutting a connection attempt or a restore short through LinkOps::Drop)
  // and enters Stopped; an open link is left open for its owner. Immediate in every state;
  // safe to repeat.
  void Stop();

  // Does what is due now: the pending loss, a round of connection attempts with the restore,
  // a keep-alive probe or its verdict. Returns the instant it next has something to do.
  std::chrono::steady_clock::time_point Step();

  // The link is gone (any thread). Ignored unless the link is up (Connected or Restoring).
  void NotifyLost(const core::Error& cause);
  // Something arrived from the server (any thread, cheap): the link is alive.
  void NoteActivity();
  // Skip the rest of the back-off and try again at once (the user asked to); with reconnection
  // off, one round after a lost link.
  void RetryNow();

  LinkStatus Status() const;

 private:
  void setState(LinkState s, std::unique_lock<std::mutex>& lock);
  void emit(std::unique_lock<std::mutex>& lock);
  void lostLocked(const std::string& reason, std::unique_lock<std::mutex>& lock);
  void scheduleNextRound(const std::string& reason, std::unique_lock<std::mutex>& lock);
  void runRound(std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::time_point nextWake() const;

  LinkOps& ops_;
  const SupervisorConfig cfg_;
  SupervisorClock& clock_;
  std::function<double()> random_;
  std::vector<RestoreStep> steps_;

  mutable std::mutex mu_;
  LinkStatus status_;
  std::vector<LinkStatus> toEmit_;  // changes not yet handed to the callback, in order
  LinkStateCallback callback_;
  std::mutex emitMu_;  // one callback at a time, in order
  std::optional<std::string> pendingLoss_;  // a loss reported, not yet handled by Step
  bool everConnected_ = false;
  bool roundActive_ = false;  // a round of attempts is running (a new link may be lost already)
  bool stopping_ = false;
  int failedRounds_ = 0;
  std::chrono::steady_clock::time_point nextTry_{};
  std::chrono::system_clock::time_point lostAt_{};
  // Keep-alive.
  std::atomic<std::int64_t> lastActivity_{0};  // clock ticks since its epoch
  bool probeOut_ = false;
  std::chrono::steady_clock::time_point probeSent_{};

  std::condition_variable cv_;
  std::uint64_t wakeGen_ = 0;
  std::jthread thread_;
};

}  // namespace tase2
