/*
 * Runs a model's event loop on the thread that calls Run and draws its view to a terminal. Each
 * round of loop() handles the messages it produced itself, then those from the channel, then the
 * ticks that are due, draws a frame if one is owed, and blocks in Tty::Wait. handle() passes
 * messages to the model, and startCmd() turns the returned command into a timer, an awaited
 * source, a queued message or a worker job. Run closes the channel before it stops the pool, so
 * late answers are dropped.
 */
#include "term/program.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cleanup.h"
#include "term/input.h"
#include "term/renderer.h"
#include "term/tty.h"
#include "term/workers.h"

namespace term {

namespace {

constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
constexpr std::string_view kCursorHide = "\x1b[?25l";
constexpr std::string_view kCursorShow = "\x1b[?25h";
// Cell-motion tracking (1002) with SGR coordinates (1006).
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";

// The wake of an awaited source, through the channel: the loop asks the source again.
struct awakeMsg {
  std::uint64_t id = 0;
};

}  // namespace

// The one way into the loop from other threads.
struct Program::Channel {
  std::mutex mu;
  std::condition_variable takenCv;
  std::vector<Msg> queue;
  std::uint64_t postedSeq = 0;  // sequence number of the last message queued by Post
  std::uint64_t takenSeq = 0;   // every posted message up to this number has been taken
  bool ended = false;
  bool waiting = false;  // the loop is in (or about to enter) Tty::Wait
  Tty* tty = nullptr;    // cleared when the Program goes
  std::optional<std::string> commandError;

