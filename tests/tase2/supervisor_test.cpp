// The connection supervisor's state machine, driven step by step with a clock moved by hand and
// scripted link operations: back-off and its bounds, redundant servers, restore order, a
// failing restore step, the keep-alive and what a lost link leaves behind.
#include "tase2/supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tase2::HostPort;
using tase2::LinkState;
using tase2::LinkStatus;
using tase2::Supervisor;
using tase2::SupervisorConfig;

// Steady and wall time both come from t, so a wall-clock difference such as NextTry - WallNow()
// equals the amount the steady clock must be advanced. Time stands still unless a test calls
// advance, which makes pauses exact to the millisecond.
class FakeClock final : public tase2::SupervisorClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return t; }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch()));
  }
  void advance(std::chrono::milliseconds d) { t += d; }
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
};

// Records every operation; connection attempts succeed unless the host is listed as down.
class FakeOps final : public tase2::LinkOps {
 public:
  // The attempt is logged before its outcome is decided, so refused hosts show up in the log too.
  // Only the key in down counts, not its bool: a host comes back by being erased, not by being set
  // to false.
  core::Status Connect(const HostPort& h) override {
    log.push_back("connect " + h.Host);
    if (down.contains(h.Host)) return core::fail("dial tcp " + h.Host + ": connection refused");
    if (onConnect) onConnect();
    return {};
  }
  void Drop(const core::Error& why) override { log.push_back("drop: " + why.text()); }
  void StartProbe() override { log.push_back("probe"); }
  void SetDownText(const std::string& t) override { log.push_back("down text: " + t); }
  std::vector<std::string> take() {
    auto out = std::move(log);
    log.clear();
    return out;
  }
  std::vector<std::string> log;
  std::map<std::string, bool> down;
  std::function<void()> onConnect;  // runs inside a successful Connect
};

// Wires a Supervisor to the fakes. What sup is given is declared before it, since members are
// built in declaration order, and seen exists by the time the constructor body registers the
// callback. The lambdas hold this, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(SupervisorConfig cfg = config()) : sup(ops, std::move(cfg), clock, [this] { return nextRandom; }) {
    sup.OnStateChange([this](const LinkStatus& s) { seen.push_back(s); });
  }
  // Jitter 0 makes each pause exactly its back-off step, whatever nextRandom is. The two hosts
  // differ in name and port so that the log and Status() show which one was used.
  static SupervisorConfig config() {
    SupervisorConfig c;
    c.Hosts = {{"a", 102}, {"b", 1102}};
    c.Jitter = 0;
    return c;
  }
  std::vector<LinkState> states() {
    std::vector<LinkState> out;
    for (auto& s : seen) out.push_back(s.State);
    seen.clear();
    return out;
  }
  FakeClock clock;
  FakeOps ops;
  double nextRandom = 0;
  Supervisor sup;
  std::vector<LinkStatus> seen;
};

const core::Error kEOF("EOF", core::ErrorKind::EndOfInput);

TEST(BackoffDelay, DoublesFromOneSecondToTheCapAndJitterOnlyShortens) {
  SupervisorConfig cfg;  // 1 s first, 30 s cap, jitter 0.2
  // The step is 1000 ms * 2^(round - 1), held to 30000: round 5 gives 16000, round 6 would give
  // 32000 and is cut. Round 60 guards against unchecked doubling, as 1000 * 2^59 does not fit in
  // 64 bits.
  struct Case {
    int round;
    long long fullMs;
  } cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {7, 30000}, {60, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round);
    EXPECT_EQ(tase2::BackoffDelay(cfg, c.round, 0.0).count(), c.fullMs);
    // The whole range of the random draw stays within [80 %, 100 %] of the step.
    for (double r : {0.0, 0.25, 0.5, 0.999999}) {
      auto d = tase2::BackoffDelay(cfg, c.round, r).count();
      EXPECT_LE(d, c.fullMs);
      EXPECT_GE(d, c.fullMs * 8 / 10);
    }
  }
  // Out-of-range draws are held to the range.
  EXPECT_EQ(tase2::BackoffDelay(cfg, 1, 7.0).count(), 800);
  // A draw below 0 counts as 0 and leaves the full pause; the 7.0 above counts as the top of the
  // range, 1000 * (1 - 0.2) = 800.
  EXPECT_EQ(tase2::BackoffDelay(cfg, 1, -1.0).count(), 1000);
}

