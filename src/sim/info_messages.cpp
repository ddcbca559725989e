/*
 * Keeps one optional due time per domain, where a value means the messages are on, and turns due
 * times that have passed into encoded reports. Write sets or clears an entry, Read reports whether
 * it is set, and Collect sends what is due, moves the entry on and tells the caller when to come
 * back. A mutex guards the due times, the message counter and the generation.
 */
#include "sim/info_messages.h"

#include <algorithm>
#include <utility>

#include "mms/codec.h"
#include "sim/logging.h"

namespace sim {

namespace {

// Octets from 0x80 up fail whether char is signed (negative) or not (too large). An empty text
// passes.
bool printableAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// The period is at least 1 ms, so due times advance even when messagesMs is 0.
InfoMessages::InfoMessages(const Model& model, const Options& opts, int connection)
    : model_(model),
      connection_(connection),
      period_(std::chrono::milliseconds(std::max(1, opts.messagesMs))),
      due_(model.DomainNames().size()) {}

const std::vector<std::string>& InfoMessages::Texts() {
  static const std::vector<std::string> texts = {
      "Shift change at 18:00: control desk B takes over",
      "St\xc3\xb6rung Umspannwerk Nord \xe2\x80\x93 Leitung 4 ausgeschaltet",
      "ALARM\x07 line 7 overload\r\nacknowledge by phone",
      "Planned outage 2026-12-20 06:00-10:00, feeder 12",
      "Wartung Schaltanlage S\xfc" "d (Latin-1, not UTF-8)",
  };
  return texts;
}

// The two results must stand in the order of the two variables, header first. LocalReference is
// the last three digits of the message id: 1234 gives 234.
mms::InformationReport InfoMessages::Report(const std::string& domain, std::int32_t infoReference,
                                            std::int32_t messageId, const std::string& text) {
  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  spec.ListOfVariable.push_back(mms::VariableSpec{{domain, "Info_Mess_Header"}, domain, ""});
  spec.ListOfVariable.push_back(mms::VariableSpec{{domain, "Info_Buff_256"}, domain, ""});
  mms::AccessResult header;
  header.Success = build::Struct({{"InfoReference", mms::NewIntegerValue(infoReference)},
                                  {"LocalReference", mms::NewIntegerValue(messageId % 1000)},
                                  {"MessageId", mms::NewIntegerValue(messageId)},
                                  {"Size", mms::NewIntegerValue(static_cast<std::int64_t>(text.size()))}});
  mms::AccessResult body;
  if (printableAscii(text)) {
    body.Success = mms::NewVisibleStringValue(text);
  } else {
    mms::DataValue& o = body.Success.emplace();
    o.Type = mms::DataType::OctetString;
    o.OctetStringVal = core::Bytes(text.begin(), text.end());
  }
  r.ListOfAccessResult.push_back(std::move(header));
  r.ListOfAccessResult.push_back(std::move(body));
  return r;
}

std::optional<mms::DataValue> InfoMessages::Read(const VarRef& v) const {
  std::lock_guard lock(mu_);
  if (v.domain < 0 || static_cast<std::size_t>(v.domain) >= due_.size()) return std::nullopt;
  return mms::NewBooleanValue(due_[static_cast<std::size_t>(v.domain)].has_value());
}

std::optional<int> InfoMessages::Write(const VarRef& v, const mms::DataValue& value, Clock::time_point now) {
  if (value.Type != mms::DataType::Boolean || !value.BoolVal) return codes::kTypeInconsistent;
  std::lock_guard lock(mu_);
  if (v.domain < 0 || static_cast<std::size_t>(v.domain) >= due_.size()) return codes::kObjectNonExistent;
  auto& due = due_[static_cast<std::size_t>(v.domain)];
  const bool on = *value.BoolVal;
  // Writing the value already held changes nothing: no log line, no new generation, and a running
  // schedule keeps its due time.
  if (on != due.has_value()) {
    ++generation_;
    logInfof("[SIM] connection %d: information messages %s in %s", connection_, on ? "enabled" : "disabled",
             model_.DomainNames()[static_cast<std::size_t>(v.domain)].c_str());
  }
  if (!on) {
    due.reset();
  } else if (!due) {
    due = now + period_;
  }
  return std::nullopt;
}

void InfoMessages::Collect(Clock::time_point now, Clock::time_point& next, std::vector<core::Bytes>& out) {
  out.clear();
  next = Clock::time_point::max();
  std::lock_guard lock(mu_);
  const auto& texts = Texts();
  for (std::size_t d = 0; d < due_.size(); ++d) {
    auto& due = due_[d];
    if (!due) continue;
    // A domain yields at most one message per call. With a period of 100 ms, due at 1000 and now
    // at 1350, one is sent and the next is due at 1350, not 1100.
    if (*due <= now) {
      ++messageId_;
      // The counter is shared by the domains, so they draw from one rotation: message 1 takes the
      // first text, message 6 the first again.
      const std::string& text = texts[static_cast<std::size_t>(messageId_ - 1) % texts.size()];
      mms::UnconfirmedPDU pdu;
      pdu.Service.emplace().InformationReport =
          Report(model_.DomainNames()[d], static_cast<std::int32_t>(d + 1), messageId_, text);
      // A message that fails to encode is dropped, yet its id is used up and the due time still
      // moves on.
      if (auto octets = mms::EncodeMMSPDU(pdu)) out.push_back(std::move(*octets));
      // A late tick does not bunch the next ones up.
      *due = std::max(*due + period_, now);
    }
    next = std::min(next, *due);
  }
}

bool InfoMessages::AnyEnabled() const {
  std::lock_guard lock(mu_);
  return std::any_of(due_.begin(), due_.end(), [](const auto& d) { return d.has_value(); });
}

std::uint64_t InfoMessages::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace sim
