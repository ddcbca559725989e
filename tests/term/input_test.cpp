/*
 * Runs byte strings through the terminal input decoder and compares the resulting keys and mouse
 * actions with expected text. One table of samples serves two tests: the first decodes each sample
 * whole, the second feeds it in two pieces to a decoder that must keep the unfinished part between
 * calls. The remaining tests cover the wait that tells a lone ESC from the start of a sequence,
 * and overlong input.
 */
#include "term/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace term {
namespace {

// Modifiers follow a mouse event in the fixed order ctrl, alt, shift; a key carries its own in its
// name, as in "ctrl+c".
std::string describe(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += "|";
    if (const auto* k = std::get_if<KeyMsg>(&e)) {
      out += k->key;
    } else {
      const auto& m = std::get<MouseMsg>(e);
      out += std::string("mouse ") + MouseButtonName(m.button) + " " + MouseActionName(m.action) + " " +
             std::to_string(m.x) + "," + std::to_string(m.y);
      if (m.ctrl) out += " ctrl";
      if (m.alt) out += " alt";
      if (m.shift) out += " shift";
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::string want;
};

// SGR mouse codes add up: 0 to 2 name the button, 16 is ctrl, 32 motion and 64 the wheel, so 35 is
// motion with no button. Positions count from 1 in the bytes and from 0 in the event: 10;5 gives
// 9,4. Some literals are split before a letter such as a, because a hex escape would swallow it as
// one more digit.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // Printable characters, one key each.
      {"letters", "ab", "a|b"},
      {"space", " ", " "},
      {"utf8 two bytes", "\xC3\xA9", "\xC3\xA9"},
      {"utf8 wide", "\xE6\x97\xA5", "\xE6\x97\xA5"},
      {"utf8 four bytes", "\xF0\x9F\x96\xB1", "\xF0\x9F\x96\xB1"},
      // Control keys.
      {"enter cr", "\r", "enter"},
      {"enter lf", "\n", "enter"},
      {"tab", "\t", "tab"},
      {"shift tab", "\x1b[Z", "shift+tab"},
      {"backspace del", "\x7f", "backspace"},
      {"backspace bs", "\x08", "backspace"},
      {"ctrl a", "\x01", "ctrl+a"},
      {"ctrl c", "\x03", "ctrl+c"},
      {"ctrl z", "\x1a", "ctrl+z"},
      {"lone esc", "\x1b", "esc"},
      // CSI and SS3 forms.
      {"arrows csi", "\x1b[A\x1b[B\x1b[C\x1b[D", "up|down|right|left"},
      {"arrows ss3", "\x1bOA\x1bOB\x1bOC\x1bOD", "up|down|right|left"},
      {"home end csi", "\x1b[H\x1b[F", "home|end"},
      {"home end ss3", "\x1bOH\x1bOF", "home|end"},
      {"home end tilde", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "home|end|home|end"},
      {"page keys", "\x1b[5~\x1b[6~", "pgup|pgdown"},
      {"delete insert", "\x1b[3~\x1b[2~", "delete|insert"},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~", "f1|f5|f12"},
      {"modified arrows", "\x1b[1;5C\x1b[1;3A\x1b[1;2B", "ctrl+right|alt+up|shift+down"},
      {"modified tilde", "\x1b[3;5~", "ctrl+delete"},
      // Alt.
      {"alt letter", "\x1bx", "alt+x"},
      {"alt enter", "\x1b\r", "alt+enter"},
      {"alt arrow esc prefix", "\x1b\x1b[A", "alt+up"},
      {"esc esc", "\x1b\x1b", "esc|esc"},
      {"esc run then key", "\x1b\x1b\x1bx", "esc|esc|alt+x"},
      {"esc bracket alone", "\x1b[", "alt+["},
      {"esc O alone", "\x1bO", "alt+O"},
      {"esc O then letter", "\x1bOx", "alt+O|x"},
      // Mouse (SGR).
      {"left press", "\x1b[<0;10;5M", "mouse left press 9,4"},
      {"left release", "\x1b[<0;10;5m", "mouse left release 9,4"},
      {"drag", "\x1b[<32;11;5M", "mouse left motion 10,4"},
      {"right press", "\x1b[<2;3;4M", "mouse right press 2,3"},
      {"middle press", "\x1b[<1;1;1M", "mouse middle press 0,0"},
      {"wheel up", "\x1b[<64;1;2M", "mouse wheel up press 0,1"},
      {"wheel down", "\x1b[<65;120;50M", "mouse wheel down press 119,49"},
      {"ctrl click", "\x1b[<16;2;2M", "mouse left press 1,1 ctrl"},
      {"motion no button", "\x1b[<35;5;5M", "mouse none motion 4,4"},
      // Garbage: dropped whole, never typed as text.
      {"device attributes reply", "\x1b[?1;2c", ""},
      {"unknown tilde", "a\x1b[99~b", "a|b"},
      {"unknown final", "\x1b[1;2;3;4X", ""},
      {"too many params for arrow", "\x1b[1;2;3A", ""},
      {"osc reply", "\x1b]11;rgb:0000/0000/0000\x07q", "q"},
      {"osc reply st", "\x1b]11;x\x1b\\q", "q"},
      {"x10 mouse", "\x1b[M !!z", "z"},
      {"bad mouse", "\x1b[<0;0;5M\x1b[<0;1M\x1b[<1;2;3;4M\x1b[<9?;1;1M", ""},
      {"broken csi then ctrl c", "\x1b[12\x03", "ctrl+c"},
      {"invalid utf8", "\xff\xfe" "a\xC3(", "a|("},
      {"cut utf8 at end", "x\xE6\x97", "x"},
      {"c1 control", "\xC2\x9B" "a", "a"},
      {"mixed", "ab\x1b[Ac\x1b[<0;1;1Md", "a|b|up|c|mouse left press 0,0|d"},
  };
  return c;
}

