// The TASE.2 client against a loopback MMS server built from the real server side of the
// transport and association and the codec: every request crosses TCP, CR/CC, the session and
// presentation layers and back.
#include "tase2/client.h"
#include "tase2/iccp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/cleanup.h"
#include "core/log.h"
#include "iso/association_peer.h"
#include "iso/session.h"
#include "mms/codec.h"
#include "mms/logging.h"
#include "mms_test_peer.h"
#include "tase2/logging.h"

namespace {

using namespace std::chrono_literals;
using testpeer::MMSPeer;
using tase2::DSCondition;

// A small server model: variables with values, name lists served in pages, writes recorded
// and refused by item name.
struct Model {
  // Held by answer() for the whole of a request. A test takes it as well when it reads writes or
  // changes failLists while the connection is up, because the handler is then called for requests
  // from the peer's side.
  std::mutex mu;
  std::map<std::string, mms::DataValue> values;  // "domain/item" or "item"
  // The key is what a GetNameList request carries. In the tests below class 0 lists variables, 2
  // data sets and 9 domains, while scope 0 is the VMD with an empty domain and scope 1 is the
  // named domain; {2, 1, "ICC1"} therefore holds the data sets of ICC1.
  std::map<std::tuple<int, int, std::string>, std::vector<std::string>> lists;  // class, scope, domain
  // The default is far above the length of the lists used here, so a listing fits in one page
  // unless a test lowers it.
  std::size_t pageSize = 1000;
  // Matched against the item alone, without its domain, and as a whole name: refusing "DSTrans2"
  // leaves writes to "DSTrans2.Interval" accepted.
  std::set<std::string> refuseWrites;                      // items whose write is refused
  std::set<std::tuple<int, int, std::string>> failLists;  // listings answered with an error
  // In order of arrival and including the refused ones, so a test can see what the client
  // attempted and where it stopped.
  std::vector<std::pair<std::string, mms::DataValue>> writes;
  std::optional<mms::IdentifyResponse> identify;  // absent: Identify is refused
  std::map<std::string, mms::TypeSpecification> types;  // "domain/item"; others are refused

  // Picks the answer by which service of the request is set. A service that is not handled, an
  // Identify without a stored identity and a type query for an unknown name all fall through to
  // the service error at the end (class 4, code 1), which is how a test gets a refusal by leaving
  // something out.
  std::vector<mms::MMSPDU> answer(const mms::ConfirmedRequestPDU& req) {
    std::lock_guard lock(mu);
    const auto& s = *req.Service;
    if (s.Identify && identify) {
      mms::ConfirmedResponsePDU r;
      r.InvokeID = req.InvokeID;
      r.Service.emplace().Identify = *identify;
      return {r};
    }
    if (s.Read) {
      std::vector<mms::AccessResult> results;
      // One result per variable, in the order of the request. An unknown name yields an access
      // error in its own place and leaves its neighbours' results intact; the identity read with a
      // missing ModelName depends on that.
      for (const auto& v : s.Read->VariableAccessSpecification->ListOfVariable) {
        auto it = values.find(v.Name.String());
        results.push_back(it == values.end() ? testpeer::Denied(10) : testpeer::Ok(it->second));
      }
      return {testpeer::ReadAnswer(req.InvokeID, std::move(results))};
    }
    if (s.Write) {
      const auto& v = s.Write->VariableAccessSpecification->ListOfVariable.at(0);
      // Recorded before the refusal is decided, so a denied write still counts in the sequences
      // the tests compare.
      writes.emplace_back(v.Name.String(), s.Write->ListOfData.at(0));
      return {testpeer::WriteAnswer(req.InvokeID, !refuseWrites.contains(v.Name.Item))};
    }
    if (s.GetVariableAccessAttributes && types.contains(s.GetVariableAccessAttributes->Name.String())) {
      auto it = types.find(s.GetVariableAccessAttributes->Name.String());
      mms::ConfirmedResponsePDU r;
      r.InvokeID = req.InvokeID;
      r.Service.emplace().GetVariableAccessAttributes = mms::GetVariableAccessAttributesResponse{false, it->second};
      return {r};
    }
    if (s.GetNameList) {
      const auto& g = *s.GetNameList;
      auto key = std::make_tuple(g.ObjectClass, g.ObjectScope, g.DomainName);
      if (failLists.contains(key)) return {testpeer::ErrorAnswer(req.InvokeID, 2, 1)};
      // Indexing creates an empty list for a key that was never set, so an unknown listing is
      // answered with no names and no error. To have a listing refused, a test must put its key in
      // failLists.
      const auto& all = lists[key];
      std::size_t start = 0;
      // Finds the name the client continues after and starts one past it. With a, b, c, d, e,
      // pages of 2 and ContinueAfter "b", the loop stops at index 1, start becomes 2 and the page
      // is c, d. If the name is unknown, start ends up past the end, which gives an empty page
      // with nothing more to follow.
      if (!g.ContinueAfter.empty()) {
        while (start < all.size() && all[start] != g.ContinueAfter) ++start;
        ++start;
      }
      std::vector<std::string> page;
      for (std::size_t i = start; i < all.size() && page.size() < pageSize; ++i) page.push_back(all[i]);
      // For the pages above: start 2 plus 2 names is 4, less than 5, so more follows; the next
      // page starts at 4 with one name, 4 + 1 is not less than 5, and the listing ends.
      const bool more = start + page.size() < all.size();
      return {testpeer::NameListAnswer(req.InvokeID, std::move(page), more)};
    }
    return {testpeer::ErrorAnswer(req.InvokeID, 4, 1)};
  }

  // The returned function keeps a pointer to this Model, so the Model has to outlive the peer that
  // calls it. The tests declare the Model before the Conn, which gives that order of destruction.
  MMSPeer::Handler handler() {
    return [this](const mms::ConfirmedRequestPDU& r) { return answer(r); };
  }
};

// Peer, endpoint and client, torn down in the owner's order (client first).
struct Conn {
  MMSPeer peer;
  tase2::Endpoint endpoint;
  // Declared after the endpoint it is built on, so it is also destroyed before it; the peer,
  // declared first, goes last.
  std::unique_ptr<tase2::Client> client;

  // Prepares everything but does not connect. That leaves a test room to install report or message
  // callbacks, or to change limits, before the first PDU can arrive. The timeout is how long the
  // client waits for a response; the two 10000 values are the endpoint's own time-outs.
  explicit Conn(MMSPeer::Handler h, std::chrono::milliseconds timeout = 5s, MMSPeer::Options opts = {})
      : peer(std::move(h), opts) {
    endpoint.SetTimeouts(10000, 10000);
    client = tase2::Client::NewClient(endpoint, timeout);
  }
  ::testing::AssertionResult connect() {
    // The outcome is returned as an AssertionResult so that ASSERT_TRUE(c.connect()) prints the
    // endpoint's error text when it fails.
    auto st = endpoint.Connect("127.0.0.1", peer.Port());
    if (!st) return ::testing::AssertionFailure() << st.error().text();
    return ::testing::AssertionSuccess();
  }
  // Closing in the destructor's body happens before any member is destroyed, so the client shuts
  // down while endpoint and peer still exist, also when an ASSERT leaves the test early.
  ~Conn() { client->Close(); }
};

// Captures the tase2 package's log lines at debug level.
struct DebugLog {
  // The sink appends under this lock while matching() reads from the test's own thread.
  std::mutex mu;
  std::vector<std::string> lines;
  DebugLog() {
    tase2::SetLogLevel(core::kLogDebug);
    // The sink captures this object, so it must be removed before the object dies; the destructor
    // does that first. Declare a DebugLog ahead of the Conn whose lines it collects, so that it is
    // still there while the connection shuts down.
    core::logger().setSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~DebugLog() {
    core::logger().discard();
    tase2::SetLogLevel(core::kLogError);
  }
  // Returns the lines that contain s, each cut to begin at its first occurrence. Whatever the
  // logger puts in front of the text is dropped, so expectations can be compared as exact strings,
  // with the trailing newline kept.
  std::vector<std::string> matching(const std::string& s) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) out.push_back(l.substr(l.find(s)));
    return out;
  }
};

// ---- Requests and answers -----------------------------------------------------------------