// An entry without a port gets the 102 passed to ParseHostList. Several colons without brackets
// are read as an IPv6 address, so "::1" has no port and needs the form "[::1]:103" to carry one.
// Ports run from 1 to 65535 with nothing after the digits, and one bad entry fails the whole list.
TEST(ParseHostList, EntriesWithAndWithoutPorts) {
  struct Case {
    const char* text;
    std::vector<HostPort> want;
    const char* err;
  } cases[] = {
      {"a", {{"a", 102}}, nullptr},
      {"a,b:1102", {{"a", 102}, {"b", 1102}}, nullptr},
      {" a , b ", {{"a", 102}, {"b", 102}}, nullptr},
      {"[::1]:103,::1", {{"::1", 103}, {"::1", 102}}, nullptr},
      {"", {}, "empty host list"},
      {"a,,b", {}, "empty host in \"a,,b\""},
      {"a:", {}, "bad port in \"a:\""},
      {"a:0", {}, "bad port in \"a:0\""},
      {"a:65536", {}, "bad port in \"a:65536\""},
      {"a:1x", {}, "bad port in \"a:1x\""},
      {":102", {}, "empty host in \":102\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tase2::ParseHostList(c.text, 102);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Supervisor, LossThenBackoffThenRestoreInOrder) {
  Rig rig;
  std::vector<std::string> order;
  for (const char* name : {"rediscovery", "data sets", "transfer sets"}) {
    rig.sup.AddRestoreStep(name, [&order, name] {
      order.push_back(name);
      return core::Status{};
    });
  }
  // Begin(true) takes the link as already up: it reports Connected without a Connect and without
  // running the restore steps, which is why order is still empty after the failed rounds.
  rig.sup.Begin(true);
  EXPECT_EQ(rig.states(), std::vector{LinkState::Connected});

  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.NotifyLost(kEOF);
  rig.sup.NotifyLost(core::Error("later echo of the same loss"));  // one loss, one report
  rig.sup.Step();
  // The first Reconnecting follows the loss, the second the failed round. Both fit in one Step
  // because the first round needs no pause.
  EXPECT_EQ(rig.states(), (std::vector{LinkState::Lost, LinkState::Reconnecting, LinkState::Reconnecting}));
  EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"down text: not connected (reconnecting)",
                                                      "drop: connection lost: the server closed the connection",
                                                      "connect a", "connect b"}));
  LinkStatus st = rig.sup.Status();
  // Attempt is the number of the round to come, while Reason tells of the last host tried in the
  // round just failed.
  EXPECT_EQ(st.Attempt, 2);
  EXPECT_EQ(st.Reason, "b:1102: dial tcp b: connection refused");
  EXPECT_EQ(st.NextTry - rig.clock.WallNow(), std::chrono::system_clock::duration(1s));

  // Nothing is tried before the pause is over; then 2 s, 4 s.
  for (auto pause : {1000ms, 2000ms, 4000ms}) {
    // Stopping 1 ms short and then closing the gap pins the pause exactly. Each failed round
    // raises Attempt by one, from 2 to 5 over these three.
    rig.clock.advance(pause - 1ms);
    rig.sup.Step();
    EXPECT_TRUE(rig.ops.take().empty());
    rig.clock.advance(1ms);
    rig.sup.Step();
    EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"connect a", "connect b"}));
  }
  EXPECT_EQ(rig.sup.Status().Attempt, 5);
  EXPECT_TRUE(order.empty());

  // The second server answers: association, then the steps in their order.
  rig.ops.down.erase("b");
  rig.states();
  rig.clock.advance(8s);
  rig.sup.Step();
  EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"connect a", "connect b", "down text: "}));
  EXPECT_EQ(order, (std::vector<std::string>{"rediscovery", "data sets", "transfer sets"}));
  EXPECT_EQ(rig.states(), (std::vector{LinkState::Restoring, LinkState::Connected}));
  st = rig.sup.Status();
  EXPECT_TRUE(st.Restored);
  EXPECT_EQ(st.HostIndex, 1u);
  EXPECT_EQ(st.Host, (HostPort{"b", 1102}));
  EXPECT_EQ(st.StepsDone, order);
  // The outage spans the pauses between the rounds, 1 + 2 + 4 + 8 = 15 s, from the loss to the
  // restored link.
  EXPECT_EQ(st.Since - st.LostAt, std::chrono::system_clock::duration(15s));

  // The back-off starts from its first step after a good round.
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.NotifyLost(core::Error("read: Connection reset by peer"));
  rig.sup.Step();
  // Had the round count carried on, this pause would be 16 s. seen.front() below is the Lost
  // report, as states() emptied the history before the loss.
  EXPECT_EQ(rig.sup.Status().NextTry - rig.clock.WallNow(), std::chrono::system_clock::duration(1s));
  EXPECT_EQ(rig.seen.front().Reason, "the server reset the connection");
}

