// Command-line options.
//
// Options are registered with a name, a default and a help text; registration order is the order
// of the usage listing. On the command line an option is written with one or two leading dashes,
// its value either as the next argument or joined with "=" ("-port 102", "--port=102"). Boolean
// options need no value ("-v", "-v=false"). Parsing stops at the first argument that is not an
// option, or after "--"; the remaining arguments are available from Args().
//
// An unknown option, a missing value, a malformed number, a number outside its option's range, a
// text that is not one of its option's choices, and (when refused) an argument after the options
// are errors: one line naming the fault goes to standard error and the exit status is 2. Every
// option is checked before the program does anything else. "-h" / "-help" (unless registered as
// options) print the usage listing and give exit status 0.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class Flags {
 public:
  explicit Flags(std::string program) : program_(std::move(program)) {}

  // Each returns a reference to the option's value, valid for the life of the Flags object.
  const std::string& String(std::string name, std::string def, std::string help);
  const std::int64_t& Int(std::string name, std::int64_t def, std::string help);
  const bool& Bool(std::string name, bool def, std::string help);
  // An integer that must lie within min..max.
  const std::int64_t& Int(std::string name, std::int64_t def, std::int64_t min, std::int64_t max, std::string help);
  // A text that must be one of `choices`.
  const std::string& Choice(std::string name, std::string def, std::vector<std::string> choices, std::string help);
  // Refuses any argument left after the options ("unexpected argument").
  void NoArguments() { noArguments_ = true; }

  // Text the usage listing ends with (the program's commands, say); its lines must not start
  // with "  -" or a tab, which the listing keeps for options.
  void SetEpilog(std::string text) { epilog_ = std::move(text); }

  // Parses the arguments (without the program name). Returns the exit status the program should
  // end with, when it should end, and appends what it prints to `err`: an error's text, or for
  // -help the usage listing (status 0, which ParseOrExit prints to standard output).
  std::optional<int> Parse(const std::vector<std::string>& args, std::string& err);
  // Parses argv; on an error prints to standard error, on -help the listing to standard output,
  // and exits with the status.
  void ParseOrExit(int argc, const char* const* argv);

  // The options with their help and defaults, then the epilog.
  std::string Usage() const;
  const std::vector<std::string>& Args() const { return rest_; }
  bool Parsed() const { return parsed_; }
  // Whether the option was given on the command line (not just left at its default).
  bool IsSet(std::string_view name) const;

 private:
  enum class Kind { String, Int, Bool };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string textDefault;
    std::string text;
    std::int64_t intValue = 0;
    bool boolValue = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> range{};  // Int: allowed values
    std::vector<std::string> choices{};                            // String: allowed texts (empty: any)
    bool given = false;
  };
  Option* find(std::string_view name);
  std::optional<std::string> set(Option& o, std::string_view value);

  std::string program_;
  std::string epilog_;
  std::deque<Option> options_;  // deque: references to values stay valid
  std::vector<std::string> rest_;
  bool parsed_ = false;
  bool noArguments_ = false;
};

}  // namespace core
