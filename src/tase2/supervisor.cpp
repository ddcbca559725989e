/*
 * Runs the connection state machine of one session, with the host-list parsing and back-off
 * arithmetic around it. Step takes a reported loss first, then a due round of connection attempts,
 * then the keep-alive. The state sits under mu_, which is released around calls to LinkOps, the
 * restore steps and the state callback, so that these can call NotifyLost or Status without
 * deadlock. Once the lock is taken again, stopping_ has to be looked at before going on, because
 * Stop may have run in between. setState queues a snapshot of each change and emit delivers the
 * queue.
 */
#include "tase2/supervisor.h"

#include <algorithm>
#include <random>

#include "core/strf.h"
#include "tase2/logging.h"

namespace tase2 {

namespace {

class SystemClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
};

// Means that nothing is scheduled. Adding a duration to it would overflow, so it is only returned
// and compared; the thread in Start takes the smaller of it and its own limit.
constexpr auto kFarFuture = std::chrono::steady_clock::time_point::max();

std::string downText(bool reconnect) { return reconnect ? "not connected (reconnecting)" : "not connected"; }

}  // namespace

// The clock is created on the first call and shared by every supervisor that takes the default.
SupervisorClock& SystemSupervisorClock() {
  static SystemClock clock;
  return clock;
}

const char* LinkStateName(LinkState s) {
  switch (s) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Connected: return "connected";
    case LinkState::Lost: return "lost";
    case LinkState::Reconnecting: return "reconnecting";
    case LinkState::Restoring: return "restoring";
    case LinkState::Stopped: return "stopped";
  }
  return "?";
}

core::Result<std::vector<HostPort>> ParseHostList(std::string_view text, int defaultPort) {
  std::vector<HostPort> out;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return core::fail("empty host list");
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma is caught: for "a," start becomes 2,
  // the entry is empty and the parse fails instead of dropping it silently.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    const std::string quoted = core::quote(std::string(text));
    if (entry.empty()) return core::fail(core::strf("empty host in %s", quoted.c_str()));
    HostPort hp;
    hp.Port = defaultPort;
    std::string_view host = entry, port;
    // Brackets keep the colons of the address apart from the one before the port: "[::1]:103"
    // gives host "::1" and port 103, while "[::1]" keeps defaultPort.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string_view::npos) return core::fail(core::strf("bad host in %s", quoted.c_str()));
      host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return core::fail(core::strf("bad host in %s", quoted.c_str()));
        port = rest.substr(1);
        if (port.empty()) return core::fail(core::strf("bad port in %s", quoted.c_str()));
      }
    } else if (auto colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      if (port.empty()) return core::fail(core::strf("bad port in %s", quoted.c_str()));
    }
    // (an unbracketed text with several colons is an IPv6 literal without a port)
    if (host.empty()) return core::fail(core::strf("empty host in %s", quoted.c_str()));
    if (!port.empty()) {
      int v = 0;
      for (char c : port) {
        // Testing v before each multiplication keeps it at 655359 or less, so a long run of digits
        // cannot overflow the int.
        if (c < '0' || c > '9' || v > 65535) return core::fail(core::strf("bad port in %s", quoted.c_str()));
        v = v * 10 + (c - '0');
      }
      if (v < 1 || v > 65535) return core::fail(core::strf("bad port in %s", quoted.c_str()));
      hp.Port = v;
    }
    hp.Host = std::string(host);
    out.push_back(std::move(hp));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string HostPortText(const HostPort& h) {
  // A colon in the host marks an IPv6 literal. Host "::1" with port 102 becomes "[::1]:102", which
  // ParseHostList reads back to the same pair.
  if (h.Host.find(':') != std::string::npos) return core::strf("[%s]:%d", h.Host.c_str(), h.Port);
  return core::strf("%s:%d", h.Host.c_str(), h.Port);
}

// Doubling stops once the cap is reached, so a large failedRounds cannot overflow the count. With
// a first pause of 1000 ms, a cap of 30000 and jitter 0.2, six failed rounds double to 32000, are
// capped to 30000, and a random of 0.5 shortens that to 27000.
std::chrono::milliseconds BackoffDelay(const SupervisorConfig& cfg, int failedRounds, double random) {
  using ms = std::chrono::milliseconds;
  ms d = cfg.BackoffFirst;
  for (int i = 1; i < failedRounds && d < cfg.BackoffCap; ++i) d *= 2;
  d = std::min(d, cfg.BackoffCap);
  const double r = std::clamp(random, 0.0, 1.0);
  const double jitter = std::clamp(cfg.Jitter, 0.0, 1.0);
  return ms(static_cast<ms::rep>(static_cast<double>(d.count()) * (1.0 - jitter * r)));
}

