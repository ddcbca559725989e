/*
 * Works out which reports the slots of one association owe and encodes them. A client's writes
 * fill a slot's settings; setting Status to true resolves its data set into model members, encodes
 * their names once and sets the first deadlines. After that each Collect call compares the clock
 * and the members' sequence numbers with what the slot last reported, takes a snapshot and encodes
 * the reports due. The public methods take one mutex, and the private helpers count on it being
 * held already. The slots are laid out once in the constructor and never resized, so pointers to a
 * slot's report stay good between calls.
 */
#include "sim/transfer_sets.h"

#include <algorithm>

#include "mms/codec.h"
#include "sim/encoding.h"
#include "tase2/dataset.h"

namespace sim {

namespace {

using Clock = TransferSets::Clock;

// Accepts a signed or an unsigned number. An unsigned one above INT64_MAX yields nothing instead
// of wrapping to a negative value, and the writers below then refuse it as a type mismatch.
std::optional<std::int64_t> integerOf(const mms::DataValue& v) {
  if (v.IntVal) return *v.IntVal;
  if (v.UnsignedVal && *v.UnsignedVal <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*v.UnsignedVal);
  return std::nullopt;
}

// DS conditions as a bit string (first bit interval, then integrity, change, operator, other
// external event) to the bit set the client writes as an integer, and back.
constexpr std::int64_t kCondByBit[] = {kCondInterval, kCondIntegrity, kCondChange, kCondOperator, kCondExternal};

// Bits count from the top of each octet, and their order differs from that of the integer form.
// The octet 0xA0 has bits 0 and 2 set, interval and change, and gives 1 | 2 = 3. A string shorter
// than five bits' worth of octets simply leaves the missing conditions off.
std::int64_t conditionsFromBits(const mms::DataValue& v) {
  std::int64_t out = 0;
  for (size_t i = 0; i < std::size(kCondByBit); ++i) {
    size_t octet = i / 8;
    if (octet < v.BitStringVal.size() && (v.BitStringVal[octet] & (0x80 >> (i % 8)))) out |= kCondByBit[i];
  }
  return out;
}

// The reverse mapping, for the conditions a report names. Integrity alone (4) is bit 1 and gives
// 0x40; five conditions leave three bits of the octet over. Integer bits outside the table are
// dropped.
mms::DataValue conditionBits(std::int64_t conditions) {
  std::uint8_t octet = 0;
  for (size_t i = 0; i < std::size(kCondByBit); ++i)
    if (conditions & kCondByBit[i]) octet |= static_cast<std::uint8_t>(0x80 >> i);
  return build::BitsValue(octet, 3);
}

std::int64_t epochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Slot indexes count from 0 and names from 1, so index 0 gets the suffix "1". Reports and
// AssignNext both build the name here, which lets the client match a report to the slot it was
// given.
mms::DataValue transferSetName(const std::string& domain, int slot) {
  return build::Struct({{"Scope", mms::NewUnsignedValue(1)},
                        {"DomainName", mms::NewVisibleStringValue(domain)},
                        {"Name", mms::NewVisibleStringValue(std::string(kSlotPrefix) + std::to_string(slot + 1))}});
}

}  // namespace

// Change polling never goes below 10 ms, so a tick of 0 cannot make the caller of Collect spin on
// a slot that watches for changes.
TransferSets::TransferSets(const Model& model, const Options& opts)
    : model_(model),
      reportIntervalMs_(opts.reportIntervalMs),
      changePoll_(std::chrono::milliseconds(std::max(10, opts.tickMs))) {
  slots_.resize(model.DomainNames().size());
  for (size_t d = 0; d < slots_.size(); ++d) {
    slots_[d].resize(static_cast<size_t>(model.SlotCount()));
    for (size_t i = 0; i < slots_[d].size(); ++i) {
      slots_[d][i].domain = static_cast<int>(d);
      slots_[d][i].index = static_cast<int>(i);
    }
  }
}

void TransferSets::KeepRecords(bool keep) {
  std::lock_guard lock(mu_);
  keepRecords_ = keep;
}

// Checks only the range, not the kind of reference, so Read and Write test the kind themselves.
// The caller holds mu_.
TransferSets::Slot* TransferSets::slotOf(const VarRef& v) {
  if (v.domain < 0 || static_cast<size_t>(v.domain) >= slots_.size()) return nullptr;
  auto& d = slots_[static_cast<size_t>(v.domain)];
  if (v.index >= d.size()) return nullptr;
  return &d[v.index];
}

// The other overload only looks the slot up and changes nothing, so dropping const here modifies
// no state.
const TransferSets::Slot* TransferSets::slotOf(const VarRef& v) const {
  return const_cast<TransferSets*>(this)->slotOf(v);
}

bool TransferSets::AnyRunning() const {
  std::lock_guard lock(mu_);
  for (const auto& d : slots_)
    for (const auto& s : d)
      if (s.running) return true;
  return false;
}

// A negative slot number turns into a huge unsigned index, fails the range check in slotOf and
// yields a default configuration, as an unknown domain does.
SlotConfig TransferSets::Config(int domain, int slot) const {
  std::lock_guard lock(mu_);
  const Slot* s = slotOf(VarRef{VarKind::Slot, domain, static_cast<std::uint32_t>(slot), {}});
  return s ? s->cfg : SlotConfig{};
}

std::uint64_t TransferSets::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// ---- reading -----------------------------------------------------------------------------------

mms::DataValue TransferSets::slotValue(const Slot& s) const {
  // The field names are the path parts Read looks up, and the order is the one writeWhole takes
  // components in. Status comes from the running flag, which Collect also goes by, and not from
  // the copy in the configuration.
  const SlotConfig& c = s.cfg;
  return build::Struct({{"DataSetName", build::Struct({{"Scope", mms::NewUnsignedValue(c.dsScope)},
                                                       {"DomainName", mms::NewVisibleStringValue(c.dsDomain)},
                                                       {"Name", mms::NewVisibleStringValue(c.dsName)}})},
                        {"StartTime", mms::NewIntegerValue(c.startTime)},
                        {"Interval", mms::NewIntegerValue(c.interval)},
                        {"TLE", mms::NewIntegerValue(c.tle)},
                        {"BufferTime", mms::NewIntegerValue(c.bufferTime)},
                        {"IntegrityCheck", mms::NewIntegerValue(c.integrityCheck)},
                        {"DSConditionsRequested", mms::NewIntegerValue(c.conditions)},
                        {"BlockData", mms::NewBooleanValue(c.blockData)},
                        {"Critical", mms::NewBooleanValue(c.critical)},
                        {"RBE", mms::NewBooleanValue(c.rbe)},
                        {"AllChangesReported", mms::NewBooleanValue(c.allChangesReported)},
                        {"Status", mms::NewBooleanValue(s.running)},
                        {"EventCodeRequested", mms::NewIntegerValue(c.eventCode)}});
}

// Takes the lowest slot that is neither running nor reserved: with the first running and the
// second reserved, the third is handed out. Starting a slot does not lift its reservation; writing
// Status false does.
std::optional<mms::DataValue> TransferSets::AssignNext(int domain) {
  std::lock_guard lock(mu_);
  if (domain < 0 || static_cast<size_t>(domain) >= slots_.size()) return std::nullopt;
  for (Slot& s : slots_[static_cast<size_t>(domain)]) {
    if (s.running || s.reserved) continue;
    s.reserved = true;
    return transferSetName(model_.DomainNames()[static_cast<size_t>(domain)], s.index);
  }
  return std::nullopt;
}

std::optional<mms::DataValue> TransferSets::Read(const VarRef& v) const {
  std::lock_guard lock(mu_);
  const Slot* s = slotOf(v);
  if (!s) return std::nullopt;
  mms::DataValue whole = slotValue(*s);
  if (v.kind == VarKind::Slot) return whole;
  if (v.kind != VarKind::SlotAttr) return std::nullopt;
  // Walk the dotted path through the ordered structure.
  const mms::DataValue* cur = &whole;
  // "DataSetName.Name" takes two rounds: the first steps into the DataSetName structure and leaves
  // "Name", the second finds that field. The pointers refer into the local structure, so the
  // result is copied out on return. An unknown part ends the read with nothing.
  std::string_view path = v.attr;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view head = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const mms::DataValue* next = nullptr;
    for (const auto& f : cur->StructFields)
      if (f.Name == head) next = &f.Value;
    if (!next) return std::nullopt;
    cur = next;
  }
  return *cur;
}

