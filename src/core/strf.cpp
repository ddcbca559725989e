/*
 * Formats text printf-style into a std::string, writes octets as hex, and escapes text for
 * display. quote and sanitize both run through escapeInto, which copies printable ASCII and asks
 * utf8Len about anything from 0x80 up; a sequence it refuses comes out as \xNN. No function keeps
 * state between calls; the hex writers and the escapes share one constant digit table.
 */
#include "core/strf.h"

#include <cstdio>
#include <vector>

namespace core {

std::string vstrf(const char* fmt, va_list ap) {
  char small[256];
  va_list ap2;
  // vsnprintf uses up the list it reads, so the first pass works on a copy and ap is still fresh
  // for the second.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  // A negative count is a formatting error; the caller then gets the bare format string.
  if (n < 0) return std::string(fmt);
  // n leaves out the terminator: 255 characters fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One extra character holds the terminator vsnprintf writes; the resize drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

const char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation octet adds six bits: C3 A9 starts with 3 and gives 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, such as C0 AF for 0x2F, values past U+10FFFF and surrogates.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  // C1 controls (U+0080..U+009F) are treated as invalid for display, and so are the
  // bidirectional controls, with which a text could reorder what is shown around it.
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
    return 0;
  return n;
}

void escapeInto(std::string& out, std::string_view s, bool quoteMarks) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (quoteMarks && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other C0 controls and DEL
      appendHexEscape(out, c);
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Invalid UTF-8 or a C1 control: escape every octet of it.
      if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
        // A two-octet lead takes its follower with it: C2 85 becomes \xc2\x85.
        appendHexEscape(out, c);
        appendHexEscape(out, static_cast<unsigned char>(s[i + 1]));
        i += 2;
      } else {
        // Longer sequences go one octet per round, as their continuation octets fail as leads too:
        // E2 80 AE becomes \xe2\x80\xae.
        appendHexEscape(out, c);
        ++i;
      }
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  escapeInto(out, s, true);
  out += '"';
  return out;
}

std::string sanitize(std::string_view s) {
  bool clean = true;
  for (unsigned char c : s) {
    // Valid UTF-8 also leaves the short cut here; escapeInto then decides what passes.
    if (c < 0x20 || c >= 0x7F) { clean = false; break; }
  }
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  escapeInto(out, s, false);
  return out;
}

std::string hexSpaced(std::span<const std::uint8_t> b) {
  std::string out;
  if (b.empty()) return out;
  // One more than needed, as no space follows the last octet: 3 octets give 8 characters.
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string hexString(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace core
