#include "term/style.h"

#include <gtest/gtest.h>

#include "term/text.h"

namespace term {
namespace {

// Most cases compare plain text; colour is switched off for them and back on where the escape
// sequences are the point.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ColorEnabled();
    SetColorEnabled(false);
  }
  void TearDown() override { SetColorEnabled(saved_); }
  bool saved_ = true;
};

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextWidth, CountsCellsNotBytes) {
  struct C {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"\x1b[1;38;5;196mred\x1b[0m", 3},
      {"\xC3\xA9t\xC3\xA9", 3},            // precomposed é
      {"e\xCC\x81", 1},                    // e + combining acute
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},     // two wide characters
      {"\xE2\x95\xAD\xE2\x94\x80", 2},     // box drawing is narrow
      {"ab\ncdef\ng", 4},                  // widest line
      {"\x1b]0;title\x07x", 1},            // OSC skipped
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
  EXPECT_EQ(Height("a\nb\n"), 3);
  EXPECT_EQ(Height(""), 1);
}

TEST(TextTruncate, CutsAtDisplayWidth) {
  EXPECT_EQ(Truncate("hello world", 5), "hello");
  EXPECT_EQ(Truncate("hello", 5), "hello");
  EXPECT_EQ(Truncate("hello", 4, "\xE2\x80\xA6"), "hel\xE2\x80\xA6");
  // A wide character that would straddle the edge is left out.
  EXPECT_EQ(Truncate("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5), "\xE6\x97\xA5\xE6\x9C\xAC");
  // Attributes survive and are closed.
  EXPECT_EQ(Truncate("\x1b[1mhello\x1b[0m", 3), "\x1b[1mhel\x1b[0m\x1b[0m");
  EXPECT_EQ(Truncate("abc\nabcdef", 4), "abc\nabcd");
  // Past the cut only escape sequences are kept, whole, so later resets still apply.
  EXPECT_EQ(Truncate("ab\x1b[1mcd\x1b[0mef", 3, "\xE2\x80\xA6"), "ab\x1b[1m\x1b[0m\xE2\x80\xA6\x1b[0m");
  EXPECT_EQ(Truncate("abcd\x1b]0;t\x1b\\ef", 2), "ab\x1b]0;t\x1b\\");
  EXPECT_EQ(Truncate("abcd\x1b[1", 2), "ab\x1b[1");  // an unfinished sequence swallows the rest
  // Invalid octets count one cell each, as Width counts them.
  EXPECT_EQ(Truncate("a\xff\xff" "b", 3, "~"), "a\xff~");
  EXPECT_EQ(Truncate("a\xff\xff", 3, "~"), "a\xff\xff");
}

TEST(TextWrap, BreaksAtSpacesAndInsideLongWords) {
  EXPECT_EQ(Wrap("the quick brown fox", 9), "the quick\nbrown fox");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(Wrap("  indented words here", 10), "  indented\nwords here");
  EXPECT_EQ(Wrap("short", 10), "short");
  // Wide characters never straddle a break.
  EXPECT_EQ(Wrap("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5), "\xE6\x97\xA5\xE6\x9C\xAC\n\xE8\xAA\x9E");
  // Attributes active at a break are closed and reopened.
  EXPECT_EQ(Wrap("\x1b[1maaa bbb\x1b[0m", 3), "\x1b[1maaa\x1b[0m\n\x1b[1mbbb\x1b[0m");
}

TEST_F(StyleTest, TreePaneAtWidth40Height10) {
  const Style pane = Style().Border(BorderKind::Rounded, 241).Padding(0, 1);
  const std::string out = pane.Width(40).Height(10).Render("Root\n  child");
  EXPECT_EQ(Width(out), 42);
  EXPECT_EQ(Height(out), 12);
  std::string want = "╭" + rep("─", 40) + "╮\n";
  want += "│ Root" + std::string(35, ' ') + "│\n";
  want += "│   child" + std::string(32, ' ') + "│\n";
  for (int i = 0; i < 8; ++i) want += "│" + std::string(40, ' ') + "│\n";
  want += "╰" + rep("─", 40) + "╯";
  EXPECT_EQ(out, want);
}

TEST_F(StyleTest, DoubleBoxWithPadding) {
  const std::string out = Style().Border(BorderKind::Double, 39).Padding(1, 2).Render("Hi\nthere");
  EXPECT_EQ(out,
            "╔═════════╗\n"
            "║         ║\n"
            "║  Hi     ║\n"
            "║  there  ║\n"
            "║         ║\n"
            "╚═════════╝");
}

TEST_F(StyleTest, WrapsInsideAPaneAndGrowsPastItsHeight) {
  const std::string out = Style().Border(BorderKind::Rounded).Padding(0, 1).Width(12).Height(2).Render(
      "the quick brown fox jumps");
  EXPECT_EQ(out,
            "╭────────────╮\n"
            "│ the quick  │\n"
            "│ brown fox  │\n"
            "│ jumps      │\n"
            "╰────────────╯");
}

TEST_F(StyleTest, WideCharactersInABox) {
  const std::string out = Style().Border(BorderKind::Rounded).Width(5).Render("日本語");
  EXPECT_EQ(out,
            "╭─────╮\n"
            "│日本 │\n"
            "│語   │\n"
            "╰─────╯");
}

TEST_F(StyleTest, ColoursAndAttributes) {
  const Style title = Style().Foreground(231).Background(39).Bold().Padding(0, 1);
  // Without colour, attributes stay.
  EXPECT_EQ(title.Render("ab"), "\x1b[1m ab \x1b[0m");
  EXPECT_EQ(Style().Foreground(244).Render("x"), "x");
  EXPECT_EQ(Style().Border(BorderKind::Rounded, 241).Render("x"), "╭─╮\n│x│\n╰─╯");

  SetColorEnabled(true);
  EXPECT_EQ(title.Render("ab"), "\x1b[1m\x1b[38;5;231m\x1b[48;5;39m ab \x1b[0m");
  EXPECT_EQ(Style().Foreground(244).Italic().Render("x"), "\x1b[3m\x1b[38;5;244mx\x1b[0m");
  std::string out = "> ";
  Style().Foreground(244).Italic().RenderTo(out, "x\ty");
  EXPECT_EQ(out, "> \x1b[3m\x1b[38;5;244mx    y\x1b[0m");
  EXPECT_EQ(Style().Border(BorderKind::Rounded, 241).Render("x"),
            "\x1b[38;5;241m╭─╮\x1b[0m\n"
            "\x1b[38;5;241m│\x1b[0mx\x1b[38;5;241m│\x1b[0m\n"
            "\x1b[38;5;241m╰─╯\x1b[0m");
  // A styled piece inside a styled line: the outer style comes back after the inner reset.
  const std::string inner = Style().Bold().Render("x");
  EXPECT_EQ(Style().Italic().Render("a" + inner + "b"), "\x1b[3ma\x1b[1mx\x1b[0m\x1b[3mb\x1b[0m");
  // Each line of a multi-line text is styled on its own, padded to the common width.
  EXPECT_EQ(Style().Background(236).Render("ab\nc"), "\x1b[48;5;236mab\x1b[0m\n\x1b[48;5;236mc \x1b[0m");
}

TEST_F(StyleTest, SettersReturnCopies) {
  const Style base = Style().Bold();
  const Style wide = base.Width(10);
  EXPECT_EQ(base.GetWidth(), 0);
  EXPECT_EQ(wide.GetWidth(), 10);
  EXPECT_TRUE(wide.GetBold());
}

TEST_F(StyleTest, JoinHorizontalAlignsTops) {
  EXPECT_EQ(JoinHorizontal({"a\nbb\nc", "X\nY"}), "a X\nbbY\nc  ");
  EXPECT_EQ(JoinHorizontal({"日\nx", "|"}), "日|\nx  ");
}

TEST_F(StyleTest, JoinVerticalAlignsLefts) {
  EXPECT_EQ(JoinVertical({"ab", "c\ndef"}), "ab \nc  \ndef");
}

TEST_F(StyleTest, PlaceCentresWithBackground) {
  EXPECT_EQ(Place(7, 4, "ab\nc"),
            "       \n"
            "  ab   \n"
            "  c    \n"
            "       ");
  // Too big for the area: unchanged.
  EXPECT_EQ(Place(3, 5, "abcd"), "abcd");
  EXPECT_EQ(Place(9, 1, "a\nb"), "a\nb");

  SetColorEnabled(true);
  const std::string bg = "\x1b[48;5;235m";
  const std::string off = "\x1b[0m";
  EXPECT_EQ(Place(5, 3, "x"),
            "     \n  x  \n     ");
  EXPECT_EQ(Place(5, 3, "x", 235),
            bg + "     " + off + "\n" + bg + "  " + off + "x" + bg + "  " + off + "\n" + bg + "     " + off);
}

}  // namespace
}  // namespace term
