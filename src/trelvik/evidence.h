// Evidence of a session for later: the packet capture (-pcap) and the record (-record), one
// JSON object per line for every MMS request, answer, error and information report, decoded
// (service, invoke id, object names, values with their ICCP interpretation), with the time
// (RFC 3339, microseconds, UTC), the direction, and for reports the client's sequence number
// and the PDU's octets (from which trelvik-sim -replay plays the reports again).
//
// Only MMS PDUs reach the record: the association request, and with it the password, never
// does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "iso/pcap.h"
#include "tase2/endpoint.h"

namespace trelvik {

// Describes MMS PDUs as the record's lines, one after another: an answer's values carry the
// names its request (described before it) asked for. Safe to use from several threads.
class pduDescriber {
 public:
  nlohmann::ordered_json Describe(bool sent, core::ByteView pdu, std::chrono::system_clock::time_point at);

 private:
  std::mutex mu_;
  std::uint32_t reports_ = 0;  // guarded by mu_
  // Object names of the requests not answered yet, by invoke id.
  std::map<std::uint32_t, std::vector<std::string>> pending_;  // guarded by mu_
};

class SessionRecord final : public tase2::PDUObserver {
 public:
  // Creates the file (0600, no overwrite unless asked; see iso::EvidenceFile).
  static core::Result<std::shared_ptr<SessionRecord>> Create(const std::string& path, bool overwrite);

  void OnPDU(bool sent, core::ByteView pdu) override;

  // The line's object for one PDU at `at` (also keeps the names of pending reads, so that an
  // answer's values carry them).
  nlohmann::ordered_json Describe(bool sent, core::ByteView pdu, std::chrono::system_clock::time_point at);

 private:
  explicit SessionRecord(std::unique_ptr<iso::EvidenceFile> file) : file_(std::move(file)) {}

  std::unique_ptr<iso::EvidenceFile> file_;
  pduDescriber describer_;
};

// "2026-12-16T18:52:01.123456Z".
std::string rfc3339Micro(std::chrono::system_clock::time_point at);

// What -pcap and -record asked for, opened at start-up.
struct evidenceSinks {
  std::shared_ptr<iso::PcapWriter> pcap;
  std::shared_ptr<SessionRecord> record;
  bool any() const { return pcap != nullptr || record != nullptr; }
};

// Opens the files named (empty: none). Errors name the flag, the path and the reason:
// "-pcap: open /x/y: No such file or directory".
core::Result<evidenceSinks> openEvidence(const std::string& pcapPath, const std::string& recordPath, bool overwrite,
                                         const std::string& password);

// Hands the sinks to an endpoint before it connects (attachEvidenceAndTimeline adds the view's
// protocol timeline).
void attachEvidence(tase2::Endpoint& endpoint, const evidenceSinks& sinks);

}  // namespace trelvik
