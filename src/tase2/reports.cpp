// Information reports: numbering, header stripping and delivery to the report callback.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/short_copy.h"
#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/logging.h"

namespace tase2 {

void Client::OnDSTransferSetReport(DSTReportCallback callback) {
  auto held = callback ? std::make_shared<const DSTReportCallback>(std::move(callback)) : nullptr;
  std::unique_lock lock(mu_);
  dstReportCallback_ = std::move(held);
}

std::uint32_t Client::ReportCount() const {
  std::shared_lock lock(mu_);
  return reportSeqNum_;
}

// DecodeReportHeader and the value loop of handleInformationReport both ask this, so an entry is
// treated either as header or as value. A name added here disappears from the delivered values.
bool IsReportHeaderEntry(std::string_view item) {
  return item == "Transfer_Set_Name" || item == "Transfer_Set_Time_Stamp" || item == "DSConditions_Detected" ||
         item == "Event_Code_Detected";
}

namespace {

// Days from 1984-01-01 (the epoch of a binary time with a date) to 1970-01-01.
constexpr std::int64_t kDays1970To1984 = 5113;

// Gives seconds, milliseconds and a flag that is true only for a binary time without a date. Plain
// integers are taken as whole seconds; a value of another kind, or an unsigned one above
// INT64_MAX, gives nothing.
std::optional<ReportTime> reportTimeOf(const mms::DataValue& v) {
  if (v.IntVal) return ReportTime{*v.IntVal, 0, false};
  if (v.UnsignedVal && *v.UnsignedVal <= static_cast<std::uint64_t>(INT64_MAX))
    return ReportTime{static_cast<std::int64_t>(*v.UnsignedVal), 0, false};
  if (v.UtcTimeVal) {
    // The fraction is 24 bits of a second.
    const auto ms = static_cast<std::uint32_t>((static_cast<std::uint64_t>(v.UtcTimeVal->Fraction) * 1000) >> 24);
    // A fraction of 0x800000 is half a second: 8388608 * 1000 >> 24 = 500. The cap keeps a
    // fraction wider than 24 bits from giving 1000 or more.
    return ReportTime{v.UtcTimeVal->Seconds, std::min<std::uint32_t>(ms, 999), false};
  }
  if (v.BinaryTimeVal) {
    const mms::Timestamp& t = *v.BinaryTimeVal;
    // Without a date there is no epoch to shift from, so the seconds stay as they are.
    if (t.TimeOfDay) return ReportTime{t.Seconds, t.Fraction % 1000, true};
    // The shift is 5113 * 86400 = 441763200 seconds, so a dated time of 0 becomes 1984-01-01 in
    // Unix time.
    return ReportTime{kDays1970To1984 * 86400 + t.Seconds, t.Fraction % 1000, false};
  }
  return std::nullopt;
}

}  // namespace

void DecodeReportHeader(std::span<const mms::VariableSpec> vars, std::span<const mms::AccessResult> results,
                        std::string& name, ReportHeader& header) {
  // Both outputs are reused by the caller, so they are emptied first; otherwise a report without
  // header entries would show the previous report's name.
  name.clear();
  header = ReportHeader{};
  bool haveName = false;
  for (std::size_t i = 0; i < vars.size() && i < results.size(); ++i) {
    const std::string_view item = vars[i].Name.Item;
    if (!IsReportHeaderEntry(item)) continue;
    // Skipped before haveName is set, so a failed name entry does not keep a later usable one from
    // being read.
    if (results[i].Failure || !results[i].Success) continue;
    const mms::DataValue& v = *results[i].Success;
    if (item == "Transfer_Set_Name") {
      // The first name entry with a value decides, even if it cannot be parsed. The name is then
      // empty, but the domain still comes from that entry.
      if (haveName) continue;
      haveName = true;
      if (auto ts = ParseTransferSetName(v)) {
        name = ts->Name;
        header.TransferSetDomain = ts->Domain;
      }
      // A name without a domain is the transfer set of the domain that sent the entry.
      if (header.TransferSetDomain.empty()) header.TransferSetDomain = vars[i].Domain;
    } else if (item == "Transfer_Set_Time_Stamp") {
      // A stamp that cannot be read leaves the field empty, so a later entry may still fill it.
      if (!header.TimeStamp) header.TimeStamp = reportTimeOf(v);
    } else if (item == "DSConditions_Detected") {
      if (!header.Conditions) header.Conditions = DSConditionOf(v);
    } else if (!header.EventCode) {
      // Only Event_Code_Detected is left here, as IsReportHeaderEntry let through just four names.
      if (v.IntVal) header.EventCode = *v.IntVal;
      if (v.UnsignedVal && *v.UnsignedVal <= static_cast<std::uint64_t>(INT64_MAX))
        header.EventCode = static_cast<std::int64_t>(*v.UnsignedVal);
    }
  }
}

void Client::handleInformationReport(mms::InformationReport* report) {
  if (report == nullptr || !report->VariableAccessSpecification) {
    logDebugf("[CLIENT] handleInformationReport: nil or no VariableAccessSpecification");
    return;
  }

  const auto& vars = report->VariableAccessSpecification->ListOfVariable;
  auto& results = report->ListOfAccessResult;
  // Information messages go their own way, and are not numbered as reports.
  if (IsInfoMessageReport(vars)) {
    handleInfoMessage(vars, results);
    return;
  }

  // This one object is refilled for each report without a lock, so calls must not overlap. What
  // the callback sees in it lasts only until the next report.
  Report& out = rxReport_;
  {
    std::unique_lock lock(mu_);
    out.SeqNum = ++reportSeqNum_;
  }

  DecodeReportHeader(vars, results, out.DataSetName, out.Header);
  // Matched by domain and name: two domains may each have their DSTrans1 running.
  if (countReport(out.Header.TransferSetDomain, out.DataSetName)) {
    // Acknowledged with the name and time stamp as the report gave them.
    const mms::DataValue* name = nullptr;
    const mms::DataValue* stamp = nullptr;
    // Takes the first usable entry of each name, and the raw values rather than the decoded
    // header, since the acknowledgement sends them back unchanged.
    for (std::size_t i = 0; i < vars.size() && i < results.size(); ++i) {
      if (!results[i].Success || results[i].Failure) continue;
      if (name == nullptr && vars[i].Name.Item == "Transfer_Set_Name") name = &*results[i].Success;
      if (stamp == nullptr && vars[i].Name.Item == "Transfer_Set_Time_Stamp") stamp = &*results[i].Success;
    }
    if (name != nullptr && stamp != nullptr) {
      // Only queued here. The write waits for an answer, and this is the receive thread, which
      // must return before the next PDU is read.
      queueAck(out.Header.TransferSetDomain, *name, *stamp);
    } else {
      logInfof("[CLIENT] report #%u of a critical transfer set without its name or time stamp: not acknowledged",
               out.SeqNum);
    }
  }

  out.Values.reserve(vars.size());
  // Counts the entries filled, while i runs over all variables. With Transfer_Set_Name, A and B, i
  // reaches 3 and n reaches 2.
  std::size_t n = 0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const mms::VariableSpec& spec = vars[i];
    const std::string_view item = spec.Name.Item;  // compared by length first
    if (IsReportHeaderEntry(item)) continue;
    // Stays null for a failed or absent result. The variable is still delivered, with its name and
    // no value.
    mms::DataValue* value = nullptr;
    if (i < results.size() && !results[i].Failure && results[i].Success) value = &*results[i].Success;
    // Assignments into the entries of the previous report reuse their storage.
    if (n == out.Values.size()) out.Values.emplace_back();
    ReportValue& rv = out.Values[n++];
    // A stream repeats its names report after report: the entry that held this name in the
    // last report usually has its length, and takes it in place.
    core::AssignText(rv.Domain, spec.Domain);
    core::AssignText(rv.Item, item);
    if (value == nullptr) {
      rv.Value.reset();
    } else {
      // Taken, not copied: the PDU gets the value held before, whose storage the next
      // report is decoded into.
      if (!rv.Value) rv.Value.emplace();
      swap(*rv.Value, *value);
    }
  }
  // Drops entries left from a longer report: with 5 values last time and 2 now, the last 3 go.
  out.Values.erase(out.Values.begin() + static_cast<std::ptrdiff_t>(n), out.Values.end());

