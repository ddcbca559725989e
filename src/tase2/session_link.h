// SessionLink: what a Supervisor drives, over one Endpoint and the Client that uses it.
//
//   tase2::SessionLink link(endpoint, client);
//   tase2::Supervisor sup(link, cfg);
//   link.Attach(sup);                 // losses and activity reach the supervisor
//   sup.AddRestoreStep("rediscovery", ...);   // the caller's own steps first
//   link.AddRestoreSteps(sup);        // then data sets and transfer sets
//   sup.Start(true);
//   ...
//   sup.Stop(); client.Close();       // before the link goes
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/supervisor.h"

namespace tase2 {

class SessionLink final : public LinkOps {
 public:
  // Neither is owned; both must outlive the link. The probe is the identity read until
  // SetProbe names another.
  SessionLink(Endpoint& endpoint, Client& client);
  ~SessionLink() override;  // waits for a probe still running (close the client first)
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // The keep-alive request: something the server is known to answer.
  void SetProbe(std::function<core::Status()> probe);
  // Hands the endpoint's losses and received PDUs to sup.
  void Attach(Supervisor& sup);
  // Registers "data sets" and "transfer sets", in that order.
  void AddRestoreSteps(Supervisor& sup);

  core::Status Connect(const HostPort& host) override;
  void Drop(const core::Error& why) override;
  void StartProbe() override;
  void SetDownText(const std::string& text) override;

 private:
  Endpoint& endpoint_;
  Client& client_;
  std::mutex probeMu_;
  std::function<core::Status()> probe_;
  std::atomic<bool> probeRunning_{false};
  std::jthread probeThread_;
};

}  // namespace tase2
