// MMSClient over an in-memory transport: the fake plays a server with the codec's server
// halves (decoding our requests, encoding its answers). The loopback tests over a real
// association are in tests/tase2/.
#include "mms/mms_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "mms/codec.h"
#include "mms/logging.h"

namespace {

using namespace std::chrono_literals;
using mms::MMSClient;

// A transport whose Receive hands out queued PDUs or errors, and whose Send decodes each
// request and passes it to an optional responder. A waitable one also waits for the next PDU
// without taking it (as a socket does), so callers may read their own answers; a plain one
// answers Unsupported and only the client's receive thread reads.
class FakeTransport : public mms::TransportSender {
 public:
  using Responder = std::function<void(const mms::ConfirmedRequestPDU&)>;

  explicit FakeTransport(bool waitable = false) : waitable_(waitable) {}

  core::Result<core::Bytes> Receive() override {
    std::unique_lock lock(mu_);
    ++receiveCalls_;
    cv_.notify_all();
    if (!connected_) {
      lock.unlock();
      return core::fail(core::Error("endpoint not connected"));
    }
    EXPECT_FALSE(reading_) << "two threads read at once";
    reading_ = true;
    cv_.wait(lock, [&] { return !inbox_.empty() || shut_; });
    reading_ = false;
    if (inbox_.empty()) return core::fail(core::Error("use of closed connection", core::ErrorKind::Closed));
    auto item = std::move(inbox_.front());
    inbox_.pop_front();
    readers_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    return item;
  }

  core::Result<mms::Arrival> WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (!waitable_) return mms::Arrival::Unsupported;
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbox_.empty() || shut_ || !connected_ || interrupted_; };
    waiters_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    if (deadline)
      cv_.wait_until(lock, *deadline, ready);
    else
      cv_.wait(lock, ready);
    std::erase(waiters_, std::this_thread::get_id());
    if (std::exchange(interrupted_, false)) return mms::Arrival::Idle;
    return ready() ? mms::Arrival::Ready : mms::Arrival::Idle;
  }

  void InterruptWait() override {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  core::Status Send(core::ByteView pdu) override {
    if (sendError_) return core::fail(*sendError_);
    auto decoded = mms::DecodeMMSPDU(pdu);
    EXPECT_TRUE(decoded.has_value());
    if (decoded && (decoded->index() >= 6)) {  // a conclude PDU: request, response or error
      std::function<void()> r;
      {
        std::lock_guard lock(mu_);
        concludes_.push_back(*decoded);
        r = concludeResponder_;
      }
      cv_.notify_all();
      if (r && std::holds_alternative<mms::ConcludeRequestPDU>(*decoded)) r();
      return {};
    }
    auto* req = decoded ? std::get_if<mms::ConfirmedRequestPDU>(&*decoded) : nullptr;
    EXPECT_NE(req, nullptr);
    if (req == nullptr) return {};
    Responder r;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      r = responder_;
    }
    cv_.notify_all();
    if (r) r(*req);
    return {};
  }

  void push(const mms::MMSPDU& pdu) {
    auto octets = mms::EncodeMMSPDU(pdu);
    ASSERT_TRUE(octets.has_value()) << octets.error().text();
    pushRaw(std::move(*octets));
  }
  void pushRaw(core::Bytes b) { pushResult(std::move(b)); }
  void pushError(core::Error e) { pushResult(core::fail(std::move(e))); }
  void pushResult(core::Result<core::Bytes> r) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  void setConnected(bool v) {
    {
      std::lock_guard lock(mu_);
      connected_ = v;
    }
    cv_.notify_all();
  }
  // Makes a blocked Receive fail, as a disconnect does.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      connected_ = false;
    }
    cv_.notify_all();
  }
  void setResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  void failSends(core::Error e) { sendError_ = std::move(e); }
  // Called for each conclude request the client sends.
  void setConcludeResponder(std::function<void()> r) {
    std::lock_guard lock(mu_);
    concludeResponder_ = std::move(r);
  }
  // Waits (bounded) until n conclude PDUs were sent; returns them.
  std::vector<mms::MMSPDU> waitConcludes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return concludes_.size() >= n; });
    return concludes_;
  }

  // Waits (bounded) until n requests were sent; returns them.
  std::vector<mms::ConfirmedRequestPDU> waitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return requests_.size() >= n; });
    return requests_;
  }
  // Waits (bounded) until Receive has been called n times.
  bool waitReceiveCalls(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return receiveCalls_ >= n; });
  }
  size_t sentCount() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  int receiveCalls() {
    std::lock_guard lock(mu_);
    return receiveCalls_;
  }
  // The thread of every Receive that returned an item, in order.
  std::vector<std::thread::id> readers() {
    std::lock_guard lock(mu_);
    return readers_;
  }
  // Waits (bounded) until at most n items are left unread.
  bool waitUnread(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inbox_.size() <= n; });
  }
  // Waits (bounded) until the thread waits in WaitReadable.
  bool waitForWaiter(std::thread::id id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(waiters_.begin(), waiters_.end(), id) != waiters_.end(); });
  }
  size_t unread() {
    std::lock_guard lock(mu_);
    return inbox_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Result<core::Bytes>> inbox_;
  std::vector<mms::ConfirmedRequestPDU> requests_;
  Responder responder_;
  std::function<void()> concludeResponder_;
  std::vector<mms::MMSPDU> concludes_;
  std::optional<core::Error> sendError_;
  bool connected_ = true;
  bool shut_ = false;
  int receiveCalls_ = 0;
  const bool waitable_;
  bool interrupted_ = false;
  bool reading_ = false;
  std::vector<std::thread::id> readers_;
  std::vector<std::thread::id> waiters_;  // threads in WaitReadable
};

