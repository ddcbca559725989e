#include "term/input.h"

#include <charconv>

#include "term/text.h"

namespace term {

namespace {

// An unfinished CSI longer than this is not something a terminal sends; it is dropped instead
// of being buffered without end.
constexpr size_t kMaxSequence = 4096;
// Longest string sequence (OSC and the like) we wait for before giving up on it.
constexpr size_t kMaxString = 512;

// The name of a control byte or printable ASCII key.
std::string controlKey(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0A:
    case 0x0D: return "enter";
    case 0x1B: return "esc";
    case 0x1C: return "ctrl+\\";
    case 0x1D: return "ctrl+]";
    case 0x1E: return "ctrl+^";
    case 0x1F: return "ctrl+_";
    case 0x7F: return "backspace";
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  return std::string(1, static_cast<char>(b));
}

// Modifier prefix from an xterm modifier parameter (1 + shift 1 + alt 2 + ctrl 4).
std::string modifierPrefix(int m) {
  if (m < 2) return {};
  const int bits = m - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::vector<int> parseParams(std::string_view params) {
  std::vector<int> out;
  size_t i = 0;
  while (true) {
    const size_t semi = params.find(';', i);
    const std::string_view part = params.substr(i, semi == std::string_view::npos ? params.npos : semi - i);
    int v = 0;
    if (!part.empty()) {
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || p != part.data() + part.size()) return {};  // not plain numbers
    }
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> csiTildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return std::nullopt;
  }
}

std::optional<std::string> letterKey(char c) {
  switch (c) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

std::optional<MouseMsg> sgrMouse(std::string_view params, char final) {
  const std::vector<int> p = parseParams(params);
  if (p.size() != 3 || p[1] < 1 || p[2] < 1) return std::nullopt;
  const int b = p[0];
  MouseMsg m;
  m.x = p[1] - 1;
  m.y = p[2] - 1;
  m.shift = (b & 4) != 0;
  m.alt = (b & 8) != 0;
  m.ctrl = (b & 16) != 0;
  const bool motion = (b & 32) != 0;
  const int low = b & 3;
  if (b & 64) {
    static constexpr MouseButton wheels[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                             MouseButton::WheelLeft, MouseButton::WheelRight};
    m.button = wheels[low];
  } else if (b & 128) {
    return std::nullopt;  // extra buttons 8..11: not used
  } else {
    static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle,
                                              MouseButton::Right, MouseButton::None};
    m.button = buttons[low];
  }
  if (final == 'm') {
    m.action = MouseAction::Release;
  } else if (motion) {
    m.action = MouseAction::Motion;
  } else {
    m.action = MouseAction::Press;
  }
  return m;
}

}  // namespace

InputDecoder::Step InputDecoder::decodeOne(std::string_view s, bool final, size_t& used,
                                           std::vector<InputEvent>& out) const {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 != 0x1B) {
    if (b0 < 0x80) {
      out.push_back(KeyMsg{controlKey(b0)});
      used = 1;
      return Step::Done;
    }
    char32_t cp = 0;
    bool incomplete = false;
    const int n = DecodeRune(s, cp, &incomplete);
    if (incomplete) {
      if (!final) return Step::NeedMore;
      used = s.size();  // a cut-off character is dropped
      return Step::Done;
    }
    used = static_cast<size_t>(n);
    if (cp != 0xFFFD || s.substr(0, used) == "\xEF\xBF\xBD") {
      if (cp >= 0x80 && cp < 0xA0) return Step::Done;  // C1 controls are not text
      out.push_back(KeyMsg{std::string(s.substr(0, used))});
    }
    return Step::Done;
  }