TEST(ClientLoopback, ConcurrentReadsAnsweredInReverseOrder) {
  // The server keeps request 1 until request 2 arrives, then answers 2 before 1.
  std::mutex mu;
  // The invoke ID of the request being kept back; empty until the first one has arrived, which is
  // also how the handler tells the two requests apart.
  std::optional<std::uint32_t> held;
  Conn c([&](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    const auto& item = req.Service->Read->VariableAccessSpecification->ListOfVariable.at(0).Name.Item;
    std::lock_guard lock(mu);
    if (!held) {
      // Returning no PDU leaves this request unanswered; its answer goes out with that of the next
      // one.
      held = req.InvokeID;
      return {};
    }
    // The second request gets its own item name back and the held one gets "first". Were answers
    // matched by order of arrival instead of invoke ID, the two callers would end up with each
    // other's text.
    return {testpeer::ReadAnswer(req.InvokeID, {testpeer::Ok(mms::NewVisibleStringValue(item))}),
            testpeer::ReadAnswer(*held, {testpeer::Ok(mms::NewVisibleStringValue("first"))})};
  });
  ASSERT_TRUE(c.connect());

  // Both start as a failure, so a thread that never stored a result is noticed. Each thread writes
  // its own variable and the test reads them after both joins, which is why no lock is needed.
  core::Result<std::optional<mms::DataValue>> a = core::fail("not run"), b = core::fail("not run");
  std::thread t1([&] { a = c.client->ReadDataValue("D", "first"); });
  // The second thread may not start until the server has the first request. This fixes the order:
  // "first" travels as invoke ID 1 and is the one held, "second" as 2.
  c.peer.WaitRequests(1);
  std::thread t2([&] { b = c.client->ReadDataValue("D", "second"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ((*a)->VisibleStringVal, "first");
  EXPECT_EQ((*b)->VisibleStringVal, "second");
  auto reqs = c.peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].InvokeID, 1u);
  EXPECT_EQ(reqs[1].InvokeID, 2u);
}

// One connection serves all the cases in turn. Since the successful read comes after four failing
// ones, the test also shows that none of those answers leaves the client unable to go on.
TEST(ClientLoopback, ReadDataValueOutcomes) {
  using Answer = std::function<std::vector<mms::MMSPDU>(std::uint32_t)>;
  const struct {
    const char* name;
    Answer answer;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"confirmed error", [](std::uint32_t id) { return std::vector<mms::MMSPDU>{testpeer::ErrorAnswer(id, 2, 1)}; },
       "ReadDataValue: MMS error: definition: object-undefined (class 2, code 1)"},
      {"no access result", [](std::uint32_t id) { return std::vector<mms::MMSPDU>{testpeer::ReadAnswer(id, {})}; },
       "ReadDataValue: no result returned"},
      {"failure result",
       [](std::uint32_t id) { return std::vector<mms::MMSPDU>{testpeer::ReadAnswer(id, {testpeer::Denied()})}; },
       "ReadDataValue: server returned error: object-access-denied (3)"},
      {"answer of another service",
       [](std::uint32_t id) { return std::vector<mms::MMSPDU>{testpeer::NameListAnswer(id, {"x"}, false)}; },
       "ReadDataValue: unexpected response type: mms.GetNameListResponse"},
      {"value",
       [](std::uint32_t id) {
         return std::vector<mms::MMSPDU>{testpeer::ReadAnswer(id, {testpeer::Ok(mms::NewIntegerValue(42))})};
       },
       nullptr},
  };
  // The handler calls this on the peer's side, so it is swapped under the lock, and it must be set
  // before a request is sent: calling an empty std::function throws.
  Answer current;
  std::mutex mu;
  Conn c([&](const mms::ConfirmedRequestPDU& req) {
    std::lock_guard lock(mu);
    return current(req.InvokeID);
  });
  ASSERT_TRUE(c.connect());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      current = tc.answer;
    }
    auto r = c.client->ReadDataValue("ICC1", "X");
    if (tc.wantError != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.wantError);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->IntVal, 42);
    }
  }
}

TEST(ClientLoopback, TimedOutRequestIgnoresItsLateAnswer) {
  // Request 1 is answered after its time-out; request 2 must get its own answer.
  Conn c(
      [](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
        // Twice the client's 200 ms time-out. The peer serves one request at a time, so the late
        // answer to request 1 is sent ahead of the answer to request 2 and the client has to
        // discard it while waiting for its own.
        if (req.InvokeID == 1) std::this_thread::sleep_for(400ms);
        return {testpeer::ReadAnswer(req.InvokeID,
                                     {testpeer::Ok(mms::NewIntegerValue(static_cast<std::int64_t>(req.InvokeID)))})};
      },
      200ms);
  ASSERT_TRUE(c.connect());
  auto r1 = c.client->ReadDataValue("", "X");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "ReadDataValue: request timed out (invokeID=1)");
  EXPECT_TRUE(r1.error().is(core::ErrorKind::Timeout));

  // Request 2 may have to wait for the rest of the 400 ms sleep, about 200 ms, which the old
  // time-out would barely cover or miss.
  c.client->MMS().SetResponseTimeout(5s);
  auto r2 = c.client->ReadDataValue("", "X");
  ASSERT_TRUE(r2) << r2.error().text();
  // The value sent is the invoke ID itself, so 2 proves that the answer belongs to this request;
  // the late one would have shown 1.
  EXPECT_EQ((*r2)->IntVal, 2);
}

// A refused write is reported per variable with its access error, while a type query the model
// does not know comes back as a service error for the whole request. The two therefore reach the
// caller with different wording.
TEST(ClientLoopback, WriteAndTypeOutcomes) {
  Model m;
  m.refuseWrites = {"Locked"};
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(c.client->WriteDataValue("ICC1", "Setpoint_1", mms::NewFloat32Value(1.5f)));
  auto denied = c.client->WriteDataValue("ICC1", "Locked", mms::NewBooleanValue(true));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "WriteDataValue: server denied the write: object-access-denied (3)");

  // The model answers GetVariableAccessAttributes with a service error.
  auto t = c.client->GetVariableType("ICC1", "X");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "GetVariableType ICC1/X: MMS error: service: primitives-out-of-sequence (class 4, code 1)");
  // Without a domain the message names the bare item, "Y", where the one above has "ICC1/X".
  auto v = c.client->GetVariableType("", "Y");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "GetVariableType Y: MMS error: service: primitives-out-of-sequence (class 4, code 1)");
}

// The answer nests a type within a type, a structure with one component "Value" that is a 32-bit
// float, so the check covers the inner description surviving the encoding and decoding as well as
// the outer kind.
TEST(ClientLoopback, GetVariableTypeReturnsTheDescription) {
  Conn c([](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    mms::ConfirmedResponsePDU r;
    r.InvokeID = req.InvokeID;
    auto& g = r.Service.emplace().GetVariableAccessAttributes.emplace();
    mms::TypeSpecification t;
    t.Type = mms::DataType::Structure;
    mms::TypeSpecification f;
    f.Type = mms::DataType::FloatingPoint;
    f.FormatWidth = 32;
    f.ExponentWidth = 8;
    t.Components.push_back(mms::TypeComponent{"Value", f});
    g.TypeSpecification = t;
    return {r};
  });
  ASSERT_TRUE(c.connect());
  auto t = c.client->GetVariableType("ICC1", "P1");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(*t);
  EXPECT_EQ((*t)->Type, mms::DataType::Structure);
  ASSERT_EQ((*t)->Components.size(), 1u);
  EXPECT_EQ((*t)->Components[0].Type->Type, mms::DataType::FloatingPoint);
  auto req = c.peer.Requests().at(0).Service->GetVariableAccessAttributes;
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Name, (mms::ObjectRef{"ICC1", "P1"}));
}

// ---- Identity, listing, discovery ---------------------------------------------------------

TEST(ClientLoopback, PeerIdentity) {
  // ModelName is left out on purpose: the model then denies that one variable and the client must
  // keep the other two. The three names go out in a single Read and the results are assigned by
  // position, so the order checked below is part of what makes the identity right.
  Model m;
  m.values["VendorName"] = mms::NewVisibleStringValue("Acme");
  m.values["Revision"] = mms::NewVisibleStringValue("3.1");
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());
  auto id = c.client->ReadPeerIdentity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->Vendor, "Acme");
  EXPECT_EQ(id->Model, "");  // refused with an access error
  EXPECT_EQ(id->Revision, "3.1");
  const auto vars = c.peer.Requests().at(0).Service->Read->VariableAccessSpecification->ListOfVariable;
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].Name, (mms::ObjectRef{"", "VendorName"}));
  EXPECT_EQ(vars[1].Name, (mms::ObjectRef{"", "ModelName"}));
  EXPECT_EQ(vars[2].Name, (mms::ObjectRef{"", "Revision"}));

  // Fewer than three results: an empty identity, no error.
  c.peer.SetHandler([](const mms::ConfirmedRequestPDU& req) {
    return std::vector<mms::MMSPDU>{testpeer::ReadAnswer(
        req.InvokeID, {testpeer::Ok(mms::NewVisibleStringValue("A")), testpeer::Ok(mms::NewVisibleStringValue("B"))})};
  });
  auto two = c.client->ReadPeerIdentity();
  // Even the first result, "A", is not used as the vendor: with the count wrong, it is not certain
  // which name a result belongs to.
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->Vendor, "");
  EXPECT_EQ(two->Model, "");
}

