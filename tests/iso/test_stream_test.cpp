// The scripted test stream other tests build on: its read sizes, fail counts, deadlines and
// shutdown must hold, or the tests that use it prove less than they claim.
#include "iso/testing/test_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using core::Bytes;
using core::hex;
using Clock = std::chrono::steady_clock;

// Reads until the stream fails; returns the sizes of the reads and the error that ended them.
struct Drained {
  std::vector<size_t> sizes;
  Bytes octets;
  core::Error end;
};
// The buffer of destSize octets is reused for each read, so destSize is an upper bound on a read's
// size, next to the piece and the cap.
Drained drain(iso::TestStream& s, size_t destSize = 64) {
  Drained d;
  std::vector<std::uint8_t> buf(destSize);
  // The bound turns a stream that keeps delivering into a test failure instead of an endless loop;
  // d.end then keeps its default value.
  for (int i = 0; i < 1000; ++i) {
    auto n = s.read(buf);
    if (!n) {
      d.end = n.error();
      return d;
    }
    d.sizes.push_back(*n);
    // Only the first *n octets belong to this read; the rest of buf may still hold octets of an
    // earlier one.
    d.octets.insert(d.octets.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ADD_FAILURE() << "the stream never ended";
  return d;
}

TEST(TestStream, ReadSizesAndPieceBoundaries) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    // Limits on successive reads, used in turn and started over when they run out; empty sets no
    // limit.
    std::vector<size_t> caps;
    size_t dest;
    std::vector<size_t> sizes;
  };
  // A read returns the smallest of the destination, the current cap and what is left of the piece.
  // With caps 1, 2, 3 and eight octets, the reads take 1, 2, 3, then 1 as the caps start over,
  // then 1 because the cap of 2 finds a single octet left.
  const std::vector<Case> cases = {
      {"a piece per read", {hex("01 02 03"), hex("04 05")}, {}, 64, {3, 2}},
      {"the destination cuts", {hex("01 02 03 04 05")}, {}, 2, {2, 2, 1}},
      {"caps cycle", {hex("01 02 03 04 05 06 07 08")}, {1, 2, 3}, 64, {1, 2, 3, 1, 1}},
      {"a cap never joins pieces", {hex("01"), hex("02 03 04")}, {4}, 64, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iso::TestStream s;
    Bytes all;
    for (const auto& p : c.pieces) {
      s.push(p);
      all.insert(all.end(), p.begin(), p.end());
    }
    s.setReadSizes(c.caps);
    auto d = drain(s, c.dest);
    EXPECT_EQ(d.sizes, c.sizes);
    // Sizes alone would not show octets that were lost, repeated or out of order.
    EXPECT_EQ(d.octets, all);
    EXPECT_TRUE(d.end.is(core::ErrorKind::EndOfInput));
    EXPECT_EQ(d.end.text(), "EOF");
  }
}

TEST(TestStream, FailCountsFailFromTheNthOperationOn) {
  iso::TestStream s;
  s.push(hex("01 02")).push(hex("03"));
  // The count starts at 1: the first read still succeeds, the second fails.
  s.failRead(2, core::Error("injected", core::ErrorKind::Timeout));
  std::uint8_t buf[8];
  auto first = s.read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  // Two rounds, because the failure must persist and not hit the second read alone.
  for (int i = 0; i < 2; ++i) {
    auto r = s.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrorKind::Timeout));
  }
  // Disarmed, the script goes on where it stopped: the failed reads took nothing from it.
  s.failRead(0, {});
  auto next = s.read(buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(buf[0], 0x03);

  s.failWrite(3, core::Error("write: broken pipe"));
  EXPECT_TRUE(s.write(hex("AA")));
  EXPECT_TRUE(s.write(hex("BB")));
  for (int i = 0; i < 2; ++i) {
    auto w = s.write(hex("CC"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "write: broken pipe");
  }
  // The refused writes left nothing in the record.
  EXPECT_EQ(s.written(), hex("AA BB"));
}

TEST(TestStream, ScriptedErrorAndThrowTakeTheirPlaceInTheInput) {
  iso::TestStream s;
  s.push(hex("01")).pushError(core::Error("read: connection reset by peer")).pushThrow("fault").push(hex("02"));
  std::uint8_t buf[8];
  ASSERT_TRUE(s.read(buf));
  auto r = s.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read: connection reset by peer");
  // The throw uses up its place in the script as the error did, so the next read reaches 02.
  EXPECT_THROW((void)s.read(buf), std::runtime_error);
  auto last = s.read(buf);
  ASSERT_TRUE(last);
  EXPECT_EQ(buf[0], 0x02);
}

TEST(TestStream, StallRunsIntoTheDeadlineAndTheScriptGoesOn) {
  iso::TestStream s;
  s.push(hex("01")).pushStall().push(hex("02"));
  std::uint8_t buf[8];
  ASSERT_TRUE(s.read(buf));
  // Set before the read that meets the stall, since nothing else in this test would end that read.
  ASSERT_TRUE(s.setReadDeadline(Clock::now() + std::chrono::milliseconds(20)));
  const auto start = Clock::now();
  auto r = s.read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::Timeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));  // it waited for the deadline
  s.clearReadDeadline();
  auto next = s.read(buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(buf[0], 0x02);
  // One entry per read, telling whether a deadline was set at that read; the timed-out read counts
  // too.
  EXPECT_EQ(s.deadlineAtReads(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(s.deadlineSet());
}

TEST(TestStream, ShutdownWakesABlockedReadAndRefusesWrites) {
  iso::TestStream s;
  // With a stall and no deadline, only the shutdown can end the read.
  s.pushStall();
  // Written by the reader thread and looked at only after join, so it needs no lock; empty would
  // mean that no read returned.
  std::optional<core::Result<size_t>> result;
  std::thread reader([&] {
    std::uint8_t buf[8];
    result = s.read(buf);
  });
  // Give the reader time to block; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.shutdown();
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrorKind::Closed));
  EXPECT_TRUE(s.isShutdown());
  auto w = s.write(hex("01"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(core::ErrorKind::Closed));
  EXPECT_TRUE(s.written().empty());
}

}  // namespace
