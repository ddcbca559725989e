// A supervised client session for the link tests: endpoint, client, supervisor and a record
// of every state change and report, with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/session_link.h"
#include "tase2/supervisor.h"

namespace linktest {

struct Session {
  explicit Session(tase2::SupervisorConfig cfg);
  ~Session();  // quits: supervisor, client, link

  // Waits (bounded) until pred holds over the recorded history; true when it did.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  bool waitForState(tase2::LinkState s, bool restored, std::chrono::milliseconds limit);
  long reports();
  std::vector<tase2::LinkStatus> history();

  std::unique_ptr<tase2::Endpoint> endpoint;
  std::unique_ptr<tase2::Client> client;
  std::unique_ptr<tase2::SessionLink> link;
  std::unique_ptr<tase2::Supervisor> sup;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<tase2::LinkStatus> seen;
  long reportCount = 0;
};

// The simulator's usual options on loopback; port 0 picks one.
sim::Options simOptions(int port = 0);

// A port on loopback with nothing listening (bound once, then released).
int closedPort();

// The first n indication points of a domain, as the simulator names them.
std::vector<mms::ObjectRef> indications(tase2::Client& c, const std::string& domain, std::size_t n);

}  // namespace linktest
