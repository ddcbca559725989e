// deps: sim tase2 mms iso core
// Any octets a client could send the simulator: as a CONNECT (decoded down to the MMS
// Initiate-Request) or as a data unit (session and presentation unwrapped, the MMS PDU decoded
// and dispatched against a small fresh model, the answer encoded). Nothing may crash, every
// confirmed request must get an answer that encodes, and a read answered straight from its
// octets must get the answer its decoded request gets.
//
// Input: one control octet (even: data unit, odd: CONNECT), then the unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "asn1ber/ber.h"
#include "iso/association.h"
#include "iso/association_server.h"
#include "mms/codec.h"
#include "sim/dispatch.h"
#include "sim/model.h"
#include "sim/options.h"
#include "sim/transfer_sets.h"

namespace {

sim::Options smallModel() {
  sim::Options o;
  o.domains = 1;
  o.pointsPerDomain = 11;
  o.transferSetsPerDomain = 1;
  o.pageSize = 4;
  o.changeRate = 0;
  o.logLevel = 0;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  core::ByteView unit(data + 1, size - 1);
  if (data[0] & 1) {
    auto req = iso::parseAssociationRequest(unit);
    if (req) (void)iso::buildAssociationResponse(*req, iso::ServerAssociationOptions{}, 0, 0);
    return 0;
  }
  auto pdu = iso::unwrapDataTSDU(unit);
  if (!pdu) return 0;
  static const sim::Options opts = smallModel();
  sim::Model model(opts);
  sim::TransferSets sets(model, opts);
  sim::Dispatcher dispatcher(model, sets);
  auto decoded = mms::DecodeMMSPDU(*pdu);
  asn1ber::ReverseByteArrayOutputStream plain(64), general(64);
  if (dispatcher.EncodePlainReadAnswer(*pdu, plain) &&
      (!decoded || !dispatcher.EncodeReadAnswer(*decoded, general) || !std::ranges::equal(plain.view(), general.view())))
    std::abort();
  std::optional<mms::MMSPDU> answer =
      decoded ? dispatcher.Handle(*decoded) : std::optional<mms::MMSPDU>(sim::Dispatcher::RejectUndecodable());
  if (decoded && std::holds_alternative<mms::ConfirmedRequestPDU>(*decoded) && !answer) std::abort();
  if (answer && !mms::EncodeMMSPDU(*answer)) std::abort();
  return 0;
}
