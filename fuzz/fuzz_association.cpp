// deps: iso_testing iso core
// Any octets from the peer under an open association: the session prefix and the presentation
// user data are unwrapped from every reassembled unit. Nothing may crash, and what comes out
// must be a copy that outlives the receive buffer (ASan sees any view into freed memory).
//
// Input: one control octet (largest read piece minus one, low four bits), then the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "iso/association.h"
#include "iso/transport.h"
#include "input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::ByteView stream(data + 1, size - 1);

  // The unwrapping alone, on the octets as one unit.
  if (auto pdu = iso::unwrapDataTSDU(stream); pdu) {
    volatile std::uint8_t sink = 0;
    for (auto b : *pdu) sink = sink ^ b;
    (void)sink;
  }

  auto conn = iso::TConnection::NewTConnection(
      fuzzsupport::inputStream(stream, (data[0] & 0x0F) + 1), 16, 0, 0);
  iso::Association assoc(*conn);
  assoc.SetConnected(true);
  std::vector<core::Bytes> pdus;
  for (size_t i = 0; i <= stream.size(); ++i) {
    auto r = assoc.Receive();
    if (!r) break;
    pdus.push_back(std::move(*r));
  }
  conn->Close();
  size_t total = 0;
  for (const auto& p : pdus) total += p.size();
  volatile size_t keep = total;
  (void)keep;
  return 0;
}