// Five names in pages of two take three requests, each continuing after the last name of the page
// before: "", then "b", then "d". The third answer holds just "e" and says that nothing follows,
// which ends the listing.
TEST(ClientLoopback, ListingFollowsContinueAfterAcrossPages) {
  // Declared before the Conn, so the sink outlives the client whose lines it takes.
  DebugLog log;
  Model m;
  m.pageSize = 2;
  m.lists[{0, 1, "ICC1"}] = {"a", "b", "c", "d", "e"};
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());

  auto names = c.client->ListDomainVariables("ICC1");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto reqs = c.peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* wantContinue[] = {"", "b", "d"};
  for (int i = 0; i < 3; ++i) {
    const auto& g = *reqs[static_cast<std::size_t>(i)].Service->GetNameList;
    EXPECT_EQ(g.ObjectClass, 0);
    EXPECT_EQ(g.ObjectScope, 1);
    EXPECT_EQ(g.DomainName, "ICC1");
    EXPECT_EQ(g.ContinueAfter, wantContinue[i]);
  }
  // The continueAfter in a line is the one sent with that page's request, not the one the next
  // request will use, so the first line shows it empty.
  EXPECT_EQ(log.matching("[CLIENT] listAll"),
            (std::vector<std::string>{
                "[CLIENT] listAll page=1 got=2 more=true continueAfter=\"\"\n",
                "[CLIENT] listAll page=2 got=2 more=true continueAfter=\"b\"\n",
                "[CLIENT] listAll page=3 got=1 more=false continueAfter=\"d\"\n",
            }));

  // The page callback sees each page and can stop after the first.
  std::vector<int> pages;
  // Returning false from the callback ends the listing early and counts as success. One further
  // request follows the three above, hence four in all, although the server still had names to
  // give.
  auto st = c.client->ListDomainVariablesWithCallback("ICC1", [&](const std::vector<std::string>& page, int n) {
    pages.push_back(n);
    EXPECT_EQ(page, (std::vector<std::string>{"a", "b"}));
    return false;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(pages, (std::vector<int>{1}));
  EXPECT_EQ(c.peer.Requests().size(), 4u);
}

// The server claims in every answer that more follows, so the client has to notice by itself that
// the listing is going nowhere. The request counts matter as much as the names: they show that it
// stops at the first page that brings no progress.
TEST(ClientLoopback, ListingEndsOnServersThatDoNotAdvance) {
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string& continueAfter)> page;
    std::vector<std::string> want;
    std::size_t requests;
  } cases[] = {
      {"more follows with no names", [](const std::string&) { return std::vector<std::string>{}; }, {}, 1},
      {"same page again and again",
       [](const std::string&) { return std::vector<std::string>{"x", "y"}; }, {"x", "y"}, 2},
      {"continuation repeated as the last name",
       [](const std::string& after) {
         // Request 1 yields a, b. Request 2 continues after "b" and gets c, b, whose last name is
         // the continuation just used. Going on would ask the same question again, so the page is
         // dropped whole and "c" is not in the result either.
         return after.empty() ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"c", after};
       },
       {"a", "b"},
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c([&](const mms::ConfirmedRequestPDU& req) {
      return std::vector<mms::MMSPDU>{
          testpeer::NameListAnswer(req.InvokeID, tc.page(req.Service->GetNameList->ContinueAfter), true)};
    });
    ASSERT_TRUE(c.connect());
    auto names = c.client->ListVMDVariables();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, tc.want);
    EXPECT_EQ(c.peer.Requests().size(), tc.requests);
  }
}

TEST(ClientLoopback, ListingThatNeverEndsHitsTheNameLimit) {
  // Every page brings two new names and says more follow.
  Conn c([](const mms::ConfirmedRequestPDU& req) {
    // Names built from the invoke ID never repeat, so the checks for a listing that stands still
    // do not fire and the limit alone can end it.
    const std::string n = std::to_string(req.InvokeID);
    return std::vector<mms::MMSPDU>{testpeer::NameListAnswer(req.InvokeID, {n + "a", n + "b"}, true)};
  });
  ASSERT_TRUE(c.connect());
  // Pages of two names give 2, 4, 6, 8 and then 10. The limit of 9 is first exceeded on the fifth
  // page, so five requests are made and the listing fails, with no partial list returned.
  c.client->SetMaxNamesPerListing(9);
  auto names = c.client->ListDomains();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "listing stopped: more than 9 names");
  EXPECT_TRUE(names.error().is(core::ErrorKind::Limit));
  EXPECT_EQ(c.peer.Requests().size(), 5u);
}

// Domains are kept as the server lists them: ICC2 stands first here and must stay first in the
// result and in the order of the requests. The two listings not set up, data sets of ICC2 and
// variables of ICC1, are answered empty but must still be asked for.
TEST(ClientLoopback, DiscoverAllAsksInOrder) {
  Model m;
  m.values["VendorName"] = mms::NewVisibleStringValue("Acme");
  m.lists[{0, 0, ""}] = {"VendorName", "ModelName"};
  m.lists[{2, 0, ""}] = {"VDS"};
  m.lists[{9, 0, ""}] = {"ICC2", "ICC1"};
  m.lists[{0, 1, "ICC2"}] = {"X"};
  m.lists[{2, 1, "ICC1"}] = {"DS1"};
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());

  auto d = c.client->DiscoverAll();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Vendor, "Acme");
  EXPECT_EQ(d->VmdVariables, (std::vector<std::string>{"VendorName", "ModelName"}));
  EXPECT_EQ(d->VmdDatasets, (std::vector<std::string>{"VDS"}));
  ASSERT_EQ(d->Domains.size(), 2u);
  EXPECT_EQ(d->Domains[0].Name, "ICC2");
  EXPECT_EQ(d->Domains[0].Vars, (std::vector<std::string>{"X"}));
  EXPECT_EQ(d->Domains[1].Datasets, (std::vector<std::string>{"DS1"}));

  // Flattens the recorded requests to "class/scope/domain" so that the whole sequence can be
  // compared at once: "0/1/ICC2" asks for the variables in domain ICC2. The vendor variable
  // answers the identity read, so no Identify request stands between it and the listings.
  std::vector<std::string> order;
  for (const auto& r : c.peer.Requests()) {
    if (r.Service->Read) {
      order.push_back("read");
    } else {
      const auto& g = *r.Service->GetNameList;
      order.push_back(std::to_string(g.ObjectClass) + "/" + std::to_string(g.ObjectScope) + "/" + g.DomainName);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"read", "0/0/", "2/0/", "9/0/", "0/1/ICC2", "2/1/ICC2", "0/1/ICC1",
                                             "2/1/ICC1"}));
}

TEST(ClientLoopback, DiscoverAllToleratesRefusedListings) {
  // A server shaped like a plain MMS device: no identity variables, VMD variables refused, one
  // domain whose variables cannot be listed and one whose data sets cannot. Every other listing
  // is still asked for and kept.
  Model m;
  m.lists[{9, 0, ""}] = {"ICC1", "ICC2"};
  m.lists[{2, 1, "ICC1"}] = {"DS0"};
  m.lists[{0, 1, "ICC2"}] = {"X"};
  // Refuses the VMD's variables, the variables of ICC1 and the data sets of ICC2. The listings
  // around them stay available, so a discovery that gave up at the first refusal would lose names
  // checked below.
  m.failLists = {{0, 0, ""}, {0, 1, "ICC1"}, {2, 1, "ICC2"}};
  // No identity variables are stored, so the identity can come from Identify alone.
  m.identify = mms::IdentifyResponse{"Vendor Co", "Box", "4.2"};
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());
  const std::string refused = "MMS error: definition: object-undefined (class 2, code 1)";
  auto d = c.client->DiscoverAll();
  // The discovery as a whole succeeds. A refusal is kept in the error field beside the list it
  // concerns, so a caller must look at that field to tell a refused listing from an empty one,
  // such as the VMD's data sets here.
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Vendor, "Vendor Co");
  EXPECT_EQ(d->Model, "Box");
  EXPECT_EQ(d->Revision, "4.2");
  ASSERT_TRUE(d->VmdVariablesErr);
  EXPECT_EQ(d->VmdVariablesErr->text(), refused);
  EXPECT_FALSE(d->VmdDatasetsErr);
  EXPECT_FALSE(d->DomainsErr);
  ASSERT_EQ(d->Domains.size(), 2u);
  ASSERT_TRUE(d->Domains[0].VarsErr);
  EXPECT_EQ(d->Domains[0].VarsErr->text(), refused);
  EXPECT_FALSE(d->Domains[0].DatasetsErr);
  EXPECT_EQ(d->Domains[0].Datasets, (std::vector<std::string>{"DS0"}));
  EXPECT_FALSE(d->Domains[1].VarsErr);
  EXPECT_EQ(d->Domains[1].Vars, (std::vector<std::string>{"X"}));
  ASSERT_TRUE(d->Domains[1].DatasetsErr);
  EXPECT_EQ(d->Domains[1].DatasetsErr->text(), refused);
  EXPECT_TRUE(d->Domains[1].Datasets.empty());

  // A refused domain list leaves the VMD's names and says why there are no domains.
  {
    // The connection is still up and answer() reads this set under the same lock.
    std::lock_guard lock(m.mu);
    m.failLists.insert({9, 0, ""});
  }
  auto e = c.client->DiscoverAll();
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->DomainsErr);
  EXPECT_EQ(e->DomainsErr->text(), refused);
  EXPECT_TRUE(e->Domains.empty());
  EXPECT_FALSE(e->VmdDatasetsErr);
}