TEST(Supervisor, FailingRestoreStepDropsTheLinkAndTheNextRoundStartsOver) {
  Rig rig;
  std::vector<std::string> order;
  int transferFailures = 1;
  rig.sup.AddRestoreStep("data sets", [&] {
    order.push_back("data sets");
    return core::Status{};
  });
  rig.sup.AddRestoreStep("transfer sets", [&]() -> core::Status {
    order.push_back("transfer sets");
    if (transferFailures-- > 0) return core::fail("StartDSTransferSet ICC1/DSTrans1: denied");
    return {};
  });
  rig.sup.Begin(true);
  rig.sup.NotifyLost(kEOF);
  rig.sup.Step();
  EXPECT_EQ(rig.states(), (std::vector{LinkState::Connected, LinkState::Lost, LinkState::Reconnecting,
                                       LinkState::Restoring, LinkState::Reconnecting}));
  LinkStatus st = rig.sup.Status();
  EXPECT_EQ(st.Reason, "restoring transfer sets: StartDSTransferSet ICC1/DSTrans1: denied");
  // A failed restore counts as a failed round although Connect succeeded, so the ordinary 1 s
  // pause follows.
  EXPECT_EQ(st.Attempt, 2);
  auto log = rig.ops.take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "drop: connection lost: restoring transfer sets: StartDSTransferSet ICC1/DSTrans1: denied");

  rig.clock.advance(1s);
  rig.sup.Step();
  // "data sets" runs again although it succeeded before: a round repeats the list from its first
  // step and does not resume at the one that failed.
  EXPECT_EQ(order, (std::vector<std::string>{"data sets", "transfer sets", "data sets", "transfer sets"}));
  EXPECT_EQ(rig.sup.Status().State, LinkState::Connected);
}

// The step both reports a loss and returns an error. The reported loss wins, so Reason carries no
// "restoring data sets: " prefix. NotifyLost is called here from inside Step, so it must stand
// being entered that way.
TEST(Supervisor, LossDuringRestoreIsRetriedWithItsOwnReason) {
  Rig rig;
  rig.sup.AddRestoreStep("data sets", [&]() -> core::Status {
    rig.sup.NotifyLost(kEOF);  // the server goes away in the middle of the step
    return core::fail("connection lost: the server closed the connection", core::ErrorKind::LinkDown);
  });
  rig.sup.Begin(true);
  rig.sup.NotifyLost(kEOF);
  rig.sup.Step();
  EXPECT_EQ(rig.sup.Status().State, LinkState::Reconnecting);
  EXPECT_EQ(rig.sup.Status().Reason, "the server closed the connection");
}

