/*
 * Passes writes through to the inner stream until a fault is switched on, then gathers octets in
 * pending_ and lets flushFrames cut them into whole TPKTs, alter these and send them on. One mutex
 * covers the switches, pending_ and the dead flag, so a fault takes effect between two writes;
 * reads bypass it. AcceptCR uses no FaultStream state and runs on any byte stream, while BuildDR
 * and BuildER only return octets for the caller to send.
 */
#include "sim/fault_stream.h"

#include <algorithm>
#include <chrono>

#include "core/cleanup.h"

namespace sim {

namespace {

// The length is big-endian and counts these four octets too: a total of 11 gives 03 00 00 0B.
void appendTPKTHeader(core::Bytes& out, size_t total) {
  out.push_back(0x03);
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(total >> 8));
  out.push_back(static_cast<std::uint8_t>(total));
}

// One read may deliver less than asked, so the loop goes on until n octets are in. On an error the
// buffer may be partly filled.
core::Status readExact(iso::ByteStream& s, std::uint8_t* p, size_t n) {
  while (n > 0) {
    auto got = s.read(std::span<std::uint8_t>(p, n));
    if (!got) return core::fail(got.error());
    p += *got;
    n -= *got;
  }
  return {};
}

}  // namespace

const core::Bytes& FaultStream::StrayOctets() {
  // The first octet is not a TPKT version and no 03 00 pair follows: a reader resynchronising
  // on this finds nothing before the real header.
  static const core::Bytes junk = {0x55, 0xAA, 0xFF, 0x00, 0x11, 0x42, 0x99};
  return junk;
}

// A TPKT still waiting in pending_ gets the junk as well once it is complete.
void FaultStream::SetStray(bool on) {
  std::lock_guard lock(mu_);
  stray_ = on;
}

void FaultStream::SetTinyChunk(size_t n) {
  std::lock_guard lock(mu_);
  tinyChunk_ = n;
}

void FaultStream::DropNext() {
  std::lock_guard lock(mu_);
  dropNext_ = true;
}

// Shares the lock with write, so raw octets never land inside another write. A partial TPKT in
// pending_ stays there and goes out after them.
core::Status FaultStream::WriteRaw(core::ByteView data) {
  std::lock_guard lock(mu_);
  if (dead_) return core::fail("connection dropped", core::ErrorKind::Closed);
  return inner_->write(data);
}

core::Status FaultStream::write(core::ByteView data) {
  std::lock_guard lock(mu_);
  if (dead_) return core::fail("connection dropped", core::ErrorKind::Closed);
  // The short cut needs pending_ empty even with every fault off; otherwise new octets would
  // overtake the held start of a TPKT.
  if (!stray_ && tinyChunk_ == 0 && !dropNext_ && pending_.empty()) return inner_->write(data);
  pending_.insert(pending_.end(), data.begin(), data.end());
  return flushFrames();
}

