// Event-loop throughput: another thread posts 100 000 messages into a running loop, each post
// waiting until the loop has taken it. The loop must take them all while drawing far fewer frames
// than messages. Prints messages per second and frames drawn.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "term/program.h"
#include "term/style.h"

namespace {

struct CountMsg {
  int n;
};

class Counter : public term::Model {
 public:
  // A plain long without a lock: main reads it only after Run has returned.
  long count = 0;
  term::Cmd Init() override { return {}; }
  term::Cmd Update(const term::Msg& msg) override {
    if (msg.Is<CountMsg>()) ++count;
    return {};
  }
  std::string View() override {
    const term::Style box = term::Style().Border(term::BorderKind::Rounded, 241).Padding(0, 1).Width(40);
    return box.Render("messages taken: " + std::to_string(count));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  int in[2];
  // Nothing is written to this pipe, and its write end stays open until the end of main, so the
  // loop's input shows neither keys nor end of file.
  if (::pipe(in) != 0) return 1;
  const int out = ::open("/dev/null", O_WRONLY);
  if (out < 0) return 1;

  Counter model;
  term::Options opts;
  opts.input = term::TermHandle::FromNative(in[0]);
  opts.output = term::TermHandle::FromNative(out);
  opts.catchSignals = false;
  term::Program program(model, opts);

  int accepted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Posts while main runs the loop below. Quit is called only once the last Post has returned.
  std::jthread poster([&] {
    for (int i = 0; i < total; ++i) accepted += program.Post(CountMsg{i}) ? 1 : 0;
    program.Quit();
  });
  auto result = program.Run();
  // Must come before accepted is read: the poster thread writes that plain int without a lock.
  poster.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result) {
    std::fprintf(stderr, "term_bench: %s\n", result.error().c_str());
    return 1;
  }
  const auto stats = program.GetStats();
  std::printf("messages posted:   %d (accepted %d, taken by Update %ld)\n", total, accepted, model.count);
  std::printf("elapsed:           %.3f s\n", secs);
  std::printf("messages/s:        %.0f\n", model.count / secs);
  std::printf("frames drawn:      %llu\n", static_cast<unsigned long long>(stats.frames));
  // 100000 messages in 50 frames print 2000; with no frame drawn, 0 is printed instead of dividing
  // by zero.
  std::printf("messages per frame: %.0f\n", stats.frames ? static_cast<double>(model.count) / static_cast<double>(stats.frames) : 0.0);
  ::close(in[0]);
  ::close(in[1]);
  ::close(out);
  // Compared with total, not accepted, so a refused post fails the run too.
  return model.count == total ? 0 : 1;
}
