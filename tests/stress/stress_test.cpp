// Several clients at once against one simulator, each discovering, reading, writing, creating
// and deleting data sets and running a transfer set, while another client connects and leaves
// over and over; then every fault mode of the simulator in a loop. Checked: nothing crashes,
// no call waits past its time-out, no request is left pending, every started transfer set's
// reports arrive numbered without gaps and none is lost, and resident memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strf.h"
#include "sim/model.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Length of the clients' run in seconds.
int stressSeconds() {
  if (const char* s = std::getenv("TRELVIK_STRESS_SECONDS")) {
    int v = std::atoi(s);
    if (v > 0) return v;
  }
  return 20;
}

long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One client's connection.
struct Session {
  std::unique_ptr<tase2::Endpoint> endpoint;
  std::unique_ptr<tase2::Client> client;
  ~Session() {
    if (client) client->Close();
  }
};

std::unique_ptr<Session> newSession(std::chrono::milliseconds responseTimeout, int transportTimeoutMs) {
  auto s = std::make_unique<Session>();
  s->endpoint = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  s->endpoint->SetTimeouts(transportTimeoutMs, transportTimeoutMs);
  s->client = tase2::Client::NewClient(*s->endpoint, responseTimeout);
  return s;
}

// Records failures from worker threads; gtest assertions belong on the main thread.
struct Problems {
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string p) {
    std::lock_guard l(mu);
    if (list.size() < 50) list.push_back(std::move(p));
  }
};