  // The text is costly to build for each report, so the level is tested before, not only inside
  // logInfof.
  if (GetLogLevel() >= core::kLogInfo) {
    // The protocol log's summary of the report: which transfer set, why it was sent, how much.
    const ReportHeader& h = out.Header;
    std::string what = out.DataSetName.empty()
                           ? std::string("no transfer set name")
                           : "transfer set " + core::sanitize(h.TransferSetDomain.empty()
                                                                  ? out.DataSetName
                                                                  : h.TransferSetDomain + "/" + out.DataSetName);
    if (h.Conditions) what += ", conditions " + h.Conditions->String();
    if (h.EventCode) what += core::strf(", event code %lld", static_cast<long long>(*h.EventCode));
    logInfof("[CLIENT] report #%u: %s, %zu values", out.SeqNum, what.c_str(), out.Values.size());
  }
  logDebugf("[CLIENT] Received InformationReport seq=%u values=%zu", out.SeqNum, out.Values.size());
  if (GetLogLevel() >= core::kLogDebug) {
    for (std::size_t k = 0; k < out.Values.size() && k < 5; ++k) {
      const ReportValue& v = out.Values[k];
      const std::string text = v.Value ? core::sanitize(v.Value->String()) : std::string("<nil>");
      logDebugf("[CLIENT]   Report value [%zu] %s/%s = %s", k, core::sanitize(v.Domain).c_str(),
                core::sanitize(v.Item).c_str(), text.c_str());
    }
    if (out.Values.size() > 5) logDebugf("[CLIENT]   ... and %zu more values", out.Values.size() - 5);
  }

