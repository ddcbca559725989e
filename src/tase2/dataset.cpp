/*
 * Keeps a lock-guarded map of data sets by name, and converts between MMS values and two small
 * transfer set types: a name and a set of condition bits. Adding or removing a data set takes the
 * mutex exclusively and clears the snapshot flag under the same lock. Look-ups share the mutex and
 * return copies, so no caller holds a reference into the map. The converters keep no state:
 * ParseTransferSetName finds its components through dstsFieldByNameOrIndex, and both condition
 * functions read one table, so they agree on the bit order.
 */
#include "tase2/dataset.h"

#include <mutex>

namespace tase2 {

DataSet NewDataSet(std::string name, std::vector<mms::ObjectRef> items) {
  return DataSet{std::move(name), std::move(items)};
}

// The record is built before the lock is taken, so the lock covers just the map and the flag.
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
  // Cleared even when the name was unknown and nothing was erased.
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
    // The result points into `value`, which must outlive its use.
    if (f.Name == name) return &f.Value;
  }
  if (const mms::DataValue* v = value->StructVal.get(name)) return v;
  if (const mms::DataValue* v = value->StructVal.get(std::to_string(index))) return v;
  if (index >= 0 && static_cast<std::size_t>(index) < value->StructFields.size()) {
    return &value->StructFields[static_cast<std::size_t>(index)].Value;
  }
  return nullptr;
}

std::optional<TransferSetName> ParseTransferSetName(const mms::DataValue& v) {
  TransferSetName out;
  if (v.Type == mms::DataType::VisibleString) {
    out.Name = v.VisibleStringVal;
  } else if (v.Type == mms::DataType::Structure) {
    // By name when the components are named, else by position: three with the scope first,
    // two without it.
    const std::size_t n = v.StructFields.empty() ? v.StructVal.size() : v.StructFields.size();
    // Position of the domain: {Scope, DomainName, Name} has n = 3, so the domain is at 1 and the
    // name at 2; {DomainName, Name} has them at 0 and 1.
    const int first = n >= 3 ? 1 : 0;
    const mms::DataValue* dom = dstsFieldByNameOrIndex(&v, "DomainName", first);
    const mms::DataValue* name = dstsFieldByNameOrIndex(&v, "Name", first + 1);
    if (name == nullptr || name->Type != mms::DataType::VisibleString) return std::nullopt;
    out.Name = name->VisibleStringVal;
    if (dom != nullptr && dom->Type == mms::DataType::VisibleString) out.Domain = dom->VisibleStringVal;
    // Looked up only with three or more components: with two, position 0 holds the domain name.
    const mms::DataValue* scope = n >= 3 ? dstsFieldByNameOrIndex(&v, "Scope", 0) : nullptr;
    if (scope != nullptr && ((scope->IntVal && *scope->IntVal == 0) || (scope->UnsignedVal && *scope->UnsignedVal == 0)))
      out.Domain.clear();  // VMD scope names no domain
  } else {
    return std::nullopt;
  }
  if (out.Name.empty()) return std::nullopt;
  return out;
}

namespace {

// The bits of a DS conditions bit string, first bit first.
constexpr std::int64_t kConditionByBit[] = {DSCondition::Interval, DSCondition::Integrity, DSCondition::Change,
                                            DSCondition::Operator, DSCondition::External};

}  // namespace

std::optional<DSCondition> DSConditionOf(const mms::DataValue& v) {
  if (v.IntVal) return DSCondition(*v.IntVal);
  if (v.UnsignedVal && *v.UnsignedVal <= 0xFFFF) return DSCondition(static_cast<std::int64_t>(*v.UnsignedVal));
  if (v.Type != mms::DataType::BitString) return std::nullopt;
  const mms::SmallBytes& b = v.BitStringVal;
  // Signed, so an empty string with unused bits gives a negative count and the loop does not run.
  const long long bits = static_cast<long long>(b.size()) * 8 - v.BitStringUnused;
  std::int64_t out = 0;
  for (long long i = 0; i < bits && i < static_cast<long long>(std::size(kConditionByBit)); ++i) {
    // Bit 0 is the top bit of the first octet: 0xA0 sets bits 0 and 2, Interval and Change.
    if ((b[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8))) != 0) out |= kConditionByBit[i];
  }
  return DSCondition(out);
}

mms::DataValue DSConditionBits(DSCondition c) {
  std::uint8_t octet = 0;
  for (std::size_t i = 0; i < std::size(kConditionByBit); ++i) {
    if (c.has(kConditionByBit[i])) octet |= static_cast<std::uint8_t>(0x80 >> i);
  }
  mms::DataValue v;
  v.Type = mms::DataType::BitString;
  v.BitStringVal.assign(&octet, 1);
  // Five conditions in eight bits leave three unused; this must follow the size of
  // kConditionByBit.
  v.BitStringUnused = 3;
  return v;
}

}  // namespace tase2
