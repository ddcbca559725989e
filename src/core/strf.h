// printf-style text formatting with the compiler's format checking, and helpers for the
// verbs printf lacks: %q (quote), "% x" (hexSpaced), %x of octets (hexString), %v of a flag.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/printf_format.h"

namespace core {

std::string strf(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);
std::string vstrf(const char* fmt, va_list ap) CORE_PRINTF_FORMAT(1, 0);

// Double-quoted text with backslash escapes: \" \\ \n \r \t, other control characters and
// invalid UTF-8 as \xNN, DEL and C1 controls escaped too. Valid printable UTF-8 passes through.
std::string quote(std::string_view s);
// Octets as lower-case hex separated by spaces ("0a ff 01").
std::string hexSpaced(std::span<const std::uint8_t> b);
// Octets as lower-case hex without separators ("0aff01").
std::string hexString(std::span<const std::uint8_t> b);
// "true" / "false".
inline const char* boolText(bool v) { return v ? "true" : "false"; }

// Text from outside (a server's names and strings) made safe for a terminal or a log line:
// C0 controls, DEL, C1 controls and invalid UTF-8 become visible escapes (\n, \t, \x1b, ...),
// so no received text can move the cursor, change colours or forge a line.
std::string sanitize(std::string_view s);

}  // namespace core
