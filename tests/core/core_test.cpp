/*
 * Exercises the small base library that the protocol code builds on: error wrapping, text and hex
 * formatting, bounded reading, short copies, logging, a one-slot mailbox and file creation. The
 * tests are independent of each other, except that the logger is one object for the whole process,
 * so its test has to take its sink out again. The file tests work in a temporary folder of their
 * own and expect different results on Windows, which has no mode bits.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mailbox.h"
#include "core/platform.h"
#include "core/short_copy.h"
#include "core/strf.h"

namespace {

// Each wrap puts its text and ": " in front while the kind of the innermost error stays visible
// from outside. The argument order differs: wrap takes the text first, wrapf takes the error first
// and then the format.
TEST(Error, WrapKeepsCauseAndKind) {
  core::Error base("i/o timeout", core::ErrorKind::Timeout);
  core::Error e = core::wrapf(core::wrap("reading TPKT", base), "ReadDataValue %s/%s", "ICC1", "X");
  EXPECT_EQ(e.text(), "ReadDataValue ICC1/X: reading TPKT: i/o timeout");
  EXPECT_TRUE(e.is(core::ErrorKind::Timeout));
  EXPECT_FALSE(e.is(core::ErrorKind::Closed));
  EXPECT_EQ(e.root().text(), "i/o timeout");
}

TEST(Strf, FormatsLongTextsAndHelpers) {
  // Long enough to show a formatter that cuts its result at a small fixed buffer.
  std::string long_text(1000, 'x');
  EXPECT_EQ(core::strf("%s|%d", long_text.c_str(), 7), long_text + "|7");
  const core::Bytes b = core::hex("0a FF 01");
  EXPECT_EQ(core::hexSpaced(b), "0a ff 01");
  EXPECT_EQ(core::hexString(b), "0aff01");
  EXPECT_EQ(core::hexSpaced({}), "");
}

TEST(Strf, QuoteAndSanitizeEscapeControls) {
  // Both functions escape control bytes, invalid UTF-8 and bidirectional controls, and both let
  // printable UTF-8 through. Only quote adds the surrounding quotes, and only it escapes a quote
  // or backslash in the text.
  struct Case { std::string in, quoted, sanitized; };
  // Some literals are split because a hex escape takes every hex digit that follows: without the
  // break in "\x9b" "31m" the 31 would become part of the escape.
  const std::vector<Case> cases = {
      {"plain", "\"plain\"", "plain"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"line\nbreak\t", "\"line\\nbreak\\t\"", "line\\nbreak\\t"},
      {"\x1b[2J\x07", "\"\\x1b[2J\\x07\"", "\\x1b[2J\\x07"},
      {"\x7f", "\"\\x7f\"", "\\x7f"},
      {"\xc2\x9b" "31m", "\"\\xc2\\x9b31m\"", "\\xc2\\x9b31m"},  // C1 CSI
      {"\xff\xfe", "\"\\xff\\xfe\"", "\\xff\\xfe"},
      // Bidirectional overrides and isolates: a name could reverse the rest of its line.
      {"a\xe2\x80\xae" "b", "\"a\\xe2\\x80\\xaeb\"", "a\\xe2\\x80\\xaeb"},
      {"\xe2\x81\xa6x\xd8\x9c", "\"\\xe2\\x81\\xa6x\\xd8\\x9c\"", "\\xe2\\x81\\xa6x\\xd8\\x9c"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\"", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(core::sanitize(c.in), c.sanitized) << c.in;
  }
}

TEST(Bytes, HexRejectsBadLiterals) {
  // Whitespace, newlines included, may separate the pairs. The extra parentheses keep the commas
  // in the braces from splitting the macro's arguments.
  EXPECT_EQ(core::hex("A0 16\n02"), (core::Bytes{0xA0, 0x16, 0x02}));
  EXPECT_THROW(core::hex("A"), std::invalid_argument);
  EXPECT_THROW(core::hex("zz"), std::invalid_argument);
}

// A read that asks for more than is left fails as a whole and leaves the position alone, so all
// three bytes can still be taken afterwards. readAtMost is the one that settles for less.
TEST(Cursor, NeverReadsPastTheEnd) {
  const core::Bytes b = core::hex("01 02 03");
  core::Cursor c(b);
  EXPECT_EQ(*c.readByte(), 1);
  auto two = c.readU16BE();
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, 0x0203);
  auto r = c.readByte();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::ErrorKind::UnexpectedEnd));
  core::Cursor d(b);
  EXPECT_FALSE(d.read(4).has_value());
  EXPECT_EQ(d.pos(), 0u);
  EXPECT_EQ(d.readAtMost(10).size(), 3u);
}

// Every short length at every overlap the callers can meet, against memmove.
TEST(ShortCopy, CopiesLikeMemmoveAtEveryLengthAndOverlap) {
  for (std::size_t n = 0; n <= 16; ++n) {
    // With the source at 16, the target starts between 7 and 25. The highest byte touched is 25 +
    // 16 - 1 = 40, inside the 48-byte buffers.
    for (int shift = -9; shift <= 9; ++shift) {
      std::vector<unsigned char> got(48), want(48);
      // The 48 values are all different, since 7 and 256 share no factor, so a byte copied from
      // the wrong place shows.
      for (std::size_t i = 0; i < got.size(); ++i) got[i] = want[i] = static_cast<unsigned char>(i * 7 + 1);
      const std::size_t from = 16, to = static_cast<std::size_t>(16 + shift);
      core::CopyShort(got.data() + to, got.data() + from, n);
      std::memmove(want.data() + to, want.data() + from, n);
      // Whole buffers are compared, which also catches a byte written in front of or behind the
      // target.
      EXPECT_EQ(got, want) << "n=" << n << " shift=" << shift;
    }
  }
}

TEST(ShortCopy, AssignTextTakesATextOfTheSameLengthInPlace) {
  const std::string longText(40, 'x');
  struct Case {
    std::string before, text;
  } cases[] = {
      {"", ""},          {"", "ICC1"},         {"ICC2", "ICC1"},         {"abc", "xyz"},
      {"ab", "abc"},     {"Line_Flow_MW_01", "Line_Flow_MW_02"},     {"0123456789abcdefg", "gfedcba9876543210"},
      {longText, std::string(40, 'y')},        {longText, "short"},  {"short", longText},
  };
  for (const auto& c : cases) {
    std::string s = c.before;
    s.reserve(64);  // out of the inline buffer, so that a new allocation would show
    // Taken after reserve, which may move the text; from here on an assignment of equal length
    // must keep the address.
    const char* at = s.data();
    core::AssignText(s, c.text);
    EXPECT_EQ(s, c.text) << c.before;
    if (c.before.size() == c.text.size()) {
      EXPECT_EQ(s.data(), at) << c.before;
    }
  }
  std::string self = "Transfer_Set_Name";
  core::AssignText(self, self);
  EXPECT_EQ(self, "Transfer_Set_Name");
  // The source is a view into the string being overwritten, and shorter than it: dropping the nine
  // characters of "Transfer_" has to move the tail forward without damaging it.
  core::AssignText(self, std::string_view(self).substr(9));
  EXPECT_EQ(self, "Set_Name");
}

TEST(Logger, PrefixesDateAndSerialisesLines) {
  std::vector<std::string> lines;
  // The sink holds a reference to `lines`, so discard() below must run before this function
  // returns, and before the first assertion that could leave it early.
  core::logger().setSink([&](std::string_view l) { lines.emplace_back(l); });
  // A new PackageLog lets only errors through; info and debug each need their level raised first.
  // Three of the seven calls therefore reach the sink.
  core::PackageLog pkg;
  pkg.errorf("[TEST] error %d", 1);
  pkg.infof("[TEST] info hidden at level 1");
  pkg.debugf("[TEST] hidden at level 1");
  pkg.setLevel(core::kLogInfo);
  pkg.infof("[TEST] info");
  pkg.debugf("[TEST] hidden at level 2");
  pkg.setLevel(core::kLogDebug);
  pkg.debugf("[TEST] debug\n");
  pkg.setLevel(core::kLogSilent);
  pkg.errorf("[TEST] silent");
  core::logger().discard();
  ASSERT_EQ(lines.size(), 3u);
  // "YYYY/MM/DD HH:MM:SS.mmm " is 24 characters.
  const std::regex prefix("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_search(l.substr(0, 24), prefix)) << l;
  EXPECT_EQ(lines[0].substr(24), "[TEST] error 1\n");
  EXPECT_EQ(lines[1].substr(24), "[TEST] info\n");
  // This message brought its own newline and still ends in just one.
  EXPECT_EQ(lines[2].substr(24), "[TEST] debug\n");
}

// The slot is not overwritten: the refused 2 leaves the 1 in place. An empty mailbox gives nullopt
// after the wait, and so does a closed one.
TEST(Mailbox, OneSlotAndClose) {
  core::Mailbox<int> mb;
  EXPECT_TRUE(mb.trySend(1));
  EXPECT_FALSE(mb.trySend(2));
  EXPECT_EQ(mb.tryReceive(), 1);
  EXPECT_EQ(mb.receiveFor(std::chrono::milliseconds(5)), std::nullopt);
  // close() may run before or after receive() starts to wait; both orders must end in nullopt. The
  // thread is declared after the mailbox, so it is joined before the mailbox is destroyed.
  std::jthread t([&] { mb.close(); });
  EXPECT_EQ(mb.receive(), std::nullopt);
  EXPECT_FALSE(mb.trySend(3));
}

TEST(Platform, FilePermissionsWhereTheSystemHasThem) {
  namespace fs = std::filesystem;
  // Gives each run a folder name of its own, so leftovers of an earlier run do not interfere.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto dir = fs::temp_directory_path() / ("trelvik-core-" + std::to_string(stamp));
  fs::create_directories(dir);
  const std::string path = (dir / "key").string();
  auto fd = core::createPrivateFile(path, false);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  core::closeFile(*fd);
  auto mode = core::filePermissions(path);
  ASSERT_TRUE(mode.has_value()) << mode.error();
#ifdef _WIN32
  // No mode bits: whatever the C runtime makes up from the read-only attribute is not passed on.
  EXPECT_EQ(*mode, std::nullopt);
#else
  EXPECT_EQ(*mode, 0600u);
  // Replaces the whole mode rather than adding to it: 0400 + 0040 + 0004 = 0444.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(core::filePermissions(path), 0444u);
#endif
  // A missing file is an error carrying the errno value, distinct from the successful but empty
  // answer that means the system has no mode bits.
  EXPECT_EQ(core::filePermissions((dir / "missing").string()), std::unexpected(ENOENT));
  fs::remove_all(dir);
}

TEST(Platform, LogFileIsAppendedToAndPrivate) {
  namespace fs = std::filesystem;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto dir = fs::temp_directory_path() / ("trelvik-log-" + std::to_string(stamp));
  fs::create_directories(dir);
  const std::string path = (dir / "protocol.log").string();
  // Each pass opens the same path anew, so the second line survives next to the first only if
  // opening appends.
  for (const char* line : {"first session\n", "second session\n"}) {
    auto f = core::createLogFile(path);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    std::fputs(line, *f);
    std::fclose(*f);
#ifndef _WIN32
    // A log left readable by others (an older version made it 0644) is made private too.
    fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
#endif
  }
  // Opened once more without writing: this has to keep the text and also take back the read
  // permission that the last pass added.
  auto f = core::createLogFile(path);
  ASSERT_TRUE(f.has_value());
  std::fclose(*f);
  std::string text;
  {
    // Closed before the folder is removed: Windows will not remove a file that is open.
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "first session\nsecond session\n");
#ifndef _WIN32
  EXPECT_EQ(core::filePermissions(path), 0600u);
#endif
  // The parent folder is not created on the way; the error names the full path, followed by a
  // reason that is not compared.
  auto bad = core::createLogFile((dir / "missing" / "x.log").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("open " + (dir / "missing" / "x.log").string() + ": ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
