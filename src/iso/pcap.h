// Evidence files, and the packet capture of a client's connections: a classic pcap file
// (microsecond time stamps, raw IP link type) in which every TPKT stands in a synthesized
// IPv4 or IPv6 and TCP header with the connection's real addresses and ports and consistent
// sequence and acknowledgement numbers, so that Wireshark and tshark dissect the stack from
// TPKT up to MMS. Each connection starts a new TCP flow with its own handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/capture.h"

namespace iso {

// A file that takes evidence: created with permission 0600; an existing file is refused
// unless overwrite (then truncated and set to 0600). Every Append goes to the file in one
// write, so a process killed at any moment leaves whole records; the data is also synced to
// the disk at most once a second. Errors: "open PATH: REASON", "PATH already exists (add
// -overwrite to replace it)". After a failed write the file takes nothing more.
class EvidenceFile {
 public:
  static core::Result<std::unique_ptr<EvidenceFile>> Create(const std::string& path, bool overwrite);
  ~EvidenceFile();
  EvidenceFile(const EvidenceFile&) = delete;
  EvidenceFile& operator=(const EvidenceFile&) = delete;

  // Thread-safe. False once a write failed (the first failure is kept in Failure).
  bool Append(core::ByteView record);
  std::optional<std::string> Failure() const;
  const std::string& Path() const { return path_; }

 private:
  EvidenceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::chrono::steady_clock::time_point lastSync_{};
};

// LINKTYPE_RAW: every packet begins with its IPv4 or IPv6 header.
inline constexpr std::uint32_t kPcapLinkTypeRaw = 101;
// TCP payload per synthesized segment: a TPKT longer than this is cut into several segments.
inline constexpr std::size_t kPcapMaxSegment = 60000;

class PcapWriter final : public TPKTObserver {
 public:
  // Creates the file (see EvidenceFile) and writes the pcap file header.
  static core::Result<std::shared_ptr<PcapWriter>> Create(const std::string& path, bool overwrite);
  // Writes a first unit still held (its connection ended before the unit did).
  ~PcapWriter() override;

  // The ACSE password: wherever it stands in the first unit sent on a connection (the one that
  // carries the association request) it is written as as many '*', so the capture keeps its
  // lengths and dissects the same but never holds the password. Set it before the first
  // connection.
  void SetSecret(core::Bytes secret);

  void OnOpen(const std::optional<LinkAddresses>& addresses) override;
  void OnTPKT(TPKTDirection direction, core::ByteView octets, std::chrono::system_clock::time_point at) override;

  const EvidenceFile& File() const { return *file_; }

 private:
  explicit PcapWriter(std::unique_ptr<EvidenceFile> file) : file_(std::move(file)) {}
  // One TCP segment of the current flow; advances the sender's sequence number.
  void segment(bool fromLocal, std::uint8_t flags, core::ByteView payload, std::chrono::system_clock::time_point at);

  // Data segments of at most kPcapMaxSegment octets.
  void data(bool fromLocal, core::ByteView octets, std::chrono::system_clock::time_point at);
  // Writes the held TPKTs of the first sent unit with the secret masked.
  void flushMasked();

  std::unique_ptr<EvidenceFile> file_;
  std::mutex mu_;
  core::Bytes secret_;
  bool masking_ = false;  // the first sent unit of the flow is still being held
  std::vector<std::pair<core::Bytes, std::chrono::system_clock::time_point>> held_;
  LinkAddresses flow_;
  std::uint32_t localSeq_ = 0, remoteSeq_ = 0;
  std::uint16_t ipID_ = 0;
  std::uint32_t flows_ = 0;
  bool open_ = false;
};

}  // namespace iso
