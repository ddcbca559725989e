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

#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mms/mms_types.h"
#include "trelvik/discover.h"

#include <nlohmann/json_fwd.hpp>

namespace trelvik::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConnect = 3;

// Where a command writes. `errIsTerminal` turns on progress lines on `err`.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool errIsTerminal = false;
};

// True for the words that start a headless command.
bool isCommand(std::string_view word);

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

// ---------------------------------------------------------------------------------------------
// JSON forms shared by the commands (field names documented in the README).

// An MMS value with its kind at every level: {"type":"FloatingPoint","value":1.5,"width":32}.
nlohmann::ordered_json valueJson(const mms::DataValue* v);
// The ICCP interpretation, or null when the value has no ICCP shape.
nlohmann::ordered_json iccpJson(const mms::DataValue& v);
// A type description: {"type":"Structure","components":[{"name":"Value","type":{...}}]}.
nlohmann::ordered_json typeJson(const mms::TypeSpecification& t);
// One read value: name, domain, item, type, iccp and raw (or error instead of the last three).
nlohmann::ordered_json readJson(const mms::ObjectRef& ref, const mms::DataValue* v, const core::Error* err);
// JSON text on one line; invalid UTF-8 from a server is replaced, never fatal.
std::string dumpJson(const nlohmann::ordered_json& j, int indent = -1);

// One value on one line for people: "12.500 RealQTimeTag [validity=good ...] raw {...}".
std::string valueText(const mms::DataValue* v);

// A value in a few words: the ICCP value and its validity ("12.500 good"), else the value.
std::string compactText(const mms::DataValue& v);

// The class word of a domain variable name ("indication", "control", "transferSet", ...).
std::string classWord(std::string_view item);

}  // namespace trelvik::cli
