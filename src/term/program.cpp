#include "term/program.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/cleanup.h"
#include "term/input.h"
#include "term/renderer.h"
#include "term/tty.h"

namespace term {

namespace {

constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
constexpr std::string_view kCursorHide = "\x1b[?25l";
constexpr std::string_view kCursorShow = "\x1b[?25h";
// Cell-motion tracking (1002) with SGR coordinates (1006).
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";

}  // namespace

Program::Program(Model& model, Options options)
    : model_(model),
      opts_(options),
      tty_(std::make_unique<Tty>(options.input, options.output)),
      renderer_(std::make_unique<Renderer>(options.altScreen)),
      decoder_(std::make_unique<InputDecoder>(options.escDelay)) {}

Program::~Program() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  takenCv_.notify_all();
  reapCommands(true);
}

bool Program::Post(Msg msg) {
  std::unique_lock lock(mu_);
  if (ended_) return false;
  queue_.push_back(std::move(msg));
  const std::uint64_t seq = ++postedSeq_;
  wakeLocked();
  takenCv_.wait(lock, [&] { return takenSeq_ >= seq || ended_; });
  return takenSeq_ >= seq;
}

void Program::deliver(Msg msg) {
  if (msg.Empty()) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  queue_.push_back(std::move(msg));
  wakeLocked();
}

void Program::wakeLocked() {
  // Only a loop that is (about to be) blocked in Wait needs the wake-up byte; one that is busy
  // looks at the queue before it waits again.
  if (waiting_) {
    waiting_ = false;
    tty_->Wake();
  }
}

void Program::Quit() {
  quitRequested_.store(true);
  tty_->Wake();
}

Stats Program::GetStats() const { return Stats{messages_.load(), frames_.load()}; }

void Program::startCmd(Cmd cmd) {
  if (!cmd) return;
  Runner& r = runners_.emplace_back();
  r.thread = std::jthread([this, &r, cmd = std::move(cmd)](std::stop_token st) {
    detail::SetCurrentStopToken(&st);
    try {
      deliver(cmd());
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (!commandError_) commandError_ = std::string("command failed: ") + e.what();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!commandError_) commandError_ = "command failed";
    }
    detail::SetCurrentStopToken(nullptr);
    r.done.store(true);
    std::lock_guard lock(mu_);
    if (commandError_) wakeLocked();
  });
}

void Program::reapCommands(bool all) {
  if (all) {
    for (auto& r : runners_) r.thread.request_stop();
    for (auto& r : runners_) {
      if (r.thread.joinable()) r.thread.join();
    }
    runners_.clear();
    return;
  }
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> Program::handle(Msg& msg, bool& quit) {
  if (msg.Empty()) return std::nullopt;
  if (msg.Is<QuitMsg>()) {
    quit = true;
    return std::nullopt;
  }
  if (auto* b = msg.As<BatchMsg>()) {
    for (auto& c : b->cmds) startCmd(std::move(c));
    return std::nullopt;
  }
  messages_.fetch_add(1, std::memory_order_relaxed);
  Cmd next = model_.Update(msg);
  dirty_ = true;
  startCmd(std::move(next));
  return std::nullopt;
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
    std::lock_guard lock(mu_);
    if (started_) return std::unexpected(std::string("the event loop has already run"));
    started_ = true;
  }
  auto result = loop();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
  }
  takenCv_.notify_all();
  reapCommands(true);
  if (!result) return result;
  std::lock_guard lock(mu_);
  if (commandError_) return std::unexpected(*commandError_);
  return {};
}

std::expected<void, std::string> Program::loop() {
  if (auto err = tty_->Start(opts_.catchSignals)) return std::unexpected(*err);

  bool screenSet = false;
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
    local.emplace_back(size_);
    startCmd(model_.Init());
    char buf[4096];

    while (true) {
      for (auto& m : local) {
        if (auto err = handle(m, quit)) return std::unexpected(*err);
        if (quit) break;
      }
      local.clear();
      if (quit || quitRequested_.load()) break;

      {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
        takenSeq_ = postedSeq_;
        if (commandError_) break;
      }
      takenCv_.notify_all();
      for (auto& m : batch) {
        if (auto err = handle(m, quit)) return std::unexpected(*err);
        if (quit) break;
      }
      batch.clear();
      if (quit || quitRequested_.load()) break;
      reapCommands(false);

      auto now = Clock::now();
      if (dirty_ && now - lastFrame_ >= frameInterval) {
        if (auto err = drawFrame()) return std::unexpected(*err);
      }

      std::optional<Clock::time_point> wakeAt = decoder_->Deadline();
      if (dirty_) {
        const auto due = lastFrame_ + frameInterval;
        wakeAt = wakeAt ? std::min(*wakeAt, due) : due;
      }
      std::optional<std::chrono::nanoseconds> timeout;
      if (wakeAt) timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - Clock::now());

      {
        std::lock_guard lock(mu_);
        if (!queue_.empty() || commandError_) timeout = std::chrono::nanoseconds(0);
        waiting_ = true;
      }
      Tty::Events ev;
      auto waitErr = tty_->Wait(timeout, inputOpen, ev);
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
      }
      if (waitErr) return std::unexpected(*waitErr);
      if (ev.terminate) return std::unexpected("terminated by " + Tty::SignalName(ev.terminate));
      now = Clock::now();
      if (ev.resized) {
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
    if (dirty_) {
      if (auto err = drawFrame()) return std::unexpected(*err);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("event loop failed: ") + e.what());
  }
  return {};
}

}  // namespace term