// A connection lost in the middle of a discovery fails it: no listing after it is asked for, and
// no refusal is made up of it.
TEST(ClientLoopback, DiscoverAllEndsOnALostConnection) {
  // The client's time-out is set to 30 s below, so a failure that comes promptly is due to the
  // dropped connection and not to waiting too long.
  Model m;
  m.values["VendorName"] = mms::NewVisibleStringValue("Acme");
  m.lists[{9, 0, ""}] = {"ICC1", "ICC2"};
  // The data sets of ICC1 are never answered: the connection drops while that request waits.
  Conn c([&m](const mms::ConfirmedRequestPDU& r) {
    // Matches one listing, class 2 (data sets) of ICC1, and returns no answer for it; other
    // requests go on to the model. The discovery is thereby stopped at a known place.
    if (r.Service->GetNameList && r.Service->GetNameList->ObjectClass == 2 &&
        r.Service->GetNameList->DomainName == "ICC1") {
      return std::vector<mms::MMSPDU>{};
    }
    return m.answer(r);
  }, 30s);
  ASSERT_TRUE(c.connect());
  core::Result<tase2::DiscoveryResult> d = core::fail("not run");
  std::thread caller([&] { d = c.client->DiscoverAll(); });
  // Identity read, VMD variables, VMD data sets, domains, ICC1's variables, ICC1's data sets.
  EXPECT_EQ(c.peer.WaitRequests(6).size(), 6u);
  // Dropped after the sixth request is known to have arrived, so the loss hits a discovery that is
  // waiting in the middle of its work and not one between two requests.
  c.peer.DropConnection();
  caller.join();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("connection lost"), std::string::npos) << d.error().text();
  EXPECT_TRUE(tase2::ConnectionLost(d.error()));
  // Still six: nothing was asked about ICC2 after the loss. A discovery that took the loss for a
  // refused listing would have gone on to it.
  EXPECT_EQ(c.peer.Requests().size(), 6u);
}

TEST(ClientLoopback, IdentityFallsBackToIdentify) {
  const struct {
    const char* name;
    bool vars;                                      // identity variables present
    std::optional<mms::IdentifyResponse> identify;  // Identify answered
    std::string wantVendor;
    bool wantIdentifyAsked;
  } cases[] = {
      {"variables win", true, mms::IdentifyResponse{"Other", "M", "R"}, "Acme", false},
      {"Identify when the variables are missing", false, mms::IdentifyResponse{"Other", "M", "R"}, "Other", true},
      {"neither: empty and no error", false, std::nullopt, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Model m;
    // One variable is enough for the variables to win. ModelName and Revision are denied in that
    // case, yet Identify is not asked to fill them in.
    if (tc.vars) m.values["VendorName"] = mms::NewVisibleStringValue("Acme");
    m.identify = tc.identify;
    Conn c(m.handler());
    ASSERT_TRUE(c.connect());
    auto id = c.client->DiscoverIdentity();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->Vendor, tc.wantVendor);
    // Looks through all requests, because the identity variables are read first and an Identify
    // can come only after them.
    bool asked = false;
    for (const auto& r : c.peer.Requests()) asked = asked || r.Service->Identify.has_value();
    EXPECT_EQ(asked, tc.wantIdentifyAsked);
  }
}

// ---- Data sets and transfer sets ----------------------------------------------------------

TEST(ClientLoopback, DataSetLifecycle) {
  // Guards refuseDefine, which the test flips while the handler may be called. The handler is
  // written out here because Model does not serve the requests that define, describe or delete a
  // data set.
  std::mutex mu;
  bool refuseDefine = false;
  Conn c([&](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    std::lock_guard lock(mu);
    mms::ConfirmedResponsePDU r;
    r.InvokeID = req.InvokeID;
    const auto& s = *req.Service;
    if (s.DefineNamedVariableList) {
      if (refuseDefine) return {testpeer::ErrorAnswer(req.InvokeID, 2, 3)};
      r.Service.emplace().DefineNamedVariableList.emplace();
    } else if (s.Read) {
      // The middle result is a failure, to show that it turns into an empty value in its own
      // place: the list keeps three entries, and the third one is still the third member's.
      return {testpeer::ReadAnswer(req.InvokeID, {testpeer::Ok(mms::NewIntegerValue(1)), testpeer::Denied(),
                                                  testpeer::Ok(mms::NewIntegerValue(3))})};
    } else if (s.GetNamedVariableListAttributes) {
      r.Service.emplace().GetNamedVariableListAttributes.emplace().ListOfVariable = {{"ICC1", "A"}, {"ICC1", "B"}};
    } else if (s.DeleteNamedVariableList) {
      r.Service.emplace().DeleteNamedVariableList.emplace();  // no list matched: still success
    }
    return {r};
  });
  ASSERT_TRUE(c.connect());
  auto& store = c.client->TransferSets();

  // "VCC" stands for the scope outside any domain: the name goes out as plain "DS1", whereas the
  // data set in ICC1 becomes "ICC1/DS2". The client's store uses these same names.
  ASSERT_TRUE(c.client->CreateDataSet("VCC", "DS1", {{"", "A"}}));
  ASSERT_TRUE(c.client->CreateDataSet("ICC1", "DS2", {{"ICC1", "A"}, {"ICC1", "B"}}));
  auto reqs = c.peer.Requests();
  EXPECT_EQ(reqs[0].Service->DefineNamedVariableList->VariableListName, "DS1");
  EXPECT_EQ(reqs[1].Service->DefineNamedVariableList->VariableListName, "ICC1/DS2");
  EXPECT_EQ(reqs[1].Service->DefineNamedVariableList->ListOfVariable,
            (std::vector<mms::ObjectRef>{{"ICC1", "A"}, {"ICC1", "B"}}));
  EXPECT_EQ(store.DataSetNames(), (std::vector<std::string>{"DS1", "ICC1/DS2"}));

  {
    std::lock_guard lock(mu);
    refuseDefine = true;
  }
  auto failed = c.client->CreateDataSet("ICC1", "DS3", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "CreateDataSet: MMS error: definition: type-unsupported (class 2, code 3)");
  // A data set the server refused must not enter the store, so it still has the two created
  // before.
  EXPECT_EQ(store.DataSetNames().size(), 2u);

  auto values = c.client->ReadDataSet("ICC1/DS2");
  ASSERT_TRUE(values) << values.error().text();
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0]->IntVal, 1);
  EXPECT_FALSE((*values)[1]);
  EXPECT_EQ((*values)[2]->IntVal, 3);
  const auto read = *c.peer.Requests().back().Service->Read;
  EXPECT_TRUE(read.SpecificationWithResult);
  EXPECT_EQ(read.VariableAccessSpecification->VariableListName, (mms::ObjectRef{"ICC1", "DS2"}));

  auto members = c.client->GetDataSetMembers("ICC1/DS2");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, (std::vector<mms::ObjectRef>{{"ICC1", "A"}, {"ICC1", "B"}}));

  // The server answers without naming how many lists it deleted, and the client still takes that
  // as success and forgets the data set.
  ASSERT_TRUE(c.client->DeleteDataSet("ICC1/DS2"));
  EXPECT_EQ(c.peer.Requests().back().Service->DeleteNamedVariableList->VariableListName, "ICC1/DS2");
  EXPECT_EQ(store.DataSetNames(), (std::vector<std::string>{"DS1"}));
}

