// The real model in the real event loop against the simulator: reports streaming from a transfer
// set and the selection re-read on every tick. Every read, tick, delivery of the mailbox and the
// release is a command of the loop; the threads that run them stay a handful, however many run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/simulator.h"
#include "tase2/iccp.h"
#include "term/program.h"
#include "trelvik/model.h"

namespace trelvik {
namespace {

using namespace std::chrono_literals;

// Drives the model as a person would, from inside the loop: once the tree is there it selects a
// variable, turns auto-refresh on and starts a transfer set; when enough reads and reports came,
// it quits (which releases the session). The plain commands the model returns are wrapped to note
// the operating system thread each runs on.
class driver : public term::Model {
 public:
  static constexpr int kReads = 200;
  static constexpr int kReports = 400;

  explicit driver(model& m) : m_(m) {}

  term::Cmd Init() override { return wrap(m_.Init()); }
  std::string View() override { return m_.View(); }
  term::Cmd Update(const term::Msg& msg) override {
    if (msg.Is<valueReadMsg>()) ++reads;
    if (const auto* in = msg.As<inboxMsg>()) {
      for (const auto& inner : in->msgs) reports += inner.Is<dstsReportMsg>() ? 1 : 0;
    }
    if (const auto* a = msg.As<dstsActivatedMsg>(); a && a->err) activationError = a->err->text();
    std::vector<term::Cmd> cmds{m_.Update(msg)};
    if (!streaming && m_.state == stateBrowse && m_.conn) cmds.push_back(startStreaming());
    if (streaming && !quitting && reads >= kReads && reports >= kReports) {
      quitting = true;
      cmds.push_back(m_.Update(term::KeyMsg{"q"}));
    }
    return wrap(term::Batch(std::move(cmds)));
  }

  int reads = 0;
  int reports = 0;
  bool streaming = false;
  bool quitting = false;
  std::string activationError;
  std::mutex mu;
  std::set<long> commandThreads;
  int commandsRun = 0;

 private:
  term::Cmd startStreaming() {
    // The first variable of the tree that a read does not select for operation.
    std::function<const treeNode*(const treeNode*)> find = [&](const treeNode* n) -> const treeNode* {
      if (n->kind == kindVariable && !tase2::IsSelectVariable(n->item)) return n;
      for (const auto& c : n->children) {
        if (const treeNode* f = find(c.get())) return f;
      }
      return nullptr;
    };
    const treeNode* var = m_.root ? find(m_.root.get()) : nullptr;
    if (var == nullptr) return {};
    streaming = true;
    m_.selPath = nodePath(var);
    m_.reflatten(true);
    m_.autoRefresh = true;
    tase2::Client::TransferSetRequest req;
    req.Domain = "ICC1";
    req.Slot = "DSTrans1";
    req.DSDomain = "ICC1";
    req.DSName = "DS_Analogs";
    req.Interval = 1;
    req.Conditions = tase2::DSCondition{tase2::DSCondition::Interval};
    return activateDSTSCmd(m_.conn, "ICC1/DS_Analogs", req);
  }

  term::Cmd wrap(term::Cmd c) {
    if (!c) return c;
    if (auto* b = c.target<term::detail::BatchCmd>()) {
      for (auto& part : b->cmds) part = wrap(std::move(part));
      return c;
    }
    if (c.target<term::detail::TickCmd>() || c.target<term::detail::AwaitCmd>() || c.target<term::detail::QuitCmd>()) {
      return c;
    }
    return [this, c = std::move(c)]() -> term::Msg {
      {
        std::lock_guard lock(mu);
        commandThreads.insert(static_cast<long>(::syscall(SYS_gettid)));
        ++commandsRun;
      }
      return c();
    };
  }

  model& m_;
};

TEST(AppLoop, StreamingAndAutoRefreshRunOnAFewThreads) {
  sim::Options so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.logLevel = 0;
  so.reportIntervalMs = 5;
  sim::Simulator server(so);
  auto port = server.Start();
  ASSERT_TRUE(port.has_value()) << port.error().text();

  iccpConnConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = *port;
  auto m = initialModel(cfg);
  m->tickInterval = 10ms;
  driver d(*m);

  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  term::Options o;
  o.input = term::TermHandle::FromNative(in[0]);
  o.output = term::TermHandle::FromNative(out);
  o.catchSignals = false;
  o.fallbackSize = {120, 40};
  o.workers = 4;
  term::Program p(d, o);
  auto fut = std::async(std::launch::async, [&] { return p.Run(); });
  if (fut.wait_for(120s) != std::future_status::ready) {
    p.Quit();
    fut.wait();
    FAIL() << "the view did not get its reads and reports: " << d.reads << " reads, " << d.reports
           << " reports, status: " << m->status;
  }
  auto r = fut.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  if (m->conn) m->conn->close();
  ::close(in[0]);
  ::close(in[1]);
  ::close(out);

  EXPECT_TRUE(d.activationError.empty()) << d.activationError;
  EXPECT_TRUE(d.quitting) << "the loop ended before the session was released: " << m->status;
  EXPECT_GE(d.reads, driver::kReads);
  EXPECT_GE(d.reports, driver::kReports);
  const term::Stats st = p.GetStats();
  std::printf("%d reads, %d reports; %llu commands, %llu ticks, %llu deliveries of the mailbox; %llu worker threads\n",
              d.reads, d.reports, static_cast<unsigned long long>(st.commands),
              static_cast<unsigned long long>(st.ticks), static_cast<unsigned long long>(st.awaited),
              static_cast<unsigned long long>(st.threadsStarted));
  // Many commands, ticks and deliveries of the mailbox...
  EXPECT_GE(d.commandsRun, driver::kReads);
  EXPECT_EQ(st.commands, static_cast<std::uint64_t>(d.commandsRun));
  EXPECT_GE(st.ticks, static_cast<std::uint64_t>(driver::kReads) / 2);  // a read is re-armed by a tick
  EXPECT_GE(st.awaited, 10u);
  // ...on at most the pool's workers.
  EXPECT_LE(st.threadsStarted, o.workers);
  EXPECT_LE(d.commandThreads.size(), o.workers) << "a thread per command";
}

}  // namespace
}  // namespace trelvik
