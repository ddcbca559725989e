/*
 * Turns a client's MMS PDUs into answers by looking names up in the model and passing each
 * variable to the model, the transfer sets or the information messages according to its kind.
 * There are two routes: Handle builds response records for any service, while EncodeReadAnswer and
 * EncodePlainReadAnswer write the answer to a common read straight into a reverse stream, last
 * part first. The direct routes return false before touching the stream or any state, so the
 * caller can still fall back to Handle. Reads can change state: one may assign a transfer set
 * slot, and one of a select variable records a selection in selected_, which a later write to that
 * device uses up in operate.
 */
#include "sim/dispatch.h"

#include <array>
#include <string_view>
#include <variant>

#include "asn1ber/ber_primitives.h"
#include "core/strf.h"
#include "mms/codec.h"
#include "sim/encoding.h"
#include "sim/logging.h"

namespace sim {

namespace {

mms::MMSPDU errorPDU(std::uint32_t invokeID, ServiceError e) {
  mms::ConfirmedErrorPDU p;
  p.InvokeID = invokeID;
  p.ErrorClass = e.errorClass;
  p.ErrorCode = e.errorCode;
  return p;
}

// Without an invoke id the reject names no request, as when the octets could not be decoded.
mms::MMSPDU reject(std::optional<std::uint32_t> invokeID, int reason) {
  mms::RejectPDU p;
  p.OriginalInvokeID = invokeID;
  p.RejectReason = reason;
  return p;
}

mms::AccessResult failure(int code) {
  mms::AccessResult r;
  r.Failure = mms::DataAccessError{0, code};
  return r;
}

const ServiceError kUndefined{codes::kClassDefinition, codes::kDefinitionObjectUndefined};
const ServiceError kQueryRefused{codes::kClassAccess, codes::kAccessObjectAccessDenied};  // Options::refuseQueries

// The element with identifier `tag` and a one-octet length at `at` (within `end`): its content,
// with `at` moved past it. False, `at` unmoved, for any other element.
bool shortElement(const std::uint8_t*& at, const std::uint8_t* end, std::uint8_t tag, core::ByteView& content) {
  // The first test guards the reads of at[0] and at[1]; a length octet of 0x80 or more is BER's
  // long or indefinite form and is refused. For 02 01 05, end - at is 3 and the length 1 fits the
  // 1 octet left, so the content is 05 and `at` moves by 3. With 02 02 05 the length 2 exceeds
  // that 1 and the element is refused.
  if (end - at < 2 || at[0] != tag || at[1] >= 0x80 || at[1] > end - at - 2) return false;
  content = core::ByteView(at + 2, at[1]);
  at += 2 + at[1];
  return true;
}

// As shortElement, for an element that fills `in` exactly.
bool onlyElement(core::ByteView in, std::uint8_t tag, core::ByteView& content) {
  // Works on a copy of the start, so the caller's view stays as it was. `content` may be set even
  // when trailing octets make the result false, so use it only after true.
  const std::uint8_t* at = in.data();
  return shortElement(at, in.data() + in.size(), tag, content) && at == in.data() + in.size();
}

// A view, not a copy: it is valid only as long as the request's octets are.
std::string_view text(core::ByteView c) { return {reinterpret_cast<const char*>(c.data()), c.size()}; }

// A plain named variable of a read's list (30 L A0 L, then A1 L 1A D 1A I or 80 I): its domain
// (empty for a VMD-specific name) and item, neither of them empty.
bool plainVariable(core::ByteView entry, std::string_view& domain, std::string_view& item) {
  // The entry is the content of the 30 element. For the VMD-specific name X it is A0 03 80 01 58:
  // the A0 element fills the entry, its content starts with 80, and the item is the one octet 58.
  // The emptiness test must come before name[0] is read.
  core::ByteView name;
  if (!onlyElement(entry, 0xA0, name) || name.empty()) return false;
  core::ByteView c;
  if (name[0] == 0x80) {
    if (!onlyElement(name, 0x80, c) || c.empty()) return false;
    domain = {};
    item = text(c);
    return true;
  }
  core::ByteView parts;
  if (!onlyElement(name, 0xA1, parts)) return false;
  const std::uint8_t* at = parts.data();
  const std::uint8_t* const end = at + parts.size();
  core::ByteView d, i;
  if (!shortElement(at, end, 0x1A, d) || !shortElement(at, end, 0x1A, i) || at != end || d.empty() || i.empty())
    return false;
  domain = text(d);
  item = text(i);
  return true;
}

// The answer's frame around the access results `os` holds: the read response, the invoke id,
// the confirmed response PDU.
void closeReadAnswer(asn1ber::ReverseByteArrayOutputStream& os, std::uint32_t invokeID) {
  // The stream grows towards the front, so the innermost element is closed first, and the invoke
  // id, which precedes the service in the PDU, is written after it. The id itself goes in as
  // value, length, tag: for 5 that is 05, 01, 02, which reads 02 01 05.
  closeElement(os, 0, 0xA1);  // the list of access results
  closeElement(os, 0, 0xA4);  // the read response
  const int idOctets = asn1ber::WriteIntegerOctets(os, invokeID);  // the invoke id
  os.Write(static_cast<std::uint8_t>(idOctets));
  os.Write(0x02);
  closeElement(os, 0, 0xA1);  // the confirmed response PDU
}

}  // namespace

mms::MMSPDU Dispatcher::RejectUndecodable() { return reject(std::nullopt, kRejectInvalidPDU); }

std::optional<mms::MMSPDU> Dispatcher::Handle(const mms::MMSPDU& pdu, TransferSets::Clock::time_point now) {
  // Only requests reach the model. Unconfirmed PDUs and rejects return nothing, since answering a
  // reject with another could go on without end.
  if (const auto* req = std::get_if<mms::ConfirmedRequestPDU>(&pdu)) return handleRequest(*req, now);
  if (std::holds_alternative<mms::UnconfirmedPDU>(pdu) || std::holds_alternative<mms::RejectPDU>(pdu))
    return std::nullopt;
  // A server sends responses; receiving one (or nothing at all) is a protocol error.
  std::optional<std::uint32_t> id;
  // The reject carries the invoke id of a stray response or error; for the remaining alternatives
  // it stays empty.
  if (const auto* r = std::get_if<mms::ConfirmedResponsePDU>(&pdu)) id = r->InvokeID;
  if (const auto* e = std::get_if<mms::ConfirmedErrorPDU>(&pdu)) id = e->InvokeID;
  return reject(id, kRejectInvalidPDU);
}

// Reads one variable for the record route. A failure stays within this result, so the other
// variables of the same read are still answered. encodeOne has the same cases for the direct
// routes: change both together, or the answer would depend on the route a read takes.
mms::AccessResult Dispatcher::readOne(const mms::ObjectRef& name) {
  auto ref = model_.Find(name);
  if (!ref) return failure(codes::kObjectNonExistent);
  std::optional<mms::DataValue> v;
  switch (ref->kind) {
    case VarKind::NextSlot:
      v = sets_.AssignNext(ref->domain);
      // Returned here because an empty `v` after the switch is reported as a variable that does
      // not exist.
      if (!v) return failure(codes::kObjectAccessDenied);  // no slot free
      break;
    case VarKind::Slot:
    case VarKind::SlotAttr:
      v = sets_.Read(*ref);
      break;
    case VarKind::IMTransferSet:
      // Without messages_ `v` stays empty and the variable reads as non-existent.
      if (messages_ != nullptr) v = messages_->Read(*ref);
      break;
    case VarKind::Select: {
      auto id = select(*ref);
      if (!id) return failure(id.error());
      v = std::move(*id);
      break;
    }
    default:
      v = model_.Value(*ref);
      break;
  }
  if (!v) return failure(codes::kObjectNonExistent);
  mms::AccessResult r;
  r.Success = std::move(*v);
  return r;
}

void Dispatcher::encodeOne(const mms::ObjectRef& name, asn1ber::ReverseByteArrayOutputStream& os) {
  auto ref = model_.Find(name);
  // Stays false for an unknown name and for a known one without a value, both of which end in the
  // non-existent result at the bottom.
  bool found = false;
  if (ref) {
    switch (ref->kind) {
      case VarKind::NextSlot:
        if (auto v = sets_.AssignNext(ref->domain)) {
          mms::EncodeDataValue(os, *v);
        } else {
          os.Write(core::ByteView(kAccessDeniedResult));  // no slot free
        }
        // Set after a refusal too: its octets are already in the stream, and leaving `found` false
        // would add a second result for the same variable.
        found = true;
        break;
      case VarKind::Slot:
      case VarKind::SlotAttr:
      case VarKind::IMTransferSet:
        if (auto v = ref->kind == VarKind::IMTransferSet ? (messages_ != nullptr ? messages_->Read(*ref) : std::nullopt)
                                                         : sets_.Read(*ref)) {
          mms::EncodeDataValue(os, *v);
          found = true;
        }
        break;
      case VarKind::Select:
        if (auto id = select(*ref)) {
          mms::EncodeDataValue(os, *id);
        } else {
          // A failed access result as tag 80, length 1 and the code, so code 2 gives 80 01 02. The
          // fixed length fits codes below 128 only.
          const std::uint8_t refused[] = {0x80, 0x01, static_cast<std::uint8_t>(id.error())};
          os.Write(core::ByteView(refused));
        }
        found = true;
        break;
      default:
        // EncodeValue must leave the stream as it was when it returns false, because the
        // non-existent result is then written in its place.
        found = model_.EncodeValue(*ref, os);
        break;
    }
  }
  if (!found) os.Write(core::ByteView(kNonExistentResult));
}

bool Dispatcher::EncodeReadAnswer(const mms::MMSPDU& pdu, asn1ber::ReverseByteArrayOutputStream& os) {
  const auto* req = std::get_if<mms::ConfirmedRequestPDU>(&pdu);
  // Named lists and reads that want their specification repeated need more than a list of results,
  // so they are left to Handle. These tests come before os.Clear() to keep `os` untouched on
  // false.
  if (req == nullptr || !req->Service || !req->Service->Read) return false;
  const mms::ReadRequest& r = *req->Service->Read;
  if (!r.VariableAccessSpecification || r.SpecificationWithResult || r.VariableAccessSpecification->VariableListName)
    return false;
  const auto& vars = r.VariableAccessSpecification->ListOfVariable;
  // Back to front, as the PDU encoder writes: the results, the read response, the invoke id.
  os.Clear();
  mms::ObjectRef other;
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    // When both domains agree the name is used as it is, which saves copying the item into
    // `other`.
    if (it->Name.Domain == it->Domain) {
      encodeOne(it->Name, os);
    } else {
      // Handle reads the domain the request carried beside the name.
      other.Domain = it->Domain;
      other.Item = it->Name.Item;
      encodeOne(other, os);
    }
  }
  closeReadAnswer(os, req->InvokeID);
  return true;
}