mms::MMSPDU readResponse(std::uint32_t id, std::vector<mms::AccessResult> results) {
  mms::ConfirmedResponsePDU r;
  r.InvokeID = id;
  r.Service.emplace();
  r.Service->Read.emplace();
  r.Service->Read->ListOfAccessResult = std::move(results);
  return r;
}

mms::AccessResult success(mms::DataValue v) {
  mms::AccessResult a;
  a.Success = std::move(v);
  return a;
}

// Captures the log lines of the mms package at debug level for one test.
class LogCapture {
 public:
  LogCapture() {
    mms::SetLogLevel(core::kLogDebug);
    core::logger().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    core::logger().discard();
    mms::SetLogLevel(core::kLogError);
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (contains(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Owns the fake and the client and tears them down in the owner's order: close, disconnect,
// join. Every test runs over both kinds of transport: only the receive thread reading, and
// callers reading their own answers.
struct MMSClientTest : ::testing::TestWithParam<bool> {
  FakeTransport transport{GetParam()};
  std::unique_ptr<MMSClient> client = MMSClient::NewMMSClient(transport, 5s);
  void TearDown() override {
    client->Close();
    transport.shutdown();
    client->Join();
  }
};

std::string readerName(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "CallersRead" : "ReceiveThreadReads";
}

TEST_P(MMSClientTest, RejectOfARequestEndsItInWords) {
  // The response time-out is far beyond the test's run: only the reject can end the request.
  client->SetResponseTimeout(60s);
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    transport.push(mms::RejectPDU{req.InvokeID, 1, 1});
  });
  auto r = client->Identify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "request rejected by the server: confirmed-request: unrecognized-service (reject 1, reason 1)");
  EXPECT_EQ(client->PendingCount(), 0u);
}

// Each answer a server may give a Conclude, and what the client does after it: a concluded
// environment takes no new request; a refused one goes on.
TEST_P(MMSClientTest, ConcludeAnswers) {
  struct Case {
    const char* name;
    std::optional<mms::MMSPDU> answer;  // none: never answered
    const char* error;                  // nullptr: concluded
    core::ErrorKind kind;
    bool requestsAfter;
  };
  const std::vector<Case> cases = {
      {"response", mms::ConcludeResponsePDU{}, nullptr, core::ErrorKind::Other, false},
      {"error", mms::ConcludeErrorPDU{9, 1},
       "the server refused to conclude: conclude: further-communication-required (class 9, code 1)",
       core::ErrorKind::Refused, true},
      {"reject", mms::RejectPDU{std::nullopt, 1, 9},
       "the server rejected the Conclude: conclude-request: invalid-argument (reject 9, reason 1)",
       core::ErrorKind::Refused, true},
      {"silence", std::nullopt, "no answer to Conclude", core::ErrorKind::Timeout, false},
  };
  for (const auto& c : cases) {
    FakeTransport t(GetParam());
    auto cl = MMSClient::NewMMSClient(t, 5s);
    t.setResponder([&](const mms::ConfirmedRequestPDU& req) {
      mms::ConfirmedResponsePDU r;
      r.InvokeID = req.InvokeID;
      r.Service.emplace().Identify.emplace();
      t.push(r);
    });
    t.setConcludeResponder([&] {
      if (c.answer) t.push(*c.answer);
    });
    // A bound far above an answer's time; only the silent server reaches it.
    auto st = cl->Conclude(std::chrono::steady_clock::now() + (c.answer ? 30s : 300ms));
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      EXPECT_TRUE(st.error().is(c.kind)) << c.name;
    }
    ASSERT_EQ(t.waitConcludes(1).size(), 1u) << c.name;
    EXPECT_TRUE(std::holds_alternative<mms::ConcludeRequestPDU>(t.waitConcludes(1)[0])) << c.name;
    auto after = cl->Identify();
    EXPECT_EQ(after.has_value(), c.requestsAfter) << c.name;
    if (!c.requestsAfter) {
      EXPECT_EQ(after.error().text(), "MMS environment concluded") << c.name;
    }
    cl->Close();
    t.shutdown();
    cl->Join();
  }
}

