/*
 * Connects an endpoint and its client to a Supervisor: link loss and activity flow up to it, while
 * restore steps, connecting, dropping and probing are offered for it to use. Probes run on a
 * thread of their own, one at a time. The supervisor passed to Attach must outlive the client's
 * use of those callbacks, which hold it by reference.
 */
#include "tase2/session_link.h"

#include "tase2/logging.h"

namespace tase2 {

SessionLink::SessionLink(Endpoint& endpoint, Client& client) : endpoint_(endpoint), client_(client) {
  // The default probe reads the peer's identity and ignores the content; only success or failure
  // counts.
  probe_ = [this]() -> core::Status {
    auto id = client_.ReadPeerIdentity();
    if (!id) return core::fail(id.error());
    return {};
  };
}

SessionLink::~SessionLink() {
  std::lock_guard lock(probeMu_);
  if (probeThread_.joinable()) probeThread_.join();
}

void SessionLink::SetProbe(std::function<core::Status()> probe) {
  std::lock_guard lock(probeMu_);
  probe_ = std::move(probe);
}

void SessionLink::Attach(Supervisor& sup) {
  client_.OnLinkLost([&sup](const core::Error& err) { sup.NotifyLost(err); });
  client_.OnActivity([&sup] { sup.NoteActivity(); });
}

void SessionLink::AddRestoreSteps(Supervisor& sup) {
  sup.AddRestoreStep("data sets", [this] { return client_.RestoreDataSets(); });
  sup.AddRestoreStep("transfer sets", [this] { return client_.RestoreTransferSets(); });
}

core::Status SessionLink::Connect(const HostPort& host) {
  endpoint_.Disconnect();  // a link given up may still be half open
  return endpoint_.Connect(host.Host, host.Port);
}

void SessionLink::Drop(const core::Error& why) {
  endpoint_.Disconnect();
  client_.MMS().FailPending(why);
}

void SessionLink::StartProbe() {
  std::lock_guard lock(probeMu_);
  if (probeRunning_.load()) return;  // one probe at a time
  // A finished thread stays joinable until joined.
  if (probeThread_.joinable()) probeThread_.join();
  probeRunning_.store(true);
  // Copies the probe, so SetProbe does not disturb one that is running.
  probeThread_ = std::jthread([this, probe = probe_] {
    if (probe) {
      if (auto st = probe(); !st) logDebugf("[CLIENT] keep-alive: %s", st.error().c_str());
    }
    probeRunning_.store(false);
  });
}

void SessionLink::SetDownText(const std::string& text) { endpoint_.SetDownText(text); }

}  // namespace tase2
