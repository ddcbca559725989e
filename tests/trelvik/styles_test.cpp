#include "trelvik/styles.h"

#include <gtest/gtest.h>

#include "term/text.h"

namespace trelvik {
namespace {

class StylesTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorEnabled(true); }
};

TEST_F(StylesTest, StatusAndHintDrawAlikeInItalicGrey) {
  const std::string s = statusStyle.Render("Reading…");
  EXPECT_EQ(s, hintStyle.Render("Reading…"));
  EXPECT_NE(s.find("38;5;244"), std::string::npos) << s;
  EXPECT_TRUE(statusStyle.GetItalic());
  EXPECT_FALSE(statusStyle.GetBold());
  // Two names, one look: the error style is not the same.
  EXPECT_NE(s, errorStyle.Render("Reading…"));
}

TEST_F(StylesTest, PaneWithSizeCountsPaddingButNotBorder) {
  const std::string pane = treePaneStyle.Width(40).Height(10).Render("abc");
  const auto lines = term::SplitLines(pane);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(term::Width(pane), 42);
  const std::string top = term::StripAnsi(lines[0]);
  EXPECT_EQ(top.substr(0, 3), "╭");
  const std::string first = term::StripAnsi(lines[1]);
  EXPECT_EQ(first.substr(0, std::string("│ abc").size()), "│ abc");  // one column of padding
  EXPECT_EQ(term::StripAnsi(lines[11]).substr(0, 3), "╰");
}

TEST_F(StylesTest, BoxUsesDoubleBorderAndWiderPadding) {
  const auto lines = term::SplitLines(term::StripAnsi(boxStyle.Render("x")));
  // Border, one padding line, the text, one padding line, border.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "╔═════╗");
  EXPECT_EQ(lines[2], "║  x  ║");
}

TEST(PaneSizes, WidthsAndRows) {
  struct Case {
    int width, height;
    bool active;
    int reports;
    int tree, detail, rows;
  } cases[] = {
      {100, 40, false, 0, 40, 56, 32},
      {50, 40, false, 0, 24, 26, 32},
      {0, 0, false, 0, 24, 24, 1},  // before the first size event
      {100, 40, true, 8, 40, 56, 24},
      {100, 40, false, 8, 40, 56, 32},  // reports only count while a transfer set is active
      {100, 7, false, 0, 40, 56, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " active=" << c.active);
    EXPECT_EQ(treePaneWidth(c.width), c.tree);
    EXPECT_EQ(detailPaneWidth(c.width), c.detail);
    EXPECT_EQ(paneRows(c.height, c.active, c.reports), c.rows);
  }
  // With the detail pane above its minimum both panes and their borders fill the terminal.
  EXPECT_EQ(treePaneWidth(100) + 2 + detailPaneWidth(100) + 2, 100);
}

}  // namespace
}  // namespace trelvik
