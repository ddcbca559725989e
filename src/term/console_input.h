// The Windows console hands keys and the mouse over as input records, not as bytes. This turns
// those records into the bytes a VT terminal sends for the same keys and mouse actions, so that
// the one InputDecoder (and so the one key handling) serves both systems. It does no I/O and
// needs nothing from Windows: the records' fields are plain numbers here.
#pragma once

#include <cstdint>
#include <string>

namespace term {

// Fields of a console key event record (KEY_EVENT_RECORD).
struct ConsoleKey {
  bool down = true;
  std::uint16_t repeat = 1;
  std::uint16_t virtualKey = 0;   // VK_ code
  char16_t unit = 0;              // the UTF-16 code unit typed, or 0
  std::uint32_t controlKeys = 0;  // dwControlKeyState
};

// Fields of a console mouse event record (MOUSE_EVENT_RECORD); x and y count from 0.
struct ConsoleMouse {
  int x = 0, y = 0;
  std::uint32_t buttons = 0;      // dwButtonState (the wheel's direction in the high word)
  std::uint32_t controlKeys = 0;  // dwControlKeyState
  std::uint32_t flags = 0;        // dwEventFlags
};

class ConsoleInputTranslator {
 public:
  // Appends the bytes for one key record (nothing for releases and lone modifier keys).
  void Key(const ConsoleKey& k, std::string& out);
  // Appends an SGR mouse report for one mouse record: presses, releases, the wheel, and motion
  // while a button is held (what the cell-motion mode reports).
  void Mouse(const ConsoleMouse& m, std::string& out);

 private:
  char16_t highSurrogate_ = 0;
  std::uint32_t heldButtons_ = 0;
};

}  // namespace term
