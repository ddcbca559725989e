#include "iso/transport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/strf.h"
#include "iso/capture.h"
#include "iso/logging.h"
#include "iso/socket.h"

namespace iso {

namespace {

constexpr size_t kReadBufferSize = 8192;
constexpr size_t kWriteBufferSize = 65536;  // a TSDU of up to this size leaves in one write

constexpr std::uint8_t kTPKTVersion = 0x03;
constexpr std::uint8_t kCodeCR = 0xE0;
constexpr std::uint8_t kCodeCC = 0xD0;
constexpr std::uint8_t kCodeDT = 0xF0;
constexpr std::uint8_t kCodeDR = 0x80;
constexpr std::uint8_t kCodeER = 0x70;
constexpr std::uint8_t kEOT = 0x80;
constexpr std::uint8_t kParamTPduSize = 0xC0;
constexpr std::uint8_t kParamCallingTSAP = 0xC1;
constexpr std::uint8_t kParamCalledTSAP = 0xC2;

core::Error malformed(std::string text) { return core::Error(std::move(text), core::ErrorKind::Malformed); }

void putShort(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends one TSAP parameter (code, length, value).
void putSelector(core::Bytes& out, std::uint8_t code, const core::Bytes& sel) {
  out.push_back(code);
  out.push_back(static_cast<std::uint8_t>(sel.size()));
  out.insert(out.end(), sel.begin(), sel.end());
}

// Runs a function when the scope ends, on every path.
template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() { f_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

// A byte source that first yields saved octets, then reads from the stream. The reader chain
// always ends in one of these; its prefix is empty except after a resynchronisation.
class prependReader {
 public:
  prependReader(core::Bytes prefix, ByteStream* rest) : prefix_(std::move(prefix)), rest_(rest) {}

  core::Result<size_t> Read(std::span<std::uint8_t> dest) {
    if (dest.empty()) return size_t{0};
    if (pos_ < prefix_.size()) {
      size_t n = std::min(prefix_.size() - pos_, dest.size());
      std::memcpy(dest.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        prefix_.clear();
        prefix_.shrink_to_fit();
        pos_ = 0;
      }
      return n;
    }
    if (rest_ == nullptr) return core::fail("no underlying reader", core::ErrorKind::Closed);
    return rest_->read(dest);
  }

  // The saved octets not yet delivered (they move to a replacement reader).
  void takeRemaining(core::Bytes& out) {
    if (pos_ < prefix_.size()) out.insert(out.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(pos_), prefix_.end());
    prefix_.clear();
    pos_ = 0;
  }

 private:
  core::Bytes prefix_;
  size_t pos_ = 0;
  ByteStream* rest_;
};

// Buffered input: small reads are served from one fixed buffer filled by single source reads.
class bufReader {
 public:
  bufReader(prependReader* src, size_t size) : src_(src), buf_(size) {}

  core::Result<std::uint8_t> readByte() {
    if (r_ == w_) {
      auto f = fill();
      if (!f) return core::fail(f.error());
    }
    return buf_[r_++];
  }

  // One read: what is buffered, else one read of the source (straight into dest when dest is
  // at least as large as the buffer).
  core::Result<size_t> read(std::span<std::uint8_t> dest) {
    if (dest.empty()) return size_t{0};
    if (r_ == w_) {
      if (dest.size() >= buf_.size()) return src_->Read(dest);
      auto f = fill();
      if (!f) return core::fail(f.error());
    }
    size_t n = std::min(w_ - r_, dest.size());
    std::memcpy(dest.data(), buf_.data() + r_, n);
    r_ += n;
    return n;
  }

  // Exactly dest.size() octets. An end of stream after some octets is "unexpected EOF"; other
  // errors pass unchanged.
  core::Status readFull(std::span<std::uint8_t> dest) {
    size_t got = 0;
    while (got < dest.size()) {
      auto n = read(dest.subspan(got));
      if (!n) {
        if (got > 0 && n.error().kind() == core::ErrorKind::EndOfInput)
          return core::fail("unexpected EOF", core::ErrorKind::UnexpectedEnd);
        return core::fail(n.error());
      }
      got += *n;
    }
    return {};
  }

  // Moves the octets held but not yet read to out.
  void takeBuffered(core::Bytes& out) {
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(r_), buf_.begin() + static_cast<std::ptrdiff_t>(w_));
    r_ = w_ = 0;
  }

 private:
  core::Status fill() {
    r_ = w_ = 0;
    auto n = src_->Read(std::span<std::uint8_t>(buf_));
    if (!n) return core::fail(n.error());
    if (*n == 0) return core::fail("EOF", core::ErrorKind::EndOfInput);
    w_ = *n;
    return {};
  }

  prependReader* src_;
  core::Bytes buf_;
  size_t r_ = 0, w_ = 0;
};

// Buffered output, flushed by the caller once per TPDU. After a failed write every later
// write and flush fails with the same error: the stream position is no longer known.
class bufWriter {
 public:
  bufWriter(ByteStream* dst, size_t size) : dst_(dst) { buf_.reserve(size); }

  core::Status write(core::ByteView data) {
    if (err_) return core::fail(*err_);
    while (!data.empty()) {
      if (buf_.empty() && data.size() >= buf_.capacity()) return writeOut(data);
      size_t n = std::min(buf_.capacity() - buf_.size(), data.size());
      buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (buf_.size() == buf_.capacity()) {
        auto f = flush();
        if (!f) return f;
      }
    }
    return {};
  }

  core::Status flush() {
    if (err_) return core::fail(*err_);
    if (buf_.empty()) return {};
    auto st = writeOut(core::ByteView(buf_));
    buf_.clear();
    return st;
  }

 private:
  core::Status writeOut(core::ByteView data) {
    if (dst_ == nullptr) {
      err_ = core::Error("not connected", core::ErrorKind::Closed);
      return core::fail(*err_);
    }
    auto st = dst_->write(data);
    if (!st) err_ = st.error();
    return st;
  }

  ByteStream* dst_;
  core::Bytes buf_;
  std::optional<core::Error> err_;
};

std::string DRReasonText(int reason) {
  const char* text = nullptr;
  switch (reason) {
    case 0: text = "reason not specified"; break;
    case 1: text = "congestion at the TSAP"; break;
    case 2: text = "session entity not attached to the TSAP"; break;
    case 3: text = "address unknown"; break;
    case 128: text = "normal disconnect"; break;
    case 129: text = "remote transport entity congested"; break;
    case 130: text = "connection negotiation failed"; break;
    case 131: text = "duplicate source reference"; break;
    case 132: text = "mismatched references"; break;
    case 133: text = "protocol error"; break;
    case 135: text = "reference overflow"; break;
    case 136: text = "connection request refused on this network connection"; break;
    case 138: text = "header or parameter length invalid"; break;
    default: return core::strf("DR reason %d", reason);
  }
  return core::strf("%s (DR reason %d)", text, reason);
}

int getMaxTPDUSize(int maxTPduSizeParam) {
  if (maxTPduSizeParam < 7 || maxTPduSizeParam > 16) throw std::logic_error("maxTPDUSizeParam is out of bound");
  if (maxTPduSizeParam == 16) return 65531;
  return 1 << maxTPduSizeParam;
}

std::string dialAddress(const std::string& host, int port) {
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) return core::strf("[%s]:%d", host.c_str(), port);
  return core::strf("%s:%d", host.c_str(), port);
}

// ---------------------------------------------------------------------------------------------
// Creation, connection set-up

TConnection::TConnection(std::unique_ptr<ByteStream> stream, int maxTPduSizeParam, int messageTimeoutMs,
                         int messageFragmentTimeoutMs)
    : maxTPduSizeParam_(maxTPduSizeParam),
      maxTPduSize_(getMaxTPDUSize(maxTPduSizeParam)),
      messageTimeoutMs_(messageTimeoutMs),
      messageFragmentTimeoutMs_(messageFragmentTimeoutMs) {
  attach(std::move(stream));
}

TConnection::~TConnection() {
  Close();
  // The readers and writer point into stream_; drop them first.
  is_.reset();
  prepend_.reset();
  os_.reset();
  stream_.reset();
}

std::unique_ptr<TConnection> TConnection::NewTConnection(std::unique_ptr<ByteStream> stream, int maxTPduSizeParam,
                                                         int messageTimeoutMs, int messageFragmentTimeoutMs) {
  if (maxTPduSizeParam < 7 || maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  return std::unique_ptr<TConnection>(
      new TConnection(std::move(stream), maxTPduSizeParam, messageTimeoutMs, messageFragmentTimeoutMs));
}

std::unique_ptr<TConnection> TConnection::NewTConnection(int fd, int maxTPduSizeParam, int messageTimeoutMs,
                                                         int messageFragmentTimeoutMs) {
  // Check before taking the descriptor: on this error the caller still owns it.
  if (maxTPduSizeParam < 7 || maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  return NewTConnection(fd >= 0 ? socketStream(fd) : nullptr, maxTPduSizeParam, messageTimeoutMs,
                        messageFragmentTimeoutMs);
}

void TConnection::attach(std::unique_ptr<ByteStream> stream) {
  is_.reset();
  prepend_.reset();
  os_.reset();
  stream_ = observedStream(std::move(stream), observer_);
  prepend_ = std::make_unique<prependReader>(core::Bytes{}, stream_.get());
  is_ = std::make_unique<bufReader>(prepend_.get(), kReadBufferSize);
  os_ = std::make_unique<bufWriter>(stream_.get(), kWriteBufferSize);
}

core::Status TConnection::Dial(const std::string& host, int port) {
  if (closed_.load()) return core::fail(core::wrap("TCP dial failed", core::Error("connection closed", core::ErrorKind::Closed)));
  auto s = dialTCP(host, port);
  if (!s) return core::fail(core::wrap("TCP dial failed", s.error()));
  attach(std::move(*s));
  return {};
}

bool TConnection::setReadDeadline(int ms) {
  if (ms <= 0 || stream_ == nullptr) return false;
  return stream_->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void TConnection::clearReadDeadline() {
  if (stream_ != nullptr) stream_->clearReadDeadline();
}

core::Result<std::uint8_t> TConnection::readByte() { return is_->readByte(); }

core::Result<std::uint16_t> TConnection::readShort() {
  std::uint8_t b[2];
  auto st = is_->readFull(b);
  if (!st) return core::fail(st.error());
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

core::Result<core::Bytes> TConnection::readFullBytes(size_t n) {
  core::Bytes out(n);
  auto st = is_->readFull(out);
  if (!st) return core::fail(st.error());
  return out;
}

core::Status TConnection::StartConnection() {
  const size_t remoteLen = TSelRemote ? TSelRemote->size() : 0;
  const size_t localLen = TSelLocal ? TSelLocal->size() : 0;
  const size_t li = 9 + (TSelRemote ? 2 + remoteLen : 0) + (TSelLocal ? 2 + localLen : 0);
  // A selector's length is one octet and the LI must stay below 255 (a caller's mistake, not
  // something a peer can cause).
  if (remoteLen > 255 || localLen > 255 || li > 254)
    return core::fail(core::strf("transport selectors too long (%zu and %zu octets)", remoteLen, localLen));

  core::Bytes cr;
  cr.reserve(li + 5);
  cr.push_back(kTPKTVersion);
  cr.push_back(0x00);
  putShort(cr, static_cast<std::uint16_t>(li + 5));
  cr.push_back(static_cast<std::uint8_t>(li));
  cr.push_back(kCodeCR);
  putShort(cr, 0x0000);
  putShort(cr, srcRef_);
  cr.push_back(0x00);
  cr.push_back(kParamTPduSize);
  cr.push_back(0x01);
  cr.push_back(static_cast<std::uint8_t>(maxTPduSizeParam_));
  if (TSelRemote) putSelector(cr, kParamCalledTSAP, *TSelRemote);
  if (TSelLocal) putSelector(cr, kParamCallingTSAP, *TSelLocal);

  auto w = os_->write(cr);
  if (w) w = os_->flush();
  if (!w) return core::fail(core::wrap("error flushing CR", w.error()));

  bool deadlineSet = setReadDeadline(messageTimeoutMs_);
  scopeExit clear([&] {
    if (deadlineSet) clearReadDeadline();
  });
  return startConnection();
}

core::Status TConnection::startConnection() {
  auto version = readByte();
  if (!version) return core::fail(core::wrap("io error reading CC", version.error()));
  if (*version != kTPKTVersion) return core::fail(malformed("io error: expected version 3"));
  auto reserved = readByte();
  if (!reserved) return core::fail(reserved.error());
  if (*reserved != 0) return core::fail(malformed("io error: reserved not 0"));
  auto length = readShort();
  if (!length) return core::fail(length.error());
  auto li = readByte();
  if (!li) return core::fail(li.error());
  auto code = readByte();
  if (!code) return core::fail(code.error());
  if (*code == kCodeDR && *li >= 6) {
    // Refused at connect time: the reason follows the two references.
    auto dst = readShort();
    auto src = dst ? readShort() : core::Result<std::uint16_t>(std::unexpected(dst.error()));
    auto reason = src ? readByte() : core::Result<std::uint8_t>(std::unexpected(src.error()));
    if (reason) {
      logErrorf("[TRANSPORT] DR instead of CC, reason=%d", *reason);
      return core::fail(core::errorf(core::ErrorKind::Refused, "the peer's transport refused the connection: %s",
                                     DRReasonText(*reason).c_str()));
    }
  }
  if (*code != kCodeCC) {
    auto kind = (*code == kCodeDR || *code == kCodeER) ? core::ErrorKind::Refused : core::ErrorKind::Malformed;
    return core::fail(core::errorf(kind, "io error: expected CC (0xd0), got 0x%x", *code));
  }
  // The TPKT must hold exactly the LI's octets, at least the fixed part: a peer cannot make this
  // side read past its CC, nor pass off a header too short to hold one.
  auto badLength = [&] {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: bad CC length (TPKT %d, LI %d)", *length, *li));
  };
  if (*li < 6 || static_cast<int>(*li) + 5 != *length) return badLength();
  auto dst = readShort();
  if (!dst) return core::fail(dst.error());
  auto src = readShort();
  if (!src) return core::fail(src.error());
  dstRef_ = *src;
  auto cls = readByte();
  if (!cls) return core::fail(cls.error());
  if (*cls != 0) return core::fail(malformed("io error: class not 0"));

  size_t consumed = 0;
  while (consumed + 6 < *li) {
    if (consumed + 6 + 2 > *li) return badLength();
    auto pcode = readByte();
    if (!pcode) return core::fail(pcode.error());
    auto plen = readByte();
    if (!plen) return core::fail(plen.error());
    if (consumed + 6 + 2 + *plen > *li) return badLength();
    switch (*pcode) {
      case kParamTPduSize: {
        if (*plen != 1) return core::fail(malformed("maxTPduSizeParam size is not equal to 1"));
        auto v = readByte();
        if (!v) return core::fail(v.error());
        if (*v < 7 || *v > maxTPduSizeParam_) return core::fail(malformed("maxTPduSizeParam out of bound"));
        if (*v < maxTPduSizeParam_) {
          maxTPduSizeParam_ = *v;
          maxTPduSize_ = getMaxTPDUSize(maxTPduSizeParam_);
        }
        break;
      }
      case kParamCallingTSAP:
      case kParamCalledTSAP: {
        auto value = readFullBytes(*plen);
        if (!value) return core::fail(value.error());
        auto& sel = *pcode == kParamCallingTSAP ? TSelLocal : TSelRemote;
        if (!sel) sel = std::move(*value);
        break;
      }
      default:
        return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: unknown parameter: %x", *pcode));
    }
    consumed += 2 + static_cast<size_t>(*plen);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Data transfer

core::Status TConnection::Send(core::ByteView tsdu) {
  const core::ByteView parts[1] = {tsdu};
  return Send(std::span<const core::ByteView>(parts));
}

core::Status TConnection::Send(std::span<const core::ByteView> parts) {
  std::lock_guard lock(sendMu_);
  if (closed_.load()) return core::fail("connection closed", core::ErrorKind::Closed);
  size_t remaining = 0;
  for (const auto& p : parts) remaining += p.size();
  const size_t limit = static_cast<size_t>(maxTPduSize_) - 3;
  size_t part = 0, offset = 0;
  while (remaining > 0) {
    size_t n = std::min(limit, remaining);
    auto st = writeDT(parts, part, offset, n, remaining <= limit);
    if (!st) return st;
    remaining -= n;
  }
  return {};
}

core::Status TConnection::writeDT(std::span<const core::ByteView> parts, size_t& part, size_t& offset, size_t n,
                                  bool last) {
  const std::uint16_t tpkt = static_cast<std::uint16_t>(n + 7);
  const std::uint8_t header[7] = {kTPKTVersion, 0x00, static_cast<std::uint8_t>(tpkt >> 8),
                                  static_cast<std::uint8_t>(tpkt), 0x02, kCodeDT,
                                  static_cast<std::uint8_t>(last ? kEOT : 0x00)};
  auto st = os_->write(header);
  while (st && n > 0) {
    while (offset == parts[part].size()) {  // skip exhausted and empty ranges
      ++part;
      offset = 0;
    }
    size_t take = std::min(n, parts[part].size() - offset);
    st = os_->write(parts[part].subspan(offset, take));
    offset += take;
    n -= take;
  }
  if (!st) return core::fail(core::wrap("error writing TPDU fragment", st.error()));
  auto f = os_->flush();
  if (!f) return core::fail(core::wrap("error flushing TPDU", f.error()));
  return {};
}

core::Status TConnection::Receive(core::Bytes& buffer) {
  try {
    return receive(buffer);
  } catch (const std::exception& e) {
    return core::fail(core::strf("panic in transport receive: %s", e.what()));
  } catch (...) {
    return core::fail("panic in transport receive: unknown fault");
  }
}

core::Status TConnection::receive(core::Bytes& buffer) {
  int fragments = 0;
  std::uint8_t eot = 0;
  bool deadlineStarted = false;
  bool deadlineSet = false;
  scopeExit clear([&] {
    if (deadlineSet) clearReadDeadline();
  });
  // Octets still buffered are not delivered once the connection is closed.
  if (closed_.load())
    return core::fail(core::wrap("error reading RFC1006 version",
                                 core::Error("use of closed network connection", core::ErrorKind::Closed)));
  while (eot != kEOT) {
    // The first octet of a TSDU may take as long as it takes; the rest of the TSDU, from
    // there on, must arrive within the fragment time-out.
    auto first = readByte();
    if (!first) return core::fail(core::wrap("error reading RFC1006 version", first.error()));
    if (!deadlineStarted) {
      deadlineStarted = true;
      deadlineSet = setReadDeadline(messageFragmentTimeoutMs_);
    }
    auto st = receiveTPDU(buffer, *first, fragments, eot);
    if (!st) return st;
  }
  logDebugf("[TRANSPORT] RX complete: %d fragments, buffer total=%zu bytes", fragments, buffer.size());
  return {};
}

core::Status TConnection::receiveTPDU(core::Bytes& buffer, std::uint8_t first, int& fragments, std::uint8_t& eot) {
  if (first == kTPKTVersion) {
    auto reserved = readByte();
    if (!reserved) return core::fail(reserved.error());
    if (*reserved != 0) {
      logErrorf("[TRANSPORT] Bad TPKT reserved: %d (expected 0)", *reserved);
      return core::fail(malformed("syntax error at beginning of RFC1006 header: reserved not equal to 0"));
    }
  } else {
    logErrorf("[TRANSPORT] Bad TPKT version: %d (expected 3) — attempting resync", first);
    if (!resyncTPKT(first))
      return core::fail(malformed("syntax error at beginning of RFC1006 header: version not equal to 3 and resync failed"));
    auto reserved = readByte();
    if (!reserved) return core::fail(reserved.error());
    if (*reserved != 0) {
      logErrorf("[TRANSPORT] Bad TPKT reserved after resync: %d (expected 0)", *reserved);
      return core::fail(
          malformed("syntax error at beginning of RFC1006 header: reserved not equal to 0 after resync"));
    }
  }

  auto length = readShort();
  if (!length) return core::fail(length.error());
  const int packetLength = *length;
  if (packetLength <= 7) {
    logErrorf("[TRANSPORT] Bad TPKT packetLength: %d", packetLength);
    return core::fail(malformed("syntax error: packet length parameter < 7"));
  }
  auto li = readByte();
  if (!li) return core::fail(li.error());
  auto code = readByte();
  if (!code) return core::fail(code.error());
  logDebugf("[TRANSPORT] RX frag=%d TPKT{ver=3,len=%d} COTP{li=%d,code=0x%02x} eot=%d", fragments, packetLength, *li,
            *code, eot);

  switch (*code) {
    case kCodeER:
      logErrorf("[TRANSPORT] ER (Error) TPDU received");
      return core::fail("got TPDU error (ER) message", core::ErrorKind::Refused);

    case kCodeDR: {
      if (*li != 6) return core::fail(malformed("syntax error: LI field does not equal 6"));
      auto dst = readShort();
      if (!dst) return core::fail(dst.error());
      if (*dst != srcRef_) return core::fail(malformed("syntax error: srcRef wrong"));
      auto src = readShort();
      if (!src) return core::fail(src.error());
      if (*src != dstRef_) return core::fail(malformed("syntax error: dstRef wrong"));
      auto reason = readByte();
      if (!reason) return core::fail(reason.error());
      if (*reason > 4) return core::fail(malformed("syntax error: reason out of bound"));
      logErrorf("[TRANSPORT] DR received, reason=%d", *reason);
      return core::fail(core::errorf(core::ErrorKind::Refused, "disconnect request received: %s",
                                     DRReasonText(*reason).c_str()));
    }

    case kCodeDT: {
      if (*li != 2) {
        logErrorf("[TRANSPORT] DT LI mismatch: expected 2, got %d", *li);
        return core::fail(malformed("syntax error: LI field does not equal 2"));
      }
      auto flag = readByte();
      if (!flag) return core::fail(flag.error());
      logDebugf("[TRANSPORT] DT eot=0x%02x (last=%s)", *flag, core::boolText(*flag == kEOT));
      if (*flag != 0x00 && *flag != kEOT) return core::fail(malformed("syntax error: eot wrong"));
      const size_t n = static_cast<size_t>(packetLength) - 7;
      // Checked before a single octet is allocated for it.
      if (buffer.size() + n > kMaxTSDUSize)
        return core::fail(core::errorf(core::ErrorKind::Limit, "TSDU exceeds maximum reassembled size (%zu bytes)",
                                       kMaxTSDUSize));
      const size_t start = buffer.size();
      buffer.resize(start + n);
      auto st = is_->readFull(std::span<std::uint8_t>(buffer).subspan(start));
      if (!st) {
        buffer.resize(start);
        return core::fail(core::wrapf(st.error(), "error reading TPDU data (need %zu bytes)", n));
      }
      if (packageLog().debugOn()) {
        auto shown = std::span<const std::uint8_t>(buffer).subspan(start, std::min<size_t>(n, 32));
        logDebugf("[TRANSPORT] DT data: %zu bytes, first bytes: [%s]", n, core::hexSpaced(shown).c_str());
      }
      ++fragments;
      eot = *flag;
      return {};
    }

    default:
      logErrorf("[TRANSPORT] Unknown TPDU code: 0x%02x", *code);
      return core::fail(core::errorf(core::ErrorKind::Malformed, "syntax error: unknown TPDU code: %x", *code));
  }
}

// Looks for a plausible TPKT header in what follows a bad version octet. On success the reader
// restarts just after the header's version octet. Octets read ahead but not examined are kept
// in either case.
bool TConnection::resyncTPKT(std::uint8_t bad) {
  const size_t window = std::min<size_t>(static_cast<size_t>(maxTPduSize_) + 7, kReadBufferSize);
  core::Bytes win(window);
  win[0] = bad;
  auto r = is_->read(std::span<std::uint8_t>(win).subspan(1));
  if (!r || *r == 0) return false;
  const size_t n = *r;  // positions 0..n are filled
  win.resize(n + 1);

  core::Bytes leftover;
  auto replaceReader = [&](core::Bytes prefix) {
    is_->takeBuffered(leftover);
    prepend_->takeRemaining(leftover);
    prefix.insert(prefix.end(), leftover.begin(), leftover.end());
    auto prep = std::make_unique<prependReader>(std::move(prefix), stream_.get());
    auto reader = std::make_unique<bufReader>(prep.get(), kReadBufferSize);
    is_ = std::move(reader);
    prepend_ = std::move(prep);
  };

  const size_t maxLen = static_cast<size_t>(maxTPduSize_) + 7;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (win[i] != kTPKTVersion || win[i + 1] != 0) continue;
    const size_t len = (static_cast<size_t>(win[i + 2]) << 8) | win[i + 3];
    if (len < 7 || len > maxLen) continue;
    if (stream_ == nullptr) {
      logErrorf("[TRANSPORT] TPKT resync: found header but socket is nil, cannot recover");
      return false;
    }
    replaceReader(core::Bytes(win.begin() + static_cast<std::ptrdiff_t>(i + 1), win.end()));
    logErrorf("[TRANSPORT] TPKT resync: skipped %zu byte(s), found valid TPKT header at offset %zu (len=%zu)", i, i, len);
    return true;
  }
  logErrorf("[TRANSPORT] TPKT resync: no valid header found in %zu bytes, resetting reader", n + 1);
  if (stream_ != nullptr) replaceReader({});
  return false;
}

// ---------------------------------------------------------------------------------------------
// Release

core::Status TConnection::Disconnect() {
  std::lock_guard lock(sendMu_);
  core::Bytes dr = {kTPKTVersion, 0x00, 0x00, 0x0B, 0x06, kCodeDR};
  putShort(dr, dstRef_);
  putShort(dr, srcRef_);
  dr.push_back(0x00);
  auto st = os_->write(dr);
  if (st) st = os_->flush();
  Close();
  if (!st) return core::fail(core::wrap("error flushing DR", st.error()));
  return {};
}

void TConnection::Close() {
  if (closed_.exchange(true)) return;
  if (stream_ != nullptr) stream_->shutdown();
}

bool TConnection::Closed() const { return closed_.load(); }

int TConnection::MaxTPduSize() const { return maxTPduSize_; }

int TConnection::MaxTPduSizeParam() const { return maxTPduSizeParam_; }

// ---------------------------------------------------------------------------------------------
// Server side: the CR/CC exchange of an accepted connection

core::Status TConnection::acceptConnection(const AcceptOptions& opts) {
  auto version = readByte();
  if (!version) return core::fail(core::wrap("io error reading CR", version.error()));
  if (*version != kTPKTVersion) return core::fail(malformed("io error: expected version 3"));
  auto reserved = readByte();
  if (!reserved) return core::fail(reserved.error());
  if (*reserved != 0) return core::fail(malformed("io error: reserved not 0"));
  auto length = readShort();
  if (!length) return core::fail(length.error());
  auto li = readByte();
  if (!li) return core::fail(li.error());
  // Fixed part: code, DST-REF, SRC-REF, class. The TPKT must hold exactly the LI's octets, so
  // a peer cannot make this side read past its CR.
  if (*li < 6 || *li == 255 || static_cast<int>(*li) + 5 != *length) return core::fail(malformed("io error: bad CR length"));
  auto code = readByte();
  if (!code) return core::fail(code.error());
  if ((*code & 0xF0) != kCodeCR) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: expected CR (0xe0), got 0x%x", *code));
  }
  auto dst = readShort();
  if (!dst) return core::fail(dst.error());
  auto src = readShort();
  if (!src) return core::fail(src.error());
  auto cls = readByte();
  if (!cls) return core::fail(cls.error());
  if ((*cls & 0xF0) != 0) return core::fail(malformed("io error: class not 0"));

  int proposed = 7;  // class 0 without a size parameter: 128 octets
  std::optional<core::Bytes> calling, called;
  size_t consumed = 0;
  while (consumed + 6 < *li) {
    if (consumed + 6 + 2 > *li) return core::fail(malformed("io error: bad CR length"));
    auto pcode = readByte();
    if (!pcode) return core::fail(pcode.error());
    auto plen = readByte();
    if (!plen) return core::fail(plen.error());
    if (consumed + 6 + 2 + *plen > *li) return core::fail(malformed("io error: bad CR length"));
    auto value = readFullBytes(*plen);
    if (!value) return core::fail(value.error());
    switch (*pcode) {
      case kParamTPduSize:
        if (*plen != 1) return core::fail(malformed("maxTPduSizeParam size is not equal to 1"));
        if ((*value)[0] < 7 || (*value)[0] > 16) return core::fail(malformed("maxTPduSizeParam out of bound"));
        proposed = (*value)[0];
        break;
      case kParamCallingTSAP:
        calling = std::move(*value);
        break;
      case kParamCalledTSAP:
        called = std::move(*value);
        break;
      default:
        break;  // options this side does not use
    }
    consumed += 2 + static_cast<size_t>(*plen);
  }

  dstRef_ = *src;
  srcRef_ = opts.localRef;
  maxTPduSizeParam_ = std::min(proposed, opts.maxTPduSizeParam);
  maxTPduSize_ = getMaxTPDUSize(maxTPduSizeParam_);
  // Seen from this side, the called selector is the local one.
  TSelLocal = called;
  TSelRemote = calling;

  core::Bytes cc;
  if (opts.rawCC) {
    cc = *opts.rawCC;
  } else {
    const size_t ccLI = 9 + (called ? 2 + called->size() : 0) + (calling ? 2 + calling->size() : 0);
    if (ccLI > 254) return core::fail(malformed("io error: bad CR length"));
    cc.push_back(kTPKTVersion);
    cc.push_back(0x00);
    putShort(cc, static_cast<std::uint16_t>(ccLI + 5));
    cc.push_back(static_cast<std::uint8_t>(ccLI));
    cc.push_back(kCodeCC);
    putShort(cc, dstRef_);
    putShort(cc, srcRef_);
    cc.push_back(0x00);
    cc.push_back(kParamTPduSize);
    cc.push_back(0x01);
    cc.push_back(static_cast<std::uint8_t>(maxTPduSizeParam_));
    if (called) putSelector(cc, kParamCalledTSAP, *called);
    if (calling) putSelector(cc, kParamCallingTSAP, *calling);
  }
  std::lock_guard lock(sendMu_);
  auto w = os_->write(cc);
  if (w) w = os_->flush();
  if (!w) return core::fail(core::wrap("error flushing CC", w.error()));
  return {};
}

TListener::TListener(std::unique_ptr<ListenSocket> sock) : sock_(std::move(sock)) {}

TListener::~TListener() { Close(); }

core::Result<std::unique_ptr<TListener>> TListener::Listen(const std::string& host, int port) {
  auto s = ListenSocket::listen(host, port);
  if (!s) return core::fail(s.error());
  return std::unique_ptr<TListener>(new TListener(std::move(*s)));
}

int TListener::Port() const { return sock_->port(); }

core::Result<std::unique_ptr<TConnection>> TListener::Accept(const AcceptOptions& opts) {
  if (opts.maxTPduSizeParam < 7 || opts.maxTPduSizeParam > 16) throw std::logic_error("maxTPduSizeParam is incorrect");
  auto s = sock_->accept();
  if (!s) return core::fail(s.error());
  auto conn = std::unique_ptr<TConnection>(
      new TConnection(std::move(*s), opts.maxTPduSizeParam, opts.messageTimeoutMs, opts.messageFragmentTimeoutMs));
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return core::fail("use of closed network connection", core::ErrorKind::Closed);
    handshaking_ = conn.get();
  }
  bool deadlineSet = conn->setReadDeadline(opts.messageTimeoutMs);
  auto st = conn->acceptConnection(opts);
  if (deadlineSet) conn->clearReadDeadline();
  {
    std::lock_guard lock(mu_);
    handshaking_ = nullptr;
  }
  if (!st) {
    conn->Close();
    return core::fail(st.error());
  }
  return conn;
}

void TListener::Close() {
  if (closed_.exchange(true)) return;
  sock_->close();
  std::lock_guard lock(mu_);
  if (handshaking_ != nullptr) handshaking_->Close();
}

}  // namespace iso
