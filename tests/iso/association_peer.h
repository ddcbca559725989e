// A responding peer on 127.0.0.1 (port picked by the system) for association and endpoint
// tests: accepts one transport connection, runs the association's responder side with the
// given options and then hands the open association to a script.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "iso/association_server.h"
#include "iso/tcp.h"

namespace testpeer {

struct Outcome {
  std::optional<core::Error> error;           // Accept's error, when it failed
  std::optional<iso::PeerAssociation> peer;   // what the caller asked for, when accepted
};

class AssociationPeer {
 public:
  using Script = std::function<void(iso::ServerAssociation&, iso::TConnection&)>;

  // Accepts connections one after another (at most maxConnections); each runs Accept with opts
  // and, on success, the script. A failed Accept leaves the connection open until the peer
  // stops (so NoAnswer stays silent) unless closeOnFailure.
  explicit AssociationPeer(iso::ServerAssociationOptions opts = {}, Script script = {}, int maxConnections = 1,
                           bool closeOnFailure = true)
      : opts_(std::move(opts)), script_(std::move(script)) {
    auto l = iso::TListener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error("listen: " + l.error().text());
    listener_ = std::move(*l);
    thread_ = std::jthread([this, maxConnections, closeOnFailure] {
      for (int i = 0; i < maxConnections; ++i) {
        iso::AcceptOptions ao;
        ao.messageTimeoutMs = 10000;
        auto conn = listener_->Accept(ao);
        if (!conn) break;
        std::shared_ptr<iso::TConnection> c(std::move(*conn));
        {
          std::lock_guard lock(mu_);
          conns_.push_back(c);
        }
        Outcome out;
        auto assoc = iso::ServerAssociation::Accept(*c, opts_);
        if (!assoc) {
          out.error = assoc.error();
          if (closeOnFailure) c->Close();
        } else {
          out.peer = (*assoc)->Peer();
        }
        {
          std::lock_guard lock(mu_);
          outcomes_.push_back(out);
        }
        if (assoc && script_) script_(**assoc, *c);
      }
    });
  }

  ~AssociationPeer() { Stop(); }

  void Stop() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    if (thread_.joinable()) thread_.join();
  }

  int Port() const { return listener_->Port(); }

  // The outcome of the i-th accepted connection, waiting up to a few seconds for it.
  Outcome WaitOutcome(size_t i = 0) {
    for (int tries = 0; tries < 500; ++tries) {
      {
        std::lock_guard lock(mu_);
        if (outcomes_.size() > i) return outcomes_[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "peer produced no outcome for connection " << i;
    return {};
  }

 private:
  iso::ServerAssociationOptions opts_;
  Script script_;
  std::unique_ptr<iso::TListener> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<iso::TConnection>> conns_;
  std::vector<Outcome> outcomes_;
  std::jthread thread_;
};

}  // namespace testpeer