// The nine settings travel as nine separate writes, and starting and stopping add one write of
// Status each, eleven in all. Status is not among the nine, so configuring a transfer set does not
// start it.
TEST(ClientLoopback, ConfigureTransferSetWritesNineAttributesInOrder) {
  Model m;
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());
  // The empty data set domain makes the scope 0 and the domain name empty; with a domain the scope
  // is 1, as the next test checks. The two conditions combine to the 3 expected for
  // DSConditionsRequested.
  ASSERT_TRUE(c.client->ConfigureDSTransferSet("ICC1", "DSTrans1", "", "DS1", 10, 2, 60, true, false,
                                                DSCondition(DSCondition::Interval | DSCondition::Change)));
  ASSERT_TRUE(c.client->StartDSTransferSet("ICC1", "DSTrans1"));
  ASSERT_TRUE(c.client->StopDSTransferSet("ICC1", "DSTrans1"));

  const struct {
    const char* item;
    mms::DataValue value;
  } want[] = {
      {"ICC1/DSTrans1.DataSetName.Scope", mms::NewUnsignedValue(0)},
      {"ICC1/DSTrans1.DataSetName.DomainName", mms::NewVisibleStringValue("")},
      {"ICC1/DSTrans1.DataSetName.Name", mms::NewVisibleStringValue("DS1")},
      {"ICC1/DSTrans1.Interval", mms::NewIntegerValue(10)},
      {"ICC1/DSTrans1.BufferTime", mms::NewIntegerValue(2)},
      {"ICC1/DSTrans1.IntegrityCheck", mms::NewIntegerValue(60)},
      {"ICC1/DSTrans1.RBE", mms::NewBooleanValue(true)},
      {"ICC1/DSTrans1.AllChangesReported", mms::NewBooleanValue(false)},
      {"ICC1/DSTrans1.DSConditionsRequested", mms::NewIntegerValue(3)},
      {"ICC1/DSTrans1.Status", mms::NewBooleanValue(true)},
      {"ICC1/DSTrans1.Status", mms::NewBooleanValue(false)},
  };
  std::lock_guard lock(m.mu);
  ASSERT_EQ(m.writes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].item);
    EXPECT_EQ(m.writes[i].first, want[i].item);
    EXPECT_EQ(m.writes[i].second, want[i].value);
  }
}

// BufferTime is the fifth of the nine writes. The server sees five, the refused one included, and
// the remaining four are not sent. The four taken before it are not undone, so a slot can be left
// partly configured after a failure.
TEST(ClientLoopback, ConfigureTransferSetStopsAtTheFirstRefusedWrite) {
  Model m;
  // The refusals name different slots so that both halves of the test can share one model:
  // configuring DSTrans1 fails midway, starting DSTrans2 fails at its single write.
  m.refuseWrites = {"DSTrans1.BufferTime", "DSTrans2.Status"};
  Conn c(m.handler());
  ASSERT_TRUE(c.connect());
  auto st = c.client->ConfigureDSTransferSet("ICC1", "DSTrans1", "ICC1", "DS1", 10, 2, 60, true, false,
                                             DSCondition(DSCondition::Interval));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "ConfigureDSTransferSet ICC1/DSTrans1.DSTrans1.BufferTime: WriteDataValue: server denied the write: "
            "object-access-denied (3)");
  {
    std::lock_guard lock(m.mu);
    ASSERT_EQ(m.writes.size(), 5u);
    EXPECT_EQ(m.writes[0].second, mms::NewUnsignedValue(1));  // the data set has a domain
    EXPECT_EQ(m.writes[4].first, "ICC1/DSTrans1.BufferTime");
  }

  auto start = c.client->StartDSTransferSet("ICC1", "DSTrans2");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(),
            "StartDSTransferSet ICC1/DSTrans2: WriteDataValue: server denied the write: object-access-denied (3)");
}

// A server that describes its slot with its own types: the one write follows them (an unsigned
// interval, the conditions as a bit string, a data set name without a scope) and keeps what it
// does not set as read; a server that refuses it gets the component writes, in their order, and
// the Critical flag after them.
TEST(ClientLoopback, ActivateWritesTheSlotAsItsTypeSaysElseItsComponents) {
  auto type = [](mms::DataType t, int size) {
    mms::TypeSpecification x;
    x.Type = t;
    x.Size = size;
    return x;
  };
  auto structOf = [](std::vector<std::pair<std::string, mms::TypeSpecification>> parts) {
    mms::TypeSpecification x;
    x.Type = mms::DataType::Structure;
    for (auto& [n, t] : parts) {
      mms::TypeComponent c;
      c.Name = n;
      c.Type = std::move(t);
      x.Components.push_back(std::move(c));
    }
    return x;
  };
  const auto i32 = type(mms::DataType::Integer, 32);
  const auto boolean = type(mms::DataType::Boolean, 0);
  // The order of the components fixes the positions used below: 0 DataSetName, 1 StartTime, 2
  // Interval, 3 TLE, 4 BufferTime, 5 IntegrityCheck, 6 DSConditionsRequested, 7 BlockData, 8
  // Critical, 9 RBE, 10 AllChangesReported, 11 Status, 12 EventCodeRequested. Adding or moving one
  // means renumbering the checks.
  const auto slotType = structOf({
      {"DataSetName", structOf({{"DomainName", type(mms::DataType::VisibleString, 32)},
                                {"Name", type(mms::DataType::VisibleString, 32)}})},
      {"StartTime", i32}, {"Interval", type(mms::DataType::Unsigned, 32)}, {"TLE", i32}, {"BufferTime", i32},
      {"IntegrityCheck", i32}, {"DSConditionsRequested", type(mms::DataType::BitString, 5)}, {"BlockData", boolean},
      {"Critical", boolean}, {"RBE", boolean}, {"AllChangesReported", boolean}, {"Status", boolean},
      {"EventCodeRequested", type(mms::DataType::Integer, 16)},
  });
  mms::DataValue asRead;  // as a server's answer decodes: by position
  asRead.Type = mms::DataType::Structure;
  {
    mms::DataValue ds;
    ds.Type = mms::DataType::Structure;
    ds.StructVal.append(mms::NewVisibleStringValue(""));
    ds.StructVal.append(mms::NewVisibleStringValue(""));
    asRead.StructVal.append(std::move(ds));
  }
  // Fills positions 1 to 6: StartTime 77, Interval 0, TLE 5, then three zeros. The 77 and the 5
  // belong to components the request does not set, so they stand out if the client loses or
  // overwrites them.
  for (std::int64_t v : {77, 0, 5, 0, 0, 0}) asRead.StructVal.append(mms::NewIntegerValue(v));
  // Positions 7 to 11, from BlockData to Status. The 2 that follows lands on EventCodeRequested,
  // the third value that has to come back unchanged.
  for (int k = 0; k < 5; ++k) asRead.StructVal.append(mms::NewBooleanValue(false));
  asRead.StructVal.append(mms::NewIntegerValue(2));
  // What the server gives when asked for the next transfer set: scope 1, domain ICC1, name
  // DSTrans2. It differs from the slot in the request, DSTrans1, so the test can tell that the
  // server's choice is the one used.
  mms::DataValue next;
  next.Type = mms::DataType::Structure;
  next.StructVal.append(mms::NewUnsignedValue(1));
  next.StructVal.append(mms::NewVisibleStringValue("ICC1"));
  next.StructVal.append(mms::NewVisibleStringValue("DSTrans2"));

  tase2::Client::TransferSetRequest req;
  req.Domain = "ICC1";
  req.Slot = "DSTrans1";
  req.DSDomain = "ICC1";
  req.DSName = "DS1";
  req.Interval = 10;
  req.IntegrityPeriod = 60;
  req.RBE = true;
  req.Critical = true;
  req.Conditions = DSCondition(DSCondition::Interval | DSCondition::Change);

  // The same request runs twice, against a server that takes the structure in one write and
  // against one that refuses it. Both must end with the transfer set active, by different writes.
  for (bool refuseWhole : {false, true}) {
    SCOPED_TRACE(refuseWhole ? "whole write refused" : "whole write taken");
    Model m;
    m.values["ICC1/Next_DSTransfer_Set"] = next;
    m.values["ICC1/DSTrans2"] = asRead;
    m.types["ICC1/DSTrans2"] = slotType;
    // Refuses the slot written as a whole but not its components, whose item names are longer.
    if (refuseWhole) m.refuseWrites = {"DSTrans2"};
    Conn c(m.handler());
    ASSERT_TRUE(c.connect());
    auto done = c.client->ActivateDSTransferSet(req);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->Slot, "DSTrans2");
    EXPECT_TRUE(done->Assigned);
    EXPECT_EQ(done->WholeWrite, !refuseWhole);

    std::lock_guard lock(m.mu);
    ASSERT_FALSE(m.writes.empty());
    // The whole write comes first in both runs, since the model records it even when it refuses
    // it. The checks on its content therefore hold for either run.
    EXPECT_EQ(m.writes.front().first, "ICC1/DSTrans2");
    // As the server decodes it: by position.
    const mms::DataValue& whole = m.writes.front().second;
    ASSERT_EQ(whole.StructVal.size(), 13u);
    // Takes a component by position and dereferences it at once, so the size has to be asserted
    // first, as it is above.
    auto at = [&](int i) -> const mms::DataValue& { return *tase2::structElem(whole, static_cast<std::size_t>(i)); };
    ASSERT_EQ(at(0).StructVal.size(), 2u);
    EXPECT_EQ(*tase2::structElem(at(0), 0), mms::NewVisibleStringValue("ICC1"));
    EXPECT_EQ(*tase2::structElem(at(0), 1), mms::NewVisibleStringValue("DS1"));
    EXPECT_EQ(at(1), mms::NewIntegerValue(77));  // kept as read
    EXPECT_EQ(at(2), mms::NewUnsignedValue(10));
    EXPECT_EQ(at(3), mms::NewIntegerValue(5));  // kept as read
    EXPECT_EQ(at(5), mms::NewIntegerValue(60));
    // The type calls for a bit string here, where the component writes of the other tests send the
    // conditions as an integer.
    EXPECT_EQ(at(6), tase2::DSConditionBits(req.Conditions));
    EXPECT_EQ(at(8), mms::NewBooleanValue(true));   // Critical
    EXPECT_EQ(at(11), mms::NewBooleanValue(false)); // Status as read: started by its own write
    EXPECT_EQ(at(12), mms::NewIntegerValue(2));     // kept as read

    std::vector<std::string> after;
    for (std::size_t i = 1; i < m.writes.size(); ++i) after.push_back(m.writes[i].first);
    // The nine writes of a plain configuration, then Critical, then Status last, so that the
    // transfer set starts when everything else is in place.
    const std::vector<std::string> components = {
        "ICC1/DSTrans2.DataSetName.Scope", "ICC1/DSTrans2.DataSetName.DomainName", "ICC1/DSTrans2.DataSetName.Name",
        "ICC1/DSTrans2.Interval",          "ICC1/DSTrans2.BufferTime",             "ICC1/DSTrans2.IntegrityCheck",
        "ICC1/DSTrans2.RBE",               "ICC1/DSTrans2.AllChangesReported",     "ICC1/DSTrans2.DSConditionsRequested",
        "ICC1/DSTrans2.Critical",          "ICC1/DSTrans2.Status"};
    // After an accepted whole write just the start remains; after a refused one all eleven
    // component writes follow.
    EXPECT_EQ(after, refuseWhole ? components : std::vector<std::string>{"ICC1/DSTrans2.Status"});
  }
}