Supervisor::Supervisor(LinkOps& ops, SupervisorConfig cfg, SupervisorClock& clock, std::function<double()> random)
    : ops_(ops), cfg_(std::move(cfg)), clock_(clock), random_(std::move(random)) {
  if (!random_) {
    // std::function needs a copyable target, so the generator sits behind a shared_ptr and copies
    // of the function draw from one sequence.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::AddRestoreStep(std::string name, std::function<core::Status()> run) {
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(name), std::move(run)});
}

void Supervisor::OnStateChange(LinkStateCallback cb) {
  std::lock_guard lock(mu_);
  callback_ = std::move(cb);
}

// Setting nextTry_ to the present makes the first Step connect at once. With alreadyConnected,
// everConnected_ is set too, so that the first reconnection runs the restore steps. The opening
// state reaches the callback on the caller's thread.
void Supervisor::Begin(bool alreadyConnected, std::size_t hostIndex) {
  std::unique_lock lock(mu_);
  if (!cfg_.Hosts.empty()) {
    // An index past the end is clamped to the last host: 5 with two hosts becomes 1.
    status_.HostIndex = std::min(hostIndex, cfg_.Hosts.size() - 1);
    status_.Host = cfg_.Hosts[status_.HostIndex];
  }
  nextTry_ = clock_.Now();
  lastActivity_.store(clock_.Now().time_since_epoch().count());
  if (alreadyConnected) everConnected_ = true;
  setState(alreadyConnected ? LinkState::Connected : LinkState::Connecting, lock);
  emit(lock);
}

void Supervisor::Start(bool alreadyConnected, std::size_t hostIndex) {
  Begin(alreadyConnected, hostIndex);
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      std::uint64_t gen;
      {
        std::lock_guard lock(mu_);
        // Read before Step, which releases mu_ while it works: a wake-up that arrives meanwhile
        // changes wakeGen_, and the wait below then returns at once.
        gen = wakeGen_;
      }
      auto next = Step();
      std::unique_lock lock(mu_);
      // Never sleep longer than a second: the clock is read afresh at every step.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      cv_.wait_until(lock, std::min(next, limit), [&] { return stopping_ || wakeGen_ != gen || pendingLoss_.has_value(); });
      if (stopping_) break;
    }
  });
}

// Joins the supervisor's thread, so it must not be called from the state callback or a restore
// step, which run on that thread. Without a thread, when Step is driven by hand, it only marks the
// supervisor stopped.
void Supervisor::Stop() {
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    // Only a round (a connection attempt or a restore) has something to cut short: an open link
    // is left as it is, for its owner to release or close.
    busy = roundActive_;
    if (!stopping_) {
      stopping_ = true;
      status_.State = LinkState::Stopped;
      status_.Since = clock_.WallNow();
      toEmit_.clear();  // the owner is leaving: nobody is told any more
    }
    ++wakeGen_;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // Cut a connection attempt or a restore step short; quitting never waits for the network.
    if (busy) ops_.Drop(core::Error("stopped", core::ErrorKind::Closed));
    thread_.request_stop();
    thread_.join();
  }
}

void Supervisor::NotifyLost(const core::Error& cause) {
  {
    std::lock_guard lock(mu_);
    // The first cause is kept until Step takes it; later reports about the same loss are dropped.
    if (stopping_ || pendingLoss_) return;
    // While down, only the link a round has just opened can be lost (the endpoint reports
    // nothing for links already given up).
    if (status_.State != LinkState::Connected && status_.State != LinkState::Restoring && !roundActive_) return;
    pendingLoss_ = mms::LossWords(cause);
    ++wakeGen_;
  }
  cv_.notify_all();
}

// Takes no lock, so it can run for each received PDU without waiting for a Step in progress.
void Supervisor::NoteActivity() { lastActivity_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed); }

void Supervisor::RetryNow() {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    // Stopped without stopping_ means the link went down with reconnection off. The thread is
    // still running then and can take up one more round.
    if (status_.State == LinkState::Stopped && everConnected_) {
      // Reconnection is off: one round, asked for by the user.
      status_.Attempt = 1;
      status_.NextTry = clock_.WallNow();
      setState(LinkState::Reconnecting, lock);
    } else if (status_.State != LinkState::Reconnecting) {
      return;
    }
    // Only the schedule changes here. The next Step runs the round and also delivers any state
    // queued above.
    nextTry_ = clock_.Now();
    status_.NextTry = clock_.WallNow();
    ++wakeGen_;
  }
  cv_.notify_all();
}

