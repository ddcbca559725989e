#include "iso/association.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "asn1ber/reader.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/strf.h"
#include "iso/acse.h"
#include "iso/association_peer.h"
#include "iso/association_server.h"
#include "iso/logging.h"
#include "iso/session.h"

namespace {

using core::Bytes;
using core::ByteView;
using core::hex;

// The Initiate-Request that the AARQ builder is expected to embed: tag and length, then 0x26 = 38
// octets, 40 in all. This is the 0x28 in the A0 header that precedes it in the expected AARQ.
const char kInitiateRequest[] =
    "A8 26 80 03 00 FD E8 81 01 05 82 01 05 83 01 05 A4 16 80 01 01 81 03 05 00 00"
    " 82 0C 03 EE 1C 00 00 04 02 00 00 79 EF 18";
// Two presentation contexts, identifier 1 for ACSE and 3 for MMS. The entries take 17 and 18
// octets, together the 35 (0x23) of the outer length. Later tests expect the same two identifiers
// in front of the data.
const char kContextList[] =
    "A4 23 30 0F 02 01 01 06 04 52 01 00 01 30 04 06 02 51 01"
    " 30 10 02 01 03 06 05 28 CA 22 02 01 30 04 06 02 51 01";

// The CPA user data of an ACCEPT from an independent server (AARE result 0).
const char kRealCPA[] =
    "31 72 a0 03 80 01 01 a2 6b 83 04 00 00 00 01 a5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01"
    " 61 4f 30 4d 02 01 01 a0 48 61 46 a1 07 06 05 28 ca 22 02 03 a2 03 02 01 00 a3 05 a1 03 02 01 00 be 2f 28"
    " 2d 02 01 03 a0 28 a9 26 80 03 00 fd e8 81 01 05 82 01 05 83 01 05 a4 16 80 01 01 81 03 05 00 00 82 0c 03"
    " ee 1c 00 00 00 00 00 00 00 01 18";

// Lets an expected message be written as its literal header followed by an inner part that was
// checked before.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tells that the octets occur somewhere, not where; tests that care about position compare the
// whole message or its head.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Clamped to the size of the buffer, so output that is too short fails the comparison instead of
// being read past its end.
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

// The two titles differ in their last arc, so a builder that swapped called and calling would be
// noticed. The qualifiers are both 12 here; tests that need to tell them apart set their own.
iso::AssociationParams defaults() {
  iso::AssociationParams p;
  p.CallingAPTitle = {1, 1, 999, 2};
  p.CalledAPTitle = {1, 1, 999, 1};
  p.CallingAEQual = 12;
  p.CalledAEQual = 12;
  return p;
}

// Collects the log lines of one scope at a chosen level. Level and sink are global, so a capture
// affects all logging until it is destroyed, and the tests give each one a narrow scope. The lock
// is there because a responder thread may log while the test reads.
class LogCapture {
 public:
  // The old level is saved in the initialiser, before the body changes it.
  explicit LogCapture(int level) : saved_(iso::GetLogLevel()) {
    iso::SetLogLevel(level);
    core::logger().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it is replaced while the members still exist.
    core::logger().setOutput(stderr);
    iso::SetLogLevel(saved_);
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  int saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- Association request ----------------------------------------------------------------

TEST(AssociationRequest, DefaultAARQCPAndConnectAreExact) {
  // The outer length 0x58 is 88: application context 9, called title 8 and qualifier 5, calling
  // title 8 and qualifier 5, user information 53. With tag and length that makes the 90 octets
  // asserted below.
  const Bytes aarq = iso::buildAARQ(defaults());
  const Bytes wantAARQ = cat({hex("60 58 A1 07 06 05 28 CA 22 02 03"
                                  " A2 06 06 04 29 87 67 01"     // called AP title 1.1.999.1
                                  " A3 03 02 01 0C"              // called AE qualifier 12
                                  " A6 06 06 04 29 87 67 02"     // calling AP title 1.1.999.2
                                  " A7 03 02 01 0C"              // calling AE qualifier 12
                                  " BE 33 28 31 06 02 51 01 02 01 03 A0 28"),  // user-information EXTERNAL
                              hex(kInitiateRequest)});
  ASSERT_EQ(aarq.size(), 90u);
  EXPECT_EQ(aarq, wantAARQ);

  // From the inside out: the 90 octets of AARQ with their A0 header and the context identifier are
  // 95 (5F), the list is 97 (61), and the user data element is 99. Selectors (8) and context list
  // (37) bring the normal-mode parameters to 144 (90), which makes the SET 155 octets with its
  // header.
  const Bytes cp = iso::buildPresentationCP(aarq, hex("00 01"), hex("00 01"));
  const Bytes wantCP = cat({hex("31 81 98 A0 03 80 01 01 A2 81 90 81 02 00 01 82 02 00 01"), hex(kContextList),
                            hex("61 61 30 5F 02 01 01 A0 5A"),  // fully-encoded data, ACSE context 1
                            wantAARQ});
  ASSERT_EQ(cp.size(), 155u);
  EXPECT_EQ(cp, wantCP);
  EXPECT_EQ(iso::buildPresentationCP(aarq, {}, {}), wantCP);  // absent selectors are 00 01

  // This connection is never dialled: buildConnectSPDU only returns the octets, so the session
  // layer can be checked without a peer.
  auto conn = iso::TConnection::NewTConnection(-1, 16, 1000, 1000);
  iso::Association a(*conn);
  a.CallingAPTitle = {1, 1, 999, 2};
  a.CalledAPTitle = {1, 1, 999, 1};
  a.SetAEQualifier(12, 12);
  a.SetSessionSelectors(hex("00 01"), hex("00 01"));
  a.SetPresentationSelectors(hex("00 01"), hex("00 01"));
  const Bytes connect = a.buildConnectSPDU();
  // 24 octets of session header in front of the 155 of the CP. The length indicator B1 is 177,
  // everything after the first two octets, and C1 9B announces the 155.
  ASSERT_EQ(connect.size(), 179u);
  EXPECT_EQ(connect, cat({hex("0D B1 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 01 C1 9B"), wantCP}));
}

// Each row changes the default parameters and gives the resulting sizes, so a length field that
// fails to grow, or grows too early, shows up in the AARQ or in the CP around it.
TEST(AssociationRequest, ParameterVariants) {
  struct Case {
    const char* name;
    std::function<void(iso::AssociationParams&)> set;
    size_t aarqSize;
    const char* aarqHead;   // first octets of the AARQ
    const char* fragment;   // octets the AARQ must contain
    size_t cpSize;
  };
  // The 30-octet password adds 4 octets for the mechanism and 34 for the value, so the AARQ grows
  // from 90 to 128. The CP grows by 41, not 38: the three lengths around the AARQ all pass 127 and
  // need one more octet each, hence 155 + 41 = 196. The 8-octet row crosses no such limit and adds
  // 16 to both.
  const std::vector<Case> cases = {
      {"8-octet password", [](auto& p) { p.authPassword = Bytes(8, 'p'); }, 106, "60 68",
       "8A 02 07 80 AC 0A 80 08 70 70 70 70 70 70 70 70 BE", 171},
      {"30-octet password", [](auto& p) { p.authPassword = Bytes(30, 'p'); }, 128, "60 7E", "AC 20 80 1E", 196},
      {"200-octet password", [](auto& p) { p.authPassword = Bytes(200, 'p'); }, 302, "60 82 01 2A",
       "8A 02 07 80 AC 81 CB 80 81 C8 70", 375},
      {"AE qualifiers 300 and -1", [](auto& p) { p.CalledAEQual = 300; p.CallingAEQual = -1; }, 91, "60 59",
       "A3 04 02 02 01 2C A6 06 06 04 29 87 67 02 A7 03 02 01 FF", 156},
      {"AE qualifier 40000", [](auto& p) { p.CalledAEQual = 40000; }, 93, "60 5B", "A3 06 02 04 00 00 9C 40", 158},
      {"one-arc AP titles", [](auto& p) { p.CalledAPTitle = {5}; p.CallingAPTitle = {}; }, 78, "60 4C",
       "A2 00 A3 03 02 01 0C A6 00 A7", 143},
  };
  for (const auto& c : cases) {
    iso::AssociationParams p = defaults();
    c.set(p);
    const Bytes aarq = iso::buildAARQ(p);
    EXPECT_EQ(aarq.size(), c.aarqSize) << c.name;
    EXPECT_EQ(head(aarq, hex(c.aarqHead).size()), hex(c.aarqHead)) << c.name;
    EXPECT_TRUE(contains(aarq, hex(c.fragment))) << c.name;
    const Bytes cp = iso::buildPresentationCP(aarq, {}, {});
    EXPECT_EQ(cp.size(), c.cpSize) << c.name;
    // Whatever the lengths, the responder reads the same request back.
    auto req = iso::parseAssociationRequest(iso::wrapSPDUConnect(cp, {}, {}));
    ASSERT_TRUE(req) << c.name << ": " << req.error().text();
    // A title needs two arcs to be encoded, as they share the first subidentifier. {5} therefore
    // goes out as an empty A2 element and is read back as no arcs.
    EXPECT_EQ(req->CalledAPTitle, p.CalledAPTitle.size() >= 2 ? p.CalledAPTitle : iso::OIDArcs{}) << c.name;
    EXPECT_EQ(req->CallingAEQual, p.CallingAEQual) << c.name;
    EXPECT_EQ(req->CalledAEQual, p.CalledAEQual) << c.name;
    // No password must be read as absent, not as an empty one; the responder tells "password
    // required" from "wrong password".
    if (p.authPassword.empty()) {
      EXPECT_FALSE(req->Password) << c.name;
    } else {
      EXPECT_EQ(req->Password, p.authPassword) << c.name;
    }
    EXPECT_EQ(req->InitiateRequest, hex(kInitiateRequest)) << c.name;
  }
}

// Session lengths are not BER lengths: above 254 an FF is followed by two octets. The CP is 375
// octets, so BER writes its inner length as 82 01 73 while the session parameter is C1 FF 01 77.
// With 20 octets of fixed items and this 4-octet header, the whole is 399 (01 8F) after the first
// four.
TEST(AssociationRequest, LongPasswordConnectUsesThreeOctetSessionLengths) {
  iso::AssociationParams p = defaults();
  p.authPassword = Bytes(200, 'p');
  const Bytes cp = iso::buildPresentationCP(iso::buildAARQ(p), {}, {});
  EXPECT_EQ(head(cp, 4), hex("31 82 01 73"));
  const Bytes connect = iso::wrapSPDUConnect(cp, {}, {});
  ASSERT_EQ(connect.size(), 403u);
  EXPECT_EQ(head(connect, 4), hex("0D FF 01 8F"));
  EXPECT_TRUE(contains(connect, cat({hex("C1 FF 01 77"), head(cp, 4)})));
}

TEST(BERHelpers, IntegersAndObjectIdentifiers) {
  // The encoder uses one, two or four octets, never three: 40000 does not fit in 16 signed bits
  // and goes straight to 00 00 9C 40. 128 needs the leading 00, since 80 alone would be -128.
  const std::vector<std::pair<std::int32_t, const char*>> ints = {
      {0, "02 01 00"},         {127, "02 01 7F"},       {-128, "02 01 80"},
      {128, "02 02 00 80"},    {-129, "02 02 FF 7F"},   {32767, "02 02 7F FF"},
      {40000, "02 04 00 00 9C 40"}, {-40000, "02 04 FF FF 63 C0"}, {INT32_MIN, "02 04 80 00 00 00"},
  };
  for (const auto& [v, want] : ints) {
    EXPECT_EQ(iso::encodeBERInteger(v), hex(want)) << v;
    // decodeBERInteger takes the contents, so the tag and the single length octet are skipped.
    EXPECT_EQ(iso::decodeBERInteger(ByteView(iso::encodeBERInteger(v)).subspan(2)), v) << v;
  }

  // The first two arcs are joined as 40 × first + second: 1.1 gives 41 (29) and 2.100 gives 180,
  // which needs two base-128 groups, 81 34. In the same way 999 = 7 × 128 + 103 becomes 87 67.
  // Lists of fewer than two arcs encode to nothing at all, not even a tag.
  const std::vector<std::pair<iso::OIDArcs, const char*>> oids = {
      {{1, 1, 999, 1}, "06 04 29 87 67 01"},
      {{1, 1, 999, 2}, "06 04 29 87 67 02"},
      {{2, 100, 3}, "06 03 81 34 03"},  // first subidentifier above 127
      {{1, 0, 9506, 2, 3}, "06 05 28 CA 22 02 03"},
      {{7}, ""},
      {{}, ""},
  };
  for (const auto& [arcs, want] : oids) {
    const Bytes oid = iso::buildOIDBytes(arcs);
    EXPECT_EQ(oid, hex(want));
    if (!oid.empty()) {
      EXPECT_EQ(iso::decodeOID(ByteView(oid).subspan(2)), arcs);
    }
  }
  // An arc that takes ten base-128 groups round-trips; one that would pass 64 bits does not decode.
  const iso::OIDArcs big = {1, 3, 0xFFFFFFFFFFFFFFFFull};
  EXPECT_EQ(iso::decodeOID(ByteView(iso::buildOIDBytes(big)).subspan(2)), big);
  // Ten full groups carry 70 bits of ones, more than an arc of 64 bits can hold; the decoder has
  // to refuse instead of wrapping round.
  EXPECT_FALSE(iso::decodeOID(hex("2B FF FF FF FF FF FF FF FF FF 7F")));
  EXPECT_FALSE(iso::decodeOID(hex("2B 87")));  // unfinished subidentifier
  // Many arcs: the element switches to a long-form length instead of a wrong single octet.
  const Bytes many = iso::buildOIDBytes(iso::OIDArcs(200, 1));
  // 200 arcs give 199 content octets (C7), as the first two share one; that is above 127, so the
  // length takes the 81 form.
  EXPECT_EQ(head(many, 3), hex("06 81 C7"));
}

TEST(TLV, ReadTLVLimits) {
  struct Case { const char* name; const char* data; bool ok; size_t valueSize; };
  // One to four length octets are accepted, even where a shorter form would do. Five are refused
  // although the length they spell is just 1, and so is the indefinite form. The huge row spells
  // 4294967295 with one octet present, which a bounds check must reject without its sum
  // overflowing.
  const std::vector<Case> cases = {
      {"short form", "30 02 01 02 FF", true, 2},
      {"one length octet", "30 81 02 01 02", true, 2},
      {"four length octets", "30 84 00 00 00 01 AA", true, 1},
      {"five length octets", "30 85 00 00 00 00 01 AA", false, 0},
      {"indefinite", "30 80 01 02 00 00", false, 0},
      {"length octets missing", "30 82 01", false, 0},
      {"value past the end", "30 05 01 02", false, 0},
      {"huge length", "30 84 FF FF FF FF 00", false, 0},
      {"tag without length", "A2", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    auto tlv = iso::readTLV(hex(c.data), 0);
    EXPECT_EQ(tlv.has_value(), c.ok) << c.name;
    if (tlv && c.ok) {
      EXPECT_EQ(tlv->value.size(), c.valueSize) << c.name;
    }
  }
  // The position is checked too: 3 lies beyond a buffer of two octets and must give no element
  // rather than a read outside it.
  EXPECT_FALSE(iso::readTLV(hex("30 00"), 3));  // position past the end
}

TEST(TLV, WalkIsDepthFirstStopsAndCapsNesting) {
  std::vector<std::uint8_t> tags;
  // The 30 holds an A1, itself holding a 02, and then a 04; a 05 follows at the top level. Parents
  // are reported before their children, which gives 30, A1, 02, 04, 05. The result is false
  // because no callback asked to stop.
  bool stopped = iso::walkTLV(hex("30 06 A1 02 02 00 04 00 05 00"), [&](std::uint8_t t, ByteView) {
    tags.push_back(t);
    return false;
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0x30, 0xA1, 0x02, 0x04, 0x05}));

  tags.clear();
  // Returning true ends the whole walk, not just the current level: neither the 04 beside the
  // parent nor the 05 at the top is seen.
  stopped = iso::walkTLV(hex("30 06 A1 02 02 00 04 00 05 00"), [&](std::uint8_t t, ByteView) {
    tags.push_back(t);
    return t == 0x02;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0x30, 0xA1, 0x02}));

  // A malformed element ends its own level only.
  tags.clear();
  // The A1 claims five octets where one is left, so nothing more is read inside the 30. The 04
  // after it belongs to the outer level and is still visited.
  iso::walkTLV(hex("30 03 A1 05 00 04 00"), [&](std::uint8_t t, ByteView) {
    tags.push_back(t);
    return false;
  });
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0x30, 0x04}));

  // 1000 levels of nesting: the walk goes no deeper than the cap.
  Bytes nested = hex("02 01 00");
  // Wraps one INTEGER a thousand times, so each level holds exactly one element and the number of
  // visits equals the depth reached.
  for (int i = 0; i < 1000; ++i) nested = iso::encodeTLV(0x30, nested);
  int visits = 0;
  iso::walkTLV(nested, [&](std::uint8_t, ByteView) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, asn1ber::kMaxNestingDepth);
}

