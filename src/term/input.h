// Decoding raw terminal input into key and mouse messages.
//
// The decoder does no I/O: bytes are fed in as they arrive, in pieces of any size, together with
// the time they arrived. A sequence cut between two reads is completed by the next Feed. A lone
// ESC cannot be told from the start of a sequence until more bytes come or a short delay passes,
// so it stays pending; Deadline() says when Expire() will resolve it (to "esc", or "alt+[" and
// similar for an ESC followed by an opening byte only).
//
// Recognised: UTF-8 characters; control keys (enter, tab, backspace, ctrl+a .. ctrl+z and so on);
// CSI and SS3 forms of the cursor, editing and function keys, with xterm modifier parameters
// ("ctrl+left", "shift+up"); ESC before a key as "alt+<key>"; SGR mouse reports (ESC [ < b ; x ; y
// M or m). Any other complete escape sequence is dropped whole and never shows up as text; so are
// invalid UTF-8 bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "term/msg.h"

namespace term {

using InputEvent = std::variant<KeyMsg, MouseMsg>;

class InputDecoder {
 public:
  static constexpr std::chrono::milliseconds kDefaultEscDelay{50};

  explicit InputDecoder(Clock::duration escDelay = kDefaultEscDelay) : escDelay_(escDelay) {}

  // Decodes what it can; an incomplete tail is kept for the next call.
  void Feed(std::string_view bytes, Clock::time_point now, std::vector<InputEvent>& out);
  // When pending bytes must be resolved, if any are pending.
  std::optional<Clock::time_point> Deadline() const;
  // Resolves pending bytes whose delay has passed (or all of them when `force`).
  void Expire(Clock::time_point now, std::vector<InputEvent>& out, bool force = false);

  bool HasPending() const { return !pending_.empty(); }

 private:
  enum class Step { Done, NeedMore };
  // Decodes one event at the front of `s`; sets `used` (bytes consumed) on Done. `final` means
  // no more bytes will follow.
  Step decodeOne(std::string_view s, bool final, size_t& used, std::vector<InputEvent>& out) const;
  void decodeAll(bool final, std::vector<InputEvent>& out);

  Clock::duration escDelay_;
  std::string pending_;
  Clock::time_point lastFeed_{};
};

// Convenience for tests and tools: decodes a complete byte string.
std::vector<InputEvent> DecodeInput(std::string_view bytes);

}  // namespace term