TEST(Supervisor, ALinkLostAsSoonAsItOpensCountsAsAFailedRound) {
  Rig rig;
  int restored = 0;
  rig.sup.AddRestoreStep("data sets", [&] {
    ++restored;
    return core::Status{};
  });
  rig.sup.Begin(true);
  rig.sup.NotifyLost(kEOF);
  int connects = 0;
  rig.ops.onConnect = [&] {
    // Only the first Connect reports a loss, before it has returned success. The round ends there:
    // had host b been tried next, it would have answered and the state would be Connected.
    if (++connects == 1) rig.sup.NotifyLost(core::Error("read: Connection reset by peer"));
  };
  rig.sup.Step();
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(rig.sup.Status().State, LinkState::Reconnecting);
  EXPECT_EQ(rig.sup.Status().Reason, "the server reset the connection");
  rig.clock.advance(1s);
  rig.sup.Step();
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(rig.sup.Status().State, LinkState::Connected);
}

TEST(Supervisor, RetryNowSkipsTheBackoff) {
  Rig rig;
  rig.sup.Begin(true);
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.NotifyLost(kEOF);
  rig.sup.Step();
  rig.clock.advance(1s);
  rig.sup.Step();  // second round fails: next in 2 s
  rig.ops.take();
  rig.ops.down.clear();
  rig.sup.RetryNow();
  // No time has passed since the failed round, so only RetryNow can make this one due. Host a
  // answers, and b is not tried.
  rig.sup.Step();
  EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"connect a", "down text: "}));
  EXPECT_EQ(rig.sup.Status().State, LinkState::Connected);
}

TEST(Supervisor, CapAndJitterOfTheScheduledRounds) {
  auto cfg = Rig::config();
  cfg.Jitter = 0.2;
  cfg.Hosts = {{"a", 102}};
  Rig rig(cfg);
  rig.nextRandom = 0.5;  // every pause 10 % short
  rig.ops.down = {{"a", true}};
  rig.sup.Begin(false);
  rig.sup.Step();
  std::vector<long long> pauses;
  for (int i = 0; i < 8; ++i) {
    auto st = rig.sup.Status();
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(st.NextTry - rig.clock.WallNow());
    pauses.push_back(pause.count());
    rig.clock.advance(pause);
    rig.sup.Step();
  }
  // The cap comes before the jitter: round 6 is 32000 cut to 30000, and 10 % less gives 27000. The
  // other order would give 28800.
  EXPECT_EQ(pauses, (std::vector<long long>{900, 1800, 3600, 7200, 14400, 27000, 27000, 27000}));
}

TEST(Supervisor, KeepAliveProbesAfterSilenceAndDeclaresLossWhenUnanswered) {
  auto cfg = Rig::config();
  cfg.KeepAlive = 10s;
  Rig rig(cfg);
  rig.sup.Begin(true);

  // Reports keep the link alive: no probe while something arrives.
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(6s);
    rig.sup.NoteActivity();
    rig.sup.Step();
  }
  EXPECT_TRUE(rig.ops.take().empty());

  // 10 s of silence: one probe, and only one while it is out.
  rig.clock.advance(9999ms);
  // Step returns the time at which it next has something to do, here the last activity plus 10 s.
  EXPECT_EQ(rig.sup.Step(), rig.clock.Now() + 1ms);
  EXPECT_TRUE(rig.ops.take().empty());
  rig.clock.advance(1ms);
  rig.sup.Step();
  EXPECT_EQ(rig.ops.take(), std::vector<std::string>{"probe"});
  rig.clock.advance(5s);
  rig.sup.Step();
  EXPECT_TRUE(rig.ops.take().empty());

  // Answered: the next probe comes 10 s after the answer.
  rig.sup.NoteActivity();
  rig.clock.advance(9s);
  rig.sup.Step();
  EXPECT_TRUE(rig.ops.take().empty());
  rig.clock.advance(1s);
  rig.sup.Step();
  EXPECT_EQ(rig.ops.take(), std::vector<std::string>{"probe"});
  rig.states();

  // Unanswered for another 10 s: lost, within twice the keep-alive of the last sign of life.
  rig.clock.advance(9999ms);
  rig.sup.Step();
  EXPECT_EQ(rig.sup.Status().State, LinkState::Connected);
  // Both servers refuse, so the round that runs in the same Step as the loss fails. The last sign
  // of life is then 20 s old: 10 s up to the probe and 10 s waiting for its answer.
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.clock.advance(1ms);
  rig.sup.Step();
  ASSERT_FALSE(rig.seen.empty());
  EXPECT_EQ(rig.seen.front().State, LinkState::Lost);
  EXPECT_EQ(rig.seen.front().Reason, "no answer for 10 s");
  auto log = rig.ops.take();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "drop: connection lost: no answer for 10 s");
}

