#include "trelvik/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "iso/acse.h"
#include "iso/session.h"
#include "mms/codec.h"

namespace trelvik {
namespace {

core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// A TPKT around a COTP TPDU.
core::Bytes tpkt(const core::Bytes& cotp) {
  core::Bytes out(cotp.size() + 4);
  out[0] = 0x03;
  out[2] = static_cast<std::uint8_t>((cotp.size() + 4) >> 8);
  out[3] = static_cast<std::uint8_t>(cotp.size() + 4);
  std::copy(cotp.begin(), cotp.end(), out.begin() + 4);
  return out;
}

core::Bytes dt(core::ByteView data, bool last) {
  core::Bytes cotp(data.size() + 3);
  cotp[0] = 0x02;
  cotp[1] = 0xF0;
  cotp[2] = last ? 0x80 : 0x00;
  std::copy(data.begin(), data.end(), cotp.begin() + 3);
  return tpkt(cotp);
}

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// What the timeline makes of a session as it crosses: the connection, the transport's own units,
// the association request (reassembled from two DTs, its password masked), no event for the
// DTs that carry MMS (the PDU observer gives those), and each MMS PDU, in order.
TEST(Timeline, EventsOfASessionInOrder) {
  auto t = std::make_shared<protocolTimeline>();
  t->setSecret(bytes("hunter22"));
  auto wire = t->tpktObserver();
  auto pdus = t->pduObserver();
  const auto now = std::chrono::system_clock::now();
  const auto sent = iso::TPKTDirection::Sent, received = iso::TPKTDirection::Received;

  iso::AssociationParams p;
  p.CallingAPTitle = {1, 1, 999, 2};
  p.CalledAPTitle = {1, 1, 999, 1};
  p.CallingAEQual = 12;
  p.CalledAEQual = 7;
  p.authPassword = bytes("hunter22");
  const core::Bytes ssel{0, 1};
  const core::Bytes cn = iso::wrapSPDUConnect(iso::buildPresentationCP(iso::buildAARQ(p), ssel, ssel), ssel, ssel);
  ASSERT_NE(std::search(cn.begin(), cn.end(), p.authPassword.begin(), p.authPassword.end()), cn.end());

  wire->OnOpen(std::nullopt);
  wire->OnTPKT(sent, tpkt({0x06, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0D}), now);
  wire->OnTPKT(received, tpkt({0x06, 0xD0, 0x00, 0x01, 0x00, 0x02, 0x00, 0xC0, 0x01, 0x0D}), now);
  const std::size_t half = cn.size() / 2;
  wire->OnTPKT(sent, dt(core::ByteView(cn).first(half), false), now);
  wire->OnTPKT(sent, dt(core::ByteView(cn).subspan(half), true), now);
  // MMS data: give tokens + data transfer, then the PDU (cut into two DTs).
  const core::Bytes mmsData{0x01, 0x00, 0x01, 0x00, 0x61, 0x03, 0x30, 0x01, 0x00};
  wire->OnTPKT(sent, dt(core::ByteView(mmsData).first(5), false), now);
  wire->OnTPKT(sent, dt(core::ByteView(mmsData).subspan(5), true), now);
  // Read request #5 of ICC1/X, then its answer: a float.
  core::Bytes read;
  const mms::ObjectRef x{"ICC1", "X"};
  mms::EncodeReadRequestPDU(5, std::span(&x, 1), false, read);
  pdus->OnPDU(true, read);
  const core::Bytes answer{0xA1, 0x0E, 0x02, 0x01, 0x05, 0xA4, 0x09, 0xA1, 0x07,
                           0x87, 0x05, 0x08, 0x41, 0x20, 0x00, 0x00};
  pdus->OnPDU(false, answer);
  wire->OnTPKT(received, tpkt({0x06, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00}), now);

  const auto ev = t->events();
  ASSERT_EQ(ev.size(), 7u);
  const char* want[] = {"· TCP connection open",  "→ TRANSPORT CR (connection request) class 0",
                        "← TRANSPORT CC (connection confirm)", "→ SESSION association request (CONNECT (CN)",
                        "→ MMS read request #5",  "← MMS read response #5",
                        "← TRANSPORT DR (disconnect request)"};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_NE(timelineLine(*ev[i]).find(want[i]), std::string::npos) << timelineLine(*ev[i]);
    EXPECT_EQ(ev[i]->seq, i + 1);
  }
  EXPECT_NE(timelineLine(*ev[1]).find("TPDU size 8192 octets"), std::string::npos) << timelineLine(*ev[1]);

