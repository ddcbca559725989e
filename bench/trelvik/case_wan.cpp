// wan: the link checkout (`trelvik check`) of N points against the simulator emulating a long
// link (-latency), as a ratio of its floor: the round trips that cannot overlap × the latency.
// Those are the CR/CC, the CONNECT/ACCEPT, one round of reads per the outstanding requests the
// server agreed to take (the reads sized to its PDU size), the Conclude and the release.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "iso/association_server.h"
#include "sim/simulator.h"
#include "tase2/read_many.h"
#include "trelvik/cli.h"

namespace bench {

int runWAN(const Args& args) {
  const int latency = static_cast<int>(args.num("latency", 50));
  const int points = static_cast<int>(args.num("points", 2000));
  const int runs = static_cast<int>(args.num("runs", 3));
  if (latency < 1 || latency > 10000 || points < 1 || points > 200000 || runs < 1 || runs > 100) {
    std::fprintf(stderr, "trelvik-bench wan: -latency 1..10000, -points 1..200000, -runs 1..100\n");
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

  // The floor: the reads the checkout sends, in rounds of the requests allowed in flight.
  const auto reads = tase2::PlanReads(refs, iso::ServerAssociationOptions{}.localDetailCalled).size();
  const auto inFlight =
      static_cast<std::size_t>(std::min<int>(iso::ServerAssociationOptions{}.maxServOutstanding, tase2::kMaxInFlight));
  const std::size_t rounds = 4 + (reads + inFlight - 1) / inFlight;
  const double floorS = static_cast<double>(rounds) * latency / 1000.0;

  trelvik::iccpConnConfig cfg;
  cfg.port = *port;
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) die("opening /dev/null", core::Error("fopen failed"));
  trelvik::cli::Streams io{sink, sink, false};
  double best = 0, total = 0;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    status = trelvik::cli::runCommand(cfg, {"check", "-points", file.string()}, io);
    const double s = secondsSince(t0);
    total += s;
    if (i == 0 || s < best) best = s;
  }
  std::fclose(sink);
  std::filesystem::remove(file);
  put("reads", static_cast<double>(reads));
  put("round_trips_floor", static_cast<double>(rounds));
  put("floor_s", floorS);
  put("check_s_best", best);
  put("check_s_mean", total / runs);
  put("ratio_to_floor", best / floorS);
  put("exit_status", status);
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return status == 0 ? 0 : 1;
}

}  // namespace bench
