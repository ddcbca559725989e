/*
 * Pins down the session-layer functions octet by octet: type names, CONNECT building and parsing,
 * reading the answer to a CONNECT, the prefix in front of data, and what a responder sends. Cases
 * are rows of hex text that go through hex() into a parser, and the error text, its kind and
 * sometimes the log line are compared. Built units are also fed to the matching parser, so a
 * writer and its reader have to agree. The tests share the process-wide logger, whose level and
 * sink LogCapture changes for its own lifetime.
 */
#include "iso/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/strf.h"
#include "iso/logging.h"

namespace {

using core::Bytes;
using core::hex;

// An ACCEPT an independent MMS server sent for a CONNECT whose CP carried the AARQ as
// fully-encoded user data: CPA with responding selector and context results, AARE result 0,
// Initiate-Response.
const char kRealAccept[] =
    "0e 86 05 06 13 01 00 16 01 02 14 02 00 02 34 02 00 01 c1 74 31 72 a0 03 80 01 01 a2 6b 83 04 00 00 00 01"
    " a5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01 61 4f 30 4d 02 01 01 a0 48 61 46 a1 07 06 05"
    " 28 ca 22 02 03 a2 03 02 01 00 a3 05 a1 03 02 01 00 be 2f 28 2d 02 01 03 a0 28 a9 26 80 03 00 fd e8 81 01"
    " 05 82 01 05 83 01 05 a4 16 80 01 01 81 03 05 00 00 82 0c 03 ee 1c 00 00 00 00 00 00 00 01 18";

// Collects the lines of the process-wide logger while alive.
class LogCapture {
 public:
  // saved_ takes the old level in the initializer list, before the body changes it. The sink keeps
  // a pointer to this object, so the object must stay in place while it collects.
  explicit LogCapture(int level = core::kLogDebug) : saved_(iso::GetLogLevel()) {
    iso::SetLogLevel(level);
    core::logger().setSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    // The sink must be out of use before lines_ is destroyed, or a later log line would write
    // through a dangling pointer. Output goes to stderr whatever was set before; only the level is
    // restored to its earlier value.
    core::logger().setOutput(stderr);
    iso::SetLogLevel(saved_);
  }
  // Matches a substring within one line, so callers can give just the fixed start of a message;
  // text spread over two lines is not found.
  bool contains(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int saved_;
  std::vector<std::string> lines_;
};

// Runs the ACCEPT parser from the first octet of the TSDU, SPDU type included, and hands back its
// status.
core::Status accept(const Bytes& tsdu) {
  core::Cursor c(tsdu);
  return iso::parseSPDUAccept(c);
}

TEST(SPDUTypeString, NamesAndUnknown) {
  EXPECT_EQ(iso::SPDUTypeString(1), "DATA TRANSFER (DT)");
  EXPECT_EQ(iso::SPDUTypeString(12), "REFUSE (RF)");
  EXPECT_EQ(iso::SPDUTypeString(14), "ACCEPT (AC)");
  EXPECT_EQ(iso::SPDUTypeString(25), "ABORT (AB)");
  EXPECT_EQ(iso::SPDUTypeString(64), "UNIT DATA (UD)");
  // A number without a name gives a placeholder instead of failing, both in a gap of the list (3)
  // and at the top of the octet range (255).
  EXPECT_EQ(iso::SPDUTypeString(3), "<unknown SPDU type>");
  EXPECT_EQ(iso::SPDUTypeString(255), "<unknown SPDU type>");
}

TEST(WrapSPDUConnect, HeaderSelectorsAndUserData) {
  const Bytes ud(155, 0xAB);
  Bytes spdu = iso::wrapSPDUConnect(ud, {}, {});  // empty selectors become 00 01
  ASSERT_EQ(spdu.size(), 179u);
  // The LI B1 is 177: 8 octets of Connect/Accept item, three parameters of 4, the 2-octet user
  // data header and 155 of data. With the type and the LI itself that makes 179.
  EXPECT_EQ(Bytes(spdu.begin(), spdu.begin() + 24),
            hex("0D B1 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 01 C1 9B"));
  EXPECT_EQ(Bytes(spdu.begin() + 24, spdu.end()), ud);

  const Bytes local = hex("AA BB CC"), remote = hex("01");
  // Selectors of different lengths show which goes where: the local one under 33, the remote one
  // under 34. The LI follows them: 8 + 4 + 5 + 3 + 3 = 23, hex 17.
  spdu = iso::wrapSPDUConnect(hex("99"), local, remote);
  EXPECT_EQ(spdu, hex("0D 17 05 06 13 01 00 16 01 02 14 02 00 02 33 03 AA BB CC 34 01 01 C1 01 99"));
}

TEST(WrapSPDUConnect, LongUserDataUsesThreeOctetLengths) {
  // 233 octets of user data push the LI past 254; 300 push the user data length itself.
  struct Case { size_t ud; const char* head; size_t total; };
  // Everything before the user data parameter takes 20 octets. 232 of data give 20 + 2 + 232 =
  // 254, the last LI that fits one octet (FE). One more gives 255, written FF 00 FF, so the total
  // grows by 3. With 300 the user data header takes 4 octets as well: 20 + 4 + 300 = 324, hex 01
  // 44.
  const std::vector<Case> cases = {
      {232, "0D FE", 256},
      {233, "0D FF 00 FF", 259},
      {300, "0D FF 01 44", 328},
  };
  for (const auto& c : cases) {
    const Bytes ud(c.ud, 0x5A);
    Bytes spdu = iso::wrapSPDUConnect(ud, {}, {});
    Bytes head = hex(c.head);
    ASSERT_EQ(spdu.size(), c.total) << c.ud;
    EXPECT_EQ(Bytes(spdu.begin(), spdu.begin() + static_cast<long>(head.size())), head) << c.ud;
    // The user data parameter header sits right before the user data.
    Bytes udHead = c.ud <= 254 ? Bytes{0xC1, static_cast<uint8_t>(c.ud)}
                               : Bytes{0xC1, 0xFF, static_cast<uint8_t>(c.ud >> 8), static_cast<uint8_t>(c.ud)};
    // Counted back from the end, so the check holds whether the LI took one octet or three.
    EXPECT_EQ(Bytes(spdu.end() - static_cast<long>(c.ud + udHead.size()), spdu.end() - static_cast<long>(c.ud)), udHead)
        << c.ud;
    // The responder reads back what was sent.
    auto parsed = iso::parseSPDUConnect(spdu);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->userData, ud);
    // The empty selector passed in reads back as the default that went on the wire, not as empty.
    EXPECT_EQ(parsed->callingSSel, hex("00 01"));
    EXPECT_EQ(parsed->versions, 2);
  }
}

TEST(ParseSPDUAccept, AcceptedAnswers) {
  // The last row carries, behind a first user data parameter, the same AARE with result 1 that
  // gets a refusal in FailuresNameTheCause.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no parameters", "0E 00"},
      {"real server answer", kRealAccept},
      // A user data without any AARE counts as accepted.
      {"user data not TLV", "0E 05 C1 03 FF FF FF"},
      // Parameters after the user data are not read (a rejecting AARE there changes nothing).
      {"after user data ignored", "0E 0D C1 02 30 00 C1 07 61 05 A2 03 02 01 01"},
  };
  for (const auto& [name, text] : cases) {
    auto st = accept(hex(text));
    // The message after << is evaluated only when the check fails, so error() is not asked of a
    // successful status.
    EXPECT_TRUE(st) << name << ": " << st.error().text();
  }
}