// Runs one call and notes it when it took longer than `limit`.
template <typename F>
auto timed(Problems& problems, const std::string& what, Clock::duration limit, F&& f) {
  auto t0 = Clock::now();
  auto r = f();
  auto took = Clock::now() - t0;
  if (took > limit) {
    problems.add(core::strf("%s took %lld ms (limit %lld ms)", what.c_str(),
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  }
  return r;
}

// Report bookkeeping of one session: numbering and content are checked as reports arrive.
struct ReportCheck {
  std::atomic<std::uint32_t> last{0};
  std::atomic<long> received{0};
  std::atomic<long> gaps{0};
  std::atomic<long> wrongShape{0};
  std::atomic<size_t> expectValues{0};
  void install(tase2::Client& c, const std::string& slot) {
    c.OnDSTransferSetReport([this, slot](const tase2::Report& r, bool) {
      if (r.SeqNum != last.load() + 1) gaps.fetch_add(1);
      last.store(r.SeqNum);
      if (r.DataSetName != slot || r.Values.size() != expectValues.load()) wrongShape.fetch_add(1);
      for (const auto& v : r.Values) {
        if (!v.Value) wrongShape.fetch_add(1);
      }
      received.fetch_add(1);
    });
  }
};

// ---------------------------------------------------------------------------------------------

TEST(Stress, SeveralClientsAgainstOneSimulator) {
  const int seconds = stressSeconds();
  constexpr int kClients = 4;
  constexpr auto kResponseTimeout = 10s;
  // A call that makes one request must return within the time-out; the slack absorbs a loaded
  // machine.
  const Clock::duration kCallLimit = kResponseTimeout + 5s;

  sim::Options opts;
  opts.domains = 2;
  opts.pointsPerDomain = 44;
  opts.transferSetsPerDomain = 2;
  opts.pageSize = 7;  // several pages per listing
  opts.reportIntervalMs = 25;
  opts.changeRate = 50;
  opts.logLevel = 0;
  sim::Simulator server(opts);
  auto port = server.Start();
  ASSERT_TRUE(port.has_value()) << port.error().text();

  Problems problems;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> rounds{0}, churns{0}, transferSetsStarted{0};
  std::atomic<long> rssWarm{0};
  std::vector<std::unique_ptr<ReportCheck>> checks;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int c = 0; c < kClients; ++c) {
    checks.push_back(std::make_unique<ReportCheck>());
    sessions.push_back(newSession(kResponseTimeout, 10000));
    checks.back()->install(*sessions.back()->client, "DSTrans1");
    auto st = sessions.back()->endpoint->Connect("127.0.0.1", *port);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  auto work = [&](int c) {
    tase2::Client& cl = *sessions[static_cast<size_t>(c)]->client;
    ReportCheck& rc = *checks[static_cast<size_t>(c)];
    const int d = c % opts.domains;
    const std::string dom = server.GetModel().DomainNames().at(static_cast<size_t>(d));
    std::vector<mms::ObjectRef> members;
    for (auto shape : {sim::Shape::RealQTimeTag, sim::Shape::StateQ, sim::Shape::DiscreteQ, sim::Shape::RealExtended}) {
      auto names = server.GetModel().PointNames(d, shape);
      if (!names.empty()) members.push_back(mms::ObjectRef{dom, names.front()});
    }
    const auto controls = server.GetModel().ControlNames(d);
    rc.expectValues.store(members.size());
    for (long round = 0; Clock::now() < deadline; ++round) {
      const std::string tag = core::strf("client %d round %ld", c, round);
      // Discovery (paged listings of every kind).
      if (auto r = cl.DiscoverAll(); !r) {
        problems.add(tag + ": DiscoverAll: " + r.error().text());
      } else if (r->Domains.size() != static_cast<size_t>(opts.domains)) {
        problems.add(tag + ": DiscoverAll listed the wrong number of domains");
      }
      // Reads, and a write of a control point's own value back to it.
      for (const auto& m : members) {
        auto v = timed(problems, tag + " read", kCallLimit, [&] { return cl.ReadDataValue(m.Domain, m.Item); });
        if (!v || !v->has_value()) problems.add(tag + ": read " + m.Item + (v ? ": no value" : ": " + v.error().text()));
      }
      if (!controls.empty()) {
        const std::string& ctl = controls[static_cast<size_t>(round) % controls.size()];
        auto v = timed(problems, tag + " read control", kCallLimit, [&] { return cl.ReadDataValue(dom, ctl); });
        if (v && v->has_value()) {
          auto w = timed(problems, tag + " write", kCallLimit, [&] { return cl.WriteDataValue(dom, ctl, **v); });
          if (!w) problems.add(tag + ": write " + ctl + ": " + w.error().text());
        } else {
          problems.add(tag + ": read control " + ctl + " failed");
        }
      }
      // A data set of our own, read back, carried by a transfer set, then deleted.
      const std::string ds = core::strf("Stress%d_%ld", c, round);
      const std::string full = dom + "/" + ds;
      auto created = timed(problems, tag + " create", kCallLimit, [&] { return cl.CreateDataSet(dom, ds, members); });
      if (!created) {
        problems.add(tag + ": CreateDataSet: " + created.error().text());
        continue;
      }
      if (auto vals = cl.ReadDataSet(full); !vals || vals->size() != members.size()) {
        problems.add(tag + ": ReadDataSet " + full + (vals ? ": wrong size" : ": " + vals.error().text()));
      }
      if (auto mem = cl.GetDataSetMembers(full); !mem || *mem != members) {
        problems.add(tag + ": GetDataSetMembers " + full + " differs");
      }
      auto cfg = cl.ConfigureDSTransferSet(dom, "DSTrans1", dom, ds, 1, 0, 0, false, false,
                                           tase2::DSCondition(tase2::DSCondition::Interval));
      auto started = cfg ? timed(problems, tag + " start", kCallLimit, [&] { return cl.StartDSTransferSet(dom, "DSTrans1"); })
                         : core::Status(std::unexpected(cfg.error()));
      if (!started) {
        problems.add(tag + ": transfer set: " + started.error().text());
      } else {
        transferSetsStarted.fetch_add(1);
        // Reports must flow: a few of them within a generous bound, reads going on meanwhile.
        const long before = rc.received.load();
        const auto waitUntil = Clock::now() + 10s;
        while (rc.received.load() < before + 3 && Clock::now() < waitUntil) {
          (void)cl.ReadDataValue(members.front().Domain, members.front().Item);
          std::this_thread::sleep_for(5ms);
        }
        if (rc.received.load() < before + 3) problems.add(tag + ": started transfer set sent no reports");
        auto stopped = timed(problems, tag + " stop", kCallLimit, [&] { return cl.StopDSTransferSet(dom, "DSTrans1"); });
        if (!stopped) problems.add(tag + ": StopDSTransferSet: " + stopped.error().text());
      }
      auto del = timed(problems, tag + " delete", kCallLimit, [&] { return cl.DeleteDataSet(full); });
      if (!del) problems.add(tag + ": DeleteDataSet " + full + ": " + del.error().text());
      if (c == 0 && round == 1) rssWarm.store(rssKb());
      rounds.fetch_add(1);
    }
  };

  // Connections that come and go while the others work.
  auto churn = [&] {
    while (Clock::now() < deadline) {
      auto s = newSession(kResponseTimeout, 10000);
      if (auto st = s->endpoint->Connect("127.0.0.1", *port); !st) {
        problems.add("churn: connect: " + st.error().text());
        continue;
      }
      if (auto v = s->client->ListDomains(); !v) problems.add("churn: ListDomains: " + v.error().text());
      churns.fetch_add(1);
    }
  };

  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) threads.emplace_back(work, c);
    threads.emplace_back(churn);
  }

  // Reports already on their way when a transfer set stopped still arrive: wait until every
  // report the simulator sent has been received (or a generous bound passes).
  auto total = [&] {
    long sum = 0;
    for (auto& rc : checks) sum += rc->received.load();
    return sum;
  };
  const auto settle = Clock::now() + 10s;
  while (total() != static_cast<long>(server.Stats().reports.load()) && Clock::now() < settle) {
    std::this_thread::sleep_for(10ms);
  }
  const long rssEnd = rssKb();

  std::printf("stress: %d s, %ld rounds, %ld short connections, %ld transfer sets started, %ld reports, "
              "RSS %ld KiB after warm-up, %ld KiB at the end\n",
              seconds, rounds.load(), churns.load(), transferSetsStarted.load(), total(), rssWarm.load(), rssEnd);
  for (const auto& p : problems.list) ADD_FAILURE() << p;
  EXPECT_GT(rounds.load(), kClients);
  EXPECT_GT(churns.load(), 0);
  EXPECT_GT(transferSetsStarted.load(), 0);
  EXPECT_EQ(total(), static_cast<long>(server.Stats().reports.load())) << "reports sent and received differ";
  for (int c = 0; c < kClients; ++c) {
    const ReportCheck& rc = *checks[static_cast<size_t>(c)];
    EXPECT_EQ(rc.gaps.load(), 0) << "client " << c << ": reports numbered with gaps";
    EXPECT_EQ(rc.wrongShape.load(), 0) << "client " << c << ": reports with the wrong name or values";
    EXPECT_EQ(static_cast<long>(sessions[static_cast<size_t>(c)]->client->ReportCount()), rc.received.load());
    EXPECT_EQ(sessions[static_cast<size_t>(c)]->client->MMS().PendingCount(), 0u) << "client " << c;
  }
  // Memory after the warm-up round may not keep growing. The sanitizers hold freed memory in a
  // quarantine of their own, hence the wider bound there.
  const long boundKb = kSanitized ? 512 * 1024 : 96 * 1024;
  if (rssWarm.load() > 0) {
    EXPECT_LT(rssEnd - rssWarm.load(), boundKb) << "resident memory grew from " << rssWarm.load() << " KiB to "
                                                << rssEnd << " KiB";
  }
  sessions.clear();
  server.Stop();
}

