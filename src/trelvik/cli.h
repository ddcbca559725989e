// Headless commands: browse, read, write, watch and export, run from a script instead of the
// full-screen view.
//
//   trelvik [connection flags] COMMAND [command flags] [arguments]
//
// Standard output holds only the result (plain text, or JSON with -json / for export), so it
// can be piped to other tools; errors go to standard error. The exit status says what
// happened: kExitOK, kExitFailed (an operation the server refused or that found nothing),
// kExitUsage (unknown command or flag, bad value) or kExitConnect (no connection or
// association).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "trelvik/cli_io.h"
#include "trelvik/cli_json.h"
#include "trelvik/conn_config.h"

namespace trelvik::cli {

// True for the words that start a headless command ("help" among them).
bool isCommand(std::string_view word);

// The usage of every command, as `trelvik -help` ends and `COMMAND -help` prints it.
const char* commandUsage();

// Runs the command in args[0] with its flags and arguments against the server of `cfg`, and
// returns the exit status. An empty or unknown command is a usage error.
int runCommand(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io = {});

// ---------------------------------------------------------------------------------------------
// Command-line words of the commands.

// Flags and positional arguments of one command. Flags take one dash or two; a value follows
// as the next argument or after "="; switches need none. "--" ends the flags, and a word that
// reads as a negative number ("-5", "-.5") is an argument, so "write X -5" writes minus five.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;  // flag name → value, in order
  std::vector<std::string> switches;

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;  // the last one given
};

struct FlagSpec {
  std::string name;
  bool takesValue = false;
};

// Fails with the usage text of the first unknown flag or missing value.
core::Result<ParsedArgs> parseArgs(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags);

// A domain-specific name "D/ITEM" split at its first "/"; a text with no "/" (or starting with
// one) names a VMD-scope object.
mms::ObjectRef parseRef(std::string_view text);

}  // namespace trelvik::cli
