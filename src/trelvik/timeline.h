// The protocol timeline of the view: every step of the session in order — the TCP connection,
// the transport's CR/CC and disconnects, the session units that carry the association and its
// release, and each MMS PDU both ways — kept in a bounded ring with its octets, so that the
// user can look at what was exchanged without a log file or a capture.
//
// The observers below are handed to the endpoint (beside the capture and the record); they only
// copy octets into the ring on the receiving and sending threads. Texts and decoded trees are
// made on the view's side, for the rows shown and the event opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "iso/capture.h"
#include "tase2/endpoint.h"
#include "trelvik/evidence.h"

namespace trelvik {

struct timelineEvent {
  enum class direction { sent, received, local };
  enum class layer { tcp, transport, session, mms };
  std::uint64_t seq = 0;  // 1 for the first event of the program run
  std::chrono::system_clock::time_point at;
  direction dir = direction::local;
  layer what = layer::mms;
  std::string text;      // tcp, transport and session events: the line; mms: made on demand
  core::Bytes octets;    // the unit as it crossed (at most kTimelineOctets of it)
  std::size_t size = 0;  // the unit's whole size
  // timelineLine's text, made once, on the view's side (the observers never touch an event
  // after adding it), so that a filter over the whole ring does not word every PDU again.
  mutable std::string line;
};

// The ring keeps this many events; the oldest go first. An event keeps at most this many octets.
inline constexpr std::size_t kTimelineEvents = 4000;
inline constexpr std::size_t kTimelineOctets = 64 * 1024;

// Made with std::make_shared: its observers hold it.
class protocolTimeline : public std::enable_shared_from_this<protocolTimeline> {
 public:
  explicit protocolTimeline(std::size_t capacity = kTimelineEvents);

  void add(timelineEvent ev);
  // The events kept, oldest first (shared: the ring may drop them meanwhile).
  std::vector<std::shared_ptr<const timelineEvent>> events() const;
  // Events seen since the start, and how many of them the ring no longer holds.
  std::uint64_t total() const;
  std::uint64_t dropped() const;

  // The observers to hand to an endpoint.
  std::shared_ptr<iso::TPKTObserver> tpktObserver();
  std::shared_ptr<tase2::PDUObserver> pduObserver();

  // The ACSE password: every copy of it in a kept unit is masked with '*'.
  void setSecret(core::ByteView secret);
  void mask(core::Bytes& octets) const;

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::deque<std::shared_ptr<const timelineEvent>> ring_;  // guarded by mu_
  std::uint64_t total_ = 0;                                 // guarded by mu_
  std::size_t bytes_ = 0;                                   // guarded by mu_: octets in the ring
  core::Bytes secret_;                                      // guarded by mu_
};

// The events whose line holds `filter` (ASCII case ignored); all of them for an empty filter.
std::vector<std::shared_ptr<const timelineEvent>> timelineMatching(const protocolTimeline& t, std::string_view filter);

// The event's one line: "12:01:02.345 → MMS Read request #7 ICC1/X" (no colours).
const std::string& timelineLine(const timelineEvent& ev);
// The event opened: what it is decoded as a tree, then its octets in hex, 16 a line with their
// offset. `earlier` lets an MMS answer name the variables its request asked for.
std::vector<std::string> timelineDetail(const timelineEvent& ev,
                                        const std::vector<std::shared_ptr<const timelineEvent>>& earlier);

// attachEvidence, with the timeline's observers chained behind the capture's and the record's
// (null timeline: attachEvidence alone).
void attachEvidenceAndTimeline(tase2::Endpoint& endpoint, const evidenceSinks& sinks,
                               const std::shared_ptr<protocolTimeline>& timeline);

// The transport unit's line for a TPKT's octets: "CR class 0, TPDU size 65531 …", "DT (last)".
// Nothing for a DT that is not the last of its unit (the unit is one event).
std::string transportText(core::ByteView tpkt);

}  // namespace trelvik
