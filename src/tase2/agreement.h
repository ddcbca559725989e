// The names of the two application entities of a bilateral agreement, as the command line, a
// profile or a caller writes them: AP titles and AE qualifiers, checked against what the ACSE
// request can carry exactly. The one place the rule is kept: the program, the profiles and the
// endpoint all check through here, so a value is refused before anything is dialled rather than
// sent changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "iso/acse.h"

namespace tase2 {

// The AP title an endpoint proposes for either side when none is set.
inline constexpr std::string_view kDefaultAPTitle = "1.1.999.1";

// The largest content of an AP title's OBJECT IDENTIFIER, in octets. Far above any title in use
// (1.1.999.1 takes 4); it keeps both titles, the password and the rest of the association request
// within the 512 octets of user data a session CONNECT carries.
inline constexpr std::size_t kMaxAPTitleOctets = 64;

// An AP title in dotted form ("1.1.999.2"): at least two arcs, each a decimal number without sign,
// blank or leading zero; the first 0, 1 or 2; the second below 40 under 0 and 1; every arc, and
// 40 × first + second (which travels as one subidentifier), at most 2^64 - 1; the whole at most
// kMaxAPTitleOctets once encoded. The error reads "\"abc\" is not an object identifier: ...".
core::Result<iso::OIDArcs> ParseAPTitle(std::string_view text);

// An AE qualifier as the request carries it: an INTEGER of 32 bits, negatives included (the type
// is INTEGER, and a negative one is written and read back unchanged). Anything else is refused
// rather than cut to 32 bits.
core::Result<std::int32_t> CheckAEQualifier(std::int64_t value);

}  // namespace tase2
