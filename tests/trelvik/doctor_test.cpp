// The association doctor: each way a connection fails, produced by a real endpoint against a
// scripted loopback peer, lands on its stage with a hint that fits; and the stages a good
// connection passes through are reported in order.
#include "trelvik/doctor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "iso/association_peer.h"
#include "tase2/endpoint.h"
#include "term/text.h"

namespace trelvik {
namespace {

using namespace std::chrono_literals;

// A bare TCP peer on 127.0.0.1: accepts one connection, reads what comes within a short while,
// writes `reply` (if any) and keeps the connection open until it is destroyed.
class RawPeer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once;
  // the kernel queues it until the thread accepts.
  explicit RawPeer(std::string reply = {}) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, so bind picks a free one. getsockname then writes the chosen
    // port back into the same struct, which is where port_ is read from.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("raw peer cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because the thread reads fd_ and reply_ through this.
    thread_ = std::jthread([this](std::stop_token stop) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 50 ms lets a stop request end the thread even if no client ever
      // connects; a plain accept would block and hang the join in the destructor.
      while (!stop.stop_requested() && ::poll(&p, 1, 50) == 0) {
      }
      if (stop.stop_requested()) return;
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[512];
      pollfd q{conn_, POLLIN, 0};
      // Waits at most 2 s for the client's first bytes and drops them. The reply goes out whether
      // or not something was read.
      if (::poll(&q, 1, 2000) > 0) (void)::read(conn_, buf, sizeof buf);
      // The loop after this only idles, so a client facing a peer without a reply sees silence,
      // not an end of stream.
      if (!reply_.empty()) (void)::write(conn_, reply_.data(), reply_.size());
      while (!stop.stop_requested()) std::this_thread::sleep_for(20ms);
    });
  }
  // The thread must be joined before the descriptors are closed, since it may still be using them.
  // The join also makes its write to conn_ visible here.
  ~RawPeer() {
    thread_.request_stop();
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1, conn_ = -1, port_ = 0;
  std::jthread thread_;
};

// A port where nothing listens: bound once, then released.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The struct still holds the port that getsockname filled in. listen was never called on that
  // socket, so a connect to the port is refused.
  return ntohs(a.sin_port);
}

// Runs a real Connect that is expected to fail and hands back its error. If it succeeds, the test
// is marked failed and a made-up error "connected" is returned, so the caller's checks still have
// a text to print.
core::Error connectError(int port, const std::string& password = "") {
  tase2::Endpoint ep;
  ep.SetTimeouts(1000, 1000);  // far above loopback answers; bounds the silent peer's wait
  if (!password.empty()) ep.SetAuthenticationPassword(password);
  auto st = ep.Connect("127.0.0.1", port);
  EXPECT_FALSE(st);
  return st ? core::Error("connected") : st.error();
}

// Options for a peer that rejects the association with the given diagnostic: rejecting(3) ends up
// in the client's error as "result 1, diagnostic 3".
iso::ServerAssociationOptions rejecting(int diagnostic) {
  iso::ServerAssociationOptions o;
  o.fault = iso::AssociationFault::Reject;
  o.rejectDiagnostic = diagnostic;
  return o;
}

