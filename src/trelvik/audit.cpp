/*
 * Turns control actions into JSON lines in a log file and, for a listener, one-line text
 * summaries. auditedWrite, auditRecord and auditActivation fill an auditEntry and hand it to
 * Record, which formats it first, writes and flushes it under the mutex, and calls the listener
 * after the lock is released. Record and the accessors share the failure text and the listener
 * under mu_; the path and the server are set at construction and only read afterwards. A null
 * journal means no journalling: the write itself is still done, the other two helpers return at
 * once.
 */
#include "trelvik/audit.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/platform.h"
#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/iccp.h"
#include "trelvik/cli_json.h"
#include "trelvik/evidence.h"

namespace trelvik {

// No default case, so a compiler that checks enum switches can point at an action added without a
// word; a value outside the enum gives "action".
std::string auditActionWord(auditAction a) {
  switch (a) {
    case auditAction::write: return "write";
    case auditAction::datasetCreate: return "dataset-create";
    case auditAction::datasetDelete: return "dataset-delete";
    case auditAction::transferStart: return "transfer-set-start";
    case auditAction::transferStop: return "transfer-set-stop";
    case auditAction::select: return "select";
    case auditAction::operate: return "operate";
    case auditAction::tag: return "tag";
    case auditAction::messagesEnable: return "info-messages-enable";
    case auditAction::messagesDisable: return "info-messages-disable";
  }
  return "action";
}

core::Result<std::shared_ptr<auditJournal>> auditJournal::Open(const std::string& path, auditServer server) {
  auto f = core::createLogFile(path);
  if (!f) return core::fail(f.error());
  // The constructor is private, which rules out make_shared. From here the journal owns the FILE,
  // and its destructor closes it.
  return std::shared_ptr<auditJournal>(new auditJournal(*f, path, std::move(server)));
}

auditJournal::auditJournal(std::FILE* f, std::string path, auditServer server)
    : file_(f), path_(std::move(path)), server_(std::move(server)) {}

auditJournal::~auditJournal() { std::fclose(file_); }

std::string auditJournal::Line(const auditEntry& e) const {
  nlohmann::ordered_json j;
  // The time is taken when the line is built, after the action has returned, not when the request
  // went out.
  j["time"] = rfc3339Micro(std::chrono::system_clock::now());
  j["server"] = {{"address", server_.host}, {"apTitle", server_.apTitle}};
  j["action"] = auditActionWord(e.action);
  j["point"] = e.point;
  // Three outcomes: a value, null with the reason beside it, or no "before" field at all when
  // nothing was asked, as for entries made by auditRecord.
  if (e.before) {
    j["before"] = cli::valueJson(&*e.before);
  } else if (!e.beforeError.empty()) {
    j["before"] = nullptr;
    j["beforeError"] = e.beforeError;
  }
  if (e.sent) j["sent"] = cli::valueJson(&*e.sent);
  if (!e.detail.empty()) j["detail"] = e.detail;
  j["result"] = e.failure ? "failed" : "done";
  if (e.failure) j["error"] = e.failure->text();
  return cli::dumpJson(j);
}

std::string auditJournal::Summary(const auditEntry& e) {
  std::string out = auditActionWord(e.action) + " " + cli::safe(e.point);
  // The value before is shown only beside a sent value. When it could not be read, the summary
  // gives the sent value alone and the reason stands only in the JSON line.
  if (e.sent) {
    out += ": ";
    if (e.before) out += cli::compactText(*e.before) + " → ";
    out += cli::compactText(*e.sent);
  }
  if (!e.detail.empty()) out += " (" + cli::safe(e.detail) + ")";
  out += e.failure ? ": failed: " + cli::safe(e.failure->text()) : std::string(": done");
  return out;
}

void auditJournal::Record(const auditEntry& e) {
  // The newline goes into the same fwrite as the line, so entries from several threads cannot mix
  // within a line.
  const std::string line = Line(e) + "\n";
  std::function<void(const std::string&, bool)> listener;
  std::optional<std::string> newFailure;
  {
    std::lock_guard lock(mu_);
    // Copied so that it can be called without the lock: a listener that calls Failure or OnEntry
    // would otherwise deadlock. One replaced meanwhile may still get this entry.
    listener = listener_;
    if (!failure_) {
      // The flush counts as part of the write, because fwrite may succeed by filling the buffer
      // alone.
      const bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0;
      if (!ok) {
        failure_ = core::strf("audit journal %s: write failed; nothing more is journalled there", path_.c_str());
        // Set only by the call that failed, so the listener hears of it once, while failure_ stays
        // and stops later writes. Summaries keep coming.
        newFailure = failure_;
      }
    }
  }
  if (listener) {
    listener("audit: " + Summary(e), e.failure.has_value());
    if (newFailure) listener(*newFailure, true);
  }
}

std::optional<std::string> auditJournal::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void auditJournal::OnEntry(std::function<void(const std::string&, bool)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

core::Status auditedWrite(tase2::Client& client, auditJournal* journal, const mms::ObjectRef& ref,
                          const mms::DataValue& value) {
  if (journal == nullptr) return client.WriteDataValue(ref.Domain, ref.Item, value);
  auditEntry e;
  e.action = auditAction::write;
  e.point = ref.String();
  e.sent = value;
  if (!tase2::IsSelectVariable(ref.Item)) {
    // The answer has two layers: an error, or a result that may hold no value. Either is noted in
    // the entry and the write goes ahead.
    if (auto before = client.ReadDataValue(ref.Domain, ref.Item); !before) {
      e.beforeError = before.error().text();
    } else if (*before) {
      e.before = std::move(**before);
    } else {
      e.beforeError = "the answer carried no value";
    }
  } else {
    e.beforeError = "not read: a select variable";
  }
  auto st = client.WriteDataValue(ref.Domain, ref.Item, value);
  // Refused writes are recorded too. The caller gets the status of the write, whatever happens to
  // the journal.
  if (!st) e.failure = st.error();
  journal->Record(e);
  return st;
}

void auditRecord(auditJournal* journal, auditAction action, const std::string& point, const core::Status& result,
                 std::string detail) {
  if (journal == nullptr) return;
  auditEntry e;
  e.action = action;
  e.point = point;
  e.detail = std::move(detail);
  if (!result) e.failure = result.error();
  journal->Record(e);
}

void auditActivation(auditJournal* journal, const tase2::Client::TransferSetRequest& req,
                     const core::Result<tase2::Client::Activation>& done) {
  if (journal == nullptr) return;
  // Conditions are printed as the decimal value of their bits: bits 6 with interval 10 and
  // integrity 60 reads "interval 10 s, integrity 60 s, conditions 6".
  std::string detail = core::strf("data set %s, interval %lld s, integrity %lld s, conditions %lld%s",
                                  mms::ObjectRef{req.DSDomain, req.DSName}.String().c_str(),
                                  static_cast<long long>(req.Interval), static_cast<long long>(req.IntegrityPeriod),
                                  static_cast<long long>(req.Conditions.bits), req.Critical ? ", critical" : "");
  std::string point = req.Domain + "/" + req.Slot;
  // On success the slot that really runs replaces the requested one, since the two can differ;
  // after a failure the requested one stays.
  if (done) {
    point = done->Domain + "/" + done->Slot;
    detail += done->Assigned ? ", handed out by Next_DSTransfer_Set" : ", the chosen slot: " + done->Fallback;
  }
  auditRecord(journal, auditAction::transferStart, point,
              done ? core::Status{} : core::Status(core::fail(done.error())), std::move(detail));
}

}  // namespace trelvik
