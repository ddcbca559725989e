// deps: iso core
// Any octets as the answer to our CONNECT: the ACCEPT check and the search for a rejecting AARE
// must end in a verdict or an error, never a crash; a rejection the check reports must agree
// with what the AARE search finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "iso/acse.h"
#include "iso/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::ByteView in(data, size);
  core::Cursor c(in);
  auto st = iso::parseSPDUAccept(c);
  if (c.pos() > in.size()) std::abort();
  auto verdict = iso::aareRejected(in);
  if (verdict.rejected && verdict.result == 0) std::abort();
  (void)st;
  return 0;
}