// ---------------------------------------------------------------------------------------------

enum class Expect {
  ConnectFails,  // the association never opens
  Works,         // everything succeeds despite the fault
  Survives,      // calls may fail, but each returns in time
};

struct FaultCase {
  const char* fault;
  Expect expect;
};

TEST(Stress, FaultModesInALoop) {
  const FaultCase cases[] = {
      {"refuse", Expect::ConnectFails},       {"close-after-cc", Expect::ConnectFails},
      {"dr@cr", Expect::ConnectFails},        {"er@cr", Expect::ConnectFails},
      {"dr@connect", Expect::ConnectFails},   {"er@connect", Expect::ConnectFails},
      {"abort@connect", Expect::ConnectFails}, {"stray", Expect::Works},
      {"tiny", Expect::Works},                {"tpdu7", Expect::Works},
      {"late:50", Expect::Works},             {"never@request:3", Expect::Survives},
      {"dr@request:3", Expect::Survives},     {"er@request:3", Expect::Survives},
      {"abort@request:3", Expect::Survives},  {"drop@request:3", Expect::Survives},
      {"dr@report:2", Expect::Survives},      {"er@report:2", Expect::Survives},
      {"abort@report:2", Expect::Survives},   {"drop@report:2", Expect::Survives},
  };
  constexpr auto kResponseTimeout = 1000ms;
  constexpr int kTransportTimeoutMs = 2000;
  // Every call here makes at most a few requests; each must end within its time-out.
  const Clock::duration kCallLimit = 4 * kResponseTimeout + 5s;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(stressSeconds() / 2, 1));

  Problems problems;
  int passes = 0;
  for (int pass = 0; pass < 100 && (pass == 0 || Clock::now() < deadline); ++pass, ++passes) {
    for (const auto& fc : cases) {
      const std::string tag = core::strf("fault %s pass %d", fc.fault, pass);
      auto fault = sim::ParseFault(fc.fault);
      if (!fault) {
        problems.add(tag + ": " + fault.error().text());
        continue;
      }
      sim::Options opts;
      opts.fault = *fault;
      opts.reportIntervalMs = 20;
      opts.logLevel = 0;
      sim::Simulator server(opts);
      auto port = server.Start();
      if (!port) {
        problems.add(tag + ": simulator: " + port.error().text());
        continue;
      }
      ReportCheck rc;  // outlives the session whose receive thread reports into it
      auto s = newSession(kResponseTimeout, kTransportTimeoutMs);
      rc.install(*s->client, "DSTrans1");
      auto st = timed(problems, tag + " connect", 3 * std::chrono::milliseconds(kTransportTimeoutMs) + 5s,
                      [&] { return s->endpoint->Connect("127.0.0.1", *port); });
      if (fc.expect == Expect::ConnectFails) {
        if (st) problems.add(tag + ": connect succeeded");
        continue;
      }
      if (!st) {
        problems.add(tag + ": connect: " + st.error().text());
        continue;
      }
      tase2::Client& cl = *s->client;
      const std::string dom = server.GetModel().DomainNames().at(0);
      const auto names = server.GetModel().PointNames(0, sim::Shape::RealQ);
      const std::vector<mms::ObjectRef> members{{dom, names.at(0)}, {dom, names.at(1)}};
      rc.expectValues.store(members.size());
      // The session's operations in order. Under a damaging fault the first failure ends the
      // sequence (the rest would only wait out the same time-outs); one more read must then
      // still come back in time.
      auto read = [&](const std::string& item) {
        auto v = timed(problems, tag + " read", kCallLimit, [&] { return cl.ReadDataValue(dom, item); });
        return v && v->has_value();
      };
      const std::vector<std::function<bool()>> steps = {
          [&] { return read(names.at(0)) && read(names.at(1)); },
          [&] { return timed(problems, tag + " discover", 40 * kResponseTimeout + 5s, [&] { return cl.DiscoverAll(); })
                    .has_value(); },
          [&] { return timed(problems, tag + " create", kCallLimit, [&] { return cl.CreateDataSet(dom, "FaultDS", members); })
                    .has_value(); },
          [&] {
            return timed(problems, tag + " configure", 9 * kResponseTimeout + 5s, [&] {
                     return cl.ConfigureDSTransferSet(dom, "DSTrans1", dom, "FaultDS", 1, 0, 0, false, false,
                                                      tase2::DSCondition(tase2::DSCondition::Interval));
                   }).has_value();
          },
          [&] { return timed(problems, tag + " start", kCallLimit, [&] { return cl.StartDSTransferSet(dom, "DSTrans1"); })
                    .has_value(); },
          [&] {
            const auto waitUntil = Clock::now() + 2s;
            while (rc.received.load() < 5 && Clock::now() < waitUntil) std::this_thread::sleep_for(5ms);
            return rc.received.load() >= 5;
          },
          [&] { return timed(problems, tag + " stop", kCallLimit, [&] { return cl.StopDSTransferSet(dom, "DSTrans1"); })
                    .has_value(); },
          [&] { return read(names.at(1)); },
      };
      bool allOk = true;
      for (const auto& step : steps) {
        if (!step()) {
          allOk = false;
          break;
        }
      }
      if (!allOk) (void)read(names.at(0));
      if (fc.expect == Expect::Works && !allOk) problems.add(tag + ": an operation failed under a benign fault");
      if (fc.expect == Expect::Survives && allOk) problems.add(tag + ": the fault had no effect");
      if (rc.gaps.load() != 0) problems.add(tag + ": reports numbered with gaps");
      if (rc.wrongShape.load() != 0) problems.add(tag + ": reports with the wrong name or values");
      const auto closeStart = Clock::now();
      cl.Close();
      if (Clock::now() - closeStart > 5s) problems.add(tag + ": Close took more than 5 s");
      if (cl.MMS().PendingCount() != 0) problems.add(tag + ": requests left pending after Close");
    }
  }
  for (const auto& p : problems.list) ADD_FAILURE() << p;
  EXPECT_GE(passes, 1);
}

}  // namespace
