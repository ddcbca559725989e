/*
 * Runs the event loop end to end, over pipes and over pseudo-terminals, and checks what reaches
 * the model, what is written out and what state the terminal is left in. The model logs the
 * messages it knows as text and then hands them to lambdas, so a test is a script of commands plus
 * expectations on the log, the statistics and the captured output. A separate thread empties the
 * output side meanwhile. Two orders matter: the writing side of the output must be closed before
 * that thread can be joined, and the log, which has no lock, is compared only after Run has
 * returned.
 */
#include "term/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace term {
namespace {

using namespace std::chrono_literals;

struct NoteMsg {
  std::string text;
};
// Counted rather than logged, so thousands of posts only raise a number.
struct CountMsg {};

// Reads everything written to a descriptor on a thread of its own, so the loop never blocks on a
// full pipe.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Blocks until the reader sees the end of the output, so the writing side must be closed first.
  // After Finish the thread is no longer joinable and there is nothing left to wait for.
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end of the output and returns all of it.
  std::string Finish() {
    // Joining first guarantees the text is complete. It also limits Finish to one call, since a
    // thread cannot be joined twice.
    thread_.join();
    return Text();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void run() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero is the end of a pipe. A pseudo-terminal's master reports an error instead once its
      // last slave is closed, so both count as the end of the output.
      if (n <= 0) return;
      // Taken only after the read, so Text() never waits behind a read that is blocked.
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::mutex mu_;
  std::string text_;
  // Declared last on purpose: members are initialised in this order, and run() uses the
  // descriptor, the mutex and the text as soon as the thread starts.
  std::thread thread_;
};

// Records every message as text; what it does with keys is up to each test.
class Recorder : public Model {
 public:
  std::function<Cmd()> init = [] { return Cmd{}; };
  std::function<Cmd(const Msg&)> onMsg = [](const Msg&) { return Cmd{}; };
  std::vector<std::string> log;
  int count = 0;
  // Atomic because the test's thread polls it while the loop's thread sets it. It tells that the
  // first window size has arrived, and so that the loop is running.
  std::atomic<bool> started{false};