// ---- writing -----------------------------------------------------------------------------------

std::optional<int> TransferSets::Write(const VarRef& v, const mms::DataValue& value, Clock::time_point now) {
  if (v.kind != VarKind::SlotAttr && v.kind != VarKind::Slot) return codes::kObjectAccessDenied;
  std::lock_guard lock(mu_);
  Slot* s = slotOf(v);
  if (!s) return codes::kObjectNonExistent;
  // An empty result means success here and in the helpers. Only then does the generation move on,
  // so a refused write does not look like a change to whoever watches it.
  auto err = v.kind == VarKind::Slot ? writeWhole(*s, value, now) : writeAttr(*s, v.attr, value, now);
  if (!err) ++generation_;
  return err;
}

// Applies the components one by one through writeAttr, so a whole write obeys the same checks as
// single ones, and rolls back on the first refusal. Status is held back to the end because
// starting reads the data set name, conditions and periods just written.
std::optional<int> TransferSets::writeWhole(Slot& s, const mms::DataValue& value, Clock::time_point now) {
  const auto& kOrder = tase2::kDSTransferSetComponents;
  static constexpr const char* kNameParts[] = {"Scope", "DomainName", "Name"};
  // Components by position; a client's structure is decoded into the keyed form.
  auto parts = [](const mms::DataValue& v) {
    std::vector<const mms::DataValue*> out;
    // Anything but a structure gives an empty list, which the size checks below then refuse as a
    // type mismatch.
    if (v.Type != mms::DataType::Structure) return out;
    if (!v.StructFields.empty()) {
      for (const auto& f : v.StructFields) out.push_back(&f.Value);
    } else {
      for (const auto& x : v.StructVal.values()) out.push_back(&x);
    }
    return out;
  };
  const auto comps = parts(value);
  if (comps.size() != std::size(kOrder)) return codes::kTypeInconsistent;
  const auto name = parts(*comps[0]);
  if (name.size() != std::size(kNameParts)) return codes::kTypeInconsistent;
  // Every component into a copy first: a refused one leaves the slot as it was.
  const SlotConfig before = s.cfg;
  auto undo = [&](std::optional<int> err) {
    s.cfg = before;
    return err;
  };
  for (std::size_t i = 0; i < std::size(kNameParts); ++i) {
    if (auto err = writeAttr(s, std::string("DataSetName.") + kNameParts[i], *name[i], now)) return undo(err);
  }
  for (std::size_t i = 1; i < std::size(kOrder); ++i) {
    // Only the type is checked here, so the later dereference of the Status value has something to
    // read.
    if (kOrder[i] == "Status") {
      if (!comps[i]->BoolVal) return undo(codes::kTypeInconsistent);
      continue;
    }
    if (auto err = writeAttr(s, std::string(kOrder[i]), *comps[i], now)) return undo(err);
  }
  // Status last: it starts or stops the slot as configured now.
  const bool run = *comps[11]->BoolVal;
  // With Status unchanged nothing is started or stopped: a running slot keeps its resolved members
  // and its deadlines.
  if (run == s.running) return std::nullopt;
  if (auto err = writeAttr(s, "Status", *comps[11], now)) return undo(err);
  return std::nullopt;
}

