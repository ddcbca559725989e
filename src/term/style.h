// Text styles and block layout.
//
// A Style is an immutable value: every setter returns a modified copy, so styles can be defined
// once and shared. Render applies its steps in one fixed order:
//   1. tabs become four spaces, carriage returns are dropped;
//   2. with a width, the text is word-wrapped to the width minus the horizontal padding;
//   3. lines are padded with spaces to a common width (the width minus padding when one is set);
//   4. colours and attributes are applied to every line (padding included), and re-applied
//      after any reset inside the text, so pre-styled pieces nest inside a styled line;
//   5. padding is added around the block;
//   6. with a height, blank lines are added at the bottom until the block (padding included) has
//      that many lines; a height never cuts text;
//   7. the border is drawn around everything.
// So a style with width W and height H and a border occupies W + 2 columns and H + 2 lines
// (unless the text needs more lines). Colours are indexes into the 256-colour palette.
//
// When the environment variable NO_COLOR is set to a non-empty value, colours are left out;
// bold, italic and the other attributes, and borders, are kept. SetColorEnabled overrides it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term {

enum class BorderKind { None, Normal, Rounded, Double, Thick };

class Style {
 public:
  Style() = default;

  Style Foreground(int colour) const;
  Style Background(int colour) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  // CSS order: one value for all sides, (vertical, horizontal), or (top, right, bottom, left).
  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;
  Style Border(BorderKind kind) const;
  Style Border(BorderKind kind, int colour) const;
  Style BorderForeground(int colour) const;
  // Width counts the padding but not the border; 0 means "as wide as the text".
  Style Width(int cells) const;
  // Height counts the padding but not the border; 0 means "as tall as the text".
  Style Height(int lines) const;

  std::optional<int> GetForeground() const { return fg_; }
  std::optional<int> GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  bool GetItalic() const { return italic_; }
  BorderKind GetBorder() const { return border_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  // Cells the border and padding add around the text, across and down (lipgloss's frame sizes).
  int GetHorizontalFrameSize() const { return padLeft_ + padRight_ + (border_ == BorderKind::None ? 0 : 2); }
  int GetVerticalFrameSize() const { return padTop_ + padBottom_ + (border_ == BorderKind::None ? 0 : 2); }
  // Cells the border alone adds (Width and Height count the padding but not the border).
  int GetHorizontalBorderSize() const { return border_ == BorderKind::None ? 0 : 2; }
  int GetVerticalBorderSize() const { return border_ == BorderKind::None ? 0 : 2; }

  std::string Render(std::string_view text) const;
  // Appends Render(text) to `out`.
  void RenderTo(std::string& out, std::string_view text) const;

  // The escape sequence that switches this style's colours and attributes on ("" when the style
  // has none, or only colours while colour is disabled).
  std::string Sgr() const;

  bool operator==(const Style&) const = default;

 private:
  void appendSgr(std::string& out) const;
  // No width, height, padding or border: rendering only paints the text.
  bool inlineOnly() const;
  // Appends the text rendered without a box; the caller has checked it is one line.
  void paint(std::string& out, std::string_view text) const;

  std::optional<int> fg_, bg_, borderFg_;
  bool bold_ = false, italic_ = false, faint_ = false, underline_ = false, reverse_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  BorderKind border_ = BorderKind::None;
  int width_ = 0, height_ = 0;
};

// Whether colours are emitted. Starts as "NO_COLOR is unset or empty".
bool ColorEnabled();
void SetColorEnabled(bool on);

// Blocks side by side, aligned at the top; each block keeps its own width, shorter blocks are
// filled with blank lines.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
// Blocks stacked, aligned at the left; every line is padded with spaces to the widest line.
std::string JoinVertical(const std::vector<std::string>& blocks);
// The block centred in a width × height area whose other cells are spaces, painted with the
// background colour when one is given. A block that does not fit in either direction is returned
// unchanged.
std::string Place(int width, int height, std::string_view block,
                  std::optional<int> background = std::nullopt);

}  // namespace term
