// deps: iso_testing iso core
// Any octets from the peer as the transport's byte stream, handed out in pieces of varying size:
// Receive must end every unit in a TSDU or an error (resynchronising past junk where it can),
// never crash, never hang, and never hand out a TSDU beyond the size limit.
//
// Input: one control octet, then the stream. Bits 0-3 of the control octet: largest read piece
// minus one; bit 4: run the CR/CC exchange first (the stream then begins with the CC); bits 5-7:
// TPDU size parameter 16 minus their value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "iso/transport.h"
#include "input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t ctl = data[0];
  core::ByteView stream(data + 1, size - 1);
  const int param = 16 - ((ctl >> 5) & 7);
  auto conn = iso::TConnection::NewTConnection(
      fuzzsupport::inputStream(stream, (ctl & 0x0F) + 1), param, 0, 0);
  if (ctl & 0x10) {
    if (!conn->StartConnection()) return 0;
  }
  // Every Receive consumes at least one octet or fails, so the stream's length bounds the loop;
  // the count is a second bound in case that ever stops holding.
  core::Bytes tsdu;
  for (size_t i = 0; i <= stream.size(); ++i) {
    tsdu.clear();
    auto r = conn->Receive(tsdu);
    if (!r) break;
    if (tsdu.size() > iso::kMaxTSDUSize) std::abort();
  }
  conn->Close();
  return 0;
}
