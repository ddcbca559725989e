#include "term/console_input.h"

#include <array>
#include <string>

#include "term/text.h"

namespace term {

namespace {

// The Windows values of the fields, spelled out so the translation builds and is tested on
// every system.
constexpr std::uint32_t kRightAlt = 0x0001, kLeftAlt = 0x0002, kRightCtrl = 0x0004, kLeftCtrl = 0x0008,
                        kShift = 0x0010;
constexpr std::uint32_t kLeftButton = 0x0001, kRightButton = 0x0002, kMiddleButton = 0x0004;
constexpr std::uint32_t kMouseMoved = 0x0001, kMouseWheeled = 0x0004, kMouseHWheeled = 0x0008;
constexpr std::uint16_t kVkBack = 0x08, kVkTab = 0x09, kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23,
                        kVkHome = 0x24, kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28,
                        kVkInsert = 0x2D, kVkDelete = 0x2E, kVkF1 = 0x70, kVkF12 = 0x7B;

bool alt(std::uint32_t c) { return (c & (kLeftAlt | kRightAlt)) != 0; }
bool ctrl(std::uint32_t c) { return (c & (kLeftCtrl | kRightCtrl)) != 0; }
bool shift(std::uint32_t c) { return (c & kShift) != 0; }

// The xterm modifier parameter: 1 + shift + 2·alt + 4·ctrl.
int modifierParam(std::uint32_t c) { return 1 + (shift(c) ? 1 : 0) + (alt(c) ? 2 : 0) + (ctrl(c) ? 4 : 0); }

// The sequence of a cursor, editing or function key, or empty for any other key.
std::string specialKey(std::uint16_t vk, std::uint32_t controls) {
  const int mod = modifierParam(controls);
  auto letter = [&](char c) {
    return mod > 1 ? "\x1b[1;" + std::to_string(mod) + c : std::string("\x1b[") + c;
  };
  auto tilde = [&](int n) {
    return "\x1b[" + std::to_string(n) + (mod > 1 ? ";" + std::to_string(mod) : std::string()) + "~";
  };
  switch (vk) {
    case kVkUp: return letter('A');
    case kVkDown: return letter('B');
    case kVkRight: return letter('C');
    case kVkLeft: return letter('D');
    case kVkHome: return letter('H');
    case kVkEnd: return letter('F');
    case kVkInsert: return tilde(2);
    case kVkDelete: return tilde(3);
    case kVkPrior: return tilde(5);
    case kVkNext: return tilde(6);
    default: break;
  }
  if (vk >= kVkF1 && vk <= kVkF12) {
    const int f = vk - kVkF1;  // 0 for F1
    if (f < 4) return mod > 1 ? letter(static_cast<char>('P' + f)) : std::string("\x1bO") + static_cast<char>('P' + f);
    static constexpr std::array<int, 8> kTilde = {15, 17, 18, 19, 20, 21, 23, 24};
    return tilde(kTilde[static_cast<size_t>(f - 4)]);
  }
  return {};
}

}  // namespace

void ConsoleInputTranslator::Key(const ConsoleKey& k, std::string& out) {
  if (!k.down) return;
  std::string one;
  if (std::string s = specialKey(k.virtualKey, k.controlKeys); !s.empty()) {
    one = std::move(s);
  } else if (k.virtualKey == kVkBack) {
    // Terminals send DEL for backspace (and BS for ctrl+backspace).
    one = alt(k.controlKeys) ? "\x1b" : "";
    one += ctrl(k.controlKeys) ? '\x08' : '\x7f';
  } else if (k.virtualKey == kVkTab && shift(k.controlKeys)) {
    one = "\x1b[Z";
  } else if (k.unit != 0) {
    char32_t cp = k.unit;
    if (cp >= 0xD800 && cp < 0xDC00) {  // first half of a pair: wait for the second
      highSurrogate_ = k.unit;
      return;
    }
    if (cp >= 0xDC00 && cp < 0xE000) {
      if (highSurrogate_ == 0) return;
      cp = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) + (cp - 0xDC00);
    }
    highSurrogate_ = 0;
    // Alt with a character is ESC before it; AltGr (right alt with ctrl) only types a character.
    if (alt(k.controlKeys) && !ctrl(k.controlKeys)) one = "\x1b";
    one += EncodeRune(cp);
  } else {
    return;  // a modifier key on its own, or a key that types nothing
  }
  for (int i = 0; i < (k.repeat == 0 ? 1 : k.repeat); ++i) out += one;
}

void ConsoleInputTranslator::Mouse(const ConsoleMouse& m, std::string& out) {
  int mods = 0;
  if (shift(m.controlKeys)) mods |= 4;
  if (alt(m.controlKeys)) mods |= 8;
  if (ctrl(m.controlKeys)) mods |= 16;
  auto report = [&](int code, bool release) {
    out += "\x1b[<" + std::to_string(code | mods) + ";" + std::to_string(m.x + 1) + ";" + std::to_string(m.y + 1) +
           (release ? "m" : "M");
  };
  if (m.flags & (kMouseWheeled | kMouseHWheeled)) {
    // The high word is the signed distance: away from the user (or right) is positive.
    const auto delta = static_cast<std::int16_t>(m.buttons >> 16);
    if (m.flags & kMouseWheeled) {
      report(delta > 0 ? 64 : 65, false);
    } else {
      report(delta > 0 ? 67 : 66, false);
    }
    return;
  }
  static constexpr std::array<std::pair<std::uint32_t, int>, 3> kButtons = {
      {{kLeftButton, 0}, {kMiddleButton, 1}, {kRightButton, 2}}};
  const std::uint32_t now = m.buttons & (kLeftButton | kMiddleButton | kRightButton);
  bool changed = false;
  for (const auto& [bit, code] : kButtons) {
    const bool was = (heldButtons_ & bit) != 0, is = (now & bit) != 0;
    if (was != is) {
      report(code, was);
      changed = true;
    }
  }
  heldButtons_ = now;
  if (!changed && (m.flags & kMouseMoved) && now != 0) {
    for (const auto& [bit, code] : kButtons) {
      if (now & bit) {
        report(32 + code, false);
        break;
      }
    }
  }
}

}  // namespace term
