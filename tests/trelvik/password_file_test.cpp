// The password file: its first line, and the files refused before anything is dialled.
#include "trelvik/password_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace trelvik {
namespace {

namespace fs = std::filesystem;

// Drives readPasswordFile through a table: each row's text is written to disk with its own
// permission bits, read back, and matched against either the exact password or the exact error.
// Only the line end is stripped from the password, so spaces count and later lines are ignored.
// The row's name also serves as its file name and must be usable as one. A path with no file
// behind it is tried last, apart from the table.
TEST(PasswordFile, FirstLineOrTheReason) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("trelvik-pw-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text, fs::perms mode) {
    const std::string path = (dir / name).string();
    // Binary mode keeps "\r\n" as written on Windows too. The unnamed stream closes at the end of
    // this statement, so the text is on file before the mode changes and the file is read.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    const char* name;
    std::string text;
    fs::perms mode;
    std::string want;  // the password, or the error after the path
    bool ok;
  } cases[] = {
      {"plain", "hunter2\n", owner, "hunter2", true},
      {"crlf", "hunter2\r\nsecond line\n", owner, "hunter2", true},
      {"no line end", "hunter2", owner, "hunter2", true},
      {"spaces", "  \n", owner, "  ", true},
      {"empty", "", owner, " holds no password: its first line is empty", false},
      {"empty first line", "\nhunter2\n", owner, " holds no password: its first line is empty", false},
      {"crlf only", "\r\n", owner, " holds no password: its first line is empty", false},
#ifndef _WIN32  // where there are no permission bits the access control list decides
      {"group may read", "hunter2\n", owner | fs::perms::group_read, " is readable by others (mode 0640); chmod 600 it",
       false},
      {"others may read", "hunter2\n", owner | fs::perms::others_read,
       " is readable by others (mode 0604); chmod 600 it", false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.text, c.mode);
    auto pw = readPasswordFile(path);
    // Stops here on a mismatch, since the branches below read the value or the error without
    // checking again.
    ASSERT_EQ(pw.has_value(), c.ok) << (pw ? *pw : pw.error().text());
    if (c.ok) {
      EXPECT_EQ(*pw, c.want);
    } else {
      EXPECT_EQ(pw.error().text(), path + c.want);
      // Matters for the refused rows whose text does contain hunter2, such as "empty first line".
      EXPECT_EQ(pw.error().text().find("hunter2"), std::string::npos);
    }
  }
  auto missing = readPasswordFile((dir / "missing").string());
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(missing.error().text().rfind((dir / "missing").string() + ": ", 0), 0u) << missing.error().text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trelvik
