// The simulator as a WAN link (Options::latencyMs, jitterMs): every unit is held back, the
// order of one connection kept, and requests in flight overlap instead of queueing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/delayed_sender.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using simtest::Peer;
using simtest::SmallOptions;
using simtest::StartSim;

TEST(DelayedSender, HoldsEachUnitBackAndKeepsTheOrderUnderJitter) {
  constexpr int kLatencyMs = 30, kJitterMs = 40, kUnits = 40;
  sim::DelayedSender sender(kLatencyMs, kJitterMs, 7);
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::duration> held(kUnits);
  for (int i = 0; i < kUnits; ++i) {
    const auto posted = Clock::now();
    ASSERT_TRUE(sender.Post([&, i, posted] {
      std::lock_guard lock(mu);
      order.push_back(i);
      held[i] = Clock::now() - posted;
    }));
    if (i % 8 == 0) std::this_thread::sleep_for(5ms);  // posts spread out, so jitter could reorder them
  }
  ASSERT_TRUE(sender.Drain());
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_GE(held[i], std::chrono::milliseconds(kLatencyMs)) << "unit " << i;
  }
}

TEST(DelayedSender, StopDropsWhatIsHeldAndRefusesMore) {
  sim::DelayedSender sender(60000, 0, 1);
  bool ran = false;
  ASSERT_TRUE(sender.Post([&] { ran = true; }));
  sender.Stop();  // at once, not after a minute
  EXPECT_FALSE(ran);
  EXPECT_FALSE(sender.Post([] {}));
  EXPECT_FALSE(sender.Drain());
}

// Reads of one variable each from n threads at once on one association; the time for all.
Clock::duration readsInFlight(Peer& p, int n) {
  std::vector<std::jthread> threads;
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      if (!p->ReadDataValue("ICC1", "Setpoint_AGC_MW")) failed++;
    });
  }
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  return Clock::now() - start;
}

TEST(SimLatency, RequestsInFlightOverlap) {
  constexpr auto kLatency = 200ms;
  constexpr int kInFlight = 8;
  auto opts = SmallOptions();
  opts.latencyMs = static_cast<int>(kLatency.count());
  auto sim = StartSim(opts);
  Peer p(30s);
  ASSERT_TRUE(p.Connect(sim->Port()));

  // One request takes the whole latency.
  const auto one = readsInFlight(p, 1);
  EXPECT_GE(one, kLatency);

  // Eight at once take about one latency: answered one after another by the request loop they
  // would take eight. Half of that leaves room for a busy machine and still tells them apart.
  const auto eight = readsInFlight(p, kInFlight);
  EXPECT_GE(eight, kLatency);
  EXPECT_LT(eight, kInFlight * kLatency / 2) << "requests in flight did not overlap";
  std::printf("1 read: %lld ms, %d reads in flight: %lld ms (latency %lld ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(one).count()), kInFlight,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(eight).count()),
              static_cast<long long>(kLatency.count()));
}

TEST(SimLatency, ReleaseWaitsForTheAnswersHeldBack) {
  // The DISCONNECT goes out behind the answers still on the link, and the release is orderly.
  auto opts = SmallOptions();
  opts.latencyMs = 50;
  opts.jitterMs = 50;
  auto sim = StartSim(opts);
  {
    Peer p(30s);
    ASSERT_TRUE(p.Connect(sim->Port()));
    EXPECT_GE(readsInFlight(p, 4), 50ms);
    auto r = p->Release(5s);
    EXPECT_TRUE(r.released);
  }
  sim->Stop();
  EXPECT_EQ(sim->Released(), 1u);
  EXPECT_EQ(sim->Aborted(), 0u);
}

}  // namespace
