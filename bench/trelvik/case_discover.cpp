// discover: one domain of N variables listed through paged GetNameList, and the same for N/10,
// so that `scaling` shows whether the listing stays linear in the number of names.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sim/simulator.h"

namespace bench {

namespace {

struct Listing {
  size_t names = 0;
  double seconds = 0;  // median of the timed repetitions
};

Listing listDomain(int points, int pageSize, double budget) {
  const auto server = startOneDomain(points, pageSize);
  const std::string& dom = server->domain;
  auto session = connectTo(server->port);
  Listing out;
  if (auto warm = session->client->ListDomainVariables(dom); !warm) {
    die("ListDomainVariables", warm.error());
  } else {
    out.names = warm->size();
  }
  std::vector<double> times;
  auto t0 = Clock::now();
  while (times.size() < 3 || (secondsSince(t0) < budget && times.size() < 200)) {
    auto s = Clock::now();
    auto r = session->client->ListDomainVariables(dom);
    double el = secondsSince(s);
    if (!r) die("ListDomainVariables", r.error());
    if (r->size() != out.names) {
      put("error", "listing changed size between repetitions");
      std::exit(1);
    }
    times.push_back(el);
  }
  std::sort(times.begin(), times.end());
  out.seconds = times[times.size() / 2];
  return out;
}

}  // namespace

int runDiscover(const Args& args) {
  const int n = static_cast<int>(args.num("names", 20000));
  const int page = static_cast<int>(args.num("page", 100));
  const double budget = args.num("seconds", 1.5);
  if (n < 100 || n > 100000) {
    std::fprintf(stderr, "trelvik-bench discover: -names must be 100..100000\n");
    return 2;
  }
  put("case", "discover");
  put("page_size", page);
  put("baseline_mops", cpuBaselineMops(0.3));
  Listing big = listDomain(n, page, budget);
  Listing small = listDomain(n / 10, page, budget);
  put("names", static_cast<double>(big.names));
  put("list_ms", big.seconds * 1e3);
  put("names_per_s", static_cast<double>(big.names) / big.seconds);
  put("names_small", static_cast<double>(small.names));
  put("list_ms_small", small.seconds * 1e3);
  put("names_per_s_small", static_cast<double>(small.names) / small.seconds);
  // Normalised by the actual name counts (a domain also lists a few fixed variables besides
  // its points, so the two counts are not exactly 10:1).
  const double countRatio = static_cast<double>(big.names) / static_cast<double>(small.names);
  put("scaling", (big.seconds / small.seconds) / countRatio);
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