// ---- AARE check -------------------------------------------------------------------------

// Deeply nested constructed elements filling a whole 16 MiB TSDU, written back to front.
Bytes nestedTSDU(size_t size) {
  // Working from the back means the length of everything inside is known when a header is written,
  // so nothing has to be moved. For a size of 20 the headers land at 14, 8 and 2 with lengths 0, 6
  // and 12.
  Bytes b(size);
  size_t at = size;
  size_t inner = 0;
  while (at >= 6) {
    at -= 6;
    b[at] = 0x61;
    // Four length octets are used even for small lengths, so each header takes six octets and
    // inner can grow by a constant.
    b[at + 1] = 0x84;
    b[at + 2] = static_cast<std::uint8_t>(inner >> 24);
    b[at + 3] = static_cast<std::uint8_t>(inner >> 16);
    b[at + 4] = static_cast<std::uint8_t>(inner >> 8);
    b[at + 5] = static_cast<std::uint8_t>(inner);
    inner += 6;
  }
  // Up to five octets at the front are too few for another header and are dropped, so that the
  // data starts with a tag; in the example with 20 octets these are two.
  b.erase(b.begin(), b.begin() + static_cast<long>(at));
  return b;
}

TEST(AARERejected, ResultsAndOddUserData) {
  struct Case { const char* name; Bytes ud; int result; bool rejected; };
  // Rejection needs a result that can be read and is not zero. Octets that are no TLV, a missing
  // result field and an INTEGER without contents give result 0 and not rejected, so an odd answer
  // alone does not fail an association.
  const std::vector<Case> cases = {
      {"real CPA, result 0", hex(kRealCPA), 0, false},
      {"result 1", hex("61 05 A2 03 02 01 01"), 1, true},
      {"result 2 after other fields", hex("61 0E A1 02 06 00 A2 03 02 01 02 A3 03 02 01 00"), 2, true},
      {"not TLV", hex("FF FF FF"), 0, false},
      {"empty", {}, 0, false},
      {"no result field", hex("61 04 A1 02 06 00"), 0, false},
      {"empty INTEGER", hex("61 04 A2 02 02 00"), 0, false},
      // The last element has a tag and no room for its length: the result before it still counts.
      {"trailing tag", hex("61 06 A2 03 02 01 01 80"), 1, true},
  };
  for (const auto& c : cases) {
    iso::AAREVerdict v = iso::aareRejected(c.ud);
    EXPECT_EQ(v.result, c.result) << c.name;
    EXPECT_EQ(v.rejected, c.rejected) << c.name;
  }
}

