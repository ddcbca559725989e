/*
 * Checks that the manual page and the README agree with what the program itself prints. Usage text
 * produced by core::Flags goes through ParseUsage and comes back as option records; a hand-filled
 * ManPage goes through RenderManPage and the roff it returns is searched for exact fragments, with
 * RoffEscape also tested on its own. The last test reads README.md from the source tree and looks
 * for one table row per entry of keyBindings().
 */
#include "trelvik/man_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/flags.h"
#include "trelvik/key_bindings.h"

namespace trelvik {
namespace {

// The page is written from what Flags prints, so the two must agree on the listing's layout.
TEST(ManPage, ParseUsageReadsWhatFlagsPrints) {
  core::Flags flags("prog");
  flags.String("host", "127.0.0.1", "server host");
  flags.Int("port", 102, "server port");
  flags.Bool("demo", false, "start the simulator");
  flags.String("log", "", "log file (empty = discard)");
  // The commands the listing ends with are no options, nor part of the last one's help.
  flags.SetEpilog("usage: prog [flags] COMMAND\ncommands:\n  browse [-domain D] [-json]\n  write D/ITEM VALUE\n");
  const auto opts = ParseUsage(flags.Usage());
  // The loop below indexes want with the size of opts, so a wrong count has to end the test here;
  // a fifth option would read past the array.
  ASSERT_EQ(opts.size(), 4u);
  struct Want {
    const char* name;
    const char* argument;
    const char* help;
  } const want[] = {
      {"host", "string", "server host (default \"127.0.0.1\")"},
      {"port", "int", "server port (default 102)"},
      {"demo", "", "start the simulator"},
      {"log", "string", "log file (empty = discard)"},
  };
  for (size_t i = 0; i < opts.size(); ++i) {
    EXPECT_EQ(opts[i].name, want[i].name);
    EXPECT_EQ(opts[i].argument, want[i].argument) << want[i].name;
    EXPECT_EQ(opts[i].help, want[i].help) << want[i].name;
  }
}

// A dot or an apostrophe starts a request only at the beginning of a line, so it gets \& there and
// is left alone in "a.b 'c'". A hyphen and a backslash are replaced wherever they stand.
TEST(ManPage, RoffEscapeKeepsTextFromBecomingRequests) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"plain text", "plain text"},
      {"-log-level", "\\-log\\-level"},
      {"C:\\logs", "C:\\elogs"},
      {".so /etc/passwd", "\\&.so /etc/passwd"},
      {"'br", "\\&'br"},
      {"one\n.two\n'three", "one\n\\&.two\n\\&'three"},
      {"a.b 'c'", "a.b 'c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffEscape(c.in), c.want) << c.in;
}

TEST(ManPage, RenderedOptionsAndKeys) {
  ManPage p;
  p.program = "prog";
  p.version = "1.2.3";
  p.date = "2026-01-02";
  p.summary = "a program";
  p.synopsis = {"prog [options]"};
  p.description = {"Does things."};
  p.options = {{"port", "int", "server port (default 102)"}, {"demo", "", ".starts with a dot"}};
  p.sections.push_back({"Keys", {}, {}, {{"🖱click", "select"}}});
  const std::string page = RenderManPage(p);
  EXPECT_NE(page.find(".TH PROG 1 \"2026-01-02\" \"prog 1.2.3\""), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n.BI \\-port \" int\"\nserver port (default 102)\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n.B \\-demo\n\\&.starts with a dot\n"), std::string::npos) << page;
  // Headings come out in upper case, and the mouse symbol of the key table is spelled out as the
  // word mouse.
  EXPECT_NE(page.find(".SH KEYS\n.TP\n.B mouse click\nselect\n"), std::string::npos) << page;
}

// The README's table of keys and mouse is the help box's, row for row.
TEST(Readme, KeysTableHoldsEveryBinding) {
  const std::string path = std::string(TRELVIK_TEST_SOURCE_DIR) + "/README.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  for (const auto& b : keyBindings()) {
    // The newlines on both sides make this a whole-line match, so a changed action text or an
    // extra column fails too.
    const std::string row = "\n| " + std::string(b.keys) + " | " + std::string(b.action) + " |\n";
    EXPECT_NE(readme.find(row), std::string::npos) << "README.md lacks the row" << row;
  }
}

}  // namespace
}  // namespace trelvik