  // Needs mu held. Clearing waiting here means a burst of pushes during one wait wakes the
  // terminal once.
  void wakeLocked() {
    // Only a loop that is (about to be) blocked in Wait needs the wake-up byte; one that is busy
    // looks at the queue before it waits again.
    if (waiting && tty != nullptr) {
      waiting = false;
      tty->Wake();
    }
  }
  // Queues without waiting (a command's answer, a source's wake).
  void push(Msg msg) {
    if (msg.Empty()) return;
    std::lock_guard lock(mu);
    if (ended) return;
    queue.push_back(std::move(msg));
    wakeLocked();
  }
  void fail(std::string text) {
    std::lock_guard lock(mu);
    if (!commandError) commandError = std::move(text);
    wakeLocked();
  }
};

Program::Program(Model& model, Options options)
    : model_(model),
      opts_(options),
      tty_(std::make_unique<Tty>(options.input, options.output)),
      renderer_(std::make_unique<Renderer>(options.altScreen)),
      decoder_(std::make_unique<InputDecoder>(options.escDelay)),
      chan_(std::make_shared<Channel>()),
      pool_(std::make_unique<WorkerPool>(options.workers)) {
  chan_->tty = tty_.get();
}

Program::~Program() {
  {
    // A wake or a worker's job may still hold the channel, so the Tty pointer is cleared under the
    // lock before the Tty goes.
    std::lock_guard lock(chan_->mu);
    chan_->ended = true;
    chan_->tty = nullptr;
  }
  chan_->takenCv.notify_all();
  pool_->Stop();
}

bool Program::Post(Msg msg) {
  Channel& c = *chan_;
  std::unique_lock lock(c.mu);
  if (c.ended) return false;
  c.queue.push_back(std::move(msg));
  // Numbers let one swap release several posters: with 5 and 6 queued, the loop sets takenSeq to 6
  // and both waits end. Taken means removed from the queue; Update may not have seen the message
  // yet.
  const std::uint64_t seq = ++c.postedSeq;
  c.wakeLocked();
  c.takenCv.wait(lock, [&] { return c.takenSeq >= seq || c.ended; });
  return c.takenSeq >= seq;
}

void Program::Quit() {
  quitRequested_.store(true);
  tty_->Wake();
}

Stats Program::GetStats() const {
  Stats s;
  s.messages = messages_.load();
  s.frames = frames_.load();
  s.commands = pool_->JobsRun();
  s.ticks = ticks_.load();
  s.awaited = awaited_.load();
  s.threadsStarted = pool_->ThreadsStarted();
  return s;
}

void Program::startCmd(Cmd cmd) {
  if (!cmd) return;
  // target<> matches the exact stored type, so one of these commands wrapped in a lambda runs on a
  // worker instead.
  if (auto* b = cmd.target<detail::BatchCmd>()) {
    for (auto& c : b->cmds) startCmd(std::move(c));
    return;
  }
  if (auto* t = cmd.target<detail::TickCmd>()) {
    // A multimap keeps equal keys in insertion order, which decides the order of ticks with one
    // deadline. A tick without a function is dropped.
    if (t->fn) timers_.emplace(Clock::now() + t->delay, std::move(t->fn));
    return;
  }
  if (cmd.target<detail::QuitCmd>() != nullptr) {
    // Queued and not acted on at once, so messages already in the channel are still handled first.
    chan_->push(QuitMsg{});
    return;
  }
  if (auto* a = cmd.target<detail::AwaitCmd>()) {
    // A source that has a message at once has it queued behind what the channel holds, so that
    // one that is never empty (a flood of reports) still leaves the loop time to draw and to
    // read keys between its messages.
    if (auto m = poll(std::move(a->source), ++lastAwaitId_)) chan_->push(std::move(*m));
    return;
  }
  runOnWorker(std::move(cmd));
}

void Program::runOnWorker(Cmd cmd) {
  pool_->Submit([chan = chan_, cmd = std::move(cmd)] {
    try {
      chan->push(cmd());
    } catch (const std::exception& e) {
      chan->fail(std::string("command failed: ") + e.what());
    } catch (...) {
      chan->fail("command failed");
    }
  });
}

std::optional<Msg> Program::poll(std::shared_ptr<Source> source, std::uint64_t id) {
  std::weak_ptr<Channel> chan = chan_;
  std::optional<Msg> got = source->Poll([chan, id] {
    if (auto c = chan.lock()) c->push(awakeMsg{id});
  });
  if (!got) {
    // No wake is lost if it fires before this line: it only queues an awakeMsg, which this thread
    // handles after the source is stored.
    awaiting_.insert_or_assign(id, std::move(source));
    return std::nullopt;
  }
  awaiting_.erase(id);
  if (got->Empty()) return std::nullopt;  // the source has ended
  awaited_.fetch_add(1, std::memory_order_relaxed);
  return got;
}

void Program::handle(Msg& msg, bool& quit) {
  if (msg.Empty()) return;
  if (msg.Is<QuitMsg>()) {
    quit = true;
    return;
  }
  if (auto* b = msg.As<BatchMsg>()) {
    for (auto& c : b->cmds) startCmd(std::move(c));
    return;
  }
  if (const auto* w = msg.As<awakeMsg>()) {
    // Handled here, at the wake's place in the channel. A wake for an await that has answered
    // already is stale.
    auto it = awaiting_.find(w->id);
    if (it == awaiting_.end()) return;
    // poll gets its own shared_ptr because it may erase the entry. An await that still has no
    // message is stored again under the same id.
    if (auto m = poll(it->second, w->id)) handle(*m, quit);
    return;
  }
  messages_.fetch_add(1, std::memory_order_relaxed);
  Cmd next = model_.Update(msg);
  dirty_ = true;
  startCmd(std::move(next));
}

std::optional<std::string> Program::drawFrame() {
  const std::string view = model_.View();
  const std::string out = renderer_->Frame(view, size_.width, size_.height);
  dirty_ = false;
  lastFrame_ = Clock::now();
  if (out.empty()) return std::nullopt;
  frames_.fetch_add(1, std::memory_order_relaxed);
  return tty_->Write(out);
}

std::expected<void, std::string> Program::Run() {
  {
    std::lock_guard lock(chan_->mu);
    if (started_) return std::unexpected(std::string("the event loop has already run"));
    started_ = true;
  }
  auto result = loop();
  {
    std::lock_guard lock(chan_->mu);
    // Closing the channel first makes push drop the answers of commands that finish while the pool
    // stops, and a Post still waiting returns false.
    chan_->ended = true;
    chan_->queue.clear();
  }
  chan_->takenCv.notify_all();
  pool_->Stop();
  timers_.clear();
  awaiting_.clear();
  if (!result) return result;
  std::lock_guard lock(chan_->mu);
  if (chan_->commandError) return std::unexpected(*chan_->commandError);
  return {};
}

std::expected<void, std::string> Program::loop() {
  if (auto err = tty_->Start(opts_.catchSignals)) return std::unexpected(*err);

  bool screenSet = false;
  // Created only after Start succeeds; the returns below pass through it. screenSet is raised
  // before the first write, so a write that fails halfway is undone too.
  core::Cleanup restore([&] {
    if (screenSet) {
      std::string off = renderer_->Finish();
      off += "\x1b[0m";
      if (opts_.mouseCellMotion) off += kMouseOff;
      if (opts_.hideCursor) off += kCursorShow;
      if (opts_.altScreen) off += kAltScreenOff;
      (void)tty_->Write(off);
    }
    tty_->Restore();
  });

  std::string on;
  if (opts_.altScreen) on += kAltScreenOn;
  if (opts_.hideCursor) on += kCursorHide;
  if (opts_.mouseCellMotion) on += kMouseOn;
  screenSet = true;
  {
    std::string off = "\x1b[0m";
    if (opts_.mouseCellMotion) off += kMouseOff;
    if (opts_.hideCursor) off += kCursorShow;
    if (opts_.altScreen) off += kAltScreenOff;
    tty_->SetCrashReset(off);
  }
  if (auto err = tty_->Write(on)) return std::unexpected(*err);

  size_ = tty_->Size().value_or(opts_.fallbackSize);
  const auto frameInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / std::max(1, opts_.fps);

  try {
    bool quit = false;
    bool inputOpen = true;
    std::vector<Msg> local;
    std::vector<Msg> batch;
    std::vector<InputEvent> events;
    // Local messages are handled before the channel's, so Update sees the size before anything the
    // Init command produces.
    local.emplace_back(size_);
    startCmd(model_.Init());
    char buf[4096];

    while (true) {
      for (auto& m : local) {
        handle(m, quit);
        if (quit) break;
      }
      local.clear();
      if (quit || quitRequested_.load()) break;

      {
        std::lock_guard lock(chan_->mu);
        // Takes the whole queue in one swap. What handlers push from here on waits for the next
        // round, so input and drawing get their turn.
        batch.swap(chan_->queue);
        chan_->takenSeq = chan_->postedSeq;
        if (chan_->commandError) break;
      }
      chan_->takenCv.notify_all();
      for (auto& m : batch) {
        handle(m, quit);
        if (quit) break;
      }
      batch.clear();
      if (quit || quitRequested_.load()) break;

      // The ticks that are due, earliest first (those of equal deadline in the order set).
      auto now = Clock::now();
      // now stays fixed during the pass, so a tick that arms another with a positive delay cannot
      // keep this loop running.
      while (!quit && !timers_.empty() && timers_.begin()->first <= now) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        ticks_.fetch_add(1, std::memory_order_relaxed);
        Msg m;
        try {
          m = fn(now);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("command failed: ") + e.what());
        }
        handle(m, quit);
      }
      if (quit || quitRequested_.load()) break;

      if (dirty_ && now - lastFrame_ >= frameInterval) {
        if (auto err = drawFrame()) return std::unexpected(*err);
      }

      // The wait ends at the nearest of the decoder's deadline, the next frame and the next tick:
      // a frame due in 10 ms wins over a tick in 200. With none of them there is no timeout.
      std::optional<Clock::time_point> wakeAt = decoder_->Deadline();
      if (dirty_) {
        const auto due = lastFrame_ + frameInterval;
        wakeAt = wakeAt ? std::min(*wakeAt, due) : due;
      }
      if (!timers_.empty()) {
        const auto due = timers_.begin()->first;
        wakeAt = wakeAt ? std::min(*wakeAt, due) : due;
      }
      std::optional<std::chrono::nanoseconds> timeout;
      if (wakeAt) timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - Clock::now());

