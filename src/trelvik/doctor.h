// The association doctor: the stages of bringing a connection up, each with its mark and time,
// shown live on the connecting screen; and, when one fails, which one, why in words, and what
// to check.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace trelvik {

enum stageId : int {
  stageTCP = 0,          // TCP connect to the address
  stageTransport = 1,    // CR → CC, the TPDU size agreed
  stageAssociation = 2,  // session, presentation, ACSE, MMS initiate
  stageIdentity = 3,     // vendor, model, revision
  stageDiscovery = 4,    // the name lists
  stageTLS = 5,          // TLS handshake, between TCP and transport (shown only when it runs)
  stageCount = 6,
};

enum stageMark : int { markPending = 0, markWaiting = 1, markDone = 2, markFailed = 3 };

struct connectStage {
  std::string detail;
  stageMark mark = markPending;
  std::chrono::steady_clock::time_point started{}, ended{};
};

// What went wrong, for a person.
struct diagnosis {
  stageId stage = stageTCP;
  std::string reason;  // the failure in words
  std::string hint;    // what to check
};

// Sorts a failed connection or discovery into its stage (from the error's own prefix, else the
// stage that was waiting) and finds the hint that fits.
diagnosis diagnose(const core::Error& err, stageId waiting);

class associationDoctor {
 public:
  using clock = std::chrono::steady_clock;

  void start(stageId s, std::string detail, clock::time_point now);
  void done(stageId s, std::string detail, clock::time_point now);
  // Marks the stage the error belongs to as failed and keeps the diagnosis.
  void fail(const core::Error& err, clock::time_point now);
  // Back to nothing started (a new attempt).
  void reset() { *this = associationDoctor{}; }

  const connectStage& stage(stageId s) const { return stages_[static_cast<size_t>(s)]; }
  // The stage now waiting (the last one started and not finished), or the first pending one.
  stageId waiting() const;
  const diagnosis* failure() const { return failed_ ? &diag_ : nullptr; }

  // One line per stage: mark, name, detail, time ("✓ TCP connect  127.0.0.1:102  3 ms").
  // Stages not started yet show their name only.
  std::string render(clock::time_point now) const;

 private:
  std::array<connectStage, stageCount> stages_{};
  bool failed_ = false;
  diagnosis diag_;
};

// "TCP connect", "TLS", "transport", "association", "identity", "discovery".
const char* stageName(stageId s);

// What the server agreed to at initiate.
struct initiateValues {
  long long version = 0;
  long long pduSize = 0;
  long long outstandingCalling = 0, outstandingCalled = 0;
  std::optional<long long> nestingLevel;
  std::vector<int> services;  // numbers of the confirmed services it supports
};
// The services bit string (content without the unused-bits octet) as service numbers.
std::vector<int> serviceNumbers(const std::vector<std::uint8_t>& bits);
// Detail lines: version, PDU size, outstanding requests, nesting, services by name.
std::vector<std::string> initiateLines(const initiateValues& v);

}  // namespace trelvik
