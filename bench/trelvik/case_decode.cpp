// decode: one MMS Data value, an array of N structures (single-precision float, 32-bit time
// tag, 8-bit flags), decoded with DecodeDataValue into fresh storage and dropped again, with the
// allocator as the process starts (no heap tuning: this case skips the mallopt the other
// cases make). The same for an array of 100 x N. Then the resident memory of a cache of
// M point values (each one such structure, decoded from its own octets and kept).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench_util.h"
#include "mms/codec.h"

namespace bench {

namespace {

mms::DataValue point(int i) {
  mms::DataValue flags;
  flags.Type = mms::DataType::BitString;
  flags.BitStringVal = {static_cast<std::uint8_t>(i & 0xF0)};
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  v.StructVal.append(mms::NewFloat32Value(static_cast<float>(i) * 0.25f));
  v.StructVal.append(mms::NewIntegerValue(1765872000 + i));
  v.StructVal.append(flags);
  return v;
}

core::Bytes encode(const mms::DataValue& v) {
  asn1ber::ReverseByteArrayOutputStream os(4096);
  mms::EncodeDataValue(os, v);
  return os.GetArray();
}

core::Bytes arrayOf(int n) {
  mms::DataValue a;
  a.Type = mms::DataType::Array;
  for (int i = 0; i < n; ++i) a.ArrayVal.push_back(point(i));
  return encode(a);
}

// Microseconds per fresh decode of `octets` (median of rounds of about `seconds` in all).
double freshDecodeUs(const core::Bytes& octets, std::size_t want, double seconds) {
  std::vector<double> rounds;
  const auto t0 = Clock::now();
  do {
    const auto s = Clock::now();
    std::optional<mms::DataValue> v = mms::DecodeDataValue(core::view(octets));
    if (!v || v->ArrayVal.size() != want) die("decoding the array", core::Error("wrong element count"));
    v.reset();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  } while (secondsSince(t0) < seconds || rounds.size() < 5);
  std::nth_element(rounds.begin(), rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int runDecode(const Args& args) {
  const double seconds = args.num("seconds", 2);
  const int n = static_cast<int>(args.num("elements", 1000));
  const int cached = static_cast<int>(args.num("cache", 1000000));
  if (n < 1 || n > 1000000 || cached < 0 || cached > 10000000) {
    std::fprintf(stderr, "trelvik-bench decode: -elements must be 1..1000000, -cache 0..10000000\n");
    return 2;
  }
  put("case", "decode");
  put("elements", n);
  put("baseline_mops", cpuBaselineMops(0.3));
  put("value_size_octets", static_cast<double>(sizeof(mms::DataValue)));

  const core::Bytes small = arrayOf(n);
  put("array_octets", static_cast<double>(small.size()));
  const double us = freshDecodeUs(small, static_cast<std::size_t>(n), seconds / 2);
  put("fresh_decode_us", us);
  // Every element is a structure of three values.
  put("fresh_values_per_s", static_cast<double>(n) * 4 / (us / 1e6));

  const core::Bytes large = arrayOf(n * 100);
  put("large_elements", n * 100);
  const double largeUs = freshDecodeUs(large, static_cast<std::size_t>(n) * 100, seconds / 2);
  put("large_decode_ms", largeUs / 1000);
  put("large_values_per_s", static_cast<double>(n) * 400 / (largeUs / 1e6));

  if (cached > 0) {
    // One point's octets with its own number each, decoded and kept as a cache would.
    std::vector<core::Bytes> samples;
    for (int i = 0; i < 16; ++i) samples.push_back(encode(point(i)));
    const long before = currentRssKb();
    std::vector<mms::DataValue> cache;
    cache.reserve(static_cast<std::size_t>(cached));
    for (int i = 0; i < cached; ++i) {
      auto v = mms::DecodeDataValue(core::view(samples[static_cast<std::size_t>(i) % samples.size()]));
      if (!v) die("decoding a point", core::Error("no value"));
      cache.push_back(std::move(*v));
    }
    const long after = currentRssKb();
    put("cache_values", cached);
    put("cache_rss_kb", static_cast<double>(after - before));
    put("cache_octets_per_value", static_cast<double>(after - before) * 1024 / cached);
  }
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
