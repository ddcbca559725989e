#include "trelvik/text.h"

#include <cctype>

#include "core/strf.h"
#include "mms/error_text.h"
#include "term/text.h"

namespace trelvik {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool printableAscii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string displayText(std::string_view text, int maxCells) {
  if (maxCells <= 0) return "";
  // Printable ASCII that fits has nothing to escape or cut.
  if (text.size() <= static_cast<size_t>(maxCells) && printableAscii(text)) return std::string(text);
  // A cell takes at most four octets of UTF-8, and an escaped control character takes four
  // cells, so this prefix always holds more than fits.
  const size_t limit = static_cast<size_t>(maxCells) * 4 + 4;
  bool cut = false;
  if (text.size() > limit) {
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // stay on a character start
    text = text.substr(0, n);
    cut = true;
  }
  std::string s = core::sanitize(text);
  if (cut) return term::Truncate(s, maxCells - 1) + "…";
  return term::Truncate(s, maxCells, "…");
}

std::string displayMiddle(std::string_view text, int maxCells) {
  if (maxCells <= 0) return "";
  // A bounded look at a huge text: its start and its end are all that can show.
  const size_t limit = static_cast<size_t>(maxCells) * 4 + 4;
  std::string s;
  if (text.size() > 2 * limit) {
    size_t tail = text.size() - limit;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    size_t head = limit;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    s = core::sanitize(text.substr(0, head)) + core::sanitize(text.substr(tail));
    // The cut itself is never shown as whole: force the middle form below.
    if (term::Width(s) <= maxCells) return displayText(text, maxCells);
  } else {
    s = core::sanitize(text);
  }
  const int w = term::Width(s);
  if (w <= maxCells) return s;
  if (maxCells < 5) return term::Truncate(s, maxCells, "…");
  const int keepEnd = (maxCells - 1) / 3;
  const int keepStart = maxCells - 1 - keepEnd;
  // The end: whole characters taken from the back while they fit.
  size_t at = s.size();
  int cells = 0;
  while (at > 0) {
    size_t b = at - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    const int cw = term::Width(std::string_view(s).substr(b, at - b));
    if (cells + cw > keepEnd) break;
    cells += cw;
    at = b;
  }
  return term::Truncate(s, keepStart, "") + "…" + s.substr(at);
}

std::string listingFailure(std::string_view errorText) {
  if (auto reason = mms::ServiceErrorReason(errorText)) return "refused by the server (" + *reason + ")";
  return "not listed (" + std::string(errorText) + ")";
}

}  // namespace trelvik
