// Transfer reports in the interface: what the pump keeps of each report as it arrives, the
// history the reports pane shows, and the texts of a report (made on the view's side, only for
// the lines on the screen).
//
// The client hands each report over on its receive thread as views; the pump copies the values
// (nothing is formatted there) into one record and posts it into the loop's mailbox, waiting
// while the mailbox is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mms/mms_types.h"
#include "tase2/client.h"
#include "trelvik/inbox.h"

namespace trelvik {

// One value of a transfer report as the client hands it over: views valid only during the call.
struct reportEntry {
  std::string_view domain;
  std::string_view item;
  const mms::DataValue* value = nullptr;  // null: the entry did not decode or failed
  // The same value when the sink may take it: it is then swapped with one the sink held
  // before instead of copied, and the caller's storage refilled for its next report.
  mms::DataValue* take = nullptr;
};

// Receives every decoded transfer report, on the client's receive thread: the client's running
// number, the transfer set the report names (empty when it names none), the values and the
// report's header (its transfer set's domain, the server's time stamp, the conditions detected,
// the event code). A call without a header passes an empty one.
class ReportSink {
 public:
  using Fn = std::function<void(std::uint32_t seqNum, std::string_view transferSet, std::span<const reportEntry> values,
                                const tase2::ReportHeader& header)>;
  ReportSink() = default;
  ReportSink(std::nullptr_t) {}
  template <typename F>
    requires std::is_invocable_v<F&, std::uint32_t, std::string_view, std::span<const reportEntry>,
                                 const tase2::ReportHeader&>
  ReportSink(F f) : fn_(std::move(f)) {}
  void operator()(std::uint32_t seqNum, std::string_view transferSet, std::span<const reportEntry> values,
                  const tase2::ReportHeader& header) const {
    fn_(seqNum, transferSet, values, header);
  }
  void operator()(std::uint32_t seqNum, std::string_view transferSet, std::span<const reportEntry> values) const {
    fn_(seqNum, transferSet, values, tase2::ReportHeader{});
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

struct reportMember {
  std::string domain, item;
  std::optional<mms::DataValue> value;  // empty: the entry failed (shown as formatValue(nullptr))
};

// One report as received, or a note between reports (an outage of the link).
struct reportRecord {
  std::chrono::system_clock::time_point received;
  std::uint32_t seqNum = 0;
  std::string transferSet;
  tase2::ReportHeader header;  // its domain, the server's time stamp, conditions, event code
  std::vector<reportMember> members;
  std::string note;  // set: a line of its own, no members
};
using reportRef = std::shared_ptr<const reportRecord>;

struct dstsReportMsg {
  reportRef report;
};

// The sink that copies each report with values into a record and posts dstsReportMsg to `box`
// (reports without values are dropped).
ReportSink reportPump(inboxRef box);

// The client's report callback that hands each report with values to `sink`, the values to be
// taken (the client's report is valid only during the call).
tase2::DSTReportCallback reportHandOver(ReportSink sink);

// The history keeps this many reports, and fewer when they are large: their values together stay
// under kReportHistoryValues.
inline constexpr std::size_t kReportHistory = 1000;
inline constexpr std::size_t kReportHistoryValues = 200'000;

// Reports and notes as received, oldest first, bounded as above.
class reportHistory {
 public:
  void add(reportRef r);
  const std::deque<reportRef>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<reportRef> items_;
  std::size_t values_ = 0;
};

// A time this client stamped itself, always with its date and in UTC: "2026-12-16 18:55:02Z",
// or with milliseconds "2026-12-16 18:55:02.123Z".
std::string utcClock(std::chrono::system_clock::time_point t, bool withMillis = false);

// The one-line text of a report for the pane: receive time, the transfer set, the header in short
// (reportHeaderText), the number, and the values as the detail pane reads them (quality in words):
// "18:55:02Z DSTrans1 Change +0.3s #12 ICC1/Temp_1=12.500 ●good  ICC1/Temp_2=true". A note is its
// text.
// Cut to `cells`.
std::string reportLine(const reportRecord& r, int cells);

// Every member of a report, one line each, under a heading with the receive date and time and
// the report's header (conditions, the server's time stamp and its age on arrival, event code).
std::vector<std::string> reportDetail(const reportRecord& r);

// The header in short for a report line, before its number: "Integrity+Change ev=3 +0.8s" (the
// conditions detected, the event code when not 0, the age on arrival where the server's stamp
// has a date). Empty when the report had none of them.
std::string reportHeaderText(const reportRecord& r);
// The conditions in words, joined by `sep`: "Interval", "Integrity", "Change", "Operator",
// "External" in that order.
std::string conditionWords(tase2::DSCondition c, std::string_view sep);
// The server's time stamp as text: "2026-12-16 18:55:01Z", or "18:55:01Z (time of day)".
std::string stampText(const tase2::ReportTime& t);
// The instant of a time stamp with a date.
std::chrono::system_clock::time_point stampTime(const tase2::ReportTime& t);
// How old a report was on arrival, from the server's time stamp: nothing when the stamp has no
// date.
std::optional<std::chrono::milliseconds> stampAge(const tase2::ReportHeader& h,
                                                  std::chrono::system_clock::time_point received);
inline std::optional<std::chrono::milliseconds> reportAge(const reportRecord& r) { return stampAge(r.header, r.received); }

}  // namespace trelvik