bool Dispatcher::EncodePlainReadAnswer(core::ByteView request, asn1ber::ReverseByteArrayOutputStream& os) {
  // A0 L { 02 N id, A4 L { A1 L { A0 L { the variables } } } }, every element filling what holds it.
  core::ByteView body, id, read, spec, list;
  const std::uint8_t* at = nullptr;
  if (!onlyElement(request, 0xA0, body)) return false;
  at = body.data();
  // An id with its top bit set would be negative in BER, so it is turned away, as are an empty one
  // and one too long for the 32-bit invokeID.
  if (!shortElement(at, body.data() + body.size(), 0x02, id) || id.empty() || id.size() > 4 || (id[0] & 0x80)) return false;
  if (!onlyElement(core::ByteView(at, body.data() + body.size()), 0xA4, read) || !onlyElement(read, 0xA1, spec) ||
      !onlyElement(spec, 0xA0, list))
    return false;
  std::uint32_t invokeID = 0;
  // Most significant octet first: 01 2C gives 1, then 1 * 256 + 44 = 300.
  for (std::uint8_t b : id) invokeID = invokeID << 8 | b;
  // A list in one-octet lengths holds at most 18 variables of seven octets each.
  std::array<std::pair<std::string_view, std::string_view>, 20> names;
  std::size_t count = 0;
  at = list.data();
  const std::uint8_t* const end = at + list.size();
  while (at != end) {
    core::ByteView entry;
    // The count is tested first because names[count] is used in the same condition. The whole list
    // is checked before any variable is read: encodeOne may assign a slot or select a device, and
    // falling back to the long route after that would do it twice.
    if (count == names.size() || !shortElement(at, end, 0x30, entry) ||
        !plainVariable(entry, names[count].first, names[count].second))
      return false;
    ++count;
  }
  // Back to front, as the PDU encoder writes.
  os.Clear();
  // Runs from count - 1 down to 0, so with three names k is 2, 1, 0; the test precedes the
  // decrement, so an empty list does not wrap the unsigned index.
  for (std::size_t k = count; k-- > 0;) {
    plainName_.Domain.assign(names[k].first);
    plainName_.Item.assign(names[k].second);
    encodeOne(plainName_, os);
  }
  closeReadAnswer(os, invokeID);
  return true;
}

