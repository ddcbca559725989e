// Drives the term_demo program in tmux: keys and a mouse click reach Update, the screen shows
// what the model says, and after quitting the terminal settings are what they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TmuxDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    const char* build = std::getenv("TRELVIK_BUILD_DIR");
    demo_ = fs::path(build ? build : ".") / "term_demo";
    ASSERT_TRUE(fs::exists(demo_)) << demo_;
    char tmpl[] = "/tmp/term-tmux-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = "term-test-" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (!socket_.empty()) run(tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string tmux(const std::string& args) const { return "tmux -L " + socket_ + " -f /dev/null " + args; }
  std::string screen() const { return run(tmux("capture-pane -p -t demo")); }
  void keys(const std::string& args) const { run(tmux("send-keys -t demo " + args)); }
  // Polls the screen until it shows `text` (bounded, only to avoid hanging).
  bool waitFor(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path demo_;
  fs::path dir_;
  std::string socket_;
};

TEST_F(TmuxDemo, KeysMouseScreenAndRestoredSettings) {
  // The shell records the terminal settings before and after the program, then lingers so the
  // pane stays readable.
  const fs::path script = dir_ / "run.sh";
  {
    std::ofstream s(script);
    s << "stty -g > " << dir_ / "before" << "\n"
      << demo_ << "\n"
      << "echo $? > " << dir_ / "rc.tmp" << "\n"
      << "stty -g > " << dir_ / "after" << "\n"
      << "mv " << dir_ / "rc.tmp" << " " << dir_ / "rc" << "\n"
      << "sleep 60\n";
  }
  run(tmux("new-session -d -x 90 -y 24 -s demo \"sh " + script.string() + "\""));
  ASSERT_TRUE(waitFor("term demo")) << screen();
  EXPECT_TRUE(waitFor("size:       90x24")) << screen();

  keys("x");
  EXPECT_TRUE(waitFor("last key:   x")) << screen();
  keys("Up");
  EXPECT_TRUE(waitFor("last key:   up")) << screen();
  keys("PageDown");
  EXPECT_TRUE(waitFor("last key:   pgdown")) << screen();
  keys("C-a");
  EXPECT_TRUE(waitFor("last key:   ctrl+a")) << screen();

  // A left click at column 5, line 3 (SGR report, one-based), as the terminal would send it.
  keys("-H 1b 5b 3c 30 3b 35 3b 33 4d");
  EXPECT_TRUE(waitFor("last mouse: left press at 4,2")) << screen();
  keys("-H 1b 5b 3c 36 35 3b 31 3b 31 4d");
  EXPECT_TRUE(waitFor("last mouse: wheel down press at 0,0")) << screen();

  // Into the input, type, out again.
  keys("Tab");
  keys("-l 'héllo wörld'");
  keys("BSpace");
  EXPECT_TRUE(waitFor("input value: héllo wörl")) << screen();
  keys("Tab");
  keys("q");
  for (int i = 0; i < 200 && !fs::exists(dir_ / "rc"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir_ / "rc")) << "the demo did not quit\n" << screen();
  EXPECT_EQ(slurp(dir_ / "rc"), "0\n");
  const std::string before = slurp(dir_ / "before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(slurp(dir_ / "after"), before);
  // The alternate screen is gone: the demo's box is no longer on the screen.
  EXPECT_EQ(screen().find("term demo"), std::string::npos) << screen();
}

}  // namespace