      {
        std::lock_guard lock(chan_->mu);
        // Checking the queue and raising waiting under one lock leaves no gap: a message pushed
        // earlier gives a zero timeout, one pushed later finds waiting set and wakes the terminal.
        if (!chan_->queue.empty() || chan_->commandError) timeout = std::chrono::nanoseconds(0);
        chan_->waiting = true;
      }
      Tty::Events ev;
      auto waitErr = tty_->Wait(timeout, inputOpen, ev);
      {
        std::lock_guard lock(chan_->mu);
        chan_->waiting = false;
      }
      if (waitErr) return std::unexpected(*waitErr);
      if (ev.terminate) return std::unexpected("terminated by " + Tty::SignalName(ev.terminate));
      now = Clock::now();
      if (ev.resized) {
        // The size message enters local before the decoded input, so Update knows the new size
        // before it gets keys read in the same round.
        if (auto sz = tty_->Size(); sz && *sz != size_) {
          size_ = *sz;
          renderer_->Invalidate();
          local.emplace_back(size_);
        }
      }
      events.clear();
      if (ev.input) {
        size_t got = 0;
        if (auto err = tty_->Read(buf, sizeof buf, got)) return std::unexpected(*err);
        // Zero bytes closes input for later waits, while commands and ticks go on; size_t(-1)
        // feeds nothing to the decoder and leaves input open.
        if (got == 0) {
          inputOpen = false;
          decoder_->Expire(now, events, true);
        } else if (got != static_cast<size_t>(-1)) {
          decoder_->Feed(std::string_view(buf, got), now, events);
        }
      }
      decoder_->Expire(now, events);
      for (auto& e : events) {
        std::visit([&](auto& v) { local.emplace_back(std::move(v)); }, e);
      }
    }
    // A break can come before the frame interval is over, so the last state is drawn here. Error
    // returns skip this.
    if (dirty_) {
      if (auto err = drawFrame()) return std::unexpected(*err);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("event loop failed: ") + e.what());
  }
  return {};
}

}  // namespace term
