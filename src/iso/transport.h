// The ISO transport connection: class 0 TPDUs (CR, CC, DT, DR, ER) inside TPKT framing over
// a byte stream. TConnection is one open connection (client side after Dial/StartConnection,
// server side after TListener::Accept, iso/tcp.h). This file knows no sockets: what joins the
// transport to TCP (Dial, the descriptor constructor, TListener) is in iso/tcp.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/byte_stream.h"
#include "iso/tls.h"

namespace iso {

// Largest TSDU that Receive reassembles (16 MiB).
inline constexpr size_t kMaxTSDUSize = 16777216;

// TPDU size in octets for a size parameter 7..16: 2^p for 7..15, 65531 for 16 (a TPKT of at
// most 65535 octets less its 4-octet header). Throws std::logic_error
// ("maxTPDUSizeParam is out of bound") outside 7..16.
int getMaxTPDUSize(int maxTPduSizeParam);

// A DR TPDU's reason in words: "address unknown (DR reason 3)".
std::string DRReasonText(int reason);

struct AcceptOptions;
class TListener;
class bufReader;
class bufWriter;
class prependReader;
class TPKTObserver;

class TConnection {
 public:
  // Throws std::logic_error("maxTPduSizeParam is incorrect") for a parameter outside 7..16.
  // fd: an already-connected TCP socket, which the connection then owns, or -1 (Dial creates
  // the socket). messageTimeoutMs bounds the wait for the CC (0 or less: none);
  // messageFragmentTimeoutMs bounds the rest of a received TSDU once its first octet arrived
  // (0 or less: none).
  static std::unique_ptr<TConnection> NewTConnection(int fd, int maxTPduSizeParam, int messageTimeoutMs,
                                                     int messageFragmentTimeoutMs);
  // The same over any byte stream (tests use an in-memory one); a null stream is like fd -1.
  static std::unique_ptr<TConnection> NewTConnection(std::unique_ptr<ByteStream> stream, int maxTPduSizeParam,
                                                     int messageTimeoutMs, int messageFragmentTimeoutMs);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Called TSAP (sent as parameter 0xC2) and calling TSAP (0xC1) of the CR; set them before
  // StartConnection. Absent selectors are not sent; present empty ones are sent with length 0.
  // A selector left absent is filled from the CC when the peer supplies one.
  std::optional<core::Bytes> TSelRemote, TSelLocal;

  // Opens the TCP connection with the platform's default connect behaviour; a stop requested
  // on `stop` ends a connect in progress at once. Errors: "TCP dial failed: %w".
  core::Status Dial(const std::string& host, int port, std::stop_token stop = {});

  // With Tls.enabled, Dial runs the TLS handshake over the TCP connection before it returns
  // (bounded by the message time-out, cut short by `stop`), calling OnTcpConnected in between.
  // Its errors read "TLS handshake failed: <reason in words>" or "TLS set-up: <reason>".
  TlsConfig Tls;
  std::function<void()> OnTcpConnected;
  // What the handshake agreed (null without TLS).
  std::shared_ptr<const TlsSessionInfo> TlsSession() const { return tlsSession_; }

  // Sends the CR and reads and checks the CC (bounded by the message time-out), lowering the
  // TPDU size when the peer asks. Errors: "error flushing CR: %w", "io error reading CC: %w",
  // "io error: expected version 3", "io error: reserved not 0",
  // "io error: expected CC (0xd0), got 0x%x" (also for a DR or ER answer),
  // "io error: bad CC length (TPKT %d, LI %d)" (a TPKT length that is not the LI's plus five, an
  // LI below the fixed part, or a parameter running past the LI), "io error: class not 0",
  // "maxTPduSizeParam size is not equal to 1", "maxTPduSizeParam out of bound",
  // "io error: unknown parameter: %x", or a read error unchanged. After a failure the caller
  // closes the connection.
  core::Status StartConnection();

  // Sends one TSDU made of the parts in order, cut into DT TPDUs of at most
  // MaxTPduSize() - 3 data octets, the last marked end-of-TSDU. An empty TSDU sends nothing.
  // Safe from several threads: the TPDUs of one TSDU are never interleaved with another's.
  // Errors: "connection closed" (kind Closed) after Close, "error writing TPDU fragment: %w",
  // "error flushing TPDU: %w".
  core::Status Send(std::span<const core::ByteView> parts);
  core::Status Send(core::ByteView tsdu);

  // Appends one whole TSDU to buffer. The first octet is awaited without a time limit; the
  // rest of the TSDU must arrive within the fragment time-out. One caller at a time.
  // A DR or ER from the peer is an error of kind Refused (the connection stays open until
  // Disconnect or Close); a TSDU beyond kMaxTSDUSize one of kind Limit; malformed framing one
  // of kind Malformed. After an error the buffer may hold part of the TSDU: discard it.
  core::Status Receive(core::Bytes& buffer);
  // The same, giving up at `deadline` (an error of kind Timeout) however far the TSDU got.
  core::Status Receive(core::Bytes& buffer, std::chrono::steady_clock::time_point deadline);

