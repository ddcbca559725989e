// The model's variables: finding them by name, their values, types and change sequence
// numbers, writes to control points, and how the values move from tick to tick.
#include "sim/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mms/codec.h"

namespace sim {

// The empty test comes first so that the name's text is not built when nothing is refused.
bool Model::QueryRefused(const mms::ObjectRef& name) const {
  return !refuseQueries_.empty() &&
         std::find(refuseQueries_.begin(), refuseQueries_.end(), name.String()) != refuseQueries_.end();
}

// Tries the whole item name first, and only then splits it into a slot and an attribute. Nothing
// is returned for a name that matches neither way.
std::optional<VarRef> Model::Find(const mms::ObjectRef& name) const {
  // The name tables are built once and never change, so no lock is needed here.
  int d = -1;
  // Without a domain name d stays -1, which domainOf turns into the VMD. That and the check below
  // are why its result can be dereferenced untested.
  if (!name.Domain.empty()) {
    d = DomainIndex(name.Domain);
    if (d < 0) return std::nullopt;
  }
  const Domain& dom = *domainOf(d);
  if (auto it = dom.byName.find(name.Item); it != dom.byName.end())
    return VarRef{it->second.kind, d, it->second.index, {}};
  // "DSTransN.<attribute>" addresses one attribute of a slot.
  auto dot = name.Item.find('.');
  // Slot attributes are looked up only within a domain, never at VMD scope.
  if (dot == std::string::npos || d < 0) return std::nullopt;
  auto it = dom.byName.find(name.Item.substr(0, dot));
  if (it == dom.byName.end() || it->second.kind != VarKind::Slot) return std::nullopt;
  // The split is at the first dot, so the attribute may itself hold dots:
  // "DSTrans1.DataSetName.Scope" gives the slot "DSTrans1" and the attribute "DataSetName.Scope",
  // which SlotAttrType follows level by level.
  std::string attr = name.Item.substr(dot + 1);
  if (!SlotAttrType(attr)) return std::nullopt;
  return VarRef{VarKind::SlotAttr, d, it->second.index, std::move(attr)};
}

namespace {

// Setters that turn `d` into a value of one kind in place. When `d` already is of that kind
// (the previous value of the same point) only the value fields are written, so refilling a
// value allocates nothing. The results equal the values the builders (build::) make.
void clearUnless(mms::DataValue& d, mms::DataType t) {
  // A change of kind must wipe the old value fields, because readers such as WriteControl tell
  // what a value holds by which of them are set.
  if (d.Type != t) d = mms::DataValue{};
  d.Type = t;
}

void setFloat32(mms::DataValue& d, double x) {
  clearUnless(d, mms::DataType::FloatingPoint);
  // Going through float rounds the number to the 32-bit precision declared below, so 0.1 is kept
  // as about 0.100000001.
  d.FloatVal = static_cast<double>(static_cast<float>(x));
  d.FloatFormatWidth = 32;
}

void setInteger(mms::DataValue& d, std::int64_t x) {
  clearUnless(d, mms::DataType::Integer);
  d.IntVal = x;
}

void setUnsigned(mms::DataValue& d, std::uint64_t x) {
  clearUnless(d, mms::DataType::Unsigned);
  d.UnsignedVal = x;
}

// Stores one octet, of which the last `unused` bits do not count: 6 leaves just the top two bits.
void setBits(mms::DataValue& d, std::uint8_t octet, int unused = 0) {
  clearUnless(d, mms::DataType::BitString);
  d.BitStringVal.assign(&octet, 1);
  d.BitStringUnused = unused;
}

void setTimeOfDay(mms::DataValue& d, std::uint32_t ms) {
  clearUnless(d, mms::DataType::BinaryTime);
  // Splits the milliseconds into whole seconds and the rest: 12345 becomes 12 and 345.
  d.BinaryTimeVal = mms::Timestamp{ms / 1000, ms % 1000, true};
}

// Makes `d` a structure of the named fields (in the ordered form) and returns its fields.
template <std::size_t N>
mms::NamedDataValue* setStruct(mms::DataValue& d, const std::array<const char*, N>& names) {
  // A structure already in the named form keeps its fields, so their values can be refilled. One
  // held by position in StructVal is reset, so that both forms are never filled at once.
  if (d.Type != mms::DataType::Structure || !d.StructVal.empty()) d = mms::DataValue{};
  d.Type = mms::DataType::Structure;
  d.StructFields.resize(N);
  // A name is assigned only where it differs, which spares the string work on a refill.
  for (std::size_t i = 0; i < N; ++i)
    if (d.StructFields[i].Name != names[i]) d.StructFields[i].Name = names[i];
  return d.StructFields.data();
}

}  // namespace

mms::DataValue Model::pointValue(const Point& p) const {
  mms::DataValue v;
  pointValueInto(p, v);
  return v;
}

// Fills v from the point, reusing what v held before. The callers hold mu_, as the point may
// change at any tick. The order and kinds of the fields must agree with pointType, which describes
// the same shapes to clients.
void Model::pointValueInto(const Point& p, mms::DataValue& v) const {
  using N2 = std::array<const char*, 2>;
  using N3 = std::array<const char*, 3>;
  using N4 = std::array<const char*, 4>;
  const auto flags = p.flags;
  // The two state bits move to the top of the octet: state 1 becomes 0x40, 2 becomes 0x80 and 3
  // becomes 0xC0.
  const auto state = static_cast<std::uint8_t>(p.state << 6);
  switch (p.shape) {
    case Shape::Real: return setFloat32(v, p.real);
    case Shape::Discrete: return setInteger(v, p.discrete);
    // State and flags share one octet here. The mask keeps the flags out of the state bits: state
    // 2 with flags 0x05 gives 0x85.
    case Shape::StateQ: return setBits(v, static_cast<std::uint8_t>(state | (p.flags & 0x3F)));
    case Shape::RealQ: {
      auto* f = setStruct(v, N2{"Value", "Flags"});
      setFloat32(f[0].Value, p.real);
      return setBits(f[1].Value, flags);
    }
    case Shape::DiscreteQ: {
      auto* f = setStruct(v, N2{"Value", "Flags"});
      setInteger(f[0].Value, p.discrete);
      return setBits(f[1].Value, flags);
    }
    case Shape::RealQTimeTag:
    case Shape::DiscreteQTimeTag: {
      auto* f = setStruct(v, N3{"Value", "TimeStamp", "Flags"});
      if (p.shape == Shape::RealQTimeTag) {
        setFloat32(f[0].Value, p.real);
      } else {
        setInteger(f[0].Value, p.discrete);
      }
      setInteger(f[1].Value, p.timeTagMs);
      return setBits(f[2].Value, flags);
    }
    case Shape::StateQTimeTag: {
      // The state shapes put the flags before the time stamp and send it as a time of day; the
      // numeric shapes put an integer time stamp before the flags.
      auto* f = setStruct(v, N3{"State", "Flags", "TimeStamp"});
      setBits(f[0].Value, state, 6);
      setBits(f[1].Value, flags);
      return setTimeOfDay(f[2].Value, p.timeTagMs);
    }
    case Shape::RealExtended:
    case Shape::DiscreteExtended: {
      auto* f = setStruct(v, N4{"Value", "TimeStamp", "Flags", "COV"});
      if (p.shape == Shape::RealExtended) {
        setFloat32(f[0].Value, p.real);
      } else {
        setInteger(f[0].Value, p.discrete);
      }
      setInteger(f[1].Value, p.timeTagMs);
      setBits(f[2].Value, flags);
      return setUnsigned(f[3].Value, p.cov);
    }
    case Shape::StateExtended: {
      auto* f = setStruct(v, N4{"State", "Flags", "TimeStamp", "COV"});
      setBits(f[0].Value, state, 6);
      setBits(f[1].Value, flags);
      setTimeOfDay(f[2].Value, p.timeTagMs);
      return setUnsigned(f[3].Value, p.cov);
    }
  }
  // Reached only for a shape outside the cases above; it clears v so that no earlier value remains
  // in it.
  v = mms::DataValue{};
}

namespace {

// Gives the type that matches what pointValueInto writes for the same shape. A shape changed in
// one of the two must be changed in the other.
mms::TypeSpecification pointType(Shape s) {
  using namespace build;
  auto flags = [] { return Bits(8); };
  switch (s) {
    case Shape::Real: return Float32();
    case Shape::Discrete: return Int(32);
    case Shape::StateQ: return Bits(8);
    case Shape::RealQ: return Struct({{"Value", Float32()}, {"Flags", flags()}});
    case Shape::DiscreteQ: return Struct({{"Value", Int(32)}, {"Flags", flags()}});
    case Shape::RealQTimeTag: return Struct({{"Value", Float32()}, {"TimeStamp", Int(32)}, {"Flags", flags()}});
    case Shape::DiscreteQTimeTag: return Struct({{"Value", Int(32)}, {"TimeStamp", Int(32)}, {"Flags", flags()}});
    case Shape::StateQTimeTag: return Struct({{"State", Bits(2)}, {"Flags", flags()}, {"TimeStamp", BinTime()}});
    case Shape::RealExtended:
      // The 16 bits of COV fit because changePoint wraps the counter at 0xFFFF.
      return Struct({{"Value", Float32()}, {"TimeStamp", Int(32)}, {"Flags", flags()}, {"COV", Uns(16)}});
    case Shape::DiscreteExtended:
      return Struct({{"Value", Int(32)}, {"TimeStamp", Int(32)}, {"Flags", flags()}, {"COV", Uns(16)}});
    case Shape::StateExtended:
      return Struct({{"State", Bits(2)}, {"Flags", flags()}, {"TimeStamp", BinTime()}, {"COV", Uns(16)}});
  }
  return {};
}

}  // namespace

// The caller must hold mu_. Only points, controls and statics have a value here; other kinds and
// indexes out of range give nothing.
std::optional<mms::DataValue> Model::valueLocked(const VarRef& v) const {
  const Domain* dom = domainOf(v.domain);
  if (!dom) return std::nullopt;
  switch (v.kind) {
    case VarKind::Point:
      if (v.index < dom->points.size()) return pointValue(dom->points[v.index]);
      break;
    case VarKind::Control:
      if (v.index < dom->controls.size()) return dom->controls[v.index].value;
      break;
    case VarKind::Static:
      if (v.index < dom->statics.size()) return dom->statics[v.index].value;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The caller must hold mu_. Points and controls draw their numbers from one shared counter, so no
// two changes get the same number. Statics and the remaining kinds stay at 0.
std::uint64_t Model::seqLocked(const VarRef& v) const {
  const Domain* dom = domainOf(v.domain);
  if (!dom) return 0;
  if (v.kind == VarKind::Point && v.index < dom->points.size()) return dom->points[v.index].seq;
  if (v.kind == VarKind::Control && v.index < dom->controls.size()) return dom->controls[v.index].seq;
  return 0;
}

std::optional<mms::DataValue> Model::Value(const VarRef& v) const {
  std::lock_guard lock(mu_);
  return valueLocked(v);
}

std::uint64_t Model::Seq(const VarRef& v) const {
  std::lock_guard lock(mu_);
  return seqLocked(v);
}

// One lock covers the whole loop, so the numbers belong to the same moment. The space is reserved
// beforehand to keep allocation outside the lock.
void Model::Seqs(std::span<const VarRef> vars, std::vector<std::uint64_t>& seqs) const {
  seqs.clear();
  seqs.reserve(vars.size());
  std::lock_guard lock(mu_);
  for (const auto& v : vars) seqs.push_back(seqLocked(v));
}

void Model::encodeLocked(const VarRef& v, EncodedValue& e) const {
  const Domain* dom = domainOf(v.domain);
  if (v.kind == VarKind::Point && dom != nullptr && v.index < dom->points.size()) {
    // Points change all the time: their values are refilled in place.
    if (!e.value) e.value.emplace();
    pointValueInto(dom->points[v.index], *e.value);
  } else {
    e.value = valueLocked(v);
  }
  // Cleared first, so a variable without a value ends with no octets rather than those of an
  // earlier one.
  e.octets.clear();
  if (e.value) encodeToLocked(*e.value, e.octets);
}

// The scratch stream is shared by all callers and is emptied on each use, so mu_ must be held
// until its octets have been copied out.
void Model::encodeToLocked(const mms::DataValue& value, core::Bytes& out) const {
  scratch_.Clear();
  mms::EncodeDataValue(scratch_, value);
  const core::ByteView octets = scratch_.view();
  out.assign(octets.begin(), octets.end());
}

// Writes the encoded value to the stream. On false nothing has been written, so the caller can
// still put an error in its place.
bool Model::EncodeValue(const VarRef& v, asn1ber::ReverseByteArrayOutputStream& os) const {
  std::lock_guard lock(mu_);
  const Domain* dom = domainOf(v.domain);
  if (dom == nullptr) return false;
  switch (v.kind) {
    case VarKind::Point: {
      if (v.index >= dom->points.size()) return false;
      const Point& p = dom->points[v.index];
      // A value always encodes to some octets: empty ones were never filled.
      if (p.octets.empty() || p.octetsSeq != p.seq) {
        pointValueInto(p, scratchValue_);
        encodeToLocked(scratchValue_, p.octets);
        p.octetsSeq = p.seq;
      }
      os.Write(core::ByteView(p.octets));
      return true;
    }
    case VarKind::Control:
      if (v.index >= dom->controls.size()) return false;
      // Controls and statics keep no encoding and are encoded straight into the stream on each
      // call.
      mms::EncodeDataValue(os, dom->controls[v.index].value);
      return true;
    case VarKind::Static:
      if (v.index >= dom->statics.size()) return false;
      mms::EncodeDataValue(os, dom->statics[v.index].value);
      return true;
    default:
      return false;
  }
}

void Model::Snapshot(std::span<const VarRef> vars, std::vector<EncodedValue>& values,
                     std::vector<std::uint64_t>& seqs) const {
  // Resizing keeps the entries filled by an earlier call, and they are matched by position and
  // number alone. The caller must pass the same variables in the same order with the same vector:
  // two different statics both have number 0, so one would be taken for the other.
  values.resize(vars.size());
  seqs.clear();
  seqs.reserve(vars.size());
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    // A value changes only together with its sequence number (fixed ones keep 0 and their
    // value for good), so an entry filled at the same number still holds the current value.
    const std::uint64_t seq = seqLocked(vars[i]);
    EncodedValue& e = values[i];
    // The filled mark is needed besides the number, because 0 is also the valid number of a fixed
    // value.
    if (!e.filled || e.seq != seq) {
      encodeLocked(vars[i], e);
      e.seq = seq;
      e.filled = true;
    }
    seqs.push_back(seq);
  }
}

// Takes no lock, as it reads only shapes and types, which neither changePoint nor WriteControl
// alters.
mms::TypeSpecification Model::Type(const VarRef& v) const {
  const Domain* dom = domainOf(v.domain);
  switch (v.kind) {
    case VarKind::Point:
      if (dom && v.index < dom->points.size()) return pointType(dom->points[v.index].shape);
      break;
    case VarKind::Control:
      if (dom && v.index < dom->controls.size()) return dom->controls[v.index].type;
      break;
    case VarKind::Static:
      if (dom && v.index < dom->statics.size()) return dom->statics[v.index].type;
      break;
    case VarKind::Slot:
      return SlotType();
    case VarKind::SlotAttr:
      // Find has already checked the attribute, so the fallback matters only for a reference made
      // some other way.
      return SlotAttrType(v.attr).value_or(build::Bool());
    case VarKind::NextSlot:
      return TransferSetNameType();
    case VarKind::ReportAck:
      return ReportAckType();
    case VarKind::IMTransferSet:
      return build::Bool();
    case VarKind::Select:
      return build::Int(16);  // the check-back ID
  }
  return build::Bool();
}

namespace {

// A tag as a client writes it, {Flags, Reason} or the flags alone, the flags at least two bits
// long, in the model's own form; nothing for any other shape.
std::optional<mms::DataValue> tagValue(const mms::DataValue& value) {
  if (value.Type != mms::DataType::Structure) return std::nullopt;
  // The components may come by name or by position, so the count is taken from whichever form is
  // filled. If both are empty it is 0 and is refused below.
  const std::size_t n = !value.StructFields.empty() ? value.StructFields.size() : value.StructVal.size();
  const auto elem = [&](std::size_t i) -> const mms::DataValue& {
    return !value.StructFields.empty() ? value.StructFields[i].Value : value.StructVal.values()[i];
  };
  // This must come before elem, which does not check its index.
  if (n < 1 || n > 2) return std::nullopt;
  const mms::DataValue& flags = elem(0);
  // The unused bits are limited to 7, so with at least one octet the subtraction cannot go below
  // zero. One octet with 6 unused bits leaves two and passes; with 7 it leaves one and is refused.
  if (flags.Type != mms::DataType::BitString || flags.BitStringVal.empty() ||
      flags.BitStringVal.size() * 8 - static_cast<std::size_t>(std::clamp(flags.BitStringUnused, 0, 7)) < 2)
    return std::nullopt;
  std::string reason;
  if (n == 2) {
    if (elem(1).Type != mms::DataType::VisibleString || elem(1).VisibleStringVal.size() > 64) return std::nullopt;
    reason = elem(1).VisibleStringVal.cref();
  }
  // Of the flags only the class is kept.
  return build::Struct({{"Flags", build::BitsValue(static_cast<std::uint8_t>(flags.BitStringVal[0] & 0xC0))},
                        {"Reason", mms::NewVisibleStringValue(std::move(reason))}});
}

}  // namespace

// Describes the form tagValue produces; the 64 here is the same limit it puts on the reason.
mms::TypeSpecification Model::TagType() {
  return build::Struct({{"Flags", build::Bits(8)}, {"Reason", build::Text(64)}});
}

// Describes a control together with the class of its tag. Tags themselves are not devices and give
// nothing.
std::optional<Model::DeviceState> Model::Device(const VarRef& v) const {
  if (v.kind != VarKind::Control) return std::nullopt;
  std::lock_guard lock(mu_);
  const Domain* dom = domainOf(v.domain);
  if (dom == nullptr || v.index >= dom->controls.size()) return std::nullopt;
  const Control& c = dom->controls[v.index];
  if (c.isTag) return std::nullopt;
  DeviceState d{c.name, c.sbo, c.command, 0};
  // The tag is an index into the same domain's controls, and a negative one means there is none.
  // The class is the top two bits of the tag's flags: 0x80 gives 2.
  if (c.tag >= 0) {
    const mms::DataValue& t = dom->controls[static_cast<std::size_t>(c.tag)].value;
    if (!t.StructFields.empty() && !t.StructFields[0].Value.BitStringVal.empty())
      d.tagClass = t.StructFields[0].Value.BitStringVal[0] >> 6;
  }
  return d;
}

// The reference's index counts the domain's controls. An unknown domain or index gives an empty
// string.
std::string Model::SelectedName(const VarRef& select) const {
  const Domain* dom = domainOf(select.domain);
  if (dom == nullptr || select.index >= dom->controls.size()) return {};
  return dom->controls[select.index].name;  // names never change: no lock
}

// Returns nothing on success, otherwise the access error for the client. The checks come before
// the assignments, so a refused write leaves both the value and its sequence number as they were.
std::optional<int> Model::WriteControl(const VarRef& v, const mms::DataValue& value) {
  std::lock_guard lock(mu_);
  Domain* dom = domainOf(v.domain);
  if (!dom) return codes::kObjectNonExistent;
  if (v.kind != VarKind::Control) return codes::kObjectAccessDenied;
  if (v.index >= dom->controls.size()) return codes::kObjectNonExistent;
  Control& c = dom->controls[v.index];
  // Tags go their own way, since they are structures and the switch below accepts only simple
  // types.
  if (c.isTag) {
    auto tag = tagValue(value);
    if (!tag) return codes::kTypeInconsistent;
    c.value = std::move(*tag);
    c.seq = ++seqCounter_;
    return std::nullopt;
  }
  // A command takes only 0 or 1. A value with no integer in it passes here and is judged by the
  // type check below.
  if (c.command && value.IntVal && *value.IntVal != 0 && *value.IntVal != 1) return codes::kObjectValueInvalid;
  switch (c.type.Type) {
    case mms::DataType::Boolean:
      if (!value.BoolVal) return codes::kTypeInconsistent;
      c.value = mms::NewBooleanValue(*value.BoolVal);
      break;
    case mms::DataType::Integer: {
      if (!value.IntVal) return codes::kTypeInconsistent;
      // For a 16-bit type the limit is 32768, so -32768 to 32767 are accepted.
      std::int64_t lim = std::int64_t{1} << (c.type.Size - 1);
      if (*value.IntVal < -lim || *value.IntVal >= lim) return codes::kObjectValueInvalid;
      c.value = mms::NewIntegerValue(*value.IntVal);
      break;
    }
    case mms::DataType::FloatingPoint:
      if (!value.FloatVal) return codes::kTypeInconsistent;
      // Infinities and NaN have the right type but are refused as values.
      if (!std::isfinite(*value.FloatVal)) return codes::kObjectValueInvalid;
      c.value = mms::NewFloat32Value(static_cast<float>(*value.FloatVal));
      break;
    default:
      return codes::kObjectAccessDenied;
  }
  // The number moves on even if the same value is written again, so readers that compare numbers
  // see every accepted write.
  c.seq = ++seqCounter_;
  return std::nullopt;
}

// ---- dynamics --------------------------------------------------------------------------------

void Model::changePoint(Point& p, std::uint32_t ms) {
  if (p.family == 0) {
    // The step is at most 2% of the scale either way: 1 for a scale of 50. The clamp then holds
    // the value within one scale of its base, which needs a scale that is not negative.
    double step = (uniform() * 2 - 1) * p.scale * 0.02;
    p.real = std::clamp(p.real + step, p.base - p.scale, p.base + p.scale);
  } else if (p.family == 1) {
    // The draw gives -1, 0 or 1, and 0 is turned into 1, so upward steps are twice as likely as
    // downward ones. At a limit the clamp can leave the value unchanged.
    std::int64_t step = static_cast<std::int64_t>(nextRandom() % 3) - 1;
    if (step == 0) step = 1;
    p.discrete = std::clamp(p.discrete + step, p.lo, p.hi);
  } else {
    // Nine times in ten the state flips between 1 and 2; from 0 or 3 it goes to 2.
    double r = uniform();
    if (r < 0.9)
      p.state = p.state == 2 ? 1 : 2;
    else if (r < 0.97)
      p.state = 0;  // travelling
    else
      p.state = 3;  // both contacts: invalid
  }
  // Quality mostly good; now and then held, suspect or invalid, sometimes substituted.
  double q = uniform();
  // Below 0.06 the flags are replaced by 1 to 3, perhaps with the two further bits. From there up
  // to 0.6 any set flags are cleared, and above that they stay, so a bad quality can last over
  // several changes.
  if (q < 0.06) {
    p.flags = static_cast<std::uint8_t>(1 + nextRandom() % 3);
    if (uniform() < 0.3) p.flags |= 0x04;
    if (uniform() < 0.2) p.flags |= 0x08;
  } else if (p.flags != 0 && q < 0.6) {
    p.flags = 0;
  }
  // The time, the counter and the number advance even when the value came out the same. The
  // counter goes from 65535 back to 0. The new number is what makes the stored encodings out of
  // date.
  p.timeTagMs = ms;
  p.cov = (p.cov + 1) & 0xFFFF;
  p.seq = ++seqCounter_;
}

// Makes n random picks, so one point may change more than once while others do not change. With n
// at 0 or below nothing happens.
void Model::Change(int domain, int n, std::uint32_t ms) {
  std::lock_guard lock(mu_);
  Domain* dom = domainOf(domain);
  if (!dom || dom->points.empty()) return;
  for (int i = 0; i < n; ++i) changePoint(dom->points[nextRandom() % dom->points.size()], ms);
}

bool Model::ChangePoint(const mms::ObjectRef& name, std::uint32_t ms) {
  // Find runs before the lock because it needs none. The index it returns comes from the name
  // table, so it is used below without a range check.
  auto ref = Find(name);
  if (!ref || ref->kind != VarKind::Point) return false;
  std::lock_guard lock(mu_);
  changePoint(domainOf(ref->domain)->points[ref->index], ms);
  return true;
}

void Model::Tick(std::uint32_t ms) {
  std::lock_guard lock(mu_);
  for (auto& dom : domains_) {
    // A domain without points must be skipped, as the random pick takes a remainder by their
    // number. The VMD's own points are not moved by ticks.
    if (dom.points.empty()) continue;
    // What is left below one is carried to the next tick: at 0.4 a tick, the third tick reaches
    // 1.2, makes one change and keeps 0.2.
    dom.pendingChanges += changesPerTick_;
    while (dom.pendingChanges >= 1) {
      dom.pendingChanges -= 1;
      changePoint(dom.points[nextRandom() % dom.points.size()], ms);
    }
  }
}

// ---- slot types --------------------------------------------------------------------------------

mms::TypeSpecification Model::TransferSetNameType() {
  return build::Struct({{"Scope", build::Uns(8)}, {"DomainName", build::Text(32)}, {"Name", build::Text(32)}});
}

mms::TypeSpecification Model::ReportAckType() {
  return build::Struct({{"Transfer_Set_Name", TransferSetNameType()}, {"Transfer_Set_Time_Stamp", build::Int(32)}});
}

// Checks the form of an acknowledgement and counts it. The name and the time stamp are not
// compared with any report. No lock is taken, as the counter is atomic.
std::optional<int> Model::AcknowledgeReport(const VarRef& v, const mms::DataValue& value) {
  if (v.kind != VarKind::ReportAck) return codes::kObjectAccessDenied;
  // Two components, by name or position: the transfer set's name and the report's time stamp.
  const bool ordered = !value.StructFields.empty();
  const std::size_t n = ordered ? value.StructFields.size() : value.StructVal.size();
  // The count must be known to be 2 before the components are read by index.
  if (value.Type != mms::DataType::Structure || n != 2) return codes::kTypeInconsistent;
  const mms::DataValue& name = ordered ? value.StructFields[0].Value : value.StructVal.values()[0];
  const mms::DataValue& stamp = ordered ? value.StructFields[1].Value : value.StructVal.values()[1];
  // The name may be the full structure or a plain string.
  if (name.Type != mms::DataType::Structure && name.Type != mms::DataType::VisibleString)
    return codes::kTypeInconsistent;
  // The time stamp is accepted in any of these four forms, whichever the client uses.
  if (!stamp.IntVal && !stamp.UnsignedVal && !stamp.UtcTimeVal && !stamp.BinaryTimeVal) return codes::kTypeInconsistent;
  reportAcks_.fetch_add(1);
  return std::nullopt;
}

// The component names are also the attribute names that SlotAttrType looks up, so renaming one
// changes which names Find accepts.
mms::TypeSpecification Model::SlotType() {
  using namespace build;
  return Struct({{"DataSetName", TransferSetNameType()},
                 {"StartTime", Int(32)},
                 {"Interval", Int(32)},
                 {"TLE", Int(32)},
                 {"BufferTime", Int(32)},
                 {"IntegrityCheck", Int(32)},
                 {"DSConditionsRequested", Int(32)},
                 {"BlockData", Bool()},
                 {"Critical", Bool()},
                 {"RBE", Bool()},
                 {"AllChangesReported", Bool()},
                 {"Status", Bool()},
                 {"EventCodeRequested", Int(16)}});
}

std::optional<mms::TypeSpecification> Model::SlotAttrType(std::string_view attr) {
  // Built on the first call and shared afterwards. The language makes this initialization safe
  // between threads, which matters because Find gets here without a lock.
  static const mms::TypeSpecification slot = SlotType();
  const mms::TypeSpecification* t = &slot;
  // Each round takes the part before the next dot and steps into the component of that name.
  // "DataSetName.Scope" goes to the name structure, then to its 8-bit Scope.
  while (!attr.empty()) {
    auto dot = attr.find('.');
    std::string_view head = attr.substr(0, dot);
    attr = dot == std::string_view::npos ? std::string_view() : attr.substr(dot + 1);
    const mms::TypeSpecification* next = nullptr;
    for (const auto& c : t->Components)
      if (c.Name == head && c.Type) next = &*c.Type;
    // An unknown name ends the search, and so does a further part after a simple type, as in
    // "TLE.x".
    if (!next) return std::nullopt;
    t = next;
  }
  // Still at the slot means the attribute was empty; refusing it makes Find reject a name that
  // ends in its first dot.
  if (t == &slot) return std::nullopt;
  return *t;
}

}  // namespace sim