// The caller holds mu_. A value of the wrong type and a value out of range get different codes:
// text for Interval is kTypeInconsistent, while -5 is kObjectValueInvalid. A refused attribute
// keeps its old value.
std::optional<int> TransferSets::writeAttr(Slot& s, const std::string& attr, const mms::DataValue& value,
                                           Clock::time_point now) {
  SlotConfig& c = s.cfg;
  auto setText = [&](std::string& field) -> std::optional<int> {
    if (value.Type != mms::DataType::VisibleString) return codes::kTypeInconsistent;
    field = value.VisibleStringVal;
    return std::nullopt;
  };
  auto setFlag = [&](bool& field) -> std::optional<int> {
    if (!value.BoolVal) return codes::kTypeInconsistent;
    field = *value.BoolVal;
    return std::nullopt;
  };
  auto setCount = [&](std::int64_t& field) -> std::optional<int> {
    auto n = integerOf(value);
    if (!n) return codes::kTypeInconsistent;
    if (*n < 0) return codes::kObjectValueInvalid;
    field = *n;
    return std::nullopt;
  };

  if (attr == "DataSetName.Scope") {
    auto n = integerOf(value);
    if (!n) return codes::kTypeInconsistent;
    if (*n != 0 && *n != 1) return codes::kObjectValueInvalid;
    c.dsScope = static_cast<std::uint64_t>(*n);
    return std::nullopt;
  }
  if (attr == "DataSetName.DomainName") return setText(c.dsDomain);
  if (attr == "DataSetName.Name") return setText(c.dsName);
  if (attr == "StartTime") return setCount(c.startTime);
  if (attr == "Interval") return setCount(c.interval);
  if (attr == "TLE") return setCount(c.tle);
  if (attr == "BufferTime") return setCount(c.bufferTime);
  if (attr == "IntegrityCheck") return setCount(c.integrityCheck);
  if (attr == "EventCodeRequested") return setCount(c.eventCode);
  // Clients may send either form. Both end up as the same kCond* integer, and slotValue gives it
  // back as an integer whichever was written.
  if (attr == "DSConditionsRequested") {
    if (value.Type == mms::DataType::BitString) {
      c.conditions = conditionsFromBits(value);
      return std::nullopt;
    }
    return setCount(c.conditions);
  }
  if (attr == "BlockData") return setFlag(c.blockData);
  if (attr == "Critical") return setFlag(c.critical);
  if (attr == "RBE") return setFlag(c.rbe);
  if (attr == "AllChangesReported") return setFlag(c.allChangesReported);
  if (attr == "Status") {
    if (!value.BoolVal) return codes::kTypeInconsistent;
    if (!*value.BoolVal) {
      s.running = false;
      s.reserved = false;  // stopped: free to be handed out again
      c.status = false;
      return std::nullopt;
    }
    return start(s, now);
  }
  // The DataSetName structure alone and unknown paths are not writable.
  return codes::kObjectAccessDenied;
}

