/*
 * Registers typed command-line options, fills them from the argument list and renders the help
 * text. Registration hands back references to the stored values, which hold the defaults until
 * Parse overwrites them, so callers register first, then parse, then read. Those references point
 * into options_, so its elements must stay at their addresses as more are added. Problems travel
 * as text: set returns a message, Parse adds the program name and a status, and ParseOrExit prints
 * the result and ends the process.
 */
#include "core/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace core {

namespace {

std::optional<std::int64_t> parseInt(std::string_view s) {
  // Decimal with an optional sign; 0x / 0o / 0b prefixes for hex, octal and binary.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it, so "0x" alone stays decimal and fails at the x.
  // A plain leading zero means nothing: 010 is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Caps the magnitude at 2^63, one above INT64_MAX, because a negative number may reach it. The
    // division tests v * base + d without computing it, so nothing overflows.
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      return std::nullopt;  // out of range
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  // INT64_MIN is returned directly, since its magnitude does not fit an int64_t that could then be
  // negated.
  if (neg) return v == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Escapes only quotes and backslashes, so a"b is shown as "a\"b".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const std::string& Flags::String(std::string name, std::string def, std::string help) {
  // The default is stored twice: text changes on parsing, while textDefault stays for Usage.
  Option& o = options_.emplace_back(Option{std::move(name), Kind::String, std::move(help), def, def});
  return o.text;
}

const std::int64_t& Flags::Int(std::string name, std::int64_t def, std::string help) {
  Option& o = options_.emplace_back(Option{std::move(name), Kind::Int, std::move(help), std::to_string(def), {}});
  o.intValue = def;
  return o.intValue;
}

const bool& Flags::Bool(std::string name, bool def, std::string help) {
  Option& o = options_.emplace_back(Option{std::move(name), Kind::Bool, std::move(help), def ? "true" : "false", {}});
  o.boolValue = def;
  return o.boolValue;
}

const std::int64_t& Flags::Int(std::string name, std::int64_t def, std::int64_t min, std::int64_t max,
                               std::string help) {
  const std::int64_t& v = Int(std::move(name), def, std::move(help));
  // Int has just appended the option, so back() is the right one. The limits are inclusive and
  // apply to parsed values, not to def.
  options_.back().range = std::pair{min, max};
  return v;
}

const std::string& Flags::Choice(std::string name, std::string def, std::vector<std::string> choices,
                                 std::string help) {
  const std::string& v = String(std::move(name), std::move(def), std::move(help));
  options_.back().choices = std::move(choices);
  return v;
}

Flags::Option* Flags::find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool Flags::IsSet(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return o.given;
  }
  return false;
}

std::optional<std::string> Flags::set(Option& o, std::string_view value) {
  o.given = true;
  switch (o.kind) {
    case Kind::String:
      if (!o.choices.empty()) {
        bool known = false;
        std::string list;
        for (const auto& c : o.choices) {
          known = known || c == value;
          list += (list.empty() ? "" : ", ") + c;
        }
        if (!known) return "invalid value " + quote(value) + " for option -" + o.name + ": use one of " + list;
      }
      // Reached only with an accepted value, so a refused one leaves the earlier text in place.
      o.text = std::string(value);
      return std::nullopt;
    case Kind::Int:
      if (auto v = parseInt(value)) {
        if (o.range && (*v < o.range->first || *v > o.range->second)) {
          return "invalid value " + quote(value) + " for option -" + o.name + ": must be " +
                 std::to_string(o.range->first) + ".." + std::to_string(o.range->second);
        }
        o.intValue = *v;
        return std::nullopt;
      }
      return "invalid value " + quote(value) + " for option -" + o.name + ": not an integer";
    case Kind::Bool:
      if (auto v = parseBool(value)) {
        o.boolValue = *v;
        return std::nullopt;
      }
      return "invalid value " + quote(value) + " for option -" + o.name + ": not a boolean";
  }
  return std::nullopt;
}

std::string Flags::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& o : options_) {
    out += "  -" + o.name;
    if (o.kind == Kind::String) out += " string";
    if (o.kind == Kind::Int) out += " int";
    out += "\n    \t" + o.help;
    if (o.kind == Kind::String && !o.textDefault.empty()) out += " (default " + quote(o.textDefault) + ")";
    if (o.kind == Kind::Int) out += " (default " + o.textDefault + ")";
    if (o.kind == Kind::Bool && o.textDefault == "true") out += " (default true)";
    out += "\n";
  }
  if (!epilog_.empty()) out += "\n" + epilog_;
  return out;
}

// Returns nothing when the program may go on, 0 after help and 2 after an error. Options before a
// faulty one keep their new values.
std::optional<int> Flags::Parse(const std::vector<std::string>& args, std::string& err) {
  parsed_ = true;
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err += program_ + ": " + msg + " (-help lists the options)\n";
    return 2;
  };
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and plain words end the options
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes are equivalent, so -name and --name match the same option; a third is
    // rejected below.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad option syntax: " + std::string(a));
    std::optional<std::string_view> value;
    // The first = splits, so -name=a=b gives the value a=b and -name= gives an empty one.
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    Option* o = find(body);
    if (!o) {
      // Tested after the lookup, so a program can register its own h or help.
      if (body == "h" || body == "help") {
        err += Usage();
        return 0;
      }
      return fail("option provided but not defined: -" + std::string(body));
    }
    if (!value) {
      // A bare boolean never takes the next word: in "-name false" the option becomes true and
      // false ends the options. Switching it off needs -name=false.
      if (o->kind == Kind::Bool) {
        o->boolValue = true;
        continue;
      }
      if (i + 1 >= args.size()) return fail("option needs an argument: -" + std::string(body));
      // The next word is taken whatever it looks like, so -5 can be a value.
      value = args[++i];
    }
    if (auto e = set(*o, *value)) return fail(*e);
  }
  // i stands at the first plain word, or just after "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (noArguments_ && !rest_.empty()) return fail("unexpected argument: " + quote(rest_.front()));
  return std::nullopt;
}

void Flags::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string err;
  if (auto status = Parse(args, err)) {
    // Requested help is normal output and goes to stdout; error messages go to stderr.
    std::FILE* to = *status == 0 ? stdout : stderr;
    std::fputs(err.c_str(), to);
    std::fflush(to);
    std::exit(*status);
  }
}

}  // namespace core
