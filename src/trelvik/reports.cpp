#include "trelvik/reports.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "core/short_copy.h"
#include "core/strf.h"
#include "term/text.h"
#include "trelvik/detail.h"
#include "trelvik/styles.h"
#include "trelvik/text.h"

namespace trelvik {

namespace {

// Records the history has let go, kept for the next reports: a stream of reports of one shape
// then refills the same strings and values instead of building and freeing them per report.
// The last holder of a record hands it back here, on whichever thread lets go of it.
class recordPool : public std::enable_shared_from_this<recordPool> {
 public:
  // Room for every record kept, so that handing one back never allocates.
  recordPool() { free_.reserve(kKept); }

  // A record to fill (a used one when there is one), handed out as the only reference.
  std::shared_ptr<reportRecord> take() {
    std::unique_ptr<reportRecord> r;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        r = std::move(free_.back());
        free_.pop_back();
        keptValues_ -= r->members.size();
      }
    }
    if (!r) r = std::make_unique<reportRecord>();
    return std::shared_ptr<reportRecord>(r.release(), [pool = weak_from_this()](reportRecord* p) {
      std::unique_ptr<reportRecord> owned(p);
      if (auto self = pool.lock()) self->give(std::move(owned));
    });
  }

 private:
  // The history lets go of one record for each one it takes in, but in bursts: the loop takes
  // the mailbox's reports in batches, so under a flood about a mailbox's worth come back at once
  // and are wanted again before the next batch. Kept records hold their values' storage, so
  // their values together are bounded too.
  static constexpr std::size_t kKept = 2 * inbox::kDefaultCapacity;
  static constexpr std::size_t kKeptValues = 200'000;

  void give(std::unique_ptr<reportRecord> r) {
    std::lock_guard lock(mu_);
    if (free_.size() >= kKept || keptValues_ + r->members.size() > kKeptValues) return;
    keptValues_ += r->members.size();
    free_.push_back(std::move(r));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<reportRecord>> free_;
  std::size_t keptValues_ = 0;
};

}  // namespace

ReportSink reportPump(inboxRef box) {
  return [box = std::move(box), pool = std::make_shared<recordPool>()](
             std::uint32_t seqNum, std::string_view transferSet, std::span<const reportEntry> values,
             const tase2::ReportHeader& header) {
    if (values.empty() || !box) return;
    auto r = pool->take();
    r->received = std::chrono::system_clock::now();
    r->seqNum = seqNum;
    core::AssignText(r->transferSet, transferSet);
    core::AssignText(r->header.TransferSetDomain, header.TransferSetDomain);
    r->header.TimeStamp = header.TimeStamp;
    r->header.Conditions = header.Conditions;
    r->header.EventCode = header.EventCode;
    r->note.clear();
    // Assignments into the members of an earlier record reuse their storage, and a record
    // that held a report of the same data set holds its names already.
    r->members.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const reportEntry& v = values[i];
      reportMember& m = r->members[i];
      core::AssignText(m.domain, v.domain);
      core::AssignText(m.item, v.item);
      if (v.value == nullptr) {
        m.value.reset();
      } else if (v.take != nullptr) {
        if (!m.value) m.value.emplace();
        swap(*m.value, *v.take);  // the value's own swap: in place for one kind
      } else {
        m.value = *v.value;
      }
    }
    box->post(dstsReportMsg{std::move(r)});
  };
}

tase2::DSTReportCallback reportHandOver(ReportSink sink) {
  // Reports are handed over one at a time, so one list of views serves them all.
  return [sink = std::move(sink), entries = std::vector<reportEntry>()](tase2::Report& r, bool deliver) mutable {
    if (!deliver || r.Values.empty()) return;
    entries.clear();
    for (auto& v : r.Values) {
      mms::DataValue* value = v.Value ? &*v.Value : nullptr;
      entries.push_back(reportEntry{v.Domain, v.Item, value, value});
    }
    sink(r.SeqNum, r.DataSetName, entries, r.Header);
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

namespace {

// Milliseconds since 1970 and the whole seconds among them, rounded down.
struct clockTime {
  long long ms, secs;
};

clockTime clockTimeOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return {ms, ms >= 0 ? ms / 1000 : (ms - 999) / 1000};
}

}  // namespace

std::string utcClock(std::chrono::system_clock::time_point t, bool withMillis) {
  const clockTime c = clockTimeOf(t);
  const std::string cal = calendarText(c.secs, ' ');
  if (!withMillis) return cal + "Z";
  return cal + core::strf(".%03lldZ", c.ms - c.secs * 1000);
}

namespace {

// A member's name is cut here.
constexpr int kNameCells = 200;

std::string memberValue(const reportMember& m) {
  return m.value ? formatDecodedCompact(*m.value) : formatValue(nullptr);
}

std::string memberName(const reportMember& m) {
  return displayText(m.domain.empty() ? m.item : m.domain + "/" + m.item, kNameCells);
}

// Appends memberName(m): names of printable ASCII that fit go in as they are.
void appendMemberName(std::string& out, const reportMember& m) {
  const std::size_t n = m.domain.empty() ? m.item.size() : m.domain.size() + 1 + m.item.size();
  if (n > kNameCells || !printableAscii(m.domain) || !printableAscii(m.item)) {
    out += memberName(m);
    return;
  }
  if (!m.domain.empty()) {
    out += m.domain;
    out += '/';
  }
  out += m.item;
}

// Appends the styled receive time and the space after it; returns its width. Reports come many a
// second, so the text is made once per second shown (and again when colours are switched).
int appendClock(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local struct {
    bool made = false;
    bool colour = false;
    long long secs = 0;
    std::string text;
    int width = 0;
  } last;
  const long long secs = clockTimeOf(t).secs;
  const bool colour = term::ColorEnabled();
  if (!last.made || last.secs != secs || last.colour != colour) {
    last.text = statusStyle.Render(utcClock(t));
    last.text += ' ';
    last.width = term::Width(last.text);
    last.secs = secs;
    last.colour = colour;
    last.made = true;
  }
  out += last.text;
  return last.width;
}

}  // namespace

std::string conditionWords(tase2::DSCondition c, std::string_view sep) { return c.Words(sep); }

std::string stampText(const tase2::ReportTime& t) {
  if (t.TimeOfDay) {
    const long long s = t.Seconds;
    return core::strf("%02lld:%02lld:%02lldZ (time of day)", s / 3600, s / 60 % 60, s % 60);
  }
  return utcClock(stampTime(t), t.Millis != 0);
}

std::chrono::system_clock::time_point stampTime(const tase2::ReportTime& t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Seconds)) + std::chrono::milliseconds(t.Millis);
}