LinkStatus Supervisor::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The lock parameter is there to show that mu_ must be held. The snapshot is taken now, so fields
// set after this call are missing from the queued copy.
void Supervisor::setState(LinkState s, std::unique_lock<std::mutex>&) {
  status_.State = s;
  status_.Since = clock_.WallNow();
  if (s != LinkState::Connected) {
    status_.Restored = false;
    status_.StepsDone.clear();
  }
  toEmit_.push_back(status_);
}

// Call with mu_ held; it is held again on return, but the state may have changed meanwhile. The
// queue is swapped out before unlocking, so changes made during the callbacks wait for the next
// emit.
void Supervisor::emit(std::unique_lock<std::mutex>& lock) {
  if (toEmit_.empty()) return;
  std::vector<LinkStatus> out;
  out.swap(toEmit_);
  LinkStateCallback cb = callback_;
  lock.unlock();
  {
    std::lock_guard order(emitMu_);
    if (cb)
      for (const LinkStatus& s : out) cb(s);
  }
  lock.lock();
}

void Supervisor::lostLocked(const std::string& reason, std::unique_lock<std::mutex>& lock) {
  logErrorf("[CLIENT] link lost: %s", reason.c_str());
  lostAt_ = clock_.WallNow();
  status_.LostAt = lostAt_;
  status_.LostReason = reason;
  status_.Reason = reason;
  probeOut_ = false;
  setState(LinkState::Lost, lock);
  lock.unlock();
  // The text is set before the drop, so that requests made once the link is gone already fail with
  // it. mu_ is free here because dropping the link may lead back into NotifyLost, which ignores
  // the report in state Lost.
  ops_.SetDownText(downText(cfg_.Reconnect));
  ops_.Drop(core::Error(core::strf("connection lost: %s", reason.c_str()), core::ErrorKind::LinkDown));
  lock.lock();
  if (stopping_) return;
  if (!cfg_.Reconnect) {
    setState(LinkState::Stopped, lock);
    return;
  }
  // A loss starts a new count, and its first round is due immediately; back-off applies only after
  // a round has failed.
  failedRounds_ = 0;
  nextTry_ = clock_.Now();
  status_.Attempt = 1;
  status_.NextTry = clock_.WallNow();
  setState(LinkState::Reconnecting, lock);
}

// Attempt names the coming round: after the first failure failedRounds_ is 1, the pause is
// BackoffFirst less jitter, and Attempt is 2. random_ is called with mu_ held, so it must not call
// into the supervisor.
void Supervisor::scheduleNextRound(const std::string& reason, std::unique_lock<std::mutex>& lock) {
  status_.Reason = reason;
  if (!cfg_.Reconnect) {
    setState(LinkState::Stopped, lock);
    return;
  }
  ++failedRounds_;
  const auto delay = BackoffDelay(cfg_, failedRounds_, random_());
  nextTry_ = clock_.Now() + delay;
  status_.Attempt = failedRounds_ + 1;
  status_.NextTry = clock_.WallNow() + delay;
  setState(LinkState::Reconnecting, lock);
}