// A server that concludes on its own is agreed to while nothing is outstanding.
TEST_P(MMSClientTest, ServerConcludeIsAnswered) {
  transport.push(mms::ConcludeRequestPDU{});
  auto sent = transport.waitConcludes(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<mms::ConcludeResponsePDU>(sent[0]));
}

TEST_P(MMSClientTest, RequestsKeepToTheAgreedPDUSize) {
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) { transport.push(readResponse(req.InvokeID, {})); });
  client->SetMaxPDUSize(64);
  EXPECT_TRUE(client->Read({{"D", "A"}}, false));  // a small request goes out
  std::vector<mms::ObjectRef> many;
  for (int i = 0; i < 20; ++i) many.push_back({"DOMAIN", "Variable_" + std::to_string(i)});
  const auto sentBefore = transport.sentCount();
  auto big = client->Read(many, false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(core::ErrorKind::Limit));
  EXPECT_NE(big.error().text().find("exceed the PDU size of 64 octets agreed with the server"), std::string::npos)
      << big.error().text();
  EXPECT_EQ(big.error().text().rfind("request not sent: ", 0), 0u);
  EXPECT_EQ(transport.sentCount(), sentBefore);  // refused before sending
  EXPECT_EQ(client->PendingCount(), 0u);
}

TEST_P(MMSClientTest, InvokeIDsCountFromOneWhateverTheOutcome) {
  client->SetResponseTimeout(200ms);
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    if (req.InvokeID == 1) {
      mms::ConfirmedErrorPDU e;
      e.InvokeID = 1;
      e.ErrorClass = 2;
      e.ErrorCode = 1;
      transport.push(e);
    } else if (req.InvokeID == 3) {
      transport.push(readResponse(3, {}));
    }  // 2 is never answered
  });

  auto r1 = client->Read({{"", "A"}}, false);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "MMS error: definition: object-undefined (class 2, code 1)");
  auto r2 = client->Read({{"", "B"}}, false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "request timed out (invokeID=2)");
  EXPECT_TRUE(r2.error().is(core::ErrorKind::Timeout));
  EXPECT_TRUE(client->Read({{"", "C"}}, false));

  auto reqs = transport.waitRequests(3);
  ASSERT_EQ(reqs.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].InvokeID, i + 1);
  EXPECT_EQ(client->PendingCount(), 0u);
}

TEST_P(MMSClientTest, AnswersInReverseOrderReachTheirOwnCallers) {
  // The server holds both requests and answers the second first.
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    if (req.InvokeID != 2) return;
    transport.push(readResponse(2, {success(mms::NewVisibleStringValue("second"))}));
    transport.push(readResponse(1, {success(mms::NewVisibleStringValue("first"))}));
  });
  core::Result<mms::ReadResponse> first = core::fail("not run"), second = core::fail("not run");
  std::thread t1([&] { first = client->Read({{"", "first"}}, false); });
  transport.waitRequests(1);
  std::thread t2([&] { second = client->Read({{"", "second"}}, false); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->ListOfAccessResult.at(0).Success->VisibleStringVal, "first");
  EXPECT_EQ(second->ListOfAccessResult.at(0).Success->VisibleStringVal, "second");
}