  // Waits, up to `deadline` when given, until Receive can start a TSDU without blocking on its
  // first octet (octets buffered or arriving, or the stream at its end or closed: Receive then
  // reports it): Ready. Idle when the deadline passed or InterruptWait cut the wait short;
  // Unsupported (at once) when the byte stream cannot wait this way. Same caller rules as
  // Receive.
  core::Result<Readiness> WaitReadable(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends a WaitReadable blocked in another thread (or the next one) with Idle. Any thread.
  void InterruptWait();
  // The same wait, for the reader that receives next anyway: where the byte stream can
  // (readsWithin), the octets that end the wait are read into the connection's buffer in the
  // same step (one system call on a socket instead of a wait and a read), and InterruptWait
  // does not cut it short: arriving octets, the deadline or a close end it, or (Idle) a slice
  // of the wait that passed empty. Other streams wait as WaitReadable does. A read error is
  // reported by the Receive that follows.
  core::Result<Readiness> ReadAhead(std::chrono::steady_clock::time_point deadline);

  // Sends a DR and closes the connection, under the send lock (so never inside another
  // sender's TSDU); over TLS the close_notify follows the DR. Errors: "error flushing DR: %w"
  // (the connection is closed all the same).
  core::Status Disconnect();

  // Close for the side that is done with the connection: over TLS it first sends the
  // close_notify, unless another thread is in the middle of a send (then it closes at once).
  // A Close from another thread wakes it if that write is held up.
  void CloseGracefully();

  // Closes the connection exactly once; later calls do nothing. Safe from any thread: a
  // Receive (or a Send) blocked in another thread wakes with an error of kind Closed, and a
  // later Receive fails with one. The socket itself is released by the destructor.
  void Close();
  bool Closed() const;

  // Shows every TPKT of the connection made next (Dial) to the observer (iso/capture.h).
  void SetObserver(std::shared_ptr<TPKTObserver> observer) { observer_ = std::move(observer); }
  // Octets the debug log masks with '*' wherever a sent unit holds them (the ACSE password).
  void SetLogSecret(core::ByteView secret) { logSecret_.assign(secret.begin(), secret.end()); }

  int MaxTPduSize() const;
  int MaxTPduSizeParam() const;
  // Local and remote transport references (the remote one is known after the CR/CC exchange).
  std::uint16_t SrcRef() const { return srcRef_; }
  std::uint16_t DstRef() const { return dstRef_; }

 private:
  friend class TListener;
  TConnection(std::unique_ptr<ByteStream> stream, int maxTPduSizeParam, int messageTimeoutMs,
              int messageFragmentTimeoutMs);

  void attach(std::unique_ptr<ByteStream> stream);
  bool setReadDeadline(int ms);
  void clearReadDeadline();
  core::Result<std::uint8_t> readByte();
  core::Result<std::uint16_t> readShort();
  core::Result<core::Bytes> readFullBytes(size_t n);
  core::Status startConnection();
  core::Status guardedReceive(core::Bytes& buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
  core::Status receive(core::Bytes& buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Bounds the reads of the rest of a TSDU whose first octet has arrived; true when a deadline
  // was set on the stream.
  bool startFragmentDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Takes a whole DT TPDU held in the read buffer (its version octet read) without reading;
  // false, with nothing taken, for anything else.
  bool takeHeldDT(core::Bytes& buffer, int& fragments, std::uint8_t& eot);
  core::Status receiveTPDU(core::Bytes& buffer, std::uint8_t first, int& fragments, std::uint8_t& eot);
  bool resyncTPKT(std::uint8_t bad);
  void logSentUnit(std::span<const core::ByteView> parts, size_t tpdus) const;
  core::Status writeDT(std::span<const core::ByteView> parts, size_t& part, size_t& offset, size_t n,
                       bool last);
  // Server side of the handshake: reads and checks a CR, answers the CC.
  core::Status acceptConnection(const AcceptOptions& opts);

  std::unique_ptr<ByteStream> stream_;
  std::shared_ptr<TPKTObserver> observer_;
  core::Bytes logSecret_;
  int maxTPduSizeParam_;
  int maxTPduSize_;
  int messageTimeoutMs_;
  int messageFragmentTimeoutMs_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<bufWriter> os_;
  std::unique_ptr<prependReader> prepend_;  // present after a resynchronisation
  std::unique_ptr<bufReader> is_;
  std::uint16_t srcRef_ = 1;
  std::uint16_t dstRef_ = 0;
  std::mutex sendMu_;
  std::shared_ptr<const TlsSessionInfo> tlsSession_;
};

// Choices of the listening side for one accepted connection.
struct AcceptOptions {
  // Largest TPDU size parameter this side accepts (7..16). The CC offers the smaller of this
  // and the CR's proposal (7, i.e. 128 octets, when the CR proposes none).
  int maxTPduSizeParam = 16;
  // Time allowed for the CR once the TCP connection is accepted (0 or less: none).
  int messageTimeoutMs = 30000;
  // Fragment time-out of the accepted connection's Receive.
  int messageFragmentTimeoutMs = 10000;
  // This side's transport reference, sent as SRC-REF in the CC.
  std::uint16_t localRef = 1;
  // Fault injection: when set, these octets are sent instead of the CC and Accept returns the
  // connection as it stands (the peer decides what happens next).
  std::optional<core::Bytes> rawCC;
};

}  // namespace iso
