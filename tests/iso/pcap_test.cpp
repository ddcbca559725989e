// The wire observer and the packet capture: TPKT framing of what passes a stream whatever the
// read sizes, the capture file's rules (0600, no silent overwrite, errors naming the path), and
// the synthesized packets (checksums, addresses, sequence and acknowledgement numbers, a new
// flow per connection, long TPKTs in several segments, the password masked).
#include "iso/pcap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "iso/capture.h"
#include "iso/testing/test_stream.h"

namespace {

using core::Bytes;
using core::hex;

struct seen {
  iso::TPKTDirection dir;
  Bytes octets;
  bool operator==(const seen&) const = default;
};

class recorder : public iso::TPKTObserver {
 public:
  void OnOpen(const std::optional<iso::LinkAddresses>& a) override {
    ++opens;
    hadAddresses = a.has_value();
  }
  void OnTPKT(iso::TPKTDirection d, core::ByteView o, std::chrono::system_clock::time_point) override {
    units.push_back({d, Bytes(o.begin(), o.end())});
  }
  int opens = 0;
  bool hadAddresses = true;
  std::vector<seen> units;
};

TEST(ObservedStream, WholeTPKTsWhateverTheReadSizes) {
  const Bytes dt = hex("03 00 00 0c 02 f0 80 01 02 03 04 05");
  const Bytes junk = hex("ff fe");
  const Bytes dr = hex("03 00 00 0b 06 80 00 01 00 01 00");
  Bytes wire = dt;
  wire.insert(wire.end(), junk.begin(), junk.end());
  wire.insert(wire.end(), dr.begin(), dr.end());
  const std::vector<seen> want{{iso::TPKTDirection::Received, dt},
                               {iso::TPKTDirection::Received, junk},
                               {iso::TPKTDirection::Received, dr}};
  for (size_t chunk = 1; chunk <= wire.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    auto rec = std::make_shared<recorder>();
    auto inner = std::make_unique<iso::TestStream>(wire);
    inner->setReadSizes({chunk});
    auto stream = iso::observedStream(std::move(inner), rec);
    std::uint8_t buf[64];
    while (stream->read(buf)) {
    }
    EXPECT_EQ(rec->opens, 1);
    EXPECT_FALSE(rec->hadAddresses);  // not a socket
    EXPECT_EQ(rec->units, want);
  }

  // Writes: two TPKTs in one write, then one in two writes.
  auto rec = std::make_shared<recorder>();
  auto inner = std::make_unique<iso::TestStream>();
  iso::TestStream* raw = inner.get();
  auto stream = iso::observedStream(std::move(inner), rec);
  Bytes two = dt;
  two.insert(two.end(), dr.begin(), dr.end());
  ASSERT_TRUE(stream->write(two));
  ASSERT_TRUE(stream->write(core::ByteView(dt).first(5)));
  ASSERT_EQ(rec->units.size(), 2u);
  ASSERT_TRUE(stream->write(core::ByteView(dt).subspan(5)));
  const std::vector<seen> written{
      {iso::TPKTDirection::Sent, dt}, {iso::TPKTDirection::Sent, dr}, {iso::TPKTDirection::Sent, dt}};
  EXPECT_EQ(rec->units, written);
  EXPECT_EQ(raw->written().size(), two.size() + dt.size());
}

// A peer that answers before the write of the request has returned: its answer is readable at
// once, and the writer goes on only after the reader has taken it from the stream.
class eagerPeer final : public iso::ByteStream {
 public:
  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !pending_.empty() || closed_; })) {
      return core::fail("no answer");
    }
    if (pending_.empty()) return size_t{0};
    const size_t n = std::min(dest.size(), pending_.size());
    std::copy_n(pending_.begin(), n, dest.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    taken_ = true;
    cv_.notify_all();
    return n;
  }
  core::Status write(core::ByteView data) override {
    std::unique_lock lock(mu_);
    Bytes answer(data.begin(), data.end());
    answer.back() ^= 0xFF;  // the answer is the request with its last octet inverted
    pending_.insert(pending_.end(), answer.begin(), answer.end());
    taken_ = false;
    cv_.notify_all();
    // Bounded: with the observer holding the reader back until this write is observed, the
    // reader cannot take the answer until we return, so this wait ends by its time-out.
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return taken_; });
    return {};
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool setReadDeadline(std::chrono::steady_clock::time_point) override { return true; }
  void clearReadDeadline() override {}
  void shutdown() override { close(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes pending_;
  bool taken_ = false, closed_ = false;
};

TEST(ObservedStream, AnAnswerIsNeverObservedBeforeItsRequest) {
  auto rec = std::make_shared<recorder>();
  auto inner = std::make_unique<eagerPeer>();
  eagerPeer* peer = inner.get();
  auto stream = iso::observedStream(std::move(inner), rec);
  constexpr int kRequests = 8;
  std::jthread reader([&] {
    std::uint8_t buf[64];
    size_t got = 0;
    while (got < kRequests * 7u) {
      auto n = stream->read(buf);
      if (!n || *n == 0) return;
      got += *n;
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    // A TPKT of 7 octets whose last octet numbers the request.
    Bytes request = hex("03 00 00 07 02 F0");
    request.push_back(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(stream->write(request));
  }
  reader.join();
  peer->close();
  ASSERT_EQ(rec->units.size(), 2u * kRequests);
  // Request i is observed before its answer (the request's last octet inverted). A later
  // request may come between them: it can leave before the answer to this one is read.
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto at = [&](iso::TPKTDirection dir, std::uint8_t last) {
      return std::find_if(rec->units.begin(), rec->units.end(),
                          [&](const seen& u) { return u.dir == dir && u.octets.back() == last; });
    };
    const auto request = at(iso::TPKTDirection::Sent, static_cast<std::uint8_t>(i));
    const auto answer = at(iso::TPKTDirection::Received, static_cast<std::uint8_t>(i ^ 0xFF));
    ASSERT_NE(request, rec->units.end());
    ASSERT_NE(answer, rec->units.end());
    EXPECT_LT(request - rec->units.begin(), answer - rec->units.begin());
  }
}

std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("trelvik-pcap-" + std::to_string(::getpid()) + "-" + name);
}

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(EvidenceFile, PermissionOverwriteAndUnwritablePaths) {
  const auto path = tempPath("file");
  std::filesystem::remove(path);
  {
    auto f = iso::EvidenceFile::Create(path.string(), false);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE((*f)->Append(hex("01 02 03")));
  }
#ifndef _WIN32  // Windows has no mode bits beyond read-only
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto again = iso::EvidenceFile::Create(path.string(), false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), path.string() + " already exists (add -overwrite to replace it)");
  EXPECT_EQ(readFile(path), hex("01 02 03"));  // untouched

  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  {
    auto over = iso::EvidenceFile::Create(path.string(), true);
    ASSERT_TRUE(over.has_value()) << over.error().text();
  }
  EXPECT_TRUE(readFile(path).empty());
#ifndef _WIN32
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::filesystem::remove(path);

  const std::string missing = tempPath("no-such-dir").string() + "/x.pcap";
  auto bad = iso::EvidenceFile::Create(missing, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "open " + missing + ": No such file or directory");
}

// One packet of the capture, split into its headers.
struct packet {
  std::uint32_t sec = 0, usec = 0;
  bool v6 = false;
  Bytes src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  Bytes payload;
  bool ipChecksumOK = true, tcpChecksumOK = false;
};

std::uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t be16(const Bytes& b, size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t be32(const Bytes& b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

std::uint32_t sum16(const Bytes& b, size_t from, size_t to, std::uint32_t s = 0) {
  for (size_t i = from; i < to; i += 2) s += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  return s;
}
bool foldsToZero(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// The packets of a capture file; checks the file header on the way.
std::vector<packet> readCapture(const Bytes& f) {
  std::vector<packet> out;
  EXPECT_GE(f.size(), 24u);
  if (f.size() < 24) return out;
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), hex("d4 c3 b2 a1"));
  EXPECT_EQ(le32(f, 20), 101u);
  size_t at = 24;
  while (at + 16 <= f.size()) {
    packet p;
    p.sec = le32(f, at);
    p.usec = le32(f, at + 4);
    const size_t len = le32(f, at + 8);
    EXPECT_EQ(le32(f, at + 12), len);
    Bytes b(f.begin() + static_cast<std::ptrdiff_t>(at + 16), f.begin() + static_cast<std::ptrdiff_t>(at + 16 + len));
    at += 16 + len;
    p.v6 = (b[0] >> 4) == 6;
    const size_t ipLen = p.v6 ? 40 : 20, alen = p.v6 ? 16 : 4, aat = p.v6 ? 8 : 12;
    p.src.assign(b.begin() + static_cast<std::ptrdiff_t>(aat), b.begin() + static_cast<std::ptrdiff_t>(aat + alen));
    p.dst.assign(b.begin() + static_cast<std::ptrdiff_t>(aat + alen),
                 b.begin() + static_cast<std::ptrdiff_t>(aat + 2 * alen));
    if (!p.v6) {
      p.ipChecksumOK = foldsToZero(sum16(b, 0, 20)) && be16(b, 2) == b.size();
    } else {
      p.ipChecksumOK = be16(b, 4) == b.size() - 40;
    }
    p.sport = static_cast<std::uint16_t>(be16(b, ipLen));
    p.dport = static_cast<std::uint16_t>(be16(b, ipLen + 2));
    p.seq = be32(b, ipLen + 4);
    p.ack = be32(b, ipLen + 8);
    p.flags = b[ipLen + 13];
    p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(ipLen + 20), b.end());
    std::uint32_t pseudo = sum16(b, aat, aat + 2 * alen) + 6 + static_cast<std::uint32_t>(b.size() - ipLen);
    p.tcpChecksumOK = foldsToZero(sum16(b, ipLen, b.size(), pseudo));
    out.push_back(std::move(p));
  }
  EXPECT_EQ(at, f.size()) << "a record cut short";
  return out;
}

Bytes dtTPKT(const Bytes& data, bool last) {
  Bytes t{3, 0, static_cast<std::uint8_t>((data.size() + 7) >> 8), static_cast<std::uint8_t>(data.size() + 7), 2, 0xf0,
          static_cast<std::uint8_t>(last ? 0x80 : 0)};
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(PcapWriter, FlowsSequenceNumbersSegmentsAndMaskedPassword) {
  const auto path = tempPath("flows");
  auto w = iso::PcapWriter::Create(path.string(), true);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  auto& pcap = **w;
  pcap.SetSecret(text("s3cret"));

  iso::LinkAddresses v4;
  v4.local[0] = 127, v4.local[3] = 1;
  v4.remote[0] = 127, v4.remote[3] = 2;
  v4.localPort = 40000;
  v4.remotePort = 10102;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000) + std::chrono::microseconds(42));
  // The CONNECT unit in two DT TPDUs, the password cut across them.
  const Bytes first = dtTPKT(text("0d..ac 80 06 s3c"), false);
  const Bytes second = dtTPKT(text("ret..."), true);
  const Bytes answer = dtTPKT(text("0e accept"), true);
  const Bytes later = dtTPKT(text("s3cret as data"), true);
  const Bytes big = dtTPKT(Bytes(iso::kPcapMaxSegment + 100, 0x5a), true);

  size_t size = readFile(path).size();
  EXPECT_EQ(size, 24u);
  pcap.OnOpen(v4);
  pcap.OnTPKT(iso::TPKTDirection::Sent, first, t0);
  const size_t afterHandshake = readFile(path).size();
  EXPECT_EQ(afterHandshake, 24u + 3 * (16 + 40));  // the held unit waits for its last TPDU
  pcap.OnTPKT(iso::TPKTDirection::Sent, second, t0);
  pcap.OnTPKT(iso::TPKTDirection::Received, answer, t0);
  // Every record is in the file as soon as it is written.
  EXPECT_EQ(readFile(path).size(), afterHandshake + 3 * (16 + 40) + first.size() + second.size() + answer.size());
  pcap.OnTPKT(iso::TPKTDirection::Sent, later, t0);
  pcap.OnTPKT(iso::TPKTDirection::Received, big, t0);

  // A second connection (over IPv6) starts a flow of its own.
  iso::LinkAddresses v6;
  v6.v6 = true;
  v6.local[15] = 1;
  v6.remote[15] = 1;
  v6.localPort = 40001;
  v6.remotePort = 10102;
  pcap.OnOpen(v6);
  pcap.OnTPKT(iso::TPKTDirection::Sent, later, t0);

  const auto packets = readCapture(readFile(path));
  ASSERT_EQ(packets.size(), 13u);  // handshake, 4 units (the long one in 2), handshake, 1 unit
  for (const auto& p : packets) {
    EXPECT_TRUE(p.ipChecksumOK);
    EXPECT_TRUE(p.tcpChecksumOK);
  }
  // Handshake of the first flow.
  EXPECT_EQ(packets[0].flags, 0x02);
  EXPECT_EQ(packets[1].flags, 0x12);
  EXPECT_EQ(packets[1].ack, packets[0].seq + 1);
  EXPECT_EQ(packets[2].flags, 0x10);
  EXPECT_EQ(packets[2].ack, packets[1].seq + 1);
  EXPECT_EQ(packets[3].sec, 1800000000u);
  EXPECT_EQ(packets[3].usec, 42u);

  // Each direction's numbers run on without a gap and acknowledge the other's.
  std::uint32_t nextLocal = packets[0].seq + 1, nextRemote = packets[1].seq + 1;
  for (size_t i = 3; i < 9; ++i) {
    SCOPED_TRACE(i);
    const auto& p = packets[i];
    const bool fromLocal = p.sport == 40000;
    EXPECT_EQ(p.src, fromLocal ? hex("7f 00 00 01") : hex("7f 00 00 02"));
    EXPECT_EQ(p.dport, fromLocal ? 10102 : 40000);
    EXPECT_EQ(p.seq, fromLocal ? nextLocal : nextRemote);
    EXPECT_EQ(p.ack, fromLocal ? nextRemote : nextLocal);
    EXPECT_EQ(p.flags, 0x18);
    (fromLocal ? nextLocal : nextRemote) += static_cast<std::uint32_t>(p.payload.size());
  }
  // The password is masked in the association request, with its length kept, and only there.
  EXPECT_EQ(packets[3].payload, dtTPKT(text("0d..ac 80 06 ***"), false));
  EXPECT_EQ(packets[4].payload, dtTPKT(text("***..."), true));
  EXPECT_EQ(packets[5].payload, answer);
  EXPECT_EQ(packets[6].payload, later);
  // A TPKT longer than a segment comes in two, in order.
  EXPECT_EQ(packets[7].payload.size(), iso::kPcapMaxSegment);
  Bytes joined = packets[7].payload;
  joined.insert(joined.end(), packets[8].payload.begin(), packets[8].payload.end());
  EXPECT_EQ(joined, big);

  // Second flow: its own handshake, the IPv6 addresses and ports, sequence numbers apart.
  EXPECT_EQ(packets[9].flags, 0x02);
  EXPECT_TRUE(packets[9].v6);
  EXPECT_EQ(packets[9].sport, 40001);
  EXPECT_EQ(packets[9].src, hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"));
  EXPECT_NE(packets[9].seq, packets[0].seq);
  EXPECT_EQ(packets[12].seq, packets[9].seq + 1);
  EXPECT_EQ(packets[12].payload, dtTPKT(text("****** as data"), true));  // every connection's first unit
  w->reset();  // the writer closes its file (Windows deletes no open file)
  std::filesystem::remove(path);
}

TEST(PcapWriter, FirstUnitCutShortIsWrittenMasked) {
  const auto path = tempPath("cut");
  {
    auto w = iso::PcapWriter::Create(path.string(), true);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    (*w)->SetSecret(text("s3cret"));
    (*w)->OnOpen(std::nullopt);
    (*w)->OnTPKT(iso::TPKTDirection::Sent, dtTPKT(text("0d s3cr"), false), {});
    (*w)->OnOpen(std::nullopt);  // the connection went; the next one starts
    (*w)->OnTPKT(iso::TPKTDirection::Sent, dtTPKT(text("0d s3"), false), {});
  }  // and the writer goes with a unit held
  const auto packets = readCapture(readFile(path));
  ASSERT_EQ(packets.size(), 8u);
  EXPECT_EQ(packets[3].payload, dtTPKT(text("0d ****"), false));
  EXPECT_EQ(packets[3].src, hex("c0 00 02 01"));  // no socket: documentation addresses
  EXPECT_EQ(packets[7].payload, dtTPKT(text("0d **"), false));
  EXPECT_NE(packets[7].sport, packets[3].sport);
  std::filesystem::remove(path);
}

}  // namespace
