// Turning successive views into terminal output.
//
// The renderer keeps the lines it drew last and, for a new view, produces the bytes that bring the
// screen up to date: only lines that differ are rewritten, lines that disappeared are cleared. The
// view is cut to the screen (lines past the height are not drawn, lines wider than the screen are
// truncated) so the terminal never scrolls. After a resize, or when told to, it redraws
// everything. It does no I/O: the loop writes each frame with one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace term {

class Renderer {
 public:
  // altScreen: the frame sits at the top-left of the alternate screen and is addressed
  // absolutely; otherwise it is drawn inline from the cursor's line and addressed relatively.
  explicit Renderer(bool altScreen) : altScreen_(altScreen) {}

  // The bytes that draw `view` on a width × height screen (empty when nothing changed).
  std::string Frame(std::string_view view, int width, int height);
  // The next frame redraws every line.
  void Invalidate() { invalid_ = true; }
  // Bytes that leave the cursor below an inline frame (nothing on the alternate screen).
  std::string Finish();

 private:
  bool altScreen_;
  bool invalid_ = true;
  int width_ = 0, height_ = 0;
  std::vector<std::string> lines_;  // what is on the screen
  int cursorRow_ = 0;               // row of the cursor, relative to the frame's first line
};

}  // namespace term
