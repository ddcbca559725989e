#include "iso/transport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/cleanup.h"
#include "core/strf.h"
#include "iso/capture.h"
#include "iso/logging.h"

namespace iso {

namespace {

// Room for several TPDUs: under a stream of reports one read takes in what has arrived since
// the last, instead of a system call for every TPDU or two.
constexpr size_t kReadBufferSize = 65536;
// The most octets looked through for the next TPKT header after a bad version octet.
constexpr size_t kResyncWindow = 8192;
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

// The LI of a CR or CC with the TPDU size parameter and the selectors present.
size_t connectLI(const std::optional<core::Bytes>& called, const std::optional<core::Bytes>& calling) {
  return 9 + (called ? 2 + called->size() : 0) + (calling ? 2 + calling->size() : 0);
}

// A whole CR or CC in its TPKT: fixed part, TPDU size, then the called and calling selectors
// (each only when present). The caller keeps the LI below 255 (connectLI).
core::Bytes encodeConnectTPDU(std::uint8_t code, std::uint16_t dstRef, std::uint16_t srcRef, int sizeParam,
                              const std::optional<core::Bytes>& called, const std::optional<core::Bytes>& calling) {
  const size_t li = connectLI(called, calling);
  core::Bytes out;
  out.reserve(li + 5);
  out.push_back(kTPKTVersion);
  out.push_back(0x00);
  putShort(out, static_cast<std::uint16_t>(li + 5));
  out.push_back(static_cast<std::uint8_t>(li));
  out.push_back(code);
  putShort(out, dstRef);
  putShort(out, srcRef);
  out.push_back(0x00);  // class 0, no options
  out.push_back(kParamTPduSize);
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(sizeParam));
  if (called) putSelector(out, kParamCalledTSAP, *called);
  if (calling) putSelector(out, kParamCallingTSAP, *calling);
  return out;
}

// One parameter of a CR or CC; the value views the received TPDU.
struct ConnectParam {
  std::uint8_t code;
  core::ByteView value;
};

// The fields of a received CR or CC, parameters in the order they came.
struct ConnectTPDU {
  std::uint8_t code = 0;
  std::uint16_t dstRef = 0, srcRef = 0;
  std::uint8_t classOption = 0;
  std::vector<ConnectParam> params;
  // A parameter ran past the LI; the ones before it are in params, so the caller can check
  // them first, in the order they came.
  bool overrun = false;
};

// body: the LI's octets, from the TPDU code on (at least the six of the fixed part).
ConnectTPDU parseConnectTPDU(core::ByteView body) {
  core::Cursor c(body);
  ConnectTPDU t;
  t.code = c.readByte().value_or(0);
  t.dstRef = c.readU16BE().value_or(0);
  t.srcRef = c.readU16BE().value_or(0);
  t.classOption = c.readByte().value_or(0);
  while (!c.empty()) {
    if (c.remaining() < 2) {
      t.overrun = true;
      break;
    }
    const std::uint8_t code = *c.readByte();
    const std::uint8_t len = *c.readByte();
    auto value = c.read(len);
    if (!value) {
      t.overrun = true;
      break;
    }
    t.params.push_back({code, *value});
  }
  return t;
}

// The four octets that open every TPKT.
struct TPKTHeader {
  std::uint8_t version = 0;
  std::uint8_t reserved = 0;
  std::uint16_t length = 0;
};

TPKTHeader parseTPKTHeader(core::ByteView octets) {
  core::Cursor c(octets);
  TPKTHeader h;
  h.version = c.readByte().value_or(0);
  h.reserved = c.readByte().value_or(0);
  h.length = c.readU16BE().value_or(0);
  return h;
}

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

  bool buffered() const { return pos_ < prefix_.size(); }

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
      if (dest.size() >= buf_.size() && !pending_) return src_->Read(dest);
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

  bool buffered() const { return r_ != w_ || src_->buffered() || pending_.has_value(); }

  // The octets in the buffer not read yet, and moving past n of them.
  core::ByteView held() const { return core::ByteView(buf_).subspan(r_, w_ - r_); }
  void skip(size_t n) { r_ += n; }

  // Fills the empty buffer with what has arrived on `stream`, waiting for it until deadline
  // (the stream's readWithin): false when the deadline passed first. A read error is kept for
  // the read that follows, which reports it.
  bool fillWithin(ByteStream& stream, std::chrono::steady_clock::time_point deadline) {
    r_ = w_ = 0;
    auto n = stream.readWithin(std::span<std::uint8_t>(buf_), deadline);
    if (!n) {
      pending_ = n.error();
      return true;
    }
    w_ = *n;
    return *n > 0;
  }