// Resolves every member before it touches the slot, so a refusal leaves it exactly as it was,
// running or not. Calling it on a running slot begins a fresh run with new members and deadlines.
std::optional<int> TransferSets::start(Slot& s, Clock::time_point now) {
  const SlotConfig& c = s.cfg;
  if (c.dsName.empty()) return codes::kObjectAttributeInconsistent;
  // Scope 1 looks the data set up in its domain; scope 0 uses an empty domain, whatever domain
  // name was written.
  mms::ObjectRef dsRef{c.dsScope == 1 ? c.dsDomain : std::string(), c.dsName};
  auto list = model_.GetList(dsRef);
  if (!list) return codes::kObjectAttributeInconsistent;
  std::vector<VarRef> members;
  members.reserve(list->members.size());
  for (const auto& m : list->members) {
    auto ref = model_.Find(m);
    if (!ref) return codes::kObjectAttributeInconsistent;
    members.push_back(std::move(*ref));
  }
  s.members = std::move(members);
  s.memberNames = std::move(list->members);
  s.values.clear();  // the snapshot of other members, or of an earlier run
  encodeNames(s);
  // The sequence numbers at the start are the baseline, so changes made before it do not count as
  // unreported.
  model_.Seqs(s.members, s.lastSeq);
  s.running = true;
  s.cfg.status = true;
  s.changeSince.reset();
  // A slot with interval or integrity owes one full report at the next Collect, without waiting
  // for a period. One that asks for change alone stays silent until a member changes.
  s.initialDue = (c.conditions & (kCondInterval | kCondIntegrity)) != 0;
  s.nextInterval = now + intervalPeriod(s);
  s.nextIntegrity = now + integrityPeriod(s);
  return std::nullopt;
}

// ---- reports ------------------------------------------------------------------------------------

Clock::duration TransferSets::intervalPeriod(const Slot& s) const {
  if (reportIntervalMs_) return std::chrono::milliseconds(std::max(0, *reportIntervalMs_));
  return std::chrono::seconds(s.cfg.interval);
}

// Without an integrity period of its own the slot uses its interval: integrity 0 and interval 30
// give 30 seconds. The configured report interval plays no part here.
Clock::duration TransferSets::integrityPeriod(const Slot& s) const {
  return std::chrono::seconds(s.cfg.integrityCheck > 0 ? s.cfg.integrityCheck : s.cfg.interval);
}

// Names stay the same for a whole run, so they are encoded once and copied into each report.
// Header names belong to the slot's own domain, member names to whatever domain the data set
// gives.
void TransferSets::encodeNames(Slot& s) const {
  const std::string& dom = model_.DomainNames()[static_cast<size_t>(s.domain)];
  asn1ber::ReverseByteArrayOutputStream os(256);
  s.names.clear();
  s.nameStart.clear();
  auto add = [&](std::string_view domainName, std::string_view item) {
    os.Clear();
    mms::EncodeObjectName(os, domainName, item);
    closeElement(os, 0, 0xA0);
    closeElement(os, 0, 0x30);
    s.nameStart.push_back(s.names.size());
    s.names.insert(s.names.end(), os.view().begin(), os.view().end());
  };
  for (std::string_view item : {kHeaderTransferSetName, kHeaderTimeStamp, kHeaderConditions, kHeaderEventCode})
    add(dom, item);
  for (const auto& m : s.memberNames) add(m.Domain, m.Item);
  // The closing offset lets the last entry be cut like the others. Two members make six entries, 0
  // to 3 for the header and 4 to 5 for the members, and seven offsets.
  s.nameStart.push_back(s.names.size());

  os.Clear();
  mms::EncodeDataValue(os, transferSetName(dom, s.index));
  s.transferSetName.assign(os.view().begin(), os.view().end());
}