  Cmd Init() override { return init(); }
  // Logs before calling onMsg, so a message that makes the handler quit or throw is already in the
  // log. Types without a branch here still reach onMsg, unlogged.
  Cmd Update(const Msg& m) override {
    if (auto* w = m.As<WindowSizeMsg>()) {
      log.push_back("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
      started = true;
    } else if (auto* k = m.As<KeyMsg>()) {
      log.push_back("key " + k->key);
    } else if (auto* mm = m.As<MouseMsg>()) {
      log.push_back(std::string("mouse ") + MouseButtonName(mm->button) + " " + std::to_string(mm->x) + "," +
                    std::to_string(mm->y));
    } else if (auto* n = m.As<NoteMsg>()) {
      log.push_back("note " + n->text);
    } else if (m.Is<CountMsg>()) {
      ++count;
    }
    return onMsg(m);
  }
  // The text changes with each logged message, so a test can look for the final count or the last
  // entry in the output to prove that the final state was drawn.
  std::string View() override { return "entries: " + std::to_string(log.size()) + "\nlast: " + (log.empty() ? "" : log.back()); }
};

// Gives the loop two pipes in place of a terminal: a test writes keys to in_[1], and the loop's
// output is collected from out_[0].
class PipeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    drain_ = std::make_unique<Drain>(out_[0]);
  }
  void TearDown() override {
    // Comes before the closes, because it ends and joins the reader; out_[0] must not be closed
    // while that thread may still read from it.
    output();
    for (int fd : {in_[0], in_[1], out_[0]}) ::close(fd);
  }
  // Everything the loop wrote; call after Run.
  std::string output() {
    // The first call closes the write end, which gives the reader its end of file, and keeps the
    // text. The -1 marks this as done, so later calls return the same text without joining again.
    if (out_[1] >= 0) {
      ::close(out_[1]);
      out_[1] = -1;
      text_ = drain_->Finish();
      drain_.reset();
    }
    return text_;
  }
  Options opts() {
    Options o;
    o.input = term::TermHandle::FromNative(in_[0]);
    o.output = term::TermHandle::FromNative(out_[1]);
    o.catchSignals = false;
    // A pipe has no window size to ask for, so this is the size the model is told first: "size
    // 40x10".
    o.fallbackSize = {40, 10};
    return o;
  }
  // Tests call this before Run, when nothing reads the pipe yet, so the text has to fit in the
  // pipe's buffer or the write would block.
  void type(std::string_view s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  int in_[2]{};
  int out_[2]{};
  std::unique_ptr<Drain> drain_;
  std::string text_;
};

TEST_F(PipeProgram, KeysAndMouseReachUpdateAndQuitEndsTheLoop) {
  Recorder m;
  m.onMsg = [](const Msg& msg) -> Cmd {
    if (auto* k = msg.As<KeyMsg>(); k && k->key == "q") return Quit();
    return {};
  };
  // In order: a plain key, the cursor-up sequence, a left press at column 3, row 2, the ctrl+c
  // byte, a space and q. Mouse reports count from one and the message from zero, hence "mouse left
  // 2,1"; the space is logged as "key " plus itself.
  type("a\x1b[A\x1b[<0;3;2M\x03 q");
  Program p(m, opts());
  auto r = p.Run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(m.log, (std::vector<std::string>{"size 40x10", "key a", "key up", "mouse left 2,1", "key ctrl+c",
                                             "key  ", "key q"}));
  // The last frame shows the final state.
  EXPECT_NE(output().find("last: key q"), std::string::npos);
  EXPECT_NE(output().find("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
}

TEST_F(PipeProgram, ViewIsDrawnAndFramesAreCoalesced) {
  Recorder m;
  // The keys are already in the pipe when Run starts, so the 30 ms are there for the loop to take
  // all of them before it is told to quit.
  m.init = [] { return Tick(30ms, [](Clock::time_point) -> Msg { return QuitMsg{}; }); };
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "x";
  type(burst);
  Program p(m, opts());
  ASSERT_TRUE(p.Run().has_value());
  // 200 keys and the initial window size; the QuitMsg that ends the loop is not counted.
  EXPECT_EQ(p.GetStats().messages, 201u);
  EXPECT_LT(p.GetStats().frames, 20u) << "a burst of keys is drawn in a few frames, not one per key";
  EXPECT_GE(p.GetStats().frames, 1u);
  EXPECT_NE(output().find("entries: 201"), std::string::npos);
}

TEST_F(PipeProgram, CommandsBatchesAndTicksDeliverOneMessageEach) {
  Recorder m;
  m.init = [] {
    // Three of the five entries produce a note. The empty Cmd and the command returning an empty
    // Msg must add nothing, which the comparison of the whole log would show.
    return Batch({
        [] { return Msg(NoteMsg{"one"}); },
        {},
        [] { return Msg(NoteMsg{"two"}); },
        Tick(20ms, [](Clock::time_point) { return Msg(NoteMsg{"tick"}); }),
        [] { return Msg(); },  // a command with nothing to say
    });
  };
  int notes = 0;
  m.onMsg = [&](const Msg& msg) -> Cmd {
    if (msg.Is<NoteMsg>() && ++notes == 3) return Quit();
    return {};
  };
  Program p(m, opts());
  ASSERT_TRUE(p.Run().has_value());
  // Skips the window size that opens the log. The rest is sorted because the commands may finish
  // in any order.
  std::vector<std::string> got(m.log.begin() + 1, m.log.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"note one", "note tick", "note two"}));
  // A batch of nothing but empty commands is itself an empty command.
  EXPECT_FALSE(Batch({{}, {}}));
}

TEST_F(PipeProgram, PostFromAnotherThreadWaitsUntilTaken) {
  Recorder m;
  Program p(m, opts());
  constexpr int kPosts = 2000;
  std::atomic<int> accepted{0};
  // Starts before Run, so some posts may come before the loop is running; they must be accepted
  // too. QuitMsg goes last from the same thread, so the 2000 counts are all ahead of it and the
  // total can be exact.
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) accepted += p.Post(CountMsg{}) ? 1 : 0;
    p.Post(QuitMsg{});
  });
  auto r = p.Run();
  poster.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(accepted.load(), kPosts);
  EXPECT_EQ(m.count, kPosts);
  // Once the loop has ended a post returns at once, unaccepted.
  EXPECT_FALSE(p.Post(CountMsg{}));
}

