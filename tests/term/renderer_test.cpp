/*
 * Tests the renderer in two ways: by searching single frames for the lines they should or should
 * not contain, and by replaying frames on a simulated terminal and comparing its screen with the
 * view. The simulated screen keeps its cells and cursor from frame to frame, so an update that
 * relies on a wrong idea of what is displayed shows up as a mismatch. Both sides of the comparison
 * drop trailing blanks, so erased and unwritten cells count as equal.
 */
#include "term/renderer.h"

#include <gtest/gtest.h>

#include <random>

#include "term/text.h"

namespace term {
namespace {

// A small terminal: enough of the control sequences the renderer emits to replay its output and
// read the screen back. Cells hold characters; attributes are ignored.
class VirtualScreen {
 public:
  VirtualScreen(int w, int h) : w_(w), h_(h), cells_(static_cast<size_t>(h), std::vector<std::string>(static_cast<size_t>(w), " ")) {}

  void Apply(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\x1b') {
        const size_t n = AnsiSequenceLength(s.substr(i));
        ASSERT_GT(n, 0u) << "unfinished sequence";
        control(s.substr(i, n));
        i += n;
      } else if (c == '\r') {
        x_ = 0;
        ++i;
      } else if (c == '\n') {
        // A newline moves down and keeps the column; only a carriage return goes back to the left
        // edge. On the last row the top line is lost instead, which the count records.
        if (y_ + 1 < h_) {
          ++y_;
        } else {
          ++scrolled_;
          cells_.erase(cells_.begin());
          cells_.emplace_back(static_cast<size_t>(w_), " ");
        }
        ++i;
      } else {
        char32_t cp = 0;
        const int n = DecodeRune(s.substr(i), cp);
        const int cw = RuneWidth(cp);
        // Wrapping is not simulated. On 12 columns a wide character at column 10 ends exactly at
        // the edge and passes; at column 11 it would fail.
        ASSERT_LE(x_ + cw, w_) << "a line ran past the right edge";
        cells_[static_cast<size_t>(y_)][static_cast<size_t>(x_)] = std::string(s.substr(i, static_cast<size_t>(n)));
        // The other cells of a wide character hold empty strings, so joining the row gives the
        // character once and no extra space.
        for (int k = 1; k < cw; ++k) cells_[static_cast<size_t>(y_)][static_cast<size_t>(x_ + k)] = "";
        x_ += cw;
        i += static_cast<size_t>(n);
      }
    }
  }

  std::string Text() const {
    std::vector<std::string> lines;
    for (const auto& row : cells_) {
      std::string l;
      for (const auto& c : row) l += c;
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return JoinLines(lines);
  }
  int Scrolled() const { return scrolled_; }

 private:
  void control(std::string_view seq) {
    if (seq.size() < 3 || seq[1] != '[') return;
    const char fin = seq.back();
    const std::string params(seq.substr(2, seq.size() - 3));
    // A missing count means one, as in a plain cursor-up. For "\x1b[2K" the parameters are "2" and
    // the final byte is K.
    const int n = params.empty() ? 1 : std::atoi(params.c_str());
    auto clearRow = [&](int y, int from) {
      for (int x = from; x < w_; ++x) cells_[static_cast<size_t>(y)][static_cast<size_t>(x)] = " ";
    };
    switch (fin) {
      case 'H': x_ = 0; y_ = 0; break;
      case 'A': y_ = std::max(0, y_ - n); break;
      case 'K':
        // With 2 the whole row is cleared, otherwise the part from the cursor to the right edge.
        clearRow(y_, params == "2" ? 0 : x_);
        break;
      case 'J':
        clearRow(y_, x_);
        for (int y = y_ + 1; y < h_; ++y) clearRow(y, 0);
        break;
      case 'm': break;
      // Fails on anything not simulated, since skipping it could leave this screen different from
      // a real one without notice.
      default: ADD_FAILURE() << "unexpected sequence " << params << fin;
    }
  }

  int w_, h_;
  int x_ = 0, y_ = 0;
  int scrolled_ = 0;
  std::vector<std::vector<std::string>> cells_;
};

// Computes the expected screen from the view alone. Each line is cut to the width while its escape
// sequences are still in place, then stripped: at width 12, "long line here" becomes "long line
// he". Lines beyond the height are dropped from the bottom.
std::string trimmed(const std::string& view, int w, int h) {
  std::vector<std::string> lines = SplitLines(Truncate(view, w));
  if (static_cast<int>(lines.size()) > h) lines.resize(static_cast<size_t>(h));
  for (auto& l : lines) {
    l = StripAnsi(l);
    while (!l.empty() && l.back() == ' ') l.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return JoinLines(lines);
}

TEST(Renderer, RewritesOnlyChangedLines) {
  Renderer r(true);
  const std::string first = r.Frame("alpha\nbeta\ngamma", 20, 5);
  EXPECT_NE(first.find("alpha"), std::string::npos);
  EXPECT_EQ(r.Frame("alpha\nbeta\ngamma", 20, 5), "") << "an unchanged view writes nothing";
  const std::string second = r.Frame("alpha\nBETA\ngamma", 20, 5);
  EXPECT_NE(second.find("BETA"), std::string::npos);
  EXPECT_EQ(second.find("alpha"), std::string::npos);
  EXPECT_EQ(second.find("gamma"), std::string::npos);
  // A resize redraws everything.
  const std::string third = r.Frame("alpha\nBETA\ngamma", 30, 5);
  EXPECT_NE(third.find("alpha"), std::string::npos);
  EXPECT_NE(third.find("gamma"), std::string::npos);
  // View and size stay the same here, so only the invalidation can cause the redraw.
  r.Invalidate();
  EXPECT_NE(r.Frame("alpha\nBETA\ngamma", 30, 5).find("alpha"), std::string::npos);
}

// Random sequences of views, replayed on a virtual screen: after every frame the screen shows
// exactly the view (cut to the screen), and it never scrolls.
TEST(Renderer, ScreenMatchesTheViewAfterEveryFrame) {
  for (bool alt : {true, false}) {
    // The fixed seed repeats the same views on each run, so a failing frame number can be
    // reproduced.
    std::mt19937 rng(7);
    const int w = 12, h = 6;
    VirtualScreen screen(w, h);
    Renderer r(alt);
    const std::vector<std::string> words = {"a", "bb", "ccc", "\x1b[1mdd\x1b[0m", "日本", "long line here", ""};
    for (int frame = 0; frame < 300; ++frame) {
      std::string view;
      // Gives 0 to 8 lines on a screen of 6, so both empty views and views that are too tall
      // occur.
      const int lines = static_cast<int>(rng() % 9);
      for (int i = 0; i < lines; ++i) {
        if (i) view += "\n";
        view += words[rng() % words.size()];
        if (rng() % 3 == 0) view += " " + words[rng() % words.size()];
      }
      screen.Apply(r.Frame(view, w, h));
      ASSERT_EQ(screen.Text(), trimmed(view, w, h)) << "alt=" << alt << " frame " << frame;
    }
    EXPECT_EQ(screen.Scrolled(), 0);
  }
}

}  // namespace
}  // namespace term
