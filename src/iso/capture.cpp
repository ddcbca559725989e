#include "iso/capture.h"

#include <mutex>
#include <utility>

#include "core/strf.h"

namespace iso {

namespace {

// Cuts one direction's octets into TPKTs: a version 3 header with its length, or, where no
// header stands, the octets up to the next possible one.
class tpktFramer {
 public:
  template <typename Emit>
  void feed(core::ByteView data, Emit&& emit) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    size_t pos = 0;
    while (buf_.size() - pos >= 4) {
      const std::uint8_t* p = buf_.data() + pos;
      const size_t len = (static_cast<size_t>(p[2]) << 8) | p[3];
      if (p[0] == 3 && p[1] == 0 && len >= 7) {
        if (buf_.size() - pos < len) break;
        emit(core::ByteView(p, len));
        pos += len;
        continue;
      }
      // Junk: up to the next octet that may start a header.
      size_t end = pos + 1;
      while (end < buf_.size() && buf_[end] != 3) ++end;
      emit(core::ByteView(p, end - pos));
      pos = end;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

 private:
  core::Bytes buf_;
};

class observedByteStream final : public ByteStream {
 public:
  observedByteStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<TPKTObserver> observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {
    observer_->OnOpen(streamAddresses(*inner_));
  }

  core::Result<size_t> read(std::span<std::uint8_t> dest) override {
    auto n = inner_->read(dest);
    if (n && *n > 0) {
      std::lock_guard lock(mu_);
      const auto at = std::chrono::system_clock::now();
      readFramer_.feed(core::ByteView(dest.data(), *n),
                       [&](core::ByteView t) { observer_->OnTPKT(TPKTDirection::Received, t, at); });
    }
    return n;
  }

  core::Status write(core::ByteView data) override {
    // The lock is held across the write: an answer the peer sends before this write returns
    // waits for the lock in read, so it is observed after its request, as on the wire.
    std::lock_guard lock(mu_);
    auto st = inner_->write(data);
    if (st) {
      const auto at = std::chrono::system_clock::now();
      writeFramer_.feed(data, [&](core::ByteView t) { observer_->OnTPKT(TPKTDirection::Sent, t, at); });
    }
    return st;
  }

  bool setReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    return inner_->setReadDeadline(deadline);
  }
  void clearReadDeadline() override { inner_->clearReadDeadline(); }
  void shutdown() override { inner_->shutdown(); }
  void finish() override { inner_->finish(); }
  const ByteStream* lower() const override { return inner_.get(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<TPKTObserver> observer_;
  // One lock for both directions: the observer sees the units in the order they crossed the
  // wire, with time stamps that never run backwards.
  std::mutex mu_;
  tpktFramer readFramer_, writeFramer_;
};

}  // namespace

std::string addressText(const LinkAddresses& a, bool local) {
  const auto& ip = local ? a.local : a.remote;
  const unsigned port = local ? a.localPort : a.remotePort;
  if (!a.v6) return core::strf("%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
  // The longest run of two or more zero groups is written "::" (RFC 5952).
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestAt + bestLen) out += ':';
    out += core::strf("%x", groups[i]);
  }
  return out + core::strf("]:%u", port);
}

std::unique_ptr<ByteStream> observedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<TPKTObserver> observer) {
  if (inner == nullptr || observer == nullptr) return inner;
  return std::make_unique<observedByteStream>(std::move(inner), std::move(observer));
}

}  // namespace iso
