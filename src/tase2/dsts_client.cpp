// Data sets, DS transfer sets, the type read and the classification of variable names.
#include <algorithm>
#include <array>
#include <utility>

#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/logging.h"

namespace tase2 {

// ---- Classification -----------------------------------------------------------------------

bool IsSystemVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Bilateral_Table_ID", "DSConditions_Detected", "Event_Code_Detected", "TSConditions_Detected",
      "Transfer_Report_ACK", "Transfer_Set_Name", "Transfer_Set_Time_Stamp",
  };
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The first matching test decides, so the order is part of the rule: exact names, then the dot,
// then the prefixes. "DSTrans1.Status" ends as ClassDotted although it begins with "DSTrans",
// while "DSTrans1" ends as ClassTransferSet. A name no test claims, even an empty one, is an
// indication.
VariableClass ClassifyVariable(std::string_view name) {
  // Needs its own test: the name has no dot and none of the prefixes, so without this line it
  // would count as an indication.
  if (name == "Next_DSTransfer_Set") return ClassNextTransferSet;
  if (IsSystemVariable(name)) return ClassSystem;
  if (name.find('.') != std::string_view::npos) return ClassDotted;
  if (name.starts_with("DSTrans")) return ClassTransferSet;
  if (name.starts_with("Command_") || name.starts_with("Setpoint_") || name.starts_with("Parameter_")) {
    return ClassControl;
  }
  return ClassIndication;
}

// Input order and duplicates are kept within the lists. System and dotted names are dropped, and
// Next_DSTransfer_Set leaves just a flag, so the lists together can be shorter than the input.
ClassifiedVariables ClassifyDomainVariables(const std::vector<std::string>& names) {
  ClassifiedVariables out;
  for (const std::string& n : names) {
    switch (ClassifyVariable(n)) {
      case ClassIndication: out.Indications.push_back(n); break;
      case ClassControl: out.Controls.push_back(n); break;
      case ClassTransferSet: out.TransferSets.push_back(n); break;
      case ClassNextTransferSet: out.HasNextTransferSet = true; break;
      case ClassSystem:
      case ClassDotted: break;
    }
  }
  return out;
}

// ---- Type description ---------------------------------------------------------------------

core::Result<std::optional<mms::TypeSpecification>> Client::GetVariableType(const std::string& domain,
                                                                            const std::string& item) {
  // A caller has two levels to test: the Result fails when the request failed, and the optional
  // inside it can still be empty. configureWhole checks both before it looks at the type.
  auto resp = mms_->GetVariableAccessAttributes(domain, item);
  if (!resp) {
    const std::string name = mms::ObjectRef{domain, item}.String();
    return core::fail(core::wrapf(resp.error(), "GetVariableType %s", name.c_str()));
  }
  return std::move(resp->TypeSpecification);
}

// ---- Data sets ----------------------------------------------------------------------------

core::Status Client::CreateDataSet(const std::string& domain, const std::string& name,
                                   const std::vector<mms::ObjectRef>& members) {
  // "VCC" stands for VMD scope, like an empty domain.
  const std::string listName = (domain.empty() || domain == "VCC") ? name : domain + "/" + name;
  // The server is asked first and the record in transferSets_ is written after it accepted,
  // because RestoreDataSets defines whatever the record holds. Domain "D1" and name "DS1" give the
  // key "D1/DS1"; domain "VCC" gives just "DS1".
  auto resp = mms_->DefineNamedVariableList(listName, members);
  if (!resp) return core::fail(core::wrap("CreateDataSet", resp.error()));
  transferSets_->AddDataSet(listName, members);
  return {};
}

// The result has one entry per access result, in the order of the server's answer. A failed one
// becomes an empty optional instead of being left out, so positions do not shift and one bad
// member does not fail the whole read.
core::Result<std::vector<std::optional<mms::DataValue>>> Client::ReadDataSet(const std::string& listName) {
  auto resp = mms_->ReadByVariableListName(listName, true);
  if (!resp) return core::fail(core::wrap("ReadDataSet", resp.error()));
  std::vector<std::optional<mms::DataValue>> out;
  out.reserve(resp->ListOfAccessResult.size());
  for (mms::AccessResult& r : resp->ListOfAccessResult) {
    if (r.Failure) {
      out.emplace_back();
    } else {
      out.push_back(std::move(r.Success));
    }
  }
  return out;
}

