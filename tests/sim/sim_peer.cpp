/*
 * Test fixtures that start a simulator, connect a TASE.2 client to it over loopback, and collect
 * the reports it receives. Reports arrive through a callback and are appended under a mutex, while
 * test threads wait on a condition variable for a cumulative count.
 */
#include "sim_peer.h"

#include <gtest/gtest.h>

namespace simtest {

sim::Options SmallOptions() {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.domains = 2;
  o.pointsPerDomain = 44;
  o.changeRate = 0;
  o.logLevel = 0;
  return o;
}

std::unique_ptr<sim::Simulator> StartSim(const sim::Options& opts) {
  auto s = std::make_unique<sim::Simulator>(opts);
  auto port = s->Start();
  // A non-fatal check: a failed start marks the test failed, yet the simulator is still returned.
  EXPECT_TRUE(port.has_value()) << (port ? "" : port.error().text());
  return s;
}

Peer::Peer(std::chrono::milliseconds responseTimeout, int connectTimeoutMs) {
  endpoint = std::make_unique<tase2::Endpoint>();
  endpoint->SetTimeouts(connectTimeoutMs, connectTimeoutMs);
  client = tase2::Client::NewClient(*endpoint, responseTimeout);
}

Peer::~Peer() {
  if (client) client->Close();
}

core::Status Peer::Connect(int port, const std::string& password) {
  // An empty password leaves authentication unset on the endpoint.
  if (!password.empty()) endpoint->SetAuthenticationPassword(password);
  return endpoint->Connect("127.0.0.1", port);
}

void ReportSink::Attach(tase2::Client& c) {
  // Captures st_ rather than this, so the callback never touches the sink object itself.
  c.OnDSTransferSetReport([st = st_](const tase2::Report& r, bool ok) {
    if (!ok) return;
    {
      std::lock_guard lock(st->mu);
      st->reports.push_back(r);
    }
    st->cv.notify_all();
  });
}

std::size_t ReportSink::WaitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  // Reports already stored count too; on timeout the smaller total is returned.
  st_->cv.wait_for(lock, limit, [&] { return st_->reports.size() >= n; });
  return st_->reports.size();
}

std::vector<tase2::Report> ReportSink::Take() {
  std::lock_guard lock(st_->mu);
  // Returns a copy and keeps the stored reports, so later WaitFor totals still include them.
  return st_->reports;
}

std::size_t ReportSink::Count() {
  std::lock_guard lock(st_->mu);
  return st_->reports.size();
}

}  // namespace simtest