  // Moves the octets held but not yet read to out.
  void takeBuffered(core::Bytes& out) {
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(r_), buf_.begin() + static_cast<std::ptrdiff_t>(w_));
    r_ = w_ = 0;
  }

 private:
  core::Status fill() {
    r_ = w_ = 0;
    if (pending_) {
      core::Error err = std::move(*pending_);
      pending_.reset();
      return core::fail(std::move(err));
    }
    auto n = src_->Read(std::span<std::uint8_t>(buf_));
    if (!n) return core::fail(n.error());
    if (*n == 0) return core::fail("EOF", core::ErrorKind::EndOfInput);
    w_ = *n;
    return {};
  }

  prependReader* src_;
  core::Bytes buf_;
  size_t r_ = 0, w_ = 0;
  std::optional<core::Error> pending_;  // what fillWithin's read met, for the next read
};

namespace {

// The rest of a TPKT header (reserved octet, length) after its version octet `first`.
core::Result<TPKTHeader> readTPKTHeader(bufReader& in, std::uint8_t first) {
  std::uint8_t h[4] = {first, 0, 0, 0};
  auto st = in.readFull(std::span<std::uint8_t>(h).subspan(1));
  if (!st) return core::fail(st.error());
  return parseTPKTHeader(h);
}

// A selector as the protocol log shows it: its octets in hex, or "none".
std::string selectorText(const std::optional<core::Bytes>& sel) {
  return sel ? (sel->empty() ? std::string("(empty)") : core::hexSpaced(*sel)) : std::string("none");
}

}  // namespace

// Buffered output, flushed by the caller once per TPDU. After a failed write every later
// write and flush fails with the same error: the stream position is no longer known.
class bufWriter {
 public:
  // The buffer is allocated once; writes copy into it without growing it.
  bufWriter(ByteStream* dst, size_t size) : dst_(dst), buf_(std::max<size_t>(size, 1)) {}

  core::Status write(core::ByteView data) {
    if (err_) return core::fail(*err_);
    while (!data.empty()) {
      if (used_ == 0 && data.size() >= buf_.size()) return writeOut(data);
      size_t n = std::min(buf_.size() - used_, data.size());
      std::memcpy(buf_.data() + used_, data.data(), n);
      used_ += n;
      data = data.subspan(n);
      if (used_ == buf_.size()) {
        auto f = flush();
        if (!f) return f;
      }
    }
    return {};
  }