core::Result<std::vector<mms::ObjectRef>> Client::GetDataSetMembers(const std::string& listName) {
  auto resp = mms_->GetNamedVariableListAttributes(listName);
  if (!resp) return core::fail(core::wrapf(resp.error(), "GetDataSetMembers %s", listName.c_str()));
  return std::move(resp->ListOfVariable);
}

core::Status Client::DeleteDataSet(const std::string& listName) {
  // When this fails the record stays, so RestoreDataSets would define the data set again on its
  // next run.
  auto resp = mms_->DeleteNamedVariableList(listName);
  if (!resp) return core::fail(core::wrap("DeleteDataSet", resp.error()));
  // The counts are not looked at: an answer that deleted nothing still ends our record.
  transferSets_->RemoveDataSet(listName);
  return {};
}

// ---- DS transfer sets ---------------------------------------------------------------------

core::Status Client::configureComponents(const std::string& domain, const std::string& slot,
                                         const TransferSetRequest& req) {
  // The writes go out one at a time in this order and the first failure ends them. Components
  // already written keep their new values on the server; nothing is rolled back. The scope is 0
  // for an empty DSDomain and 1 for a named one.
  std::vector<std::pair<const char*, mms::DataValue>> writes = {
      {".DataSetName.Scope", mms::NewUnsignedValue(req.DSDomain.empty() ? 0 : 1)},
      {".DataSetName.DomainName", mms::NewVisibleStringValue(req.DSDomain)},
      {".DataSetName.Name", mms::NewVisibleStringValue(req.DSName)},
      {".Interval", mms::NewIntegerValue(req.Interval)},
      {".BufferTime", mms::NewIntegerValue(req.BufferTime)},
      {".IntegrityCheck", mms::NewIntegerValue(req.IntegrityPeriod)},
      {".RBE", mms::NewBooleanValue(req.RBE)},
      {".AllChangesReported", mms::NewBooleanValue(req.AllChangesReported)},
      {".DSConditionsRequested", mms::NewIntegerValue(req.Conditions.bits)},
  };
  // Written just when true, so a request without it leaves the server's .Critical as it is.
  // configureWhole differs: if the structure has that component, it writes false as well.
  if (req.Critical) writes.emplace_back(".Critical", mms::NewBooleanValue(true));
  for (const auto& [suffix, value] : writes) {
    const std::string item = slot + suffix;
    if (auto st = WriteDataValue(domain, item, value); !st) {
      return core::fail(core::wrapf(st.error(), "ConfigureDSTransferSet %s/%s.%s", domain.c_str(), slot.c_str(),
                                    item.c_str()));
    }
  }
  return {};
}

core::Status Client::ConfigureDSTransferSet(const std::string& domain, const std::string& slot,
                                            const std::string& dsDomain, const std::string& dsName,
                                            std::int64_t interval, std::int64_t bufferTime,
                                            std::int64_t integrityPeriod, bool rbe, bool allChangesReported,
                                            DSCondition conditions) {
  // Both initialisers in this method are positional and the two types differ: TransferSetRequest
  // has Critical before Conditions, ActiveTransferSet has Conditions before Critical. The false
  // here is Critical, which this call has no parameter for.
  TransferSetRequest req{domain, slot, dsDomain, dsName, interval, bufferTime, integrityPeriod,
                         rbe, allChangesReported, false, conditions};
  if (auto st = configureComponents(domain, slot, req); !st) return st;
  ActiveTransferSet cfg{domain, slot, dsDomain, dsName, interval, bufferTime, integrityPeriod,
                        rbe, allChangesReported, conditions};
  std::lock_guard lock(activeMu_);
  // Domain and slot together are the key: configuring a slot again replaces its entry, so
  // StartDSTransferSet finds at most one. The lock is taken after the writes and is not held while
  // the server answers.
  std::erase_if(configured_, [&](const ActiveTransferSet& a) { return a.Domain == domain && a.Slot == slot; });
  configured_.push_back(std::move(cfg));
  return {};
}

