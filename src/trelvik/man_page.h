// Manual pages in roff (man(7) macros), written from the usage listing a program prints for -help
// and from the key table of the full-screen view, so that the pages list what the programs accept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvik {

// One option of a usage listing: "-port int" and its help text.
struct UsageOption {
  std::string name;      // without the dash
  std::string argument;  // "string", "int", or empty for a switch
  std::string help;
};

// Reads the listing that core::Flags::Usage writes:
//   Usage of trelvik:
//     -port int
//       \tICCP server port (default 102)
std::vector<UsageOption> ParseUsage(std::string_view usage);

// Text for roff: backslashes and dashes escaped, a line that would start with a control character
// guarded, so that no text can become a request.
std::string RoffEscape(std::string_view text);

struct ManPage {
  std::string program;
  std::string version;
  std::string date;
  std::string summary;  // the NAME line after the dash
  std::vector<std::string> synopsis;
  std::vector<std::string> description;  // paragraphs
  std::vector<UsageOption> options;
  // Further sections: a title and either paragraphs or a literal block (kept as it is).
  struct Section {
    std::string title;
    std::vector<std::string> paragraphs;
    std::string literal;
    std::vector<std::pair<std::string, std::string>> table;  // term and its description
  };
  std::vector<Section> sections;
};

std::string RenderManPage(const ManPage& page);

}  // namespace trelvik
