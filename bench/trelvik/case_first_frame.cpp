// first_frame: `trelvik -demo` started in a pseudo-terminal of 160x48, timed from the start of
// the process to the first frame that shows the discovered model (the status line's
// "domain(s)" count, drawn with the domain tree). The app is then quit with ctrl+c.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

namespace {

// The terminal output without its escape sequences (CSI, OSC and two-octet ones).
std::string plainText(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      out += raw[i];
      continue;
    }
    if (i + 1 >= raw.size()) break;
    char k = raw[++i];
    if (k == '[') {
      while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7E)) ++i;
      ++i;
    } else if (k == ']') {
      while (i + 1 < raw.size() && raw[i + 1] != '\x07' && raw[i + 1] != '\x1b') ++i;
      ++i;
    }
  }
  return out;
}

// Milliseconds from starting `binary -demo` to the first frame with the model; -1 when it
// does not come within `limitSeconds`.
double firstFrameMs(const std::string& binary, double limitSeconds) {
  winsize ws{};
  ws.ws_row = 48;
  ws.ws_col = 160;
  int master = -1;
  const auto t0 = Clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    execl(binary.c_str(), binary.c_str(), "-demo", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::string raw;
  double ms = -1;
  char buf[65536];
  while (secondsSince(t0) < limitSeconds) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (plainText(raw).find("domain(s)") != std::string::npos) {
      ms = secondsSince(t0) * 1000;
      break;
    }
  }
  // Quit as a user would; kill it if it does not go (bounded).
  (void)!write(master, "\x03", 1);
  int status = 0;
  const auto quit = Clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (secondsSince(quit) > 5) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0) usleep(10000);
  }
  close(master);
  return ms;
}

}  // namespace

int runFirstFrame(const Args& args) {
  const int runs = static_cast<int>(args.num("runs", 5));
  if (runs < 1 || runs > 100) {
    std::fprintf(stderr, "trelvik-bench first_frame: -runs must be 1..100\n");
    return 2;
  }
  std::string binary;
  if (auto it = args.values.find("bin"); it != args.values.end()) {
    binary = it->second;
  } else {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("./x");
    binary = dir.substr(0, dir.rfind('/')) + "/trelvik";
  }
  put("case", "first_frame");
  put("runs", runs);
  put("baseline_mops", cpuBaselineMops(0.3));
  std::vector<double> all;
  for (int i = 0; i < runs; ++i) {
    double ms = firstFrameMs(binary, 30);
    if (ms < 0) {
      put("error", "no frame with the model within 30 s from " + binary + " -demo");
      return 1;
    }
    all.push_back(ms);
  }
  std::sort(all.begin(), all.end());
  put("first_frame_ms", all[all.size() / 2]);
  put("first_frame_ms_min", all.front());
  put("first_frame_ms_max", all.back());
  return 0;
}

}  // namespace bench
