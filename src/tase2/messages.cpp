// Information messages: recognising them among the reports, reading header and body, and the
// value that enables or disables them.
#include "tase2/messages.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/strf.h"
#include "mms/error_text.h"
#include "tase2/dataset.h"

namespace tase2 {

namespace {

bool isBody(std::string_view item) { return item.starts_with(kInfoBuffPrefix); }

// One header component as an Integer32.
core::Result<std::int32_t> int32Of(const mms::DataValue* v, std::string_view name) {
  if (v == nullptr) return core::fail(core::strf("Info_Mess_Header has no %s", std::string(name).c_str()));
  std::optional<std::int64_t> n;
  if (v->IntVal) n = *v->IntVal;
  // The bound is tested before the cast: an unsigned value of 2^64-1 would otherwise become -1 and
  // pass the range check below. A larger value leaves n empty and so ends in the error.
  if (v->UnsignedVal && *v->UnsignedVal <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    n = static_cast<std::int64_t>(*v->UnsignedVal);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return core::fail(core::strf("Info_Mess_Header.%s is not an Integer32 (%s)", std::string(name).c_str(),
                                 core::sanitize(v->String()).c_str()));
  }
  return static_cast<std::int32_t>(*n);
}

// The value of entry i, or why there is none.
core::Result<const mms::DataValue*> valueAt(std::span<const mms::AccessResult> results, std::size_t i,
                                            std::string_view item) {
  const std::string name = core::sanitize(item);
  if (i >= results.size()) return core::fail(core::strf("%s has no result in the report", name.c_str()));
  const mms::AccessResult& r = results[i];
  if (r.Failure) {
    return core::fail(core::strf("%s: the server sent an access error: %s", name.c_str(),
                                 mms::DataAccessErrorText(r.Failure->ErrorCode).c_str()));
  }
  if (!r.Success) return core::fail(core::strf("%s has no value", name.c_str()));
  // Points into the results entry, so it is usable only while the caller's results live.
  return &*r.Success;
}

std::size_t componentCount(const mms::DataValue& v) {
  return v.StructFields.cref().empty() ? v.StructVal.cref().size() : v.StructFields.cref().size();
}

}  // namespace

// The whole list is scanned before answering true, because a Transfer_Set_Name at any position
// rules the report out, even after a message name was seen.
bool IsInfoMessageReport(std::span<const mms::VariableSpec> vars) {
  bool message = false;
  for (const mms::VariableSpec& v : vars) {
    const std::string_view item = v.Name.Item;
    if (item == "Transfer_Set_Name") return false;
    if (item == kInfoMessHeader || isBody(item)) message = true;
  }
  return message;
}

// Finds header and body by name in vars and uses the same positions in results, so the two spans
// must run in parallel. The first failing check ends the decoding with its error; no partial
// message is returned.
core::Result<InfoMessage> DecodeInfoMessage(std::span<const mms::VariableSpec> vars,
                                            std::span<const mms::AccessResult> results,
                                            std::chrono::system_clock::time_point received) {
  std::optional<std::size_t> header, body;
  std::size_t headers = 0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const std::string_view item = vars[i].Name.Item;
    if (item == kInfoMessHeader) {
      // The first header's position is kept, but all are counted so that duplicates can be refused
      // below. Of several bodies the first is used and the others are ignored.
      if (headers++ == 0) header = i;
    } else if (!body && isBody(item)) {
      body = i;
    }
  }
  if (!header) return core::fail("information message without its Info_Mess_Header");
  if (headers > 1) return core::fail(core::strf("%zu Info_Mess_Header entries in one report", headers));
  // A server that names the body otherwise still sends it beside the header, alone.
  if (!body && vars.size() == 2) body = *header == 0 ? 1 : 0;
  if (!body) return core::fail("information message without its Info_Buff body");