TEST(AARERejected, NestingAtFullTSDUSizeEndsQuickly) {
  // Keeps the log silent, so that the time goes into decoding and not into printing.
  LogCapture quiet(core::kLogSilent);
  const Bytes deep = nestedTSDU(iso::kMaxTSDUSize);
  // The generator drops at most five octets, so the input stays within six of the limit and the
  // depth is the greatest this form allows.
  ASSERT_GT(deep.size(), iso::kMaxTSDUSize - 6);
  EXPECT_FALSE(iso::aareRejected(deep).rejected);
  // The same octets as a data TSDU: decoded as far as it goes, never a crash.
  auto pdu = iso::unwrapDataTSDU(cat({hex("01 00 01 00"), deep}));
  ASSERT_TRUE(pdu);
}

// ---- Data phase -------------------------------------------------------------------------

TEST(DataPhase, EncodeSPDUFraming) {
  // Ten octets of PDU: A0 0A and the context identifier make 15 (0F), the SEQUENCE header makes 17
  // (11). The first four octets are the session prefix and are counted in no length.
  const Bytes pdu10 = hex("A0 08 02 01 01 A1 03 80 01 00");
  EXPECT_EQ(iso::encodeSPDU(pdu10), cat({hex("01 00 01 00 61 11 30 0F 02 01 03 A0 0A"), pdu10}));

  // At 200 octets each of the three lengths needs the 81 form: C8 for the value, CE (206) for the
  // list and D1 (209) for the user data.
  const Bytes pdu200(200, 0xEE);
  const Bytes tsdu = iso::encodeSPDU(pdu200);
  EXPECT_EQ(tsdu, cat({hex("01 00 01 00 61 81 D1 30 81 CE 02 01 03 A0 81 C8"), pdu200}));
}