  // The association request, opened: its values in words, the password said but never shown.
  const auto cnEvent = ev[3];
  EXPECT_EQ(cnEvent->size, cn.size());
  EXPECT_EQ(std::search(cnEvent->octets.begin(), cnEvent->octets.end(), p.authPassword.begin(), p.authPassword.end()),
            cnEvent->octets.end());
  const auto cnLines = timelineDetail(*cnEvent, ev);
  for (const char* line : {"calling AP title: 1.1.999.2", "called AE qualifier: 7", "password: sent (not shown)",
                           "user data, ", "000000  0d "}) {
    EXPECT_TRUE(contains(cnLines, line)) << line;
  }
  EXPECT_FALSE(contains(cnLines, "hunter22"));

  // The answer, opened: its value named after the variable its request asked for.
  const auto answerLines = timelineDetail(*ev[5], ev);
  EXPECT_TRUE(contains(answerLines, "ICC1/X")) << ::testing::PrintToString(answerLines);
  EXPECT_TRUE(contains(answerLines, "000000  a1 0e 02 01 05"));

  // The filter: any part of the line, case ignored.
  EXPECT_EQ(timelineMatching(*t, "").size(), 7u);
  ASSERT_EQ(timelineMatching(*t, "ASSOCIATION request").size(), 1u);
  EXPECT_EQ(timelineMatching(*t, "association request")[0]->seq, 4u);
  EXPECT_TRUE(timelineMatching(*t, "no such thing").empty());
}

// The ring keeps the newest events and counts those it let go; odd octets never stop it.
TEST(Timeline, BoundedRingAndOddUnits) {
  auto t = std::make_shared<protocolTimeline>(3);
  auto wire = t->tpktObserver();
  const auto now = std::chrono::system_clock::now();
  const core::Bytes odd[] = {{}, {0x03}, {0x05, 0x00, 0x00, 0x04}, tpkt({0x02}), tpkt({0x02, 0x55, 0x00}),
                             dt({}, true), dt(core::Bytes{0x0d, 0xff, 0xff}, true)};
  for (const auto& o : odd) wire->OnTPKT(iso::TPKTDirection::Received, o, now);
  // Every unit but the empty DT (a unit of nothing) is an event.
  EXPECT_EQ(t->total(), 6u);
  EXPECT_EQ(t->dropped(), 3u);
  const auto ev = t->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev.front()->seq, 4u);
  for (const auto& e : ev) {
    const auto lines = timelineDetail(*e, ev);
    EXPECT_FALSE(lines.empty());
  }
  // A unit larger than what an event keeps is kept in part, its whole size told.
  core::Bytes big(kTimelineOctets + 100, 0x30);
  big[0] = 0x0d;
  wire->OnTPKT(iso::TPKTDirection::Sent, dt(core::ByteView(big).first(60000), false), now);
  wire->OnTPKT(iso::TPKTDirection::Sent, dt(core::ByteView(big).subspan(60000), true), now);
  const auto last = t->events().back();
  EXPECT_EQ(last->size, big.size());
  EXPECT_EQ(last->octets.size(), kTimelineOctets);
  EXPECT_TRUE(contains(timelineDetail(*last, {}), "(the first 65536 kept)"));
}

}  // namespace
}  // namespace trelvik