TEST(ParseSPDUAccept, FailuresNameTheCause) {
  struct Case { const char* name; const char* tsdu; const char* error; core::ErrorKind kind; };
  // In the two rows with a diagnostic, the tag inside A3 selects the table of names: A1 for the
  // service user, A2 for the ACSE provider. An ABORT counts as Refused, while an SPDU type without
  // a name is Malformed. The count in "5 octets present" covers what follows the LI, not the whole
  // TSDU.
  const std::vector<Case> cases = {
      {"refuse", "0C 03 32 01 00",
       "the peer's session refused the connection: rejected by the called session user (REFUSE reason 0)",
       core::ErrorKind::Refused},
      {"refuse, selector unknown", "0C 03 32 01 81",
       "the peer's session refused the connection: session selector unknown (REFUSE reason 129)",
       core::ErrorKind::Refused},
      {"refuse without a reason", "0C 00", "the peer's session refused the connection (no reason given)",
       core::ErrorKind::Refused},
      // The diagnostic of the AARE, by name.
      {"rejected, calling AP title", "0E 11 C1 0F 61 0D A2 03 02 01 01 A3 06 A1 04 02 02 00 03",
       "association rejected by peer: rejected permanently: calling-AP-title-not-recognized (result 1, diagnostic 3)",
       core::ErrorKind::Refused},
      {"rejected by the provider", "0E 10 C1 0E 61 0C A2 03 02 01 02 A3 05 A2 03 02 01 02",
       "association rejected by peer: rejected transiently: no-common-acse-version (from the ACSE provider) "
       "(result 2, diagnostic 2)",
       core::ErrorKind::Refused},
      {"abort", "19 03 11 01 03", "expected ACCEPT (0x0e), got ABORT (AB)", core::ErrorKind::Refused},
      {"unlisted SI", "03 00", "expected ACCEPT (0x0e), got <unknown SPDU type>", core::ErrorKind::Malformed},
      {"rejected result 1", "0E 09 C1 07 61 05 A2 03 02 01 01",
       "association rejected by peer: rejected permanently (result 1)", core::ErrorKind::Refused},
      {"rejected result 2 inside CPA", "0E 16 C1 14 31 12 A2 10 61 0E 30 0C 02 01 01 A0 07 61 05 A2 03 02 01 02",
       "association rejected by peer: rejected transiently (result 2)", core::ErrorKind::Refused},
      // The user data is still found behind a Connect/Accept item of the odd length 4...
      {"odd item length", "0E 0F 05 04 13 01 00 99 C1 07 61 05 A2 03 02 01 01",
       "association rejected by peer: rejected permanently (result 1)", core::ErrorKind::Refused},
      // ...and behind three-octet forms of the LI and the parameter length.
      {"three-octet lengths", "0E FF 00 0B C1 FF 00 07 61 05 A2 03 02 01 01",
       "association rejected by peer: rejected permanently (result 1)", core::ErrorKind::Refused},
      {"LI beyond the TSDU", "0E 10 05 06 13 01 00", "ACCEPT cut short: LI 16, 5 octets present",
       core::ErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto st = accept(hex(c.tsdu));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_TRUE(st.error().is(c.kind)) << c.name;
  }
}

TEST(ParseSPDUAccept, CutShortAnywhereIsAnError) {
  // Every proper prefix of a real ACCEPT fails (never accepted, never a crash); the whole passes.
  const Bytes full = hex(kRealAccept);
  ASSERT_TRUE(accept(full));
  // The LI is hex 86, 134 octets, in a TSDU of 136. Prefixes of 0 and 1 octets lack the type or
  // the LI; from 2 to 135 the LI promises more than is there.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes part(full.begin(), full.begin() + static_cast<long>(n));
    auto st = accept(part);
    ASSERT_FALSE(st) << "prefix of " << n << " octets accepted";
    EXPECT_TRUE(st.error().is(core::ErrorKind::UnexpectedEnd)) << n << ": " << st.error().text();
  }
  // With an LI that matches what is present, a parameter header cut after its code still fails.
  EXPECT_FALSE(accept(hex("0E 01 05")));
  // The LI of 3 is right here, but the item claims 6 octets and only one follows its header.
  EXPECT_FALSE(accept(hex("0E 03 05 06 13")));  // Connect/Accept item longer than what remains
}

