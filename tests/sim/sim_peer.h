// Test helpers: a simulator started in-process on a loopback port, and a TASE.2 client
// connected to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "sim/simulator.h"
#include "tase2/client.h"

namespace simtest {

// Small, frozen (no value changes) model on 127.0.0.1 port 0 unless the test says otherwise.
sim::Options SmallOptions();

// A started simulator; fails the test when it cannot listen.
std::unique_ptr<sim::Simulator> StartSim(const sim::Options& opts);

// An endpoint and client. Connect returns the endpoint's error.
struct Peer {
  std::unique_ptr<tase2::Endpoint> endpoint;
  std::unique_ptr<tase2::Client> client;

  explicit Peer(std::chrono::milliseconds responseTimeout = std::chrono::seconds(5), int connectTimeoutMs = 5000);
  ~Peer();
  core::Status Connect(int port, const std::string& password = "");
  tase2::Client& operator*() { return *client; }
  tase2::Client* operator->() { return client.get(); }
};

// Collects the reports a client receives. The collected state is shared with the callback, so
// the sink may go out of scope while the client's receive thread is still delivering a report.
class ReportSink {
 public:
  void Attach(tase2::Client& c);
  // Waits (at most `limit`) until at least n reports arrived; returns how many there are.
  std::size_t WaitFor(std::size_t n, std::chrono::milliseconds limit);
  std::vector<tase2::Report> Take();
  std::size_t Count();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<tase2::Report> reports;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace simtest
