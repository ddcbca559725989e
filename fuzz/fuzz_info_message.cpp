// deps: tase2 mms core
// Any octets as an information report, read as the client reads an information message: whether
// it is one, and then its header and body. Never a crash; a message read keeps to its own Size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "report_input.h"
#include "tase2/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = fuzzing::informationReport(data, size);
  if (!r) return 0;
  const auto& vars = r->VariableAccessSpecification->ListOfVariable;
  // Read whether or not it names itself a message: the decoder must hold on any report.
  (void)tase2::IsInfoMessageReport(vars);
  auto m = tase2::DecodeInfoMessage(vars, r->ListOfAccessResult, {});
  if (m && (m->Size < 0 || m->Text.size() != static_cast<std::size_t>(m->Size))) std::abort();
  return 0;
}
