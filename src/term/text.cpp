#include "term/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace term {

namespace {

constexpr char kEsc = '\x1b';

bool isSgr(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }
bool isReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }

// Walks a line piece by piece: escape sequences and single characters.
struct Piece {
  std::string_view bytes;
  int width = 0;
  bool ansi = false;
  bool space = false;
};

template <typename F>
void forEachPiece(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      size_t n = AnsiSequenceLength(s.substr(i));
      if (n == 0) n = s.size() - i;  // an unfinished sequence swallows the rest
      f(Piece{s.substr(i, n), 0, true, false});
      i += n;
      continue;
    }
    char32_t cp = 0;
    int n = DecodeRune(s.substr(i), cp);
    if (n <= 0) n = 1;
    f(Piece{s.substr(i, static_cast<size_t>(n)), RuneWidth(cp), false, cp == U' '});
    i += static_cast<size_t>(n);
  }
}

// Tracks the attributes in force along a line so a break can close and reopen them.
struct SgrState {
  std::string active;
  void see(std::string_view seq) {
    if (!isSgr(seq)) return;
    if (isReset(seq)) {
      active.clear();
    } else {
      active.append(seq);
    }
  }
};

}  // namespace

int DecodeRune(std::string_view s, char32_t& cp, bool* incomplete) {
  if (incomplete) *incomplete = false;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  int need = 0;
  char32_t v = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    v = b0 & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  for (int k = 1; k <= need; ++k) {
    if (static_cast<size_t>(k) >= s.size()) {
      if (incomplete) *incomplete = true;
      cp = 0xFFFD;
      return incomplete ? 0 : 1;
    }
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((need == 2 && v < 0x800) || (need == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = v;
  return need + 1;
}

std::string EncodeRune(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

size_t AnsiSequenceLength(std::string_view s) {
  if (s.size() < 2 || s[0] != kEsc) return 0;
  const char c = s[1];
  if (c == '[') {  // CSI: parameters and intermediates, then a final byte 0x40..0x7e
    for (size_t i = 2; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) return i + 1;
      if (b < 0x20 || b > 0x3F) return i;  // malformed: stop before the stray byte
    }
    return 0;
  }
  if (c == ']' || c == 'P' || c == '_' || c == '^') {  // string sequences end in BEL or ST
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return 0;
  }
  return 2;
}

int RuneWidth(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

int Width(std::string_view text) {
  int best = 0;
  int cur = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '\n') {
      best = std::max(best, cur);
      cur = 0;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(ch) < 0x80 && ch != kEsc) {  // fast path for ASCII
      cur += (ch >= 0x20 && ch < 0x7F) ? 1 : 0;
      ++i;
      continue;
    }
    if (ch == kEsc) {
      size_t n = AnsiSequenceLength(text.substr(i));
      i += n == 0 ? text.size() - i : n;
      continue;
    }
    char32_t cp = 0;
    const int n = DecodeRune(text.substr(i), cp);
    cur += (cp == 0xFFFD && n == 1) ? 1 : RuneWidth(cp);
    i += static_cast<size_t>(n);
  }
  return std::max(best, cur);
}

int Height(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachPiece(text, [&](const Piece& p) {
    if (!p.ansi) out.append(p.bytes);
  });
  return out;
}

namespace {

// One pass: measures the line while it looks for the first character that does not fit, and
// stops measuring once the line is known to be too wide; past the cut only the escape sequences
// are kept (so later resets still apply).
std::string truncateLine(std::string_view line, int width, std::string_view tail) {
  const int tailW = Width(tail);
  const int room = std::max(0, width - tailW);
  const size_t n = line.size();
  size_t cut = std::string_view::npos;  // the first character left out
  int used = 0;                         // cells kept before the cut
  int total = 0;                        // cells of the line measured so far
  bool sawSgr = false;
  size_t i = 0;
  while (i < n) {
    const char ch = line[i];
    if (ch == kEsc) {
      const size_t len = AnsiSequenceLength(line.substr(i));
      const size_t seq = len == 0 ? n - i : len;  // an unfinished sequence swallows the rest
      if (isSgr(line.substr(i, seq))) sawSgr = true;
      i += seq;
      continue;
    }
    size_t len = 1;
    int w = 0;         // as the cut counts it
    int measured = 0;  // as Width counts it
    if (static_cast<unsigned char>(ch) < 0x80) {
      w = measured = (ch >= 0x20 && ch < 0x7F) ? 1 : 0;
    } else {
      char32_t cp = 0;
      const int k = DecodeRune(line.substr(i), cp);
      len = k <= 0 ? 1 : static_cast<size_t>(k);
      w = RuneWidth(cp);
      measured = (cp == 0xFFFD && k == 1) ? 1 : w;
    }
    if (cut == std::string_view::npos) {
      if (used + w > room) {
        cut = i;
      } else {
        used += w;
      }
    }
    total += measured;
    i += len;
    if (total > width && cut != std::string_view::npos) break;
  }
  if (total <= width && i >= n) return std::string(line);
  if (cut == std::string_view::npos) cut = n;
  std::string out;
  out.reserve(cut + tail.size() + 16);
  out.append(line.substr(0, cut));
  for (size_t at = cut; at < n;) {
    const void* esc = std::memchr(line.data() + at, kEsc, n - at);
    if (esc == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(esc) - line.data());
    const size_t len = AnsiSequenceLength(line.substr(at));
    const std::string_view seq = line.substr(at, len == 0 ? n - at : len);
    out.append(seq);
    if (isSgr(seq)) sawSgr = true;
    at += seq.size();
  }
  if (tailW <= width) out.append(tail);
  if (sawSgr) out += "\x1b[0m";
  return out;
}

void wrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  if (width <= 0 || Width(line) <= width) {
    out.emplace_back(line);
    return;
  }
  SgrState sgr;
  std::string cur;    // the line being filled
  int curW = 0;
  bool curHasText = false;
  std::string word;   // the word being collected (with any escape sequences inside it)
  int wordW = 0;
  std::string spaces; // spaces seen since the last word
  int spacesW = 0;
  bool atLineStart = true;

  auto breakLine = [&]() {
    if (!sgr.active.empty()) cur += "\x1b[0m";
    out.push_back(std::move(cur));
    cur = sgr.active;
    curW = 0;
    curHasText = false;
  };
  // Appends the word to the current line, breaking inside it when it cannot fit on any line.
  auto placeWord = [&]() {
    if (word.empty()) return;
    if (curHasText || curW > 0) {
      if (curW + spacesW + wordW <= width) {
        cur += spaces;
        curW += spacesW;
      } else {
        breakLine();
      }
    } else if (atLineStart && spacesW > 0 && spacesW + wordW <= width) {
      cur += spaces;  // indentation at the start of the line
      curW += spacesW;
    }
    spaces.clear();
    spacesW = 0;
    atLineStart = false;
    if (curW + wordW <= width) {
      forEachPiece(word, [&](const Piece& p) { if (p.ansi) sgr.see(p.bytes); });
      cur += word;
      curW += wordW;
      curHasText = true;
    } else {
      forEachPiece(word, [&](const Piece& p) {
        if (p.ansi) {
          cur.append(p.bytes);
          sgr.see(p.bytes);
          return;
        }
        if (curW + p.width > width && curW > 0) breakLine();
        cur.append(p.bytes);
        curW += p.width;
        curHasText = true;
      });
    }
    word.clear();
    wordW = 0;
  };

  forEachPiece(line, [&](const Piece& p) {
    if (p.space) {
      placeWord();
      spaces.append(p.bytes);
      spacesW += p.width;
      return;
    }
    word.append(p.bytes);
    wordW += p.width;
  });
  placeWord();
  out.push_back(std::move(cur));
}

}  // namespace

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (text.find('\n') == std::string_view::npos) return truncateLine(text, std::max(0, width), tail);
  std::vector<std::string> lines = SplitLines(text);
  for (auto& l : lines) l = truncateLine(l, std::max(0, width), tail);
  return JoinLines(lines);
}

std::string Wrap(std::string_view text, int width) {
  std::vector<std::string> out;
  for (const auto& l : SplitLines(text)) wrapLine(l, width, out);
  return JoinLines(out);
}

}  // namespace term
