/*
 * Reads options out of a program's usage text and renders a manual page as roff source. Parsing
 * yields records of name, argument and help, the same fields the renderer reads for its OPTIONS
 * section. The renderer writes the macros itself and escapes the texts it puts between them,
 * except the date and version, which go in as given.
 */
#include "trelvik/man_page.h"

#include <algorithm>
#include <cctype>

namespace trelvik {

namespace {

// The unsigned char parameter matters: toupper is undefined for negative char values.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The mouse symbol of the help box has no glyph in the usual man fonts.
std::string plainKeys(std::string_view keys) {
  std::string out;
  constexpr std::string_view kMouse = "🖱";
  for (size_t i = 0; i < keys.size();) {
    if (keys.substr(i).starts_with(kMouse)) {
      // Skips all bytes of the symbol at once, so "🖱click" becomes "mouse click"; other bytes are
      // copied unchanged.
      out += "mouse ";
      i += kMouse.size();
    } else {
      out += keys[i++];
    }
  }
  return out;
}

}  // namespace

std::vector<UsageOption> ParseUsage(std::string_view usage) {
  std::vector<UsageOption> out;
  while (!usage.empty()) {
    const size_t nl = usage.find('\n');
    std::string_view line = trimRight(usage.substr(0, nl));
    // A last line without a newline consumes the rest, which ends the loop.
    usage.remove_prefix(nl == std::string_view::npos ? usage.size() : nl + 1);
    // "  -port int" gives the name "port" and the argument "int". Lines of four spaces and a tab
    // add to the latest option's help, joined by spaces; other lines are ignored.
    if (line.starts_with("  -")) {
      line.remove_prefix(3);
      UsageOption o;
      const size_t sp = line.find(' ');
      o.name = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) o.argument = std::string(line.substr(sp + 1));
      out.push_back(std::move(o));
    } else if (line.starts_with("    \t") && !out.empty()) {
      line.remove_prefix(5);
      if (!out.back().help.empty()) out.back().help += ' ';
      out.back().help += line;
    }
  }
  return out;
}

std::string RoffEscape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A dot or apostrophe at the start of a line would be read as a roff request; the zero-width
    // \& prevents that.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a typographic one; \- keeps option names as typed.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderManPage(const ManPage& page) {
  std::string out;
  // Upper-casing comes before escaping, as it would otherwise turn the escape \e into \E.
  out += ".TH " + RoffEscape(upper(page.program)) + " 1 \"" + page.date + "\" \"" + RoffEscape(page.program) + " " +
         page.version + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + RoffEscape(page.program) + " \\- " + RoffEscape(page.summary) + "\n";
  out += ".SH SYNOPSIS\n";
  for (size_t i = 0; i < page.synopsis.size(); ++i) {
    if (i > 0) out += ".br\n";
    out += RoffEscape(page.synopsis[i]) + "\n";
  }
  out += ".SH DESCRIPTION\n";
  for (size_t i = 0; i < page.description.size(); ++i) {
    if (i > 0) out += ".PP\n";
    out += RoffEscape(page.description[i]) + "\n";
  }
  out += ".SH OPTIONS\n";
  out += "An option takes one or two dashes; its value follows as the next argument or after \\(lq=\\(rq.\n";
  for (const auto& o : page.options) {
    out += ".TP\n";
    if (o.argument.empty()) {
      out += ".B \\-" + RoffEscape(o.name) + "\n";
    } else {
      // .BI alternates bold and italic between its arguments. The quotes keep the leading space
      // and a value of several words in one argument.
      out += ".BI \\-" + RoffEscape(o.name) + " \" " + RoffEscape(o.argument) + "\"\n";
    }
    out += RoffEscape(o.help) + "\n";
  }
  for (const auto& s : page.sections) {
    out += ".SH " + RoffEscape(upper(s.title)) + "\n";
    for (size_t i = 0; i < s.paragraphs.size(); ++i) {
      if (i > 0) out += ".PP\n";
      out += RoffEscape(s.paragraphs[i]) + "\n";
    }
    if (!s.literal.empty()) {
      // .nf keeps the line breaks of the literal text. The closing .fi must start its own line,
      // hence the added newline when the text lacks one.
      out += ".PP\n.nf\n" + RoffEscape(s.literal);
      if (s.literal.back() != '\n') out += "\n";
      out += ".fi\n";
    }
    for (const auto& [term, desc] : s.table) {
      out += ".TP\n.B " + RoffEscape(plainKeys(term)) + "\n" + RoffEscape(desc) + "\n";
    }
  }
  return out;
}

}  // namespace trelvik