// ---- Reports ------------------------------------------------------------------------------

TEST(ClientLoopback, ReportsReachTheCallbackNumbered) {
  // The peer needs no request handler: this test makes no request and the server sends reports on
  // its own.
  Conn c({});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tase2::Report> got;
  // Installed before the connection exists, so no report can come in without a listener. The
  // callback does not run on the test's thread, hence the lock and the condition variable.
  c.client->OnDSTransferSetReport([&](const tase2::Report& r, bool) {
    std::lock_guard lock(mu);
    got.push_back(r);
    cv.notify_all();
  });
  ASSERT_TRUE(c.connect());
  // The value of Transfer_Set_Name names the transfer set and ends up in the report's DataSetName.
  // It is not repeated among the values, which is why one is left of the two variables sent.
  const std::vector<mms::ObjectRef> vars = {{"ICC1", "Transfer_Set_Name"}, {"ICC1", "P1"}};
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(c.peer.Send(testpeer::ReportPDU(
        vars, {testpeer::Ok(mms::NewVisibleStringValue("DSTrans1")), testpeer::Ok(mms::NewIntegerValue(i))})));
  }
  std::unique_lock lock(mu);
  // The lock is held again when the wait returns, so the checks after it can read got without a
  // callback changing it.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 2; }));
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].SeqNum, i + 1);
    EXPECT_EQ(got[i].DataSetName, "DSTrans1");
    ASSERT_EQ(got[i].Values.size(), 1u);
    EXPECT_EQ(got[i].Values[0].Item, "P1");
    EXPECT_EQ(got[i].Values[0].Value->IntVal, static_cast<std::int64_t>(i + 1));
  }
}

TEST(ClientLoopback, CloseDuringAReportFloodIsPrompt) {
  // The server pushes reports as fast as it can; the callback is slow, as one that waits for
  // the interface is. The client reads one report at a time, so nothing piles up on our side,
  // and closing does not wait for the flood.
  Conn c({});
  std::atomic<int> delivered{0};
  c.client->OnDSTransferSetReport([&](const tase2::Report&, bool) {
    delivered.fetch_add(1);
    // A delay of 1 ms per report makes the callback slower than a sender in a tight loop, so
    // reports are still waiting when the client closes.
    std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(c.connect());
  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    const auto pdu = testpeer::ReportPDU({{"ICC1", "P1"}}, {testpeer::Ok(mms::NewIntegerValue(1))});
    // The count bounds the flood in case nothing else stops it; a failed send, as after the client
    // has left, ends it sooner.
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      if (!c.peer.Send(pdu)) break;
    }
  });
  // Up to 500 pauses of 10 ms, so about 5 s at most, for 50 reports to be delivered. Closing is
  // then measured in the middle of the flood and not before it has begun.
  for (int i = 0; i < 500 && delivered.load() < 50; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(delivered.load(), 50);

  auto start = std::chrono::steady_clock::now();
  c.client->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  // The flood thread is joined when the test ends. Setting the flag stops it between two sends,
  // and dropping the connection takes away what it sends on.
  stop.store(true);
  c.peer.DropConnection();
}