TEST(DataPhase, RoundTripsAcrossLengthForms) {
  // The sizes lie on both sides of 128, 256 and 65536, where a BER length takes another octet, and
  // the enclosing lengths cross those limits a few octets earlier.
  for (size_t n : {1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 300000u}) {
    Bytes pdu(n);
    // A running pattern, unlike a constant fill, shows a PDU that came back shifted by an octet or
    // two.
    for (size_t i = 0; i < n; ++i) pdu[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes tsdu = iso::encodeSPDU(pdu);
    auto back = iso::unwrapDataTSDU(tsdu);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(Bytes(back->begin(), back->end()), pdu) << n;
  }
}

TEST(DataPhase, ReceivedTSDUForms) {
  const Bytes pdu = hex("A1 05 02 01 07 80 00");
  const Bytes wrapped = iso::encodeSPDU(pdu);
  // The session prefix is four octets; without it the TSDU begins with the 61 of the user data.
  const Bytes noSession(wrapped.begin() + 4, wrapped.end());
  struct Case { const char* name; Bytes tsdu; Bytes want; const char* logLine; };
  // Receiving is lenient: every row succeeds. User data that cannot be decoded is handed on raw, a
  // value that claims more than is there gives what is there, and an absent value gives an empty
  // PDU. With two lists the first one counts even when its value is empty: the AA in the second is
  // not used instead.
  const std::vector<Case> cases = {
      {"session and presentation", wrapped, pdu, "[ACSE] Receive: presentation OK, 7 bytes MMS data"},
      {"no session prefix", noSession, pdu, "no session SPDU wrapper (first byte 0x61)"},
      {"bare MMS PDU", pdu, pdu, "[ACSE] decodePresentationLayer: no UserData wrapper (first byte 0xa1), returning raw 7 bytes"},
      {"undecodable user data", hex("01 00 01 00 61 03 31 00 00"), hex("61 03 31 00 00"),
       "[ACSE] decodePresentationLayer: UserData decode error: expected SEQUENCE 0x30, got 0x31, returning raw 5 bytes as MMS fallback"},
      {"transfer syntax first", hex("01 00 01 00 61 0B 30 09 06 02 51 01 02 01 03 A0 00"), {},
       "[ACSE] Receive: presentation returned nil"},
      {"first list empty", hex("61 0F 30 05 02 01 03 A0 00 30 06 02 01 03 A0 01 AA"), {}, nullptr},
      {"first of two lists", hex("61 10 30 06 02 01 03 A0 01 BB 30 06 02 01 03 A0 01 CC"), hex("BB"), nullptr},
      {"value longer than the TSDU", hex("61 09 30 07 02 01 03 A0 09 A1 00"), hex("A1 00"), nullptr},
      {"empty TSDU", {}, {}, nullptr},
      {"prefix only", hex("01 00 01 00"), {}, nullptr},
  };
  for (const auto& c : cases) {
    // The expected lines are debug lines, so the level is raised for each row, and a fresh capture
    // keeps the lines of one row from satisfying the next.
    LogCapture log(core::kLogDebug);
    auto got = iso::unwrapDataTSDU(c.tsdu);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(Bytes(got->begin(), got->end()), c.want) << c.name;
    // A null log line means that the row makes no claim about logging.
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << c.name;
    }
  }

  // An ABORT is the counterpart to the rows above: it must come back as an error, since passing
  // its octets on as a PDU would hide the end of the session.
  LogCapture quiet(core::kLogSilent);
  auto aborted = iso::unwrapDataTSDU(hex("19 03 11 01 03"));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text(), "received an ABORT SPDU");
}

// The header the senders write in front of a PDU is the user data built element by element,
// for every length form and every size of context identifier.
TEST(DataPhase, SPDUHeaderMatchesTheElementsItStandsFor) {
  using asn1ber::encodeTLV;
  // The identifiers are chosen by encoded width: 127 and 128 lie on either side of one octet, -129
  // is negative with two, and 40000 and 70000 take four. The width changes the list and user data
  // lengths, which the header writer has to work out without building the elements.
  for (int context : {1, 3, 127, 128, -129, 40000, 70000}) {
    for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
      const Bytes pdu(n, 0x5C);
      // The reference is built from the inside outwards: the identifier, the value in A0, the
      // SEQUENCE, then the user data tag and the session prefix.
      Bytes pdv = asn1ber::encodeBERInteger(context);
      const Bytes value = encodeTLV(0xA0, pdu);
      pdv.insert(pdv.end(), value.begin(), value.end());
      const Bytes want = cat({hex("01 00 01 00"), encodeTLV(0x61, encodeTLV(0x30, pdv))});
      EXPECT_EQ(iso::encodeSPDU(pdu, context), want) << context << " " << n;
      // The buffer has the fixed maximum size and encodeSPDUHeader returns how much of it was
      // used; what lies beyond h is not part of the header. The wanted header is the full message
      // less its last n octets, the PDU itself.
      std::array<std::uint8_t, iso::kMaxSPDUHeader> header;
      const size_t h = iso::encodeSPDUHeader(n, context, header);
      EXPECT_EQ(Bytes(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(h)),
                Bytes(want.begin(), want.end() - static_cast<std::ptrdiff_t>(n)))
          << context << " " << n;
    }
  }
}

