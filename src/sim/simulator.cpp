/*
 * Runs the simulator's listening side: an acceptor thread turns each incoming TCP connection into
 * a Connection, and a ticker thread moves the shared model on at a fixed period. Start chooses
 * between a raw listener, for faults that need the bare stream, and the ordinary transport
 * listener, which can also carry TLS. The mutex mu_ guards the connection list and the start and
 * stop flags. Stop ends the threads before it takes the list, so no connection can be added behind
 * its back.
 */
#include "sim/simulator.h"

#include <algorithm>

#include "iso/socket.h"
#include "iso/tcp.h"
#include "sim/logging.h"
#include "sim/malformed.h"

namespace sim {

namespace {

constexpr std::uint16_t kLocalRef = 1;
constexpr int kCRTimeoutMs = 5000;

}  // namespace

// The model is built from opts_, as opts has been moved from by then. This needs opts_ to be
// declared before model_ in the class, since members are initialised in declaration order.
Simulator::Simulator(Options opts) : opts_(std::move(opts)), model_(opts_) {}

Simulator::~Simulator() { Stop(); }

// Picks the faults that are served through StartRaw on a plain socket. An ER at the CR point is
// not among them, because acceptLoop can put it in place of the CC through rawCC.
bool Simulator::NeedsRawStream(const Fault& f) {
  switch (f.kind) {
    case FaultKind::StrayOctets:
    case FaultKind::TinyTPDUs:
    case FaultKind::DropMidTSDU:
      return true;
    case FaultKind::SendER:
      return f.at != FaultPoint::CR;
    default:
      return false;
  }
}

core::Result<int> Simulator::Start() {
  std::lock_guard lock(mu_);
  // A Start that fails leaves started_ false and may be tried again. After a successful one it
  // stays true, even past Stop, so a simulator runs once.
  if (started_) return core::fail("simulator already started");
  SetLogLevel(opts_.logLevel);
  std::shared_ptr<iso::TlsServer> tls;
  // Any one of the three files asks for TLS, so an incomplete set is handed to TlsServer::Create
  // instead of being served as plain TCP.
  if (!opts_.tls.certFile.empty() || !opts_.tls.keyFile.empty() || !opts_.tls.caFile.empty()) {
    if (NeedsRawStream(opts_.fault)) return core::fail("this -fault cannot be combined with TLS");
    auto t = iso::TlsServer::Create(opts_.tls);
    if (!t) return core::fail(t.error());
    tls = std::move(*t);
  }
  if (NeedsRawStream(opts_.fault)) {
    auto l = iso::ListenSocket::listen(opts_.host, opts_.port);
    if (!l) return core::fail(l.error());
    rawListener_ = std::move(*l);
    // Read back from the listener, since the configured port may be 0, meaning a free one is
    // picked.
    port_ = rawListener_->port();
  } else {
    auto l = iso::TListener::Listen(opts_.host, opts_.port);
    if (!l) return core::fail(l.error());
    listener_ = std::move(*l);
    if (tls) listener_->SetTls(tls);
    port_ = listener_->Port();
  }
  started_ = true;
  // The threads start last, when the listener and port_ are in place. A connection accepted right
  // away waits in adopt until Start releases mu_.
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  if (opts_.changeRate > 0) ticker_ = std::jthread([this](std::stop_token st) { tickLoop(st); });
  logInfof("[SIM] listening on %s:%d%s", opts_.host.c_str(), port_, tls ? " (TLS)" : "");
  return port_;
}

void Simulator::Stop() {
  std::list<std::unique_ptr<Connection>> conns;
  {
    // The lock covers only the flags and the closing of the listeners. It must be released before
    // the acceptor is joined: that thread may be waiting for mu_ in adopt, and joining it with the
    // lock held would deadlock.
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    if (listener_) listener_->Close();
    if (rawListener_) rawListener_->close();
  }
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  ticker_.request_stop();
  tickCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  {
    std::lock_guard lock(mu_);
    // Taken out of the shared list so that stopping and joining, which can take a while, happen
    // without mu_.
    conns.swap(connections_);
  }
  // Every connection is told to stop before the first one is joined, so they wind down side by
  // side and not one after another.
  for (auto& c : conns) c->Stop();
  conns.clear();  // joins each connection's threads
}

// Affects the connections held at this moment; one adopted later is not silenced by this call.
void Simulator::SilenceConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) c->GoSilent();
}

