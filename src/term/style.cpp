/*
 * Turns text and a Style into a string with ANSI attributes, padding and a border, and lays out
 * finished blocks side by side, stacked or centred in an area. The setters return changed copies,
 * so a Style is built by chaining. Render and RenderTo send a single line without box settings
 * straight to Style::paint; other text goes through Render's steps, which replace tabs, wrap, pad,
 * paint and frame it. Widths are measured through text.h, and one process-wide flag decides
 * whether colours are written.
 */
#include "term/style.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include "term/text.h"

namespace term {

namespace {

std::atomic<bool>& colorFlag() {
  // Read once, at the first use: a non-empty NO_COLOR turns colour off, an empty one counts as
  // unset. SetColorEnabled overrides it later.
  static std::atomic<bool> flag = [] {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
  }();
  return flag;
}

struct BorderChars {
  const char *top, *bottom, *left, *right, *topLeft, *topRight, *bottomLeft, *bottomRight;
};

BorderChars borderChars(BorderKind k) {
  switch (k) {
    case BorderKind::Rounded: return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
    case BorderKind::Double: return {"═", "═", "║", "║", "╔", "╗", "╚", "╝"};
    case BorderKind::Thick: return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"};
    case BorderKind::Normal:
    case BorderKind::None: break;
  }
  return {"─", "─", "│", "│", "┌", "┐", "└", "┘"};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// A negative count gives an empty string, which Render needs for a line wider than the inner
// width.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(0, n)), ' '); }

void appendColourSgr(std::string& out, bool fg, int c) {
  char digits[4];
  // The mask keeps the number within 0 to 255, so it fits the buffer: 300 becomes 44 and -1
  // becomes 255.
  const auto r = std::to_chars(digits, digits + sizeof digits, c & 0xFF);
  out += fg ? "\x1b[38;5;" : "\x1b[48;5;";
  out.append(digits, r.ptr);
  out += 'm';
}

std::string colourSgr(bool fg, int c) {
  std::string out;
  appendColourSgr(out, fg, c);
  return out;
}

// Re-applies `sgr` after every reset inside `line`.
std::string reapplyAfterResets(std::string_view line, const std::string& sgr) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      const size_t n = AnsiSequenceLength(line.substr(i));
      const std::string_view seq = line.substr(i, n == 0 ? line.size() - i : n);
      out.append(seq);
      // A reset inside a bold line would leave the rest plain; adding sgr turns bold back on. Only
      // these two exact sequences are matched.
      if (seq == "\x1b[0m" || seq == "\x1b[m") out += sgr;
      i += seq.size();
      continue;
    }
    out += line[i++];
  }
  return out;
}

// One line with no tab or carriage return to replace.
bool oneLine(std::string_view text) {
  for (const char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') return false;
  }
  return true;
}

}  // namespace

bool ColorEnabled() { return colorFlag().load(std::memory_order_relaxed); }
void SetColorEnabled(bool on) { colorFlag().store(on, std::memory_order_relaxed); }

// The setters work on a copy, so the style they are called on stays as it was and the result must
// be used.
Style Style::Foreground(int colour) const { Style s = *this; s.fg_ = colour; return s; }
Style Style::Background(int colour) const { Style s = *this; s.bg_ = colour; return s; }
Style Style::Bold(bool on) const { Style s = *this; s.bold_ = on; return s; }
Style Style::Italic(bool on) const { Style s = *this; s.italic_ = on; return s; }
Style Style::Faint(bool on) const { Style s = *this; s.faint_ = on; return s; }
Style Style::Underline(bool on) const { Style s = *this; s.underline_ = on; return s; }
Style Style::Reverse(bool on) const { Style s = *this; s.reverse_ = on; return s; }
Style Style::Padding(int all) const { return Padding(all, all, all, all); }
Style Style::Padding(int vertical, int horizontal) const {
  return Padding(vertical, horizontal, vertical, horizontal);
}
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = std::max(0, top);
  s.padRight_ = std::max(0, right);
  s.padBottom_ = std::max(0, bottom);
  s.padLeft_ = std::max(0, left);
  return s;
}
Style Style::Border(BorderKind kind) const { Style s = *this; s.border_ = kind; return s; }
Style Style::Border(BorderKind kind, int colour) const {
  Style s = *this;
  s.border_ = kind;
  s.borderFg_ = colour;
  return s;
}
Style Style::BorderForeground(int colour) const { Style s = *this; s.borderFg_ = colour; return s; }
// Zero means as wide as the content. The width includes padding but not the border: 20 with a
// border gives 22 cells.
Style Style::Width(int cells) const { Style s = *this; s.width_ = std::max(0, cells); return s; }
// A minimum that counts padding lines but not the border; longer text is not cut.
Style Style::Height(int lines) const { Style s = *this; s.height_ = std::max(0, lines); return s; }

std::string Style::Sgr() const {
  std::string out;
  appendSgr(out);
  return out;
}

void Style::appendSgr(std::string& out) const {
  if (bold_) out += "\x1b[1m";
  if (faint_) out += "\x1b[2m";
  if (italic_) out += "\x1b[3m";
  if (underline_) out += "\x1b[4m";
  if (reverse_) out += "\x1b[7m";
  // The flag covers colours alone, so bold and the other attributes are written either way.
  if (ColorEnabled()) {
    if (fg_) appendColourSgr(out, true, *fg_);
    if (bg_) appendColourSgr(out, false, *bg_);
  }
}

bool Style::inlineOnly() const {
  return width_ == 0 && height_ == 0 && padTop_ == 0 && padRight_ == 0 && padBottom_ == 0 && padLeft_ == 0 &&
         border_ == BorderKind::None;
}

