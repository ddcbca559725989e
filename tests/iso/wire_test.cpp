// Checks the octets of a whole client connection against an independent protocol analyser:
// the test records what the client writes and reads on a loopback connection (CR, CC,
// CONNECT, ACCEPT, a request and its answer), writes them into a capture file with text2pcap
// and has tshark decode it. Skipped when tshark or text2pcap is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "iso/association.h"
#include "iso/association_peer.h"
#include "iso/capture.h"
#include "iso/socket.h"

namespace {

using core::Bytes;
using core::hex;

bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns what it printed on standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Keeps every whole TPKT the connection writes or reads, in the order each completed.
class TPKTLog : public iso::TPKTObserver {
 public:
  struct Packet {
    bool outbound;
    Bytes data;
  };
  void OnOpen(const std::optional<iso::LinkAddresses>&) override {}
  void OnTPKT(iso::TPKTDirection d, core::ByteView octets, std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mu_);
    packets_.push_back({d == iso::TPKTDirection::Sent, Bytes(octets.begin(), octets.end())});
  }
  std::vector<Packet> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::vector<Packet> packets_;
};

TEST(Wire, ConnectionSequenceDecodesInTshark) {
  if (!haveTool("tshark") || !haveTool("text2pcap")) GTEST_SKIP() << "tshark/text2pcap not installed";
  core::logger().discard();

  const Bytes identifyResponse = hex("A1 15 02 01 01 A2 10 80 04 41 43 4D 45 81 03 53 49 4D 82 03 31 2E 30");
  testpeer::AssociationPeer peer({}, [&](iso::ServerAssociation& sa, iso::TConnection&) {
    if (auto req = sa.Receive(); req) (void)sa.Send(identifyResponse);
  });

  auto log = std::make_shared<TPKTLog>();
  auto stream = iso::dialTCP("127.0.0.1", peer.Port());
  ASSERT_TRUE(stream) << stream.error().text();
  auto conn = iso::TConnection::NewTConnection(iso::observedStream(std::move(*stream), log), 16, 5000, 5000);
  conn->TSelLocal = hex("00 01");
  conn->TSelRemote = hex("00 01");
  ASSERT_TRUE(conn->StartConnection());
  iso::Association a(*conn);
  a.CallingAPTitle = {1, 1, 999, 2};
  a.CalledAPTitle = {1, 1, 999, 1};
  a.SetAEQualifier(12, 12);
  a.SetSessionSelectors(hex("00 01"), hex("00 01"));
  a.SetPresentationSelectors(hex("00 01"), hex("00 01"));
  ASSERT_TRUE(a.ConnectAsClient());
  ASSERT_TRUE(a.Send(hex("A0 05 02 01 01 82 00")));  // Identify request, invoke id 1
  auto answer = a.Receive();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, identifyResponse);
  (void)conn->Disconnect();
  core::logger().setOutput(stderr);

  const auto packets = log->packets();
  // CR, CC, CONNECT, ACCEPT, request, answer, DR.
  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(packets[2].data.size(), 186u);  // the DT TPDU carrying the CONNECT

  const auto dir = std::filesystem::temp_directory_path() / ("trelvik-wire-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto txt = dir / "seq.txt";
  const auto pcap = dir / "seq.pcap";
  {
    std::ofstream f(txt);
    for (const auto& p : packets) {
      f << (p.outbound ? "O" : "I") << "\n000000";
      for (std::uint8_t b : p.data) {
        char h[4];
        std::snprintf(h, sizeof h, " %02x", b);
        f << h;
      }
      f << "\n";
    }
  }
  const int port = 102;
  run("text2pcap -q -D -T 40000," + std::to_string(port) + " " + txt.string() + " " + pcap.string() + " 2>&1");
  const std::string out =
      run("tshark -r " + pcap.string() + " -d tcp.port==" + std::to_string(port) + ",tpkt -V 2>/dev/null");
  if (std::getenv("TRELVIK_KEEP_WIRE") == nullptr) {
    std::filesystem::remove_all(dir);
  } else {
    std::printf("capture kept in %s\n", dir.c_str());
  }

  ASSERT_FALSE(out.empty()) << "tshark printed nothing";
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  for (const char* field : {"aarq", "called-AP-title", "ap-title-form2: 1.1.999.1", "called-AE-qualifier",
                            "calling-AP-title", "ap-title-form2: 1.1.999.2", "calling-AE-qualifier",
                            "aso-qualifier-form2: 12", "initiate-RequestPDU", "localDetailCalling: 65000",
                            "aare", "initiate-ResponsePDU", "confirmed-RequestPDU", "identify",
                            "confirmed-ResponsePDU", "vendorName: ACME"}) {
    EXPECT_NE(out.find(field), std::string::npos) << "missing in the decode: " << field;
  }
}

}  // namespace
