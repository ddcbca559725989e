// reads: single-variable reads of an ICCP point (a structure of value, time tag and flags),
// C requests in flight, against the built-in simulator; or, with -host/-port/-item, reads of
// any variable on any server. Baseline in the same run: round trips of messages of the same
// sizes between two plain loopback sockets, one in flight, measured in rounds that alternate
// with the reads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "iso/association.h"
#include "mms/codec.h"
#include "sim/model.h"
#include "sim/simulator.h"

namespace bench {

namespace {

size_t wireSize(const mms::MMSPDU& pdu) {
  auto enc = mms::EncodeMMSPDU(pdu);
  if (!enc) die("encoding a sample PDU", enc.error());
  return frameTSDU(iso::encodeSPDU(*enc), 65531).size();
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int runReads(const Args& args) {
  const double seconds = args.num("seconds", 3);
  const int conc = static_cast<int>(args.num("concurrency", 1));
  if (conc < 1 || conc > 64) {
    std::fprintf(stderr, "trelvik-bench reads: -concurrency must be 1..64\n");
    return 2;
  }
  const int rounds = static_cast<int>(args.num("rounds", 6));
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "trelvik-bench reads: -rounds must be 1..1000\n");
    return 2;
  }
  put("case", "reads");
  put("concurrency", conc);
  put("seconds", seconds);
  put("baseline_mops", cpuBaselineMops(0.3));

  // The server: the built-in simulator unless -host or -port names another one.
  const auto hostArg = args.values.find("host");
  const auto itemArg = args.values.find("item");
  const bool external = hostArg != args.values.end() || args.values.count("port") != 0;
  const std::string host = hostArg != args.values.end() ? hostArg->second : "127.0.0.1";
  std::unique_ptr<sim::Simulator> server;
  int serverPort = static_cast<int>(args.num("port", 102));
  mms::ObjectRef point;
  if (external) {
    if (itemArg == args.values.end() || serverPort < 1 || serverPort > 65535) {
      std::fprintf(stderr, "trelvik-bench reads: -host/-port need -item DOMAIN/ITEM (port 1..65535)\n");
      return 2;
    }
    point = mms::ParseObjectName(itemArg->second);
  } else {
    sim::Options opts;
    opts.logLevel = 0;
    server = std::make_unique<sim::Simulator>(opts);
    auto port = server->Start();
    if (!port) die("simulator", port.error());
    serverPort = *port;
    const std::string dom = server->GetModel().DomainNames().at(0);
    point = mms::ObjectRef{dom, server->GetModel().PointNames(0, sim::Shape::RealQTimeTag).at(0)};
    if (itemArg != args.values.end()) point = mms::ParseObjectName(itemArg->second);
  }
  put("host", external ? host : std::string("simulator"));
  put("port", serverPort);
  put("item", point.String());

  auto session = connectTo(host, serverPort);
  auto& cl = *session->client;
  // The first request straight after connecting: a receive loop still backing off from before
  // the connection would show here as a stall of 100 ms or more.
  mms::DataValue answer;
  {
    auto t0 = Clock::now();
    auto v = cl.ReadDataValue(point.Domain, point.Item);
    put("first_read_us", secondsSince(t0) * 1e6);
    if (!v) die("first read", v.error());
    if (!v->has_value()) die("first read", core::Error("the server sent no value for " + point.String()));
    answer = **v;
  }

  // The sizes of one request and its answer on the wire.
  size_t reqSize = 0, respSize = 0;
  {
    mms::ConfirmedRequestPDU req;
    req.InvokeID = 1000;
    auto& rd = req.Service.emplace().Read.emplace();
    rd.VariableAccessSpecification.emplace().ListOfVariable.push_back(mms::VariableSpec{point, point.Domain, {}});
    reqSize = wireSize(req);
    mms::ConfirmedResponsePDU resp;
    resp.InvokeID = 1000;
    mms::AccessResult res;
    res.Success = answer;
    resp.Service.emplace().Read.emplace().ListOfAccessResult.push_back(std::move(res));
    respSize = wireSize(resp);
  }
  put("request_octets", static_cast<double>(reqSize));
  put("response_octets", static_cast<double>(respSize));

  for (int i = 0; i < 200; ++i) {
    if (auto v = cl.ReadDataValue(point.Domain, point.Item); !v) die("warm-up read", v.error());
  }

  // Reads and the ping-pong take turns in short rounds, each round once with either first, so
  // that a change in the machine's load falls on both sides of the ratio alike; the ratio is
  // that of the two medians over the rounds.
  std::vector<std::vector<double>> lat(static_cast<size_t>(conc));
  for (auto& l : lat) l.reserve(200000);
  std::atomic<bool> failed{false};
  const double roundSeconds = seconds / rounds;
  auto readRound = [&] {
    std::atomic<long> done{0};
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(roundSeconds));
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < conc; ++w) {
        workers.emplace_back([&, w] {
          auto& mine = lat[static_cast<size_t>(w)];
          long n = 0;
          while (Clock::now() < deadline && !failed.load(std::memory_order_relaxed)) {
            auto s = Clock::now();
            auto v = cl.ReadDataValue(point.Domain, point.Item);
            if (!v || !v->has_value()) {
              failed.store(true);
              break;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            ++n;
          }
          done += n;
        });
      }
    }
    return static_cast<double>(done.load()) / secondsSince(t0);
  };
  std::vector<double> readRates, ppRates, ratios, ppTrips;
  ppTrips.reserve(200000);
  for (int r = 0; r < rounds && !failed.load(); ++r) {
    double reads = 0, pp = 0;
    if (r % 2 == 0) {
      reads = readRound();
      pp = pingPongPerSecond(reqSize, respSize, roundSeconds, &ppTrips);
    } else {
      pp = pingPongPerSecond(reqSize, respSize, roundSeconds, &ppTrips);
      reads = readRound();
    }
    readRates.push_back(reads);
    ppRates.push_back(pp);
    ratios.push_back(pp > 0 ? reads / pp : 0);
  }
  session.reset();
  if (server) server->Stop();
  if (failed.load()) {
    put("error", "a read failed during the measurement");
    return 1;
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  const double readsPerS = percentile(readRates, 0.5);
  const double pp = percentile(ppRates, 0.5);
  put("reads_per_s", readsPerS);
  put("p50_us", percentile(all, 0.50));
  put("p75_us", percentile(all, 0.75));
  put("p90_us", percentile(all, 0.90));
  put("p99_us", percentile(all, 0.99));
  put("max_us", all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()));
  put("pingpong_per_s", pp);
  // The ping-pong's round trips, timed as the reads are: whether both split alike.
  put("pingpong_p50_us", percentile(ppTrips, 0.50));
  put("pingpong_p90_us", percentile(ppTrips, 0.90));
  put("ratio_to_pingpong", pp > 0 ? readsPerS / pp : 0);
  put("ratio_rounds", rounds);
  put("ratio_min", *std::min_element(ratios.begin(), ratios.end()));
  put("ratio_max", *std::max_element(ratios.begin(), ratios.end()));
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
