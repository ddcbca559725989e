/*
 * Writes connections as a pcap capture by making up the IP and TCP layers around each TPKT. OnOpen
 * picks the flow's addresses and sequence numbers and writes a handshake; OnTPKT hands octets to
 * data, which cuts them to size for segment, which appends one packet record to the evidence file.
 * With a secret set, the first DT unit sent is held until complete and goes out through
 * flushMasked. These three private helpers take no lock themselves: the caller must hold the
 * writer's.
 */
#include "iso/pcap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform.h"
#include "core/strf.h"
#include "iso/logging.h"

namespace iso {

namespace {

constexpr std::uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPPush = 0x08, kTCPAck = 0x10;

void put16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(core::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The pcap file format stores its own fields in the writer's order; this writer uses
// little-endian everywhere (magic a1b2c3d4 reads as d4 c3 b2 a1).
void putLE32(core::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putLE16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The Internet checksum's running sum over octets (an odd last octet padded with zero).
std::uint32_t sumOf(core::ByteView data, std::uint32_t sum = 0) {
  // Pairs are counted from the view's own start, so when sums are chained every part but the last
  // needs an even length. The addresses (4 or 16 octets) have one, and the TCP segment comes last.
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (static_cast<std::uint32_t>(data[i]) << 8) | data[i + 1];
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i]) << 8;
  return sum;
}

// Adds the carries back until 16 bits are left, then complements. One pass may not do: 0x2fffe
// gives 0x10000, which gives 1, and the result is 0xfffe.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// EvidenceFile

core::Result<std::unique_ptr<EvidenceFile>> EvidenceFile::Create(const std::string& path, bool overwrite) {
  const auto fd = core::createPrivateFile(path, overwrite);
  if (!fd) {
    if (fd.error() == EEXIST) return core::fail(core::strf("%s already exists (add -overwrite to replace it)", path.c_str()));
    return core::fail(core::strf("open %s: %s", path.c_str(), errnoText(fd.error()).c_str()));
  }
  return std::unique_ptr<EvidenceFile>(new EvidenceFile(*fd, path));
}

EvidenceFile::~EvidenceFile() {
  core::syncFile(fd_);
  core::closeFile(fd_);
}

bool EvidenceFile::Append(core::ByteView record) {
  std::lock_guard lock(mu_);
  // The first failure is final: a record appended behind a torn one would be misread by a reader
  // that walks the file by record lengths.
  if (failure_) return false;
  size_t done = 0;
  // A short write continues where it stopped. EINTR is retried, and a return of 0 counts as EIO so
  // that the loop cannot spin.
  while (done < record.size()) {
    const long n = core::writeFile(fd_, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = core::strf("write %s: %s", path_.c_str(), errnoText(n < 0 ? errno : EIO).c_str());
      logErrorf("[CAPTURE] %s; nothing more is recorded there", failure_->c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const auto now = std::chrono::steady_clock::now();
  // No timer drives the sync: octets written since the last one wait for an Append at least a
  // second after it, or for the destructor.
  if (now - lastSync_ >= std::chrono::seconds(1)) {
    core::syncFile(fd_);
    lastSync_ = now;
  }
  return true;
}

std::optional<std::string> EvidenceFile::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// ---------------------------------------------------------------------------------------------
// PcapWriter

core::Result<std::shared_ptr<PcapWriter>> PcapWriter::Create(const std::string& path, bool overwrite) {
  auto file = EvidenceFile::Create(path, overwrite);
  if (!file) return core::fail(file.error());
  core::Bytes header;
  putLE32(header, 0xa1b2c3d4);  // microsecond time stamps
  putLE16(header, 2);
  putLE16(header, 4);
  putLE32(header, 0);       // this zone
  putLE32(header, 0);       // accuracy
  putLE32(header, 262144);  // snapshot length
  putLE32(header, kPcapLinkTypeRaw);
  if (!(*file)->Append(header)) return core::fail(*(*file)->Failure());
  return std::shared_ptr<PcapWriter>(new PcapWriter(std::move(*file)));
}

PcapWriter::~PcapWriter() {
  std::lock_guard lock(mu_);
  if (!held_.empty()) flushMasked();
}

void PcapWriter::OnOpen(const std::optional<LinkAddresses>& addresses) {
  std::lock_guard lock(mu_);
  // Must run before flow_ and the sequence numbers change: segment reads both, and the held octets
  // belong to the old flow.
  if (!held_.empty()) flushMasked();  // the last connection's first unit, never finished
  ++flows_;
  if (addresses) {
    flow_ = *addresses;
  } else {
    // A stream that is no socket: documentation addresses, a port per connection.
    flow_ = LinkAddresses{};
    flow_.local[0] = 192, flow_.local[1] = 0, flow_.local[2] = 2, flow_.local[3] = 1;
    flow_.remote[0] = 192, flow_.remote[1] = 0, flow_.remote[2] = 2, flow_.remote[3] = 2;
    flow_.localPort = static_cast<std::uint16_t>(49152 + flows_ % 16384);
    flow_.remotePort = 102;
  }
  // Initial sequence numbers differ per flow, so that two flows never look like one.
  localSeq_ = 0x10000000u + flows_ * 0x01000000u;
  remoteSeq_ = 0x80000000u + flows_ * 0x01000000u;
  open_ = true;
  held_.clear();
  masking_ = !secret_.empty();
  const auto at = std::chrono::system_clock::now();
  // For flow 1 the SYN carries 0x11000000, the SYN-ACK 0x81000000 acknowledging 0x11000001, and
  // the last ACK 0x11000001 acknowledging 0x81000001; each SYN uses up one number.
  segment(true, kTCPSyn, {}, at);
  segment(false, kTCPSyn | kTCPAck, {}, at);
  segment(true, kTCPAck, {}, at);
}

void PcapWriter::OnTPKT(TPKTDirection direction, core::ByteView octets, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  const bool fromLocal = direction == TPKTDirection::Sent;
  // DT TPDUs of the first unit sent wait until its last one, then go out masked.
  if (fromLocal && masking_ && octets.size() >= 7 && octets[5] == 0xF0) {
    // Octet 5 is the TPDU code, behind the 4-octet TPKT header and the length indicator; the top
    // bit of octet 6 marks the unit's last TPDU. Holding the whole unit lets a password split over
    // two TPDUs be found.
    held_.emplace_back(core::Bytes(octets.begin(), octets.end()), at);
    if ((octets[6] & 0x80) != 0) flushMasked();
    return;
  }
  data(fromLocal, octets, at);
}

void PcapWriter::data(bool fromLocal, core::ByteView octets, std::chrono::system_clock::time_point at) {
  while (!octets.empty()) {
    // Keeps each packet inside the 16-bit IP length field: 60000 octets plus 20 of TCP and 20 of
    // IPv4 header make 60040. A TPKT of 65535 octets goes out as 60000 and 5535.
    const size_t n = std::min(octets.size(), kPcapMaxSegment);
    segment(fromLocal, kTCPPush | kTCPAck, octets.first(n), at);
    octets = octets.subspan(n);
  }
}

void PcapWriter::SetSecret(core::Bytes secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

void PcapWriter::flushMasked() {
  masking_ = false;
  core::Bytes unit;
  // The 7 octets of TPKT and DT header are left out, so the search sees the unit's user data in
  // one piece.
  for (const auto& [tpkt, at] : held_) unit.insert(unit.end(), tpkt.begin() + 7, tpkt.end());
  std::vector<bool> mask(unit.size(), false);
  for (auto it = unit.begin();;) {
    it = std::search(it, unit.end(), secret_.begin(), secret_.end());
    if (it == unit.end()) break;
    const auto at = static_cast<size_t>(it - unit.begin());
    for (size_t k = 0; k < secret_.size(); ++k) mask[at + k] = true;
    // One step on, not past the match, so that overlapping hits are masked too: "aa" in "aaa" is
    // found at 0 and 1, which covers all three octets.
    ++it;
  }
  // A unit cut short (the connection went before its last TPDU) may end inside the password.
  for (size_t k = std::min(secret_.size() - 1, unit.size()); k > 0; --k) {
    // The longest prefix is tried first, as it covers the shorter ones: with "secret", a unit
    // ending in "sec" gets its last three octets masked.
    if (std::equal(secret_.begin(), secret_.begin() + static_cast<std::ptrdiff_t>(k),
                   unit.end() - static_cast<std::ptrdiff_t>(k))) {
      std::fill(mask.end() - static_cast<std::ptrdiff_t>(k), mask.end(), true);
      break;
    }
  }
  size_t pos = 0;
  for (auto& [tpkt, at] : held_) {
    // pos runs on across the TPKTs, in step with how unit was joined above; the header octets
    // before 7 have no place in the mask.
    for (size_t k = 7; k < tpkt.size(); ++k, ++pos)
      if (mask[pos]) tpkt[k] = '*';
    data(true, tpkt, at);
  }
  held_.clear();
}

void PcapWriter::segment(bool fromLocal, std::uint8_t flags, core::ByteView payload,
                         std::chrono::system_clock::time_point at) {
  const size_t addrLen = flow_.v6 ? 16 : 4;
  const std::uint8_t* src = fromLocal ? flow_.local.data() : flow_.remote.data();
  const std::uint8_t* dst = fromLocal ? flow_.remote.data() : flow_.local.data();
  // A reference, so that the advance at the end lands in the sender's own counter. The
  // acknowledgement is the other side's next number: all it has sent so far counts as received.
  std::uint32_t& seq = fromLocal ? localSeq_ : remoteSeq_;
  const std::uint32_t ack = fromLocal ? remoteSeq_ : localSeq_;
  const size_t tcpLen = 20 + payload.size();

  core::Bytes tcp;
  tcp.reserve(tcpLen);
  put16(tcp, fromLocal ? flow_.localPort : flow_.remotePort);
  put16(tcp, fromLocal ? flow_.remotePort : flow_.localPort);
  put32(tcp, seq);
  put32(tcp, (flags & kTCPAck) != 0 ? ack : 0);
  tcp.push_back(5 << 4);  // data offset: 20 octets, no options
  tcp.push_back(flags);
  put16(tcp, 65535);  // window
  put16(tcp, 0);      // checksum, filled below
  put16(tcp, 0);      // urgent pointer
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  // Checksum over the pseudo header (addresses, protocol, length) and the segment.
  std::uint32_t sum = sumOf(core::ByteView(src, addrLen));
  sum = sumOf(core::ByteView(dst, addrLen), sum);
  // 6 is TCP's protocol number. The length goes in as two 16-bit halves because the IPv6 pseudo
  // header holds it in 32 bits.
  sum += 6 + static_cast<std::uint32_t>(tcpLen & 0xffff) + static_cast<std::uint32_t>(tcpLen >> 16);
  const std::uint16_t check = fold(sumOf(tcp, sum));
  tcp[16] = static_cast<std::uint8_t>(check >> 8);
  tcp[17] = static_cast<std::uint8_t>(check);

  core::Bytes ip;
  if (flow_.v6) {
    put32(ip, 0x60000000u);
    put16(ip, static_cast<std::uint16_t>(tcpLen));
    ip.push_back(6);   // next header: TCP
    ip.push_back(64);  // hop limit
    ip.insert(ip.end(), src, src + 16);
    ip.insert(ip.end(), dst, dst + 16);
  } else {
    ip.push_back(0x45);
    ip.push_back(0);
    put16(ip, static_cast<std::uint16_t>(20 + tcpLen));
    put16(ip, ++ipID_);
    put16(ip, 0x4000);  // don't fragment
    ip.push_back(64);   // TTL
    ip.push_back(6);    // TCP
    put16(ip, 0);
    ip.insert(ip.end(), src, src + 4);
    ip.insert(ip.end(), dst, dst + 4);
    // Taken while ip holds just the 20 header octets, with the checksum field still zero.
    const std::uint16_t ipCheck = fold(sumOf(ip));
    ip[10] = static_cast<std::uint8_t>(ipCheck >> 8);
    ip[11] = static_cast<std::uint8_t>(ipCheck);
  }

  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const auto packetLen = static_cast<std::uint32_t>(ip.size() + tcp.size());
  core::Bytes record;
  record.reserve(16 + packetLen);
  putLE32(record, static_cast<std::uint32_t>(us / 1000000));
  putLE32(record, static_cast<std::uint32_t>(us % 1000000));
  putLE32(record, packetLen);
  putLE32(record, packetLen);
  record.insert(record.end(), ip.begin(), ip.end());
  record.insert(record.end(), tcp.begin(), tcp.end());
  file_->Append(record);

  // Wraps at 2^32, as TCP sequence numbers do.
  seq += static_cast<std::uint32_t>(payload.size());
  if ((flags & (kTCPSyn | kTCPFin)) != 0) ++seq;
}

}  // namespace iso
