/*
 * Helpers that read numeric options, print figures, sample memory and time, measure the machine
 * itself, and set up a simulator with a connected client. Both socket baselines take their pair
 * from loopbackPair, put one end on a helper thread, and shut the sockets down before joining it,
 * because that thread may be blocked in a socket call. A socket baseline that gets no pair returns
 * 0, whereas a malformed option, a simulator that does not start or a failed connect ends the
 * process.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace bench {

double Args::num(const std::string& name, double def) const {
  auto it = values.find(name);
  if (it == values.end()) return def;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  // The first test catches text with no number at all, the second anything left over: "1e5" gives
  // 100000, "10s" is refused. Status 2 matches the usage errors.
  if (end == it->second.c_str() || *end != '\0') {
    std::fprintf(stderr, "trelvik-bench: -%s: not a number: %s\n", name.c_str(), it->second.c_str());
    std::exit(2);
  }
  return v;
}

void put(const std::string& key, double value) {
  // 1234.6 prints as 1235, 7.0 as 7 and 0.123456 as 0.1235. Testing the size first keeps huge
  // values away from the cast to long long below.
  if (value >= 1000 || value <= -1000) {
    std::printf("%s=%.0f\n", key.c_str(), value);
  } else if (value == static_cast<double>(static_cast<long long>(value))) {
    std::printf("%s=%lld\n", key.c_str(), static_cast<long long>(value));
  } else {
    std::printf("%s=%.4g\n", key.c_str(), value);
  }
  std::fflush(stdout);
}

void put(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long currentRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double cpuBaselineMops(double seconds) {
  std::vector<std::uint64_t> buf(8192);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t words = 0;
  auto t0 = Clock::now();
  double el = 0;
  do {
    // Sixteen passes, 131072 words, between clock reads keep the cost of the clock out of the
    // figure.
    for (int rep = 0; rep < 16; ++rep) {
      for (auto& w : buf) {
        // Each step needs the h of the one before, and the write back changes the buffer for the
        // next pass, so the work cannot be skipped or reordered.
        h = (h ^ w) * 1099511628211ull;
        w += h >> 7;
      }
      words += buf.size();
    }
    el = secondsSince(t0);
  } while (el < seconds);
  // The volatile store uses the result, so the compiler cannot drop the loop.
  volatile std::uint64_t keep = h;
  (void)keep;
  return static_cast<double>(words) / el / 1e6;
}

bool loopbackPair(int& a, int& b) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port into addr, which
  // connect uses.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(ls);
    return false;
  }
  // One thread can do both ends: the kernel completes the connection from the listen backlog
  // before accept is called. After a false return, a and b must not be used.
  a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(ls);
    if (a >= 0) ::close(a);
    return false;
  }
  b = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (b < 0) {
    ::close(a);
    return false;
  }
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the peer has closed; a message cut short is reported as false too.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

double pingPongPerSecond(std::size_t reqSize, std::size_t respSize, double seconds, std::vector<double>* tripsUs) {
  int c = -1, s = -1;
  if (!loopbackPair(c, s)) return 0;
  std::thread server([s, reqSize, respSize] {
    std::vector<std::uint8_t> in(reqSize), out(respSize, 0x5A);
    while (readExactly(s, in.data(), in.size()) && writeAll(s, out.data(), out.size())) {
    }
  });
  std::vector<std::uint8_t> out(reqSize, 0xA5), in(respSize);
  long trips = 0;
  auto t0 = Clock::now();
  double el = 0;
  while (true) {
    // The clock is read per trip only when the caller wants the times, so the plain rate does not
    // pay for it.
    const auto s0 = tripsUs != nullptr ? Clock::now() : Clock::time_point{};
    if (!writeAll(c, out.data(), out.size()) || !readExactly(c, in.data(), in.size())) break;
    if (tripsUs != nullptr) tripsUs->push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
    ++trips;
    // Looks at the clock every 64th trip, so a run can overshoot by up to 63 trips.
    if ((trips & 63) == 0 && (el = secondsSince(t0)) >= seconds) break;
  }
  // Taken again because a socket error leaves the loop with an old el.
  el = secondsSince(t0);
  ::shutdown(c, SHUT_RDWR);
  ::close(c);
  server.join();
  ::close(s);
  return static_cast<double>(trips) / el;
}

// The frame must not be empty: the batch grows by whole copies until it holds 65536 octets, 66
// copies for a frame of 1000.
double rawDrainMBPerSecond(const core::Bytes& frame, double seconds) {
  int w = -1, r = -1;
  if (!loopbackPair(w, r)) return 0;
  std::atomic<bool> stop{false};
  // Several frames per write, as a busy sender's buffered writer would hand them over.
  core::Bytes batch;
  while (batch.size() < 65536) batch.insert(batch.end(), frame.begin(), frame.end());
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!writeAll(w, batch.data(), batch.size())) break;
    }
    ::shutdown(w, SHUT_WR);
  });
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  auto t0 = Clock::now();
  double el = 0;
  while (true) {
    ssize_t n = ::recv(r, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Counted at the reader, so octets still in the socket buffers are left out.
    total += static_cast<std::uint64_t>(n);
    if ((el = secondsSince(t0)) >= seconds) break;
  }
  el = secondsSince(t0);
  stop.store(true);
  ::shutdown(r, SHUT_RDWR);
  // A shut reading side sends the writer nothing: a send blocked on a full window would wait
  // forever. Shutting the writer's own socket ends that send.
  ::shutdown(w, SHUT_RDWR);
  writer.join();
  ::close(w);
  ::close(r);
  return static_cast<double>(total) / el / 1e6;
}

// With maxTPduSize 1024 a chunk is 1021 octets, so a TSDU of 2000 becomes packets of 1028 and 986
// octets, and only the second carries the 0x80 end mark. An empty TSDU still gives one 7-octet
// packet. maxTPduSize must be above 3, and at most 65531 for len to fit its two octets.
core::Bytes frameTSDU(const core::Bytes& tsdu, int maxTPduSize) {
  core::Bytes out;
  const std::size_t chunk = static_cast<std::size_t>(maxTPduSize) - 3;
  std::size_t pos = 0;
  do {
    std::size_t n = std::min(chunk, tsdu.size() - pos);
    bool last = pos + n == tsdu.size();
    std::size_t len = n + 7;
    out.insert(out.end(), {0x03, 0x00, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF),
                           0x02, 0xF0, static_cast<std::uint8_t>(last ? 0x80 : 0x00)});
    out.insert(out.end(), tsdu.begin() + static_cast<std::ptrdiff_t>(pos),
               tsdu.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < tsdu.size());
  return out;
}

}  // namespace bench

namespace bench {

std::unique_ptr<OneDomain> startOneDomain(int points, int pageSize) {
  sim::Options opts;
  opts.domains = 1;
  opts.pointsPerDomain = points;
  opts.pageSize = pageSize;
  opts.changeRate = 0;
  opts.logLevel = 0;
  auto out = std::make_unique<OneDomain>();
  out->server = std::make_unique<sim::Simulator>(opts);
  auto port = out->server->Start();
  if (!port) die("simulator", port.error());
  out->port = *port;
  out->domain = out->server->GetModel().DomainNames().at(0);
  return out;
}

std::unique_ptr<Session> connectTo(int port) { return connectTo("127.0.0.1", port); }

// The client is built on the endpoint, so the endpoint is made first and Session's destructor
// drops it last. The result is never null, since a failed connect exits.
std::unique_ptr<Session> connectTo(const std::string& host, int port) {
  auto s = std::make_unique<Session>();
  s->endpoint = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
  s->endpoint->SetLocalAPTitle("1.1.999.2", 12);
  s->endpoint->SetRemoteAPTitle("1.1.999.1", 12);
  s->client = tase2::Client::NewClient(*s->endpoint);
  if (auto st = s->endpoint->Connect(host, port); !st) die("connect", st.error());
  return s;
}

// Goes to stdout in the key=value form of the figures, so whoever collects them sees the failure
// in place.
void die(const std::string& what, const core::Error& err) {
  std::printf("error=%s: %s\n", what.c_str(), err.text().c_str());
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace bench
