#include "tase2/dataset.h"

#include <mutex>

namespace tase2 {

DataSet NewDataSet(std::string name, std::vector<mms::ObjectRef> items) {
  return DataSet{std::move(name), std::move(items)};
}

DataSet TransferSetStore::AddDataSet(const std::string& name, std::vector<mms::ObjectRef> items) {
  DataSet ds = NewDataSet(name, std::move(items));
  std::unique_lock lock(mu_);
  datasets_.insert_or_assign(name, ds);
  datasetSnapshotsValid_ = false;
  return ds;
}

void TransferSetStore::RemoveDataSet(const std::string& name) {
  std::unique_lock lock(mu_);
  datasets_.erase(name);
  datasetSnapshotsValid_ = false;
}

std::optional<DataSet> TransferSetStore::GetDataSet(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = datasets_.find(name);
  if (it == datasets_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TransferSetStore::DataSetNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(datasets_.size());
  for (const auto& [name, ds] : datasets_) names.push_back(name);
  return names;
}

bool TransferSetStore::SnapshotsValid() const {
  std::shared_lock lock(mu_);
  return datasetSnapshotsValid_;
}

void TransferSetStore::MarkSnapshotsValid() {
  std::unique_lock lock(mu_);
  datasetSnapshotsValid_ = true;
}

const mms::DataValue* dstsFieldByNameOrIndex(const mms::DataValue* value, std::string_view name, int index) {
  if (value == nullptr) return nullptr;
  for (const mms::NamedDataValue& f : value->StructFields) {
    if (f.Name == name) return &f.Value;
  }
  if (const mms::DataValue* v = value->StructVal.get(name)) return v;
  if (const mms::DataValue* v = value->StructVal.get(std::to_string(index))) return v;
  if (index >= 0 && static_cast<std::size_t>(index) < value->StructFields.size()) {
    return &value->StructFields[static_cast<std::size_t>(index)].Value;
  }
  return nullptr;
}

}  // namespace tase2
