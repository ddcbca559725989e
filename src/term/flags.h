// Command-line options.
//
// Options are registered with a name, a default and a help text; registration order is the order
// of the usage listing. On the command line an option is written with one or two leading dashes,
// its value either as the next argument or joined with "=" ("-port 102", "--port=102"). Boolean
// options need no value ("-v", "-v=false"). Parsing stops at the first argument that is not an
// option, or after "--"; the remaining arguments are available from Args().
//
// An unknown option, a missing value or a malformed number is an error: the message and the usage
// listing go to standard error and the exit status is 2. "-h" / "-help" (unless registered as
// options) print the usage listing and give exit status 0.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term {

class Flags {
 public:
  explicit Flags(std::string program) : program_(std::move(program)) {}

  // Each returns a reference to the option's value, valid for the life of the Flags object.
  const std::string& String(std::string name, std::string def, std::string help);
  const std::int64_t& Int(std::string name, std::int64_t def, std::string help);
  const bool& Bool(std::string name, bool def, std::string help);

  // Parses the arguments (without the program name). Returns the exit status the program should
  // end with, when it should end; the text for standard error is appended to `err` (and for
  // -help to `err` as well, as the usage listing goes to standard error).
  std::optional<int> Parse(const std::vector<std::string>& args, std::string& err);
  // Parses argv; on an error or -help prints to standard error and exits with the status.
  void ParseOrExit(int argc, const char* const* argv);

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
    bool given = false;
  };
  Option* find(std::string_view name);
  std::optional<std::string> set(Option& o, std::string_view value);

  std::string program_;
  std::deque<Option> options_;  // deque: references to values stay valid
  std::vector<std::string> rest_;
  bool parsed_ = false;
};

}  // namespace term