void Supervisor::runRound(std::unique_lock<std::mutex>& lock) {
  roundActive_ = true;
  // Clears the flag on each return below, all of which hold mu_, so Stop and NotifyLost see it
  // change under the lock.
  struct RoundEnd {
    bool& flag;
    ~RoundEnd() { flag = false; }
  } roundEnd{roundActive_};
  // Stays false until a connection has succeeded, so a first connection that needs several rounds
  // still skips the restore steps.
  const bool restoring = everConnected_;
  std::optional<std::size_t> up;
  // Remains the reason when the host list is empty and the loop never runs.
  std::string lastErr = "no server to try";
  for (std::size_t i = 0; i < cfg_.Hosts.size(); ++i) {
    const HostPort host = cfg_.Hosts[i];
    status_.HostIndex = i;
    status_.Host = host;
    lock.unlock();
    auto st = ops_.Connect(host);
    lock.lock();
    if (stopping_) return;
    if (st) {
      up = i;
      break;
    }
    lastErr = core::strf("%s: %s", HostPortText(host).c_str(), st.error().c_str());
    logErrorf("[CLIENT] connecting to %s failed: %s", HostPortText(host).c_str(), st.error().c_str());
  }
  if (!up) {
    scheduleNextRound(lastErr, lock);
    return;
  }
  if (pendingLoss_) {
    // The new link went as soon as it came.
    std::string reason = std::move(*pendingLoss_);
    pendingLoss_.reset();
    scheduleNextRound(reason, lock);
    return;
  }
  // Silence is counted from the new link, otherwise the time spent down would set off a probe at
  // once.
  lastActivity_.store(clock_.Now().time_since_epoch().count());
  probeOut_ = false;
  lock.unlock();
  // Cleared before the restore, whose steps send requests of their own that would otherwise fail
  // with the down text.
  ops_.SetDownText("");
  lock.lock();
  std::vector<std::string> done;
  if (restoring) {
    setState(LinkState::Restoring, lock);
    emit(lock);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      // Copied because mu_ is released while the step runs, and AddRestoreStep could then
      // reallocate steps_.
      const RestoreStep step = steps_[i];
      lock.unlock();
      auto st = step.Run ? step.Run() : core::Status{};
      lock.lock();
      if (stopping_) return;
      if (pendingLoss_ || !st) {
        // A reported loss takes precedence over the step's own error, which is often just its
        // consequence.
        std::string reason = pendingLoss_ ? *pendingLoss_ : core::strf("restoring %s: %s", step.Name.c_str(), st.error().c_str());
        pendingLoss_.reset();
        logErrorf("[CLIENT] restore failed: %s", reason.c_str());
        lock.unlock();
        ops_.SetDownText(downText(cfg_.Reconnect));
        ops_.Drop(core::Error(core::strf("connection lost: %s", reason.c_str()), core::ErrorKind::LinkDown));
        lock.lock();
        if (stopping_) return;
        scheduleNextRound(reason, lock);
        return;
      }
      done.push_back(step.Name);
    }
  }
  everConnected_ = true;
  failedRounds_ = 0;
  status_.Attempt = 0;
  status_.Reason.clear();
  status_.LostAt = lostAt_;
  setState(LinkState::Connected, lock);
  status_.Restored = restoring;
  status_.StepsDone = std::move(done);
  // setState queued its snapshot before Restored and StepsDone were filled in, so that entry is
  // replaced. mu_ has been held since, so the last entry is still the Connected one.
  toEmit_.back() = status_;
}

std::chrono::steady_clock::time_point Supervisor::nextWake() const {
  switch (status_.State) {
    case LinkState::Connecting:
    case LinkState::Reconnecting:
      return nextTry_;
    case LinkState::Connected:
      if (cfg_.KeepAlive.count() <= 0) return kFarFuture;
      if (probeOut_) return probeSent_ + cfg_.KeepAlive;
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActivity_.load())) + cfg_.KeepAlive;
    default:
      return kFarFuture;
  }
}

std::chrono::steady_clock::time_point Supervisor::Step() {
  std::unique_lock lock(mu_);
  if (stopping_) return kFarFuture;
  if (pendingLoss_) {
    std::string reason = std::move(*pendingLoss_);
    pendingLoss_.reset();
    lostLocked(reason, lock);
    emit(lock);
    if (stopping_) return kFarFuture;
  }
  // Read after the loss was handled, which set nextTry_ to the present, so the first reconnection
  // round runs in this same Step.
  const auto now = clock_.Now();
  if ((status_.State == LinkState::Connecting || status_.State == LinkState::Reconnecting) && now >= nextTry_) {
    runRound(lock);
    emit(lock);
    if (stopping_) return kFarFuture;
  }
  if (status_.State == LinkState::Connected && cfg_.KeepAlive.count() > 0) {
    const auto now2 = clock_.Now();
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActivity_.load()));
    // With KeepAlive at 10 s and the last activity at 0, a probe goes out at 10 and the link is
    // given up at 20. Activity at 13 cancels that verdict and moves the next probe to 23.
    if (probeOut_ && last >= probeSent_) probeOut_ = false;  // answered (or something else came)
    if (probeOut_ && now2 - probeSent_ >= cfg_.KeepAlive) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.KeepAlive).count();
      lostLocked(secs >= 1 ? core::strf("no answer for %lld s", static_cast<long long>(secs))
                           : core::strf("no answer for %lld ms", static_cast<long long>(cfg_.KeepAlive.count())),
                 lock);
      emit(lock);
      return stopping_ ? kFarFuture : nextWake();
    }
    if (!probeOut_ && now2 - last >= cfg_.KeepAlive) {
      // Both fields are set before unlocking, so an answer that arrives while StartProbe is still
      // running counts as later than the probe.
      probeOut_ = true;
      probeSent_ = now2;
      lock.unlock();
      ops_.StartProbe();
      lock.lock();
    }
  }
  emit(lock);
  return stopping_ ? kFarFuture : nextWake();
}

}  // namespace tase2
