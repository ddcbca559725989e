// Frames drawn as console cells must show what a VT terminal shows for the same bytes.
#include "term/console_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/renderer.h"
#include "term/text.h"

namespace term {
namespace {

// One row as text: trailing blanks dropped, the second cell of a wide character skipped.
std::string rowText(const ConsoleScreen& s, int y) {
  std::string out;
  for (int x = 0; x < s.Width(); ++x) {
    const ConsoleCell& c = s.At(x, y);
    if (c.attributes & kConsoleTrailing) continue;
    out += EncodeRune(c.unit);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> rows(const ConsoleScreen& s) {
  std::vector<std::string> out;
  for (int y = 0; y < s.Height(); ++y) out.push_back(rowText(s, y));
  return out;
}

TEST(ConsoleScreen, DrawsTextAndCursorMovesAsATerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;  // separate writes
    std::vector<std::string> want;   // the 6x3 screen
    int cursorX, cursorY;
  };
  const std::vector<Case> cases = {
      // A full line leaves the cursor waiting at its end: erasing there erases nothing and
      // CR LF starts the next line (wine's own console lost the line or shifted the next one).
      {"full lines with erase and CR LF", {"abcdef\x1b[0m\x1b[K\r\nghijkl\x1b[0m\x1b[K\r\nz"}, {"abcdef", "ghijkl", "z"}, 1, 2},
      {"home and overwrite", {"one\r\ntwo\x1b[Hxy"}, {"xye", "two", ""}, 2, 0},
      {"up, right and erase to the end", {"abcdef\r\nabcdef\x1b[1A\r\x1b[2C\x1b[K"}, {"ab", "abcdef", ""}, 2, 0},
      {"erase below, position with row and column", {"aaaaaa\r\nbbbbbb\r\ncccccc\x1b[2;3H\x1b[J"}, {"aaaaaa", "bb", ""}, 2, 1},
      {"erase the whole line", {"abc\x1b[2K"}, {"", "", ""}, 3, 0},
      {"a line feed at the bottom scrolls", {"1\r\n2\r\n3\r\n4"}, {"2", "3", "4"}, 1, 2},
      {"text past the end wraps", {"abcdefgh"}, {"abcdef", "gh", ""}, 2, 1},
      {"a sequence cut between writes", {"ab\x1b[", "1;5Hc"}, {"ab  c", "", ""}, 5, 0},
      {"a character cut between writes", {"\xe2\x94", "\x82" "x"}, {"│x", "", ""}, 2, 0},
      {"a wide character takes two cells", {"a中b"}, {"a中b", "", ""}, 4, 0},
      {"titles and unknown sequences draw nothing", {"\x1b]0;title\x07" "a\x1b[5nb\x1b" "7c"}, {"abc", "", ""}, 3, 0},
  };
  for (const auto& c : cases) {
    ConsoleScreen s(6, 3);
    for (const auto& f : c.feeds) s.Feed(f);
    EXPECT_EQ(rows(s), c.want) << c.name;
    EXPECT_EQ(s.CursorX(), c.cursorX) << c.name;
    EXPECT_EQ(s.CursorY(), c.cursorY) << c.name;
  }
}

TEST(ConsoleScreen, ColoursAndAttributesBecomeConsoleAttributes) {
  struct Case {
    const char* name;
    std::string sgr;
    std::uint16_t want;  // of the character drawn after it
  };
  const std::vector<Case> cases = {
      {"default", "", 0x07},
      {"ANSI red on blue", "\x1b[31;44m", 0x04 | 0x10},
      {"bright green", "\x1b[92m", 0x0A},
      {"bold brightens the default", "\x1b[1m", 0x0F},
      {"256 colours: cube red", "\x1b[38;5;196m", 0x0C},
      {"256 colours: dark grey background", "\x1b[48;5;236m", 0x07},
      {"256 colours: light grey", "\x1b[38;5;250m", 0x07},
      {"direct colour", "\x1b[38;2;0;0;255m", 0x09},
      {"reverse swaps", "\x1b[33;7m", 0x60},
      {"underline", "\x1b[4m", 0x07 | kConsoleUnderscore},
      {"reset after colours", "\x1b[31;1;7m\x1b[0m", 0x07},
      {"default foreground again", "\x1b[31m\x1b[39m", 0x07},
  };
  for (const auto& c : cases) {
    ConsoleScreen s(4, 1);
    s.Feed(c.sgr + "x");
    EXPECT_EQ(s.At(0, 0).attributes, c.want) << c.name;
  }
}

TEST(ConsoleScreen, RendererFramesComeOutAsTheView) {
  // Frames of the renderer, full-width lines and a shrinking view included, on a 10x4 screen.
  const std::vector<std::vector<std::string>> views = {
      {"\x1b[38;5;39m╭────────╮\x1b[0m", "│ tree   │", "╰────────╯", "\x1b[7mhint bar!!\x1b[0m"},
      {"\x1b[38;5;39m╭────────╮\x1b[0m", "│ tree 2 │", "", "short"},
      {"x"},
  };
  Renderer r(true);
  ConsoleScreen s(10, 4);
  s.Feed("\x1b[?1049h\x1b[?25l");
  for (const auto& v : views) {
    s.Feed(r.Frame(JoinLines(v), 10, 4));
    std::vector<std::string> want;
    for (const auto& l : v) want.push_back(StripAnsi(l));
    want.resize(4);
    EXPECT_EQ(rows(s), want);
  }
  EXPECT_FALSE(s.CursorVisible());
}

TEST(ConsoleScreen, LeavingTheAlternateScreenPutsTheShellBack) {
  ConsoleScreen s(5, 2);
  s.Load(0, {{u'$', 0x07}, {u' ', 0x07}, {u'l', 0x0A}, {u's', 0x0A}});
  s.SetCursor(4, 0);
  EXPECT_FALSE(s.TakeChanged()) << "a loaded screen is what the console shows already";

  s.Feed("\x1b[?1049h\x1b[H\x1b[31mframe\x1b[2;1Hline");
  EXPECT_EQ(rows(s), (std::vector<std::string>{"frame", "line"}));
  s.TakeChanged();
  s.Feed("\x1b[?1049l");
  EXPECT_EQ(rows(s), (std::vector<std::string>{"$ ls", ""}));
  EXPECT_EQ(s.At(2, 0).attributes, 0x0A);
  EXPECT_EQ(s.CursorX(), 4);
  EXPECT_EQ(s.CursorY(), 0);
  const auto changed = s.TakeChanged();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::pair<int, int>{0, 1}));
}

TEST(ConsoleScreen, ReportsOnlyTheRowsThatChanged) {
  ConsoleScreen s(4, 5);
  s.Feed("\x1b[2;1Hab\x1b[4;1H\x1b[K");
  EXPECT_EQ(s.TakeChanged(), (std::pair<int, int>{1, 3}));
  EXPECT_FALSE(s.TakeChanged());
  s.Feed("\x1b[H\x1b[?25l");  // moves and modes change no cell
  EXPECT_FALSE(s.TakeChanged());
  s.Resize(6, 5);
  EXPECT_EQ(s.TakeChanged(), (std::pair<int, int>{0, 4}));
  EXPECT_EQ(rowText(s, 1), "ab");
}

}  // namespace
}  // namespace term