TEST_F(PipeProgram, RunWaitsForCommandsButCancelsTheirWaits) {
  Recorder m;
  std::atomic<bool> commandReturned{false};
  std::atomic<bool> sleepCutShort{false};
  m.init = [&] {
    return Batch({
        [&]() -> Msg {
          // Sleep returns false when the end of the loop cuts it short. A full hour would outlast
          // the limit on the wait below.
          sleepCutShort = !Sleep(std::chrono::hours(1));
          std::this_thread::sleep_for(20ms);  // still running when Run starts to wait for it
          commandReturned = true;
          // Answered after the loop has stopped taking messages, so it must not show up in the
          // log.
          return NoteMsg{"late"};
        },
        Tick(std::chrono::hours(1), [](Clock::time_point) { return Msg(NoteMsg{"never"}); }),
        Tick(10ms, [](Clock::time_point) -> Msg { return QuitMsg{}; }),
    });
  };
  Program p(m, opts());
  // Run gets a thread of its own so that the test can put a limit on the wait for it.
  auto fut = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "Run hangs on a sleeping command";
  ASSERT_TRUE(fut.get().has_value());
  EXPECT_TRUE(commandReturned.load()) << "Run returned before its command thread finished";
  EXPECT_TRUE(sleepCutShort.load());
  for (const auto& l : m.log) EXPECT_NE(l, "note late");
}

// The operating system's id of the calling thread: never that of another live thread, and not
// handed out again soon after a thread ends (unlike std::thread::id).
long osThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// A mailbox as the loop awaits it: numbers posted from other threads, one answered per poll.
class NumberSource : public Source {
 public:
  // Queues the number and takes the stored wake under the lock, then calls it with the lock
  // released, so the callback may lead back into Poll without a deadlock. Exchanging it for null
  // means a stored wake is called once at most.
  void post(int n) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(n);
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  // Checks the queue and stores the wake under one lock. Otherwise a number posted between the two
  // steps would find no wake to call, and the loop would sleep on with the number queued.
  std::optional<Msg> Poll(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      wake_ = std::move(wake);
      return std::nullopt;
    }
    const int n = queue_.front();
    queue_.erase(queue_.begin());
    return Msg(NoteMsg{"source " + std::to_string(n)});
  }

 private:
  std::mutex mu_;
  std::vector<int> queue_;
  std::function<void()> wake_;
};

