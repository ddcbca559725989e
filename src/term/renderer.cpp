#include "term/renderer.h"

#include <algorithm>

#include "term/text.h"

namespace term {

namespace {
constexpr std::string_view kClearLineRest = "\x1b[0m\x1b[K";
}

std::string Renderer::Frame(std::string_view view, int width, int height) {
  std::vector<std::string> next = SplitLines(view);
  if (height > 0 && static_cast<int>(next.size()) > height) next.resize(static_cast<size_t>(height));
  if (width > 0) {
    for (auto& l : next) {
      if (Width(l) > width) l = Truncate(l, width);
    }
  }
  if (width != width_ || height != height_) {
    invalid_ = true;
    width_ = width;
    height_ = height;
  }
  if (!invalid_ && next == lines_) return {};

  std::string out;
  // Back to the frame's first line.
  if (altScreen_) {
    out += "\x1b[H";
  } else {
    out += '\r';
    if (cursorRow_ > 0) out += "\x1b[" + std::to_string(cursorRow_) + "A";
  }
  if (invalid_) out += "\x1b[J";  // clear from the frame down

  // After a clear the old frame's extra lines are already gone; stepping over them would scroll
  // a window that just lost lines.
  const size_t drawn = invalid_ ? next.size() : std::max(next.size(), lines_.size());
  int row = 0;
  for (size_t i = 0; i < drawn; ++i) {
    if (i > 0) {
      out += "\r\n";
      ++row;
    }
    if (i < next.size()) {
      if (invalid_ || i >= lines_.size() || next[i] != lines_[i]) {
        out += next[i];
        out += kClearLineRest;
      }
    } else if (!invalid_) {
      out += "\x1b[2K";  // a line the new view no longer has
    }
  }
  // Park the cursor on the frame's last line.
  const int last = std::max(0, static_cast<int>(next.size()) - 1);
  if (row > last) {
    out += "\x1b[" + std::to_string(row - last) + "A";
    row = last;
  }
  out += '\r';
  cursorRow_ = row;
  lines_ = std::move(next);
  invalid_ = false;
  return out;
}

std::string Renderer::Finish() {
  if (altScreen_ || lines_.empty()) return {};
  return "\r\n";
}

}  // namespace term