// ---- The life cycle -----------------------------------------------------------------------

core::Result<TransferSetName> Client::NextDSTransferSet(const std::string& domain) {
  auto v = ReadDataValue(domain, "Next_DSTransfer_Set");
  if (!v) return core::fail(core::wrapf(v.error(), "Next_DSTransfer_Set of %s", domain.c_str()));
  if (!v->has_value()) return core::fail(core::errorf("Next_DSTransfer_Set of %s: no value", domain.c_str()));
  auto name = ParseTransferSetName(**v);
  if (!name) {
    return core::fail(core::errorf("Next_DSTransfer_Set of %s: no transfer set name in %s", domain.c_str(),
                                   core::sanitize((*v)->String()).c_str()));
  }
  return *name;
}

namespace {

// A whole number as the component's type has it.
mms::DataValue numberAs(const mms::TypeSpecification* t, std::int64_t n) {
  // A negative number stays signed even where the type is unsigned, since the cast would turn -1
  // into 18446744073709551615. Without a type the number goes out signed as well.
  if (t != nullptr && t->Type == mms::DataType::Unsigned && n >= 0) return mms::NewUnsignedValue(static_cast<std::uint64_t>(n));
  return mms::NewIntegerValue(n);
}

const mms::TypeSpecification* typeOf(const mms::TypeComponent& c) { return c.Type ? &*c.Type : nullptr; }

}  // namespace

// Tries to set all parameters with one write. True means written, false tells the caller to write
// the components one by one, and an error is returned just for a lost link, where the second way
// would fail too. Nothing is changed on the server before the final write, so the early returns of
// false leave it as it was.
core::Result<bool> Client::configureWhole(const std::string& domain, const std::string& slot,
                                          const TransferSetRequest& req) {
  auto type = GetVariableType(domain, slot);
  if (!type) {
    if (type.error().is(core::ErrorKind::LinkDown)) return core::fail(type.error());
    return false;
  }
  if (!type->has_value() || (*type)->Type != mms::DataType::Structure) return false;
  const std::vector<mms::TypeComponent>& comps = (*type)->Components;
  // The present values are needed for components the request says nothing about: a write of the
  // whole structure has to carry them too, and they go back as they were read.
  auto current = ReadDataValue(domain, slot);
  if (!current) {
    if (current.error().is(core::ErrorKind::LinkDown)) return core::fail(current.error());
    return false;
  }
  if (!current->has_value() || (*current)->Type != mms::DataType::Structure) return false;
  const mms::DataValue& now = **current;

  mms::DataValue whole;
  whole.Type = mms::DataType::Structure;
  std::vector<mms::NamedDataValue> fields;
  fields.reserve(comps.size());
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const mms::TypeComponent& c = comps[i];
    std::string_view name = c.Name;
    // A type that leaves the names out has them in the usual order.
    if (name.empty() && comps.size() == std::size(kDSTransferSetComponents)) name = kDSTransferSetComponents[i];
    const mms::TypeSpecification* t = typeOf(c);
    const mms::DataValue* kept = dstsFieldByNameOrIndex(&now, name, static_cast<int>(i));
    mms::DataValue v;
    if (name == "DataSetName") {
      // {Scope, DomainName, Name}, or {DomainName, Name}, as the type says.
      const std::size_t parts = t != nullptr ? t->Components.size() : 3;
      if (t == nullptr || t->Type != mms::DataType::Structure || parts < 2 || parts > 3) return false;
      v.Type = mms::DataType::Structure;
      std::vector<mms::NamedDataValue> ds;
      // With three parts the scope is at index 0 and the two names at 1 and 2. With two parts
      // there is no scope and the names are at 0 and 1, which is what parts - 2 and parts - 1
      // give.
      if (parts == 3) {
        ds.push_back({t->Components[0].Name, numberAs(typeOf(t->Components[0]), req.DSDomain.empty() ? 0 : 1)});
      }
      ds.push_back({t->Components[parts - 2].Name, mms::NewVisibleStringValue(req.DSDomain)});
      ds.push_back({t->Components[parts - 1].Name, mms::NewVisibleStringValue(req.DSName)});
      v.StructFields = std::move(ds);
    } else if (name == "Interval") {
      v = numberAs(t, req.Interval);
    } else if (name == "BufferTime") {
      v = numberAs(t, req.BufferTime);
    } else if (name == "IntegrityCheck") {
      v = numberAs(t, req.IntegrityPeriod);
    } else if (name == "DSConditionsRequested") {
      v = t != nullptr && t->Type == mms::DataType::BitString ? DSConditionBits(req.Conditions)
                                                               : numberAs(t, req.Conditions.bits);
    } else if (name == "RBE") {
      v = mms::NewBooleanValue(req.RBE);
    } else if (name == "AllChangesReported") {
      v = mms::NewBooleanValue(req.AllChangesReported);
    } else if (name == "Critical") {
      v = mms::NewBooleanValue(req.Critical);
    } else if (kept != nullptr) {
      v = *kept;
    } else {
      return false;  // a component we neither set nor read
    }
    // The field keeps the name from the type, even an empty one; a name filled in from the usual
    // order serves just to find the value.
    fields.push_back({std::string(c.Name), std::move(v)});
  }
  whole.StructFields = std::move(fields);
  auto st = WriteDataValue(domain, slot, whole);
  if (st) return true;
  if (st.error().is(core::ErrorKind::LinkDown)) return core::fail(st.error());
  logInfof("[CLIENT] %s/%s: the whole structure was not written (%s); writing its components",
           core::sanitize(domain).c_str(), core::sanitize(slot).c_str(), st.error().c_str());
  return false;
}