// Many commands, ticks and awaits: the commands share a few reused workers, the ticks fire on the
// loop's own thread, and the awaited source is taken from without a thread waiting on it.
TEST_F(PipeProgram, NoThreadPerCommand) {
  constexpr int kRounds = 300;
  constexpr std::size_t kWorkers = 3;
  auto source = std::make_shared<NumberSource>();
  std::mutex mu;
  std::set<long> commandThreads;
  // Needs no lock, unlike commandThreads: ticks are expected on the loop's thread alone, while
  // several workers may insert their ids at the same moment.
  std::set<long> tickThreads;
  long loopThread = 0;
  int ticks = 0, answers = 0, fromSource = 0;
  auto tick = [&] {
    return Tick(1ms, [&](Clock::time_point) {
      tickThreads.insert(osThreadId());
      return Msg(NoteMsg{"tick"});
    });
  };
  auto command = [&] {
    return Cmd([&]() -> Msg {
      {
        std::lock_guard lock(mu);
        commandThreads.insert(osThreadId());
      }
      std::this_thread::sleep_for(100us);
      return NoteMsg{"answer"};
    });
  };
  Recorder m;
  m.init = [&] { return Batch({tick(), Await(source)}); };
  m.onMsg = [&](const Msg& msg) -> Cmd {
    loopThread = osThreadId();
    const auto* n = msg.As<NoteMsg>();
    if (n == nullptr) return {};
    std::vector<Cmd> next;
    // Each tick but the last starts another tick and two commands: 299 times 2 gives 598 answers
    // for 300 ticks.
    if (n->text == "tick" && ++ticks < kRounds) next = {tick(), command(), command()};
    if (n->text == "answer") ++answers;
    // One Await delivers one message, so the source is awaited again after each: once from init
    // and 299 times from here.
    if (n->text.starts_with("source ") && ++fromSource < kRounds) next = {Await(source)};
    // Ticks, answers and source messages finish in no fixed order, so this is tested on each note
    // and holds only when the last of the three is complete.
    if (ticks >= kRounds && answers == 2 * (kRounds - 1) && fromSource == kRounds) return Quit();
    return Batch(std::move(next));
  };
  // Declared after the source, so it is destroyed first: its destructor requests a stop and joins,
  // even when an assertion leaves the test early.
  std::jthread producer([&](std::stop_token st) {
    for (int i = 0; i < kRounds && !st.stop_requested(); ++i) {
      source->post(i);
      if (i % 8 == 0) std::this_thread::sleep_for(1ms);  // now the loop waits, now messages are queued
    }
  });
  Options o = opts();
  o.workers = kWorkers;
  Program p(m, o);
  auto fut = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "the loop hangs";
  ASSERT_TRUE(fut.get().has_value());
  const Stats st = p.GetStats();
  EXPECT_EQ(answers, 2 * (kRounds - 1));
  // Ticks and awaits have counters of their own, so only the 598 commands that ran on workers are
  // counted here.
  EXPECT_EQ(st.commands, 2u * (kRounds - 1));
  EXPECT_EQ(st.ticks, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(st.awaited, static_cast<std::uint64_t>(kRounds));
  EXPECT_LE(st.threadsStarted, kWorkers);
  EXPECT_GE(st.threadsStarted, 1u);
  EXPECT_LE(commandThreads.size(), kWorkers) << "a thread per command";
  EXPECT_FALSE(commandThreads.contains(loopThread));
  EXPECT_EQ(tickThreads, std::set<long>{loopThread}) << "ticks fire on the loop's thread";
  // The source's messages came in the order posted.
  std::vector<std::string> got;
  for (const auto& l : m.log) {
    if (l.starts_with("note source ")) got.push_back(l);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "note source " + std::to_string(i));
}

// What a command hands to the loop before it answers reaches Update before the answer, whether
// it went through Post or through a source the loop awaits.
TEST_F(PipeProgram, WhatACommandHandsOverFirstArrivesFirst) {
  constexpr int kRounds = 200;
  for (const bool viaPost : {true, false}) {
    SCOPED_TRACE(viaPost ? "Post" : "source");
    auto source = std::make_shared<NumberSource>();
    // The commands need the Program, which in turn needs the finished model. They capture this
    // pointer by reference, and it is set before Run can start any of them.
    Program* program = nullptr;
    Recorder m;
    int round = 0;
    auto command = [&](int i) {
      // The number is copied because the parameter is gone by the time a worker runs the command;
      // the rest outlives the loop and is captured by reference.
      return Cmd([&, i]() -> Msg {
        if (viaPost) {
          program->Post(NoteMsg{"before " + std::to_string(i)});
        } else {
          source->post(i);
        }
        return NoteMsg{"answer " + std::to_string(i)};
      });
    };
    // The source is awaited before the first command starts.
    m.init = [&] { return Batch({viaPost ? Cmd{} : Await(source), command(0)}); };
    m.onMsg = [&](const Msg& msg) -> Cmd {
      const auto* n = msg.As<NoteMsg>();
      if (n == nullptr) return {};
      if (n->text.starts_with("source ")) return Await(source);
      if (!n->text.starts_with("answer ")) return {};
      // The next command starts only on the answer of the previous one, so one is in flight at a
      // time and the log has to alternate: before 0, answer 0, before 1, and so on.
      if (++round == kRounds) return Quit();
      return command(round);
    };
    Program p(m, opts());
    program = &p;
    auto fut = std::async(std::launch::async, [&] { return p.Run(); });
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "the loop hangs";
    ASSERT_TRUE(fut.get().has_value());
    std::vector<std::string> want;
    for (int i = 0; i < kRounds; ++i) {
      want.push_back(viaPost ? "note before " + std::to_string(i) : "note source " + std::to_string(i));
      want.push_back("note answer " + std::to_string(i));
    }
    // Compared unsorted, since the order is what is tested; only the leading window size is
    // skipped.
    EXPECT_EQ(std::vector<std::string>(m.log.begin() + 1, m.log.end()), want);
  }
}

// With every worker busy, a command waits for one and then runs; when the loop ends, one blocked
// in a sleep is stopped and one still queued is never started.
TEST_F(PipeProgram, CommandsBeyondTheWorkersWaitForOne) {
  std::atomic<bool> sleeperStarted{false};
  std::atomic<bool> sleeperStopped{false};
  std::atomic<bool> queuedRan{false};
  std::set<long> threads;
  Recorder m;
  auto answer = [&](int i) {
    return Cmd([&, i]() -> Msg {
      threads.insert(osThreadId());  // one worker: never two at once
      // The first command is the slowest, so the others queue up behind it. With a second worker
      // they would overtake it and the order of the notes would change.
      std::this_thread::sleep_for(i == 0 ? 30ms : 1ms);
      return NoteMsg{std::to_string(i)};
    });
  };
  m.init = [&] { return Batch({answer(0), answer(1), answer(2), answer(3)}); };
  // Quits once the sleeper has started.
  auto quitLater = [&] {
    return Tick(5ms, [&](Clock::time_point) -> Msg {
      // Quitting before the sleeper has begun would leave nothing to interrupt, so the tick
      // reports "not yet" and onMsg sets it again, every 5 ms until the flag is up.
      if (sleeperStarted) return QuitMsg{};
      return NoteMsg{"not yet"};
    });
  };
  m.onMsg = [&](const Msg& msg) -> Cmd {
    const auto* n = msg.As<NoteMsg>();
    if (n != nullptr && n->text == "not yet") return quitLater();
    if (n == nullptr || n->text != "3") return {};
    // Sent once the last of the four answers is in: the sleeper takes the only worker, the second
    // command is stuck behind it, and the tick still fires because it needs no worker.
    return Batch({
        [&]() -> Msg {
          sleeperStarted = true;
          sleeperStopped = !Sleep(std::chrono::hours(1));
          return {};
        },
        [&]() -> Msg {
          queuedRan = true;
          return {};
        },
        quitLater(),
    });
  };
  Options o = opts();
  o.workers = 1;
  Program p(m, o);
  auto fut = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "the loop hangs";
  ASSERT_TRUE(fut.get().has_value());
  std::vector<std::string> answers;
  for (const auto& l : m.log) {
    // How many "not yet" notes there are depends on timing, so they are left out along with the
    // window size.
    if (l != "note not yet" && l.starts_with("note ")) answers.push_back(l);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"note 0", "note 1", "note 2", "note 3"}))
      << "queued commands run in the order started";
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(p.GetStats().threadsStarted, 1u);
  EXPECT_TRUE(sleeperStopped.load());
  EXPECT_FALSE(queuedRan.load());
}

