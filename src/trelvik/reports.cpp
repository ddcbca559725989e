#include "trelvik/reports.h"

#include <utility>

#include "core/strf.h"
#include "term/text.h"
#include "trelvik/detail.h"
#include "trelvik/styles.h"
#include "trelvik/text.h"

namespace trelvik {

ReportSink reportPump(inboxRef box) {
  return [box = std::move(box)](std::uint32_t seqNum, std::string_view transferSet,
                                std::span<const reportEntry> values) {
    if (values.empty() || !box) return;
    auto r = std::make_shared<reportRecord>();
    r->received = std::chrono::system_clock::now();
    r->seqNum = seqNum;
    r->transferSet = std::string(transferSet);
    r->members.reserve(values.size());
    for (const auto& v : values) {
      auto& m = r->members.emplace_back(reportMember{std::string(v.domain), std::string(v.item), std::nullopt});
      if (v.value != nullptr) m.value = *v.value;
    }
    box->post(dstsReportMsg{std::move(r)});
  };
}

void reportHistory::add(reportRef r) {
  if (!r) return;
  values_ += r->members.size();
  items_.push_back(std::move(r));
  while (items_.size() > 1 && (items_.size() > kReportHistory || values_ > kReportHistoryValues)) {
    values_ -= items_.front()->members.size();
    items_.pop_front();
  }
}

std::string utcClock(std::chrono::system_clock::time_point t, bool withMillis) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const long long secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const std::string cal = calendarText(secs, ' ');
  if (!withMillis) return cal + "Z";
  return cal + core::strf(".%03lldZ", ms - secs * 1000);
}

namespace {

std::string memberValue(const reportMember& m) {
  return m.value ? formatDecodedCompact(*m.value) : formatValue(nullptr);
}

std::string memberName(const reportMember& m) {
  return displayText(m.domain.empty() ? m.item : m.domain + "/" + m.item, 200);
}

}  // namespace

std::string reportLine(const reportRecord& r, int cells) {
  if (!r.note.empty()) return term::Truncate(displayText(r.note, cells), cells, "…");
  std::string line = statusStyle.Render(utcClock(r.received)) + " ";
  if (!r.transferSet.empty()) line += labelStyle.Render(displayText(r.transferSet, 64)) + " ";
  line += core::strf("#%u", r.seqNum);
  // Only what can show is formatted: a line is cut at the pane's width anyway.
  const auto limit = static_cast<std::size_t>(std::max(cells, 1)) * 4;
  bool first = true;
  for (const auto& m : r.members) {
    if (term::Width(line) > cells) break;
    line += (first ? " " : "  ") + memberName(m) + "=" + memberValue(m);
    first = false;
    if (line.size() > limit * 8) break;
  }
  return term::Truncate(line, cells, "…");
}

std::vector<std::string> reportDetail(const reportRecord& r) {
  std::vector<std::string> out;
  if (!r.note.empty()) {
    out.push_back(displayText(r.note, 400));
    return out;
  }
  out.push_back(labelStyle.Render("Report #" + std::to_string(r.seqNum)) +
                (r.transferSet.empty() ? std::string() : " from " + displayText(r.transferSet, 100)));
  out.push_back(labelStyle.Render("Received: ") + utcClock(r.received, true));
  out.push_back(labelStyle.Render("Values: ") + std::to_string(r.members.size()));
  out.emplace_back();
  for (const auto& m : r.members) out.push_back(fieldStyle.Render(memberName(m)) + "  " + memberValue(m));
  return out;
}

}  // namespace trelvik
