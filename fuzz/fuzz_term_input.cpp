// deps: term
// Any bytes from the terminal, fed in two pieces split where the first byte says: decoding
// must never crash, and no escape byte may come out as a typed character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = all.empty() ? 0 : data[0] % (all.size() + 1);
  term::InputDecoder dec;
  std::vector<term::InputEvent> out;
  auto now = term::Clock::now();
  dec.Feed(all.substr(0, split), now, out);
  dec.Feed(all.substr(split), now, out);
  dec.Expire(now, out, true);
  for (const auto& ev : out) {
    if (const auto* k = std::get_if<term::KeyMsg>(&ev)) {
      for (char c : k->key) {
        if (c == '\x1b') std::abort();
      }
    }
  }
  return 0;
}
