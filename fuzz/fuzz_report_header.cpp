// deps: tase2 mms core
// Any octets as an information report, read as the client reads its header: the transfer set's
// name, time stamp, conditions and event code from whatever the server put there, and every value
// read as a transfer set's name and as DS conditions. Never a crash; a name read is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "report_input.h"
#include "tase2/client.h"
#include "tase2/dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto report = fuzzing::informationReport(data, size);
  if (!report) return 0;
  const mms::InformationReport& r = *report;
  std::string name;
  tase2::ReportHeader header;
  tase2::DecodeReportHeader(r.VariableAccessSpecification->ListOfVariable, r.ListOfAccessResult, name, header);
  for (const mms::AccessResult& a : r.ListOfAccessResult) {
    if (!a.Success) continue;
    if (auto n = tase2::ParseTransferSetName(*a.Success); n && n->Name.empty()) std::abort();
    (void)tase2::DSConditionOf(*a.Success);
  }
  return 0;
}