// The usual form is unwrapped without the general decoders (which debug logging turns on): both
// give the same PDU for it and for the forms next to it.
TEST(DataPhase, UnwrapGivesTheSameWithAndWithoutDebugLogging) {
  // First well-formed messages of several sizes and context widths, then hand-written neighbours
  // of the usual form. The short path must either treat those neighbours as the general decoders
  // do or leave them to these.
  std::vector<Bytes> tsdus;
  for (size_t n : {0u, 1u, 127u, 128u, 300u, 70000u}) {
    Bytes pdu(n);
    for (size_t i = 0; i < n; ++i) pdu[i] = static_cast<std::uint8_t>(i * 13);
    for (int context : {1, 3, 300}) tsdus.push_back(iso::encodeSPDU(pdu, context));
  }
  for (const char* h : {
           "01 00 01 00 61 81 0A 30 08 02 01 03 A0 83 00 00 01 AA",  // long forms of short lengths
           "01 00 01 00 61 0A 30 08 02 01 03 A0 03 A1 00",           // value longer than what is left
           "01 00 01 00 61 0B 30 08 02 01 03 A0 01 A1 00",           // outer length past the end
           "01 00 01 00 61 08 30 06 02 01 03 A0 00 00",              // value shorter than what is left
           "01 00 01 00 61 09 30 07 02 01 03 A1 02 A1 00",           // octet-aligned
           "01 00 01 00 61 10 30 06 02 01 03 A0 01 BB 30 06 02 01 03 A0 01 CC",  // two lists
           "01 00 01 00 61 80 30 07 02 01 03 A0 02 A1 00",           // indefinite outer length
           "01 00 01 00 61 09 30 07 02 01 03 A0 85 00 00",           // length of five octets
           "01 00 01 00 61 08 31 06 02 01 03 A0 01 AA",              // not a SEQUENCE
           "01 00 01 00 61 05 30 03 02 01 03",                       // no value
       })
    tsdus.push_back(hex(h));
  for (const Bytes& tsdu : tsdus) {
    // The results are copied out of their blocks, because each block ends with its log capture.
    // The first capture must have restored the level before the second one saves and raises it.
    Bytes quick, general;
    {
      LogCapture quiet(core::kLogSilent);
      auto got = iso::unwrapDataTSDU(tsdu);
      ASSERT_TRUE(got) << core::hexSpaced(tsdu);
      quick.assign(got->begin(), got->end());
    }
    {
      LogCapture log(core::kLogDebug);
      auto got = iso::unwrapDataTSDU(tsdu);
      ASSERT_TRUE(got) << core::hexSpaced(tsdu);
      general.assign(got->begin(), got->end());
    }
    // The two paths are compared with each other and not with a fixed value, so a deliberate
    // change to one has to be made in the other as well.
    EXPECT_EQ(quick, general) << core::hexSpaced(tsdu);
  }
}

