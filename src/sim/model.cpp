#include "sim/model.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "core/strf.h"

namespace sim {

// ---- builders --------------------------------------------------------------------------------

namespace build {

mms::TypeSpecification Bool() {
  mms::TypeSpecification t;
  t.Type = mms::DataType::Boolean;
  return t;
}

mms::TypeSpecification Int(int bits) {
  mms::TypeSpecification t;
  t.Type = mms::DataType::Integer;
  t.Size = bits;
  return t;
}

mms::TypeSpecification Uns(int bits) {
  mms::TypeSpecification t;
  t.Type = mms::DataType::Unsigned;
  t.Size = bits;
  return t;
}

mms::TypeSpecification Float32() {
  mms::TypeSpecification t;
  t.Type = mms::DataType::FloatingPoint;
  t.FormatWidth = 32;
  t.ExponentWidth = 8;
  return t;
}

mms::TypeSpecification Bits(int n) {
  mms::TypeSpecification t;
  t.Type = mms::DataType::BitString;
  t.Size = n;
  return t;
}

mms::TypeSpecification Text(int n) {
  mms::TypeSpecification t;
  t.Type = mms::DataType::VisibleString;
  t.Size = n;
  return t;
}

mms::TypeSpecification BinTime() {
  mms::TypeSpecification t;
  t.Type = mms::DataType::BinaryTime;
  return t;
}

mms::TypeSpecification Struct(std::vector<std::pair<std::string, mms::TypeSpecification>> fields) {
  mms::TypeSpecification t;
  t.Type = mms::DataType::Structure;
  for (auto& [name, type] : fields) {
    mms::TypeComponent c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    t.Components.push_back(std::move(c));
  }
  return t;
}

mms::DataValue BitsValue(std::uint8_t octet, int unused) {
  mms::DataValue v;
  v.Type = mms::DataType::BitString;
  v.BitStringVal = mms::SmallBytes{octet};
  v.BitStringUnused = unused;
  return v;
}

mms::DataValue Struct(std::vector<std::pair<std::string, mms::DataValue>> fields) {
  mms::DataValue v;
  v.Type = mms::DataType::Structure;
  v.StructFields.reserve(fields.size());
  for (auto& [name, value] : fields) v.StructFields.push_back(mms::NamedDataValue{std::move(name), std::move(value)});
  return v;
}

mms::DataValue TimeOfDay(std::uint32_t ms) {
  mms::DataValue v;
  v.Type = mms::DataType::BinaryTime;
  v.BinaryTimeVal = mms::Timestamp{ms / 1000, ms % 1000, true};
  return v;
}

}  // namespace build

std::uint32_t MsSinceMidnight() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<std::uint32_t>(ms % 86400000);
}

std::string_view ShapeName(Shape s) {
  switch (s) {
    case Shape::Real: return "Real";
    case Shape::Discrete: return "Discrete";
    case Shape::StateQ: return "StateQ";
    case Shape::RealQ: return "RealQ";
    case Shape::DiscreteQ: return "DiscreteQ";
    case Shape::RealQTimeTag: return "RealQTimeTag";
    case Shape::DiscreteQTimeTag: return "DiscreteQTimeTag";
    case Shape::StateQTimeTag: return "StateQTimeTag";
    case Shape::RealExtended: return "RealExtended";
    case Shape::DiscreteExtended: return "DiscreteExtended";
    case Shape::StateExtended: return "StateExtended";
  }
  return "Unknown";
}

