#include "trelvik/styles.h"

#include <algorithm>

namespace trelvik {

using term::BorderKind;
using term::Style;

namespace {
constexpr int kWhite = 231;
constexpr int kSkyBlue = 39;
constexpr int kGrey = 244;
constexpr int kRed = 196;
constexpr int kGreen = 42;
constexpr int kPaneBorder = 241;
constexpr int kOrange = 214;
// White text on it reads at 4.9:1; it stands out from a black or a white terminal alike.
constexpr int kDeepPink = 162;
constexpr int kLightBlue = 111;
constexpr int kVeryDarkGrey = 236;
}  // namespace

const Style titleStyle = Style().Foreground(kWhite).Background(kSkyBlue).Bold().Padding(0, 1);
const Style statusStyle = Style().Foreground(kGrey).Italic();
const Style errorStyle = Style().Foreground(kRed).Bold();
const Style okStyle = Style().Foreground(kGreen).Bold();
const Style hintStyle = Style().Foreground(kGrey).Italic();
const Style keyStyle = Style().Foreground(kSkyBlue).Bold();
const Style treePaneStyle = Style().Border(BorderKind::Rounded, kPaneBorder).Padding(0, 1);
const Style detailPaneStyle = Style().Border(BorderKind::Rounded, kPaneBorder).Padding(0, 1);
const Style reportsPaneStyle =
    Style().Background(kVeryDarkGrey).Border(BorderKind::Rounded, kPaneBorder).Padding(0, 1);
const Style selectedStyle = Style().Foreground(kWhite).Background(kDeepPink).Bold();
const Style dimStyle = Style().Foreground(kGrey);
const Style labelStyle = Style().Foreground(kSkyBlue).Bold();
const Style boxStyle = Style().Border(BorderKind::Double, kSkyBlue).Padding(1, 2);
const Style valueStyle = Style().Foreground(kWhite).Bold();
const Style flagsStyle = Style().Foreground(kGreen);
const Style fieldStyle = Style().Foreground(kLightBlue);
const Style markStyle = Style().Foreground(kOrange).Bold();
const Style badgeOKStyle = Style().Foreground(kGreen);
const Style badgeWarnStyle = Style().Foreground(kOrange);
const Style badgeBadStyle = Style().Foreground(kRed);
const Style filterStyle = Style().Foreground(kSkyBlue).Bold();
const Style helpBoxStyle = Style().Border(BorderKind::Rounded, kSkyBlue).Padding(1, 3);

int treePaneWidth(int width) { return std::max(width * 4 / 10, 24); }

// The panes' widths count their padding, not their border: what is left of the screen after the
// tree pane and the two borders.
int detailPaneWidth(int width) {
  const int borders = treePaneStyle.GetHorizontalBorderSize() + detailPaneStyle.GetHorizontalBorderSize();
  return std::max(width - width * 4 / 10 - borders, 24);
}

int bodyHeight(int height, bool transferSetActive, int reportLines) {
  // Header, status line and hint bar, and the reports pane with its border and one line.
  const int fixed = 3 + reportsPaneStyle.GetVerticalFrameSize() + 1;
  return height - fixed - (transferSetActive ? reportLines : 0);
}

int paneRows(int height, bool transferSetActive, int reportLines) {
  return std::max(bodyHeight(height, transferSetActive, reportLines) - treePaneStyle.GetVerticalBorderSize(), 1);
}

}  // namespace trelvik
