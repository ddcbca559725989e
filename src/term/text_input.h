// A single-line text input.
//
// Shows a prompt (default "> ") and the value, or the placeholder in grey while the value is
// empty. With a width, only that many cells of the value are shown and the view scrolls
// horizontally to keep the cursor in sight. Only a focused input shows its cursor (a cell in
// reverse video) and takes keys. Editing keys: printable characters insert; left, right,
// home / ctrl+a, end / ctrl+e move; backspace and delete / ctrl+d delete one character; ctrl+u
// deletes before the cursor, ctrl+k after it, ctrl+w the word before it. The cursor does not
// blink, so Update never needs to return a command; it returns an empty one.
#pragma once

#include <string>
#include <string_view>

#include "term/msg.h"
#include "term/style.h"

namespace term {

class TextInput {
 public:
  TextInput();

  std::string prompt = "> ";
  std::string placeholder;
  int charLimit = 0;  // characters; 0 = no limit
  int width = 0;      // cells of the value shown; 0 = all of it

  Style promptStyle;
  Style textStyle;
  Style placeholderStyle = Style().Foreground(240);
  Style cursorStyle = Style().Reverse();

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Replaces the value (cut to the character limit) and puts the cursor at its end.
  void SetValue(std::string_view value);
  std::string Value() const;
  // Cursor position in characters from the start.
  int Position() const { return pos_; }
  void SetPosition(int pos);
  void Reset() { SetValue(""); }

  // Handles a KeyMsg when focused; other messages are ignored.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void insert(char32_t cp);
  void fixOffset();
  int widthOf(int from, int to) const;

  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // first character shown
  bool focused_ = false;
};

}  // namespace term
