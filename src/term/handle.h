// One end of the terminal as the operating system names it, kept opaque so that no descriptor
// or system type shows in the layer's interface: a file descriptor on POSIX, a HANDLE on
// Windows. StdIn and StdOut are the process's own; FromNative wraps one the caller opened (a
// pipe or a pseudo-terminal in tests).
#pragma once

#include <cstdint>

namespace term {

class TermHandle {
 public:
  enum class Kind { StdIn, StdOut, Native };

  static TermHandle StdIn() { return TermHandle(Kind::StdIn, -1); }
  static TermHandle StdOut() { return TermHandle(Kind::StdOut, -1); }
  static TermHandle FromNative(std::intptr_t native) { return TermHandle(Kind::Native, native); }

  Kind kind() const { return kind_; }
  // The value FromNative was given (meaningful for Kind::Native only).
  std::intptr_t native() const { return native_; }

 private:
  TermHandle(Kind kind, std::intptr_t native) : kind_(kind), native_(native) {}
  Kind kind_;
  std::intptr_t native_;
};

}  // namespace term
