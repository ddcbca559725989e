// The forward TLV helpers of the presentation and ACSE PDUs: single-octet identifiers, definite
// lengths, elements appended front to back (their sizes are known up front), and the strict
// element reader and walks over received octets. Lengths and identifiers are read by the same
// code as everywhere else in the project (asn1ber::Reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace asn1ber {

// Arcs of an object identifier.
using OIDArcs = std::vector<std::uint64_t>;

// ---- TLV writing ------------------------------------------------------------------------

// Appends a BER definite length: one octet below 128, else 0x81..0x84 and the length octets.
void appendBERLength(core::Bytes& out, std::size_t n);
// Octets appendBERLength writes for n.
std::size_t berLengthSize(std::size_t n);
// Writes what appendBERLength appends at `out` (room for berLengthSize(n) octets); returns how
// many.
std::size_t putBERLength(std::uint8_t* out, std::size_t n);
// One element: tag octet, definite length, content.
core::Bytes encodeTLV(std::uint8_t tag, core::ByteView content);
// A complete INTEGER element (tag 02): one octet for -128..127, two for -32768..32767, else the
// four octets of the 32-bit value.
core::Bytes encodeBERInteger(std::int32_t v);
// Writes what encodeBERInteger returns at `out` (room for kMaxBERInteger octets); returns how many.
inline constexpr std::size_t kMaxBERInteger = 6;
std::size_t putBERInteger(std::uint8_t* out, std::int32_t v);
// A complete OBJECT IDENTIFIER element (tag 06); empty for fewer than two arcs.
core::Bytes buildOIDBytes(std::span<const std::uint64_t> arcs);

// ---- TLV reading ------------------------------------------------------------------------

struct TLV {
  std::uint8_t tag = 0;
  core::ByteView value;
  std::size_t next = 0;  // position after the value
};

// Reads the element at pos: a single tag octet, a definite length (short form or 1 to 4 length
// octets, all present), and a value that ends within data. nullopt when any of that fails.
std::optional<TLV> readTLV(core::ByteView data, std::size_t pos);
// Calls visit for each element at this level in turn; stops at the end or at the first element
// that does not read.
void eachTLV(core::ByteView data, const std::function<void(std::uint8_t tag, core::ByteView value)>& visit);
// Depth-first walk: visit each element, then the inside of constructed ones (tag bit 0x20).
// visit returns true to stop; walkTLV returns whether the walk was stopped. A malformed element
// ends the walk of its level; levels deeper than kMaxNestingDepth are not entered.
bool walkTLV(core::ByteView data, const std::function<bool(std::uint8_t tag, core::ByteView value)>& visit);

// The first element with the given tag among the direct children of data.
std::optional<core::ByteView> findChild(core::ByteView data, std::uint8_t tag);
// Content of an INTEGER (two's complement, 1 to 8 octets); nullopt otherwise.
std::optional<std::int64_t> decodeBERInteger(core::ByteView content);
// A BER length (BerLength::Decode): definite or -1 for the indefinite form.
core::Result<std::int64_t> readBERLength(core::Cursor& c);
// Content of an OBJECT IDENTIFIER; nullopt for empty content, an unfinished subidentifier or
// one that does not fit 64 bits.
std::optional<OIDArcs> decodeOID(core::ByteView content);

}  // namespace asn1ber