// Several callers, each with requests in flight, over a real connection; before every answer
// the server sends a report. Each caller gets the answer to its own request, and the reports
// reach the callback in the order they were sent, whoever read them off the connection.
TEST(ClientLoopback, AnswersAndReportsInterleavedWithSeveralCallers) {
  // 400 reads in all, and so 400 reports, since each answer is preceded by one.
  constexpr int kCallers = 4, kReads = 100;
  std::atomic<std::int64_t> sent{0};
  const std::vector<mms::ObjectRef> vars = {{"ICC1", "Transfer_Set_Name"}, {"ICC1", "P1"}};
  Conn c([&](const mms::ConfirmedRequestPDU& req) -> std::vector<mms::MMSPDU> {
    const auto& item = req.Service->Read->VariableAccessSpecification->ListOfVariable.at(0).Name.Item;
    // The peer serves one request at a time, so the numbers go out in order.
    const std::int64_t n = sent.fetch_add(1) + 1;
    // The report stands before the answer, so whoever waits for that answer has a report ahead of
    // it on the connection.
    return {testpeer::ReportPDU(vars, {testpeer::Ok(mms::NewVisibleStringValue("DSTrans1")),
                                       testpeer::Ok(mms::NewIntegerValue(n))}),
            testpeer::ReadAnswer(req.InvokeID, {testpeer::Ok(mms::NewVisibleStringValue(item))})};
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> got;
  c.client->OnDSTransferSetReport([&](const tase2::Report& r, bool) {
    std::lock_guard lock(mu);
    // A report without an integer in its first value is stored as -1, which cannot match the
    // numbering checked at the end, so it fails there and is not skipped.
    std::int64_t n = -1;
    if (!r.Values.empty() && r.Values[0].Value && r.Values[0].Value->IntVal) n = *r.Values[0].Value->IntVal;
    got.push_back(n);
    cv.notify_all();
  });
  ASSERT_TRUE(c.connect());

  std::atomic<int> wrong{0};
  {
    // The block is there for its end: the threads are joined when the vector goes out of scope, so
    // wrong is final when it is checked.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        // Each caller reads its own item and the server sends the item's name back, so an answer
        // handed to the wrong caller shows up as a foreign name, for instance V2 in the thread
        // that asked for V1.
        const std::string mine = "V" + std::to_string(t);
        for (int i = 0; i < kReads; ++i) {
          auto v = c.client->ReadDataValue("ICC1", mine);
          if (!v || !v->has_value() || (**v).VisibleStringVal != mine) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  std::unique_lock lock(mu);
  // The joined callers show that the answers are in, not that the callback has run for the last
  // report, so the count is waited for.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == std::size_t{kCallers * kReads}; })) << got.size();
  // The position must equal the number sent: got[0] is 1 and got[399] is 400. With the size
  // already checked, this rules out reordering, loss and duplicates at once.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(i + 1)) << "report " << i;
}

// ---- Connection loss, closing and connecting ----------------------------------------------

TEST(ClientLoopback, InFlightRequestsFailAtOnceWhenNoAnswerCanCome) {
  // Three ways for an answer to become impossible. The server never answers and the client would
  // wait 30 s, so a call that returns within 1 s was woken by the event and did not run into its
  // time-out.
  const struct {
    const char* name;
    std::function<void(Conn&)> act;
    const char* wantPrefix;
  } cases[] = {
      {"client closed", [](Conn& c) { c.client->Close(); }, "ReadDataValue: MMS client closed"},
      {"connection dropped", [](Conn& c) { c.peer.DropConnection(); }, "ReadDataValue: connection lost: "},
      {"session abort", [](Conn& c) { ASSERT_TRUE(c.peer.SendAbort()); }, "ReadDataValue: connection lost: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c([](const mms::ConfirmedRequestPDU&) { return std::vector<mms::MMSPDU>{}; }, 30s);  // silent server
    ASSERT_TRUE(c.connect());
    core::Result<std::optional<mms::DataValue>> r = core::fail("not run");
    std::chrono::steady_clock::duration took{};
    std::thread caller([&] {
      r = c.client->ReadDataValue("ICC1", "X");
    });
    // The event has to hit a request already on its way; acting earlier could fail the call before
    // it was sent, which is a different path.
    c.peer.WaitRequests(1);
    auto start = std::chrono::steady_clock::now();
    // Runs on the test's thread while the caller is blocked in its read; the time is taken from
    // just before this until the caller has returned.
    tc.act(c);
    caller.join();
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(tc.wantPrefix)) << r.error().text();
    EXPECT_LT(took, 1s);
  }
}

TEST(ClientLoopback, FirstRequestAfterASlowConnectIsNotHeldBack) {
  // The receive loop starts with the client and backs off while the endpoint is not
  // connected. The connect starts just as the loop begins a 3.2 s pause and takes 2 s (the
  // peer delays its CC): without the wake-up on connect the first answer would sit unread for
  // the remaining 1.2 s of the pause.
  std::mutex mu;
  std::condition_variable cv;
  // Counts the receive loop's failures through their log lines, the one sign of its pauses that
  // this test uses.
  int receiveErrors = 0;
  // The receive thread's failures before the connect are debug lines.
  const int mmsLevel = mms::GetLogLevel();
  // The lines counted below are written at debug level, so the level is raised and put back by the
  // Cleanup, also when an assertion ends the test early.
  mms::SetLogLevel(core::kLogDebug);
  core::Cleanup restore([&] { mms::SetLogLevel(mmsLevel); });
  core::logger().setSink([&](std::string_view line) {
    if (line.find("[MMS CLIENT] Transport.Receive error: endpoint not connected") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    ++receiveErrors;
    cv.notify_all();
  });
  Model m;
  m.values["X"] = mms::NewIntegerValue(1);
  MMSPeer::Options opts;
  opts.ccDelay = 2s;
  Conn c(m.handler(), 5s, opts);
  {
    // The sixth failure in a row is followed by the first 3.2 s pause.
    std::unique_lock lock(mu);
    // Waiting for the sixth failure places the connect at the start of the long pause. Connecting
    // earlier could meet a shorter pause that ends by itself, and the test would pass without the
    // wake-up.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return receiveErrors >= 6; }));
  }
  // The sink refers to local variables of this test and has done its work, so it is taken out
  // before the connection starts.
  core::logger().discard();

  auto connectStart = std::chrono::steady_clock::now();
  c.peer.StartCCDelay();
  ASSERT_TRUE(c.connect());
  auto connected = std::chrono::steady_clock::now();
  auto r = c.client->ReadDataValue("", "X");
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r) << r.error().text();
  auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("connect took %lld ms; first request answered %lld ms after it\n", ms(connected - connectStart),
              ms(answered - connected));
  // Confirms that the connect really took the delay's 2 s, with 100 ms of tolerance. Much longer
  // or shorter and the remaining pause would not be the 1.2 s that the next bound is set against.
  EXPECT_GE(connected - connectStart, 1900ms);
  // Half of the 1.2 s left of the pause: an answer that had to wait for the loop to resume would
  // exceed it, while ordinary delays fit.
  EXPECT_LT(answered - connected, 600ms);
}

}  // namespace

namespace {

// However the server answers the Conclude, the client goes on to the release when the server
// answered at all; without an answer it aborts without asking for the release.
TEST(ClientRelease, ConcludeAnswersThenTheRelease) {
  // An empty answer means that the server stays silent after the Conclude; released is what
  // Release must then report.
  struct Case {
    const char* name;
    std::optional<mms::MMSPDU> answer;
    bool released;
  };
  const std::vector<Case> cases = {
      {"agreed", mms::ConcludeResponsePDU{}, true},
      {"refused", mms::ConcludeErrorPDU{9, 1}, true},
      {"rejected", mms::RejectPDU{std::nullopt, 1, 9}, true},
      {"unanswered", std::nullopt, false},
  };
  core::logger().discard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These carry what the server side saw over to the test's thread. A promise can be set once,
    // so each case makes its own pair.
    std::promise<core::Bytes> concluded;
    std::promise<std::optional<std::uint8_t>> next;  // what came after the Conclude
    testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection&) {
      // One deadline for all three receives, so the server side ends after about 20 s whatever the
      // client does.
      const auto until = std::chrono::steady_clock::now() + 20s;
      core::Bytes tsdu;
      auto r = sa.ReceiveTSDU(tsdu, until);
      // The value is set on a failed receive too, as empty bytes. The test then fails on the
      // comparison and does not wait for ever on the future.
      concluded.set_value(r ? core::Bytes(r->pdu.begin(), r->pdu.end()) : core::Bytes{});
      if (c.answer) (void)sa.Send(*mms::EncodeMMSPDU(*c.answer));
      auto f = sa.ReceiveTSDU(tsdu, until);
      next.set_value(f && f->release ? std::optional<std::uint8_t>(f->release->si) : std::nullopt);
      // A FINISH is answered with a disconnect, the server's part of an orderly release. In the
      // unanswered case none arrives, and this is skipped.
      if (f && f->release && f->release->si == iso::kSIFinish) (void)sa.SendDisconnect();
      (void)sa.ReceiveTSDU(tsdu, until);  // until the client leaves
    });
    tase2::Endpoint ep;
    // Declared after the endpoint it refers to, so it is destroyed first.
    tase2::Client cl(ep);
    ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
    // The unanswered Conclude is given up at the bound; far less than the test waits.
    const auto result = cl.Release(c.answer ? tase2::Client::kReleaseBound : 500ms);
    EXPECT_EQ(result.released, c.released);
    // No transfer set was started on this client, so Release has none to stop before the Conclude.
    EXPECT_EQ(result.transferSetsStopped, 0);
    EXPECT_FALSE(ep.Connected());
    // Waits for the server side to have recorded its first message, which must be the Conclude
    // itself: nothing else may be sent ahead of it.
    EXPECT_EQ(concluded.get_future().get(), core::hex("8B 00"));
    const auto after = next.get_future().get();
    if (c.answer) {
      EXPECT_EQ(after, std::optional<std::uint8_t>(iso::kSIFinish));
    } else {
      EXPECT_EQ(after, std::nullopt);  // the DR, no FINISH
    }
  }
  // The log was discarded for the cases above; tests that run later in the same process get their
  // output on stderr again.
  core::logger().setOutput(stderr);
}

// ---- Information messages -----------------------------------------------------------------

// The shapes of IM_Transfer_Set: a Boolean, or a structure {Name, Status}, whose value reads as
// a server decodes it (the component names do not travel).
struct IMShapes {
  mms::TypeSpecification boolean{mms::DataType::Boolean};
  mms::TypeSpecification structure{mms::DataType::Structure};
  IMShapes() {
    structure.Components.push_back({"Name", mms::TypeSpecification{mms::DataType::VisibleString}});
    structure.Components.push_back({"Status", boolean});
  }
  // The structure as it looks after decoding: values by position and no names. The first value,
  // "IM1", is there to show that a write keeps what it does not change.
  static mms::DataValue whole(bool status) {
    mms::DataValue v;
    v.Type = mms::DataType::Structure;
    v.StructVal.append(mms::NewVisibleStringValue("IM1"));
    v.StructVal.append(mms::NewBooleanValue(status));
    return v;
  }
};

TEST(IMTransferSetValue, FollowsTheType) {
  const IMShapes im;
  // A structure whose single component is a Boolean with another name. It must be refused below,
  // since the switch is found by the name Status and not by its type.
  mms::TypeSpecification noStatus{mms::DataType::Structure};
  noStatus.Components.push_back({"Enabled", im.boolean});
  const mms::DataValue current = IMShapes::whole(false);
  // Without a type description the value falls back to a plain Boolean, the same as for a type
  // that says Boolean.
  EXPECT_EQ(tase2::IMTransferSetValue(nullptr, nullptr, true), mms::NewBooleanValue(true));
  EXPECT_EQ(tase2::IMTransferSetValue(&im.boolean, nullptr, false), mms::NewBooleanValue(false));
  // Names come from the type and values from the current structure by position: "IM1" goes under
  // Name, and Status becomes true although it was read as false.
  auto whole = tase2::IMTransferSetValue(&im.structure, &current, true);
  ASSERT_TRUE(whole.has_value());
  const std::vector<mms::NamedDataValue> want = {{"Name", mms::NewVisibleStringValue("IM1")},
                                                 {"Status", mms::NewBooleanValue(true)}};
  EXPECT_EQ(whole->StructFields.cref(), want);
  // What cannot be filled in, or has no Status, gives nothing.
  EXPECT_FALSE(tase2::IMTransferSetValue(&im.structure, nullptr, true).has_value());
  EXPECT_FALSE(tase2::IMTransferSetValue(&noStatus, &current, true).has_value());
}

// IM_Transfer_Set switched on and off in the shape the server describes it. Each case lists the
// writes the server saw.
TEST(ClientLoopback, InfoMessagesEnabledAfterTheType) {
  const IMShapes im;
  const mms::TypeSpecification& boolean = im.boolean;
  const mms::TypeSpecification& structure = im.structure;
  // The same structure in both states. The model does not apply writes to its values, so reading
  // it back always gives the one that is off, and the expected writes differ from it in Status
  // alone.
  const mms::DataValue wholeOn = IMShapes::whole(true), wholeOff = IMShapes::whole(false);
  const auto on = mms::NewBooleanValue(true);
  const auto off = mms::NewBooleanValue(false);

  const struct {
    const char* name;
    std::optional<mms::TypeSpecification> type;  // none: the type description is refused
    bool refuseWhole;
    bool refuseAll;
    std::vector<std::pair<std::string, mms::DataValue>> writes;
    const char* enableError;  // nullptr: enabled
  } cases[] = {
      {"a Boolean", boolean, false, false, {{"ICC1/IM_Transfer_Set", on}, {"ICC1/IM_Transfer_Set", off}}, nullptr},
      {"no type description", std::nullopt, false, false,
       {{"ICC1/IM_Transfer_Set", on}, {"ICC1/IM_Transfer_Set", off}}, nullptr},
      {"a structure: written whole, the rest kept", structure, false, false,
       {{"ICC1/IM_Transfer_Set", wholeOn}, {"ICC1/IM_Transfer_Set", wholeOff}}, nullptr},
      {"a structure written whole refused: its Status", structure, true, false,
       {{"ICC1/IM_Transfer_Set", wholeOn},
        {"ICC1/IM_Transfer_Set.Status", on},
        {"ICC1/IM_Transfer_Set", wholeOff},
        {"ICC1/IM_Transfer_Set.Status", off}},
       nullptr},
      {"refused", boolean, false, true, {{"ICC1/IM_Transfer_Set", on}},
       "enabling information messages in ICC1: WriteDataValue: server denied the write: object-access-denied (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    // Stored in every case, also where the type is a Boolean or is refused. The writes expected
    // there are plain Booleans, so the form has to follow the type description and not the value.
    m.values["ICC1/IM_Transfer_Set"] = wholeOff;
    if (c.type) m.types["ICC1/IM_Transfer_Set"] = *c.type;
    // Refusals go by the exact item, so this blocks the whole write and leaves
    // IM_Transfer_Set.Status open. The line after it closes that way too. For a Boolean there is
    // no component to fall back to, hence a single write in the last case.
    if (c.refuseWhole || c.refuseAll) m.refuseWrites.insert("IM_Transfer_Set");
    if (c.refuseAll) m.refuseWrites.insert("IM_Transfer_Set.Status");
    Conn conn(m.handler());
    ASSERT_TRUE(conn.connect());
    auto enabled = conn.client->EnableInfoMessages("ICC1");
    if (c.enableError != nullptr) {
      ASSERT_FALSE(enabled.has_value());
      EXPECT_EQ(enabled.error().text(), c.enableError);
      // A scope is listed once enabling has succeeded, so after a refusal there is nothing for a
      // later release to switch off.
      EXPECT_TRUE(conn.client->InfoMessageScopes().empty());
    } else {
      ASSERT_TRUE(enabled.has_value()) << enabled.error().text();
      EXPECT_EQ(conn.client->InfoMessageScopes(), std::vector<std::string>{"ICC1"});
      auto disabled = conn.client->DisableInfoMessages("ICC1");
      ASSERT_TRUE(disabled.has_value()) << disabled.error().text();
      EXPECT_TRUE(conn.client->InfoMessageScopes().empty());
    }
    std::lock_guard lock(m.mu);
    // Compares the complete sequence, so an extra attempt fails the test as much as a missing one.
    EXPECT_EQ(m.writes, c.writes);
  }
}

// Release disables what is still enabled, before the conclude.
TEST(ClientLoopback, ReleaseDisablesInfoMessages) {
  Model m;
  Conn conn(m.handler());
  ASSERT_TRUE(conn.connect());
  // "VCC" means no domain, so the item is written as bare IM_Transfer_Set. The model knows no type
  // for it, which makes the value a plain Boolean.
  ASSERT_TRUE(conn.client->EnableInfoMessages("VCC").has_value());
  (void)conn.client->Release();
  std::lock_guard lock(m.mu);
  // One write from enabling and one from Release. The caller never disabled the messages itself,
  // so the second shows that Release goes by the scopes still enabled.
  const std::vector<std::pair<std::string, mms::DataValue>> want = {{"IM_Transfer_Set", mms::NewBooleanValue(true)},
                                                                    {"IM_Transfer_Set", mms::NewBooleanValue(false)}};
  EXPECT_EQ(m.writes, want);
}

TEST(ClientLoopback, FindIMTransferSet) {
  // The result is the scope that holds the object: an empty string for the VMD, otherwise a
  // domain's name. The VMD wins over a domain that has it too, and in the last case the longer
  // name IM_Transfer_Sets must not be taken for a match.
  const struct {
    const char* name;
    std::vector<std::string> vmd;
    std::vector<std::string> icc1, icc2;
    bool refuseICC1;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"in the VMD", {"IM_Transfer_Set"}, {"IM_Transfer_Set"}, {}, false, ""},
      {"in the first domain that has it", {"Vendor"}, {"P1"}, {"IM_Transfer_Set"}, false, "ICC2"},
      {"past a domain whose listing is refused", {}, {}, {"IM_Transfer_Set"}, true, "ICC2"},
      {"nowhere", {"IM_Transfer_Sets"}, {"P1"}, {}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.lists[{0, 0, ""}] = c.vmd;
    m.lists[{9, 0, ""}] = {"ICC1", "ICC2"};
    m.lists[{0, 1, "ICC1"}] = c.icc1;
    m.lists[{0, 1, "ICC2"}] = c.icc2;
    // The object is then in ICC2 behind a refused listing, so the search has to move on to the
    // next domain and not stop with the error.
    if (c.refuseICC1) m.failLists.insert({0, 1, "ICC1"});
    Conn conn(m.handler());
    ASSERT_TRUE(conn.connect());
    auto found = conn.client->FindIMTransferSet();
    if (c.want == nullptr) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text(), "the server lists no IM_Transfer_Set, in the VMD or in a domain");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(*found, c.want);
    }
  }
}