namespace {

int familyOf(Shape s) {
  switch (s) {
    case Shape::Real:
    case Shape::RealQ:
    case Shape::RealQTimeTag:
    case Shape::RealExtended:
      return 0;
    case Shape::Discrete:
    case Shape::DiscreteQ:
    case Shape::DiscreteQTimeTag:
    case Shape::DiscreteExtended:
      return 1;
    default:
      return 2;
  }
}

struct Quantity {
  const char* name;
  double base, scale;  // real: centre and half range; discrete: lo and hi
};
constexpr Quantity kRealQuantities[] = {
    {"MW", 0, 400}, {"MVAr", 0, 150}, {"kV", 345, 15}, {"Hz", 50, 0.2}, {"Amps", 800, 400},
};
constexpr Quantity kDiscreteQuantities[] = {
    {"TapPos", -16, 16}, {"Count", 0, 100000}, {"Level", 0, 10}, {"Mode", 0, 5},
};
constexpr const char* kStateQuantities[] = {"Breaker", "Switch", "Isolator", "Alarm"};
constexpr const char* kStations[] = {"Alder",   "Birch",   "Cedar",   "Dunmore", "Elmhurst",
                                     "Fairview", "Granite", "Harbor", "Ironwood", "Juniper"};

int digits(long n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Texts that try to take over a terminal or forge a log line.
const std::string kEsc = "\x1b";
std::string hostileText(int i) {
  switch (i % 6) {
    case 0: return kEsc + "[2J" + kEsc + "[H" + kEsc + "[31mSCREEN CLEARED" + kEsc + "[0m";
    case 1: return kEsc + "]0;window title taken" + "\x07" + "\x07\x07" "bell";
    case 2: return "line\r\n2025/01/01 00:00:00 [CLIENT] forged log line";
    case 3: return "c1 \xc2\x9b" "2J csi";
    case 4: return "raw \x9b" "31m \xff\xfe invalid utf-8";
    default: return "back\x08\x08\x08space" + kEsc + "[5m blink" + kEsc + "[?1049l";
  }
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Model::Model(const Options& opts)
    : refuseListings_(opts.refuseListings),
      pageSize_(std::max(1, opts.pageSize)),
      slotCount_(std::max(0, opts.transferSetsPerDomain)),
      changesPerTick_(std::max(0.0, opts.changeRate) * std::max(1, opts.tickMs) / 1000.0),
      rng_(opts.seed ^ 0x9E3779B97F4A7C15ull) {
  buildVMD(opts);
  int n = std::max(0, opts.domains);
  domains_.resize(static_cast<size_t>(n) + (opts.hostile ? 1 : 0));
  for (int d = 0; d < static_cast<int>(domains_.size()); ++d) buildDomain(d, opts);
  for (const auto& dom : domains_) domainNames_.push_back(dom.name);
  sortedDomainNames_ = domainNames_;
  std::sort(sortedDomainNames_.begin(), sortedDomainNames_.end());
}

std::uint64_t Model::nextRandom() {
  // splitmix64: small, fast and the same on every platform.
  std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Model::uniform() { return static_cast<double>(nextRandom() >> 11) * 0x1.0p-53; }

void Model::buildVMD(const Options& opts) {
  std::string vendor = "Trelvik Project", model = "trelvik-sim TASE.2 simulator", revision = "1.0";
  if (opts.hostile) {
    vendor = "Evil" + kEsc + "[2J" + kEsc + "[H Vendor" + kEsc + "]0;pwned\x07";
    model = "Model\r\n2025/01/01 00:00:00 [CLIENT] forged" + std::string(3000, 'M');
    revision = "\x1b[31m\x9b" "6n";
  }
  vendor_ = vendor;
  modelName_ = model;
  revision_ = revision;
  if (opts.identityVariables) {
    addStatic(vmd_, "VendorName", build::Text(0), mms::NewVisibleStringValue(vendor));
    addStatic(vmd_, "ModelName", build::Text(0), mms::NewVisibleStringValue(model));
    addStatic(vmd_, "Revision", build::Text(0), mms::NewVisibleStringValue(revision));
  }
  addStatic(vmd_, "Bilateral_Table_Count", build::Int(16), mms::NewIntegerValue(opts.domains));
  addStatic(vmd_, "TASE2_Version", build::Struct({{"MajorVersionNumber", build::Int(16)}, {"MinorVersionNumber", build::Int(16)}}),
            build::Struct({{"MajorVersionNumber", mms::NewIntegerValue(2000)}, {"MinorVersionNumber", mms::NewIntegerValue(8)}}));
  // Blocks 1, 2 and 5 (basic services, extended conditions, device control).
  mms::DataValue features;
  features.Type = mms::DataType::BitString;
  features.BitStringVal = mms::SmallBytes{0xC8, 0x00};
  features.BitStringUnused = 4;
  addStatic(vmd_, "Supported_Features", build::Bits(12), features);
  finish(vmd_);
  if (opts.identityVariables) {
    lists_[{"", "Identity"}] = NamedList{{{"", "VendorName"}, {"", "ModelName"}, {"", "Revision"}}, false};
  }
}

void Model::buildDomain(int d, const Options& opts) {
  Domain& dom = domains_[static_cast<size_t>(d)];
  bool hostileDomain = opts.hostile && d == static_cast<int>(domains_.size()) - 1;
  dom.name = hostileDomain ? "ICC" + kEsc + "[31mRED" + kEsc + "[0m" : core::strf("ICC%d", d + 1);

  int n = std::clamp(opts.pointsPerDomain, 0, 1000000);
  int width = digits(n);
  dom.points.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto shape = static_cast<Shape>(i % kShapeCount);
    int round = i / kShapeCount;
    const char* station = kStations[static_cast<size_t>(round) % std::size(kStations)];
    const char* quantity;
    switch (familyOf(shape)) {
      case 0: quantity = kRealQuantities[static_cast<size_t>(round) % std::size(kRealQuantities)].name; break;
      case 1: quantity = kDiscreteQuantities[static_cast<size_t>(round) % std::size(kDiscreteQuantities)].name; break;
      default: quantity = kStateQuantities[static_cast<size_t>(round) % std::size(kStateQuantities)]; break;
    }
    addPoint(dom, core::strf("%s_%s_%0*d", station, quantity, width, i + 1), shape);
  }

  addControl(dom, "Command_Breaker_01", build::Bool(), mms::NewBooleanValue(false));
  addControl(dom, "Command_Breaker_02", build::Bool(), mms::NewBooleanValue(true));
  addControl(dom, "Command_TapChanger", build::Int(16), mms::NewIntegerValue(0));
  addControl(dom, "Setpoint_AGC_MW", build::Float32(), mms::NewFloat32Value(250.0f));
  addControl(dom, "Setpoint_Voltage_kV", build::Float32(), mms::NewFloat32Value(345.0f));
  addControl(dom, "Parameter_Deadband", build::Int(16), mms::NewIntegerValue(5));
  addControl(dom, "Parameter_RampRate", build::Float32(), mms::NewFloat32Value(10.0f));

  addStatic(dom, std::string(kBilateralTableID), build::Text(32),
            mms::NewVisibleStringValue(core::strf("BLT_%s_2024_01", hostileDomain ? "RED" : dom.name.c_str())));
  addStatic(dom, std::string(kHeaderTransferSetName), TransferSetNameType(),
            build::Struct({{"Scope", mms::NewUnsignedValue(1)},
                           {"DomainName", mms::NewVisibleStringValue(dom.name)},
                           {"Name", mms::NewVisibleStringValue("")}}));
  addStatic(dom, std::string(kHeaderTimeStamp), build::Int(32), mms::NewIntegerValue(0));
  addStatic(dom, std::string(kHeaderConditions), build::Bits(5), build::BitsValue(0, 3));
  addStatic(dom, std::string(kHeaderEventCode), build::Int(16), mms::NewIntegerValue(0));

  if (opts.hostile) {
    for (int i = 0; i < 6; ++i)
      addStatic(dom, core::strf("Hostile_%d_", i) + hostileText(i), build::Text(0), mms::NewVisibleStringValue(hostileText(i + 1)));
    addStatic(dom, "Long_" + std::string(4000, 'L'), build::Text(0), mms::NewVisibleStringValue(std::string(5000, 'v')));
    std::string huge;
    for (int i = 0; huge.size() < 100000; ++i) huge += hostileText(i) + core::strf(" %06d ", i);
    addStatic(dom, "Huge_String", build::Text(0), mms::NewVisibleStringValue(huge));
    addPoint(dom, "Evil" + kEsc + "[5m" + kEsc + "[7mBlink_MW", Shape::RealQ);
  }

  for (int s = 1; s <= slotCount_; ++s)
    dom.byName.emplace(core::strf("%s%d", kSlotPrefix.data(), s), Entry{VarKind::Slot, static_cast<std::uint32_t>(s - 1)});
  if (slotCount_ > 0) dom.byName.emplace(std::string(kNextTransferSet), Entry{VarKind::NextSlot, 0});
  finish(dom);

  // Predefined data sets: the first analogs and the first states.
  NamedList analogs{{}, false}, states{{}, false};
  for (const auto& p : dom.points) {
    if (p.family == 0 && analogs.members.size() < 10) analogs.members.push_back({dom.name, p.name});
    if (p.family == 2 && states.members.size() < 10) states.members.push_back({dom.name, p.name});
  }
  if (!analogs.members.empty()) lists_[{dom.name, "DS_Analogs"}] = std::move(analogs);
  if (!states.members.empty()) lists_[{dom.name, "DS_Status"}] = std::move(states);
  if (opts.hostile && dom.points.size() >= 2)
    lists_[{dom.name, "DS_" + kEsc + "[7mInverse" + kEsc + "[0m"}] =
        NamedList{{{dom.name, dom.points[0].name}, {dom.name, dom.points[1].name}}, true};
}

void Model::addPoint(Domain& dom, std::string name, Shape shape) {
  Point p;
  p.name = std::move(name);
  p.shape = shape;
  p.family = static_cast<std::uint8_t>(familyOf(shape));
  size_t round = dom.points.size() / kShapeCount;
  if (p.family == 0) {
    const auto& q = kRealQuantities[round % std::size(kRealQuantities)];
    p.base = q.base;
    p.scale = q.scale;
    p.real = q.base + (uniform() * 2 - 1) * q.scale * 0.5;
  } else if (p.family == 1) {
    const auto& q = kDiscreteQuantities[round % std::size(kDiscreteQuantities)];
    p.lo = static_cast<std::int64_t>(q.base);
    p.hi = static_cast<std::int64_t>(q.scale);
    p.discrete = p.lo + static_cast<std::int64_t>(nextRandom() % static_cast<std::uint64_t>(p.hi - p.lo + 1));
  } else {
    p.state = (nextRandom() & 1) ? 2 : 1;
  }
  p.timeTagMs = static_cast<std::uint32_t>(nextRandom() % 86400000);
  p.cov = nextRandom() % 100;
  dom.byName.emplace(p.name, Entry{VarKind::Point, static_cast<std::uint32_t>(dom.points.size())});
  dom.points.push_back(std::move(p));
}

void Model::addControl(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v) {
  dom.byName.emplace(name, Entry{VarKind::Control, static_cast<std::uint32_t>(dom.controls.size())});
  dom.controls.push_back(Control{std::move(name), std::move(type), std::move(v), 0});
}

void Model::addStatic(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v) {
  dom.byName.emplace(name, Entry{VarKind::Static, static_cast<std::uint32_t>(dom.statics.size())});
  dom.statics.push_back(Static{std::move(name), std::move(type), std::move(v)});
}

void Model::finish(Domain& dom) {
  dom.sortedNames.clear();
  dom.sortedNames.reserve(dom.byName.size());
  for (const auto& [name, e] : dom.byName) dom.sortedNames.push_back(name);
  std::sort(dom.sortedNames.begin(), dom.sortedNames.end());
}

// ---- names -----------------------------------------------------------------------------------

int Model::DomainIndex(std::string_view name) const {
  for (size_t i = 0; i < domainNames_.size(); ++i)
    if (domainNames_[i] == name) return static_cast<int>(i);
  return -1;
}

const Model::Domain* Model::domainOf(int d) const {
  if (d < 0) return &vmd_;
  if (d >= static_cast<int>(domains_.size())) return nullptr;
  return &domains_[static_cast<size_t>(d)];
}

Model::Domain* Model::domainOf(int d) { return const_cast<Domain*>(static_cast<const Model*>(this)->domainOf(d)); }

ServiceResult<NamePage> Model::ListNames(int objectClass, int scope, std::string_view domain,
                                         std::string_view continueAfter) const {
  if (objectClass != 9 && (scope == 0 || scope == 1)) {
    const std::string_view key = scope == 0 ? std::string_view("vmd") : domain;
    if (std::find(refuseListings_.begin(), refuseListings_.end(), key) != refuseListings_.end()) {
      return std::unexpected(ServiceError{codes::kClassAccess, codes::kAccessObjectAccessUnsupported});
    }
  }
  std::lock_guard lock(mu_);
  const std::vector<std::string>* all = nullptr;
  std::vector<std::string> lists;
  if (objectClass == 9) {
    if (scope == 0) all = &sortedDomainNames_;
  } else if (objectClass == 0) {
    if (scope == 0) {
      all = &vmd_.sortedNames;
    } else if (scope == 1) {
      int d = DomainIndex(domain);
      if (d < 0) return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
      all = &domains_[static_cast<size_t>(d)].sortedNames;
    }
  } else if (objectClass == 2) {
    if (scope == 1 && DomainIndex(domain) < 0)
      return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
    if (scope == 0 || scope == 1) {
      std::string key = scope == 0 ? std::string() : std::string(domain);
      for (auto it = lists_.lower_bound({key, ""}); it != lists_.end() && it->first.first == key; ++it)
        lists.push_back(it->first.second);
      all = &lists;
    }
  }
  NamePage page;
  if (!all) return page;
  auto it = all->begin();
  if (!continueAfter.empty())
    it = std::upper_bound(all->begin(), all->end(), continueAfter, [](std::string_view a, const std::string& b) { return a < b; });
  auto left = static_cast<size_t>(all->end() - it);
  size_t take = std::min(left, static_cast<size_t>(pageSize_));
  page.names.assign(it, it + static_cast<std::ptrdiff_t>(take));
  page.moreFollows = take < left;
  return page;
}

std::vector<std::string> Model::PointNames(int domain, Shape shape) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const Domain* dom = domainOf(domain);
  if (!dom) return out;
  for (const auto& p : dom->points)
    if (p.shape == shape) out.push_back(p.name);
  return out;
}

std::vector<std::string> Model::ControlNames(int domain) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (const Domain* dom = domainOf(domain))
    for (const auto& c : dom->controls) out.push_back(c.name);
  return out;
}

// ---- variables -------------------------------------------------------------------------------

std::optional<VarRef> Model::Find(const mms::ObjectRef& name) const {
  // The name tables are built once and never change, so no lock is needed here.
  int d = -1;
  if (!name.Domain.empty()) {
    d = DomainIndex(name.Domain);
    if (d < 0) return std::nullopt;
  }
  const Domain& dom = *domainOf(d);
  if (auto it = dom.byName.find(name.Item); it != dom.byName.end())
    return VarRef{it->second.kind, d, it->second.index, {}};
  // "DSTransN.<attribute>" addresses one attribute of a slot.
  auto dot = name.Item.find('.');
  if (dot == std::string::npos || d < 0) return std::nullopt;
  auto it = dom.byName.find(name.Item.substr(0, dot));
  if (it == dom.byName.end() || it->second.kind != VarKind::Slot) return std::nullopt;
  std::string attr = name.Item.substr(dot + 1);
  if (!SlotAttrType(attr)) return std::nullopt;
  return VarRef{VarKind::SlotAttr, d, it->second.index, std::move(attr)};
}

namespace {

// Setters that turn `d` into a value of one kind in place. When `d` already is of that kind
// (the previous value of the same point) only the value fields are written, so refilling a
// value allocates nothing. The results equal the values the builders above make.
void clearUnless(mms::DataValue& d, mms::DataType t) {
  if (d.Type != t) d = mms::DataValue{};
  d.Type = t;
}

void setFloat32(mms::DataValue& d, double x) {
  clearUnless(d, mms::DataType::FloatingPoint);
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

void setBits(mms::DataValue& d, std::uint8_t octet, int unused = 0) {
  clearUnless(d, mms::DataType::BitString);
  d.BitStringVal.assign(&octet, 1);
  d.BitStringUnused = unused;
}

void setTimeOfDay(mms::DataValue& d, std::uint32_t ms) {
  clearUnless(d, mms::DataType::BinaryTime);
  d.BinaryTimeVal = mms::Timestamp{ms / 1000, ms % 1000, true};
}

// Makes `d` a structure of the named fields (in the ordered form) and returns its fields.
template <std::size_t N>
mms::NamedDataValue* setStruct(mms::DataValue& d, const std::array<const char*, N>& names) {
  if (d.Type != mms::DataType::Structure || !d.StructVal.empty()) d = mms::DataValue{};
  d.Type = mms::DataType::Structure;
  d.StructFields.resize(N);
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

void Model::pointValueInto(const Point& p, mms::DataValue& v) const {
  using N2 = std::array<const char*, 2>;
  using N3 = std::array<const char*, 3>;
  using N4 = std::array<const char*, 4>;
  const auto flags = p.flags;
  const auto state = static_cast<std::uint8_t>(p.state << 6);
  switch (p.shape) {
    case Shape::Real: return setFloat32(v, p.real);
    case Shape::Discrete: return setInteger(v, p.discrete);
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
  v = mms::DataValue{};
}

namespace {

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
      return Struct({{"Value", Float32()}, {"TimeStamp", Int(32)}, {"Flags", flags()}, {"COV", Uns(16)}});
    case Shape::DiscreteExtended:
      return Struct({{"Value", Int(32)}, {"TimeStamp", Int(32)}, {"Flags", flags()}, {"COV", Uns(16)}});
    case Shape::StateExtended:
      return Struct({{"State", Bits(2)}, {"Flags", flags()}, {"TimeStamp", BinTime()}, {"COV", Uns(16)}});
  }
  return {};
}

}  // namespace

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

void Model::Seqs(std::span<const VarRef> vars, std::vector<std::uint64_t>& seqs) const {
  seqs.clear();
  seqs.reserve(vars.size());
  std::lock_guard lock(mu_);
  for (const auto& v : vars) seqs.push_back(seqLocked(v));
}

void Model::Snapshot(std::span<const VarRef> vars, std::vector<std::optional<mms::DataValue>>& values,
                     std::vector<std::uint64_t>& seqs) const {
  values.resize(vars.size());
  seqs.clear();
  seqs.reserve(vars.size());
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const VarRef& v = vars[i];
    const Domain* dom = domainOf(v.domain);
    if (v.kind == VarKind::Point && dom != nullptr && v.index < dom->points.size()) {
      // Points change all the time: their values are refilled in place.
      if (!values[i]) values[i].emplace();
      pointValueInto(dom->points[v.index], *values[i]);
    } else {
      values[i] = valueLocked(v);
    }
    seqs.push_back(seqLocked(v));
  }
}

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
      return SlotAttrType(v.attr).value_or(build::Bool());
    case VarKind::NextSlot:
      return TransferSetNameType();
  }
  return build::Bool();
}

