/*
 * Feed cuts the byte stream into text, control characters and escape sequences, carrying an
 * unfinished tail over in partial_. Text goes through put, which wraps and scrolls as needed,
 * while sequence and sgr move the cursor, erase, or change the colours that attributes() packs for
 * later cells. Changes to cells widen a single range of rows, which TakeChanged hands over and
 * clears; Load alone writes cells without recording them.
 */
#include "term/console_screen.h"

#include <algorithm>
#include <array>

#include "term/text.h"

namespace term {

namespace {

struct Rgb {
  int r, g, b;
};

// The console's sixteen colours in its own order (blue 1, green 2, red 4, bright 8).
constexpr std::array<Rgb, 16> kConsolePalette = {{
    {0, 0, 0}, {0, 0, 128}, {0, 128, 0}, {0, 128, 128}, {128, 0, 0}, {128, 0, 128}, {128, 128, 0}, {192, 192, 192},
    {128, 128, 128}, {0, 0, 255}, {0, 255, 0}, {0, 255, 255}, {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
}};

// ANSI numbers colours red 1, green 2, blue 4; the console blue 1, green 2, red 4.
int ansiToConsole(int i) { return ((i & 1) ? 4 : 0) | (i & 2) | ((i & 4) ? 1 : 0) | (i & 8); }

// Expects 0-255: sixteen base colours, then a 6x6x6 cube, then 24 greys. For 208, i is 192, so the
// cube steps are 5, 2, 0 and the result is {255, 135, 0}.
Rgb paletteRgb(int index) {
  if (index < 16) return kConsolePalette[static_cast<size_t>(ansiToConsole(index))];
  if (index < 232) {
    const int i = index - 16;
    // The cube's levels are 0, 95, 135, 175, 215 and 255; the first step is wider than the others.
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    return {level(i / 36), level((i / 6) % 6), level(i % 6)};
  }
  const int g = 8 + 10 * (index - 232);
  return {g, g, g};
}

}  // namespace

// Base colours only swap their red and blue bits. Others take the smallest squared RGB distance:
// 208 is 14400 from {255, 255, 0} and 18225 from {255, 0, 0}, so it becomes 14.
int ConsoleColor(int index) {
  index = std::clamp(index, 0, 255);
  if (index < 16) return ansiToConsole(index);
  const Rgb c = paletteRgb(index);
  int best = 0;
  long bestDistance = -1;
  for (int i = 0; i < 16; ++i) {
    const Rgb p = kConsolePalette[static_cast<size_t>(i)];
    const long d = static_cast<long>(c.r - p.r) * (c.r - p.r) + static_cast<long>(c.g - p.g) * (c.g - p.g) +
                   static_cast<long>(c.b - p.b) * (c.b - p.b);
    // The strict comparison keeps the lower index on a tie.
    if (bestDistance < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

ConsoleScreen::ConsoleScreen(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)), cells_(static_cast<size_t>(width_ * height_)) {}

void ConsoleScreen::Resize(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (width == width_ && height == height_) return;
  // At() indexes with the old width_, so the copy must be finished before cells_ and the size
  // fields change.
  std::vector<ConsoleCell> next(static_cast<size_t>(width * height));
  for (int y = 0; y < std::min(height, height_); ++y)
    for (int x = 0; x < std::min(width, width_); ++x) next[static_cast<size_t>(y * width + x)] = At(x, y);
  cells_ = std::move(next);
  width_ = width;
  height_ = height;
  // x_ may equal width_, the full-line state, but y_ must be a real row.
  x_ = std::min(x_, width_);
  y_ = std::min(y_, height_ - 1);
  touchAll();
}

void ConsoleScreen::Load(int row, const std::vector<ConsoleCell>& cells) {
  if (row < 0 || row >= height_) return;
  for (int x = 0; x < width_; ++x)
    cells_[static_cast<size_t>(row * width_ + x)] = x < static_cast<int>(cells.size()) ? cells[static_cast<size_t>(x)] : ConsoleCell{};
}

void ConsoleScreen::SetCursor(int x, int y) {
  x_ = std::clamp(x, 0, width_ - 1);
  y_ = std::clamp(y, 0, height_ - 1);
}

// Rows 2 and 9 touched give 2 to 9, so rows in between may be unchanged.
std::optional<std::pair<int, int>> ConsoleScreen::TakeChanged() {
  if (changedFirst_ < 0) return std::nullopt;
  const std::pair<int, int> r{changedFirst_, changedLast_};
  changedFirst_ = changedLast_ = -1;
  return r;
}

void ConsoleScreen::touch(int y) {
  if (changedFirst_ < 0 || y < changedFirst_) changedFirst_ = y;
  if (y > changedLast_) changedLast_ = y;
}

void ConsoleScreen::Feed(std::string_view bytes) {
  std::string joined;
  if (!partial_.empty()) {
    // bytes now views joined, which lives until Feed returns, so partial_ can be refilled below
    // without disturbing the view.
    joined = std::move(partial_) + std::string(bytes);
    partial_.clear();
    bytes = joined;
  }
  size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    const char c = rest[0];
    if (c == '\x1b') {
      const size_t n = AnsiSequenceLength(rest);
      if (n == 0) {
        // Unfinished: wait for the rest, unless it is clearly not coming.
        if (rest.size() < 256) partial_ = std::string(rest);
        // A tail of 256 bytes or more is discarded instead, which bounds partial_.
        return;
      }
      sequence(rest.substr(0, n));
      i += n;
      continue;
    }
    if (c == '\r') {
      x_ = 0;
    } else if (c == '\n') {
      lineFeed();
    } else if (c == '\b') {
      // On a full line the cursor counts as being in the last column: with width 80, x_ goes from
      // 80 to 78.
      x_ = std::max(0, std::min(x_, width_ - 1) - 1);
    } else if (c == '\t') {
      x_ = std::min(width_ - 1, (x_ / 8 + 1) * 8);
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      char32_t cp = 0;
      bool incomplete = false;
      const int n = DecodeRune(rest, cp, &incomplete);
      if (incomplete) {
        partial_ = std::string(rest);
        return;
      }
      put(cp);
      // At least one byte is consumed, so the loop advances whatever DecodeRune returns.
      i += static_cast<size_t>(std::max(1, n));
      continue;
    }
    ++i;  // other control characters draw nothing
  }
}

// Keeps the column, since CR is handled separately, but ends the full-line state. On the bottom
// row the top row is lost.
void ConsoleScreen::lineFeed() {
  if (y_ + 1 < height_) {
    ++y_;
  } else {
    // Scroll up one line.
    std::move(cells_.begin() + width_, cells_.end(), cells_.begin());
    std::fill(cells_.end() - width_, cells_.end(), ConsoleCell{});
    touchAll();
  }
  x_ = std::min(x_, width_ - 1);
}

// Bold brightens the foreground before reverse swaps the two, so the brightness moves along: bold
// red on the default background, reversed, gives 0xC0.
std::uint16_t ConsoleScreen::attributes() const {
  int fg = fg_ < 0 ? 7 : ConsoleColor(fg_);
  int bg = bg_ < 0 ? 0 : ConsoleColor(bg_);
  if (bold_ && fg_ < 8) fg |= 8;
  if (reverse_) std::swap(fg, bg);
  return static_cast<std::uint16_t>(fg | (bg << 4) | (underline_ ? kConsoleUnderscore : 0));
}

// Wrapping is delayed: a character in the last column leaves x_ at width_, and only the next one
// moves down. Filling the bottom right cell therefore does not scroll yet.
void ConsoleScreen::put(char32_t cp) {
  int w = RuneWidth(cp);
  if (w <= 0) return;  // combining marks stay out: a cell holds one character
  if (x_ + w > width_) {
    if (x_ < width_ && w == 2) {
      // No room for a wide character on this line: a blank, then the next line.
      erase(y_, x_, x_ + 1);
    }
    x_ = 0;
    lineFeed();
  }
  // A cell holds one UTF-16 unit: characters beyond it show as the replacement character.
  const char16_t unit = cp > 0xFFFF ? u'\uFFFD' : static_cast<char16_t>(cp);
  const std::uint16_t attr = attributes();
  auto& first = cells_[static_cast<size_t>(y_ * width_ + x_)];
  first = ConsoleCell{unit, static_cast<std::uint16_t>(attr | (w == 2 ? kConsoleLeading : 0))};
  // Both halves hold the same unit; the leading and trailing flags tell them apart.
  if (w == 2) cells_[static_cast<size_t>(y_ * width_ + x_ + 1)] = ConsoleCell{unit, static_cast<std::uint16_t>(attr | kConsoleTrailing)};
  touch(y_);
  x_ += w;
}

// Covers from up to but not including to. Columns are clamped, so callers may pass x_ + 1 on a
// full line, but y must be valid. The mask drops the underline from blanks.
void ConsoleScreen::erase(int y, int from, int to) {
  from = std::clamp(from, 0, width_);
  to = std::clamp(to, 0, width_);
  // Erased cells take the current background, as on a terminal.
  const ConsoleCell blank{u' ', static_cast<std::uint16_t>(attributes() & 0xFF)};
  for (int x = from; x < to; ++x) cells_[static_cast<size_t>(y * width_ + x)] = blank;
  if (from < to) touch(y);
}

// Splits the body into numbers, with -1 for a missing one: "ESC [ ; 5 H" gives {-1, 5}, which puts
// the cursor at x 4, y 0.
void ConsoleScreen::sequence(std::string_view seq) {
  if (seq.size() < 3 || seq[1] != '[') return;  // only CSI sequences draw; titles and the rest are dropped
  const char final = seq.back();
  std::string_view body = seq.substr(2, seq.size() - 3);
  const bool priv = !body.empty() && body[0] == '?';
  if (priv) body.remove_prefix(1);
  std::vector<int> params;
  int cur = -1;
  for (const char ch : body) {
    if (ch >= '0' && ch <= '9') {
      // The cap keeps a long run of digits from overflowing int.
      cur = std::min((cur < 0 ? 0 : cur) * 10 + (ch - '0'), 100000);
    } else if (ch == ';' || ch == ':') {
      params.push_back(cur);
      cur = -1;
    } else {
      return;  // intermediates: nothing this screen knows
    }
  }
  // Pushed even for an empty body, so params[0] below exists.
  params.push_back(cur);
  // Zero counts as missing, so "ESC [ 0 A" moves up one row.
  auto param = [&](size_t i, int fallback) { return i < params.size() && params[i] > 0 ? params[i] : fallback; };

  if (priv) {
    if (final != 'h' && final != 'l') return;
    const bool on = final == 'h';
    for (const int p : params) {
      if (p == 25) cursorVisible_ = on;
      // Entering again while main_ is set must not overwrite the saved normal screen with the
      // alternate one.
      if (p == 1049 && on && !main_) {
        main_ = Saved{cells_, width_, height_, x_, y_};
        std::fill(cells_.begin(), cells_.end(), ConsoleCell{});
        touchAll();
      } else if (p == 1049 && !on && main_) {
        Saved saved = std::move(*main_);
        main_.reset();
        // The window may have been resized meanwhile, so the saved screen returns at its old size
        // and is then fitted to the current one.
        const int w = width_, h = height_;
        cells_ = std::move(saved.cells);
        width_ = saved.width;
        height_ = saved.height;
        x_ = saved.x;
        y_ = saved.y;
        Resize(w, h);
        // Needed because Resize returns early, touching nothing, when the size is the same.
        touchAll();
      }
    }
    return;
  }
  switch (final) {
    case 'm': sgr(params); break;
    case 'H':
    case 'f':
      y_ = std::clamp(param(0, 1) - 1, 0, height_ - 1);
      x_ = std::clamp(param(1, 1) - 1, 0, width_ - 1);
      break;
    // Vertical moves also pull x_ back from the full-line state, cancelling a pending wrap.
    case 'A': y_ = std::max(0, y_ - param(0, 1)); x_ = std::min(x_, width_ - 1); break;
    case 'B': y_ = std::min(height_ - 1, y_ + param(0, 1)); x_ = std::min(x_, width_ - 1); break;
    case 'C': x_ = std::min(width_ - 1, x_ + param(0, 1)); break;
    case 'D': x_ = std::max(0, std::min(x_, width_ - 1) - param(0, 1)); break;
    case 'G': x_ = std::clamp(param(0, 1) - 1, 0, width_ - 1); break;
    case 'K': {
      const int mode = std::max(0, params[0]);
      if (mode == 0) erase(y_, x_, width_);
      if (mode == 1) erase(y_, 0, x_ + 1);
      if (mode == 2) erase(y_, 0, width_);
      break;
    }
    case 'J': {
      // A missing mode is -1 and counts as 0. The cursor stays put in each mode.
      const int mode = std::max(0, params[0]);
      if (mode == 0) {
        erase(y_, x_, width_);
        for (int y = y_ + 1; y < height_; ++y) erase(y, 0, width_);
      } else if (mode == 1) {
        for (int y = 0; y < y_; ++y) erase(y, 0, width_);
        erase(y_, 0, x_ + 1);
      } else if (mode == 2 || mode == 3) {
        for (int y = 0; y < height_; ++y) erase(y, 0, width_);
      }
      break;
    }
    default: break;
  }
}

// Codes apply left to right. An empty list arrives as {-1} and counts as 0, a full reset.
void ConsoleScreen::sgr(const std::vector<int>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int p = std::max(0, params[i]);
    if (p == 0) {
      fg_ = bg_ = -1;
      bold_ = underline_ = reverse_ = false;
    } else if (p == 1) {
      bold_ = true;
    } else if (p == 4) {
      underline_ = true;
    } else if (p == 7) {
      reverse_ = true;
    } else if (p == 22) {
      bold_ = false;
    } else if (p == 24) {
      underline_ = false;
    } else if (p == 27) {
      reverse_ = false;
    } else if (p >= 30 && p <= 37) {
      fg_ = p - 30;
    } else if (p >= 40 && p <= 47) {
      bg_ = p - 40;
    } else if (p >= 90 && p <= 97) {
      fg_ = p - 90 + 8;
    } else if (p >= 100 && p <= 107) {
      bg_ = p - 100 + 8;
    } else if (p == 39) {
      fg_ = -1;
    } else if (p == 49) {
      bg_ = -1;
    } else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
      (p == 38 ? fg_ : bg_) = std::clamp(params[i + 2], 0, 255);
      // Skips the colour's own numbers; otherwise the last 1 in 38;5;1 would switch bold on.
      i += 2;
    } else if ((p == 38 || p == 48) && i + 4 < params.size() && params[i + 1] == 2) {
      // A direct colour: the nearest palette entry of the colour cube.
      auto step = [](int v) { return std::clamp((std::clamp(v, 0, 255) - 35) / 40, 0, 5); };
      (p == 38 ? fg_ : bg_) = 16 + 36 * step(params[i + 2]) + 6 * step(params[i + 3]) + step(params[i + 4]);
      // Example: 255, 135, 0 gives steps 5, 2, 0 and index 16 + 180 + 12 = 208.
      i += 4;
    }
    // Faint, italic, blinking and the rest have no console form and are left out.
  }
}

}  // namespace term