  core::Status flush() {
    if (err_) return core::fail(*err_);
    if (used_ == 0) return {};
    auto st = writeOut(core::ByteView(buf_).first(used_));
    used_ = 0;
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
  size_t used_ = 0;  // octets of buf_ waiting to be written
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

void TConnection::attach(std::unique_ptr<ByteStream> stream) {
  is_.reset();
  prepend_.reset();
  os_.reset();
  stream_ = observedStream(std::move(stream), observer_);
  prepend_ = std::make_unique<prependReader>(core::Bytes{}, stream_.get());
  is_ = std::make_unique<bufReader>(prepend_.get(), kReadBufferSize);
  os_ = std::make_unique<bufWriter>(stream_.get(), kWriteBufferSize);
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
  const size_t li = connectLI(TSelRemote, TSelLocal);
  // A selector's length is one octet and the LI must stay below 255 (a caller's mistake, not
  // something a peer can cause).
  if (remoteLen > 255 || localLen > 255 || li > 254)
    return core::fail(core::strf("transport selectors too long (%zu and %zu octets)", remoteLen, localLen));

  const core::Bytes cr = encodeConnectTPDU(kCodeCR, 0x0000, srcRef_, maxTPduSizeParam_, TSelRemote, TSelLocal);
  auto w = os_->write(cr);
  if (w) w = os_->flush();
  if (!w) return core::fail(core::wrap("error flushing CR", w.error()));
  if (packageLog().debugOn()) logDebugf("[TRANSPORT] sent CR: %s", core::hexSpaced(cr).c_str());
  logInfof("[TRANSPORT] sent CR: class 0, TPDU size %d octets (parameter %d), source reference 0x%04x, "
           "calling TSEL %s, called TSEL %s",
           getMaxTPDUSize(maxTPduSizeParam_), maxTPduSizeParam_, unsigned{srcRef_}, selectorText(TSelLocal).c_str(),
           selectorText(TSelRemote).c_str());

  bool deadlineSet = setReadDeadline(messageTimeoutMs_);
  core::Cleanup clear([&] {
    if (deadlineSet) clearReadDeadline();
  });
  return startConnection();
}

core::Status TConnection::startConnection() {
  auto version = readByte();
  if (!version) return core::fail(core::wrap("io error reading CC", version.error()));
  if (*version != kTPKTVersion) return core::fail(malformed("io error: expected version 3"));
  auto tpkt = readTPKTHeader(*is_, *version);
  if (!tpkt) return core::fail(tpkt.error());
  if (tpkt->reserved != 0) return core::fail(malformed("io error: reserved not 0"));
  const int length = tpkt->length;
  auto li = readByte();
  if (!li) return core::fail(li.error());
  auto code = readByte();
  if (!code) return core::fail(code.error());
  if (*code == kCodeDR && *li >= 6) {
    // Refused at connect time: the reason follows the two references.
    auto refs = readFullBytes(5);
    if (refs) {
      const std::uint8_t reason = (*refs)[4];
      logErrorf("[TRANSPORT] DR instead of CC, reason=%d", reason);
      return core::fail(core::errorf(core::ErrorKind::Refused, "the peer's transport refused the connection: %s",
                                     DRReasonText(reason).c_str()));
    }
  }
  if (*code != kCodeCC) {
    auto kind = (*code == kCodeDR || *code == kCodeER) ? core::ErrorKind::Refused : core::ErrorKind::Malformed;
    return core::fail(core::errorf(kind, "io error: expected CC (0xd0), got 0x%x", *code));
  }
  // The TPKT must hold exactly the LI's octets, at least the fixed part: a peer cannot make this
  // side read past its CC, nor pass off a header too short to hold one.
  auto badLength = [&] {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: bad CC length (TPKT %d, LI %d)", length, *li));
  };
  if (*li < 6 || static_cast<int>(*li) + 5 != length) return badLength();
  auto rest = readFullBytes(*li - 1u);
  if (!rest) return core::fail(rest.error());
  rest->insert(rest->begin(), *code);
  const ConnectTPDU cc = parseConnectTPDU(*rest);
  dstRef_ = cc.srcRef;
  if (cc.classOption != 0) return core::fail(malformed("io error: class not 0"));

  for (const auto& p : cc.params) {
    switch (p.code) {
      case kParamTPduSize: {
        if (p.value.size() != 1) return core::fail(malformed("maxTPduSizeParam size is not equal to 1"));
        const int v = p.value[0];
        if (v < 7 || v > maxTPduSizeParam_) return core::fail(malformed("maxTPduSizeParam out of bound"));
        if (v < maxTPduSizeParam_) {
          maxTPduSizeParam_ = v;
          maxTPduSize_ = getMaxTPDUSize(maxTPduSizeParam_);
        }
        break;
      }
      case kParamCallingTSAP:
      case kParamCalledTSAP: {
        auto& sel = p.code == kParamCallingTSAP ? TSelLocal : TSelRemote;
        if (!sel) sel = core::Bytes(p.value.begin(), p.value.end());
        break;
      }
      default:
        return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: unknown parameter: %x", p.code));
    }
  }
  if (cc.overrun) return badLength();
  logInfof("[TRANSPORT] received CC: TPDU size %d octets (parameter %d), destination reference 0x%04x, "
           "calling TSEL %s, called TSEL %s",
           maxTPduSize_, maxTPduSizeParam_, unsigned{dstRef_}, selectorText(TSelLocal).c_str(), selectorText(TSelRemote).c_str());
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
  if (packageLog().debugOn()) logSentUnit(parts, (remaining + limit - 1) / limit);
  size_t part = 0, offset = 0;
  while (remaining > 0) {
    size_t n = std::min(limit, remaining);
    auto st = writeDT(parts, part, offset, n, remaining <= limit);
    if (!st) return st;
    remaining -= n;
  }
  return {};
}

void TConnection::logSentUnit(std::span<const core::ByteView> parts, size_t tpdus) const {
  core::Bytes unit;
  for (const auto& p : parts) unit.insert(unit.end(), p.begin(), p.end());
  // The log shows the unit as sent, but for the secret (the ACSE password), which it masks.
  if (!logSecret_.empty()) {
    for (auto it = unit.begin();;) {
      it = std::search(it, unit.end(), logSecret_.begin(), logSecret_.end());
      if (it == unit.end()) break;
      std::fill_n(it, logSecret_.size(), static_cast<std::uint8_t>('*'));
    }
  }
  logDebugf("[TRANSPORT] sent unit of %zu octets in %zu DT TPDU%s: %s", unit.size(), tpdus, tpdus == 1 ? "" : "s",
            core::hexSpaced(unit).c_str());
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

core::Status TConnection::Receive(core::Bytes& buffer) { return guardedReceive(buffer, std::nullopt); }

core::Status TConnection::Receive(core::Bytes& buffer, std::chrono::steady_clock::time_point deadline) {
  return guardedReceive(buffer, deadline);
}

core::Status TConnection::guardedReceive(core::Bytes& buffer,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  try {
    return receive(buffer, deadline);
  } catch (const std::exception& e) {
    return core::fail(core::strf("panic in transport receive: %s", e.what()));
  } catch (...) {
    return core::fail("panic in transport receive: unknown fault");
  }
}

core::Status TConnection::receive(core::Bytes& buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
  int fragments = 0;
  std::uint8_t eot = 0;
  bool deadlineStarted = false;
  bool deadlineSet = false;
  core::Cleanup clear([&] {
    if (deadlineSet) clearReadDeadline();
  });
  // Octets still buffered are not delivered once the connection is closed.
  if (closed_.load())
    return core::fail(core::wrap("error reading RFC1006 version",
                                 core::Error("use of closed network connection", core::ErrorKind::Closed)));
  if (deadline && stream_ != nullptr) deadlineSet = stream_->setReadDeadline(*deadline);
  while (eot != kEOT) {
    // The first octet of a TSDU may take as long as it takes (up to the caller's deadline);
    // the rest of the TSDU, from there on, must arrive within the fragment time-out.
    auto first = readByte();
    if (!first) return core::fail(core::wrap("error reading RFC1006 version", first.error()));
    if (*first == kTPKTVersion && takeHeldDT(buffer, fragments, eot)) {
      // No read was needed for it; the reads of a later TPDU are bounded from here on.
      if (eot != kEOT && !deadlineStarted) {
        deadlineStarted = true;
        deadlineSet = startFragmentDeadline(deadline) || deadlineSet;
      }
      continue;
    }
    if (!deadlineStarted) {
      deadlineStarted = true;
      deadlineSet = startFragmentDeadline(deadline) || deadlineSet;
    }
    auto st = receiveTPDU(buffer, *first, fragments, eot);
    if (!st) return st;
  }
  logDebugf("[TRANSPORT] RX complete: %d fragments, buffer total=%zu bytes", fragments, buffer.size());
  return {};
}

bool TConnection::startFragmentDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (messageFragmentTimeoutMs_ <= 0 || stream_ == nullptr) return false;
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(messageFragmentTimeoutMs_);
  if (deadline && *deadline < at) at = *deadline;
  return stream_->setReadDeadline(at);
}

bool TConnection::takeHeldDT(core::Bytes& buffer, int& fragments, std::uint8_t& eot) {
  // Only a well-formed DT whose every octet is held already; receiveTPDU reads anything else
  // (and logs what it reads, so with debug logging it reads everything).
  if (packageLog().debugOn()) return false;
  const core::ByteView h = is_->held();  // after the version octet
  if (h.size() < 6 || h[0] != 0) return false;
  const size_t packetLength = static_cast<size_t>(h[1]) << 8 | h[2];
  if (packetLength <= 7 || h.size() < packetLength - 1 || h[3] != 2 || h[4] != kCodeDT) return false;
  const std::uint8_t flag = h[5];
  const size_t n = packetLength - 7;
  if ((flag != 0x00 && flag != kEOT) || buffer.size() + n > kMaxTSDUSize) return false;
  buffer.insert(buffer.end(), h.begin() + 6, h.begin() + 6 + static_cast<std::ptrdiff_t>(n));
  is_->skip(packetLength - 1);
  ++fragments;
  eot = flag;
  return true;
}

core::Status TConnection::receiveTPDU(core::Bytes& buffer, std::uint8_t first, int& fragments, std::uint8_t& eot) {
  const bool resynced = first != kTPKTVersion;
  if (resynced) {
    logErrorf("[TRANSPORT] Bad TPKT version: %d (expected 3) — attempting resync", first);
    if (!resyncTPKT(first))
      return core::fail(malformed("syntax error at beginning of RFC1006 header: version not equal to 3 and resync failed"));
  }
  auto tpkt = readTPKTHeader(*is_, kTPKTVersion);
  if (!tpkt) return core::fail(tpkt.error());
  if (tpkt->reserved != 0) {
    if (resynced) {
      logErrorf("[TRANSPORT] Bad TPKT reserved after resync: %d (expected 0)", tpkt->reserved);
      return core::fail(
          malformed("syntax error at beginning of RFC1006 header: reserved not equal to 0 after resync"));
    }
    logErrorf("[TRANSPORT] Bad TPKT reserved: %d (expected 0)", tpkt->reserved);
    return core::fail(malformed("syntax error at beginning of RFC1006 header: reserved not equal to 0"));
  }
  const int packetLength = tpkt->length;
  if (packetLength <= 7) {
    logErrorf("[TRANSPORT] Bad TPKT packetLength: %d", packetLength);
    return core::fail(malformed("syntax error: packet length parameter < 7"));
  }
  auto li = readByte();
  if (!li) return core::fail(li.error());
  auto code = readByte();
  if (!code) return core::fail(code.error());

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
        logDebugf("[TRANSPORT] received DT%s, TPKT %d octets, data: %s", *flag == kEOT ? " (last of the unit)" : "",
                  packetLength, core::hexSpaced(std::span<const std::uint8_t>(buffer).subspan(start, n)).c_str());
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
  const size_t window = std::min<size_t>(static_cast<size_t>(maxTPduSize_) + 7, kResyncWindow);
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
  if (st && stream_ != nullptr && !closed_.load()) stream_->finish();
  Close();
  if (!st) return core::fail(core::wrap("error flushing DR", st.error()));
  return {};
}

void TConnection::CloseGracefully() {
  {
    std::unique_lock lock(sendMu_, std::try_to_lock);
    if (lock.owns_lock() && stream_ != nullptr && !closed_.load()) stream_->finish();
  }
  Close();
}

core::Result<Readiness> TConnection::WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (closed_.load() || stream_ == nullptr || (is_ != nullptr && is_->buffered())) return Readiness::Ready;
  return stream_->waitReadable(deadline);
}

core::Result<Readiness> TConnection::ReadAhead(std::chrono::steady_clock::time_point deadline) {
  if (closed_.load() || stream_ == nullptr || is_ == nullptr || is_->buffered()) return Readiness::Ready;
  if (!stream_->readsWithin()) return stream_->waitReadable(deadline);
  return is_->fillWithin(*stream_, deadline) ? Readiness::Ready : Readiness::Idle;
}

void TConnection::InterruptWait() {
  if (stream_ != nullptr) stream_->interruptWait();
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
  auto tpkt = readTPKTHeader(*is_, *version);
  if (!tpkt) return core::fail(tpkt.error());
  if (tpkt->reserved != 0) return core::fail(malformed("io error: reserved not 0"));
  auto li = readByte();
  if (!li) return core::fail(li.error());
  // Fixed part: code, DST-REF, SRC-REF, class. The TPKT must hold exactly the LI's octets, so
  // a peer cannot make this side read past its CR.
  if (*li < 6 || *li == 255 || static_cast<int>(*li) + 5 != tpkt->length)
    return core::fail(malformed("io error: bad CR length"));
  auto body = readFullBytes(*li);
  if (!body) return core::fail(body.error());
  const ConnectTPDU cr = parseConnectTPDU(*body);
  if ((cr.code & 0xF0) != kCodeCR) {
    return core::fail(core::errorf(core::ErrorKind::Malformed, "io error: expected CR (0xe0), got 0x%x", cr.code));
  }
  if ((cr.classOption & 0xF0) != 0) return core::fail(malformed("io error: class not 0"));

  int proposed = 7;  // class 0 without a size parameter: 128 octets
  std::optional<core::Bytes> calling, called;
  for (const auto& p : cr.params) {
    switch (p.code) {
      case kParamTPduSize:
        if (p.value.size() != 1) return core::fail(malformed("maxTPduSizeParam size is not equal to 1"));
        if (p.value[0] < 7 || p.value[0] > 16) return core::fail(malformed("maxTPduSizeParam out of bound"));
        proposed = p.value[0];
        break;
      case kParamCallingTSAP:
        calling = core::Bytes(p.value.begin(), p.value.end());
        break;
      case kParamCalledTSAP:
        called = core::Bytes(p.value.begin(), p.value.end());
        break;
      default:
        break;  // options this side does not use
    }
  }
  if (cr.overrun) return core::fail(malformed("io error: bad CR length"));

  dstRef_ = cr.srcRef;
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
    if (connectLI(called, calling) > 254) return core::fail(malformed("io error: bad CR length"));
    cc = encodeConnectTPDU(kCodeCC, dstRef_, srcRef_, maxTPduSizeParam_, called, calling);
  }
  std::lock_guard lock(sendMu_);
  auto w = os_->write(cc);
  if (w) w = os_->flush();
  if (!w) return core::fail(core::wrap("error flushing CC", w.error()));
  return {};
}

}  // namespace iso