// Writes one variable and turns the outcome into its own result, so a refused write does not stop
// the others in the request. In every case an empty `err` means the write was accepted.
mms::WriteResult Dispatcher::writeOne(const mms::ObjectRef& name, const mms::DataValue& value,
                                      TransferSets::Clock::time_point now) {
  auto ref = model_.Find(name);
  if (!ref) return mms::DataAccessError{0, codes::kObjectNonExistent};
  std::optional<int> err;
  switch (ref->kind) {
    case VarKind::Control:
      // A control with a device state goes through the selection and tag checks of operate; one
      // without is written directly.
      if (auto dev = model_.Device(*ref)) {
        err = operate(*ref, *dev, name, value, now);
      } else {
        err = model_.WriteControl(*ref, value);
      }
      break;
    case VarKind::Slot:
    case VarKind::SlotAttr:
      err = sets_.Write(*ref, value, now);
      break;
    case VarKind::IMTransferSet:
      err = messages_ != nullptr ? messages_->Write(*ref, value, now) : std::optional<int>(codes::kObjectNonExistent);
      break;
    case VarKind::ReportAck:
      err = model_.AcknowledgeReport(*ref, value);
      if (!err) logInfof("[SIM] report acknowledged in %s (%llu in all)", name.Domain.c_str(),
                         static_cast<unsigned long long>(model_.ReportAcks()));
      break;
    default:
      // Indication points, identity and header variables are read only.
      err = codes::kObjectAccessDenied;
      break;
  }
  if (err) return mms::DataAccessError{0, *err};
  // An empty value stands for success, the other alternative of the result being an error.
  return mms::DataValue{};
}

