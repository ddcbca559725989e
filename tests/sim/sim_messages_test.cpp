// Information messages from the simulator: IM_Transfer_Set per association and domain, the
// messages of the enabled domain only, in turn, and none once disabled.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/simulator.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simtest::Peer;
using simtest::SmallOptions;
using simtest::StartSim;

bool statusOf(Peer& p, const std::string& domain) {
  auto v = p->ReadDataValue(domain, "IM_Transfer_Set");
  EXPECT_TRUE(v.has_value() && v->has_value()) << (v ? "no value" : v.error().text());
  return v && v->has_value() && (*v)->BoolVal.value_or(false);
}

TEST(SimMessages, EnabledDomainOnlyInTurnAndNoneOnceDisabled) {
  sim::Options o = SmallOptions();
  o.messagesMs = 20;
  auto sim = StartSim(o);
  Peer a, b;
  ASSERT_TRUE(a.Connect(sim->Port()).has_value());
  ASSERT_TRUE(b.Connect(sim->Port()).has_value());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<tase2::InfoMessage> got;
  a->OnInfoMessage([&](const core::Result<tase2::InfoMessage>& m) {
    ASSERT_TRUE(m.has_value()) << m.error().text();
    std::lock_guard lock(mu);
    got.push_back(*m);
    cv.notify_all();
  });
  ASSERT_TRUE(a->EnableInfoMessages("ICC2").has_value());
  // The state belongs to the association and the domain.
  EXPECT_TRUE(statusOf(a, "ICC2"));
  EXPECT_FALSE(statusOf(a, "ICC1"));
  EXPECT_FALSE(statusOf(b, "ICC2"));
  const auto& texts = sim::InfoMessages::Texts();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= texts.size() + 1; }));
    for (std::size_t i = 0; i <= texts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Domain, "ICC2");
      EXPECT_EQ(got[i].InfoReference, 2);
      EXPECT_EQ(got[i].MessageId, static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(got[i].Text, texts[i % texts.size()]);
      EXPECT_EQ(got[i].Size, static_cast<std::int32_t>(got[i].Text.size()));
    }
  }

  ASSERT_TRUE(a->DisableInfoMessages("ICC2").has_value());
  EXPECT_FALSE(statusOf(a, "ICC2"));
  // One already on its way may still come after the answer; none after that.
  std::this_thread::sleep_for(200ms);
  const auto sent = sim->Stats().infoMessages.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim->Stats().infoMessages.load(), sent);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), sent);
  }

  // Only a Boolean switches it.
  auto wrong = a->WriteDataValue("ICC1", "IM_Transfer_Set", mms::NewIntegerValue(1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("type-inconsistent"), std::string::npos) << wrong.error().text();
}

}  // namespace