// Four steps in a fixed order: get a slot, configure it, switch on its Status, record it in
// active_. A failure returns at once and leaves active_ untouched, although the server may already
// hold some of the new parameters.
core::Result<Client::Activation> Client::ActivateDSTransferSet(const TransferSetRequest& req) {
  Activation out;
  out.Domain = req.Domain;
  if (auto next = NextDSTransferSet(req.Domain); next) {
    out.Slot = next->Name;
    if (!next->Domain.empty()) out.Domain = next->Domain;
    out.Assigned = true;
  } else {
    // Without a link the fallback slot could not be configured either, so this error is passed on
    // before the slot of the request is considered.
    if (next.error().is(core::ErrorKind::LinkDown)) return core::fail(next.error());
    if (req.Slot.empty()) return core::fail(core::wrap("ActivateDSTransferSet", next.error()));
    out.Slot = req.Slot;
    out.Fallback = next.error().text();
    logInfof("[CLIENT] %s; using %s/%s", core::sanitize(out.Fallback).c_str(), core::sanitize(req.Domain).c_str(),
             core::sanitize(req.Slot).c_str());
  }
  auto whole = configureWhole(out.Domain, out.Slot, req);
  if (!whole) return core::fail(core::wrapf(whole.error(), "ActivateDSTransferSet %s/%s", out.Domain.c_str(), out.Slot.c_str()));
  out.WholeWrite = *whole;
  if (!out.WholeWrite) {
    if (auto st = configureComponents(out.Domain, out.Slot, req); !st) return core::fail(st.error());
  }
  // Comes after the parameters have been written, so that the transfer set does not start with
  // those of an earlier configuration.
  if (auto st = WriteDataValue(out.Domain, out.Slot + ".Status", mms::NewBooleanValue(true)); !st) {
    return core::fail(core::wrapf(st.error(), "StartDSTransferSet %s/%s", out.Domain.c_str(), out.Slot.c_str()));
  }
  // The true marks the entry as Activated, which makes RestoreTransferSets repeat this whole
  // sequence instead of ConfigureDSTransferSet and StartDSTransferSet.
  ActiveTransferSet a{out.Domain, out.Slot, req.DSDomain, req.DSName, req.Interval, req.BufferTime,
                      req.IntegrityPeriod, req.RBE, req.AllChangesReported, req.Conditions, req.Critical, true, 0};
  std::lock_guard lock(activeMu_);
  std::erase_if(active_, [&](const ActiveTransferSet& x) { return x.Domain == a.Domain && x.Slot == a.Slot; });
  active_.push_back(std::move(a));
  return out;
}