TEST_P(MMSClientTest, LateAnswerIsDroppedAfterTheTimeOut) {
  LogCapture log;
  client->SetResponseTimeout(100ms);
  auto r = client->Read({{"", "X"}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request timed out (invokeID=1)");
  EXPECT_EQ(client->PendingCount(), 0u);

  transport.push(readResponse(1, {}));
  EXPECT_TRUE(log.waitFor("[MMS CLIENT] dispatching to pending request invokeID=1 found=false"));

  // The dropped answer is not taken by the next request.
  client->SetResponseTimeout(5s);
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    transport.push(readResponse(req.InvokeID, {success(mms::NewIntegerValue(7))}));
  });
  auto next = client->Read({{"", "Y"}}, false);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->ListOfAccessResult.at(0).Success->IntVal, 7);
}

TEST_P(MMSClientTest, ResponseOfTheWrongKind) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t id)> answer;
    const char* want;
  };
  const Case cases[] = {
      {"GetNameList answer to a Write",
       [&](std::uint32_t id) {
         mms::ConfirmedResponsePDU r;
         r.InvokeID = id;
         r.Service.emplace().GetNameList.emplace();
         transport.push(r);
       },
       "unexpected response type: mms.GetNameListResponse"},
      {"service element we do not know",
       [&](std::uint32_t id) {
         // A1 L, invoke id 02 01 id, then an unknown service element 9F 50 00.
         transport.pushRaw({0xA1, 0x06, 0x02, 0x01, static_cast<std::uint8_t>(id), 0x9F, 0x50, 0x00});
       },
       "unknown response type"},
      {"answer that does not decode, with a readable invoke id",
       [&](std::uint32_t id) {
         // A1 L, invoke id 02 01 id, then an identifier cut inside its high tag number: the
         // request ends at once instead of waiting for its time-out.
         transport.pushRaw({0xA1, 0x05, 0x02, 0x01, static_cast<std::uint8_t>(id), 0xBF, 0xFF});
       },
       "answer does not decode: unexpected end of input reading high tag: unexpected end of data (need 1 octets, 0 "
       "remain)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.setResponder([&](const mms::ConfirmedRequestPDU& req) { c.answer(req.InvokeID); });
    auto w = client->Write({{"D", "X"}}, {mms::NewBooleanValue(true)});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.want);
  }
}

TEST_P(MMSClientTest, RequestsCarryWhatTheCallerAsked) {
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    mms::ConfirmedResponsePDU r;
    r.InvokeID = req.InvokeID;
    r.Service.emplace().Read.emplace();
    transport.push(r);
  });
  ASSERT_TRUE(client->Read({}, false));
  ASSERT_TRUE(client->ReadByVariableListName("D1/DS1", true));
  ASSERT_TRUE(client->ReadByVariableListName("DS1", false));
  ASSERT_TRUE(client->Read({{"D", "A"}, {"", "B"}}, false));

  auto reqs = transport.waitRequests(4);
  ASSERT_EQ(reqs.size(), 4u);
  const auto& empty = *reqs[0].Service->Read;
  ASSERT_TRUE(empty.VariableAccessSpecification);
  EXPECT_TRUE(empty.VariableAccessSpecification->ListOfVariable.empty());
  EXPECT_FALSE(empty.VariableAccessSpecification->VariableListName);

  const auto& byName = *reqs[1].Service->Read;
  EXPECT_TRUE(byName.SpecificationWithResult);
  EXPECT_EQ(byName.VariableAccessSpecification->VariableListName, (mms::ObjectRef{"D1", "DS1"}));
  EXPECT_EQ(reqs[2].Service->Read->VariableAccessSpecification->VariableListName, (mms::ObjectRef{"", "DS1"}));

  const auto& vars = reqs[3].Service->Read->VariableAccessSpecification->ListOfVariable;
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].Name, (mms::ObjectRef{"D", "A"}));
  EXPECT_EQ(vars[1].Name, (mms::ObjectRef{"", "B"}));
}