TEST_F(PipeProgram, LoneEscAfterTheDelayAndEndOfInput) {
  Recorder m;
  m.onMsg = [](const Msg& msg) -> Cmd {
    if (auto* k = msg.As<KeyMsg>(); k && k->key == "esc") return Quit();
    return {};
  };
  // The write end stays open, so more bytes could follow and make this a sequence; it becomes a
  // key only once the delay has passed.
  type("\x1b");
  Program p(m, opts());
  ASSERT_TRUE(p.Run().has_value());
  EXPECT_EQ(m.log.back(), "key esc");

  // An ESC followed by the end of input is resolved at once; the loop keeps running after it.
  Recorder m2;
  m2.onMsg = m.onMsg;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  ::close(fds[1]);
  Options o = opts();
  o.input = term::TermHandle::FromNative(fds[0]);
  // Far longer than any test run, so the key can arrive only if the end of input resolves it
  // without waiting.
  o.escDelay = std::chrono::hours(1);
  Program p2(m2, o);
  ASSERT_TRUE(p2.Run().has_value());
  EXPECT_EQ(m2.log.back(), "key esc");
  ::close(fds[0]);
}

TEST_F(PipeProgram, FailingCommandEndsTheLoopWithAnError) {
  Recorder m;
  // Thrown while the command runs, not in init. The exception has to be carried over to the loop
  // and come back as Run's error.
  m.init = []() -> Cmd { return []() -> Msg { throw std::runtime_error("boom"); }; };
  Program p(m, opts());
  auto r = p.Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "command failed: boom");
  EXPECT_FALSE(p.Run().has_value()) << "a Program runs once";
}