TEST(DecodeSessionLayer, DataPrefixChecks) {
  // A null error means the prefix must be accepted, an empty one that only the kind UnexpectedEnd
  // is checked. A null logLine leaves the log unchecked in a failing case.
  struct Case { const char* name; const char* tsdu; const char* error; const char* logLine; };
  const std::vector<Case> cases = {
      {"plain prefix", "01 00 01 00 61 02", nullptr, nullptr},
      {"please tokens", "01 00 02 00 61", "SPDU syntax: expected Data Transfer (1), got PLEASE TOKENS (PT) (2)",
       "[ACSE] decodeSessionLayer: expected DT(0x01), got 0x02 (PLEASE TOKENS (PT))"},
      {"GT length", "01 05 01 00", "SPDU syntax: expected length 0, got 5",
       "[ACSE] decodeSessionLayer: GT length=5 (expected 0)"},
      {"DT length", "01 00 01 03 AA BB CC", "SPDU syntax: expected length 0, got 3",
       "[ACSE] decodeSessionLayer: DT length=3 (expected 0)"},
      {"abort", "19 03 11 01 03", "received an ABORT SPDU", "[ACSE] decodeSessionLayer: ABORT SPDU detected"},
      {"only GT", "01", "", "[ACSE] decodeSessionLayer: error reading GT length: "},
      {"no DT", "01 00", "", "[ACSE] decodeSessionLayer: error reading DT type: "},
      {"no DT length", "01 00 01", "", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's lines from satisfying the next one's check.
    LogCapture log(core::kLogError);
    const Bytes tsdu = hex(c.tsdu);
    core::Cursor cur(tsdu);
    auto st = iso::decodeSessionLayer(cur);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      // The cursor stops right behind the GT and DT headers, 01 00 01 00, leaving 61 02 for the
      // next layer to read.
      EXPECT_EQ(cur.pos(), 4u) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // The null case has left through continue, so the pointer can be read here.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.error().is(core::ErrorKind::UnexpectedEnd)) << c.name << ": " << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << c.name;
    }
  }
}

