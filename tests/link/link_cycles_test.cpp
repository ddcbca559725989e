// The server killed and started again on the same port a hundred times under one supervised
// session with a transfer set streaming: every cycle ends restored with reports flowing, and
// threads, descriptors and resident memory are the same at the end as after the first cycles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "link_session.h"

namespace {

using namespace std::chrono_literals;
using tase2::LinkState;

long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

long openDescriptors() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

struct Usage {
  long threads, fds, rssKb;
};
Usage usage() { return {statusField("Threads"), openDescriptors(), statusField("VmRSS")}; }

TEST(LinkCycles, HundredServerRestartsLeaveNothingBehind) {
  constexpr int kCycles = 100;
  constexpr int kWarm = 10;
  auto opts = linktest::simOptions();
  opts.reportIntervalMs = 20;  // reports come quickly after each restore
  auto sim = std::make_unique<sim::Simulator>(opts);
  auto port = sim->Start();
  ASSERT_TRUE(port) << port.error().text();
  opts.port = *port;

  tase2::SupervisorConfig cfg;
  cfg.Hosts = {{"127.0.0.1", *port}};
  cfg.BackoffFirst = 20ms;
  cfg.BackoffCap = 200ms;
  cfg.KeepAlive = 0ms;
  linktest::Session s(cfg);
  ASSERT_TRUE(s.endpoint->Connect("127.0.0.1", *port));
  s.sup->Start(true);
  auto members = linktest::indications(*s.client, "ICC1", 2);
  ASSERT_EQ(members.size(), 2u);
  ASSERT_TRUE(s.client->CreateDataSet("ICC1", "Cycle", members));
  ASSERT_TRUE(s.client->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "Cycle", 1, 0, 0, false, false,
                                               tase2::DSCondition(tase2::DSCondition::Interval)));
  ASSERT_TRUE(s.client->StartDSTransferSet("ICC1", "DSTrans1"));

  Usage warm{};
  std::size_t restored = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    sim->Stop();
    sim.reset();
    sim = std::make_unique<sim::Simulator>(opts);
    auto again = sim->Start();
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(*again, *port);
    // Restored, with reports from the new server.
    ASSERT_TRUE(s.waitFor(
        [&] {
          std::size_t n = 0;
          for (const auto& st : s.seen)
            if (st.State == LinkState::Connected && st.Restored) ++n;
          return n > restored;
        },
        30s));
    ++restored;
    const long before = s.reports();
    ASSERT_TRUE(s.waitFor([&] { return s.reportCount > before; }, 30s));
    if (cycle == kWarm) warm = usage();
  }
  const Usage end = usage();
  std::printf("after %d restarts: threads %ld (at cycle %d: %ld), descriptors %ld (%ld), resident %ld kB (%ld kB)\n",
              kCycles, end.threads, kWarm, warm.threads, end.fds, warm.fds, end.rssKb, warm.rssKb);
  EXPECT_EQ(end.threads, warm.threads);
  EXPECT_EQ(end.fds, warm.fds);
  // Memory: allocator noise, nothing that grows with the cycles (a leak of one session's
  // buffers per cycle would be many megabytes). Under a sanitizer freed memory is held back on
  // purpose (and leaks are the leak checker's), so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("resident memory not checked under a sanitizer\n");
#else
  EXPECT_LT(end.rssKb - warm.rssKb, 4096);
#endif
  EXPECT_EQ(s.client->MMS().PendingCount(), 0u);
}

}  // namespace
