// The loop's mailbox: bounded (a producer waits for room), closing lets every waiter go, and the
// model listens to the mailbox of the current attempt only, starting the wait again each time.
#include "trelvik/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "term/text.h"
#include "trelvik/model.h"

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

}  // namespace
}  // namespace trelvik