TEST(InputDecoder, DecodesWholeInput) {
  for (const auto& c : cases()) {
    EXPECT_EQ(describe(DecodeInput(c.bytes)), c.want) << c.name;
  }
}

// Every sample, fed in two pieces at every split point (with no delay between them), decodes the
// same as in one piece.
TEST(InputDecoder, SplitReadsDecodeTheSame) {
  for (const auto& c : cases()) {
    // Starting at 1 keeps both pieces non-empty; a one-byte sample has no cut and is skipped.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      InputDecoder d;
      std::vector<InputEvent> out;
      const auto t0 = Clock::now();
      d.Feed(c.bytes.substr(0, cut), t0, out);
      d.Expire(t0 + std::chrono::milliseconds(1), out);  // not yet due: nothing resolves
      d.Feed(c.bytes.substr(cut), t0 + std::chrono::milliseconds(2), out);
      // The last argument resolves what is pending whatever the time, so t0 will do although it is
      // earlier than the last Feed. Without it a sample ending in a lone ESC would lack its last
      // key.
      d.Expire(t0, out, true);
      EXPECT_EQ(describe(out), c.want) << c.name << " split at " << cut;
    }
  }
}

TEST(InputDecoder, LoneEscResolvesAfterTheDelay) {
  const auto delay = std::chrono::milliseconds(50);
  InputDecoder d(delay);
  std::vector<InputEvent> out;
  const auto t0 = Clock::now();
  d.Feed("\x1b", t0, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.Deadline().has_value());
  EXPECT_EQ(*d.Deadline(), t0 + delay);
  // One millisecond early gives nothing; at the deadline itself the key comes out, so the limit is
  // inclusive.
  d.Expire(t0 + delay - std::chrono::milliseconds(1), out);
  EXPECT_TRUE(out.empty());
  d.Expire(t0 + delay, out);
  EXPECT_EQ(describe(out), "esc");
  EXPECT_FALSE(d.Deadline().has_value());

  // The same ESC completed in time is the start of a sequence.
  out.clear();
  d.Feed("\x1b", t0, out);
  // 10 ms is within the 50 ms delay, so these bytes join the held ESC.
  d.Feed("[B", t0 + std::chrono::milliseconds(10), out);
  EXPECT_EQ(describe(out), "down");
  EXPECT_FALSE(d.HasPending());
}

TEST(InputDecoder, RunawaySequenceIsBounded) {
  // A CSI that never ends is dropped instead of growing without limit.
  std::string junk = "\x1b[" + std::string(200, '1') + "A" + "k";
  // The A would normally end the sequence as an arrow key; here it is dropped with the 200 digits,
  // and decoding picks up again at k.
  EXPECT_EQ(describe(DecodeInput(junk)), "k");
}

TEST(InputDecoder, LongEscRunIsOneKeyEach) {
  // A pasted run of ESCs once recursed once per byte and overflowed the stack. Far more than
  // that run, in one read and split in two, must come out as one "esc" each.
  constexpr size_t kRun = 200'000;
  const std::string run(kRun, '\x1b');
  // Cut 0 makes the first piece empty, 1 leaves a single ESC waiting, and kRun / 2 makes the
  // decoder carry on in mid-run.
  for (size_t cut : {size_t{0}, size_t{1}, kRun / 2}) {
    InputDecoder d;
    std::vector<InputEvent> out;
    const auto t0 = Clock::now();
    d.Feed(run.substr(0, cut), t0, out);
    d.Feed(run.substr(cut) + "x", t0, out);
    d.Expire(t0, out, true);
    // The last ESC joins the x as alt+x, so the total is kRun - 1 times esc plus that one key.
    // ASSERT is needed because the lines below index into out.
    ASSERT_EQ(out.size(), kRun) << "split at " << cut;
    EXPECT_EQ(std::get<KeyMsg>(out.front()).key, "esc");
    EXPECT_EQ(std::get<KeyMsg>(out.back()).key, "alt+x");
    EXPECT_EQ(std::get<KeyMsg>(out[kRun - 2]).key, "esc");
  }
}

}  // namespace
}  // namespace term