core::Status Client::StartDSTransferSet(const std::string& domain, const std::string& slot) {
  if (auto st = WriteDataValue(domain, slot + ".Status", mms::NewBooleanValue(true)); !st) {
    return core::fail(core::wrapf(st.error(), "StartDSTransferSet %s/%s", domain.c_str(), slot.c_str()));
  }
  std::lock_guard lock(activeMu_);
  auto same = [&](const ActiveTransferSet& a) { return a.Domain == domain && a.Slot == slot; };
  // The parameters for active_ come from an earlier ConfigureDSTransferSet. Without one the slot
  // is still started on the server, but active_ is left as it is.
  auto it = std::find_if(configured_.begin(), configured_.end(), same);
  if (it != configured_.end()) {
    std::erase_if(active_, same);
    // A copy, so configured_ keeps the parameters and the slot can be started again after
    // StopDSTransferSet.
    active_.push_back(*it);
  }
  return {};
}

core::Status Client::StopDSTransferSet(const std::string& domain, const std::string& slot) {
  if (auto st = WriteDataValue(domain, slot + ".Status", mms::NewBooleanValue(false)); !st) {
    return core::fail(core::wrapf(st.error(), "StopDSTransferSet %s/%s", domain.c_str(), slot.c_str()));
  }
  // Reached after the server accepted the stop, so a failed one leaves the entry in active_ to be
  // restored.
  std::lock_guard lock(activeMu_);
  std::erase_if(active_, [&](const ActiveTransferSet& a) { return a.Domain == domain && a.Slot == slot; });
  return {};
}

std::vector<Client::ActiveTransferSet> Client::ActiveTransferSets() const {
  std::lock_guard lock(activeMu_);
  return active_;
}

core::Status Client::RestoreDataSets() {
  for (const std::string& listName : transferSets_->DataSetNames()) {
    auto ds = transferSets_->GetDataSet(listName);
    if (!ds) continue;
    auto resp = mms_->DefineNamedVariableList(listName, ds->Items);
    if (resp) continue;
    if (resp.error().is(core::ErrorKind::LinkDown)) return core::fail(resp.error());
    // The server may still hold it (it did not restart, or keeps lists across restarts).
    auto members = GetDataSetMembers(listName);
    // Returns the refusal of the definition rather than the error of the lookup, since the refusal
    // is what went wrong first.
    if (!members) return core::fail(core::wrapf(resp.error(), "restoring data set %s", listName.c_str()));
    // Order counts in this comparison: [A, B] on the server against [B, A] in the record is a
    // mismatch. ReadDataSet returns values by position, so the order has a meaning.
    if (*members != ds->Items) {
      return core::fail(core::errorf("data set %s exists on the server with other members", listName.c_str()));
    }
  }
  return {};
}

core::Status Client::RestoreTransferSets() {
  // Walks a copy, because the calls below lock activeMu_ themselves and change active_, which
  // would invalidate a loop over the member. The first failure ends the run with that error.
  for (const ActiveTransferSet& a : ActiveTransferSets()) {
    if (a.Activated) {
      // The same life cycle: the server may hand out another slot this time; the old one is the
      // fallback.
      TransferSetRequest req{a.Domain, a.Slot, a.DSDomain, a.DSName, a.Interval, a.BufferTime,
                             a.IntegrityPeriod, a.RBE, a.AllChangesReported, a.Critical, a.Conditions};
      auto done = ActivateDSTransferSet(req);
      if (!done) return core::fail(done.error());
      if (done->Domain != a.Domain || done->Slot != a.Slot) {
        std::lock_guard lock(activeMu_);
        std::erase_if(active_, [&](const ActiveTransferSet& x) { return x.Domain == a.Domain && x.Slot == a.Slot; });
      }
      continue;
    }
    // These entries go back to the same slot. Configuring has to come first, as StartDSTransferSet
    // takes its record from configured_.
    if (auto st = ConfigureDSTransferSet(a.Domain, a.Slot, a.DSDomain, a.DSName, a.Interval, a.BufferTime,
                                         a.IntegrityPeriod, a.RBE, a.AllChangesReported, a.Conditions);
        !st) {
      return st;
    }
    if (auto st = StartDSTransferSet(a.Domain, a.Slot); !st) return st;
  }
  return {};
}

}  // namespace tase2