TEST(Doctor, EachFailureHasItsStageAndHint) {
  struct Case {
    const char* name;
    // Called from the loop, not while the table is built, so each peer lives only for its own
    // connection attempt and is gone before the error is diagnosed.
    std::function<core::Error()> fail;
    stageId stage;
    // Both parts are searched for as substrings, so ports and other varying text around them do
    // not matter.
    const char* reasonPart;
    const char* hintPart;
  };
  const Case cases[] = {
      {"nothing listens", [] { return connectError(closedPort()); }, stageTCP, "connection refused — nothing listens on",
       "check the host and the port"},
      {"silent after TCP",
       [] {
         // The TCP connect succeeds, and then no answer comes until the endpoint's timeout of 1000
         // ms ends the wait.
         RawPeer silent;
         return connectError(silent.port());
       },
       stageTransport, "", "does not speak ISO transport"},
      {"DR instead of CC",
       [] {
         // The length is given because the literal contains zero bytes; built from the pointer
         // alone, the string would end after its first byte.
         RawPeer dr(std::string("\x03\x00\x00\x0b\x06\x80\x00\x01\x00\x00\x03", 11));
         return connectError(dr.port());
       },
       stageTransport, "refused the connection: address unknown (DR reason 3)", "transport refused"},
      {"calling AP title not recognised",
       [] {
         testpeer::AssociationPeer peer(rejecting(3));
         return connectError(peer.Port());
       },
       stageAssociation, "rejected permanently: calling-AP-title-not-recognized (result 1, diagnostic 3)",
       "-local-ap/-local-ae"},
      {"calling AE qualifier not recognised",
       [] {
         testpeer::AssociationPeer peer(rejecting(5));
         return connectError(peer.Port());
       },
       stageAssociation, "calling-AE-qualifier-not-recognized", "server's bilateral table"},
      {"wrong password",
       [] {
         iso::ServerAssociationOptions o;
         // The peer wants "ok" and the client sends "nope", so a password is present but does not
         // match.
         o.requiredPassword = core::Bytes{'o', 'k'};
         testpeer::AssociationPeer peer(o);
         return connectError(peer.Port(), "nope");
       },
       stageAssociation, "authentication-failure", "check the password file"},
      {"closed right after the CONNECT",
       [] {
         iso::ServerAssociationOptions o;
         // The peer takes the CONNECT and closes without a reply, so the client has no reject code
         // to report and the hint must come from the way the connection ended.
         o.fault = iso::AssociationFault::NoAnswer;
         testpeer::AssociationPeer peer(o);
         return connectError(peer.Port());
       },
       stageAssociation, "", "closed the connection right after the CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = c.fail();
    // stageTCP is passed for every case, so the transport and association cases pass only if
    // diagnose works the stage out from the error and does not just return its argument.
    const diagnosis d = diagnose(err, stageTCP);
    EXPECT_EQ(d.stage, c.stage) << err.text();
    EXPECT_NE(d.reason.find(c.reasonPart), std::string::npos) << d.reason;
    EXPECT_NE(d.hint.find(c.hintPart), std::string::npos) << d.hint << "\n" << err.text();

    // The doctor marks that stage failed and leaves the ones after it unstarted.
    associationDoctor doc;
    // All times are offsets from one fixed instant, so nothing here sleeps or depends on the
    // clock.
    const auto t0 = associationDoctor::clock::now();
    // Brings the doctor to the state it would be in when this stage runs: the stages numbered
    // below it are done. For stage 0 the loop does nothing.
    for (int s = 0; s < c.stage; ++s) doc.done(static_cast<stageId>(s), "", t0);
    doc.start(c.stage, "", t0);
    doc.fail(err, t0 + 5ms);
    EXPECT_EQ(doc.stage(c.stage).mark, markFailed);
    // The last stage has no successor, and an index of stageCount would be out of range.
    if (c.stage + 1 < stageCount) {
      EXPECT_EQ(doc.stage(static_cast<stageId>(c.stage + 1)).mark, markPending);
    }
    ASSERT_NE(doc.failure(), nullptr);
  }
}

// TLS failures, from the handshake or (a TLS 1.3 server refusing our certificate) the first
// read after it: the TLS stage, the reason without the prefixes, a hint that fits.
TEST(Doctor, TlsFailuresAreTheTlsStage) {
  // The same TLS failure can arrive behind different prefixes: the third text comes wrapped in a
  // TPKT error about reading the CC, yet it must still count as TLS. The set-up failure keeps its
  // own "TLS set-up:" in the reason.
  const struct {
    const char* text;
    const char* reason;
    const char* hint;
  } cases[] = {
      {"transport dial failed: TLS handshake failed: unknown CA: the server's certificate is not signed by a CA in "
       "-tls-ca",
       "unknown CA: the server's certificate is not signed by a CA in -tls-ca", "-tls-ca"},
      {"transport dial failed: TLS handshake failed: name mismatch: the server's certificate is not issued for h",
       "name mismatch: the server's certificate is not issued for h", "(-host)"},
      {"TPKT handshake failed: io error reading CC: TLS handshake failed: no client certificate sent: the server "
       "demands one (give -tls-cert and -tls-key)",
       "no client certificate sent: the server demands one (give -tls-cert and -tls-key)", "-tls-cert and -tls-key"},
      {"transport dial failed: TLS handshake failed: peer closed during the handshake (is it a TLS server?)",
       "peer closed during the handshake (is it a TLS server?)", "leave out -tls"},
      {"transport dial failed: TLS set-up: CA file /x: no such file", "TLS set-up: CA file /x: no such file",
       "-tls-ca, -tls-cert and -tls-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // stageTransport is the stage passed in, so the text has to override it to give stageTLS.
    const diagnosis d = diagnose(core::Error(c.text), stageTransport);
    EXPECT_EQ(d.stage, stageTLS);
    // Compared whole, unlike the hint, so any prefix left in front of the reason fails the test.
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_NE(d.hint.find(c.hint), std::string::npos) << d.hint;
  }
  // The stage shows between TCP and transport once it runs, and fails there.
  associationDoctor doc;
  // The expected durations follow from these offsets: TCP runs from 0 to 2 ms and shows 2 ms, TLS
  // from 2 to 9 ms and shows 7 ms. The render time of 10 ms does not count for either, since both
  // have ended.
  const auto t0 = associationDoctor::clock::now();
  doc.start(stageTCP, "h:3782", t0);
  doc.done(stageTCP, "h:3782", t0 + 2ms);
  doc.start(stageTLS, "handshake", t0 + 2ms);
  // A stage that has started but neither finished nor failed is the one being waited for.
  EXPECT_EQ(doc.waiting(), stageTLS);
  doc.fail(core::Error(cases[0].text), t0 + 9ms);
  // Colours are stripped so that the layout can be compared as plain text. Stages not yet started
  // show a dot and no time.
  EXPECT_EQ(term::StripAnsi(doc.render(t0 + 10ms)), "✓ TCP connect   h:3782  2 ms\n"
                                                      "✗ TLS           handshake  7 ms\n"
                                                      "· transport   \n· association \n· identity    \n"
                                                      "· discovery   ");
}

// This error text names no stage, so the failure falls to the one that was running, and its text
// is kept whole as the reason.
TEST(Doctor, DiscoveryFailureBelongsToTheWaitingStage) {
  associationDoctor doc;
  const auto t0 = associationDoctor::clock::now();
  // Marks everything up to and including identity as done, leaving discovery as the only stage
  // that can be waiting.
  for (int s = stageTCP; s <= stageIdentity; ++s) doc.done(static_cast<stageId>(s), "", t0);
  doc.start(stageDiscovery, "12 names", t0);
  doc.fail(core::Error("list domains: request timed out (invokeID=4)", core::ErrorKind::Timeout), t0 + 1s);
  ASSERT_NE(doc.failure(), nullptr);
  EXPECT_EQ(doc.failure()->stage, stageDiscovery);
  EXPECT_EQ(doc.failure()->reason, "list domains: request timed out (invokeID=4)");
}

TEST(Doctor, StagesOfAGoodConnectionInOrder) {
  testpeer::AssociationPeer peer;
  tase2::Endpoint ep;
  std::vector<std::string> steps;
  // Each callback becomes one string of step number, start or done, and detail, so a single
  // comparison checks the order, the pairing and the texts together.
  ep.SetStepCallback([&](tase2::Endpoint::ConnectStep s, bool done, const std::string& detail) {
    steps.push_back(std::to_string(static_cast<int>(s)) + (done ? " done " : " start ") + detail);
  });
  ASSERT_TRUE(ep.Connect("127.0.0.1", peer.Port()));
  const std::string addr = "127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_EQ(steps, (std::vector<std::string>{"0 start " + addr, "0 done " + addr, "1 start CR → CC",
                                             "1 done CR → CC, TPDU size 65531",
                                             "2 start session, presentation, ACSE, MMS initiate",
                                             "2 done session, presentation, ACSE, MMS initiate"}));
  // What the server agreed to at initiate, and how the detail shows it.
  auto agreed = ep.Negotiated();
  // An assertion and not an expectation, because the lines below dereference the value.
  ASSERT_TRUE(agreed.has_value());
  EXPECT_EQ(agreed->localDetailCalled, 65000);
  EXPECT_EQ(agreed->versionNumber, 1);
  EXPECT_EQ(agreed->dataStructureNestingLevel, 5);  // the lower of the two proposals
  const initiateValues v{agreed->versionNumber, agreed->localDetailCalled, agreed->maxServOutstandingCalling,
                         agreed->maxServOutstandingCalled, 5, serviceNumbers(agreed->servicesSupported)};
  // Eleven services are supported. The rendered line further down names the first ten, up to
  // informationReport (79), and counts the one left, 83, as "and 1 more".
  EXPECT_EQ(v.services, (std::vector<int>{0, 1, 2, 4, 5, 6, 11, 12, 13, 79, 83}));
  std::vector<std::string> lines;
  for (const auto& l : initiateLines(v)) lines.push_back(term::StripAnsi(l));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "MMS version:   1");
  EXPECT_EQ(lines[2], "PDU size:      65000 octets");
  EXPECT_EQ(lines[5],
            "Services:      status, getNameList, identify, read, write, getVariableAccessAttributes, "
            "defineNamedVariableList, getNamedVariableListAttributes, deleteNamedVariableList, informationReport, "
            "and 1 more");
  ep.Disconnect();
  // The negotiated values belong to the connection and are gone once it is closed.
  EXPECT_FALSE(ep.Negotiated().has_value());

  // The rendering: one line per stage, marks and names, the times of the finished ones.
  associationDoctor doc;
  // A finished stage shows its own duration, 3 ms for TCP, while a running one is timed up to the
  // render: 10 - 3 = 7 ms for transport. No TLS line appears, because that stage was never
  // started.
  const auto t0 = associationDoctor::clock::now();
  doc.start(stageTCP, addr, t0);
  doc.done(stageTCP, addr, t0 + 3ms);
  doc.start(stageTransport, "CR → CC", t0 + 3ms);
  EXPECT_EQ(term::StripAnsi(doc.render(t0 + 10ms)), "✓ TCP connect   " + addr + "  3 ms\n" +
                                                       "… transport     CR → CC  7 ms\n" +
                                                       "· association \n" + "· identity    \n" +
                                                       "· discovery   ");
}

}  // namespace
}  // namespace trelvik