  // ESC ...
  if (s.size() == 1) {
    if (!final) return Step::NeedMore;
    out.push_back(KeyMsg{"esc"});
    used = 1;
    return Step::Done;
  }
  const char c1 = s[1];
  if (c1 == '[') {
    // CSI: parameter bytes 0x30-0x3f, intermediates 0x20-0x2f, final 0x40-0x7e.
    size_t i = 2;
    for (; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) break;
      if (b < 0x20 || b > 0x3F) {  // not a CSI after all: drop what we have, go on after it
        used = i;
        return Step::Done;
      }
    }
    if (i >= s.size()) {
      if (!final && s.size() < kMaxSequence) return Step::NeedMore;
      if (s.size() == 2) {  // ESC [ and nothing else: alt+[
        out.push_back(KeyMsg{"alt+["});
        used = 2;
        return Step::Done;
      }
      used = s.size();  // an unfinished sequence is dropped
      return Step::Done;
    }
    const char fin = s[i];
    const std::string_view params = s.substr(2, i - 2);
    used = i + 1;
    if (params.empty() && fin == 'M') {
      // X10 mouse report: three more bytes, which we do not use.
      if (s.size() < used + 3) {
        if (!final) return Step::NeedMore;
        used = s.size();
        return Step::Done;
      }
      used += 3;
      return Step::Done;
    }
    if (!params.empty() && params[0] == '<') {
      if (fin == 'M' || fin == 'm') {
        if (auto m = sgrMouse(params.substr(1), fin)) out.push_back(*m);
      }
      return Step::Done;
    }
    if (fin == 'Z' && params.empty()) {
      out.push_back(KeyMsg{"shift+tab"});
      return Step::Done;
    }
    const std::vector<int> p = parseParams(params);
    if (!params.empty() && p.empty()) return Step::Done;  // private or odd parameters: drop
    if (fin == '~') {
      if (p.empty()) return Step::Done;
      if (auto k = csiTildeKey(p[0])) {
        out.push_back(KeyMsg{modifierPrefix(p.size() > 1 ? p[1] : 1) + *k});
      }
      return Step::Done;
    }
    if (auto k = letterKey(fin)) {
      // "ESC [ A" or with modifiers "ESC [ 1 ; 5 A".
      if (p.size() > 2) return Step::Done;
      const int mod = p.size() == 2 ? p[1] : 1;
      out.push_back(KeyMsg{modifierPrefix(mod) + *k});
    }
    return Step::Done;  // anything else is dropped whole
  }
  if (c1 == 'O') {
    if (s.size() == 2) {
      if (!final) return Step::NeedMore;
      out.push_back(KeyMsg{"alt+O"});
      used = 2;
      return Step::Done;
    }
    if (auto k = letterKey(s[2])) {
      out.push_back(KeyMsg{*k});
      used = 3;
      return Step::Done;
    }
    // Not an SS3 key: it was alt+O followed by something else.
    out.push_back(KeyMsg{"alt+O"});
    used = 2;
    return Step::Done;
  }
  if (c1 == ']' || c1 == 'P' || c1 == '_' || c1 == '^') {
    // String sequences (OSC, DCS, APC, PM) run to BEL or ST and are dropped. Without an end
    // they were alt+<key> after all.
    if (const size_t n = AnsiSequenceLength(s); n > 0) {
      used = n;
      return Step::Done;
    }
    if (!final && s.size() < kMaxString) return Step::NeedMore;
  }
  if (c1 == '\x1b') {
    // A run of ESCs is a run of esc keys. Only an ESC in front of a CSI or SS3 sequence is that
    // key with alt, so the alt form below looks one level deep at most, however long the run.
    if (s.size() == 2 && !final) return Step::NeedMore;
    if (s.size() < 3 || (s[2] != '[' && s[2] != 'O')) {
      out.push_back(KeyMsg{"esc"});
      used = 1;
      return Step::Done;
    }
  }
  // ESC followed by a key: that key with alt.
  std::vector<InputEvent> inner;
  size_t innerUsed = 0;
  if (decodeOne(s.substr(1), final, innerUsed, inner) == Step::NeedMore) return Step::NeedMore;
  used = 1 + innerUsed;
  for (auto& ev : inner) {
    if (auto* k = std::get_if<KeyMsg>(&ev)) {
      if (k->key.starts_with("alt+")) {
        out.push_back(*k);
      } else {
        out.push_back(KeyMsg{"alt+" + k->key});
      }
    }
    // A mouse report after a stray ESC is kept as it is.
    if (auto* m = std::get_if<MouseMsg>(&ev)) out.push_back(*m);
  }
  return Step::Done;
}

void InputDecoder::decodeAll(bool final, std::vector<InputEvent>& out) {
  size_t pos = 0;
  while (pos < pending_.size()) {
    size_t used = 0;
    const std::string_view rest = std::string_view(pending_).substr(pos);
    if (decodeOne(rest, final, used, out) == Step::NeedMore) break;
    pos += used == 0 ? 1 : used;
  }
  pending_.erase(0, pos);
}

void InputDecoder::Feed(std::string_view bytes, Clock::time_point now, std::vector<InputEvent>& out) {
  pending_.append(bytes);
  lastFeed_ = now;
  decodeAll(false, out);
}

std::optional<Clock::time_point> InputDecoder::Deadline() const {
  if (pending_.empty()) return std::nullopt;
  return lastFeed_ + escDelay_;
}

void InputDecoder::Expire(Clock::time_point now, std::vector<InputEvent>& out, bool force) {
  if (pending_.empty()) return;
  if (!force && now < lastFeed_ + escDelay_) return;
  decodeAll(true, out);
}

std::vector<InputEvent> DecodeInput(std::string_view bytes) {
  InputDecoder d;
  std::vector<InputEvent> out;
  const auto now = Clock::now();
  d.Feed(bytes, now, out);
  d.Expire(now, out, true);
  return out;
}

}  // namespace term