// Selecting again replaces the earlier check-back ID and starts the timeout anew, while a refused
// select also drops a selection already held. The counter starts at 0, so the first ID is 0 %
// 32767 + 1 = 1, and 32767 is followed by 1 again, never by 0.
std::expected<mms::DataValue, int> Dispatcher::select(const VarRef& ref) {
  // A negative domain marks a name outside any domain and must not be used as an index.
  const std::string domain = ref.domain < 0 ? "" : model_.DomainNames()[static_cast<std::size_t>(ref.domain)];
  const std::string device = mms::ObjectRef{domain, model_.SelectedName(ref)}.String();
  const auto key = std::make_pair(ref.domain, ref.index);
  if (model_.RefuseSelects()) {
    selected_.erase(key);
    logInfof("[SIM] select %s refused (fault refuse-select): temporarily-unavailable", device.c_str());
    return std::unexpected(codes::kTemporarilyUnavailable);
  }
  // Check-back IDs run 1..32767 on each association.
  lastCheckBack_ = lastCheckBack_ % 32767 + 1;
  const auto timeout = std::chrono::milliseconds(model_.SelectTimeoutMs());
  // The lapse time is read from the clock here, but operate compares it with the `now` its caller
  // passes, so that value has to come from the same clock.
  selected_[key] = selection{lastCheckBack_, TransferSets::Clock::now() + timeout};
  logInfof("[SIM] select %s: check-back ID %lld, selected for %lld ms", device.c_str(),
           static_cast<long long>(lastCheckBack_), static_cast<long long>(timeout.count()));
  return mms::NewIntegerValue(lastCheckBack_);
}

