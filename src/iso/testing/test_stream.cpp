/*
 * Plays a scripted peer for tests: reads consume queued pieces of data, errors, exceptions and
 * stalls in order, and writes are collected for inspection. Failures can also be set to start at a
 * given read or write. One mutex guards the script and all settings, so a test may change the
 * deadline or shut the stream down while another thread is stalled in a read; both wake it through
 * the condition variable. Once the script is used up, reads report the end of input.
 */
#include "iso/testing/test_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace iso {

namespace {

core::Error closedError() { return core::Error("use of closed network connection", core::ErrorKind::Closed); }

// A stall with neither a deadline nor a shutdown is a test that forgot one: it fails after this
// long instead of hanging the run.
constexpr auto kStallGuard = std::chrono::seconds(30);

}  // namespace

TestStream& TestStream::push(core::ByteView octets) {
  std::lock_guard lock(mu_);
  // Empty input is dropped, since a piece without octets would make a read return 0.
  if (!octets.empty()) script_.push_back(Piece{Piece::Data, core::Bytes(octets.begin(), octets.end()), 0, {}});
  return *this;
}

TestStream& TestStream::pushError(core::Error error) {
  std::lock_guard lock(mu_);
  script_.push_back(Piece{Piece::Error, {}, 0, std::move(error)});
  return *this;
}

TestStream& TestStream::pushStall() {
  std::lock_guard lock(mu_);
  script_.push_back(Piece{Piece::Stall, {}, 0, {}});
  return *this;
}

TestStream& TestStream::pushThrow(std::string what) {
  std::lock_guard lock(mu_);
  script_.push_back(Piece{Piece::Throw, {}, 0, core::Error(std::move(what))});
  return *this;
}

void TestStream::setReadSizes(std::vector<size_t> sizes) {
  std::lock_guard lock(mu_);
  // A size of 0 would let a read return nothing without moving on in the script. An empty list
  // sets no limit.
  std::erase(sizes, size_t{0});
  readSizes_ = std::move(sizes);
  readIndex_ = 0;
}

void TestStream::failRead(int nth, core::Error error) {
  std::lock_guard lock(mu_);
  readFail_ = {nth > 0 ? nth - 1 : -1, std::move(error)};
}

void TestStream::failWrite(int nth, core::Error error) {
  std::lock_guard lock(mu_);
  writeFail_ = {nth > 0 ? nth - 1 : -1, std::move(error)};
}

core::Bytes TestStream::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::vector<bool> TestStream::deadlineAtReads() const {
  std::lock_guard lock(mu_);
  return deadlineAtReads_;
}

bool TestStream::deadlineSet() const {
  std::lock_guard lock(mu_);
  return deadline_.has_value();
}

bool TestStream::isShutdown() const {
  std::lock_guard lock(mu_);
  return shut_;
}

// Counts down to the failing call and then stays at 0, so later calls fail too. With nth 3, left
// starts at 2: two calls pass, the third and all after it fail. A negative count never fails.
bool TestStream::due(FailCount& f) {
  if (f.left < 0) return false;
  if (f.left == 0) return true;
  --f.left;
  return false;
}

core::Result<size_t> TestStream::read(std::span<std::uint8_t> dest) {
  std::unique_lock lock(mu_);
  deadlineAtReads_.push_back(deadline_.has_value());
  if (shut_) return core::fail(closedError());
  if (due(readFail_)) return core::fail(readFail_.error);
  if (script_.empty()) return core::fail("EOF", core::ErrorKind::EndOfInput);
  if (dest.empty()) return size_t{0};
  Piece& p = script_.front();
  switch (p.kind) {
    case Piece::Data: {
      size_t n = std::min(dest.size(), p.octets.size() - p.pos);
      // Sizes are used in rotation, and one read never spans two pieces. With sizes 1 and 3, a
      // piece of 10 octets read into a buffer of 8 comes out as 1, 3, 1, 3, 1, 1.
      if (!readSizes_.empty()) n = std::min(n, readSizes_[readIndex_++ % readSizes_.size()]);
      std::copy_n(p.octets.begin() + static_cast<std::ptrdiff_t>(p.pos), n, dest.begin());
      p.pos += n;
      if (p.pos == p.octets.size()) script_.pop_front();
      return n;
    }
    case Piece::Error: {
      core::Error e = std::move(p.error);
      script_.pop_front();
      return core::fail(std::move(e));
    }
    case Piece::Throw: {
      // Copied first, because removing the piece destroys the error that holds the text.
      std::string what = p.error.text();
      script_.pop_front();
      throw std::runtime_error(what);
    }
    case Piece::Stall:
      return waitOnStall(lock);
  }
  return core::fail("unknown script piece");
}

core::Result<size_t> TestStream::waitOnStall(std::unique_lock<std::mutex>& lock) {
  const auto guard = std::chrono::steady_clock::now() + kStallGuard;
  while (!shut_) {
    // Worked out anew after each wake-up, so a deadline set, moved or cleared during the stall
    // takes effect. One at or beyond the guard does not count, and the stall then ends with the
    // guard's error.
    const bool byDeadline = deadline_.has_value() && *deadline_ < guard;
    const auto until = byDeadline ? *deadline_ : guard;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
      if (!byDeadline) return core::fail("test stream stalled with no read deadline and no shutdown");
      // The stall is what ran into the deadline; the script goes on after it.
      script_.pop_front();
      return core::fail("i/o timeout", core::ErrorKind::Timeout);
    }
  }
  // The stall stays in the script, but later reads fail on shut_ before they get to it.
  return core::fail(closedError());
}

core::Status TestStream::write(core::ByteView data) {
  std::lock_guard lock(mu_);
  if (shut_) return core::fail(closedError());
  // A failing write records none of its octets, so written() holds only data of writes that
  // succeeded.
  if (due(writeFail_)) return core::fail(writeFail_.error);
  written_.insert(written_.end(), data.begin(), data.end());
  return {};
}

bool TestStream::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  cv_.notify_all();
  return true;
}

void TestStream::clearReadDeadline() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  cv_.notify_all();
}

void TestStream::shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  cv_.notify_all();
}

}  // namespace iso
