// An in-memory ByteStream for the fuzz targets: reads hand out the input in pieces whose sizes
// come from a small pattern, so that reassembly runs across arbitrary read boundaries; writes
// are counted and dropped. The end of the input is a clean end of stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/transport.h"

namespace fuzzsupport {

class MemoryStream final : public iso::ByteStream {
 public:
  // chunk: the largest piece one read returns (at least 1); pieces cycle through 1..chunk.
  MemoryStream(core::ByteView data, size_t chunk) : data_(data), chunk_(std::max<size_t>(chunk, 1)) {}

  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    if (closed_) return core::fail("use of closed stream", core::ErrorKind::Closed);
    if (pos_ >= data_.size()) return core::fail("EOF", core::ErrorKind::EndOfInput);
    if (dest.empty()) return size_t{0};
    size_t want = 1 + (step_++ % chunk_);
    size_t n = std::min({want, dest.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, dest.data());
    pos_ += n;
    return n;
  }
  core::Status write(core::ByteView data) override {
    if (closed_) return core::fail("use of closed stream", core::ErrorKind::Closed);
    written_ += data.size();
    return {};
  }
  bool setReadDeadline(std::chrono::steady_clock::time_point) override { return true; }
  void clearReadDeadline() override {}
  void shutdown() override { closed_ = true; }

 private:
  core::ByteView data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t step_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace fuzzsupport
