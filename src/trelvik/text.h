// Small text helpers the interface's files share, and the one way server text reaches the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelvik {

bool startsWith(std::string_view s, std::string_view prefix);
// Without leading and trailing white space.
std::string_view trim(std::string_view s);
// ASCII letters in lower case.
std::string lower(std::string_view s);
std::string joinLines(const std::vector<std::string>& lines);

// True when every octet is printable ASCII: nothing to escape, one cell each.
bool printableAscii(std::string_view s);

// Server text made safe to draw: control characters escaped, and cut to at most `maxCells`
// cells with "…" as the last cell when it is longer. Only a bounded prefix of the text is
// examined, so a megabyte name costs no more than a short one.
std::string displayText(std::string_view text, int maxCells);

// Like displayText, but a long text keeps its start and its end with "…" between them, so names
// that differ only at the end ("Station012_Feeder_MW_000123") stay apart.
std::string displayMiddle(std::string_view text, int maxCells);

// A listing's failure in words for a row or a status line: "refused by the server
// (object-access-unsupported)" when the server answered the request with a service error,
// else "not listed (<the error's text>)". Not escaped.
std::string listingFailure(std::string_view errorText);

}  // namespace trelvik
