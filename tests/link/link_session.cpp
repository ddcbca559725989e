/*
 * Wires a client, its link and a supervisor onto one endpoint and lets tests wait for what happens
 * on them. Report and state callbacks update the shared counters and history under one mutex, then
 * wake waiters. Construction neither connects nor starts supervision; the test does that
 * afterwards.
 */
#include "link_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linktest {

Session::Session(tase2::SupervisorConfig cfg) {
  endpoint = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  endpoint->SetTimeouts(5000, 5000);
  client = tase2::Client::NewClient(*endpoint, std::chrono::seconds(10));
  client->OnDSTransferSetReport([this](const tase2::Report&, bool) {
    std::lock_guard lock(mu);
    ++reportCount;
    cv.notify_all();
  });
  link = std::make_unique<tase2::SessionLink>(*endpoint, *client);
  sup = std::make_unique<tase2::Supervisor>(*link, std::move(cfg));
  link->Attach(*sup);
  link->AddRestoreSteps(*sup);
  sup->OnStateChange([this](const tase2::LinkStatus& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  });
}

Session::~Session() {
  // Runs before member destruction, which would drop mu and cv ahead of sup and client, whose
  // callbacks use them.
  sup->Stop();
  client->Close();
  link.reset();
}

bool Session::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // pred runs with mu held, so it must read seen and reportCount directly; calling reports() or
  // history() would lock mu twice.
  return cv.wait_for(lock, limit, pred);
}

bool Session::waitForState(tase2::LinkState s, bool restored, std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        // Searches the whole history, so a state recorded before the call satisfies the wait at
        // once.
        for (const auto& st : seen)
          if (st.State == s && st.Restored == restored) return true;
        return false;
      },
      limit);
}

long Session::reports() {
  std::lock_guard lock(mu);
  return reportCount;
}

std::vector<tase2::LinkStatus> Session::history() {
  std::lock_guard lock(mu);
  return seen;
}

sim::Options simOptions(int port) {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.logLevel = 0;
  return o;
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose; getsockname reads the choice back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<mms::ObjectRef> indications(tase2::Client& c, const std::string& domain, std::size_t n) {
  std::vector<mms::ObjectRef> out;
  auto vars = c.ListDomainVariables(domain);
  // A failed listing yields an empty result, so callers check the size.
  if (!vars) return out;
  for (const auto& name : tase2::ClassifyDomainVariables(*vars).Indications) {
    if (out.size() == n) break;
    out.push_back({domain, name});
  }
  return out;
}

}  // namespace linktest