TEST_P(MMSClientTest, UnconfirmedPDUsGoToTheHandler) {
  LogCapture log;
  mms::UnconfirmedPDU u;
  u.Service.emplace().InformationReport.emplace().ListOfAccessResult.push_back(success(mms::NewIntegerValue(5)));
  u.Service->InformationReport->VariableAccessSpecification.emplace();

  // Without a handler the report is decoded and dropped.
  transport.push(u);
  ASSERT_TRUE(log.waitFor("[MMS CLIENT] decoded UnconfirmedPDU"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<mms::UnconfirmedPDU> got;
  std::thread::id handlerThread;
  client->SetUnconfirmedHandler([&](const mms::UnconfirmedPDU& p) {
    std::lock_guard lock(mu);
    got.push_back(p);
    handlerThread = std::this_thread::get_id();
    cv.notify_all();
  });
  transport.push(u);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Service->InformationReport->ListOfAccessResult.at(0).Success->IntVal, 5);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST_P(MMSClientTest, SendFailureUnregistersTheRequest) {
  transport.failSends(core::Error("endpoint not connected"));
  auto r = client->GetNameList(9, 0, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sending request: endpoint not connected");
  EXPECT_EQ(client->PendingCount(), 0u);
}

TEST_P(MMSClientTest, UndecodablePDUIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  transport.pushRaw({0x30, 0x00});
  ASSERT_TRUE(log.waitFor("[MMS CLIENT] DecodeMMSPDU failed: unknown MMS PDU tag"));
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) { transport.push(readResponse(req.InvokeID, {})); });
  EXPECT_TRUE(client->Read({{"", "X"}}, false));
}

// Pending requests fail at once when no answer can come any more.
TEST(MMSClientLifecycle, PendingRequestsFailWhenTheAnswerCannotCome) {
  struct Case {
    const char* name;
    std::function<void(MMSClient&, FakeTransport&)> act;
    const char* want;
  };
  const Case cases[] = {
      {"client closed", [](MMSClient& c, FakeTransport&) { c.Close(); }, "MMS client closed"},
      {"end of stream", [](MMSClient&, FakeTransport& t) { t.pushError(core::Error("EOF", core::ErrorKind::EndOfInput)); },
       "connection lost: the server closed the connection"},
      {"reset by the peer",
       [](MMSClient&, FakeTransport& t) {
         t.pushError(core::wrap("read", core::Error("Connection reset by peer", core::ErrorKind::Closed)));
       },
       "connection lost: the server reset the connection"},
      {"disconnect request from the peer",
       [](MMSClient&, FakeTransport& t) {
         t.pushError(core::Error("received DR TPDU (reason 0)", core::ErrorKind::Refused));
       },
       "connection lost: received DR TPDU (reason 0)"},
  };
  // With a waitable transport the caller itself is reading when it happens.
  for (bool waitable : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (waitable ? ", the caller reading" : ", the receive thread reading"));
      FakeTransport transport(waitable);
      auto client = MMSClient::NewMMSClient(transport);  // the full 30 s time-out
      core::Result<mms::ReadResponse> r = core::fail("not run");
      auto start = std::chrono::steady_clock::now();
      std::thread caller([&] { r = client->Read({{"", "X"}}, false); });
      transport.waitRequests(1);
      c.act(*client, transport);
      caller.join();
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_LT(took, 5s);  // far below the 30 s time-out: nobody waited it out
      EXPECT_EQ(client->PendingCount(), 0u);
      client->Close();
      transport.shutdown();
      client->Join();
    }
  }
}

TEST(MMSClientLifecycle, RequestAfterCloseFailsWithoutSending) {
  FakeTransport transport;
  auto client = MMSClient::NewMMSClient(transport);
  client->Close();
  auto r = client->Read({{"", "X"}}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::Closed));
  EXPECT_TRUE(transport.waitRequests(0).empty());
  transport.shutdown();
  client->Join();
}