// Checks run in a fixed order: selection, tag, injected failure, then the write itself. The first
// that refuses decides the code, and the model is changed only when all have passed.
std::optional<int> Dispatcher::operate(const VarRef& ref, const Model::DeviceState& dev, const mms::ObjectRef& name,
                                       const mms::DataValue& value, TransferSets::Clock::time_point now) {
  const std::string what = name.String() + " = " + mms::String(&value);
  std::string idText;
  if (dev.sbo) {
    // A selection serves one operate, whatever becomes of it.
    const auto it = selected_.find(std::make_pair(ref.domain, ref.index));
    if (it == selected_.end()) {
      logInfof("[SIM] operate %s refused: not selected: object-access-denied", what.c_str());
      return codes::kObjectAccessDenied;
    }
    // Copied because erasing invalidates `it`. Erasing before the remaining checks means that an
    // operate refused for its tag or a timeout needs a new select before the next try.
    const selection sel = it->second;
    selected_.erase(it);
    idText = core::strf(" (check-back ID %lld)", static_cast<long long>(sel.checkBack));
    // The lapse instant itself is already too late: selected at 0 ms with a timeout of 1000 ms, an
    // operate at 999 ms passes and one at 1000 ms is refused.
    if (now >= sel.lapses) {
      logInfof("[SIM] operate %s%s refused: the select timed out: object-access-denied", what.c_str(), idText.c_str());
      return codes::kObjectAccessDenied;
    }
  }
  // The value may arrive as a signed, unsigned or boolean field, and 1 or true in any of them
  // counts as a close. Tag classes 1 and 3 refuse every operate; class 2 refuses only a close, and
  // only on a device with `command` set, so writing 0 there still goes through.
  const bool close = value.IntVal == 1 || value.UnsignedVal == 1u || value.BoolVal == true;
  if (dev.tagClass == 1 || dev.tagClass == 3 || (dev.tagClass == 2 && dev.command && close)) {
    logInfof("[SIM] operate %s%s refused: tagged (class %d): object-access-denied", what.c_str(), idText.c_str(),
             dev.tagClass);
    return codes::kObjectAccessDenied;
  }
  // Tested after the tag, so a tagged device still answers access denied while this fault is on.
  if (model_.FailOperates()) {
    logInfof("[SIM] operate %s%s failed (fault fail-operate): hardware-fault", what.c_str(), idText.c_str());
    return codes::kHardwareFault;
  }
  auto err = model_.WriteControl(ref, value);
  logInfof("[SIM] operate %s%s: %s", what.c_str(), idText.c_str(), err ? core::strf("refused (%d)", *err).c_str() : "done");
  return err;
}

