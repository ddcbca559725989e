// The client's record of the data sets it created, and the member look-up that finds a named
// component of a structure whether it was built with names or decoded by position.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mms/mms_types.h"
#include "tase2/types.h"

namespace tase2 {

// A data set: an MMS named variable list, named "domain/name" or by the bare name for VMD scope.
struct DataSet {
  std::string Name;
  std::vector<mms::ObjectRef> Items;  // members in order; empty, never absent
};

DataSet NewDataSet(std::string name, std::vector<mms::ObjectRef> items);

// The data sets this client created successfully and has not deleted. Discovery never reads
// it: listings always ask the server.
class TransferSetStore {
 public:
  static std::unique_ptr<TransferSetStore> NewTransferSetStore() { return std::make_unique<TransferSetStore>(); }

  // Stores a data set under its name, replacing an earlier entry, and returns the record.
  DataSet AddDataSet(const std::string& name, std::vector<mms::ObjectRef> items);
  // Forgets a data set; no effect when it is unknown.
  void RemoveDataSet(const std::string& name);

  std::optional<DataSet> GetDataSet(const std::string& name) const;
  std::vector<std::string> DataSetNames() const;  // in name order
  // False after every change, until the owner of a derived view marks it valid again.
  bool SnapshotsValid() const;
  void MarkSnapshotsValid();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, DataSet> datasets_;
  bool datasetSnapshotsValid_ = false;
};

// The member of a structure value by name or position, first rule that gives one:
// the ordered form's first component called `name`; the keyed form's entry under `name`; the
// keyed form's entry under the decimal text of `index`; the ordered form's component at
// `index`. Null when the value is null or none applies.
const mms::DataValue* dstsFieldByNameOrIndex(const mms::DataValue* value, std::string_view name, int index);

// The components of a DS transfer set's structure, in order.
inline constexpr std::string_view kDSTransferSetComponents[] = {
    "DataSetName",    "StartTime",          "Interval",  "TLE",     "BufferTime",
    "IntegrityCheck", "DSConditionsRequested", "BlockData", "Critical", "RBE",
    "AllChangesReported", "Status",         "EventCodeRequested",
};

// A transfer set's name as a server gives it, in Next_DSTransfer_Set and in a report's
// Transfer_Set_Name entry.
struct TransferSetName {
  std::string Domain;  // empty: VMD scope, or the server did not say
  std::string Name;
};
// Reads the three forms servers send: {Scope, DomainName, Name}, {DomainName, Name} and a bare
// name (VisibleString). Nothing for any other value or an empty name.
std::optional<TransferSetName> ParseTransferSetName(const mms::DataValue& v);

// DS conditions as a bit string (bit 0 interval time-out, 1 integrity time-out, 2 object change,
// 3 operator request, 4 other external event) as this client's bit set; an integer is taken as
// that bit set already. Nothing for any other value.
std::optional<DSCondition> DSConditionOf(const mms::DataValue& v);
// The same bit set as a five-bit string, as a server that types DSConditionsRequested so takes it.
mms::DataValue DSConditionBits(DSCondition c);

}  // namespace tase2
