// deps: trelvik_app
// Any text as the checkout's point list. Nothing may crash; a list that parses holds only
// points with a domain and an item, each once, min not above max; an error names the file and
// a line ("points.csv:N: ...").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "trelvik/points_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto points = trelvik::ParsePoints(text, "points.csv");
  if (!points) {
    const std::string& e = points.error().text();
    if (!e.starts_with("points.csv:") || e.size() < 12 || e[11] < '1' || e[11] > '9') std::abort();
    return 0;
  }
  std::set<std::string> names;
  for (const auto& p : *points) {
    if (p.Ref.Domain.empty() || p.Ref.Item.empty() || p.Line < 2) std::abort();
    if (p.Min && p.Max && *p.Min > *p.Max) std::abort();
    if (!names.insert(p.Ref.String()).second) std::abort();
  }
  return 0;
}
