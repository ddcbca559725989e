// Octet buffers, hex text for tests and logs, and the bounds-checked read cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Parses hex text such as "A0 16 02 01 01" or "a01602" (spaces, newlines and tabs ignored).
// Throws std::invalid_argument on a stray character or an odd digit count: for literals in
// tests and fixtures, never for received data.
Bytes hex(std::string_view text);

inline ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Reads octets from a span, never past its end. Every read that would pass the end fails
// with an UnexpectedEnd error and leaves the position unchanged.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(ByteView data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ >= data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }
  ByteView data() const { return data_; }

  Result<std::uint8_t> readByte();
  // The next octet without consuming it.
  Result<std::uint8_t> peekByte() const;
  // n octets as a view into the underlying span.
  Result<ByteView> read(size_t n);
  // Up to n octets (fewer when fewer remain).
  ByteView readAtMost(size_t n);
  Result<std::uint16_t> readU16BE();
  Status skip(size_t n);

 private:
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace core