TEST(DataPhase, UserDataCodecRoundTrip) {
  iso::UserData ud;
  // The first member is left empty. The 300-octet value of the second entry makes the lengths
  // around it take more than one octet, and both entries must come back in their order.
  ud.fullyEncoded.push_back({{}, 3, hex("A0 03 02 01 01")});
  ud.fullyEncoded.push_back({{}, 1, Bytes(300, 0x11)});
  const Bytes enc = iso::encodeUserData(ud);
  core::Cursor c(enc);
  auto dec = iso::decodeUserData(c);
  ASSERT_TRUE(dec) << dec.error().text();
  ASSERT_EQ(dec->fullyEncoded.size(), 2u);
  EXPECT_EQ(dec->fullyEncoded[0].contextIdVal, 3);
  // The decoder keeps the identifier's content octets beside its number.
  EXPECT_EQ(dec->fullyEncoded[0].contextIdRaw, hex("03"));
  EXPECT_EQ(dec->fullyEncoded[0].value, hex("A0 03 02 01 01"));
  EXPECT_EQ(dec->fullyEncoded[1].contextIdVal, 1);
  EXPECT_EQ(dec->fullyEncoded[1].value, Bytes(300, 0x11));

  struct Bad { const char* data; const char* error; };
  for (const Bad& b : std::vector<Bad>{{"30 00", "expected UserData tag 0x61, got 0x30"},
                                       {"61 85 00 00 00 00 01", "length is out of bounds: 5"}}) {
    const Bytes d = hex(b.data);
    core::Cursor bc(d);
    auto r = iso::decodeUserData(bc);
    ASSERT_FALSE(r) << b.data;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // A cursor over nothing: just the start of the message is compared, as the rest comes from the
  // reader underneath.
  core::Cursor empty;
  auto r = iso::decodeUserData(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("reading UserData: ", 0), 0u) << r.error().text();
}

// ---- Responder side ---------------------------------------------------------------------

TEST(ResponderSide, ReadsSimplyEncodedUserDataAndAnswersInKind) {
  iso::AssociationParams p = defaults();
  p.authPassword = Bytes{'s', 'e', 'c'};
  const Bytes aarq = iso::buildAARQ(p);
  // The same CP with the AARQ as simply-encoded data: 60 L AARQ.
  Bytes normal = cat({hex("81 02 00 01 82 02 00 01"), hex(kContextList), iso::encodeTLV(0x60, aarq)});
  Bytes cp = iso::encodeTLV(0x31, cat({hex("A0 03 80 01 01"), iso::encodeTLV(0xA2, normal)}));
  auto req = iso::parseAssociationRequest(iso::wrapSPDUConnect(cp, {}, {}));
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_FALSE(req->FullyEncodedUserData);
  EXPECT_EQ(req->CallingAPTitle, (iso::OIDArcs{1, 1, 999, 2}));
  EXPECT_EQ(req->Password, (Bytes{'s', 'e', 'c'}));
  EXPECT_EQ(req->MMSContextId, 3);

  const Bytes accepted = iso::buildAssociationResponse(*req, {}, 0, 0);
  core::Cursor c(accepted);
  EXPECT_TRUE(iso::parseSPDUAccept(c));
  // The AARE comes back in the form the request used: CPA normal-mode parameters hold a 60
  // element and no 61. The user data starts after 0E LI, the 12 octets of fixed items, the
  // responding selector and C1 LI.
  ASSERT_EQ(head(accepted, 20)[18], 0xC1);
  auto cpa = iso::readTLV(ByteView(accepted).subspan(20), 0);
  ASSERT_TRUE(cpa);
  auto params = iso::findChild(cpa->value, 0xA2);
  ASSERT_TRUE(params);
  EXPECT_TRUE(iso::findChild(*params, 0x60).has_value());
  EXPECT_FALSE(iso::findChild(*params, 0x61).has_value());

  // The last two arguments are the result and the diagnostic. A refusal by ACSE still travels in a
  // session ACCEPT, so it comes to light when the ACCEPT's contents are parsed, and both numbers
  // must appear in the text.
  const Bytes rejected = iso::buildAssociationResponse(*req, {}, 1, 13);
  core::Cursor rc(rejected);
  auto st = iso::parseSPDUAccept(rc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "association rejected by peer: rejected permanently: authentication-failure (result 1, diagnostic 13)");
}

TEST(ResponderSide, AcceptCarriesCPAAAREAndInitiateResponse) {
  auto req = iso::parseAssociationRequest(iso::wrapSPDUConnect(
      iso::buildPresentationCP(iso::buildAARQ(defaults()), {}, {}), {}, {}));
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_TRUE(req->FullyEncodedUserData);
  iso::ServerAssociationOptions opts;
  // The title and qualifier set here are the ones expected as the A4 and A5 fields of the AARE.
  opts.respondingAPTitle = {1, 1, 999, 1};
  opts.respondingAEQual = 12;
  const Bytes acc = iso::buildAssociationResponse(*req, opts, 0, 0);
  // CPA: normal mode, responding selector, two accepted contexts, AARE in ACSE context 1.
  EXPECT_TRUE(contains(acc, hex("A0 03 80 01 01")));
  EXPECT_TRUE(contains(acc, hex("83 02 00 01 A5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01")));
  EXPECT_TRUE(contains(acc, hex("02 01 01 A0")));
  // AARE: application context, result 0, diagnostic, responding title and qualifier.
  EXPECT_TRUE(contains(acc, hex("A1 07 06 05 28 CA 22 02 03 A2 03 02 01 00 A3 05 A1 03 02 01 00"
                                " A4 06 06 04 29 87 67 01 A5 03 02 01 0C")));
  // Initiate-Response in MMS context 3, the request's proposals of 5 kept.
  EXPECT_TRUE(contains(acc, hex("02 01 03 A0")));
  EXPECT_TRUE(contains(acc, hex("A9 26 80 03 00 FD E8 81 01 05 82 01 05 83 01 05 A4 16 80 01 01")));
  // The checks above look at fragments wherever they stand; parsing the whole as a client would
  // ties them together.
  core::Cursor c(acc);
  EXPECT_TRUE(iso::parseSPDUAccept(c));
}

TEST(ResponderSide, MalformedRequestsNameTheLayer) {
  const Bytes aarq = iso::buildAARQ(defaults());
  auto connectWith = [](const Bytes& cp) { return iso::wrapSPDUConnect(cp, {}, {}); };
  // Wraps the given parameters in a valid normal-mode CP, so that a row is wrong in its own layer
  // and nowhere outside it.
  auto cpWith = [](const Bytes& normal) {
    return iso::encodeTLV(0x31, cat({hex("A0 03 80 01 01"), iso::encodeTLV(0xA2, normal)}));
  };
  struct Case { const char* name; Bytes tsdu; const char* error; };
  // Each row is well formed down to the layer it tests, and the error must begin with that layer's
  // name. The list in "no MMS context" holds the ACSE entry alone, 17 octets (11), and "no
  // contexts" carries a good AARQ, so nothing but the missing list can be the cause.
  const std::vector<Case> cases = {
      {"not a CONNECT", hex("0E 00"), "parsing CONNECT: expected CONNECT (0x0d), got ACCEPT (AC)"},
      {"not a CP", connectWith(hex("30 00")), "parsing CP: expected CP-type SET (0x31)"},
      {"no contexts", connectWith(cpWith(iso::encodeTLV(0x60, aarq))),
       "parsing CP: no presentation context definition list"},
      {"no MMS context",
       connectWith(cpWith(cat({hex("A4 11 30 0F 02 01 01 06 04 52 01 00 01 30 04 06 02 51 01"),
                               iso::encodeTLV(0x60, aarq)}))),
       "parsing CP: no MMS presentation context"},
      {"no user data", connectWith(cpWith(hex(kContextList))), "parsing CP: no user data"},
      {"not an AARQ", connectWith(cpWith(cat({hex(kContextList), iso::encodeTLV(0x60, hex("61 00"))}))),
       "parsing AARQ: expected AARQ (0x60)"},
      {"no initiate", connectWith(cpWith(cat({hex(kContextList), iso::encodeTLV(0x60, hex("60 02 A1 00"))}))),
       "parsing AARQ: no MMS Initiate-Request in the user information"},
  };
  for (const auto& c : cases) {
    auto r = iso::parseAssociationRequest(c.tsdu);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// ---- Release ------------------------------------------------------------------------------

// FINISH { RLRQ normal } and DISCONNECT { RLRE normal }, the presentation user data in the
// ACSE context, octet for octet.
TEST(Release, SPDUsAndAPDUsAreExact) {
  EXPECT_EQ(iso::buildRLRQ(), hex("62 03 80 01 00"));
  EXPECT_EQ(iso::buildRLRE(), hex("63 03 80 01 00"));
  EXPECT_EQ(iso::buildRLRE(1), hex("63 03 80 01 01"));
  // Five octets of RLRQ plus the A0 header and the identifier make 10 (0A), and the SEQUENCE makes
  // 12 (0C). The user data is thus 14 octets (0E), and with its C1 header the FINISH announces 16
  // (10).
  EXPECT_EQ(iso::releaseUserData(iso::buildRLRQ()), hex("61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00"));
  // The second argument is the context identifier; it changes the 01 to 05 and no length.
  EXPECT_EQ(iso::releaseUserData(iso::buildRLRE(), 5), hex("61 0C 30 0A 02 01 05 A0 05 63 03 80 01 00"));
  EXPECT_EQ(iso::buildSPDUFinish(iso::releaseUserData(iso::buildRLRQ())),
            hex("09 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00"));
  EXPECT_EQ(iso::buildSPDUDisconnect(iso::releaseUserData(iso::buildRLRE())),
            hex("0A 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 63 03 80 01 00"));
  // Without user data the C1 parameter is left out altogether, rather than written with length
  // zero.
  EXPECT_EQ(iso::buildSPDUDisconnect({}), hex("0A 00"));
}

// What a peer may send to end the session, in the usual and in odd forms.
TEST(Release, ReceivedReleaseSPDUs) {
  struct Case {
    const char* name;
    const char* tsdu;
    std::uint8_t si;
    // Tells whether the SPDU had user data at all, apart from whether it could be decoded: "user
    // data that does not decode" expects true here with an APDU tag of 0.
    bool userData;
    std::uint8_t apdu;  // the ACSE APDU found in the user data
    // Empty when the APDU states no reason, which is not the same as the stated reason 0.
    std::optional<int> reason;
  };
  // The three-octet indicator FF 00 13 is 19: three octets for the parameter in front and 16 for
  // C1 with its contents. The row shows that unknown parameters are stepped over and that the long
  // form is read even where one octet would do.
  const std::vector<Case> cases = {
      {"FINISH with RLRQ", "09 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00", iso::kSIFinish, true, 0x62, 0},
      {"DISCONNECT with RLRE", "0A 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 63 03 80 01 00", iso::kSIDisconnect, true, 0x63,
       0},
      {"RLRE without a reason", "0A 0D C1 0B 61 09 30 07 02 01 01 A0 02 63 00", iso::kSIDisconnect, true, 0x63,
       std::nullopt},
      {"RLRE not-finished", "0A 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 63 03 80 01 01", iso::kSIDisconnect, true, 0x63,
       1},
      {"DISCONNECT without user data", "0A 00", iso::kSIDisconnect, false, 0, std::nullopt},
      {"RLRE not wrapped in user data", "0A 07 C1 05 63 03 80 01 00", iso::kSIDisconnect, true, 0x63, 0},
      {"a parameter before the user data, three-octet LI", "0A FF 00 13 11 01 01 C1 0E 61 0C 30 0A 02 01 01 A0 05 63 03 80 01 00",
       iso::kSIDisconnect, true, 0x63, 0},
      {"user data that does not decode", "0A 04 C1 02 61 05", iso::kSIDisconnect, true, 0, std::nullopt},
      {"NOT FINISHED", "08 00", iso::kSINotFinished, false, 0, std::nullopt},
      {"ABORT", "19 03 11 01 03", iso::kSIAbort, false, 0, std::nullopt},
      {"ABORT with ABRT", "19 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 64 03 80 01 00", iso::kSIAbort, true, 0x64, 0},
  };
  for (const auto& c : cases) {
    auto got = iso::readTSDU(hex(c.tsdu));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    ASSERT_TRUE(got->release) << c.name;
    EXPECT_EQ(got->release->si, c.si) << c.name;
    EXPECT_EQ(got->release->userData.has_value(), c.userData) << c.name;
    const iso::ReleaseAPDU apdu =
        iso::decodeReleaseAPDU(got->release->userData ? ByteView(*got->release->userData) : ByteView());
    EXPECT_EQ(apdu.tag, c.apdu) << c.name;
    EXPECT_EQ(apdu.reason, c.reason) << c.name;
  }
  // The flag picks the set of names, as a release request and its response number their reasons
  // differently: 1 is "urgent" in the one and "not-finished" in the other. A number without a name
  // is printed as it is.
  EXPECT_EQ(iso::releaseReasonText(std::nullopt, false), "none given");
  EXPECT_EQ(iso::releaseReasonText(1, false), "not-finished");
  EXPECT_EQ(iso::releaseReasonText(1, true), "urgent");
  EXPECT_EQ(iso::releaseReasonText(7, true), "reason 7");

  // A data TSDU is no release; the data path refuses a release SPDU by its name.
  const Bytes dataTSDU = iso::encodeSPDU(hex("A1 03 02 01 07"));
  auto data = iso::readTSDU(dataTSDU);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->release);
  EXPECT_EQ(Bytes(data->pdu.begin(), data->pdu.end()), hex("A1 03 02 01 07"));
  // The same kind of SPDU that readTSDU reports as a release is an error for unwrapDataTSDU, whose
  // callers expect a PDU. The kind is Refused, so they can tell it from damaged input.
  for (const auto& [tsdu, text] : std::vector<std::pair<const char*, const char*>>{
           {"09 00", "received a FINISH (FN) SPDU"},
           {"0A 00", "received a DISCONNECT (DN) SPDU"},
           {"08 00", "received a NOT FINISHED (NF) SPDU"}}) {
    auto r = iso::unwrapDataTSDU(hex(tsdu));
    ASSERT_FALSE(r) << tsdu;
    EXPECT_EQ(r.error().text(), text);
    EXPECT_TRUE(r.error().is(core::ErrorKind::Refused));
  }

  // Cut short.
  for (const auto& [tsdu, text] : std::vector<std::pair<const char*, const char*>>{
           {"0A 10 C1 0E 61", "DISCONNECT (DN) cut short: LI 16, 3 octets present"},
           {"0A", "unexpected end of data"},
           {"09 02 C1 FF", "unexpected end of data"}}) {
    auto r = iso::readTSDU(hex(tsdu));
    ASSERT_FALSE(r) << tsdu;
    EXPECT_EQ(r.error().text().rfind(text, 0), 0u) << tsdu << ": " << r.error().text();
  }
}

// ---- Over loopback ----------------------------------------------------------------------

std::unique_ptr<iso::TConnection> dialPeer(int port) {
  auto conn = iso::TConnection::NewTConnection(-1, 16, 5000, 5000);
  conn->TSelLocal = hex("00 01");
  conn->TSelRemote = hex("00 01");
  // A failure is recorded and the connection returned all the same, because a fatal assertion
  // cannot be used in a function that returns a value. The test then goes on and fails at its own
  // next check.
  if (auto st = conn->Dial("127.0.0.1", port); !st) ADD_FAILURE() << st.error().text();
  if (auto st = conn->StartConnection(); !st) ADD_FAILURE() << st.error().text();
  return conn;
}

std::unique_ptr<iso::Association> newAssociation(iso::TConnection& conn, const Bytes& password = {}) {
  auto a = std::make_unique<iso::Association>(conn);
  a->CallingAPTitle = {1, 1, 999, 2};
  a->CalledAPTitle = {1, 1, 999, 1};
  // 7 is the calling qualifier and 300 the called one; being different, and of different encoded
  // width, they show a swap on the responder's side.
  a->SetAEQualifier(7, 300);
  a->SetAuthPassword(password);
  return a;
}

TEST(AssociationLoopback, ConnectAndExchangeBothWays) {
  // Declared before the peer, so that it is destroyed after the peer's thread has ended; the
  // script still holds a reference to it.
  std::promise<Bytes> received;
  auto got = received.get_future();
  testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection&) {
    auto pdu = sa.Receive();
    // A failed receive delivers an empty PDU, so the test fails on the comparison instead of
    // waiting for a promise that is never kept.
    received.set_value(pdu ? *pdu : Bytes{});
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    (void)sa.Send(big);
    (void)sa.SendAbort();
  });

  auto conn = dialPeer(peer.Port());
  auto a = newAssociation(*conn);
  // Sending before the connect must be refused, and the connect that follows must still work, so
  // the early call may leave no trace on the connection.
  auto early = a->Send(hex("A0 00"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "ACSE Association not connected");
  ASSERT_TRUE(a->ConnectAsClient());
  EXPECT_TRUE(a->Connected());
  // A second connect is refused without harming the first: the exchange below runs over the same
  // association.
  auto again = a->ConnectAsClient();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "association already connected");

  auto outcome = peer.WaitOutcome();
  ASSERT_TRUE(outcome.peer);
  EXPECT_EQ(outcome.peer->CallingAPTitle, (iso::OIDArcs{1, 1, 999, 2}));
  EXPECT_EQ(outcome.peer->CalledAPTitle, (iso::OIDArcs{1, 1, 999, 1}));
  EXPECT_EQ(outcome.peer->CallingAEQual, 7);
  EXPECT_EQ(outcome.peer->CalledAEQual, 300);
  EXPECT_FALSE(outcome.peer->Password);

  const Bytes request = hex("A0 0B 02 01 01 A1 06 80 04 44 6F 6D 31");
  ASSERT_TRUE(a->Send(request));
  // The wait is bounded, so a request that gets lost fails the test here rather than blocking in
  // get.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), request);

  auto big = a->Receive();
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->size(), 100000u);
  // Octet i holds i modulo 256, so the last one is 99999 - 390 × 256 = 159. Together with the size
  // this shows that the end of the long PDU arrived in its place.
  EXPECT_EQ((*big)[99999], static_cast<std::uint8_t>(99999));

  LogCapture quiet(core::kLogSilent);
  // The script sends the ABORT after the long PDU, so it is the second receive that has to report
  // it.
  auto aborted = a->Receive();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text(), "received an ABORT SPDU");
}

