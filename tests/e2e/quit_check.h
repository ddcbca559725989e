// The check every e2e case ends with when it quits the program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tmux_session.h"

namespace e2e {

// Quits with "q": status 1 from the error screen (a failed connection or discovery) and 0 from
// anywhere else, the terminal restored, and the end within five seconds of the key. That is far
// above the tenth of a second quitting takes, so a loaded machine cannot fail it, and it still
// catches a quit that waits on the server (the wait itself is bounded by ten seconds, so a hang
// fails here rather than hanging the test).
inline void quitPromptly(const TmuxSession& s) {
  using namespace std::chrono_literals;
  const std::string before = s.screen();
  const int want = before.find(" Error ") != std::string::npos && before.find("[q] quit") != std::string::npos ? 1 : 0;
  const auto start = std::chrono::steady_clock::now();
  s.keys({"q"});
  const auto status = s.exitStatus(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value()) << "trelvik did not end after q\n" << s.screen();
  EXPECT_EQ(*status, want);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(s.sttyBefore(), s.sttyAfter());
}

}  // namespace e2e
