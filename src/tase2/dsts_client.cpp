// Data sets, DS transfer sets, the type read and the classification of variable names.
#include <algorithm>
#include <array>
#include <utility>

#include "core/strf.h"
#include "tase2/client.h"

namespace tase2 {

// ---- Classification -----------------------------------------------------------------------

bool IsSystemVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Bilateral_Table_ID", "DSConditions_Detected", "Event_Code_Detected",
      "TSConditions_Detected", "Transfer_Set_Name", "Transfer_Set_Time_Stamp",
  };
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

VariableClass ClassifyVariable(std::string_view name) {
  if (name == "Next_DSTransfer_Set") return ClassNextTransferSet;
  if (IsSystemVariable(name)) return ClassSystem;
  if (name.find('.') != std::string_view::npos) return ClassDotted;
  if (name.starts_with("DSTrans")) return ClassTransferSet;
  if (name.starts_with("Command_") || name.starts_with("Setpoint_") || name.starts_with("Parameter_")) {
    return ClassControl;
  }
  return ClassIndication;
}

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
  auto resp = mms_->DefineNamedVariableList(listName, members);
  if (!resp) return core::fail(core::wrap("CreateDataSet", resp.error()));
  transferSets_->AddDataSet(listName, members);
  return {};
}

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
  auto resp = mms_->DeleteNamedVariableList(listName);
  if (!resp) return core::fail(core::wrap("DeleteDataSet", resp.error()));
  // The counts are not looked at: an answer that deleted nothing still ends our record.
  transferSets_->RemoveDataSet(listName);
  return {};
}

// ---- DS transfer sets ---------------------------------------------------------------------

core::Status Client::ConfigureDSTransferSet(const std::string& domain, const std::string& slot,
                                            const std::string& dsDomain, const std::string& dsName,
                                            std::int64_t interval, std::int64_t bufferTime,
                                            std::int64_t integrityPeriod, bool rbe, bool allChangesReported,
                                            DSCondition conditions) {
  const std::pair<const char*, mms::DataValue> writes[] = {
      {".DataSetName.Scope", mms::NewUnsignedValue(dsDomain.empty() ? 0 : 1)},
      {".DataSetName.DomainName", mms::NewVisibleStringValue(dsDomain)},
      {".DataSetName.Name", mms::NewVisibleStringValue(dsName)},
      {".Interval", mms::NewIntegerValue(interval)},
      {".BufferTime", mms::NewIntegerValue(bufferTime)},
      {".IntegrityCheck", mms::NewIntegerValue(integrityPeriod)},
      {".RBE", mms::NewBooleanValue(rbe)},
      {".AllChangesReported", mms::NewBooleanValue(allChangesReported)},
      {".DSConditionsRequested", mms::NewIntegerValue(conditions.bits)},
  };
  for (const auto& [suffix, value] : writes) {
    const std::string item = slot + suffix;
    if (auto st = WriteDataValue(domain, item, value); !st) {
      return core::fail(core::wrapf(st.error(), "ConfigureDSTransferSet %s/%s.%s", domain.c_str(), slot.c_str(),
                                    item.c_str()));
    }
  }
  ActiveTransferSet cfg{domain, slot, dsDomain, dsName, interval, bufferTime, integrityPeriod,
                        rbe, allChangesReported, conditions};
  std::lock_guard lock(activeMu_);
  std::erase_if(configured_, [&](const ActiveTransferSet& a) { return a.Domain == domain && a.Slot == slot; });
  configured_.push_back(std::move(cfg));
  return {};
}

core::Status Client::StartDSTransferSet(const std::string& domain, const std::string& slot) {
  if (auto st = WriteDataValue(domain, slot + ".Status", mms::NewBooleanValue(true)); !st) {
    return core::fail(core::wrapf(st.error(), "StartDSTransferSet %s/%s", domain.c_str(), slot.c_str()));
  }
  std::lock_guard lock(activeMu_);
  auto same = [&](const ActiveTransferSet& a) { return a.Domain == domain && a.Slot == slot; };
  auto it = std::find_if(configured_.begin(), configured_.end(), same);
  if (it != configured_.end()) {
    std::erase_if(active_, same);
    active_.push_back(*it);
  }
  return {};
}

core::Status Client::StopDSTransferSet(const std::string& domain, const std::string& slot) {
  if (auto st = WriteDataValue(domain, slot + ".Status", mms::NewBooleanValue(false)); !st) {
    return core::fail(core::wrapf(st.error(), "StopDSTransferSet %s/%s", domain.c_str(), slot.c_str()));
  }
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
    if (!members) return core::fail(core::wrapf(resp.error(), "restoring data set %s", listName.c_str()));
    if (*members != ds->Items) {
      return core::fail(core::errorf("data set %s exists on the server with other members", listName.c_str()));
    }
  }
  return {};
}

core::Status Client::RestoreTransferSets() {
  for (const ActiveTransferSet& a : ActiveTransferSets()) {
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