TEST(ParseSPDUConnect, RejectsWhatIsNotAConnect) {
  // Here a null error stands for a failure of kind UnexpectedEnd, unlike in DataPrefixChecks,
  // where it means success.
  struct Case { const char* name; const char* tsdu; const char* error; };
  const std::vector<Case> cases = {
      {"accept", "0E 00", "expected CONNECT (0x0d), got ACCEPT (AC)"},
      {"no user data", "0D 04 33 02 00 01", "CONNECT without user data"},
      {"LI beyond the TSDU", "0D 09 C1 01 00", nullptr},
      {"parameter beyond LI", "0D 03 C1 05 00", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    // The third row promises 9 octets and has 3; in the fourth the LI fits, but the parameter
    // claims 5 octets with one left. The second is well formed and fails only for want of C1.
    auto r = iso::parseSPDUConnect(hex(c.tsdu));
    ASSERT_FALSE(r) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.error().is(core::ErrorKind::UnexpectedEnd)) << c.name << ": " << r.error().text();
    }
  }
}

TEST(ResponderSPDUs, AcceptReadsBackRefuseAndAbortAreNamed) {
  const Bytes ud = hex("61 05 A2 03 02 01 00");
  Bytes acc = iso::buildSPDUAccept(ud, hex("00 01"));
  // The given selector goes under 34, the responding side's code, where a CONNECT has both 33 and
  // 34. The LI is 8 + 4 + 4 + 2 + 7 = 25, hex 19.
  EXPECT_EQ(acc, hex("0E 19 05 06 13 01 00 16 01 02 14 02 00 02 34 02 00 01 C1 07 61 05 A2 03 02 01 00"));
  EXPECT_TRUE(accept(acc));

  auto st = accept(iso::buildSPDURefuse());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the peer's session refused the connection: rejected by the called session user (REFUSE reason 0)");

  const Bytes abort = iso::buildSPDUAbort();
  // Decoding an ABORT logs an error line; the capture takes it so that it does not reach the
  // test's output.
  LogCapture quiet(core::kLogError);
  core::Cursor c(abort);
  st = iso::decodeSessionLayer(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "received an ABORT SPDU");
}

}  // namespace
