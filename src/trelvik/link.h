// The application's side of the connection supervisor: the -host list, -keepalive and
// -reconnect settings, the supervisor bundled with the live connection, the message each change
// of link state posts into the event loop, and the texts the screen shows for it (the header's
// link state, the reports pane's outage line, the "c" hint).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tase2/supervisor.h"
#include "term/msg.h"

namespace tase2 {
class Client;
class Endpoint;
class SessionLink;
}  // namespace tase2

namespace trelvik {

// A duration written the Go way: "10s", "500ms", "1m30s", "1.5s", "0". Units ns, us, µs, ms, s,
// m, h. Errors: "invalid duration %q".
core::Result<std::chrono::milliseconds> parseDuration(std::string_view text);

struct linkSettings {
  std::vector<tase2::HostPort> hosts;         // tried in order every round
  std::chrono::milliseconds keepAlive{10000};  // 0: no keep-alive
  bool reconnect = true;
};

// Handed to the event loop on every change of link state.
struct linkMsg {
  tase2::LinkStatus status;
};

// The supervisor of one live connection, with the application's restore step (a quiet
// rediscovery) in front of the data sets and the transfer sets.
class appLink {
 public:
  // `onChange` is called with every change of link state (on the supervisor's thread).
  appLink(tase2::Endpoint& endpoint, tase2::Client& client, const linkSettings& settings, std::size_t hostIndex,
          std::function<void(const tase2::LinkStatus&)> onChange);
  ~appLink();  // Stop()
  appLink(const appLink&) = delete;
  appLink& operator=(const appLink&) = delete;

  // Ends the supervisor at once (a connection attempt or restore step is cut short).
  void Stop();
  // Try again now instead of waiting for the back-off.
  void RetryNow();

 private:
  std::unique_ptr<tase2::SessionLink> link_;
  std::unique_ptr<tase2::Supervisor> sup_;
};

// True while the link is not usable (lost, reconnecting, restoring, or given up).
bool linkDown(const std::optional<tase2::LinkStatus>& s);

// The header's link state in words, with its age, styled (no colour under NO_COLOR):
// "connected since 14:02:19", "LOST 14:02:11 (the server closed the connection)",
// "reconnecting — attempt 3, next in 4 s", "restoring…", "restored 14:02:19 (down 8 s)".
std::string linkHeader(const tase2::LinkStatus& s, std::chrono::system_clock::time_point now);

// The reports pane's line for one outage that has ended:
// "— link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —".
std::string outageLine(const tase2::LinkStatus& restored, bool transferSetActive);

// "14:02:19" in local time.
std::string clockText(std::chrono::system_clock::time_point t);

}  // namespace trelvik
