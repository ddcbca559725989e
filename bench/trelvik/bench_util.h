// Shared pieces of the benchmark cases: options, figure output, timing, the machine baselines
// (a fixed CPU workload, plain loopback sockets) and peak memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// "-name value" pairs after the case name.
struct Args {
  std::map<std::string, std::string> values;
  double num(const std::string& name, double def) const;
};

// One figure: "key=value" on its own line (stdout, flushed).
void put(const std::string& key, double value);
void put(const std::string& key, const std::string& value);

double secondsSince(Clock::time_point t0);

// Peak resident memory of this process in KiB.
long maxRssKb();
// Current resident memory of this process in KiB (0 when unknown).
long currentRssKb();

// The machine baseline printed by every case: a fixed integer workload (mixing a 64 KiB buffer),
// in million buffer words per second. Ratios against it compare runs on a noisy machine.
double cpuBaselineMops(double seconds);

// A connected TCP pair on 127.0.0.1 (port chosen by the system), TCP_NODELAY on both ends.
// Returns false when the system refuses.
bool loopbackPair(int& a, int& b);
bool writeAll(int fd, const std::uint8_t* p, std::size_t n);
bool readExactly(int fd, std::uint8_t* p, std::size_t n);

// Round trips per second of `reqSize` octets out and `respSize` octets back between two plain
// loopback sockets, one message in flight, for about `seconds`. With `tripsUs`, each round
// trip's time in microseconds is appended to it.
double pingPongPerSecond(std::size_t reqSize, std::size_t respSize, double seconds,
                         std::vector<double>* tripsUs = nullptr);

// Megabytes (10^6 octets) per second of `frame` written back to back into a loopback socket
// whose reader only drains it, for about `seconds`.
double rawDrainMBPerSecond(const core::Bytes& frame, double seconds);

// The octets a TSDU occupies on the wire: DT TPDUs of at most maxTPduSize octets, each with its
// 4-octet TPKT header and 3-octet DT header.
core::Bytes frameTSDU(const core::Bytes& tsdu, int maxTPduSize);

}  // namespace bench

#include <memory>
#include <string>

#include "sim/simulator.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"

namespace bench {

// A simulator serving one domain of `points` names, listed `pageSize` a page, with values that
// do not change; started on a free port of 127.0.0.1 (on failure "error=..." and exit 1).
struct OneDomain {
  std::unique_ptr<sim::Simulator> server;
  int port = 0;
  std::string domain;
};
std::unique_ptr<OneDomain> startOneDomain(int points, int pageSize);

// One client connected to a simulator on 127.0.0.1.
struct Session {
  std::unique_ptr<tase2::Endpoint> endpoint;
  std::unique_ptr<tase2::Client> client;
  ~Session() {
    if (client) client->Close();
    client.reset();
    endpoint.reset();
  }
};

// Connects (to 127.0.0.1 unless a host is given); on failure prints "error=..." and exits with
// status 1.
std::unique_ptr<Session> connectTo(int port);
std::unique_ptr<Session> connectTo(const std::string& host, int port);

// Stops the case with "error=<what>: <err>" and exit status 1.
[[noreturn]] void die(const std::string& what, const core::Error& err);

}  // namespace bench