// Messages over a real association reach their callback between the reports, which keep their
// numbers.
TEST(ClientLoopback, InfoMessagesReachTheirCallback) {
  Conn c({});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> reports;
  std::vector<tase2::InfoMessage> messages;
  c.client->OnDSTransferSetReport([&](const tase2::Report& r, bool) {
    std::lock_guard lock(mu);
    reports.push_back(r.SeqNum);
    cv.notify_all();
  });
  // The callback receives a Result. A message that could not be read is not stored, so the wait
  // below would run out and fail the test.
  c.client->OnInfoMessage([&](const core::Result<tase2::InfoMessage>& m) {
    std::lock_guard lock(mu);
    if (m) messages.push_back(*m);
    cv.notify_all();
  });
  ASSERT_TRUE(c.connect());
  mms::DataValue header;
  header.Type = mms::DataType::Structure;
  header.StructFields = {{"InfoReference", mms::NewIntegerValue(3)}, {"LocalReference", mms::NewIntegerValue(4)},
                         {"MessageId", mms::NewIntegerValue(5)}, {"Size", mms::NewIntegerValue(2)}};
  // The same report is sent before and after the message. The numbers the callback sees are
  // therefore the client's own count, as nothing in the two reports differs.
  const auto report = testpeer::ReportPDU({{"ICC1", "Transfer_Set_Name"}, {"ICC1", "P1"}},
                                          {testpeer::Ok(mms::NewVisibleStringValue("DSTrans1")),
                                           testpeer::Ok(mms::NewIntegerValue(1))});
  ASSERT_TRUE(c.peer.Send(report));
  ASSERT_TRUE(c.peer.Send(testpeer::ReportPDU({{"", "Info_Mess_Header"}, {"", "Info_Buff_64"}},
                                              {testpeer::Ok(header), testpeer::Ok(mms::NewVisibleStringValue("ok"))})));
  ASSERT_TRUE(c.peer.Send(report));
  std::unique_lock lock(mu);
  // Waits for both kinds together, because the reports and the message arrive through separate
  // callbacks.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return reports.size() == 2 && messages.size() == 1; }));
  // The second report is number 2, not 3: an information message in between takes no number, so it
  // cannot look like a lost report.
  EXPECT_EQ(reports, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(messages[0].Domain, "");
  EXPECT_EQ(messages[0].InfoReference, 3);
  EXPECT_EQ(messages[0].MessageId, 5);
  EXPECT_EQ(messages[0].Text, "ok");
  // The server sends no time with the message, so this can be set by the client alone.
  EXPECT_GT(messages[0].Received.time_since_epoch().count(), 0);
}

}  // namespace