TEST(Supervisor, KeepAliveZeroNeverProbes) {
  auto cfg = Rig::config();
  cfg.KeepAlive = 0ms;
  Rig rig(cfg);
  rig.sup.Begin(true);
  rig.clock.advance(1h);
  // time_point::max() means that no timer is running: with a keep-alive of 0 an idle link gives
  // Step nothing to wait for.
  EXPECT_EQ(rig.sup.Step(), std::chrono::steady_clock::time_point::max());
  EXPECT_TRUE(rig.ops.take().empty());
}

TEST(Supervisor, WithoutReconnectionALostLinkStaysDown) {
  auto cfg = Rig::config();
  cfg.Reconnect = false;
  Rig rig(cfg);
  rig.sup.Begin(true);
  rig.sup.NotifyLost(kEOF);
  rig.sup.Step();
  rig.clock.advance(1h);
  rig.sup.Step();
  EXPECT_EQ(rig.states(), (std::vector{LinkState::Connected, LinkState::Lost, LinkState::Stopped}));
  // Both hosts would answer, so the absence of a connect shows that the loss alone starts no
  // round.
  EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"down text: not connected",
                                                      "drop: connection lost: the server closed the connection"}));
  // The user asks for one round ("c"); a failed one leaves it down again.
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.RetryNow();
  rig.sup.Step();
  EXPECT_EQ(rig.ops.take(), (std::vector<std::string>{"connect a", "connect b"}));
  EXPECT_EQ(rig.sup.Status().State, LinkState::Stopped);
  // The failed round leaves LostReason alone: it still tells why the link was lost, not why the
  // connect failed.
  EXPECT_EQ(rig.sup.Status().LostReason, "the server closed the connection");
  rig.ops.down.clear();
  rig.sup.RetryNow();
  rig.sup.Step();
  EXPECT_EQ(rig.sup.Status().State, LinkState::Connected);
  EXPECT_TRUE(rig.sup.Status().Restored);
}

TEST(Supervisor, LossReportsWhileDownAreIgnored) {
  Rig rig;
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.Begin(false);
  rig.sup.Step();
  rig.states();
  rig.ops.take();
  // A stale error from a link already given up changes nothing.
  rig.sup.NotifyLost(kEOF);
  // The clock has not moved since the failed round, so no retry is due here; a report or an
  // operation could only come from the NotifyLost above.
  rig.sup.Step();
  EXPECT_TRUE(rig.states().empty());
  EXPECT_TRUE(rig.ops.take().empty());
}

TEST(Supervisor, StopIsImmediateAndFinal) {
  Rig rig;
  rig.ops.down = {{"a", true}, {"b", true}};
  rig.sup.Begin(false);
  rig.sup.Step();
  rig.sup.Stop();
  rig.ops.take();
  rig.clock.advance(1h);
  // The retry scheduled by the failed round was due after 1 s; an hour later it still does not
  // run.
  EXPECT_EQ(rig.sup.Step(), std::chrono::steady_clock::time_point::max());
  EXPECT_TRUE(rig.ops.take().empty());
  EXPECT_EQ(rig.sup.Status().State, LinkState::Stopped);
}

}  // namespace