// Without a box, one line with nothing to replace or pad is only painted (paint).
void Style::RenderTo(std::string& out, std::string_view text) const {
  if (!inlineOnly() || !oneLine(text)) {
    out += Render(text);
    return;
  }
  paint(out, text);
}

// The attributes, the text with them re-applied after any reset inside it, and a reset.
void Style::paint(std::string& out, std::string_view text) const {
  const size_t at = out.size();
  appendSgr(out);
  if (out.size() == at) {
    out.append(text);
    return;
  }
  if (text.find('\x1b') == std::string_view::npos) {
    out.append(text);
  } else {
    const std::string sgr = out.substr(at);
    out += reapplyAfterResets(text, sgr);
  }
  out += "\x1b[0m";
}

std::string Style::Render(std::string_view input) const {
  if (inlineOnly() && oneLine(input)) {
    std::string out;
    paint(out, input);
    return out;
  }
  // 1. Tabs and carriage returns.
  std::string text;
  // Done before measuring: each tab becomes four spaces whatever its column, and dropping carriage
  // returns turns CRLF into a plain line break.
  text.reserve(input.size());
  for (char c : input) {
    if (c == '\t') {
      text += "    ";
    } else if (c != '\r') {
      text += c;
    }
  }
  // 2. Wrap.
  const int hpad = padLeft_ + padRight_;
  // Width 20 with padding 2 on both sides wraps at 16. The lower bound of 1 applies when padding
  // uses up the whole width.
  if (width_ > 0) text = Wrap(text, std::max(1, width_ - hpad));
  std::vector<std::string> lines = SplitLines(text);

  // 3. Common width.
  int inner = 0;
  if (width_ > 0) {
    inner = std::max(0, width_ - hpad);
  } else {
    for (const auto& l : lines) inner = std::max(inner, term::Width(l));
  }

  // 4 and 5. Attributes, padding.
  const std::string sgr = Sgr();
  const std::string reset = sgr.empty() ? "" : "\x1b[0m";
  auto paint = [&](const std::string& body) {
    if (sgr.empty()) return body;
    return sgr + reapplyAfterResets(body, sgr) + reset;
  };
  std::vector<std::string> block;
  const std::string blank = paint(spaces(inner + hpad));
  for (int i = 0; i < padTop_; ++i) block.push_back(blank);
  for (const auto& l : lines) {
    const int w = term::Width(l);
    // The spaces are joined on before painting, so a background or underline also covers the
    // padding and the fill after short lines.
    block.push_back(paint(spaces(padLeft_) + l + spaces(inner - w) + spaces(padRight_)));
  }
  for (int i = 0; i < padBottom_; ++i) block.push_back(blank);

  // 6. Height.
  while (height_ > 0 && static_cast<int>(block.size()) < height_) block.push_back(blank);

  // 7. Border.
  if (border_ != BorderKind::None) {
    const BorderChars b = borderChars(border_);
    const int outer = inner + hpad;
    std::string on;
    if (borderFg_ && ColorEnabled()) on = colourSgr(true, *borderFg_);
    const std::string off = on.empty() ? "" : "\x1b[0m";
    std::vector<std::string> framed;
    framed.push_back(on + b.topLeft + repeat(b.top, outer) + b.topRight + off);
    // off ends the border colour before the content, and on starts it again afterwards because a
    // painted line ends in a reset.
    for (auto& l : block) framed.push_back(on + b.left + off + l + on + b.right + off);
    framed.push_back(on + b.bottomLeft + repeat(b.bottom, outer) + b.bottomRight + off);
    block = std::move(framed);
  }
  return JoinLines(block);
}

std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(Width(b));
    height = std::max(height, split.back().size());
  }
  std::vector<std::string> out(height);
  for (size_t k = 0; k < split.size(); ++k) {
    for (size_t i = 0; i < height; ++i) {
      if (i < split[k].size()) {
        out[i] += split[k][i];
        out[i] += spaces(widths[k] - Width(split[k][i]));
      } else {
        // A shorter block is filled with blanks to its width, so the next one keeps its column:
        // after a block 3 cells wide and 1 line high, the second row starts with three spaces.
        out[i] += spaces(widths[k]);
      }
    }
  }
  return JoinLines(out);
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::string> lines;
  for (const auto& b : blocks) {
    for (auto& l : SplitLines(b)) lines.push_back(std::move(l));
  }
  int w = 0;
  for (const auto& l : lines) w = std::max(w, Width(l));
  for (auto& l : lines) l += spaces(w - Width(l));
  return JoinLines(lines);
}

std::string Place(int width, int height, std::string_view block, std::optional<int> background) {
  std::vector<std::string> lines = SplitLines(block);
  const int bw = Width(block);
  const int bh = static_cast<int>(lines.size());
  // A block too big in either direction is returned whole, neither centred nor cut.
  if (bw > width || bh > height) return std::string(block);
  std::string on;
  if (background && ColorEnabled()) on = colourSgr(false, *background);
  const std::string off = on.empty() ? "" : "\x1b[0m";
  auto fill = [&](int n) { return n > 0 ? on + spaces(n) + off : std::string(); };

  // The odd cell goes to the right and the odd line to the bottom: a 5-cell block in 10 gets 2 on
  // the left and 3 on the right.
  const int left = (width - bw) / 2;
  const int top = (height - bh) / 2;
  std::vector<std::string> out;
  const std::string emptyLine = fill(width);
  for (int i = 0; i < top; ++i) out.push_back(emptyLine);
  for (const auto& l : lines) {
    const int w = Width(l);
    // The right side is measured per line, so shorter lines get more fill. Only the surroundings
    // take the background; the block's own text is untouched.
    out.push_back(fill(left) + l + fill(width - left - w));
  }
  while (static_cast<int>(out.size()) < height) out.push_back(emptyLine);
  return JoinLines(out);
}

}  // namespace term