std::optional<int> Model::WriteControl(const VarRef& v, const mms::DataValue& value) {
  std::lock_guard lock(mu_);
  Domain* dom = domainOf(v.domain);
  if (!dom) return codes::kObjectNonExistent;
  if (v.kind != VarKind::Control) return codes::kObjectAccessDenied;
  if (v.index >= dom->controls.size()) return codes::kObjectNonExistent;
  Control& c = dom->controls[v.index];
  switch (c.type.Type) {
    case mms::DataType::Boolean:
      if (!value.BoolVal) return codes::kTypeInconsistent;
      c.value = mms::NewBooleanValue(*value.BoolVal);
      break;
    case mms::DataType::Integer: {
      if (!value.IntVal) return codes::kTypeInconsistent;
      std::int64_t lim = std::int64_t{1} << (c.type.Size - 1);
      if (*value.IntVal < -lim || *value.IntVal >= lim) return codes::kObjectValueInvalid;
      c.value = mms::NewIntegerValue(*value.IntVal);
      break;
    }
    case mms::DataType::FloatingPoint:
      if (!value.FloatVal) return codes::kTypeInconsistent;
      if (!std::isfinite(*value.FloatVal)) return codes::kObjectValueInvalid;
      c.value = mms::NewFloat32Value(static_cast<float>(*value.FloatVal));
      break;
    default:
      return codes::kObjectAccessDenied;
  }
  c.seq = ++seqCounter_;
  return std::nullopt;
}

