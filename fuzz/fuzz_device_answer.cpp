// deps: tase2 mms core
// Any octets as the answer to a read, every value in it read as a device's tag and as the
// check-back ID of a select. Never a crash; a tag read is written back and read the same; a
// select is only taken with an Integer or Unsigned check-back ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mms/codec.h"
#include "tase2/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pdu = mms::DecodeMMSPDU(core::ByteView(data, size));
  if (!pdu) return 0;
  const auto* resp = std::get_if<mms::ConfirmedResponsePDU>(&*pdu);
  if (resp == nullptr || !resp->Service || !resp->Service->Read) return 0;
  for (const mms::AccessResult& a : resp->Service->Read->ListOfAccessResult) {
    if (!a.Success) continue;
    const mms::DataValue& v = *a.Success;
    if (auto tag = tase2::DecodeTag(v)) {
      auto again = tase2::DecodeTag(tase2::EncodeTag(*tag));
      if (!again || again->Class != tag->Class || again->Reason != tag->Reason) std::abort();
    }
    const tase2::DeviceIO io{
        [&](const std::string&, const std::string&) -> core::Result<std::optional<mms::DataValue>> { return v; },
        [](const std::string&, const std::string&, const mms::DataValue&) -> core::Status { return {}; },
    };
    tase2::DeviceControl ctl(tase2::Device{"D", "X", tase2::DeviceKind::Command, "X_SBO", "X_TAG"}, io);
    if (ctl.Select() && v.Type != mms::DataType::Integer && v.Type != mms::DataType::Unsigned) std::abort();
    (void)ctl.Operate(mms::NewIntegerValue(1));
  }
  return 0;
}
