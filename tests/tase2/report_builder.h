// Information reports for the tests that hand them to the client directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mms/mms_types.h"

namespace reporttest {

using Entries = std::vector<std::pair<std::string, std::optional<mms::DataValue>>>;

// One named variable per entry in `domain` ("" for VMD scope); a value, or an access failure
// (object-access-denied) for an entry without one. Only the first `results` entries get a
// result.
inline mms::InformationReport makeReport(const Entries& entries, std::size_t results = SIZE_MAX,
                                         const std::string& domain = "ICC1") {
  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  for (const auto& [item, value] : entries) {
    spec.ListOfVariable.push_back(mms::VariableSpec{{domain, item}, domain, ""});
    if (r.ListOfAccessResult.size() >= results) continue;
    mms::AccessResult a;
    if (value) {
      a.Success = *value;
    } else {
      a.Failure = mms::DataAccessError{0, 3};
    }
    r.ListOfAccessResult.push_back(std::move(a));
  }
  return r;
}

}  // namespace reporttest
