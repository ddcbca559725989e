// Misbehaviour below the transport connection: a byte stream between a connection and its
// socket that can put junk in front of every TPKT, cut every DT TPDU into tiny pieces, cut one
// TPKT in the middle and hang up, or write octets no connection would write (ER, DR). Also the
// responder's half of the CR/CC exchange on such a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/transport.h"

namespace sim {

class FaultStream : public iso::ByteStream {
 public:
  explicit FaultStream(std::unique_ptr<iso::ByteStream> inner) : inner_(std::move(inner)) {}

  core::Result<size_t> read(std::span<std::uint8_t> dest) override { return inner_->read(dest); }
  core::Status write(core::ByteView data) override;
  bool setReadDeadline(std::chrono::steady_clock::time_point d) override { return inner_->setReadDeadline(d); }
  void clearReadDeadline() override { inner_->clearReadDeadline(); }
  void shutdown() override { inner_->shutdown(); }

  // Junk octets in front of every TPKT written from now on.
  void SetStray(bool on);
  // Every DT TPDU written from now on is re-cut into DT TPDUs carrying at most n octets
  // (0: unchanged).
  void SetTinyChunk(size_t n);
  // The next TPKT is written only up to the middle of its data; then the stream is shut down.
  void DropNext();
  // Octets written as they are, past the re-framing.
  core::Status WriteRaw(core::ByteView data);

  // The junk put in front of a TPKT: it holds no valid TPKT header.
  static const core::Bytes& StrayOctets();

 private:
  core::Status flushFrames();

  std::unique_ptr<iso::ByteStream> inner_;
  std::mutex mu_;
  core::Bytes pending_;  // octets of a TPKT not yet complete
  bool stray_ = false;
  size_t tinyChunk_ = 0;
  bool dropNext_ = false;
  bool dead_ = false;
};

// The responder's half of the transport handshake on a raw stream: reads the CR (within
// timeoutMs), answers with a CC that offers the smaller of the proposed TPDU size and maxParam
// and echoes the selectors.
struct HandshakeResult {
  int tpduSizeParam = 7;
  std::uint16_t peerRef = 0;  // the caller's SRC-REF
};
core::Result<HandshakeResult> AcceptCR(iso::ByteStream& s, int maxParam, std::uint16_t localRef, int timeoutMs);

// A DR TPDU (reason 0..4) and an ER TPDU (reject cause), TPKT included.
core::Bytes BuildDR(std::uint16_t dstRef, std::uint16_t srcRef, std::uint8_t reason);
core::Bytes BuildER(std::uint16_t dstRef, std::uint8_t cause);

}  // namespace sim