TEST(MMSClientLifecycle, BackoffGrowsWhileNotConnected) {
  // Pauses of 100, 200, 400, 800 ms: five failed Receive calls take at least 1.5 s.
  FakeTransport transport;
  transport.setConnected(false);
  auto start = std::chrono::steady_clock::now();
  auto client = MMSClient::NewMMSClient(transport);
  ASSERT_TRUE(transport.waitReceiveCalls(5, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  client->Close();
  transport.shutdown();
  client->Join();
}

TEST(MMSClientLifecycle, WakeEndsTheBackoffPauseAtOnce) {
  FakeTransport transport;
  transport.setConnected(false);
  auto client = MMSClient::NewMMSClient(transport);
  // After six failures in a row the loop pauses 3.2 s.
  ASSERT_TRUE(transport.waitReceiveCalls(7, 15s));
  auto connectedAt = std::chrono::steady_clock::now();
  transport.setConnected(true);
  client->Wake();

  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) { transport.push(readResponse(req.InvokeID, {})); });
  ASSERT_TRUE(client->Read({{"", "X"}}, false));
  auto latency = std::chrono::steady_clock::now() - connectedAt;
  std::printf("first answer read %lld ms after the connection\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  // Without the wake-up the answer would wait out the rest of the 3.2 s pause.
  EXPECT_LT(latency, 1500ms);
  client->Close();
  transport.shutdown();
  client->Join();
}

TEST(MMSClientLifecycle, CloseEndsTheLoopWithoutAnotherErrorLine) {
  LogCapture log;
  FakeTransport transport;
  auto client = MMSClient::NewMMSClient(transport);
  ASSERT_TRUE(transport.waitReceiveCalls(1, 5s));
  client->Close();
  transport.shutdown();
  client->Join();
  EXPECT_FALSE(log.contains("Transport.Receive error"));
}

INSTANTIATE_TEST_SUITE_P(Readers, MMSClientTest, ::testing::Bool(), readerName);

// An information report whose one value is n.
mms::UnconfirmedPDU numberedReport(std::int64_t n) {
  mms::UnconfirmedPDU u;
  u.Service.emplace().InformationReport.emplace().ListOfAccessResult.push_back(success(mms::NewIntegerValue(n)));
  u.Service->InformationReport->VariableAccessSpecification.emplace();
  return u;
}

TEST(MMSClientReaders, ACallerReadsItsOwnAnswer) {
  FakeTransport transport(true);
  auto client = MMSClient::NewMMSClient(transport, 5s);
  // The server answers once the caller waits for the answer (a real one takes a while).
  const auto me = std::this_thread::get_id();
  std::vector<std::jthread> answers;
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
    answers.emplace_back([&, id = req.InvokeID] {
      EXPECT_TRUE(transport.waitForWaiter(me, 5s));
      transport.push(readResponse(id, {}));
    });
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Read({{"", "X"}}, false));
  answers.clear();
  auto readers = transport.readers();
  ASSERT_EQ(readers.size(), 3u);
  for (auto id : readers) EXPECT_EQ(id, std::this_thread::get_id());
  client->Close();
  transport.shutdown();
  client->Join();
}