// On a pseudo-terminal: raw mode while running, and the settings, screen modes and cursor come
// back however the loop ends.
TEST(PtyProgram, TerminalIsRestoredOnEveryExit) {
  enum class End { Quit, Sigterm, Sighup, UpdateThrows };
  for (End end : {End::Quit, End::Sigterm, End::Sighup, End::UpdateThrows}) {
    SCOPED_TRACE(static_cast<int>(end));
    int master = -1, slave = -1;
    winsize ws{};
    // Differs from the pipe tests' fallback of 40x10, so "size 50x12" in the log shows that the
    // size was read from the terminal.
    ws.ws_col = 50;
    ws.ws_row = 12;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    auto drain = std::make_unique<Drain>(master);

    Recorder m;
    m.onMsg = [end](const Msg& msg) -> Cmd {
      if (auto* k = msg.As<KeyMsg>()) {
        // With ISIG off, byte 3 typed on the master arrives as this key instead of raising SIGINT.
        if (k->key == "ctrl+c") return Quit();
        if (k->key == "x" && end == End::UpdateThrows) throw std::runtime_error("bad update");
      }
      return {};
    };
    Options o;
    o.input = term::TermHandle::FromNative(slave);
    o.output = term::TermHandle::FromNative(slave);
    o.altScreen = true;
    o.mouseCellMotion = true;
    Program p(m, o);
    auto fut = std::async(std::launch::async, [&] { return p.Run(); });
    // Waits up to 2.5 seconds (500 times 5 ms) for the first message. The settings are read and
    // the signals sent only after that; a SIGTERM sent before the loop handles it would end the
    // test process itself.
    for (int i = 0; i < 500 && !m.started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(m.started.load());
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode while running";

    switch (end) {
      case End::Quit: ASSERT_EQ(::write(master, "\x03", 1), 1); break;
      case End::Sigterm: ::kill(::getpid(), SIGTERM); break;
      case End::Sighup: ::kill(::getpid(), SIGHUP); break;
      case End::UpdateThrows: ASSERT_EQ(::write(master, "x", 1), 1); break;
    }
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto r = fut.get();
    // Only a quit counts as success; signals and exceptions come back as errors that name the
    // cause.
    switch (end) {
      case End::Quit: EXPECT_TRUE(r.has_value()); break;
      case End::Sigterm: EXPECT_EQ(r.error(), "terminated by SIGTERM"); break;
      case End::Sighup: EXPECT_EQ(r.error(), "terminated by SIGHUP"); break;
      case End::UpdateThrows: EXPECT_EQ(r.error(), "event loop failed: bad update"); break;
    }
    EXPECT_EQ(m.log.front(), "size 50x12");

    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc));
    // The signal handlers are ours no longer.
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);

    ::close(slave);
    drain.reset();  // the master reads to the end once the slave is closed
    ::close(master);
  }
}

