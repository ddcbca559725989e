// restore: how long a supervised session takes to come back after the server restarts. The
// server is stopped, the supervisor sees the loss and its first attempt fails; the server is
// started again on the same port and the back-off is reset to its first step (as the "c" key
// does); the figure runs from the server listening again to the first report after restore.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/session_link.h"
#include "tase2/supervisor.h"

namespace bench {

int runRestore(const Args& args) {
  const int rounds = static_cast<int>(args.num("rounds", 10));
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "trelvik-bench restore: -rounds must be 1..1000\n");
    return 2;
  }
  put("baseline_mops", cpuBaselineMops(0.5));

  sim::Options opts;
  opts.host = "127.0.0.1";
  opts.logLevel = 0;
  opts.reportIntervalMs = 10;  // the first report is due at once after the restart
  auto server = std::make_unique<sim::Simulator>(opts);
  auto port = server->Start();
  if (!port) die("simulator", port.error());
  opts.port = *port;

  auto session = connectTo(*port);
  tase2::Client& cl = *session->client;
  std::mutex mu;
  std::condition_variable cv;
  long reportCount = 0;
  std::vector<tase2::LinkStatus> seen;
  cl.OnDSTransferSetReport([&](const tase2::Report&, bool) {
    std::lock_guard lock(mu);
    ++reportCount;
    cv.notify_all();
  });

  tase2::SupervisorConfig cfg;
  cfg.Hosts = {{"127.0.0.1", *port}};
  cfg.KeepAlive = std::chrono::milliseconds(0);
  tase2::SessionLink link(*session->endpoint, cl);
  tase2::Supervisor sup(link, cfg);
  link.Attach(sup);
  link.AddRestoreSteps(sup);
  sup.OnStateChange([&](const tase2::LinkStatus& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  });
  sup.Start(true);

  std::vector<mms::ObjectRef> members;
  if (auto vars = cl.ListDomainVariables("ICC1"); vars) {
    for (const auto& n : tase2::ClassifyDomainVariables(*vars).Indications) {
      if (members.size() == 10) break;
      members.push_back({"ICC1", n});
    }
  }
  if (auto st = cl.CreateDataSet("ICC1", "BenchRestore", members); !st) die("CreateDataSet", st.error());
  if (auto st = cl.ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "BenchRestore", 1, 0, 0, false, false,
                                          tase2::DSCondition(tase2::DSCondition::Interval));
      !st) {
    die("ConfigureDSTransferSet", st.error());
  }
  if (auto st = cl.StartDSTransferSet("ICC1", "DSTrans1"); !st) die("StartDSTransferSet", st.error());

  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  };
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const std::size_t mark = [&] {
      std::lock_guard lock(mu);
      return seen.size();
    }();
    server->Stop();
    server.reset();
    // Lost, and the first attempt refused: the supervisor now waits in its back-off.
    if (!waitFor([&] {
          for (std::size_t i = mark; i < seen.size(); ++i)
            if (seen[i].State == tase2::LinkState::Reconnecting && seen[i].Attempt >= 2) return true;
          return false;
        })) {
      put("error", "the loss was not seen within 30 s");
      return 1;
    }
    server = std::make_unique<sim::Simulator>(opts);
    if (auto p = server->Start(); !p) die("simulator restart", p.error());
    const auto t0 = Clock::now();
    sup.RetryNow();
    std::size_t restoredAt = 0;
    if (!waitFor([&] {
          for (std::size_t i = mark; i < seen.size(); ++i)
            if (seen[i].State == tase2::LinkState::Connected && seen[i].Restored) {
              restoredAt = i;
              return true;
            }
          return false;
        })) {
      put("error", "not restored within 30 s");
      return 1;
    }
    const long before = [&] {
      std::lock_guard lock(mu);
      return reportCount;
    }();
    if (!waitFor([&] { return reportCount > before; })) {
      put("error", "no report after restore within 30 s");
      return 1;
    }
    ms.push_back(secondsSince(t0) * 1e3);
    (void)restoredAt;
  }
  sup.Stop();
  cl.Close();
  std::sort(ms.begin(), ms.end());
  put("restore_rounds", static_cast<double>(rounds));
  put("restore_ms", ms[ms.size() / 2]);
  put("restore_ms_max", ms.back());
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
