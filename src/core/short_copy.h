// Copies of short runs of octets and of texts that repeat, without the general routines'
// calls: names in a stream of reports are the same from one report to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace core {

// Copies n <= 16 octets, which may overlap, without calling memmove: both ends are read
// before anything is written.
inline void CopyShort(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n != 0) {
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// Sets `s` to `v`. A text of the length `s` already has is copied over it in place, which
// costs less than comparing the two first (and than the general assignment's checks of
// overlap and capacity); up to 32 characters, the usual length of a name, without a call.
inline void AssignText(std::string& s, std::string_view v) {
  const std::size_t n = v.size();
  if (s.size() != n) {
    s.assign(v);
  } else if (n <= 16) {
    CopyShort(s.data(), v.data(), n);
  } else if (n <= 32) {
    // Both halves are read before anything is written, as above.
    char a[16], b[16];
    std::memcpy(a, v.data(), 16);
    std::memcpy(b, v.data() + n - 16, 16);
    std::memcpy(s.data(), a, 16);
    std::memcpy(s.data() + n - 16, b, 16);
  } else {
    std::memmove(s.data(), v.data(), n);
  }
}

}  // namespace core
