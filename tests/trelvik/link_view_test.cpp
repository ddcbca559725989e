// The application's side of the supervisor: the -keepalive duration text, the header's link
// state, the reports pane's outage line and what a change of link state does to the model
// (status line, outage line, the "c" key and its hint).
#include "trelvik/link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "trelvik/fake_server_impl.h"
#include "term/style.h"
#include "term/text.h"

namespace {

using namespace std::chrono_literals;
using tase2::LinkState;
using tase2::LinkStatus;
using trelvik::testing::FakeServer;
using trelvik::testing::key;

// 14:02:11 UTC on some day, and the local zone set to UTC so clock texts are fixed.
std::chrono::system_clock::time_point at(int h, int m, int s) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + h) + std::chrono::minutes(m) +
                                               std::chrono::seconds(s));
}

TEST(LinkDuration, GoDurationTexts) {
  struct Case {
    const char* text;
    long long ms;  // -1: invalid
  } cases[] = {
      {"10s", 10000}, {"0", 0},     {"500ms", 500}, {"1m30s", 90000}, {"1.5s", 1500}, {"2h", 7200000},
      {"0s", 0},      {"", -1},     {"10", -1},     {"s", -1},        {"10x", -1},    {"1..5s", -1},
      {"-1s", -1},    {"10s ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = trelvik::parseDuration(c.text);
    if (c.ms < 0) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), std::string("invalid duration \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->count(), c.ms);
    }
  }
}

TEST(LinkHeader, StateInWordsWithItsAge) {
  term::SetColorEnabled(false);
  const auto lost = at(14, 2, 11);
  const auto now = at(14, 2, 15);
  LinkStatus connected;
  connected.State = LinkState::Connected;
  connected.Since = at(14, 0, 1);
  LinkStatus lostSt;
  lostSt.State = LinkState::Lost;
  lostSt.Since = lost;
  lostSt.LostAt = lost;
  lostSt.LostReason = lostSt.Reason = "the server closed the connection";
  LinkStatus reconnecting = lostSt;
  reconnecting.State = LinkState::Reconnecting;
  reconnecting.Attempt = 3;
  reconnecting.NextTry = now + 3500ms;
  reconnecting.Reason = "127.0.0.1:102: dial tcp 127.0.0.1:102: connection refused";
  LinkStatus firstTry = reconnecting;
  firstTry.Attempt = 1;
  firstTry.NextTry = now;
  LinkStatus restored = connected;
  restored.Since = at(14, 2, 19);
  restored.LostAt = lost;
  restored.Restored = true;
  LinkStatus stopped = lostSt;
  stopped.State = LinkState::Stopped;

  struct Case {
    const char* name;
    LinkStatus st;
    std::string want;
  } cases[] = {
      {"connected", connected, "● connected since 14:00:01"},
      {"lost", lostSt, "LOST 14:02:11 (the server closed the connection)"},
      {"reconnecting", reconnecting, "LOST 14:02:11 (the server closed the connection) reconnecting — attempt 3, next in 4 s"},
      {"first attempt", firstTry, "LOST 14:02:11 (the server closed the connection) reconnecting — attempt 1"},
      {"restored", restored, "● restored 14:02:19 (down 8 s)"},
      {"reconnection off", stopped, "LOST 14:02:11 (the server closed the connection) — press c to reconnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = trelvik::linkHeader(c.st, now);
    EXPECT_EQ(term::StripAnsi(h), c.want);
    EXPECT_EQ(h.find("38;5;"), std::string::npos) << "a colour under NO_COLOR";
  }
  EXPECT_EQ(trelvik::outageLine(restored, true), "— link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —");
  EXPECT_EQ(trelvik::outageLine(restored, false), "— link lost 14:02:11, restored 14:02:19 (8 s) —");
  // In colour, a lost link and a good one look different.
  term::SetColorEnabled(true);
  const std::string bad = trelvik::linkHeader(lostSt, now), good = trelvik::linkHeader(connected, now);
  EXPECT_NE(bad.find("38;5;"), std::string::npos);
  EXPECT_NE(bad.substr(0, bad.find("LOST")), good.substr(0, good.find("●")));
}

struct RetryFake : FakeServer {
  int retries = 0;
  void RetryLink() override { ++retries; }
};

TEST(LinkModel, OutageMarkedInReportsAndCRetriesOnlyWhileDown) {
  auto fake = std::make_shared<RetryFake>();
  fake->domainVars["ICC1"] = {"Temp_1"};
  auto m = trelvik::testing::connectedModel(fake);
  m->activeSets.push_back(trelvik::activeSet{"ICC1", "DSTrans1", "ICC1/DS_A", 0, std::nullopt});

  LinkStatus st;
  st.State = LinkState::Connected;
  st.Since = at(14, 0, 1);
  st.Host = {"10.0.0.2", 1102};
  m->Update(trelvik::linkMsg{st});
  // Not down: "c" keeps its browsing meaning and nobody is asked to reconnect.
  trelvik::testing::settle(*m, m->Update(key("c")));
  EXPECT_EQ(fake->retries, 0);
  EXPECT_EQ(m->cfg.host, "10.0.0.2");
  EXPECT_EQ(m->View().find("c reconnect now"), std::string::npos);

  st.State = LinkState::Lost;
  st.LostAt = st.Since = at(14, 2, 11);
  st.LostReason = st.Reason = "the server closed the connection";
  m->Update(trelvik::linkMsg{st});
  EXPECT_EQ(term::StripAnsi(m->status), "Connection lost: the server closed the connection");
  st.State = LinkState::Reconnecting;
  st.Attempt = 2;
  m->Update(trelvik::linkMsg{st});
  EXPECT_NE(term::StripAnsi(m->View()).find("c reconnect now"), std::string::npos);
  trelvik::testing::settle(*m, m->Update(key("c")));
  EXPECT_EQ(fake->retries, 1);

  const auto before = m->reports.size();
  st.State = LinkState::Connected;
  st.Restored = true;
  st.Since = at(14, 2, 19);
  m->Update(trelvik::linkMsg{st});
  ASSERT_EQ(m->reports.size(), before + 1);
  EXPECT_EQ(m->reports.items().back()->note, "— link lost 14:02:11, restored 14:02:19 (8 s), transfer set restarted —");
  EXPECT_EQ(m->View().find("c reconnect now"), std::string::npos);
}

}  // namespace