void TransferSets::encodeReport(std::int64_t stamp, std::int64_t detected, Slot& s) const {
  // Back to front, as the PDU encoder writes it: the results, the names, then the envelope.
  asn1ber::ReverseByteArrayOutputStream& os = s.out;
  os.Clear();
  // The stream grows towards the front, so the last member goes first. With members 1 and 3
  // chosen, the value of 3 is written, then that of 1, then the header values from event code back
  // to transfer set name.
  for (auto it = s.which.rbegin(); it != s.which.rend(); ++it) {
    const Model::EncodedValue& v = s.values[*it];
    os.Write(v.value ? core::ByteView(v.octets) : core::ByteView(kNonExistentResult));
  }
  mms::EncodeDataValue(os, mms::NewIntegerValue(s.cfg.eventCode));
  mms::EncodeDataValue(os, conditionBits(detected));
  mms::EncodeDataValue(os, mms::NewIntegerValue(stamp));
  os.Write(s.transferSetName);
  closeElement(os, 0, 0xA0);

  // Everything written so far is results. Closing from this mark wraps only the names that follow;
  // closing from 0 would swallow the results too.
  const std::size_t mark = os.size();
  auto name = [&](std::size_t k) {
    os.Write(core::ByteView(s.names).subspan(s.nameStart[k], s.nameStart[k + 1] - s.nameStart[k]));
  };
  constexpr std::size_t kHeaderEntries = 4;
  // Names must follow the same selection in the same order as the values, since a result belongs
  // to a name by position alone. Member 3 is entry 4 + 3 = 7.
  for (auto it = s.which.rbegin(); it != s.which.rend(); ++it) name(kHeaderEntries + *it);
  for (std::size_t k = kHeaderEntries; k-- > 0;) name(k);
  closeElement(os, mark, 0xA0);
  closeElement(os, 0, 0xA0);  // the variable access specification and the results
  closeElement(os, 0, 0xA3);  // the unconfirmed PDU
}

// Gives the same content as encodeReport, but front to back. The four header entries and the
// chosen members must stay in step with it, or the record and the octets would describe different
// reports.
void TransferSets::buildReport(std::int64_t stamp, std::int64_t detected, Slot& s) const {
  const std::string& dom = model_.DomainNames()[static_cast<size_t>(s.domain)];
  mms::InformationReport& r = s.report;
  auto& spec = r.VariableAccessSpecification ? *r.VariableAccessSpecification : r.VariableAccessSpecification.emplace();
  const std::size_t count = 4 + s.which.size();
  // Shrinking matters as much as growing: a report by exception after a full one must not keep the
  // full one's last entries.
  spec.ListOfVariable.resize(count);
  r.ListOfAccessResult.resize(count);
  // Entries are assigned over the previous report's: same names and value shapes cost no
  // allocation.
  std::size_t k = 0;
  auto add = [&](const std::string& domainName, std::string_view item, const std::optional<mms::DataValue>& v) {
    mms::VariableSpec& vs = spec.ListOfVariable[k];
    vs.Name.Domain = domainName;
    vs.Name.Item = item;
    vs.Domain = domainName;
    mms::AccessResult& res = r.ListOfAccessResult[k];
    ++k;
    if (v) {
      // One of the two is cleared whenever the other is set, because the entry may still hold the
      // opposite outcome from the previous report.
      res.Failure.reset();
      res.Success = *v;  // into the held value when there is one
    } else {
      res.Success.reset();
      res.Failure = mms::DataAccessError{0, codes::kObjectNonExistent};
    }
  };
  add(dom, kHeaderTransferSetName, transferSetName(dom, s.index));
  add(dom, kHeaderTimeStamp, mms::NewIntegerValue(stamp));
  add(dom, kHeaderConditions, conditionBits(detected));
  add(dom, kHeaderEventCode, mms::NewIntegerValue(s.cfg.eventCode));
  for (std::size_t i : s.which) add(s.memberNames[i].Domain, s.memberNames[i].Item, s.values[i].value);
}

