#include "tase2/read_many.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/strf.h"
#include "mms/error_text.h"

namespace tase2 {

namespace {

// The request octets a variable adds: its two names and the tags and lengths around them.
std::size_t requestOctets(const mms::ObjectRef& r) { return r.Domain.size() + r.Item.size() + 16; }

// Octets of a read's envelope (invoke id, service tags, the list's own header), with room.
constexpr std::size_t kEnvelope = 64;

// Whether a failed read may be worth trying again in smaller pieces: not when the link is
// gone or the server did not answer in time (smaller reads would only wait again).
bool worthSplitting(const core::Error& err) {
  return !ConnectionLost(err) && !err.is(core::ErrorKind::Timeout) && !err.is(core::ErrorKind::Closed);
}

void readRange(mms::MMSClient& mms, std::span<const mms::ObjectRef> refs, std::span<ReadOutcome> out) {
  auto resp = mms.ReadVariables(refs, false);
  if (resp && resp->ListOfAccessResult.size() != refs.size()) {
    resp = core::fail(core::errorf("the answer holds %zu results for %zu variables", resp->ListOfAccessResult.size(),
                                   refs.size()));
  }
  if (!resp) {
    if (refs.size() > 1 && worthSplitting(resp.error())) {
      const std::size_t half = refs.size() / 2;
      readRange(mms, refs.first(half), out.first(half));
      readRange(mms, refs.subspan(half), out.subspan(half));
      return;
    }
    for (auto& o : out) o.Error = resp.error();
    return;
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto& r = resp->ListOfAccessResult[i];
    if (r.Failure) {
      out[i].Failure = *r.Failure;
    } else {
      out[i].Value = std::move(r.Success);
    }
  }
}

}  // namespace

core::Result<std::optional<mms::DataValue>> OutcomeValue(ReadOutcome&& outcome) {
  if (outcome.Error) return core::fail(core::wrap("Read", *outcome.Error));
  if (outcome.Failure)
    return core::fail(
        core::errorf("Read: server returned error: %s", mms::DataAccessErrorText(outcome.Failure->ErrorCode).c_str()));
  return std::move(outcome.Value);
}

ReadPlan NegotiatedReadPlan(Client& client) {
  ReadPlan plan;
  plan.maxPDUSize = client.MMS().MaxPDUSize();
  if (auto n = client.GetEndpoint().Negotiated(); n && n->maxServOutstandingCalling > 0)
    plan.inFlight = static_cast<int>(std::min<std::int64_t>(n->maxServOutstandingCalling, kMaxInFlight));
  return plan;
}

std::vector<std::pair<std::size_t, std::size_t>> PlanReads(std::span<const mms::ObjectRef> refs,
                                                           std::int64_t maxPDUSize) {
  const auto limit = static_cast<std::size_t>(maxPDUSize > 0 ? maxPDUSize : kAssumedPDUSize);
  const std::size_t room = limit > kEnvelope ? limit - kEnvelope : 1;
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  std::size_t first = 0, request = 0, answer = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::size_t req = requestOctets(refs[i]);
    if (i > first && (request + req > room || answer + kAnswerOctetsPerValue > room)) {
      reads.emplace_back(first, i);
      first = i;
      request = answer = 0;
    }
    request += req;
    answer += kAnswerOctetsPerValue;
  }
  if (first < refs.size()) reads.emplace_back(first, refs.size());
  return reads;
}

void ForEachInFlight(std::size_t count, int inFlight, const std::function<void(std::size_t)>& request) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < count; k = next++) request(k);
  };
  const auto workers = static_cast<std::size_t>(std::clamp(inFlight, 1, kMaxInFlight));
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < std::min(workers, count); ++i) helpers.emplace_back(work);
  work();
  // The helpers are joined when `helpers` goes, before the caller reads the results.
}

std::vector<ReadOutcome> ReadMany(Client& client, std::span<const mms::ObjectRef> refs, const ReadPlan& plan) {
  std::vector<ReadOutcome> out(refs.size());
  const auto reads = PlanReads(refs, plan.maxPDUSize);
  ForEachInFlight(reads.size(), plan.inFlight, [&](std::size_t k) {
    const auto [first, last] = reads[k];
    readRange(client.MMS(), refs.subspan(first, last - first), std::span<ReadOutcome>(out).subspan(first, last - first));
  });
  return out;
}

}  // namespace tase2