std::optional<std::chrono::milliseconds> stampAge(const tase2::ReportHeader& h,
                                                  std::chrono::system_clock::time_point received) {
  if (!h.TimeStamp || h.TimeStamp->TimeOfDay) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(received - stampTime(*h.TimeStamp));
}

namespace {

// "+0.8s", "+12s", "-1.5s" (a server clock ahead of ours).
std::string ageText(std::chrono::milliseconds age) {
  const long long ms = age.count();
  const long long mag = ms < 0 ? -ms : ms;
  const char sign = ms < 0 ? '-' : '+';
  if (mag < 10'000) return core::strf("%c%lld.%llds", sign, mag / 1000, mag % 1000 / 100);
  return core::strf("%c%llds", sign, mag / 1000);
}

}  // namespace

std::string reportHeaderText(const reportRecord& r) {
  std::string out;
  if (r.header.Conditions) out = conditionWords(*r.header.Conditions, "+");
  if (r.header.EventCode && *r.header.EventCode != 0) {
    if (!out.empty()) out += ' ';
    out += core::strf("ev=%lld", static_cast<long long>(*r.header.EventCode));
  }
  if (const auto age = reportAge(r)) {
    if (!out.empty()) out += ' ';
    out += ageText(*age);
  }
  return out;
}

std::string reportLine(const reportRecord& r, int cells) {
  if (!r.note.empty()) return term::Truncate(displayText(r.note, cells), cells, "…");
  // Only what can show is formatted: a line is cut at the pane's width anyway.
  const auto limit = static_cast<std::size_t>(std::max(cells, 1)) * 4;
  std::string line;
  line.reserve(std::min<std::size_t>(limit * 2, 4096));
  int width = appendClock(line, r.received);  // kept up to date piece by piece
  if (!r.transferSet.empty()) {
    const std::size_t at = line.size();
    labelStyle.RenderTo(line, displayText(r.transferSet, 64));
    line += ' ';
    width += term::Width(std::string_view(line).substr(at));
  }
  // The header in short, before the number.
  if (r.header.Conditions || r.header.EventCode || r.header.TimeStamp) {
    const std::string head = reportHeaderText(r);
    if (!head.empty()) {
      const std::size_t at = line.size();
      statusStyle.RenderTo(line, head);
      line += ' ';
      width += term::Width(std::string_view(line).substr(at));
    }
  }
  char seq[16];
  const auto end = std::to_chars(seq, seq + sizeof seq, r.seqNum).ptr;
  line += '#';
  line.append(seq, end);
  width += 1 + static_cast<int>(end - seq);
  bool first = true;
  for (const auto& m : r.members) {
    if (width > cells) break;
    const std::size_t at = line.size();
    line += first ? " " : "  ";
    appendMemberName(line, m);
    line += '=';
    if (m.value) {
      appendDecodedCompact(line, *m.value);
    } else {
      line += formatValue(nullptr);
    }
    width += term::Width(std::string_view(line).substr(at));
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
  std::string from = displayText(r.transferSet, 100);
  if (!from.empty() && !r.header.TransferSetDomain.empty()) from = displayText(r.header.TransferSetDomain, 100) + "/" + from;
  out.push_back(labelStyle.Render("Report #" + std::to_string(r.seqNum)) + (from.empty() ? std::string() : " from " + from));
  out.push_back(labelStyle.Render("Received: ") + utcClock(r.received, true));
  const tase2::ReportHeader& h = r.header;
  if (h.Conditions) {
    const std::string words = conditionWords(*h.Conditions, ", ");
    out.push_back(labelStyle.Render("Conditions: ") + (words.empty() ? std::string("(none)") : words));
  }
  if (h.TimeStamp) {
    std::string line = labelStyle.Render("Server time: ") + stampText(*h.TimeStamp);
    if (const auto age = reportAge(r)) line += "  (" + ageText(*age) + " on arrival)";
    out.push_back(std::move(line));
  }
  if (h.EventCode) out.push_back(labelStyle.Render("Event code: ") + std::to_string(*h.EventCode));
  out.push_back(labelStyle.Render("Values: ") + std::to_string(r.members.size()));
  out.emplace_back();
  for (const auto& m : r.members) out.push_back(fieldStyle.Render(memberName(m)) + "  " + memberValue(m));
  return out;
}

}  // namespace trelvik
