// Whole screens and boxes in tests: the text as lines without styling, and a comparison that,
// when the lines differ, prints both as they look on a terminal (gtest would print the
// box-drawing characters as escaped octets).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "term/text.h"

namespace trelvik::testing {

// The lines of a rendered text with its styling removed.
inline std::vector<std::string> plainLines(const std::string& rendered) {
  return term::SplitLines(term::StripAnsi(rendered));
}

// For EXPECT_PRED_FORMAT2(sameLines, got, want): every line must match, and the count too.
inline ::testing::AssertionResult sameLines(const char* gotExpr, const char* wantExpr,
                                            const std::vector<std::string>& got,
                                            const std::vector<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto out = ::testing::AssertionFailure();
  out << gotExpr << " differs from " << wantExpr << " (" << got.size() << " lines, want " << want.size()
      << "); '!' marks a differing line\n";
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const bool same = i < got.size() && i < want.size() && got[i] == want[i];
    out << (same ? "  " : "! ") << "got  \"" << (i < got.size() ? got[i] : "(none)") << "\"\n";
    if (!same) out << "  want \"" << (i < want.size() ? want[i] : "(none)") << "\"\n";
  }
  return out;
}

// The connecting stages' times, measured with the steady clock, and the connecting screen's
// elapsed time depend on how fast the machine ran the test; they read as "0 ms" and "0s elapsed"
// here, each line keeping its width (the box pads it), so the rest of the screen is stated exactly.
inline std::vector<std::string> measuredTimesZeroed(std::vector<std::string> lines) {
  static const std::regex measured(R"(\b[0-9]+ ms\b|\b[0-9hm]*[0-9]+s elapsed\b)");
  for (auto& line : lines) {
    std::string out;
    auto at = line.cbegin();
    for (std::sregex_iterator it(line.begin(), line.end(), measured), end; it != end; ++it) {
      const std::string found = it->str();
      std::string zero = found.ends_with(" ms") ? "0 ms" : "0s elapsed";
      zero.append(found.size() - zero.size(), ' ');
      out.append(at, line.cbegin() + it->position());
      out += zero;
      at = line.cbegin() + it->position() + static_cast<std::ptrdiff_t>(found.size());
    }
    out.append(at, line.cend());
    line = std::move(out);
  }
  return lines;
}

}  // namespace trelvik::testing
