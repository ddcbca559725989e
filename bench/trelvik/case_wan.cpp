// wan: the link checkout (`trelvik check`) of N points and the export (`trelvik export`) of a
// model of a few hundred variables against the simulator emulating a long link (-latency), each
// as a ratio of its floor: the round trips that cannot overlap × the latency. Those are the
// CR/CC, the CONNECT/ACCEPT, the Conclude and the release; for the checkout one round of reads
// per the outstanding requests the server agreed to take (the reads sized to its PDU size); for
// the export the identity, every page of every name listing, then one round of type and member
// queries per that many.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "tase2/read_many.h"
#include "trelvik/cli.h"

namespace bench {

namespace {

// What one association agrees to with the simulator, and what its discovery finds.
struct agreed {
  tase2::ReadPlan plan;
  tase2::DiscoveryResult model;
};

agreed agree(int port) {
  auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  auto cl = tase2::Client::NewClient(*ep);
  if (auto c = ep->Connect("127.0.0.1", port); !c) die("connecting", c.error());
  agreed a{tase2::NegotiatedReadPlan(*cl), {}};
  auto all = cl->DiscoverAll();
  if (!all) die("discovery", all.error());
  a.model = std::move(*all);
  cl->Close();
  return a;
}

// Runs the command `runs` times; the best and the mean time in seconds, and the last status.
struct timed {
  double best = 0, mean = 0;
  int status = 0;
};

timed timeCommand(int port, const std::vector<std::string>& command, int runs) {
  trelvik::iccpConnConfig cfg;
  cfg.port = port;
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) die("opening /dev/null", core::Error("fopen failed"));
  trelvik::cli::Streams io{sink, sink, false};
  timed t;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    t.status = trelvik::cli::runCommand(cfg, command, io);
    const double s = secondsSince(t0);
    total += s;
    if (i == 0 || s < t.best) t.best = s;
  }
  std::fclose(sink);
  t.mean = total / runs;
  return t;
}

// A command's floor and times: <prefix>round_trips_floor, <prefix>floor_s, <timedKey>_best and
// _mean, <prefix>ratio_to_floor (the best run over the floor), <prefix>exit_status.
void putAgainstFloor(const std::string& prefix, const std::string& timedKey, std::size_t rounds, int latencyMs,
                     const timed& t) {
  const double floorS = static_cast<double>(rounds) * latencyMs / 1000.0;
  put(prefix + "round_trips_floor", static_cast<double>(rounds));
  put(prefix + "floor_s", floorS);
  put(timedKey + "_best", t.best);
  put(timedKey + "_mean", t.mean);
  put(prefix + "ratio_to_floor", t.best / floorS);
  put(prefix + "exit_status", t.status);
}

// The export of a model with `points` indication points over the same link.
int exportCase(const sim::Options& base, int points, int runs) {
  sim::Options opts = base;
  opts.pointsPerDomain = (points + 1) / 2;
  sim::Simulator server(opts);
  auto port = server.Start();
  if (!port) die("simulator", port.error());
  const auto [plan, model] = agree(*port);
  const auto pages = [&](std::size_t names) {
    const auto size = static_cast<std::size_t>(opts.pageSize);
    return std::max<std::size_t>(1, (names + size - 1) / size);
  };
  std::size_t queries = model.VmdVariables.size() + model.VmdDatasets.size();
  std::size_t listings =
      pages(model.VmdVariables.size()) + pages(model.VmdDatasets.size()) + pages(model.Domains.size());
  for (const auto& d : model.Domains) {
    queries += d.Vars.size() + d.Datasets.size();
    listings += pages(d.Vars.size()) + pages(d.Datasets.size());
  }
  const auto inFlight = static_cast<std::size_t>(plan.inFlight);
  const std::size_t rounds = 5 + listings + (queries + inFlight - 1) / inFlight;
  const timed t = timeCommand(*port, {"export"}, runs);
  put("export_queries", static_cast<double>(queries));
  put("export_in_flight", static_cast<double>(inFlight));
  putAgainstFloor("export_", "export_s", rounds, opts.latencyMs, t);
  return t.status;
}

}  // namespace

int runWAN(const Args& args) {
  const int latency = static_cast<int>(args.num("latency", 50));
  const int points = static_cast<int>(args.num("points", 2000));
  const int exportPoints = static_cast<int>(args.num("export-points", 300));
  const int runs = static_cast<int>(args.num("runs", 3));
  if (latency < 1 || latency > 10000 || points < 1 || points > 200000 || exportPoints < 1 || exportPoints > 200000 ||
      runs < 1 || runs > 100) {
    std::fprintf(stderr,
                 "trelvik-bench wan: -latency 1..10000, -points 1..200000, -export-points 1..200000, -runs 1..100\n");
    return 2;
  }
  put("case", "wan");
  put("latency_ms", latency);
  put("points", points);
  put("baseline_mops", cpuBaselineMops(0.3));

  sim::Options opts;
  opts.logLevel = 0;
  opts.changeRate = 0;
  opts.domains = 2;
  opts.pointsPerDomain = (points + 1) / 2;
  opts.latencyMs = latency;
  sim::Simulator server(opts);
  auto port = server.Start();
  if (!port) die("simulator", port.error());

  // The list: the model's indication points, as a checkout would name them.
  std::vector<mms::ObjectRef> refs;
  for (std::size_t d = 0; d < server.GetModel().DomainNames().size(); ++d) {
    const std::string dom = server.GetModel().DomainNames()[d];
    for (int shape = 0; shape < sim::kShapeCount; ++shape) {
      for (const auto& name : server.GetModel().PointNames(static_cast<int>(d), static_cast<sim::Shape>(shape))) {
        if (static_cast<int>(refs.size()) < points) refs.push_back({dom, name});
      }
    }
  }
  const auto file = std::filesystem::temp_directory_path() / ("trelvik-bench-wan-" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream out(file, std::ios::binary);
    out << "point\n";
    for (const auto& r : refs) out << r.String() << "\n";
  }

  // The floor: the reads the checkout sends, in rounds of the requests allowed in flight (as
  // this client and the simulator agree on them).
  const auto plan = agree(*port).plan;
  const auto reads = tase2::PlanReads(refs, plan.maxPDUSize).size();
  const auto inFlight = static_cast<std::size_t>(plan.inFlight);
  const std::size_t rounds = 4 + (reads + inFlight - 1) / inFlight;

  const timed check = timeCommand(*port, {"check", "-points", file.string()}, runs);
  std::filesystem::remove(file);
  put("reads", static_cast<double>(reads));
  putAgainstFloor("", "check_s", rounds, latency, check);
  const int exported = exportCase(opts, exportPoints, runs);
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return check.status == 0 && exported == 0 ? 0 : 1;
}

}  // namespace bench
