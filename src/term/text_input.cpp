/*
 * Keeps the edited line as an array of code points, so the cursor, deletions and the character
 * limit work by index, while scrolling works in display cells. UTF-8 is decoded on the way in and
 * encoded again for Value and View. SetValue, SetPosition and Update change the value or cursor
 * and then call fixOffset, which picks the first character shown. View changes nothing and relies
 * on that offset already matching the cursor and width.
 */
#include "term/text_input.h"

#include <algorithm>

#include "term/text.h"

namespace term {

namespace {

// Invalid bytes are kept as U+FFFD, while tabs and newlines vanish: "a\tb" becomes "ab".
std::u32string decode(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    char32_t cp = 0;
    const int n = DecodeRune(s, cp);
    s.remove_prefix(static_cast<size_t>(std::max(1, n)));
    if (cp >= 0x20 && cp != 0x7F) out += cp;  // control characters do not belong in one line
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) out += EncodeRune(c);
  return out;
}

bool isSpace(char32_t c) { return c == U' '; }

}  // namespace

TextInput::TextInput() = default;

// The limit counts code points, not bytes or cells. Scrolling restarts from 0, and fixOffset then
// moves the view forward to the cursor at the end.
void TextInput::SetValue(std::string_view value) {
  value_ = decode(value);
  if (charLimit > 0 && static_cast<int>(value_.size()) > charLimit) value_.resize(static_cast<size_t>(charLimit));
  pos_ = static_cast<int>(value_.size());
  offset_ = 0;
  fixOffset();
}

std::string TextInput::Value() const { return encode(value_); }

void TextInput::SetPosition(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(value_.size()));
  fixOffset();
}

int TextInput::widthOf(int from, int to) const {
  int w = 0;
  for (int i = from; i < to; ++i) w += RuneWidth(value_[static_cast<size_t>(i)]);
  return w;
}

// Restores offset_ <= pos_ with the cursor cell inside the width. With width 5 and the cursor
// after 8 ASCII characters, the offset stops at 4: four characters plus the blank cursor cell.
// Deleting two from the end then pulls it back to 2.
void TextInput::fixOffset() {
  const int n = static_cast<int>(value_.size());
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  // An erase may have left the offset past the end of the value, and widthOf indexes without a
  // bounds check.
  offset_ = std::clamp(offset_, 0, n);
  // The cursor cell: the character under it, or one blank cell at the end.
  auto cursorW = [&] { return pos_ < n ? std::max(1, RuneWidth(value_[static_cast<size_t>(pos_)])) : 1; };
  if (pos_ < offset_) offset_ = pos_;
  while (offset_ < pos_ && widthOf(offset_, pos_) + cursorW() > width) ++offset_;
  // When text was deleted, pull earlier characters back into view rather than leave a gap.
  auto tailW = [&](int from) { return widthOf(from, n) + (pos_ == n ? 1 : 0); };
  while (offset_ > 0 && tailW(offset_ - 1) <= width) --offset_;
}

void TextInput::insert(char32_t cp) {
  if (charLimit > 0 && static_cast<int>(value_.size()) >= charLimit) return;
  value_.insert(value_.begin() + pos_, cp);
  ++pos_;
}

Cmd TextInput::Update(const Msg& msg) {
  if (!focused_) return {};
  const auto* k = msg.As<KeyMsg>();
  if (!k) return {};
  const std::string& key = k->key;
  const int n = static_cast<int>(value_.size());
  if (key == "left" || key == "ctrl+b") {
    pos_ = std::max(0, pos_ - 1);
  } else if (key == "right" || key == "ctrl+f") {
    pos_ = std::min(n, pos_ + 1);
  } else if (key == "home" || key == "ctrl+a") {
    pos_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    pos_ = n;
  } else if (key == "backspace") {
    if (pos_ > 0) {
      value_.erase(static_cast<size_t>(pos_ - 1), 1);
      --pos_;
    }
  } else if (key == "delete" || key == "ctrl+d") {
    if (pos_ < n) value_.erase(static_cast<size_t>(pos_), 1);
  } else if (key == "ctrl+u") {
    value_.erase(0, static_cast<size_t>(pos_));
    pos_ = 0;
  } else if (key == "ctrl+k") {
    // At the end of the value the index equals the size, which erase accepts as a no-op.
    value_.erase(static_cast<size_t>(pos_));
  } else if (key == "ctrl+w" || key == "alt+backspace") {
    // Spaces before the cursor go first, then the word: "foo bar  " with the cursor at 9 becomes
    // "foo " with the cursor at 4.
    int start = pos_;
    while (start > 0 && isSpace(value_[static_cast<size_t>(start - 1)])) --start;
    while (start > 0 && !isSpace(value_[static_cast<size_t>(start - 1)])) --start;
    value_.erase(static_cast<size_t>(start), static_cast<size_t>(pos_ - start));
    pos_ = start;
  } else {
    // A printable key is exactly one character; named keys are longer words.
    char32_t cp = 0;
    // "enter" decodes to one byte out of five and is ignored; "é" uses both its bytes and is
    // inserted.
    const int used = DecodeRune(key, cp);
    if (used > 0 && static_cast<size_t>(used) == key.size() && cp >= 0x20 && cp != 0x7F && cp != 0xFFFD) {
      insert(cp);
    }
  }
  fixOffset();
  return {};
}

std::string TextInput::View() const {
  std::string out = promptStyle.Render(prompt);
  const int n = static_cast<int>(value_.size());
  if (value_.empty() && !placeholder.empty()) {
    std::string ph = placeholder;
    if (width > 0) ph = Truncate(ph, width);
    if (focused_) {
      char32_t first = 0;
      const int used = DecodeRune(ph, first);
      // The cursor covers the placeholder's first character instead of adding a cell, so the text
      // does not shift when focus changes.
      out += cursorStyle.Render(ph.substr(0, static_cast<size_t>(used)));
      if (static_cast<size_t>(used) < ph.size()) out += placeholderStyle.Render(ph.substr(static_cast<size_t>(used)));
    } else {
      out += placeholderStyle.Render(ph);
    }
    const int pad = width > 0 ? width - Width(ph) : 0;
    if (pad > 0) out += std::string(static_cast<size_t>(pad), ' ');
    return out;
  }
  // The visible slice; fixOffset keeps the cursor inside it.
  int end = offset_;
  // Counts the cells drawn, for the padding below. A wide character that would straddle the edge
  // is left out: with width 5, three 2-cell characters show as two, plus one space.
  int used = 0;
  while (end < n) {
    const int w = RuneWidth(value_[static_cast<size_t>(end)]);
    if (width > 0 && used + w > width) break;
    used += w;
    ++end;
  }
  std::u32string_view v(value_);
  auto slice = [&](int from, int to) {
    return to > from ? encode(v.substr(static_cast<size_t>(from), static_cast<size_t>(to - from))) : std::string();
  };
  if (focused_) {
    out += textStyle.Render(slice(offset_, pos_));
    if (pos_ < n) {
      out += cursorStyle.Render(slice(pos_, pos_ + 1));
      out += textStyle.Render(slice(pos_ + 1, end));
    } else {
      out += cursorStyle.Render(" ");
      // fixOffset reserved this cell, so the blank cursor still fits within the width.
      used += 1;
    }
  } else {
    out += textStyle.Render(slice(offset_, end));
  }
  if (width > 0 && used < width) out += std::string(static_cast<size_t>(width - used), ' ');
  return out;
}

}  // namespace term
