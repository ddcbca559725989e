/*
 * Starts the supervised connection from the settings and turns its states into screen text. The
 * constructor of appLink builds the session link, then the supervisor on top of it, registers the
 * restore steps and the state callback, and starts last. From then on each reported state change
 * reaches the caller's onChange. The text functions work only from the status and times passed to
 * them, and show a negative time span as 0 seconds.
 */
#include "trelvik/link.h"

#include <cmath>
#include <ctime>

#include "core/platform.h"
#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/session_link.h"
#include "trelvik/styles.h"

namespace trelvik {

// Adds up number and unit pairs: "1m30s" gives 60000 + 30000 = 90000 ms. Only a plain "0" may go
// without a unit.
core::Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto bad = [&] { return core::fail(core::strf("invalid duration %s", core::quote(std::string(text)).c_str())); };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return bad();
  double totalMs = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
    // A sign or a leading unit ends here, so "-5s" is an error and no result is negative.
    if (i == 0) return bad();
    const std::string number(rest.substr(0, i));
    // Differing first and last dots mean more than one, as in "1.2.3". With no dot both searches
    // return npos and the number passes; ".5" and "5." pass too.
    if (number.find('.') != number.rfind('.') || number == ".") return bad();
    const double v = std::strtod(number.c_str(), nullptr);
    rest.remove_prefix(i);
    std::size_t u = 0;
    while (u < rest.size() && !((rest[u] >= '0' && rest[u] <= '9') || rest[u] == '.')) ++u;
    // The unit runs up to the next digit or dot, so "ms" is read whole and not as "m". A bare "10"
    // leaves it empty and fails below.
    const std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    double scale;
    if (unit == "ns") scale = 1e-6;
    else if (unit == "us" || unit == "µs") scale = 1e-3;
    else if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    else return bad();
    totalMs += v * scale;
  }
  // Checked before rounding, because llround has no defined result for infinite or oversized
  // values. Fractions round to the nearest millisecond, so "400us" becomes 0.
  if (!std::isfinite(totalMs) || totalMs > 1e12) return bad();
  return std::chrono::milliseconds(static_cast<long long>(std::llround(totalMs)));
}

// The restore step keeps a reference to `client`, so the client must outlive this object.
appLink::appLink(tase2::Endpoint& endpoint, tase2::Client& client, const linkSettings& settings,
                 std::size_t hostIndex, std::function<void(const tase2::LinkStatus&)> onChange) {
  tase2::SupervisorConfig cfg;
  cfg.Hosts = settings.hosts;
  cfg.KeepAlive = settings.keepAlive;
  cfg.Reconnect = settings.reconnect;
  link_ = std::make_unique<tase2::SessionLink>(endpoint, client);
  sup_ = std::make_unique<tase2::Supervisor>(*link_, cfg);
  link_->Attach(*sup_);
  // The server must still answer for the model the tree was built from before the data sets
  // and transfer sets are set up again. Once restored, the view lists the model again behind
  // the tree it shows (model::onRediscovered).
  sup_->AddRestoreStep("rediscovery", [&client]() -> core::Status {
    if (auto id = client.ReadPeerIdentity(); !id) return core::fail(id.error());
    if (auto d = client.ListDomains(); !d) return core::fail(d.error());
    return {};
  });
  link_->AddRestoreSteps(*sup_);
  sup_->OnStateChange([onChange = std::move(onChange)](const tase2::LinkStatus& s) {
    if (onChange) onChange(s);
  });
  // Comes last, so that the steps and the callback are in place before the first state change.
  sup_->Start(true, hostIndex);
}

appLink::~appLink() { Stop(); }

void appLink::Stop() {
  if (sup_) sup_->Stop();
}

void appLink::RetryNow() {
  if (sup_) sup_->RetryNow();
}

// False while no status exists and during the first Connecting; every other state except Connected
// counts as down.
bool linkDown(const std::optional<tase2::LinkStatus>& s) {
  return s && s->State != tase2::LinkState::Connected && s->State != tase2::LinkState::Connecting;
}

std::string clockText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = core::localTime(tt);
  return core::strf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Drops the fraction of a second and is negative when `b` lies before `a`; callers clamp it.
long long secondsBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace

std::string linkHeader(const tase2::LinkStatus& s, std::chrono::system_clock::time_point now) {
  using tase2::LinkState;
  switch (s.State) {
    case LinkState::Connecting:
      return statusStyle.Render("connecting…");
    case LinkState::Connected:
      if (s.Restored) {
        return okStyle.Render(core::strf("● restored %s (down %lld s)", clockText(s.Since).c_str(),
                                         std::max(0LL, secondsBetween(s.LostAt, s.Since))));
      }
      return okStyle.Render("● connected since " + clockText(s.Since));
    case LinkState::Lost:
      return errorStyle.Render(core::strf("LOST %s (%s)", clockText(s.Since).c_str(), s.Reason.c_str()));
    case LinkState::Reconnecting: {
      // Adding 999 ms rounds the wait up: 3.2 s left becomes 4.199 s and shows as 4. A time
      // already past shows as 0.
      const long long next = std::max(0LL, secondsBetween(now, s.NextTry + std::chrono::milliseconds(999)));
      std::string t = core::strf("reconnecting — attempt %d, next in %lld s", s.Attempt, next);
      // The countdown is left out for the first attempt and when the next try is due.
      if (s.Attempt <= 1 || next == 0) t = core::strf("reconnecting — attempt %d", s.Attempt);
      // A default time point means that no loss was recorded, so there is no LOST part to show.
      if (s.LostAt == std::chrono::system_clock::time_point{}) return badgeWarnStyle.Render(t);
      return errorStyle.Render(core::strf("LOST %s (%s)", clockText(s.LostAt).c_str(), s.LostReason.c_str())) + " " +
             badgeWarnStyle.Render(t);
    }
    case LinkState::Restoring:
      return badgeWarnStyle.Render("restoring…");
    case LinkState::Stopped:
      return errorStyle.Render(
          core::strf("LOST %s (%s) — press c to reconnect", clockText(s.LostAt).c_str(), s.LostReason.c_str()));
  }
  return {};
}

// Expects the status of a restored link, whose Since marks the end of the outage and LostAt its
// beginning.
std::string outageLine(const tase2::LinkStatus& r, bool transferSetActive) {
  std::string line = core::strf("— link lost %s, restored %s (%lld s)", clockText(r.LostAt).c_str(),
                                clockText(r.Since).c_str(), std::max(0LL, secondsBetween(r.LostAt, r.Since)));
  if (transferSetActive) line += ", transfer set restarted";
  return line + " —";
}

}  // namespace trelvik
