// Measuring and cutting terminal text.
//
// Text here is UTF-8 that may contain ANSI escape sequences (colours and attributes). Widths are
// display widths in cells: escape sequences count 0, characters count their cell width (2 for
// wide East Asian characters, 0 for combining marks and control characters), and an invalid
// UTF-8 byte counts as one cell (a terminal shows it as a replacement character).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace term {

// Display width of the widest line.
int Width(std::string_view text);
// Number of lines: one more than the number of newlines.
int Height(std::string_view text);
// Display width of one code point.
int RuneWidth(char32_t cp);

// Splits at '\n' (a trailing newline yields a last empty line).
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);

// Removes every escape sequence.
std::string StripAnsi(std::string_view text);

// Cuts each line to at most `width` cells. When a line is cut and `tail` is given, the tail
// (for example "…") takes the last cells. Escape sequences are kept; a cut line that used
// attributes ends with a reset.
std::string Truncate(std::string_view text, int width, std::string_view tail = {});

// Word-wraps each line to at most `width` cells. Lines are broken at spaces; a word longer than
// the width is broken between characters. Leading spaces of a line are kept, spaces at a break
// are dropped. Attributes active at a break are closed at the end of the line and reopened at the
// start of the next, so every line stands on its own.
std::string Wrap(std::string_view text, int width);

// UTF-8 helpers. DecodeRune reads one code point at the front of `s`; it returns the number of
// bytes used (0 when `s` is empty) and sets `cp` to U+FFFD for an invalid byte (length 1). When
// the front is a valid but incomplete sequence, `incomplete` is set and 0 is returned.
int DecodeRune(std::string_view s, char32_t& cp, bool* incomplete = nullptr);
std::string EncodeRune(char32_t cp);

// Length of the escape sequence at the front of `s` (which must start with ESC), or 0 when it is
// not complete.
size_t AnsiSequenceLength(std::string_view s);

}  // namespace term
