// The DS transfer set slots of one association: their attributes as the client writes them,
// starting and stopping, and the reports a started slot owes at a given moment (interval,
// integrity period, change of a member with or without report-by-exception).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mms/mms_types.h"
#include "sim/model.h"
#include "sim/options.h"

namespace sim {

// DS condition bits as the client writes them in DSConditionsRequested.
inline constexpr std::int64_t kCondInterval = 1;
inline constexpr std::int64_t kCondChange = 2;
inline constexpr std::int64_t kCondIntegrity = 4;
inline constexpr std::int64_t kCondOperator = 8;
inline constexpr std::int64_t kCondExternal = 16;

// The attributes of one slot.
struct SlotConfig {
  std::uint64_t dsScope = 0;  // 0 VMD, 1 domain
  std::string dsDomain, dsName;
  std::int64_t startTime = 0, interval = 0, tle = 0, bufferTime = 0, integrityCheck = 0;
  std::int64_t conditions = 0;  // kCond* bits
  std::int64_t eventCode = 0;
  bool blockData = false, critical = false, rbe = false, allChangesReported = false;
  bool status = false;
};

class TransferSets {
 public:
  using Clock = std::chrono::steady_clock;

  TransferSets(const Model& model, const Options& opts);

  // Current value of a slot or one of its attributes.
  std::optional<mms::DataValue> Read(const VarRef& v) const;
  // A read of Next_DSTransfer_Set in a domain, as a server answers it: the name of a slot that
  // neither runs nor was handed out before, now reserved for this association; nothing when
  // every slot is taken (the read is refused). A slot is free again once stopped.
  std::optional<mms::DataValue> AssignNext(int domain);
  // Writes an attribute, or the whole slot (its structure, the components in order, by name or
  // position: all of them are checked before any is taken); ".Status" true starts the slot
  // (refused when its data set is unknown or a member no longer resolves), false stops it.
  // Returns the DataAccessError code on refusal.
  std::optional<int> Write(const VarRef& v, const mms::DataValue& value, Clock::time_point now);

  // One report due: the octets of its PDU (an unconfirmed InformationReport) and, when records
  // are kept, the same report as a record.
  struct Report {
    core::ByteView octets;
    const mms::InformationReport* record = nullptr;
  };

  // Reports due at `now`, in slot order, into `out` (emptied first); `next` becomes the instant
  // the next one may be due (Clock::time_point::max() when no slot runs). Each slot refills its
  // own report in place, so what `out` points to stays valid until the next call; call it from
  // one thread only. A report is encoded straight from the members' octets that the slot keeps
  // from one report to the next; a stream of reports allocates nothing once it runs.
  void Collect(Clock::time_point now, Clock::time_point& next, std::vector<const Report*>& out);
  // Whether each report also comes as a record (the faults that alter a report start from it).
  // Off by default: building the record costs more than the octets.
  void KeepRecords(bool keep);

  bool AnyRunning() const;
  SlotConfig Config(int domain, int slot) const;
  // Bumped by every write that changes what Collect would do.
  std::uint64_t Generation() const;

 private:
  struct Slot {
    int domain = 0, index = 0;  // where it is: its report names its domain and number
    SlotConfig cfg;
    bool running = false;
    bool reserved = false;  // handed out by Next_DSTransfer_Set
    std::vector<VarRef> members;
    std::vector<mms::ObjectRef> memberNames;
    std::vector<std::uint64_t> lastSeq;
    Clock::time_point nextInterval, nextIntegrity;
    std::optional<Clock::time_point> changeSince;  // first unreported change (buffer time)
    bool initialDue = false;
    // The last snapshot of the members and the last report, refilled for the next one.
    std::vector<Model::EncodedValue> values;
    std::vector<std::size_t> which;  // the members in the report
    // The list-of-variable entries of the report's names, encoded when the slot starts: the
    // header entries, then the members; entry k is names[nameStart[k], nameStart[k + 1]).
    core::Bytes names;
    std::vector<std::size_t> nameStart;
    core::Bytes transferSetName;  // the value of the first header entry
    asn1ber::ReverseByteArrayOutputStream out{64};  // grows to the report size once, then kept
    Report due;
    mms::InformationReport report;
  };

  Slot* slotOf(const VarRef& v);
  const Slot* slotOf(const VarRef& v) const;
  std::optional<int> start(Slot& s, Clock::time_point now);
  std::optional<int> writeAttr(Slot& s, const std::string& attr, const mms::DataValue& value, Clock::time_point now);
  std::optional<int> writeWhole(Slot& s, const mms::DataValue& value, Clock::time_point now);
  mms::DataValue slotValue(const Slot& s) const;
  // The encoded names and the transfer set name of a slot that starts.
  void encodeNames(Slot& s) const;
  // Refills the slot's octets with the header and the chosen members' values.
  void encodeReport(std::int64_t stamp, std::int64_t detected, Slot& s) const;
  // Refills the slot's report record with the same.
  void buildReport(std::int64_t stamp, std::int64_t detected, Slot& s) const;
  Clock::duration intervalPeriod(const Slot& s) const;
  Clock::duration integrityPeriod(const Slot& s) const;

  const Model& model_;
  std::optional<int> reportIntervalMs_;
  Clock::duration changePoll_;
  mutable std::mutex mu_;
  std::vector<std::vector<Slot>> slots_;  // [domain][slot]
  std::uint64_t generation_ = 0;
  bool keepRecords_ = false;
  std::vector<std::uint64_t> seqs_;  // Collect's
};

}  // namespace sim
