// The loop's mailbox: bounded (a producer waits for room), closing lets every waiter go, and the
// model listens to the mailbox of the current attempt only, starting the wait again each time.
// The report pump's records: each keeps its own values while later reports refill used ones.
#include "trelvik/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "term/text.h"
#include "trelvik/model.h"
#include "trelvik/reports.h"

namespace trelvik {
namespace {

using namespace std::chrono_literals;

struct note {
  int n = 0;
};

int valueOf(const term::Msg& m) { return m.As<note>() != nullptr ? m.As<note>()->n : -1; }

TEST(Inbox, AFullMailboxHoldsTheProducerUntilTheLoopTakes) {
  inbox box(2);
  ASSERT_TRUE(box.post(note{1}));
  ASSERT_TRUE(box.post(note{2}));
  std::atomic<bool> posted{false};
  std::jthread producer([&] {
    posted = box.post(note{3});
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(posted.load());  // still waiting for room
  const auto first = box.take(10, {});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(valueOf(first[0]), 1);
  EXPECT_EQ(valueOf(first[1]), 2);
  producer.join();
  EXPECT_TRUE(posted.load());
  const auto rest = box.take(10, {});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(valueOf(rest[0]), 3);
}

TEST(Inbox, ClosingLetsProducersAndTheWaitGo) {
  auto box = std::make_shared<inbox>(1);
  ASSERT_TRUE(box->post(note{1}));
  std::atomic<int> result{-1};
  std::jthread producer([&] { result = box->post(note{2}) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  box->close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(box->post(note{3}));
  // The waiting command ends with nothing once the mailbox is closed.
  EXPECT_TRUE(waitInboxCmd(box)().Empty());

  // A wait cut short by the loop's end also ends with nothing.
  inbox open;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_TRUE(open.take(4, stop.get_token()).empty());
}

// No thread waits on the mailbox: an empty one keeps the loop's wake and calls it once, from the
// thread that posts next or closes it.
TEST(Inbox, AnEmptyMailboxWakesTheLoopOnceAtTheNextPostOrClose) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close" : "post");
    inbox box(4);
    std::atomic<int> wakes{0};
    ASSERT_FALSE(box.poll(10, [&] { ++wakes; }).has_value());
    std::jthread other([&] {
      if (closing) {
        box.close();
      } else {
        box.post(note{1});
        box.post(note{2});
      }
    });
    other.join();
    EXPECT_EQ(wakes.load(), 1);
    auto got = box.poll(10, [&] { ++wakes; });
    ASSERT_TRUE(got.has_value());
    if (closing) {
      EXPECT_TRUE(got->empty());  // the end: the loop lets its await go
    } else {
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ(valueOf((*got)[0]), 1);
      EXPECT_EQ(valueOf((*got)[1]), 2);
    }
    EXPECT_EQ(box.post(note{3}), !closing);
    EXPECT_EQ(wakes.load(), 1) << "a poll that answered keeps no wake";
  }
}

TEST(Inbox, TheModelWaitsAgainAfterEachDeliveryAndIgnoresAnOldMailbox) {
  auto m = initialModel(iccpConnConfig{});
  term::Cmd again = m->Update(inboxMsg{m->box, {discoverProgressMsg{"ICC1 vars", 40, -1, ""}}});
  EXPECT_EQ(m->status, "Discovering ICC1 vars: 40 found…");
  EXPECT_TRUE(static_cast<bool>(again));  // the wait starts again

  // After a retry, what the old attempt's mailbox delivers is dropped.
  auto old = m->box;
  m->state = stateError;
  (void)m->Update(term::KeyMsg{"r"});
  ASSERT_NE(m->box, old);
  EXPECT_TRUE(old->closed());
  const std::string before = m->status;
  EXPECT_FALSE(static_cast<bool>(m->Update(inboxMsg{old, {discoverProgressMsg{"ICC1 vars", 80, -1, ""}}})));
  EXPECT_EQ(m->status, before);
}

// Reports of varying shape through the pump, some held (as the history holds them) while later
// ones arrive: every record reads as its own report, whatever record storage was used again,
// and whether the pump copies the values or takes them (swapping in the values of a record
// used before).
TEST(ReportPump, EveryRecordKeepsItsOwnReport) {
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taken" : "copied");
    auto box = std::make_shared<inbox>(64);
    ReportSink pump = reportPump(box);
    auto point = [](int i) {
      mms::DataValue v;
      v.Type = mms::DataType::Structure;
      v.StructVal.append(mms::NewFloat32Value(static_cast<float>(i) + 0.5f));
      v.StructVal.append(mms::NewIntegerValue(i));
      v.StructVal.append(mms::NewVisibleStringValue(std::string(30, static_cast<char>('a' + i))));
      return v;
    };
    struct sent {
      std::uint32_t seq;
      std::vector<std::optional<mms::DataValue>> values;  // empty: a failed entry
    };
    static const char* const kItems[] = {"P0", "P1", "P2"};
    std::vector<sent> expected;
    std::vector<reportRef> held;
    for (int i = 0; i < 12; ++i) {
      // Three members, then one, then three with the middle one failed, and so on.
      const int members = i % 3 == 1 ? 1 : 3;
      std::vector<mms::DataValue> values;
      for (int k = 0; k < members; ++k) values.push_back(point(i * 10 + k));
      std::vector<reportEntry> entries;
      sent s{static_cast<std::uint32_t>(i + 1), {}};
      for (int k = 0; k < members; ++k) {
        const bool failed = i % 3 == 2 && k == 1;
        mms::DataValue* value = failed ? nullptr : &values[static_cast<std::size_t>(k)];
        entries.push_back(reportEntry{"ICC1", kItems[k], value, take ? value : nullptr});
        s.values.push_back(failed ? std::nullopt : std::optional<mms::DataValue>(values[static_cast<std::size_t>(k)]));
      }
      pump(s.seq, i % 2 == 0 ? "DSTrans1" : "", entries);
      auto msgs = box->drain();
      ASSERT_EQ(msgs.size(), 1u);
      const auto* r = msgs[0].As<dstsReportMsg>();
      ASSERT_TRUE(r != nullptr && r->report);
      if (i % 4 == 0) held.push_back(r->report);  // the rest are let go at once, their records used again
      expected.push_back(std::move(s));
      const reportRecord& got = *r->report;
      SCOPED_TRACE(i);
      EXPECT_EQ(got.seqNum, expected.back().seq);
      EXPECT_EQ(got.transferSet, i % 2 == 0 ? "DSTrans1" : "");
      EXPECT_TRUE(got.note.empty());
      ASSERT_EQ(got.members.size(), expected.back().values.size());
      for (std::size_t k = 0; k < got.members.size(); ++k) {
        EXPECT_EQ(got.members[k].domain, "ICC1");
        EXPECT_EQ(got.members[k].item, "P" + std::to_string(k));
        EXPECT_EQ(got.members[k].value, expected.back().values[k]);
      }
    }
    // The held ones still read as they arrived.
    ASSERT_EQ(held.size(), 3u);
    for (std::size_t h = 0; h < held.size(); ++h) {
      const sent& s = expected[h * 4];
      EXPECT_EQ(held[h]->seqNum, s.seq);
      ASSERT_EQ(held[h]->members.size(), s.values.size());
      for (std::size_t k = 0; k < s.values.size(); ++k) EXPECT_EQ(held[h]->members[k].value, s.values[k]);
    }
  }
}

}  // namespace
}  // namespace trelvik
