/*
 * Keeps a following command alive until its stream should end. The signal guard turns SIGINT and
 * SIGTERM into a flag, the stream's callback writes lines through emit, and followUntilDone
 * watches the flag, the line count and the link. The mutex in followState covers seen, stopping
 * and outputGone. Construct the guard before waiting, because its constructor clears the flag.
 */
#include "trelvik/cli_follow.h"

#include <charconv>
#include <chrono>

#include "trelvik/cli_internal.h"

namespace trelvik::cli {

namespace {

// Set by SIGINT and SIGTERM while a following command runs; the command polls it.
volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int) { stopSignal = 1; }

bool connectionGone(const core::Error& err) {
  return err.is(core::ErrorKind::EndOfInput) || err.is(core::ErrorKind::UnexpectedEnd) ||
         err.is(core::ErrorKind::Closed) || err.is(core::ErrorKind::Refused) || err.is(core::ErrorKind::Timeout);
}

}  // namespace

followSignals::followSignals() {
  stopSignal = 0;
  prevInt_ = std::signal(SIGINT, onStopSignal);
  prevTerm_ = std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
  prevPipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
}

followSignals::~followSignals() {
  std::signal(SIGINT, prevInt_ == SIG_ERR ? SIG_DFL : prevInt_);
  std::signal(SIGTERM, prevTerm_ == SIG_ERR ? SIG_DFL : prevTerm_);
#ifdef SIGPIPE
  std::signal(SIGPIPE, prevPipe_ == SIG_ERR ? SIG_DFL : prevPipe_);
#endif
}

bool followSignals::stopRequested() { return stopSignal != 0; }

void followState::emit(const Streams& io, const std::string& line, std::int64_t limit) {
  std::lock_guard lock(mu);
  if (stopping || (limit > 0 && seen >= limit)) return;
  if (!writeOut(io, line)) outputGone = true;
  ++seen;
  cv.notify_all();
}

bool followUntilDone(followState& st, std::int64_t limit, tase2::Client& client, tase2::Endpoint& endpoint,
                     const mms::ObjectRef& probe) {
  bool lost = false;
  std::unique_lock lock(st.mu);
  auto lastSign = std::chrono::steady_clock::now();
  std::int64_t seenAtSign = st.seen;
  while (true) {
    // Tested before the link, so a finished count or a stop request returns false even if the
    // connection has dropped too.
    if (stopSignal || st.outputGone || (limit > 0 && st.seen >= limit)) break;
    if (!endpoint.Connected()) {
      lost = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (st.seen != seenAtSign) {
      seenAtSign = st.seen;
      lastSign = now;
    } else if (now - lastSign >= kProbeAfter) {
      // emit needs this lock on the receive thread, so holding it during the read could block the
      // callback and keep the answer from arriving.
      lock.unlock();
      auto answered = client.ReadDataValue(probe.Domain, probe.Item);
      lock.lock();
      if (!answered && connectionGone(answered.error())) {
        lost = true;
        break;
      }
      lastSign = std::chrono::steady_clock::now();
      continue;
    }
    // A signal handler may not notify a condition variable, so the wait is capped at 100 ms to
    // poll the flag.
    st.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Set under the lock, so any later emit writes nothing.
  st.stopping = true;
  return lost;
}

std::optional<std::int64_t> nonNegative(const std::optional<std::string>& text, std::int64_t def) {
  if (!text) return def;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  const auto res = std::from_chars(text->data(), end, v);
  // from_chars stops at the first character it can't use: "12x" leaves ptr short of end and is
  // refused.
  if (text->empty() || res.ec != std::errc() || res.ptr != end || v < 0 || v > 86400 * 366) return std::nullopt;
  return v;
}

}  // namespace trelvik::cli