// Several callers with requests in flight; the server answers each batch in reverse order
// with a report before every answer. Every caller gets its own answer, the reports reach the
// handler in order on one thread that is no caller's, and no answer returns before the
// reports sent ahead of it were handled.
TEST(MMSClientReaders, AnswersAndReportsUnderSeveralRequestsInFlight) {
  constexpr int kCallers = 4, kRounds = 60;
  constexpr std::int64_t kTag = 1000000;  // an answer's value: the item asked × kTag + reports before it
  for (bool waitable : {false, true}) {
    SCOPED_TRACE(waitable ? "callers read" : "the receive thread reads");
    FakeTransport transport(waitable);
    auto client = MMSClient::NewMMSClient(transport, 10s);

    std::mutex mu;
    std::vector<std::int64_t> reports;
    std::set<std::thread::id> handlerThreads;
    std::atomic<std::int64_t> handled{0};
    client->SetUnconfirmedHandler([&](const mms::UnconfirmedPDU& p) {
      std::lock_guard lock(mu);
      reports.push_back(*p.Service->InformationReport->ListOfAccessResult.at(0).Success->IntVal);
      handlerThreads.insert(std::this_thread::get_id());
      handled.fetch_add(1);
    });

    // The server: holds requests until kCallers are waiting (or a straggler is alone), then
    // answers them last first, each answer after a report; the answer carries the invoke id
    // and the number of reports sent before it.
    std::vector<mms::ConfirmedRequestPDU> held;
    std::int64_t sentReports = 0;
    int finished = 0;
    auto flush = [&] {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        transport.push(numberedReport(sentReports++));
        const std::int64_t asked = std::stoll(it->Service->Read->VariableAccessSpecification->ListOfVariable.at(0).Name.Item);
        auto v = mms::NewIntegerValue(asked * kTag + sentReports);
        transport.push(readResponse(it->InvokeID, {success(std::move(v))}));
      }
      held.clear();
    };
    transport.setResponder([&](const mms::ConfirmedRequestPDU& req) {
      std::lock_guard lock(mu);
      held.push_back(req);
      if (static_cast<int>(held.size()) >= kCallers - finished) flush();
    });

    std::atomic<int> wrong{0}, early{0};
    std::set<std::thread::id> callerThreads;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        {
          std::lock_guard lock(mu);
          callerThreads.insert(std::this_thread::get_id());
        }
        for (int i = 0; i < kRounds; ++i) {
          const std::int64_t mine = c * 1000 + i;
          auto r = client->Read({{"", std::to_string(mine)}}, false);
          if (!r) {
            ADD_FAILURE() << r.error().text();
            break;
          }
          const std::int64_t v = *r->ListOfAccessResult.at(0).Success->IntVal;
          if (v / kTag != mine) wrong.fetch_add(1);  // someone else's answer
          if (handled.load() < v % kTag) early.fetch_add(1);
        }
        std::lock_guard lock(mu);
        ++finished;
        if (!held.empty() && static_cast<int>(held.size()) >= kCallers - finished) flush();
      });
    }
    for (auto& t : callers) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(client->PendingCount(), 0u);
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), static_cast<size_t>(kCallers * kRounds));
    for (size_t i = 0; i < reports.size(); ++i) ASSERT_EQ(reports[i], static_cast<std::int64_t>(i));
    ASSERT_EQ(handlerThreads.size(), 1u);
    EXPECT_EQ(callerThreads.count(*handlerThreads.begin()), 0u);
    if (waitable) {
      // Callers did read (and so queued reports for the receive thread).
      size_t byCallers = 0;
      for (auto id : transport.readers()) byCallers += callerThreads.count(id);
      EXPECT_GT(byCallers, 0u);
    }
    client->Close();
    transport.shutdown();
    client->Join();
  }
}

// A report handler that does not take reports holds the transport back: a caller reads only a
// few PDUs ahead of it, and everything arrives in order once the handler moves again.
TEST(MMSClientReaders, ASlowReportHandlerHoldsTheCallerBack) {
  FakeTransport transport(true);
  auto client = MMSClient::NewMMSClient(transport, 10s);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::int64_t> reports;
  client->SetUnconfirmedHandler([&](const mms::UnconfirmedPDU& p) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    reports.push_back(*p.Service->InformationReport->ListOfAccessResult.at(0).Success->IntVal);
  });
  constexpr int kReports = 40;
  for (int i = 0; i < kReports; ++i) transport.push(numberedReport(i));
  // The receive thread takes the first report and stays in the handler.
  ASSERT_TRUE(transport.waitUnread(kReports - 1, 5s));
  transport.setResponder([&](const mms::ConfirmedRequestPDU& req) { transport.push(readResponse(req.InvokeID, {})); });
  core::Result<mms::ReadResponse> r = core::fail("not run");
  std::thread caller([&] { r = client->Read({{"", "X"}}, false); });
  transport.waitRequests(1);
  // The caller reads what the client may queue and stops there.
  const size_t limit = kReports - 1 - MMSClient::kMaxQueuedPDUs;
  ASSERT_TRUE(transport.waitUnread(limit + 1, 5s));  // the answer is unread too
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(transport.unread(), limit + 1);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  caller.join();
  ASSERT_TRUE(r) << r.error().text();
  {
    std::unique_lock lock(mu);
    ASSERT_EQ(reports.size(), static_cast<size_t>(kReports));  // all handled before the answer returned
    for (int i = 0; i < kReports; ++i) EXPECT_EQ(reports[static_cast<size_t>(i)], i);
  }
  client->Close();
  transport.shutdown();
  client->Join();
}

}  // namespace
