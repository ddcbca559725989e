// The event loop: model, update, view.
//
// Program runs a Model. It sends a WindowSizeMsg first, runs the command from Init, and then hands
// every message — keys and mouse from the input, results of commands, messages posted by other
// threads, a new WindowSizeMsg after each resize — to Update, one at a time, on the thread that
// called Run. Update returns the next command, which runs on its own background thread.
//
// View is not called after every message: the loop marks the screen dirty and a frame ticker
// (at most Options::fps frames a second) calls View once and draws the lines that changed, so a
// flood of messages costs one frame per tick, not one per message.
//
// Run returns when a QuitMsg arrives (from Quit(), the Quit command or a posted QuitMsg), when the
// process gets SIGTERM, SIGHUP, SIGINT or SIGQUIT (as an error naming the signal), or when
// something fails. In every case the terminal is restored first (settings, alternate screen, mouse
// reporting, cursor); then every command still running is asked to stop (see msg.h) and joined.
// No thread outlives Run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
};

struct Stats {
  std::uint64_t messages = 0;  // messages handed to Update
  std::uint64_t frames = 0;    // frames written
};

class Tty;
class Renderer;
class InputDecoder;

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
  struct Runner {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void startCmd(Cmd cmd);
  void reapCommands(bool all);
  void deliver(Msg msg);  // from command threads: queue without waiting
  void wakeLocked();      // with mu_ held
  std::expected<void, std::string> loop();
  std::optional<std::string> handle(Msg& msg, bool& quit);
  std::optional<std::string> drawFrame();

  Model& model_;
  Options opts_;
  std::unique_ptr<Tty> tty_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<InputDecoder> decoder_;

  std::mutex mu_;
  std::condition_variable takenCv_;
  std::vector<Msg> queue_;
  std::uint64_t postedSeq_ = 0;  // sequence number of the last message queued by Post
  std::uint64_t takenSeq_ = 0;   // every posted message up to this number has been taken
  bool ended_ = false;
  bool waiting_ = false;  // the loop is in (or about to enter) Tty::Wait
  bool started_ = false;
  std::atomic<bool> quitRequested_{false};
  std::optional<std::string> commandError_;

  std::list<Runner> runners_;  // touched only by the loop thread
  WindowSizeMsg size_{};
  bool dirty_ = true;
  Clock::time_point lastFrame_{};
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace term