  std::shared_ptr<const DSTReportCallback> callback;
  {
    std::shared_lock lock(mu_);
    callback = dstReportCallback_;
  }
  if (callback) (*callback)(out, true);
}

// Adds the report to its running transfer set and returns whether that set is critical, which is
// what makes the caller acknowledge it.
bool Client::countReport(const std::string& domain, const std::string& name) {
  std::lock_guard lock(activeMu_);
  ActiveTransferSet* set = nullptr;
  for (ActiveTransferSet& a : active_) {
    if (a.Slot == name && a.Domain == domain) {
      set = &a;
      break;
    }
  }
  // A report that names no transfer set belongs to the only one running.
  if (set == nullptr && name.empty() && active_.size() == 1) set = &active_.front();
  // No match means no count and no acknowledgement, as for an unnamed report while two sets are
  // running.
  if (set == nullptr) return false;
  ++set->Reports;
  return set->Critical;
}

// ---- Acknowledgements ---------------------------------------------------------------------

Client::AckCounts Client::Acks() const {
  std::lock_guard lock(ackMu_);
  return ackCounts_;
}

void Client::queueAck(const std::string& domain, const mms::DataValue& name, const mms::DataValue& stamp) {
  std::lock_guard lock(ackMu_);
  // Once stopAcks has run, a late report must not start a new thread.
  if (acksClosed_) return;
  // When the queue is full the newest is dropped and those already waiting keep their place.
  if (acks_.size() >= kMaxPendingAcks) {
    ++ackCounts_.dropped;
    logInfof("[CLIENT] %zu acknowledgements waiting: one for %s/%s dropped", acks_.size(),
             core::sanitize(domain).c_str(), core::sanitize(rxReport_.DataSetName).c_str());
    return;
  }
  acks_.push_back(pendingAck{domain, name, stamp});
  // The thread starts with the first acknowledgement, so a client without critical sets has none.
  if (!ackThread_.joinable()) ackThread_ = std::jthread([this](std::stop_token st) { ackLoop(st); });
  ackCv_.notify_all();
}

void Client::ackLoop(std::stop_token st) {
  std::unique_lock lock(ackMu_);
  while (true) {
    // Wakes for work or for a stop request. If both hold, the acknowledgement is still sent.
    ackCv_.wait(lock, st, [&] { return !acks_.empty(); });
    if (acks_.empty()) return;  // stopped with nothing left
    pendingAck ack = std::move(acks_.front());
    acks_.pop_front();
    // Marks one that has left the queue but is still being written. Without it drainAcks would see
    // an empty queue and return too early.
    ackBusy_ = true;
    // The write runs unlocked; otherwise queueAck would block the receive thread, which has to
    // deliver the write's answer.
    lock.unlock();
    mms::DataValue value;
    value.Type = mms::DataType::Structure;
    value.StructFields = {{"Transfer_Set_Name", std::move(ack.name)}, {"Transfer_Set_Time_Stamp", std::move(ack.stamp)}};
    auto done = WriteDataValue(ack.domain, "Transfer_Report_ACK", value);
    if (!done) {
      logInfof("[CLIENT] acknowledging a report in %s: %s", core::sanitize(ack.domain).c_str(), done.error().c_str());
    }
    lock.lock();
    ackBusy_ = false;
    if (done) {
      ++ackCounts_.sent;
    } else {
      ++ackCounts_.failed;
    }
    // Wakes drainAcks, which waits on the same condition variable as this loop.
    ackCv_.notify_all();
    if (st.stop_requested() && acks_.empty()) return;
  }
}

// Waits until the queue is empty and no write is running, or until the deadline. It neither stops
// the thread nor discards anything: stopAcks does that.
void Client::drainAcks(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ackMu_);
  if (!ackThread_.joinable()) return;
  if (!ackCv_.wait_until(lock, deadline, [&] { return acks_.empty() && !ackBusy_; })) {
    // The one being written counts too: 2 queued and 1 in progress are logged as 3.
    logInfof("[CLIENT] release: %zu acknowledgements not sent in time", acks_.size() + (ackBusy_ ? 1 : 0));
  }
}

void Client::stopAcks() {
  std::jthread t;
  {
    std::lock_guard lock(ackMu_);
    // Taken out under the lock but joined after it is released, because ackLoop needs ackMu_ to
    // finish. Joining with it held would deadlock.
    t = std::move(ackThread_);
    acksClosed_ = true;
    if (!acks_.empty()) logInfof("[CLIENT] %zu acknowledgements not sent: the session ended", acks_.size());
    acks_.clear();
  }
  if (t.joinable()) {
    t.request_stop();
    ackCv_.notify_all();
    // Waits for a write already in progress, so it must not be called from the acknowledgement
    // thread itself.
    t.join();
  }
}

}  // namespace tase2
