// A scripted in-memory ByteStream for tests, fuzz targets and tools (never the programs): the
// input is played back in pieces, reads can be cut to given sizes, chosen reads and writes
// fail, and everything written is kept. It keeps the ByteStream contract (iso/byte_stream.h):
// the end of the script is a clean end of stream, a read that would wait runs into the read
// deadline, and shutdown wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/byte_stream.h"

namespace iso {

class TestStream final : public ByteStream {
 public:
  TestStream() = default;
  // The whole input as one piece; after it, the end of stream.
  explicit TestStream(core::ByteView input) { push(input); }

  // The script, played in order. One read hands out octets of one piece at most, so the
  // boundary between two pieces is always a read boundary.
  TestStream& push(core::ByteView octets);
  // The read that reaches this point fails with `error` (a reset in the middle of a header).
  TestStream& pushError(core::Error error);
  // The read that reaches this point waits: for the read deadline (then "i/o timeout") or a
  // shutdown (then Closed). Nothing else ends it.
  TestStream& pushStall();
  // The read that reaches this point throws std::runtime_error(what): a fault inside the reader.
  TestStream& pushThrow(std::string what);

  // Caps on successive reads: read i returns at most sizes[i % sizes.size()] octets. With no
  // caps a read returns as much of the piece as the destination holds.
  void setReadSizes(std::vector<size_t> sizes);

  // Fail counts: the nth read or write from now (1: the next one) and every one after it fail
  // with `error`, as on a broken connection, without touching the script or the record. An
  // nth of 0 disarms.
  void failRead(int nth, core::Error error);
  void failWrite(int nth, core::Error error);

  // Everything written, in order.
  core::Bytes written() const;
  // Whether a read deadline was in force at each read so far.
  std::vector<bool> deadlineAtReads() const;
  bool deadlineSet() const;
  bool isShutdown() const;

  core::Result<size_t> read(std::span<std::uint8_t> dest) override;
  core::Status write(core::ByteView data) override;
  bool setReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  void clearReadDeadline() override;
  void shutdown() override;

 private:
  struct Piece {
    enum Kind { Data, Error, Stall, Throw } kind = Data;
    core::Bytes octets;
    size_t pos = 0;
    core::Error error;
  };
  struct FailCount {
    int left = -1;  // operations that still succeed; -1: none armed, 0: failing
    core::Error error;
  };
  // Counts an operation against `f`; true when it fails.
  static bool due(FailCount& f);
  core::Result<size_t> waitOnStall(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> script_;
  std::vector<size_t> readSizes_;
  size_t readIndex_ = 0;
  FailCount readFail_, writeFail_;
  core::Bytes written_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::vector<bool> deadlineAtReads_;
  bool shut_ = false;
};

}  // namespace iso