// ---- dynamics --------------------------------------------------------------------------------

void Model::changePoint(Point& p, std::uint32_t ms) {
  if (p.family == 0) {
    double step = (uniform() * 2 - 1) * p.scale * 0.02;
    p.real = std::clamp(p.real + step, p.base - p.scale, p.base + p.scale);
  } else if (p.family == 1) {
    std::int64_t step = static_cast<std::int64_t>(nextRandom() % 3) - 1;
    if (step == 0) step = 1;
    p.discrete = std::clamp(p.discrete + step, p.lo, p.hi);
  } else {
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
  if (q < 0.06) {
    p.flags = static_cast<std::uint8_t>(1 + nextRandom() % 3);
    if (uniform() < 0.3) p.flags |= 0x04;
    if (uniform() < 0.2) p.flags |= 0x08;
  } else if (p.flags != 0 && q < 0.6) {
    p.flags = 0;
  }
  p.timeTagMs = ms;
  p.cov = (p.cov + 1) & 0xFFFF;
  p.seq = ++seqCounter_;
}

void Model::Change(int domain, int n, std::uint32_t ms) {
  std::lock_guard lock(mu_);
  Domain* dom = domainOf(domain);
  if (!dom || dom->points.empty()) return;
  for (int i = 0; i < n; ++i) changePoint(dom->points[nextRandom() % dom->points.size()], ms);
}

bool Model::ChangePoint(const mms::ObjectRef& name, std::uint32_t ms) {
  auto ref = Find(name);
  if (!ref || ref->kind != VarKind::Point) return false;
  std::lock_guard lock(mu_);
  changePoint(domainOf(ref->domain)->points[ref->index], ms);
  return true;
}

void Model::Tick(std::uint32_t ms) {
  std::lock_guard lock(mu_);
  for (auto& dom : domains_) {
    if (dom.points.empty()) continue;
    dom.pendingChanges += changesPerTick_;
    while (dom.pendingChanges >= 1) {
      dom.pendingChanges -= 1;
      changePoint(dom.points[nextRandom() % dom.points.size()], ms);
    }
  }
}

// ---- named variable lists ---------------------------------------------------------------------

ServiceResult<void> Model::DefineList(const mms::ObjectRef& name, std::vector<mms::ObjectRef> members) {
  const ServiceError undefined{codes::kClassDefinition, codes::kDefinitionObjectUndefined};
  if (name.Item.empty()) return std::unexpected(undefined);
  if (!name.Domain.empty() && DomainIndex(name.Domain) < 0) return std::unexpected(undefined);
  for (const auto& m : members) {
    auto v = Find(m);
    // Members must be variables whose value the model holds for everyone.
    if (!v || v->kind == VarKind::Slot || v->kind == VarKind::SlotAttr || v->kind == VarKind::NextSlot)
      return std::unexpected(undefined);
  }
  std::lock_guard lock(mu_);
  auto key = std::make_pair(name.Domain, name.Item);
  if (lists_.contains(key)) return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectExists});
  lists_.emplace(std::move(key), NamedList{std::move(members), true});
  return {};
}

