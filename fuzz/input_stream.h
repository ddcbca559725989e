// The fuzz input as the transport's byte stream: reads hand it out in pieces whose sizes cycle
// through 1..largest, so that reassembly runs across arbitrary read boundaries; the end of the
// input is a clean end of stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "iso/testing/test_stream.h"

namespace fuzzsupport {

inline std::unique_ptr<iso::TestStream> inputStream(core::ByteView data, size_t largest) {
  auto s = std::make_unique<iso::TestStream>(data);
  std::vector<size_t> sizes(std::max<size_t>(largest, 1));
  for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = i + 1;
  s->setReadSizes(std::move(sizes));
  return s;
}

}  // namespace fuzzsupport
