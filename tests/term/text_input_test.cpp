/*
 * Feeds named key presses to a one-line text input and compares its value, cursor position and
 * rendered view. A test makes its own inputs, focuses them where keys should count, and hands a
 * script to keys(), which sends one KeyMsg per name to Update. State carries over between calls on
 * the same input, so the scrolling steps depend on their order.
 */
#include "term/text_input.h"

#include <gtest/gtest.h>

#include <sstream>

#include "term/text.h"

namespace term {
namespace {

// Feeds keys written as space-separated names; "␣" stands for the space bar.
void keys(TextInput& in, const std::string& names) {
  std::istringstream is(names);
  std::string k;
  while (is >> k) {
    // The stream splits at whitespace, so a literal space would never come out as a name.
    if (k == "␣") k = " ";
    in.Update(KeyMsg{k});
  }
}

TEST(TextInput, EditingKeys) {
  struct C {
    const char* keys;
    const char* value;
    int pos;
  } cases[] = {
      {"", "hello world", 11},
      {"ctrl+w", "hello ", 6},
      {"ctrl+w ctrl+w", "", 0},
      {"ctrl+u", "", 0},
      {"left left left left left ctrl+k", "hello ", 6},
      {"left left left left left ctrl+u", "world", 0},
      {"home delete", "ello world", 0},
      {"ctrl+a right backspace", "ello world", 0},
      {"home backspace", "hello world", 0},
      {"delete", "hello world", 11},
      {"left X", "hello worlXd", 11},
      {"home ctrl+e !", "hello world!", 12},
      {"home right right ␣", "he llo world", 3},
      {"up down pgup tab alt+x ctrl+c f1", "hello world", 11},
      {"日", "hello world日", 12},
  };
  for (const auto& c : cases) {
    TextInput in;
    in.Focus();
    in.SetValue("hello world");
    keys(in, c.keys);
    EXPECT_EQ(in.Value(), c.value) << c.keys;
    // Positions count characters, not bytes or cells: "日" takes three bytes and two cells but
    // moves the cursor from 11 to 12.
    EXPECT_EQ(in.Position(), c.pos) << c.keys;
  }
}

TEST(TextInput, CharacterLimit) {
  TextInput in;
  in.charLimit = 3;
  in.Focus();
  keys(in, "a b c d");
  EXPECT_EQ(in.Value(), "abc");
  // The limit also cuts text set by code, and it counts characters: the three kept here take nine
  // bytes in UTF-8.
  in.SetValue("日本語です");
  EXPECT_EQ(in.Value(), "日本語");
}

TEST(TextInput, OnlyAFocusedInputTakesKeysAndShowsACursor) {
  TextInput in;
  in.SetValue("ab");
  keys(in, "x");
  EXPECT_EQ(in.Value(), "ab");
  EXPECT_EQ(in.View(), "> ab");
  in.Focus();
  keys(in, "left");
  EXPECT_EQ(in.View(), "> a\x1b[7mb\x1b[0m");
  keys(in, "end");
  EXPECT_EQ(in.View(), "> ab\x1b[7m \x1b[0m");
  in.Blur();
  keys(in, "y");
  EXPECT_EQ(in.Value(), "ab");
}

TEST(TextInput, PlaceholderWhenEmpty) {
  const bool saved = ColorEnabled();
  SetColorEnabled(true);
  TextInput in;
  in.prompt = "";
  in.placeholder = "filter…";
  EXPECT_EQ(in.View(), "\x1b[38;5;240mfilter…\x1b[0m");
  in.Focus();
  EXPECT_EQ(in.View(), "\x1b[7mf\x1b[0m\x1b[38;5;240milter…\x1b[0m");
  in.width = 10;
  EXPECT_EQ(StripAnsi(in.View()), "filter…   ");
  // The switch outlives this test. The checks above are EXPECTs, so a failed one still reaches
  // this line.
  SetColorEnabled(saved);
}

// With a width, the view scrolls to keep the cursor (one cell, a blank at the end) in sight.
TEST(TextInput, HorizontalScrolling) {
  TextInput in;
  in.width = 5;
  in.Focus();
  struct Step {
    const char* keys;
    const char* shown;  // prompt and the visible cells, escapes stripped
  } steps[] = {
      {"a b c", "> abc  "},
      {"d e f g h", "> efgh "},
      {"home", "> abcde"},
      {"right right right right right", "> bcdef"},
      {"end", "> efgh "},
      {"backspace backspace backspace", "> bcde "},
      {"ctrl+u", ">      "},
      {"日 本 語", "> 本語 "},
      {"home", "> 日本 "},
  };
  // One input runs through all steps. With "日本語" the text and cursor need seven cells, so "日"
  // scrolls out; after home, "語" would need a sixth cell, so a blank fills the fifth.
  for (const auto& s : steps) {
    keys(in, s.keys);
    EXPECT_EQ(StripAnsi(in.View()), s.shown) << s.keys;
    EXPECT_LE(Width(in.View()), 2 + 5) << s.keys;
  }
}

}  // namespace
}  // namespace term