// The services are tried in turn and the first one present is answered. An error PDU refuses the
// whole request; trouble with a single variable is reported inside a normal response.
mms::MMSPDU Dispatcher::handleRequest(const mms::ConfirmedRequestPDU& req, TransferSets::Clock::time_point now) {
  const std::uint32_t id = req.InvokeID;
  if (!req.Service) return reject(id, kRejectInvalidPDU);
  const mms::ConfirmedServiceRequest& svc = *req.Service;
  mms::ConfirmedResponsePDU resp;
  resp.InvokeID = id;
  // Refers into `resp`, so filling `out` completes the response returned below.
  auto& out = resp.Service.emplace();

  if (svc.Read) {
    const auto& r = *svc.Read;
    if (!r.VariableAccessSpecification) return errorPDU(id, {codes::kClassService, codes::kServiceOther});
    const auto& spec = *r.VariableAccessSpecification;
    mms::ReadResponse rr;
    if (spec.VariableListName) {
      // An unknown list fails the whole read, whereas an unknown member of a known list only fails
      // its own result.
      auto list = model_.GetList(*spec.VariableListName);
      if (!list) return errorPDU(id, kUndefined);
      rr.ListOfAccessResult.reserve(list->members.size());
      for (const auto& m : list->members) rr.ListOfAccessResult.push_back(readOne(m));
    } else {
      rr.ListOfAccessResult.reserve(spec.ListOfVariable.size());
      for (const auto& v : spec.ListOfVariable) rr.ListOfAccessResult.push_back(readOne(mms::ObjectRef{v.Domain, v.Name.Item}));
    }
    if (r.SpecificationWithResult) rr.VariableAccessSpecification = spec;
    out.Read = std::move(rr);
    return resp;
  }

  if (svc.Write) {
    const auto& w = *svc.Write;
    if (!w.VariableAccessSpecification) return errorPDU(id, {codes::kClassService, codes::kServiceOther});
    const auto& spec = *w.VariableAccessSpecification;
    std::vector<mms::ObjectRef> targets;
    if (spec.VariableListName) {
      auto list = model_.GetList(*spec.VariableListName);
      if (!list) return errorPDU(id, kUndefined);
      targets = std::move(list->members);
    } else {
      for (const auto& v : spec.ListOfVariable) targets.push_back(mms::ObjectRef{v.Domain, v.Name.Item});
    }
    mms::WriteResponse wr;
    // There is one result per target, in the same order. With three targets and two values the
    // third result is object-value-invalid and nothing is written for it; surplus values are
    // ignored.
    for (size_t i = 0; i < targets.size(); ++i) {
      if (i >= w.ListOfData.size()) {
        wr.Results.emplace_back(mms::DataAccessError{0, codes::kObjectValueInvalid});
        continue;
      }
      wr.Results.push_back(writeOne(targets[i], w.ListOfData[i], now));
    }
    out.Write = std::move(wr);
    return resp;
  }

  if (svc.GetNameList) {
    const auto& g = *svc.GetNameList;
    auto page = model_.ListNames(g.ObjectClass, g.ObjectScope, g.DomainName, g.ContinueAfter);
    if (!page) return errorPDU(id, page.error());
    out.GetNameList = mms::GetNameListResponse{std::move(page->names), page->moreFollows};
    return resp;
  }

  if (svc.GetVariableAccessAttributes) {
    // Asked before the lookup, so a refused name is answered with access denied whether or not the
    // model knows it.
    if (model_.QueryRefused(svc.GetVariableAccessAttributes->Name)) return errorPDU(id, kQueryRefused);
    auto ref = model_.Find(svc.GetVariableAccessAttributes->Name);
    if (!ref) return errorPDU(id, kUndefined);
    mms::GetVariableAccessAttributesResponse a;
    a.MMSDeletable = false;
    a.TypeSpecification = model_.Type(*ref);
    out.GetVariableAccessAttributes = std::move(a);
    return resp;
  }

  if (svc.DefineNamedVariableList) {
    const auto& d = *svc.DefineNamedVariableList;
    auto done = model_.DefineList(mms::ParseVariableListName(d.VariableListName), d.ListOfVariable);
    if (!done) return errorPDU(id, done.error());
    out.DefineNamedVariableList = mms::DefineNamedVariableListResponse{};
    return resp;
  }

  if (svc.GetNamedVariableListAttributes) {
    const auto name = mms::ParseVariableListName(svc.GetNamedVariableListAttributes->VariableListName);
    if (model_.QueryRefused(name)) return errorPDU(id, kQueryRefused);
    auto list = model_.GetList(name);
    if (!list) return errorPDU(id, kUndefined);
    out.GetNamedVariableListAttributes = mms::GetNamedVariableListAttributesResponse{list->deletable, std::move(list->members)};
    return resp;
  }

  if (svc.DeleteNamedVariableList) {
    const auto& d = *svc.DeleteNamedVariableList;
    // Only the deletion of named lists ("specific") is offered.
    if (d.ScopeOfDelete != 0) return errorPDU(id, {codes::kClassService, codes::kServiceOther});
    std::vector<mms::ObjectRef> names = d.ListOfVariableListName;
    // The single-name field counts only when the list is empty; when both are empty the answer
    // reports 0 matched and 0 deleted.
    if (names.empty() && !d.VariableListName.empty()) names.push_back(mms::ParseVariableListName(d.VariableListName));
    mms::DeleteNamedVariableListResponse dr;
    for (const auto& n : names) {
      auto done = model_.DeleteList(n);
      if (!done) {
        // One list asked for and not deleted: say why.
        if (names.size() == 1) return errorPDU(id, done.error());
        // An access error means the list exists but may not be deleted, so it counts as matched
        // only. Of three names, one deleted, one protected and one unknown give 2 matched and 1
        // deleted.
        if (done.error().errorClass == codes::kClassAccess) ++dr.NumberMatched;
        continue;
      }
      ++dr.NumberMatched;
      ++dr.NumberDeleted;
    }
    out.DeleteNamedVariableList = dr;
    return resp;
  }

  if (svc.Identify) {
    out.Identify = mms::IdentifyResponse{model_.Vendor(), model_.ModelName(), model_.Revision()};
    return resp;
  }

  // A service we do not offer (the decoder leaves every field empty).
  return reject(id, kRejectUnknownPDUType);
}

}  // namespace sim