// For each running slot, gathers the conditions that hold now, moves its deadlines on and, if any
// condition holds, sends one report that names them all. Conditions that fall together thus share
// a report instead of each making its own.
void TransferSets::Collect(Clock::time_point now, Clock::time_point& next, std::vector<const Report*>& out) {
  out.clear();
  next = Clock::time_point::max();
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t>& seqs = seqs_;
  for (size_t d = 0; d < slots_.size(); ++d) {
    for (size_t i = 0; i < slots_[d].size(); ++i) {
      Slot& s = slots_[d][i];
      if (!s.running) continue;
      const std::int64_t cond = s.cfg.conditions;
      std::int64_t detected = 0;
      bool full = false;
      if (s.initialDue) {
        s.initialDue = false;
        // When both were requested, the first report is marked as integrity.
        detected |= (cond & kCondIntegrity) ? kCondIntegrity : kCondInterval;
        full = true;
      }
      if (cond & kCondInterval) {
        auto period = intervalPeriod(s);
        // An interval of 0 from the client means no periodic reports, but a configured interval of
        // 0 is let through: the deadline then always equals now, and each call owes a report.
        if (period > Clock::duration::zero() || reportIntervalMs_) {
          if (now >= s.nextInterval) {
            detected |= kCondInterval;
            full = true;
            s.nextInterval += period;
            // Adding the period keeps the rhythm when the call is a little late: due at 100 s with
            // a period of 10 s and called at 103 s, the next is at 110 s. Called at 125 s, 110 s
            // has passed, so it becomes 135 s and the missed periods are skipped, not sent in a
            // burst.
            if (s.nextInterval <= now) s.nextInterval = now + period;
          }
          next = std::min(next, s.nextInterval);
        }
      }
      if (cond & kCondIntegrity) {
        auto period = integrityPeriod(s);
        if (period > Clock::duration::zero()) {
          if (now >= s.nextIntegrity) {
            detected |= kCondIntegrity;
            full = true;
            s.nextIntegrity += period;
            if (s.nextIntegrity <= now) s.nextIntegrity = now + period;
          }
          next = std::min(next, s.nextIntegrity);
        }
      }
      if (cond & kCondChange) {
        model_.Seqs(s.members, seqs);
        bool changed = false;
        for (size_t m = 0; m < seqs.size() && !changed; ++m) changed = seqs[m] != s.lastSeq[m];
        if (changed) {
          // The buffer time runs from the first change seen, and later ones do not extend it. With
          // a buffer of 5 s and a change seen at 20 s, the report falls due at 25 s and carries
          // the values of that moment.
          if (!s.changeSince) s.changeSince = now;
          auto due = *s.changeSince + std::chrono::seconds(s.cfg.bufferTime);
          if (now >= due)
            detected |= kCondChange;
          else
            next = std::min(next, due);
        }
        // Changes are found only by comparing numbers, so the caller must come back within the
        // poll period even when no deadline is near.
        next = std::min(next, now + changePoll_);
      }
      if (detected == 0) continue;

      // The numbers are taken again with the values, so that lastSeq matches what is actually
      // sent. With the earlier numbers, a change arriving in between would be sent now and
      // reported again later.
      model_.Snapshot(s.members, s.values, seqs);
      std::vector<std::size_t>& which = s.which;
      which.clear();
      // Interval and integrity reports carry every member even with report by exception. With it
      // on and only member 2 changed, a change report holds just that member.
      if (full || !s.cfg.rbe) {
        which.resize(s.members.size());
        for (size_t m = 0; m < which.size(); ++m) which[m] = m;
      } else {
        // Report by exception: only the members that changed since the last report.
        for (size_t m = 0; m < seqs.size(); ++m)
          if (seqs[m] != s.lastSeq[m]) which.push_back(m);
      }
      // Any report settles the changes pending so far: a full one sent during the buffer time
      // already carries the new values, so the waiting change report is dropped.
      s.lastSeq = seqs;
      s.changeSince.reset();
      const std::int64_t stamp = epochSeconds();
      encodeReport(stamp, detected, s);
      // The octets are a view into the slot's own buffer, which the slot's next report overwrites.
      s.due.octets = s.out.view();
      s.due.record = nullptr;
      if (keepRecords_) {
        buildReport(stamp, detected, s);
        s.due.record = &s.report;
      }
      out.push_back(&s.due);
    }
  }
}

}  // namespace sim
