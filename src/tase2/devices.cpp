/*
 * Recognizes controllable devices among a server's variable names, decodes and encodes their tags,
 * and runs the select and operate sequence against them. FindDevice gathers a variable's type and
 * its companion names and passes them to RecognizeDevices; the resulting Device drives a
 * DeviceControl. That class reaches the server through the two functions of DeviceIO and shares
 * one piece of state between its steps: the check-back ID with its deadline. Select sets both,
 * GetState derives the state from them and the clock, and Operate uses the selection up. For a
 * tagged device Operate reads the tag afresh before each write, and any doubt about the tag stops
 * the write.
 */
#include "tase2/devices.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/iccp.h"
#include "tase2/logging.h"

namespace tase2 {

namespace {

constexpr std::string_view kSelectSuffix = "_SBO";
constexpr std::string_view kTagSuffix = "_TAG";

// Maps ASCII letters only, so name matching does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (upper(s[i]) != upper(prefix[i])) return false;
  return true;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && startsWithNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool namesSetpoint(std::string_view name) {
  return startsWithNoCase(name, "Setpoint_") || startsWithNoCase(name, "Parameter_");
}

// The number of bits a bit string value holds.
std::size_t bitCount(const mms::DataValue& v) {
  const std::size_t octets = v.BitStringVal.size();
  // The unused count comes with the value, so it is held to 0..7 before it is used in unsigned
  // arithmetic.
  const std::size_t unused = static_cast<std::size_t>(std::clamp(v.BitStringUnused, 0, 7));
  // An empty string gives 0 instead of wrapping; one octet with 6 unused bits gives 2.
  return octets * 8 > unused ? octets * 8 - unused : 0;
}

std::size_t structSize(const mms::DataValue& v) {
  // A structure value keeps its elements in one of two forms; the ordered one counts when it has
  // any.
  return !v.StructFields.empty() ? v.StructFields.size() : v.StructVal.size();
}

bool isText(const mms::DataValue& v) {
  return v.Type == mms::DataType::VisibleString || v.Type == mms::DataType::MmsString;
}

// A bit string of `bits` bits (at least 2) whose first two carry the class.
mms::DataValue flagsValue(TagClass c, int bits) {
  bits = std::max(bits, 2);
  // Rounds up to whole octets: 8 bits take one octet with none unused, 12 bits take two with 4
  // unused.
  const std::size_t octets = (static_cast<std::size_t>(bits) + 7) / 8;
  mms::DataValue v;
  v.Type = mms::DataType::BitString;
  auto& b = v.BitStringVal.ref();
  for (std::size_t i = 0; i < octets; ++i) b.push_back(0);
  // The class fills the two top bits of the first octet: CloseOnlyInhibit (2) becomes 0x80. The
  // minimum of two bits above guarantees that this octet exists.
  b[0] = static_cast<std::uint8_t>((static_cast<unsigned>(c) & 3u) << 6);
  v.BitStringUnused = static_cast<int>(octets * 8 - static_cast<std::size_t>(bits));
  return v;
}

std::string checkBackText(const mms::DataValue& v) { return mms::String(&v); }

}  // namespace

// ---- Recognition ---------------------------------------------------------------------------

std::string String(DeviceKind k) {
  switch (k) {
    case DeviceKind::Command: return "command";
    case DeviceKind::RealSetpoint: return "real set point";
    case DeviceKind::DiscreteSetpoint: return "discrete set point";
    case DeviceKind::Unknown: break;
  }
  return "device of unknown kind";
}

bool IsTagVariable(std::string_view name) { return endsWithNoCase(name, kTagSuffix); }

DeviceKind DeviceKindOf(std::string_view name, const mms::TypeSpecification* type) {
  if (type == nullptr) return startsWithNoCase(name, "Command_") ? DeviceKind::Command : DeviceKind::Unknown;
  switch (type->Type) {
    case mms::DataType::FloatingPoint: return DeviceKind::RealSetpoint;
    case mms::DataType::Boolean: return DeviceKind::Command;
    case mms::DataType::Integer:
    case mms::DataType::Unsigned:
      if (namesSetpoint(name)) return DeviceKind::DiscreteSetpoint;
      return startsWithNoCase(name, "Command_") ? DeviceKind::Command : DeviceKind::Unknown;
    default: return DeviceKind::Unknown;
  }
}

std::vector<Device> RecognizeDevices(std::string_view domain, std::span<const std::string> names,
                                     const TypeLookup& types) {
  // The select and tag variables by the device they belong to (the first of each counts).
  std::unordered_map<std::string_view, const std::string*> selects, tags;
  // A first pass collects the companions, so a device finds its select and tag variables wherever
  // they stand in the list. The maps point into `names`, and emplace keeps the first entry when
  // two companions claim the same device.
  for (const auto& n : names) {
    if (IsSelectVariable(n)) selects.emplace(SelectedDevice(n), &n);
    // The suffix matches in any case but the part before it is kept as spelled: "Brk_tag" belongs
    // to "Brk" and not to "BRK".
    if (IsTagVariable(n)) tags.emplace(std::string_view(n).substr(0, n.size() - kTagSuffix.size()), &n);
  }
  std::vector<Device> out;
  for (const auto& n : names) {
    if (n.empty() || IsSelectVariable(n) || IsTagVariable(n)) continue;
    const VariableClass cls = ClassifyVariable(n);
    const auto sel = selects.find(n);
    const auto tag = tags.find(n);
    const bool beside = sel != selects.end() || tag != tags.end();
    // A control point name is enough by itself; an indication name needs a companion, since
    // otherwise it may be a plain measured or status point.
    if (!(cls == ClassControl || (cls == ClassIndication && beside))) continue;
    Device d;
    d.Domain = std::string(domain);
    d.Name = n;
    // The look-up may be an empty function, which must not be called; the kind then rests on the
    // name alone.
    d.Kind = DeviceKindOf(n, types ? types(n) : nullptr);
    if (sel != selects.end()) d.SelectVar = *sel->second;
    if (tag != tags.end()) d.TagVar = *tag->second;
    out.push_back(std::move(d));
  }
  return out;
}

// ---- Tags ----------------------------------------------------------------------------------

std::string String(TagClass c) {
  switch (c) {
    case TagClass::None: return "none";
    case TagClass::OpenCloseInhibit: return "open and close inhibit";
    case TagClass::CloseOnlyInhibit: return "close only inhibit";
    case TagClass::Invalid: break;
  }
  return "invalid (class 3)";
}

std::optional<TagClass> ParseTagClass(std::string_view word) {
  if (word == "none") return TagClass::None;
  if (word == "open-close") return TagClass::OpenCloseInhibit;
  if (word == "close-only") return TagClass::CloseOnlyInhibit;
  return std::nullopt;
}

core::Result<Tag> DecodeTag(const mms::DataValue& v) {
  // A lone bit string is its own flags; a structure replaces this with its first element and takes
  // the second, if there is one, as the reason. Further elements are ignored.
  const mms::DataValue* flags = &v;
  const mms::DataValue* reason = nullptr;
  if (v.Type == mms::DataType::Structure) {
    const std::size_t n = structSize(v);
    if (n == 0) return core::fail("not a tag value: an empty structure");
    flags = structElem(v, 0);
    if (n >= 2) reason = structElem(v, 1);
  }
  if (flags == nullptr || flags->Type != mms::DataType::BitString) {
    return core::fail(core::strf("not a tag value: the flags are a %s, not a bit string",
                                 flags == nullptr ? "missing element" : mms::String(flags->Type).c_str()));
  }
  // Two bits need at least one octet, so this check also makes the access to octet 0 below valid.
  if (bitCount(*flags) < 2) return core::fail(core::strf("not a tag value: the flags hold %zu bits", bitCount(*flags)));
  Tag t;
  // The shift leaves 0 to 3, and each of these is a TagClass: 0x40 gives 1, OpenCloseInhibit, and
  // 0xC0 gives 3, Invalid. The other flag bits are dropped.
  t.Class = static_cast<TagClass>(flags->BitStringVal[0] >> 6);
  if (reason != nullptr) {
    if (!isText(*reason)) {
      return core::fail(core::strf("not a tag value: the reason is a %s, not text", mms::String(reason->Type).c_str()));
    }
    t.Reason = reason->VisibleStringVal.cref();
    // Tells an empty reason that was sent from a tag without one.
    t.HasReason = true;
  }
  return t;
}

mms::DataValue EncodeTag(const Tag& tag, const mms::TypeSpecification* type) {
  int bits = 8;
  bool withReason = true;
  if (type != nullptr && type->Type == mms::DataType::Structure && !type->Components.empty() &&
      type->Components[0].Type && type->Components[0].Type->Type == mms::DataType::BitString) {
    // A type's size may be negative, so its magnitude counts: -8 gives 8 bits. A size below 2
    // could not hold the class and leaves the default of 8.
    const int size = std::abs(type->Components[0].Type->Size);
    if (size >= 2) bits = size;
    withReason = type->Components.size() >= 2;
  }
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  v.StructVal.append(flagsValue(tag.Class, bits));
  if (withReason) v.StructVal.append(mms::NewVisibleStringValue(tag.Reason));
  return v;
}

// A value of the right type but with no content counts as no close, and so does any integer other
// than 1, such as 2.
bool IsCloseValue(const mms::DataValue& v) {
  switch (v.Type) {
    case mms::DataType::Boolean: return v.BoolVal.value_or(false);
    case mms::DataType::Integer: return v.IntVal.value_or(0) == 1;
    case mms::DataType::Unsigned: return v.UnsignedVal.value_or(0) == 1;
    default: return false;
  }
}

std::optional<std::string> TagInhibits(const Tag& tag, DeviceKind kind, const mms::DataValue& value) {
  const std::string reason = tag.Reason.empty() ? "" : core::strf(" (reason: %s)", tag.Reason.c_str());
  switch (tag.Class) {
    case TagClass::None: return std::nullopt;
    case TagClass::OpenCloseInhibit: return "tagged open and close inhibit" + reason;
    case TagClass::CloseOnlyInhibit:
      // Set points have no close, so this class lets them through. The test excludes the two set
      // point kinds instead of asking for Command, so that a device of unknown kind is still held
      // back.
      if (kind != DeviceKind::RealSetpoint && kind != DeviceKind::DiscreteSetpoint && IsCloseValue(value))
        return "tagged close only inhibit: a close is refused" + reason;
      return std::nullopt;
    case TagClass::Invalid: break;
  }
  return "tagged with the invalid class 3, whose meaning is not known" + reason;
}

// ---- Select and operate --------------------------------------------------------------------

DeviceIO ClientIO(Client& client) {
  // Both functions hold a reference to the client, which must outlive the returned DeviceIO and
  // any DeviceControl built from it.
  return DeviceIO{
      [&client](const std::string& d, const std::string& i) { return client.ReadDataValue(d, i); },
      [&client](const std::string& d, const std::string& i, const mms::DataValue& v) {
        return client.WriteDataValue(d, i, v);
      },
  };
}

DeviceControl::DeviceControl(Device device, DeviceIO io, Now now)
    : device_(std::move(device)), io_(std::move(io)), now_(std::move(now)) {}

std::string DeviceControl::name() const { return mms::ObjectRef{device_.Domain, device_.Name}.String(); }

// The state is worked out on each call, with no timer and nothing stored. The deadline has meaning
// only while a check-back ID is held. The comparison is strict: with a 30000 ms timeout a
// selection holds at 29999 ms and has lapsed at 30000 ms.
DeviceControl::State DeviceControl::GetState() const {
  if (!checkBack_) return State::Idle;
  return now_() < deadline_ ? State::Selected : State::Lapsed;
}

core::Result<Tag> DeviceControl::GetTag() {
  if (!device_.Tagged()) return core::fail(core::strf("%s has no tag variable", name().c_str()));
  auto v = io_.Read(device_.Domain, device_.TagVar);
  if (!v) return core::fail(core::wrapf(v.error(), "tag of %s", name().c_str()));
  // The read can succeed and still bring no value, so the outer result and the inner optional are
  // tested separately before the value is used.
  if (!*v) return core::fail(core::strf("tag of %s: the answer carried no value", name().c_str()));
  auto t = DecodeTag(**v);
  if (!t) return core::fail(core::wrapf(t.error(), "tag of %s", name().c_str()));
  return t;
}

core::Status DeviceControl::SetTag(const Tag& tag, const mms::TypeSpecification* type) {
  if (!device_.Tagged()) return core::fail(core::strf("%s has no tag variable", name().c_str()));
  // Goes out without regard to a selection and leaves it as it was.
  auto st = io_.Write(device_.Domain, device_.TagVar, EncodeTag(tag, type));
  if (!st) {
    logInfof("tag %s: %s (%s): failed: %s", name().c_str(), String(tag.Class).c_str(), tag.Reason.c_str(),
             st.error().c_str());
    return core::fail(core::wrapf(st.error(), "set tag of %s", name().c_str()));
  }
  logInfof("tag %s: %s (%s): done", name().c_str(), String(tag.Class).c_str(), tag.Reason.c_str());
  return {};
}

core::Status DeviceControl::CheckTag(const mms::DataValue& value) {
  if (!device_.Tagged()) return {};
  auto t = GetTag();
  // Fails closed: an unreadable or malformed tag might be an inhibit, so it counts as one.
  if (!t) return core::fail(core::wrapf(t.error(), "%s not operated: its tag is not known", name().c_str()));
  if (auto why = TagInhibits(*t, device_.Kind, value)) {
    logInfof("operate %s refused here: %s", name().c_str(), why->c_str());
    return core::fail(core::strf("%s not operated: %s", name().c_str(), why->c_str()));
  }
  return {};
}

core::Result<std::int64_t> DeviceControl::Select() {
  if (!device_.SBO()) return core::fail(core::strf("%s is operated directly: it has no select variable", name().c_str()));
  // Dropped before the read, so that a failed select leaves the device Idle and an older
  // check-back ID cannot be used after it.
  checkBack_.reset();
  auto v = io_.Read(device_.Domain, device_.SelectVar);
  // Taken right after the answer, before decoding and logging, so their time counts against the
  // selection and not in its favour.
  const auto answered = now_();
  std::optional<std::int64_t> id;
  std::string why;
  if (!v) {
    why = v.error().text();
  } else if (!*v) {
    why = "the answer carried no value";
  } else if ((*v)->Type == mms::DataType::Integer && (*v)->IntVal) {
    id = *(*v)->IntVal;
  } else if ((*v)->Type == mms::DataType::Unsigned && (*v)->UnsignedVal &&
             *(*v)->UnsignedVal <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    id = static_cast<std::int64_t>(*(*v)->UnsignedVal);
  } else {
    why = "the answer is no check-back ID: " + checkBackText(**v);
  }
  if (!id) {
    logInfof("select %s: refused: %s", name().c_str(), why.c_str());
    // A failed read passes its own error on inside the wrapper; for the other cases there is only
    // the text in `why`.
    if (!v) return core::fail(core::wrapf(v.error(), "select of %s refused", name().c_str()));
    return core::fail(core::strf("select of %s refused: %s", name().c_str(), why.c_str()));
  }
  checkBack_ = id;
  // Fixed here, so a later SetSelectTimeout takes effect from the next select and does not move
  // this deadline.
  deadline_ = answered + timeout_;
  logInfof("select %s: check-back ID %lld, operate within %lld ms", name().c_str(), static_cast<long long>(*id),
           static_cast<long long>(timeout_.count()));
  return *id;
}

// The order matters: selection, tag, selection again, then the write. Refusals before the write
// send nothing to the device, and every path out of here leaves a select-before-operate device
// Idle, so a retry must start with a new Select.
core::Status DeviceControl::Operate(const mms::DataValue& value) {
  const std::string text = mms::String(&value);
  auto refuse = [&](const std::string& why) -> core::Status {
    logInfof("operate %s = %s refused here: %s", name().c_str(), text.c_str(), why.c_str());
    return core::fail(core::strf("%s not operated: %s", name().c_str(), why.c_str()));
  };
  if (device_.SBO()) {
    // Checked before the tag is read, so a device that was not selected costs no request.
    if (GetState() == State::Idle) return refuse("it is select-before-operate and not selected: select it first");
    if (GetState() == State::Lapsed) {
      checkBack_.reset();
      return refuse(core::strf("its selection lapsed (select timeout %lld ms): select it again",
                               static_cast<long long>(timeout_.count())));
    }
  }
  if (auto st = CheckTag(value); !st) {
    // A refusal by the tag also uses up the selection: once the tag is cleared, the device has to
    // be selected again.
    checkBack_.reset();
    return st;
  }
  std::optional<std::int64_t> id;
  if (device_.SBO()) {
    // The tag's read took time too: the selection must still hold when the write goes out.
    if (GetState() != State::Selected) {
      checkBack_.reset();
      return refuse(core::strf("its selection lapsed (select timeout %lld ms): select it again",
                               static_cast<long long>(timeout_.count())));
    }
    id = checkBack_;
    // Released before the write, so a failed write cannot leave a selection behind for a second
    // operate.
    checkBack_.reset();
  }
  const std::string idText = id ? core::strf(", check-back ID %lld", static_cast<long long>(*id)) : "";
  // The check-back ID is not sent: the write carries only the value, and the ID appears just in
  // the log lines.
  auto st = io_.Write(device_.Domain, device_.Name, value);
  if (!st) {
    logInfof("operate %s = %s%s: failed: %s", name().c_str(), text.c_str(), idText.c_str(), st.error().c_str());
    return core::fail(core::wrapf(st.error(), "operate of %s", name().c_str()));
  }
  logInfof("operate %s = %s%s: done", name().c_str(), text.c_str(), idText.c_str());
  return {};
}

core::Result<Device> FindDevice(Client& client, const std::string& domain, const std::string& name) {
  const std::string ref = mms::ObjectRef{domain, name}.String();
  // A select variable must be turned away before any request is made for it, since on such a
  // device reading it is itself the select.
  if (IsSelectVariable(name) || IsTagVariable(name)) {
    return core::fail(core::strf("%s is a select or tag variable: name the device itself", ref.c_str()));
  }
  auto type = client.GetVariableType(domain, name);
  // Only a lost connection ends the search here. Any other failure leaves the type unknown, and
  // the listing can still show that the variable exists.
  if (!type && ConnectionLost(type.error())) return core::fail(type.error());
  // Points into `type`, which lives until the function returns; the look-up below hands out this
  // same pointer.
  const mms::TypeSpecification* known = type && type->has_value() ? &**type : nullptr;
  const TypeLookup lookup = [&](std::string_view n) { return n == name ? known : nullptr; };

  std::vector<std::string> names;
  auto listed = domain.empty() ? client.ListVMDVariables() : client.ListDomainVariables(domain);
  if (listed) {
    // A listing that was obtained is decisive: a name it lacks is reported as missing even if its
    // type could be read.
    if (std::find(listed->begin(), listed->end(), name) == listed->end())
      return core::fail(core::strf("no variable %s on the server", ref.c_str()));
    // Keeps the device and its companions only, so RecognizeDevices cannot return some other
    // device. The 4 is the length of "_TAG".
    for (auto& n : *listed)
      if (n == name || SelectedDevice(n) == name || (IsTagVariable(n) && n.substr(0, n.size() - 4) == name))
        names.push_back(std::move(n));
  } else {
    if (ConnectionLost(listed.error())) return core::fail(listed.error());
    // Without the listing, the variables are there when their types are.
    if (!type) return core::fail(core::wrapf(type.error(), "%s", ref.c_str()));
    names.push_back(name);
    // Without a listing the server's spelling cannot be seen, so only the upper-case suffixes are
    // tried. A companion whose type request fails is taken as absent, except when the connection
    // is lost, which would otherwise make a select-before-operate device look directly operated.
    for (std::string_view suffix : {kSelectSuffix, kTagSuffix}) {
      const std::string n = name + std::string(suffix);
      auto t = client.GetVariableType(domain, n);
      if (t) names.push_back(n);
      if (!t && ConnectionLost(t.error())) return core::fail(t.error());
    }
  }
  auto devices = RecognizeDevices(domain, names, lookup);
  // Named on its own, a variable of a type a device can have is one operated directly: a server
  // need not mark such a device by its name.
  const VariableClass cls = ClassifyVariable(name);
  // Reached by an indication name without companions. A Boolean "Breaker1" becomes a Command,
  // while an Integer one stays Unknown, which TagInhibits treats like a command.
  if (devices.empty() && known != nullptr && (cls == ClassIndication || cls == ClassControl)) {
    switch (known->Type) {
      case mms::DataType::Boolean:
      case mms::DataType::Integer:
      case mms::DataType::Unsigned:
      case mms::DataType::FloatingPoint: return Device{domain, name, DeviceKindOf(name, known), "", ""};
      default: break;
    }
  }
  if (devices.empty()) {
    return core::fail(core::strf("%s is no device: not a control point, no %s or %s beside it, and not of a "
                                 "command's or set point's type",
                                 ref.c_str(),
                                 (name + std::string(kSelectSuffix)).c_str(), (name + std::string(kTagSuffix)).c_str()));
  }
  // The list was narrowed to `name` and its companions, and companions are never returned as
  // devices, so the first entry is the one asked for.
  return devices.front();
}

}  // namespace tase2
