// The TASE.2 server simulator: listens on a loopback (or any) address, serves several
// associations at once from one shared object model whose values move over time, and
// misbehaves on request (see Options::fault and Options::hostile).
//
//   sim::Options opts;             // port 0: pick a free port
//   sim::Simulator s(opts);
//   auto port = s.Start();         // listening once it returns
//   ...
//   s.Stop();                      // or let the destructor do it
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.h"
#include "sim/connection.h"
#include "sim/model.h"
#include "sim/options.h"

namespace iso {
class TListener;
class ListenSocket;
}  // namespace iso

namespace sim {

class Simulator {
 public:
  explicit Simulator(Options opts);
  ~Simulator();  // Stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the listening socket and starts the accept and value threads; returns the port.
  // Errors: the listener's (address in use, bad host), "simulator already started".
  core::Result<int> Start();
  // The listening port (0 before Start).
  int Port() const { return port_; }
  // Closes the listener and every connection and joins every thread. Idempotent.
  void Stop();

  // Every open connection falls silent: it keeps its TCP connection and reads requests but
  // sends nothing more (a link that died without a FIN). New connections are not affected.
  void SilenceConnections();

  Model& GetModel() { return model_; }
  const Options& GetOptions() const { return opts_; }
  const Counters& Stats() const { return counters_; }
  // Associations the client released in order, and those that ended without a release (a DR, a
  // closed connection, an ABORT, the simulator stopping).
  std::uint64_t Released() const { return counters_.released.load(); }
  std::uint64_t Aborted() const { return counters_.aborted.load(); }

  // True when the configured fault needs octets no transport connection writes (the
  // connections are then accepted on a raw socket and handshaken by the simulator itself).
  static bool NeedsRawStream(const Fault& f);

 private:
  void acceptLoop(std::stop_token st);
  void tickLoop(std::stop_token st);
  void adopt(std::unique_ptr<Connection> c);

  const Options opts_;
  Model model_;
  Counters counters_;
  int port_ = 0;
  bool started_ = false;
  std::mutex mu_;  // guards connections_, stopping_, the listener pointers' use by Stop
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
  int nextID_ = 1;
  std::unique_ptr<iso::TListener> listener_;
  std::unique_ptr<iso::ListenSocket> rawListener_;
  std::mutex tickMu_;
  std::condition_variable_any tickCv_;
  std::jthread ticker_;
  std::jthread acceptor_;
};

}  // namespace sim
