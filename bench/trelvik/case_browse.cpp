// browse: `browse -domain D -json` of the headless commands on a domain of N names, next to the
// paged listing of the same domain alone, so `ratio` shows what grouping, data set members and
// JSON output add to the listing.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sim/simulator.h"
#include "trelvik/cli.h"

namespace bench {

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int runBrowse(const Args& args) {
  const int n = static_cast<int>(args.num("names", 100000));
  const int page = static_cast<int>(args.num("page", 100));
  const int reps = std::max(1, static_cast<int>(args.num("reps", 7)));
  if (n < 100 || n > 100000) {
    std::fprintf(stderr, "trelvik-bench browse: -names must be 100..100000\n");
    return 2;
  }
  const auto server = startOneDomain(n, page);
  const std::string& dom = server->domain;
  put("case", "browse");
  put("page_size", page);
  put("baseline_mops", cpuBaselineMops(0.3));

  trelvik::iccpConnConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = server->port;
  // The two are taken in turns, so that a busy spell of the machine hits both alike.
  std::vector<double> listing, browse;
  std::size_t names = 0;
  long jsonBytes = 0;
  auto session = connectTo(server->port);
  for (int i = 0; i <= reps; ++i) {  // the first round warms up
    auto t0 = Clock::now();
    auto r = session->client->ListDomainVariables(dom);
    const double listed = secondsSince(t0);
    if (!r) die("ListDomainVariables", r.error());
    names = r->size();

    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) die("tmpfile", core::Error("cannot create a temporary file"));
    trelvik::cli::Streams io;
    io.out = sink;
    t0 = Clock::now();
    const int rc = trelvik::cli::runCommand(cfg, {"browse", "-domain", dom, "-json"}, io);
    const double browsed = secondsSince(t0);
    jsonBytes = std::ftell(sink);
    std::fclose(sink);
    if (rc != 0) die("browse", core::Error("exit status " + std::to_string(rc)));
    if (i > 0) {
      listing.push_back(listed);
      browse.push_back(browsed);
    }
  }
  const double list = median(listing), br = median(browse);
  put("names", static_cast<double>(names));
  put("list_ms", list * 1e3);
  put("browse_json_ms", br * 1e3);
  put("json_bytes", static_cast<double>(jsonBytes));
  put("ratio", br / list);
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
