// Answers one decoded MMS PDU from a client: every confirmed request gets a confirmed
// response, a confirmed error or a reject, never silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/bytes.h"

#include "asn1ber/ber.h"
#include "mms/mms_types.h"
#include "sim/info_messages.h"
#include "sim/model.h"
#include "sim/transfer_sets.h"

namespace sim {

// Reject reasons (written as PDU errors).
inline constexpr int kRejectUnknownPDUType = 0;
inline constexpr int kRejectInvalidPDU = 1;

class Dispatcher {
 public:
  // Without `messages` IM_Transfer_Set reads and writes as a variable that does not exist.
  Dispatcher(Model& model, TransferSets& sets, InfoMessages* messages = nullptr)
      : model_(model), sets_(sets), messages_(messages) {}

  // The answer to a PDU, or nothing for PDUs that take none (unconfirmed PDUs and rejects
  // from the client).
  std::optional<mms::MMSPDU> Handle(const mms::MMSPDU& pdu,
                                    TransferSets::Clock::time_point now = TransferSets::Clock::now());
  // The answer to octets that did not decode as an MMS PDU.
  static mms::MMSPDU RejectUndecodable();
  // The usual read (a list of variables, no specification with the result) answered straight
  // into `os` from the values' octets, without building the response records: the octets
  // mms::EncodeMMSPDU gives for Handle's answer. False, with `os` untouched, for any other PDU.
  bool EncodeReadAnswer(const mms::MMSPDU& pdu, asn1ber::ReverseByteArrayOutputStream& os);
  // EncodeReadAnswer's answer read straight from a request's octets, without decoding them into
  // records, when they are the usual read in its usual shape: every length in one octet, an
  // invoke id of one to four octets below 2^31, and a list of named variables with nothing
  // beside them. False, with `os` untouched, for any other octets: they go the long way.
  bool EncodePlainReadAnswer(core::ByteView request, asn1ber::ReverseByteArrayOutputStream& os);

 private:
  mms::MMSPDU handleRequest(const mms::ConfirmedRequestPDU& req, TransferSets::Clock::time_point now);
  mms::AccessResult readOne(const mms::ObjectRef& name);
  // readOne's result, encoded.
  void encodeOne(const mms::ObjectRef& name, asn1ber::ReverseByteArrayOutputStream& os);
  mms::WriteResult writeOne(const mms::ObjectRef& name, const mms::DataValue& value, TransferSets::Clock::time_point now);
  // A read of a device's select variable: selects the device for this association and answers
  // its check-back ID, or the DataAccessError code of a refusal.
  std::expected<mms::DataValue, int> select(const VarRef& ref);
  // A write of a device: refused (the code) when it is tagged against it, or select-before-operate
  // and not selected by this association or its selection timed out; the selection is used up.
  std::optional<int> operate(const VarRef& ref, const Model::DeviceState& dev, const mms::ObjectRef& name,
                             const mms::DataValue& value, TransferSets::Clock::time_point now);

  // This association's selections: the device's (domain, control index) to its check-back ID
  // and the instant its selection lapses.
  struct selection {
    std::int64_t checkBack = 0;
    TransferSets::Clock::time_point lapses{};
  };
  std::map<std::pair<int, std::uint32_t>, selection> selected_;
  std::int64_t lastCheckBack_ = 0;

  Model& model_;
  TransferSets& sets_;
  InfoMessages* messages_;
  mms::ObjectRef plainName_;  // the name being answered, in storage kept from one read to the next
};

}  // namespace sim
