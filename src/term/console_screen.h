// A console host that keeps its own screen buffer and understands only part of the VT language
// (wine's console, drawing into a Unix terminal) garbles whole frames written as VT output:
// its cursor does not follow escape sequences, and colours it does not know end up as cells.
// There the program draws cells instead. ConsoleScreen reads the renderer's VT output — text,
// CR/LF, cursor moves, erasing, SGR colours and attributes, the alternate screen and the
// cursor's visibility — into a grid of cells with console attributes, and says which rows
// changed. It does no I/O and needs nothing from Windows: attributes are the console's plain
// numbers (foreground in bits 0-3, background in bits 4-7: blue 1, green 2, red 4, bright 8).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace term {

struct ConsoleCell {
  char16_t unit = u' ';
  std::uint16_t attributes = 0x07;
  bool operator==(const ConsoleCell&) const = default;
};

// Marks the two cells of a wide character (COMMON_LVB_LEADING_BYTE / TRAILING_BYTE).
inline constexpr std::uint16_t kConsoleLeading = 0x0100, kConsoleTrailing = 0x0200;
inline constexpr std::uint16_t kConsoleUnderscore = 0x8000;

// The console colour (0-15) nearest to a colour of the 256-colour palette.
int ConsoleColor(int index);

class ConsoleScreen {
 public:
  ConsoleScreen(int width, int height);

  // A new window size: what fits stays, the cursor is kept inside.
  void Resize(int width, int height);
  // Sets the cells of one row from what the console shows (a row shorter than the width is
  // padded with blanks), without marking it changed.
  void Load(int row, const std::vector<ConsoleCell>& cells);
  void SetCursor(int x, int y);

  // Interprets output bytes; an escape sequence or a character cut at the end waits for the
  // next call.
  void Feed(std::string_view bytes);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const ConsoleCell& At(int x, int y) const { return cells_[static_cast<size_t>(y * width_ + x)]; }
  int CursorX() const { return std::min(x_, width_ - 1); }
  int CursorY() const { return y_; }
  bool CursorVisible() const { return cursorVisible_; }

  // The first and last row changed since the last call, if any.
  std::optional<std::pair<int, int>> TakeChanged();

 private:
  struct Saved {
    std::vector<ConsoleCell> cells;
    int width = 0, height = 0, x = 0, y = 0;
  };

  void sequence(std::string_view seq);
  void sgr(const std::vector<int>& params);
  void put(char32_t cp);
  void lineFeed();
  void erase(int y, int from, int to);
  void touch(int y);
  void touchAll() { touch(0), touch(height_ - 1); }
  std::uint16_t attributes() const;

  int width_, height_;
  std::vector<ConsoleCell> cells_;
  int x_ = 0, y_ = 0;  // x_ == width_: the line is full and the next character wraps
  bool cursorVisible_ = true;
  int fg_ = -1, bg_ = -1;  // -1: the console's default
  bool bold_ = false, underline_ = false, reverse_ = false;
  std::optional<Saved> main_;  // the normal screen while the alternate one is shown
  int changedFirst_ = -1, changedLast_ = -1;
  std::string partial_;
};

}  // namespace term
