// trelvik-mangen: writes the manual page of trelvik or trelvik-sim at build time.
//   trelvik-mangen PROGRAM VERSION DATE USAGE_FILE OUT [COMMANDS_FILE]
// USAGE_FILE holds what the program printed for -help; COMMANDS_FILE (trelvik only) the usage of
// its headless commands. The keys come from the table the help box shows.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "trelvik/key_bindings.h"
#include "trelvik/man_page.h"

namespace {

// Copies the whole file in one go through the stream buffer, in binary mode so that the bytes
// arrive unchanged. When the file cannot be opened, `out` keeps its old content. An empty file
// still counts as read and gives an empty string, which for the usage listing main catches later
// by finding no options.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Fills only what is particular to the client; program, version, date and options are left for
// main to set. `commands` goes in as a literal block, so its line layout is kept, and the section
// is added even when the text is empty.
trelvik::ManPage clientPage(const std::string& commands) {
  trelvik::ManPage p;
  p.summary = "full-screen terminal client for TASE.2 / ICCP servers";
  p.synopsis = {"trelvik [options]", "trelvik [options] COMMAND [command flags] [arguments]", "trelvik -version"};
  p.description = {
      "trelvik connects to a TASE.2 (ICCP, IEC 60870-6) server over TCP, by default to port 102, opens an "
      "association with the given AP titles, AE qualifiers and optional ACSE password, discovers the server's "
      "object model and shows it as a browsable tree. From the tree you read values once or every second, write "
      "control points, create, read and delete data sets, and activate DS transfer sets whose information "
      "reports stream into a reports pane.",
      "The AP titles and AE qualifiers of both ends come from the bilateral agreement with the server's owner. "
      "Give the password with -password-file rather than -password, so that it does not show in the process list.",
      "The protocol log goes to the file named by -log, or nowhere; the terminal belongs to the full-screen view.",
  };
  trelvik::ManPage::Section cmds{"Commands", {}, {}, {}};
  cmds.paragraphs = {"With a command word after the options, trelvik answers once on standard output and ends "
                     "instead of starting the full-screen view. Errors go to standard error."};
  cmds.literal = commands;
  p.sections.push_back(std::move(cmds));
  trelvik::ManPage::Section keys{"Keys", {"The keys and mouse actions of the full-screen view; ? shows them there."}, {}, {}};
  // One row per binding, the keys as the term and the action as its description.
  for (const auto& k : trelvik::keyBindings()) keys.table.emplace_back(k.keys, k.action);
  p.sections.push_back(std::move(keys));
  // Unlike the options and keys, these codes are written out by hand, so a change to them in the
  // program has to be repeated here.
  p.sections.push_back({"Exit status",
                        {"0 done; 1 the operation failed; 2 usage error (unknown command or option, bad value); "
                         "3 no connection or association."},
                        {},
                        {}});
  p.sections.push_back({"See also", {"trelvik-sim(1)"}, {}, {}});
  return p;
}

// The simulator's counterpart of clientPage, without command or key sections: a COMMANDS_FILE
// given for it is read but does not reach the page.
trelvik::ManPage simulatorPage() {
  trelvik::ManPage p;
  p.summary = "TASE.2 / ICCP server simulator";
  p.synopsis = {"trelvik-sim [options]", "trelvik-sim -version"};
  p.description = {
      "trelvik-sim serves a simulated TASE.2 object model: domains (bilateral tables) with indication points whose "
      "values change, control points, data sets and DS transfer set slots that send information reports. It is "
      "the peer for trying trelvik without a server, and it can misbehave on purpose (-fault, -hostile) to show "
      "how a client copes.",
      "Once it accepts connections it prints one line \"listening on HOST:PORT\" on standard output; with -port 0 "
      "that line tells the port it picked. It logs to standard error and stops cleanly on SIGINT or SIGTERM.",
  };
  p.sections.push_back({"See also", {"trelvik(1)"}, {}, {}});
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program's own name, so the five required arguments make 6 and the optional
  // COMMANDS_FILE makes 7.
  if (argc < 6) {
    std::fprintf(stderr, "usage: trelvik-mangen PROGRAM VERSION DATE USAGE_FILE OUT [COMMANDS_FILE]\n");
    return 2;
  }
  const std::string program = argv[1];
  std::string usage, commands;
  if (!readFile(argv[4], usage)) {
    std::fprintf(stderr, "trelvik-mangen: cannot read %s\n", argv[4]);
    return 1;
  }
  // The length test comes first because argv[6] is a file name only when argc is at least 7.
  // Leaving the file out is fine, but naming one that cannot be opened ends the run.
  if (argc > 6 && !readFile(argv[6], commands)) {
    std::fprintf(stderr, "trelvik-mangen: cannot read %s\n", argv[6]);
    return 1;
  }
  // Any name other than exactly "trelvik-sim" gets the client's page.
  trelvik::ManPage page = program == "trelvik-sim" ? simulatorPage() : clientPage(commands);
  page.program = program;
  page.version = argv[2];
  page.date = argv[3];
  page.options = trelvik::ParseUsage(usage);
  // Checked before OUT is opened, since opening it truncates: a listing that yields no options
  // leaves an earlier page as it was.
  if (page.options.empty()) {
    std::fprintf(stderr, "trelvik-mangen: no options in %s\n", argv[4]);
    return 1;
  }
  std::ofstream out(argv[5], std::ios::binary);
  out << trelvik::RenderManPage(page);
  // Closing flushes what is still buffered, so a full disk may show only now. Testing the stream
  // afterwards covers a failed open, write or flush at once.
  out.close();
  if (!out) {
    std::fprintf(stderr, "trelvik-mangen: cannot write %s\n", argv[5]);
    return 1;
  }
  return 0;
}
