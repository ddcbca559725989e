// Reading many variables at once: the names cut into reads sized to the PDU size the server
// agreed to, as many of them in flight as it agreed to take (several threads calling the MMS
// client at once), each variable's outcome kept apart from the others'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/client.h"

namespace tase2 {

// What reading one variable gave: its value, the failure the server gave for it alone, or why
// the read that carried it failed as a whole. A result with none of the three carried neither
// a value nor a failure.
struct ReadOutcome {
  std::optional<mms::DataValue> Value;
  std::optional<mms::DataAccessError> Failure;
  std::optional<core::Error> Error;
};

// The outcome as a single read gives it: the value (or none), or the failure as an error
// ("Read: server returned error: object-non-existent (10)", or the read's own error).
core::Result<std::optional<mms::DataValue>> OutcomeValue(ReadOutcome&& outcome);

// How ReadMany cuts and spreads its reads.
struct ReadPlan {
  std::int64_t maxPDUSize = 0;  // octets; 0 or less: kAssumedPDUSize
  int inFlight = 1;             // reads outstanding at once (1..kMaxInFlight)
};

// The PDU size assumed when the server named none, and the most reads sent at once whatever the
// server agreed to.
inline constexpr std::int64_t kAssumedPDUSize = 8192;
inline constexpr int kMaxInFlight = 32;
// Octets reserved for each value in an answer: an ICCP point with flags, time tag and counter
// takes about 25, so most answers hold room to spare.
inline constexpr std::size_t kAnswerOctetsPerValue = 48;

// The plan from what the client's association agreed to (PDU size and the requests this side
// may have outstanding).
ReadPlan NegotiatedReadPlan(Client& client);

// Calls request(i) once for every i in [0, count) with at most inFlight calls running at once
// (clamped to 1..kMaxInFlight; the calling thread is one of them) and returns when all have
// returned. For requests MMS cannot batch (type descriptions, data set members): each call keeps
// its answer at its own index, so the results stay in input order whatever order they came in.
void ForEachInFlight(std::size_t count, int inFlight, const std::function<void(std::size_t)>& request);

// The reads: consecutive [first, last) ranges of refs, each small enough that its request and
// the answer expected for it fit in maxPDUSize.
std::vector<std::pair<std::size_t, std::size_t>> PlanReads(std::span<const mms::ObjectRef> refs,
                                                           std::int64_t maxPDUSize);

// One outcome per ref, in order. A read the server fails as a whole (too large, refused, ...) is
// tried again in halves down to single variables, so one bad name spoils only its own outcome;
// a lost connection or a time-out fails the variables of that read at once.
std::vector<ReadOutcome> ReadMany(Client& client, std::span<const mms::ObjectRef> refs, const ReadPlan& plan);

}  // namespace tase2