// The release both ways over a real connection: the responder reads the FINISH with its
// RLRQ and answers DISCONNECT with an RLRE in the context the client defined.
TEST(AssociationLoopback, ReleaseRoundTrip) {
  std::promise<std::optional<iso::ReleaseSPDU>> finish;
  auto gotFinish = finish.get_future();
  testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection&) {
    Bytes tsdu;
    // ReceiveTSDU gets a buffer and an absolute deadline, so the script ends within ten seconds
    // even if no FINISH comes; the test then sees an empty optional.
    auto r = sa.ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    finish.set_value(r ? r->release : std::nullopt);
    (void)sa.SendDisconnect();
  });
  auto conn = dialPeer(peer.Port());
  auto a = newAssociation(*conn);
  ASSERT_TRUE(a->ConnectAsClient());
  ASSERT_TRUE(a->SendFinish());
  ASSERT_EQ(gotFinish.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto seen = gotFinish.get();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->si, iso::kSIFinish);
  ASSERT_TRUE(seen->userData);
  EXPECT_EQ(*seen->userData, iso::releaseUserData(iso::buildRLRQ()));

  Bytes tsdu;
  // Here the client reads the answer. The buffer keeps the raw TSDU, which lets the DISCONNECT be
  // compared octet for octet besides its decoded form.
  auto answer = a->ReceiveTSDU(tsdu, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(answer->release);
  EXPECT_EQ(answer->release->si, iso::kSIDisconnect);
  EXPECT_EQ(tsdu, hex("0A 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 63 03 80 01 00"));
}

