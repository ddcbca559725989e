// The audit journal: one JSON line per control action this client took on the server — a
// write, a data set created or deleted, a transfer set started or stopped, information messages
// enabled or disabled, a device selected, operated or tagged — with the time, the server, the point, the value before, the value sent and
// the result in words. The file is readable by its owner only, appended to and never truncated,
// and each entry reaches the file whole before the action's caller goes on.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "mms/mms_types.h"

#include "tase2/client.h"

namespace trelvik {

// What was done. The words are the journal's "action" field.
enum class auditAction {
  write,          // "write"
  datasetCreate,  // "dataset-create"
  datasetDelete,  // "dataset-delete"
  transferStart,  // "transfer-set-start"
  transferStop,   // "transfer-set-stop"
  select,         // "select"
  operate,        // "operate"
  tag,            // "tag"
  messagesEnable,   // "info-messages-enable"
  messagesDisable,  // "info-messages-disable"
};
std::string auditActionWord(auditAction a);

// The server an action went to, as the journal names it.
struct auditServer {
  std::string host;  // host:port
  std::string apTitle;
};

struct auditEntry {
  auditAction action = auditAction::write;
  std::string point;                   // "ICC1/Setpoint_AGC_MW", a data set or a transfer set
  std::optional<mms::DataValue> before;  // read just before, when it could be read
  std::string beforeError;             // why it could not be read (empty: read, or not asked)
  std::optional<mms::DataValue> sent;  // the value as it was encoded
  std::string detail;                  // more words: the members of a data set, the check-back…
  std::optional<core::Error> failure;  // the action's error; none: done
};

class auditJournal {
 public:
  // Opens (creates when missing) the journal at path for appending, mode 0600. Errors read
  // "open <path>: <reason>".
  static core::Result<std::shared_ptr<auditJournal>> Open(const std::string& path, auditServer server);
  ~auditJournal();
  auditJournal(const auditJournal&) = delete;
  auditJournal& operator=(const auditJournal&) = delete;

  // Appends one line and flushes it; also hands the entry's one-line summary to the listener.
  // Thread-safe. A failed write is reported once on the listener and kept in Failure.
  void Record(const auditEntry& e);
  std::optional<std::string> Failure() const;

  // Where the summaries go too (the view's message log); any thread.
  void OnEntry(std::function<void(const std::string& summary, bool failed)> listener);

  // "write ICC1/Setpoint_AGC_MW: 250.000 → 251.500: done"
  static std::string Summary(const auditEntry& e);
  // The journal line without its newline (tests, and the record of what was written).
  std::string Line(const auditEntry& e) const;

 private:
  auditJournal(std::FILE* f, std::string path, auditServer server);
  std::FILE* file_;
  std::string path_;
  auditServer server_;
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::function<void(const std::string&, bool)> listener_;
};

// A write of a control point with its journal entry: the point is read just before (not a
// select variable: reading one selects its device), written, and the entry recorded with the
// value before, the value sent and the result. Without a journal only the write is done.
core::Status auditedWrite(tase2::Client& client, auditJournal* journal, const mms::ObjectRef& ref,
                          const mms::DataValue& value);

// Records an action that has been done (or failed) on the journal, when there is one.
void auditRecord(auditJournal* journal, auditAction action, const std::string& point, const core::Status& result,
                 std::string detail = {});

// Records a transfer set's activation: the transfer set that runs (the one the server handed
// out, or the user's slot and why), its data set and its settings.
void auditActivation(auditJournal* journal, const tase2::Client::TransferSetRequest& req,
                     const core::Result<tase2::Client::Activation>& done);

}  // namespace trelvik