// Re-frames every complete TPKT in pending_ and writes it.
core::Status FaultStream::flushFrames() {
  size_t pos = 0;
  core::Bytes out;
  while (pending_.size() - pos >= 4) {
    const std::uint8_t* f = pending_.data() + pos;
    size_t len = static_cast<size_t>(f[2]) << 8 | f[3];
    if (len < 4) len = pending_.size() - pos;  // not a TPKT: pass the rest through
    // The incomplete TPKT stays in pending_ until a later write brings the rest.
    if (pending_.size() - pos < len) break;
    core::ByteView frame(f, len);
    pos += len;

    if (dropNext_) {
      // Header and half of the data, then hang up.
      size_t cut = std::min(frame.size(), std::max<size_t>(8, 7 + (frame.size() - std::min<size_t>(frame.size(), 7)) / 2));
      // A frame of 107 octets is cut to 7 + 100 / 2 = 57. Frames already in out go ahead of it in
      // the same write.
      out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
      (void)inner_->write(out);
      dead_ = true;
      dropNext_ = false;
      // The frame is a view into pending_, which may be cleared only now that out holds the copy.
      pending_.clear();
      inner_->shutdown();
      return core::fail("connection dropped", core::ErrorKind::Closed);
    }
    if (stray_) out.insert(out.end(), StrayOctets().begin(), StrayOctets().end());
    // Octet 4 is the LI, 5 the DT code and 6 the EOT, so data starts at 7. Other TPDUs are never
    // cut.
    bool isDT = frame.size() >= 7 && frame[4] == 0x02 && frame[5] == 0xF0;
    if (tinyChunk_ > 0 && isDT && frame.size() > 7 + tinyChunk_) {
      std::uint8_t eot = frame[6];
      core::ByteView body = frame.subspan(7);
      // With tinyChunk_ 3, a body of 8 octets becomes pieces of 3, 3 and 2, in TPKTs of 10, 10 and
      // 9.
      for (size_t off = 0; off < body.size(); off += tinyChunk_) {
        size_t n = std::min(tinyChunk_, body.size() - off);
        bool last = off + n == body.size();
        // The junk for the first piece was already added above.
        if (off > 0 && stray_) out.insert(out.end(), StrayOctets().begin(), StrayOctets().end());
        appendTPKTHeader(out, n + 7);
        out.push_back(0x02);
        out.push_back(0xF0);
        // Only the last piece carries the original EOT, so the receiver reassembles the same TSDU.
        out.push_back(last ? eot : 0x00);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
                   body.begin() + static_cast<std::ptrdiff_t>(off + n));
      }
    } else {
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (out.empty()) return {};
  return inner_->write(out);
}

core::Result<HandshakeResult> AcceptCR(iso::ByteStream& s, int maxParam, std::uint16_t localRef, int timeoutMs) {
  if (timeoutMs > 0) s.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  core::Cleanup clear([&s] { s.clearReadDeadline(); });

  std::uint8_t head[5];
  if (auto st = readExact(s, head, sizeof head); !st) return core::fail(core::wrap("io error reading CR", st.error()));
  if (head[0] != 3 || head[1] != 0) return core::fail("io error: not a TPKT", core::ErrorKind::Malformed);
  size_t total = static_cast<size_t>(head[2]) << 8 | head[3];
  size_t li = head[4];
  // The LI does not count itself, hence 4 + 1 + li. Six octets are the fixed part (code, two
  // references, class) that is indexed below.
  if (li < 6 || li + 5 != total) return core::fail("io error: bad CR length", core::ErrorKind::Malformed);
  core::Bytes tpdu(li);
  if (auto st = readExact(s, tpdu.data(), li); !st) return core::fail(st.error());
  if ((tpdu[0] & 0xF0) != 0xE0) return core::fail("io error: expected CR", core::ErrorKind::Malformed);

  HandshakeResult r;
  r.peerRef = static_cast<std::uint16_t>(tpdu[3] << 8 | tpdu[4]);
  int proposed = 7;
  core::Bytes params;  // selectors echoed in the CC
  for (size_t i = 6; i + 2 <= li;) {
    std::uint8_t code = tpdu[i], len = tpdu[i + 1];
    if (i + 2 + len > li) return core::fail("io error: bad CR length", core::ErrorKind::Malformed);
    // Out-of-range proposals are pulled in: 5 counts as 7. Without this parameter 7 stands, which
    // is 128 octets.
    if (code == 0xC0 && len == 1) proposed = std::clamp<int>(tpdu[i + 2], 7, 16);
    if (code == 0xC1 || code == 0xC2) params.insert(params.end(), tpdu.begin() + static_cast<std::ptrdiff_t>(i),
                                                    tpdu.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    i += 2 + len;
  }
  r.tpduSizeParam = std::min(proposed, std::clamp(maxParam, 7, 16));

  core::Bytes cc;
  // Nine is the fixed six plus the three of the size parameter. Two selectors of four octets each
  // make the LI 17 and the TPKT 22.
  size_t ccLI = 9 + params.size();
  appendTPKTHeader(cc, ccLI + 5);
  cc.push_back(static_cast<std::uint8_t>(ccLI));
  cc.push_back(0xD0);
  cc.push_back(static_cast<std::uint8_t>(r.peerRef >> 8));
  cc.push_back(static_cast<std::uint8_t>(r.peerRef));
  cc.push_back(static_cast<std::uint8_t>(localRef >> 8));
  cc.push_back(static_cast<std::uint8_t>(localRef));
  cc.push_back(0x00);
  cc.push_back(0xC0);
  cc.push_back(0x01);
  cc.push_back(static_cast<std::uint8_t>(r.tpduSizeParam));
  cc.insert(cc.end(), params.begin(), params.end());
  if (auto st = s.write(cc); !st) return core::fail(core::wrap("error writing CC", st.error()));
  return r;
}

// The total of 11 is the TPKT header (4), the LI octet and the six octets it counts.
core::Bytes BuildDR(std::uint16_t dstRef, std::uint16_t srcRef, std::uint8_t reason) {
  core::Bytes b;
  appendTPKTHeader(b, 11);
  b.insert(b.end(), {0x06, 0x80, static_cast<std::uint8_t>(dstRef >> 8), static_cast<std::uint8_t>(dstRef),
                     static_cast<std::uint8_t>(srcRef >> 8), static_cast<std::uint8_t>(srcRef), reason});
  return b;
}

core::Bytes BuildER(std::uint16_t dstRef, std::uint8_t cause) {
  core::Bytes b;
  appendTPKTHeader(b, 9);
  b.insert(b.end(), {0x04, 0x70, static_cast<std::uint8_t>(dstRef >> 8), static_cast<std::uint8_t>(dstRef), cause});
  return b;
}

}  // namespace sim