TEST(AssociationLoopback, PasswordCheckedByTheResponder) {
  iso::ServerAssociationOptions opts;
  // At 200 octets the password needs long length forms on the way out, and the responder has to
  // read them before it can compare.
  opts.requiredPassword = Bytes(200, 'k');
  struct Case { const char* name; Bytes password; const char* clientError; const char* peerError; };
  const std::vector<Case> cases = {
      {"200-octet password", Bytes(200, 'k'), nullptr, nullptr},
      {"wrong password", Bytes{'n', 'o'},
       "parsing ACCEPT: association rejected by peer: rejected permanently: authentication-failure (result 1, "
       "diagnostic 13)",
       "association rejected: wrong password"},
      {"no password", {},
       "parsing ACCEPT: association rejected by peer: rejected permanently: authentication-required (result 1, "
       "diagnostic 14)",
       "association rejected: password required"},
  };
  for (const auto& c : cases) {
    // A new peer for each row, since by default one accepts a single connection.
    testpeer::AssociationPeer peer(opts);
    auto conn = dialPeer(peer.Port());
    auto a = newAssociation(*conn, c.password);
    auto st = a->ConnectAsClient();
    // Waits for the responder's view before judging either side, as its thread may finish after
    // the client has its answer.
    auto outcome = peer.WaitOutcome();
    if (c.clientError == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      ASSERT_TRUE(outcome.peer) << c.name;
      EXPECT_EQ(outcome.peer->Password, c.password) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.clientError) << c.name;
    // A refusal by the peer has a kind of its own, apart from time-outs and damaged data, and
    // leaves the association unconnected.
    EXPECT_TRUE(st.error().is(core::ErrorKind::Refused)) << c.name;
    EXPECT_FALSE(a->Connected()) << c.name;
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->text(), c.peerError) << c.name;
  }
}

TEST(AssociationLoopback, BadAnswersToTheConnect) {
  struct Case { const char* name; iso::ServerAssociationOptions opts; const char* error; core::ErrorKind kind; };
  // Two ways to a bad answer: a fault the responder knows how to play, or octets that it sends in
  // place of its own answer.
  auto with = [](iso::AssociationFault f) {
    iso::ServerAssociationOptions o;
    o.fault = f;
    return o;
  };
  auto raw = [](const char* text) {
    iso::ServerAssociationOptions o;
    o.rawAnswer = hex(text);
    return o;
  };
  // In "cut short" the length 86 announces 134 octets and eight follow. "Empty user data" is the
  // row that succeeds: an ACCEPT without an AARE holds no rejection, in line with the aareRejected
  // test for empty input. Its error kind is not looked at.
  const std::vector<Case> cases = {
      {"refuse", with(iso::AssociationFault::Refuse),
       "parsing ACCEPT: the peer's session refused the connection: rejected by the called session user (REFUSE "
       "reason 0)",
       core::ErrorKind::Refused},
      {"abort", with(iso::AssociationFault::Abort), "parsing ACCEPT: expected ACCEPT (0x0e), got ABORT (AB)",
       core::ErrorKind::Refused},
      {"reject", with(iso::AssociationFault::Reject),
       "parsing ACCEPT: association rejected by peer: rejected permanently: no-reason-given (result 1, diagnostic 1)",
       core::ErrorKind::Refused},
      {"cut short", raw("0E 86 05 06 13 01 00 16 01 02"), "parsing ACCEPT: ACCEPT cut short: LI 134, 8 octets present",
       core::ErrorKind::UnexpectedEnd},
      {"empty user data", raw("0E 02 C1 00"), nullptr, core::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    testpeer::AssociationPeer peer(c.opts);
    auto conn = dialPeer(peer.Port());
    auto a = newAssociation(*conn);
    auto st = a->ConnectAsClient();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_TRUE(st.error().is(c.kind)) << c.name;
  }
}

TEST(AssociationLoopback, SilentPeerEndsByTheAcceptTimeOut) {
  iso::ServerAssociationOptions opts;
  opts.fault = iso::AssociationFault::NoAnswer;
  // Accept fails on the responder's side when it leaves the CONNECT unanswered. Closing the
  // connection then would give the client a lost connection instead of silence, and the time-out
  // would not be tested.
  testpeer::AssociationPeer peer(opts, {}, 1, /*closeOnFailure=*/false);
  auto conn = dialPeer(peer.Port());
  auto a = newAssociation(*conn);
  // Must be set before connecting; the same 200 ms appear in the error text below.
  a->SetAcceptTimeout(200);
  auto start = std::chrono::steady_clock::now();
  auto st = a->ConnectAsClient();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "receiving ACCEPT SPDU: no answer to CONNECT within the 200 ms time-out");
  EXPECT_TRUE(st.error().is(core::ErrorKind::Timeout));
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, not the peer's doing
  // The responder counts its silence as a failed accept, so its outcome carries an error and no
  // peer.
  auto outcome = peer.WaitOutcome();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(), "CONNECT left unanswered");
}

}  // namespace