void Simulator::adopt(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  // Finished connections are joined and dropped as new ones arrive.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->Finished())
      it = connections_.erase(it);
    else
      ++it;
  }
  // Covers a connection that was accepted just as Stop began.
  if (stopping_) {
    c->Stop();
    return;  // joined by the destructor as c goes out of scope
  }
  connections_.push_back(std::move(c));
}

void Simulator::acceptLoop(std::stop_token st) {
  iso::AcceptOptions aopts;
  // The fault wins over the configured size; otherwise the setting is forced into 7..16, so 20
  // becomes 16 and 3 becomes 7.
  aopts.maxTPduSizeParam = opts_.fault.kind == FaultKind::TPDUSize7 ? 7 : std::clamp(opts_.maxTPduSizeParam, 7, 16);
  aopts.messageTimeoutMs = kCRTimeoutMs;
  aopts.localRef = kLocalRef;
  const Fault& f = opts_.fault;
  // The replacement for the CC depends only on the fault and the local reference, so it is built
  // once and used for each connection.
  if (f.at == FaultPoint::CR && f.kind == FaultKind::SendDR) aopts.rawCC = BuildDR(0, kLocalRef, 0);
  if (f.at == FaultPoint::CR && f.kind == FaultKind::SendER) aopts.rawCC = BuildER(0, 0);
  if (f.at == FaultPoint::CR && f.kind == FaultKind::Malformed) aopts.rawCC = malformed::ConnectionConfirm(f, kLocalRef);

  while (!st.stop_requested()) {
    if (rawListener_) {
      auto stream = rawListener_->accept();
      if (!stream) {
        // Closed is how Stop ends this loop, by closing the listener under it. Other errors are
        // logged and accepting goes on.
        if (stream.error().is(core::ErrorKind::Closed) || st.stop_requested()) return;
        logErrorf("[SIM] accept: %s", stream.error().c_str());
        continue;
      }
      auto c = std::make_unique<Connection>(model_, opts_, counters_, nextID_++);
      c->StartRaw(std::move(*stream));
      adopt(std::move(c));
      continue;
    }
    // The TLS handshake and the CR/CC exchange run on the connection's own thread: a client
    // slow to shake hands holds up no other.
    auto tcp = listener_->AcceptSocket();
    if (!tcp) {
      if (tcp.error().is(core::ErrorKind::Closed) || st.stop_requested()) return;
      logErrorf("[SIM] accept: %s", tcp.error().c_str());
      continue;
    }
    auto c = std::make_unique<Connection>(model_, opts_, counters_, nextID_++);
    c->StartAccepted(std::move(*tcp), aopts, listener_->Tls());
    adopt(std::move(c));
  }
}

void Simulator::tickLoop(std::stop_token st) {
  // At least one millisecond, so that a tickMs of 0 or less does not make the loop spin.
  auto period = std::chrono::milliseconds(std::max(1, opts_.tickMs));
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(tickMu_);
  // The predicate is always false, so the wait ends at the deadline or on a stop request and
  // returns false for both; the check below tells them apart. Stray wakeups just go on waiting.
  while (!tickCv_.wait_until(lock, st, next, [] { return false; })) {
    if (st.stop_requested()) return;
    lock.unlock();
    model_.Tick(MsSinceMidnight());
    lock.lock();
    // Counted from the last deadline and not from now, so the time a tick takes does not add up as
    // drift. With a period of 100 ms, a tick due at 200 that ends at 230 is followed by one at
    // 300; if it ends at 450, the next is at 550.
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;  // fell behind: do not catch up in a burst
  }
}

}  // namespace sim
