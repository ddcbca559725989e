// The information messages of one association: IM_Transfer_Set in each domain, switched on and
// off by the client, and the messages due to it while on. Each message is an InformationReport
// of the domain's Info_Mess_Header {InfoReference, LocalReference, MessageId, Size} and its body
// Info_Buff_256 (a visible string when the text is printable ASCII, else an octet string).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "mms/mms_types.h"
#include "sim/model.h"
#include "sim/options.h"

namespace sim {

class InfoMessages {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection` names the association in the log.
  InfoMessages(const Model& model, const Options& opts, int connection);

  // IM_Transfer_Set of the domain `v` names: a Boolean.
  std::optional<mms::DataValue> Read(const VarRef& v) const;
  // Switches the domain's messages on (the first one is due a period later) or off. A value
  // other than a Boolean is refused (type-inconsistent). Returns the DataAccessError code on
  // refusal.
  std::optional<int> Write(const VarRef& v, const mms::DataValue& value, Clock::time_point now);

  // The messages due at `now`, each the octets of its PDU, into `out` (emptied first); `next`
  // becomes the instant the next one is due (Clock::time_point::max() when none is on).
  void Collect(Clock::time_point now, Clock::time_point& next, std::vector<core::Bytes>& out);

  bool AnyEnabled() const;
  // Bumped by every write that switches a domain.
  std::uint64_t Generation() const;

  // The texts the messages take in turn: plain, UTF-8 beyond ASCII, control characters, plain,
  // and Latin-1 (octets that are not UTF-8).
  static const std::vector<std::string>& Texts();
  // The report of one message, as Collect sends it.
  static mms::InformationReport Report(const std::string& domain, std::int32_t infoReference, std::int32_t messageId,
                                       const std::string& text);

 private:
  const Model& model_;
  const int connection_;
  const Clock::duration period_;
  mutable std::mutex mu_;
  std::vector<std::optional<Clock::time_point>> due_;  // [domain]: on, and the next message
  std::uint64_t generation_ = 0;
  std::int32_t messageId_ = 0;  // the last one sent on this association
};

}  // namespace sim