// Recurses without end; each frame keeps a buffer the compiler cannot drop.
int overflowStack(int depth) {
  volatile char frame[512];
  frame[depth % 512] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack ends first
  // Using the buffer after the call keeps this from being a tail call, which could reuse one frame
  // and never fill the stack.
  return overflowStack(depth + 1) + frame[(depth + 1) % 512];
}

// A process that ends abnormally while the loop runs (a fatal signal, a stack overflow, an
// uncaught exception) still leaves the alternate screen and gives the terminal back its settings,
// and still ends by the signal it would have ended by.
TEST(PtyProgram, TerminalIsRestoredWhenTheProcessCrashes) {
  enum class Crash { Segv, StackOverflow, Terminate };
  for (Crash crash : {Crash::Segv, Crash::StackOverflow, Crash::Terminate}) {
    SCOPED_TRACE(static_cast<int>(crash));
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 50;
    ws.ws_row = 12;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // The crash happens in a child, so the parent survives to inspect the terminal. The reader
    // thread is started only after the fork, as a fork copies just the calling thread.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(master);
      Recorder m;
      m.onMsg = [crash](const Msg& msg) -> Cmd {
        // The window size is the first message, so the crash comes while the loop is running and
        // the terminal is already switched over.
        if (msg.Is<WindowSizeMsg>()) {
          switch (crash) {
            case Crash::Segv: ::raise(SIGSEGV); break;
            // The exit code depends on the result, so the recursion cannot be dropped as unused.
            // Codes 3, 4 and 5 would appear in the parent's failure message if the child exited
            // normally.
            case Crash::StackOverflow: std::_Exit(overflowStack(0) == 7 ? 3 : 4);
            case Crash::Terminate: std::terminate();
          }
        }
        return {};
      };
      Options o;
      o.input = term::TermHandle::FromNative(slave);
      o.output = term::TermHandle::FromNative(slave);
      o.altScreen = true;
      o.mouseCellMotion = true;
      Program p(m, o);
      (void)p.Run();
      std::_Exit(5);  // not reached: the loop crashes on its first message
    }
    // Started before waitpid, or a child blocked on a full terminal buffer would never end.
    auto drain = std::make_unique<Drain>(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), crash == Crash::Terminate ? SIGABRT : SIGSEGV);

    termios after{};
    // The parent has kept its own slave open, so the settings can still be read after the child is
    // gone.
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(slave);
    // The parent held the last open slave. With it closed the reader reaches its end and this
    // returns.
    const std::string out = drain->Finish();
    drain.reset();
    ::close(master);
    // The later searches start here, so the sequences that undo the modes must come after the
    // alternate screen was entered.
    const auto on = out.find("\x1b[?1049h");
    ASSERT_NE(on, std::string::npos);
    EXPECT_NE(out.find("\x1b[?1049l", on), std::string::npos) << "left the alternate screen";
    EXPECT_NE(out.find("\x1b[?1002l", on), std::string::npos) << "mouse reporting off";
  }
}

TEST(PtyProgram, ResizeSendsANewWindowSize) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 12;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  auto drain = std::make_unique<Drain>(master);
  Recorder m;
  m.onMsg = [](const Msg& msg) -> Cmd {
    if (auto* w = msg.As<WindowSizeMsg>(); w && w->width == 90) return Quit();
    return {};
  };
  Options o;
  o.input = term::TermHandle::FromNative(slave);
  o.output = term::TermHandle::FromNative(slave);
  Program p(m, o);
  auto fut = std::async(std::launch::async, [&] { return p.Run(); });
  // A resize before the first message would make 90x30 the initial size, and the log would lack
  // its 50x12 entry.
  for (int i = 0; i < 500 && !m.started; ++i) std::this_thread::sleep_for(5ms);
  ws.ws_col = 90;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  ::kill(::getpid(), SIGWINCH);  // the kernel signals the terminal's own process group, not us
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(fut.get().has_value());
  EXPECT_EQ(m.log, (std::vector<std::string>{"size 50x12", "size 90x30"}));
  ::close(slave);
  drain.reset();
  ::close(master);
}

}  // namespace
}  // namespace term
