// The event loop: model, update, view.
//
// Program runs a Model. It sends a WindowSizeMsg first, runs the command from Init, and then hands
// every message — keys and mouse from the input, results of commands, messages posted by other
// threads, a new WindowSizeMsg after each resize — to Update, one at a time, on the thread that
// called Run. Update returns the next command.
//
// Everything that reaches the loop from another thread comes through one channel: a queue the
// loop empties each time round, in arrival order — what Post hands over, a command's answer, the
// wake of an awaited Source. Commands start no thread of their own (see msg.h): batches, ticks,
// Quit and awaits are kept by the loop itself, the loop's wait ending at the next tick's deadline;
// a plain command runs on a pool of reused worker threads (at most Options::workers; past that a
// command waits for the next worker free). A source's message is handled at its wake's place in
// the queue, so what a command hands to a source while it is awaited reaches Update before the
// command's answer. What the loop answers itself (Quit, a source that has a message already when
// it is awaited) joins the queue at that moment, behind what it holds: a source that is never
// empty (a flood of reports) still leaves the loop time to draw and to read keys.
//
// View is not called after every message: the loop marks the screen dirty and a frame ticker
// (at most Options::fps frames a second) calls View once and draws the lines that changed, so a
// flood of messages costs one frame per tick, not one per message.
//
// Run returns when a QuitMsg arrives (from Quit(), the Quit command or a posted QuitMsg), when the
// process gets SIGTERM, SIGHUP, SIGINT or SIGQUIT (as an error naming the signal), or when
// something fails. In every case the terminal is restored first (settings, alternate screen, mouse
// reporting, cursor); then every command still running is asked to stop (see msg.h) and the
// workers are joined; ticks and awaits not yet due are dropped. No thread outlives Run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "term/handle.h"
#include "term/msg.h"

namespace term {

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct Options {
  bool altScreen = false;        // draw on the alternate screen
  bool mouseCellMotion = false;  // SGR mouse reports: presses, releases, wheel, motion with a button held
  TermHandle input = TermHandle::StdIn();
  TermHandle output = TermHandle::StdOut();
  // Size to report when neither end is a terminal (tests, pipes).
  WindowSizeMsg fallbackSize{80, 24};
  int fps = 60;
  std::chrono::milliseconds escDelay{50};
  // Handle SIGWINCH and the termination signals. Only one running loop per process can.
  bool catchSignals = true;
  bool hideCursor = true;
  // The most worker threads for commands that may block (network requests).
  std::size_t workers = 8;
};

struct Stats {
  std::uint64_t messages = 0;        // messages handed to Update
  std::uint64_t frames = 0;          // frames written
  std::uint64_t commands = 0;        // commands run on a worker
  std::uint64_t ticks = 0;           // ticks that fired
  std::uint64_t awaited = 0;         // messages taken from awaited sources
  std::uint64_t threadsStarted = 0;  // worker threads started (the loop starts no other)
};

class Tty;
class Renderer;
class InputDecoder;
class WorkerPool;

class Program {
 public:
  explicit Program(Model& model, Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until quit; the error text on failure. A Program runs once.
  std::expected<void, std::string> Run();

  // From any thread but the loop's own: queues a message and waits until the loop has taken it.
  // Returns false when the loop has ended (or ends before taking it). A message posted before Run
  // starts waits for it. Calling it from Update or View would wait forever: return a command
  // instead.
  bool Post(Msg msg);
  // From any thread: ends the loop (like posting a QuitMsg, without waiting).
  void Quit();

  // Counts so far; exact once Run has returned.
  Stats GetStats() const;

 private:
  struct Channel;

  void startCmd(Cmd cmd);
  void runOnWorker(Cmd cmd);
  // Asks an awaited source; its message, or nullopt when it has none yet (the wake is kept) or
  // has ended.
  std::optional<Msg> poll(std::shared_ptr<Source> source, std::uint64_t id);
  void handle(Msg& msg, bool& quit);
  std::expected<void, std::string> loop();
  std::optional<std::string> drawFrame();

  Model& model_;
  Options opts_;
  std::unique_ptr<Tty> tty_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<InputDecoder> decoder_;
  std::shared_ptr<Channel> chan_;  // shared with the wakes handed to sources, which may outlive us
  std::unique_ptr<WorkerPool> pool_;
  std::atomic<bool> quitRequested_{false};
  bool started_ = false;  // under the channel's lock

  // Touched only by the loop thread.
  std::multimap<Clock::time_point, std::function<Msg(Clock::time_point)>> timers_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Source>> awaiting_;  // by wake id
  std::uint64_t lastAwaitId_ = 0;
  WindowSizeMsg size_{};
  bool dirty_ = true;
  Clock::time_point lastFrame_{};
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> awaited_{0};
};

}  // namespace term