std::optional<NamedList> Model::GetList(const mms::ObjectRef& name) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find({name.Domain, name.Item});
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

ServiceResult<void> Model::DeleteList(const mms::ObjectRef& name) {
  std::lock_guard lock(mu_);
  auto it = lists_.find({name.Domain, name.Item});
  if (it == lists_.end())
    return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
  if (!it->second.deletable)
    return std::unexpected(ServiceError{codes::kClassAccess, codes::kAccessObjectAccessDenied});
  lists_.erase(it);
  return {};
}

// ---- slot types --------------------------------------------------------------------------------

mms::TypeSpecification Model::TransferSetNameType() {
  return build::Struct({{"Scope", build::Uns(8)}, {"DomainName", build::Text(32)}, {"Name", build::Text(32)}});
}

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
  static const mms::TypeSpecification slot = SlotType();
  const mms::TypeSpecification* t = &slot;
  while (!attr.empty()) {
    auto dot = attr.find('.');
    std::string_view head = attr.substr(0, dot);
    attr = dot == std::string_view::npos ? std::string_view() : attr.substr(dot + 1);
    const mms::TypeSpecification* next = nullptr;
    for (const auto& c : t->Components)
      if (c.Name == head && c.Type) next = &*c.Type;
    if (!next) return std::nullopt;
    t = next;
  }
  if (t == &slot) return std::nullopt;
  return *t;
}

}  // namespace sim
