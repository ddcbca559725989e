// What the commands that follow a server's stream share (watch: transfer reports, messages:
// information messages): their own handling of Ctrl-C and termination, so that they can undo
// what they started on the server before the session ends, and the wait for the stream's end.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "trelvik/cli_io.h"

namespace trelvik::cli {

// Installs handlers of SIGINT and SIGTERM for its life (they only note the request, see
// stopRequested) and ignores SIGPIPE, so a reader that goes away (| head) ends the command
// through the failed write; puts the previous handlers back.
class followSignals {
 public:
  followSignals();
  ~followSignals();
  followSignals(const followSignals&) = delete;
  followSignals& operator=(const followSignals&) = delete;
  // SIGINT or SIGTERM came since the guard was made.
  static bool stopRequested();

 private:
  using handler = void (*)(int);
  handler prevInt_ = SIG_DFL, prevTerm_ = SIG_DFL;
#ifdef SIGPIPE
  handler prevPipe_ = SIG_DFL;
#endif
};

// The lines of a stream, shared between the callback on the receive thread and the command.
struct followState {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t seen = 0;
  bool stopping = false;
  bool outputGone = false;

  // Writes one line (formatted by the caller, outside the lock) unless the command is ending or
  // `limit` lines went out already (0: no limit), and counts it.
  void emit(const Streams& io, const std::string& line, std::int64_t limit);
};

// A command that has seen neither a line nor an answer for this long asks the server for one.
inline constexpr auto kProbeAfter = std::chrono::seconds(5);

// Waits until `limit` lines were written (0: no limit), a stop signal, the output going away or
// the link being lost, probing a quiet link by reading `probe` (any answer, even a refusal,
// shows the server is still there; never a select variable). Sets st.stopping. True when the
// link was lost.
bool followUntilDone(followState& st, std::int64_t limit, tase2::Client& client, tase2::Endpoint& endpoint,
                     const mms::ObjectRef& probe);

// A whole number 0..86400*366 from a flag's text, `def` when the flag was not given.
std::optional<std::int64_t> nonNegative(const std::optional<std::string>& text, std::int64_t def);

}  // namespace trelvik::cli