  auto head = valueAt(results, *header, kInfoMessHeader);
  if (!head) return core::fail(head.error());
  const mms::DataValue& h = **head;
  if (h.Type != mms::DataType::Structure) {
    return core::fail(core::strf("Info_Mess_Header is a %s, not a structure", mms::String(h.Type).c_str()));
  }
  // Checked before the lookups, so a header with surplus components is refused and not read in
  // part.
  if (const std::size_t n = componentCount(h); n != std::size(kInfoMessHeaderComponents)) {
    return core::fail(core::strf("Info_Mess_Header has %zu components, not 4", n));
  }
  InfoMessage m;
  m.Received = received;
  m.Domain = vars[*header].Domain;
  // The order must match kInfoMessHeaderComponents: k selects both the name looked up and the
  // member that receives the number.
  std::int32_t* fields[] = {&m.InfoReference, &m.LocalReference, &m.MessageId, &m.Size};
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    const std::string_view name = kInfoMessHeaderComponents[k];
    auto n = int32Of(dstsFieldByNameOrIndex(&h, name, static_cast<int>(k)), name);
    if (!n) return core::fail(n.error());
    *fields[k] = *n;
  }

  auto buf = valueAt(results, *body, vars[*body].Name.Item);
  if (!buf) return core::fail(buf.error());
  const mms::DataValue& b = **buf;
  // Only a view of the octets in results; the text is copied once Size has been checked.
  std::string_view octets;
  if (b.Type == mms::DataType::OctetString) {
    const mms::SmallBytes& o = b.OctetStringVal.cref();
    octets = std::string_view(reinterpret_cast<const char*>(o.data()), o.size());
  } else if (b.Type == mms::DataType::VisibleString) {
    octets = b.VisibleStringVal.cref();
  } else {
    return core::fail(core::strf("the message body %s is a %s, not a string",
                                 core::sanitize(vars[*body].Name.Item).c_str(), mms::String(b.Type).c_str()));
  }
  // Tested before the conversion to an unsigned size, where -1 would become a huge length.
  if (m.Size < 0) return core::fail(core::strf("Info_Mess_Header.Size is negative (%d)", m.Size));
  const auto size = static_cast<std::size_t>(m.Size);
  // Octets beyond Size are accepted only when all are NUL padding: Size 5 with "HELLO" and three
  // NULs yields "HELLO", while "HELLO!!!" is refused. The length comparison must come first, since
  // substr throws when its start lies past the end.
  if (size > octets.size() || octets.substr(size).find_first_not_of('\0') != std::string_view::npos) {
    return core::fail(core::strf("Info_Mess_Header.Size is %d, the body has %zu octets", m.Size, octets.size()));
  }
  m.Text.assign(octets.substr(0, size));
  return m;
}

// Without a structured type the value is a plain boolean. Otherwise the whole structure is rebuilt
// in the type's component order, with Status replaced and the rest copied from current. Nothing is
// returned when the type has no Status or a component to be kept is not found, so a value with
// gaps is never produced.
std::optional<mms::DataValue> IMTransferSetValue(const mms::TypeSpecification* type, const mms::DataValue* current,
                                                 bool enable) {
  if (type == nullptr || type->Type != mms::DataType::Structure) return mms::NewBooleanValue(enable);
  bool hasStatus = false;
  for (const mms::TypeComponent& c : type->Components) hasStatus = hasStatus || c.Name == "Status";
  if (!hasStatus) return std::nullopt;
  mms::DataValue whole;
  whole.Type = mms::DataType::Structure;
  std::vector<mms::NamedDataValue> fields;
  for (std::size_t i = 0; i < type->Components.size(); ++i) {
    const mms::TypeComponent& c = type->Components[i];
    // Status is set without consulting current, so it need not be present there.
    if (c.Name == "Status") {
      fields.push_back({c.Name, mms::NewBooleanValue(enable)});
      continue;
    }
    const mms::DataValue* kept = dstsFieldByNameOrIndex(current, c.Name, static_cast<int>(i));
    if (kept == nullptr) return std::nullopt;
    fields.push_back({c.Name, *kept});
  }
  whole.StructFields = std::move(fields);
  return whole;
}

}  // namespace tase2
