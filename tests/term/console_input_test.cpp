// Console input records, as the Windows console delivers them, must come out of the decoder as
// the same keys and mouse actions a VT terminal's bytes give.
#include "term/console_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/input.h"

namespace term {
namespace {

// Values of the Windows headers, written out (the tests run on every system).
constexpr std::uint32_t kLeftAlt = 0x2, kRightAlt = 0x1, kLeftCtrl = 0x8, kShift = 0x10;

// Puts the events on one line, joined by "|", so that a failed comparison prints readably. A mouse
// event's ctrl and shift are appended only when set; its alt is left out.
std::string describe(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += "|";
    if (const auto* k = std::get_if<KeyMsg>(&e)) {
      out += k->key;
    } else {
      const auto& m = std::get<MouseMsg>(e);
      out += std::string("mouse ") + MouseButtonName(m.button) + " " + MouseActionName(m.action) + " " +
             std::to_string(m.x) + "," + std::to_string(m.y);
      if (m.ctrl) out += " ctrl";
      if (m.shift) out += " shift";
    }
  }
  return out;
}

// One translator takes the records in turn because a character may span two of them, as the
// surrogate halves do. DecodeInput then gets all the bytes at once, which is why a trailing ESC
// comes out as "esc".
std::string keys(const std::vector<ConsoleKey>& records) {
  ConsoleInputTranslator t;
  std::string bytes;
  for (const auto& r : records) t.Key(r, bytes);
  return describe(DecodeInput(bytes));
}

// A key pressed once. Mind the order: controls comes before unit here, but after it in ConsoleKey.
ConsoleKey vk(std::uint16_t code, std::uint32_t controls = 0, char16_t unit = 0) {
  return ConsoleKey{true, 1, code, unit, controls};
}
// Key code 0 leaves the UTF-16 unit to tell what was typed.
ConsoleKey ch(char16_t unit, std::uint32_t controls = 0) { return ConsoleKey{true, 1, 0, unit, controls}; }

TEST(ConsoleInput, KeysDecodeAsOnATerminal) {
  struct Case {
    const char* name;
    std::vector<ConsoleKey> records;
    std::string want;
  };
  // Right Alt with left Ctrl is how Windows reports AltGr, so that pair must give the plain
  // character without ctrl or alt. The surrogate halves D83D and DE00 join to U+1F600, four bytes
  // in UTF-8.
  const std::vector<Case> cases = {
      {"arrows", {vk(0x26), vk(0x28), vk(0x25), vk(0x27)}, "up|down|left|right"},
      {"enter and escape", {vk(0x0D, 0, u'\r'), vk(0x1B, 0, 0x1B)}, "enter|esc"},
      {"ctrl+c arrives as a key", {vk(0x43, kLeftCtrl, 0x03)}, "ctrl+c"},
      {"modified arrows", {vk(0x26, kShift), vk(0x25, kLeftCtrl)}, "shift+up|ctrl+left"},
      {"paging and editing keys", {vk(0x21), vk(0x22), vk(0x24), vk(0x23), vk(0x2E)}, "pgup|pgdown|home|end|delete"},
      {"function keys", {vk(0x70), vk(0x74), vk(0x7B)}, "f1|f5|f12"},
      {"backspace and tab", {vk(0x08, 0, 0x08), vk(0x09, 0, u'\t'), vk(0x09, kShift, u'\t')},
       "backspace|tab|shift+tab"},
      {"alt with a letter", {vk(0x51, kLeftAlt, u'q')}, "alt+q"},
      {"altgr types its character", {vk(0x45, kRightAlt | kLeftCtrl, u'\u20AC')}, "\xE2\x82\xAC"},
      {"accented letter", {ch(u'\u00E9')}, "\xC3\xA9"},
      {"surrogate pair", {ch(0xD83D), ch(0xDE00)}, "\xF0\x9F\x98\x80"},
      {"a lone second half is dropped", {ch(0xDE00), ch(u'a')}, "a"},
      {"releases and lone modifiers type nothing", {{false, 1, 0x41, u'a', 0}, vk(0x10, kShift), vk(0x11, kLeftCtrl)},
       ""},
      {"repeat count", {{true, 3, 0x28, 0, 0}}, "down|down|down"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.records), c.want) << c.name;
}

TEST(ConsoleInput, MouseDecodesAsSgrReports) {
  struct Case {
    const char* name;
    std::vector<ConsoleMouse> records;
    std::string want;
  };
  // The wheel distance is the signed upper half of the button word: 0x0078 is +120, up, and 0xFF88
  // is -120, down. A release record has no button bits, so its button must be remembered from the
  // record before.
  const std::vector<Case> cases = {
      {"click", {{4, 2, 0x1, 0, 0}, {4, 2, 0, 0, 0}}, "mouse left press 4,2|mouse left release 4,2"},
      {"drag with the right button",
       {{1, 1, 0x2, 0, 0}, {2, 1, 0x2, 0, 0x1}, {3, 1, 0, 0, 0x1}},
       "mouse right press 1,1|mouse right motion 2,1|mouse right release 3,1"},
      {"motion without a button is not reported", {{5, 5, 0, 0, 0x1}}, ""},
      {"wheel", {{0, 3, 0x00780000, 0, 0x4}, {0, 3, 0xFF880000, 0, 0x4}}, "mouse wheel up press 0,3|mouse wheel down press 0,3"},
      {"ctrl click", {{7, 0, 0x1, kLeftCtrl, 0}}, "mouse left press 7,0 ctrl"},
  };
  for (const auto& c : cases) {
    // A fresh translator per case keeps a held button from reaching the next one.
    ConsoleInputTranslator t;
    std::string bytes;
    for (const auto& r : c.records) t.Mouse(r, bytes);
    EXPECT_EQ(describe(DecodeInput(bytes)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace term
