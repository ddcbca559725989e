// Building the model: the shared value and type builders, and the VMD and the domains with
// their points, controls and fixed variables, made once from the options.
#include "sim/model.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

// A total width of 32 bits with an 8-bit exponent is IEEE 754 single precision, which pairs with
// the NewFloat32Value set points below.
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

// The model passes 0 for texts whose length varies widely, from the vendor name to a string of
// over 100000 octets, and a real size only where the text is short, as in Text(32).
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

// Component order is the order of the argument. A value built with the other Struct overload must
// list its fields in the same order to match this type.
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

// Holds at most eight bits: unused counts the low-order bits of the octet that are not part of the
// string. BitsValue(0, 3) therefore has 8 - 3 = 5 bits and fits the type Bits(5).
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

// Splits the count into whole seconds and the milliseconds left over: 45296789 becomes 45296 and
// 789.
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
  // The system clock counts from midnight UTC on 1 January 1970 without leap seconds, so the
  // remainder by the 86400000 milliseconds of a day is the UTC time of day. It is below 2^32, so
  // the narrowing loses nothing.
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
  // Reached only by a value that is none of the enumerators. The switch has no default label, so
  // compilers that check switches can warn when a new shape is left out.
  return "Unknown";
}

namespace {

// Gives 0 for real, 1 for discrete and 2 for state, the numbers Point::family holds. State shapes
// are not listed but fall to the default, so a new real or discrete shape must be added here or
// its points become states.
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

// The two numbers are read by family: {"kV", 345, 15} means 345 plus or minus 15, while {"TapPos",
// -16, 16} means the whole numbers from -16 to 16, both ends included.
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

// Counts decimal digits by repeated division: 1000 goes to 100, 10 and 1, giving 4. Zero gives 1,
// and so would a negative number.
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
// Repeats every six values of i, which must not be negative, since a negative remainder would fall
// to the default. Some literals are split in two because a hex escape takes in every hex digit
// that follows: joined, "\x9b" "31m" would no longer be the octet 9B followed by the text 31m.
std::string hostileText(int i) {
  switch (i % 6) {
    case 0: return kEsc + "[2J" + kEsc + "[H" + kEsc + "[31mSCREEN CLEARED" + kEsc + "[0m";
    case 1: return kEsc + "]0;window title taken" + "\x07" + "\x07\x07" "bell";
    case 2: return "line\r\n2025/01/01 00:00:00 [CLIENT] forged log line";
    // C2 9B is the UTF-8 form of the control character U+009B, so this text is valid UTF-8. The
    // next case sends a bare 9B octet, which is not.
    case 3: return "c1 \xc2\x9b" "2J csi";
    case 4: return "raw \x9b" "31m \xff\xfe invalid utf-8";
    default: return "back\x08\x08\x08space" + kEsc + "[5m blink" + kEsc + "[?1049l";
  }
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Model::Model(const Options& opts)
    : refuseListings_(opts.refuseListings),
      refuseQueries_(opts.refuseQueries),
      pageSize_(std::max(1, opts.pageSize)),
      slotCount_(std::max(0, opts.transferSetsPerDomain)),
      selectTimeoutMs_(std::max(1, opts.selectTimeoutMs)),
      refuseSelects_(opts.fault.kind == FaultKind::RefuseSelect),
      failOperates_(opts.fault.kind == FaultKind::FailOperate),
      changesPerTick_(std::max(0.0, opts.changeRate) * std::max(1, opts.tickMs) / 1000.0),
      rng_(opts.seed ^ 0x9E3779B97F4A7C15ull) {
  buildVMD(opts);
  int n = std::max(0, opts.domains);
  // All domains must exist before the first is built: buildDomain holds a reference into this
  // vector and finds the hostile domain by comparing its index with the size. With two domains and
  // the hostile option there are three, and index 2 is the hostile one.
  domains_.resize(static_cast<size_t>(n) + (opts.hostile ? 1 : 0));
  for (int d = 0; d < static_cast<int>(domains_.size()); ++d) buildDomain(d, opts);
  for (const auto& dom : domains_) domainNames_.push_back(dom.name);
  // domainNames_ stays in index order, so the sorted names need a copy of their own. Sorting goes
  // by octets, which puts ICC10 before ICC2.
  sortedDomainNames_ = domainNames_;
  std::sort(sortedDomainNames_.begin(), sortedDomainNames_.end());
}

// Takes no lock although it changes rng_. That is fine in the constructor, where no other thread
// can have the model yet; later callers must hold mu_. Values depend on the seed and on the order
// of calls, so an added or moved draw changes everything drawn after it.
std::uint64_t Model::nextRandom() {
  // splitmix64: small, fast and the same on every platform.
  std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, as many as a double holds exactly. Multiplying by 2^-53 then gives
// at most 1 - 2^-53, so the result never reaches 1.
double Model::uniform() { return static_cast<double>(nextRandom() >> 11) * 0x1.0p-53; }

void Model::buildVMD(const Options& opts) {
  std::string vendor = "Trelvik Project", model = "trelvik-sim TASE.2 simulator", revision = "1.0";
  if (opts.hostile) {
    vendor = "Evil" + kEsc + "[2J" + kEsc + "[H Vendor" + kEsc + "]0;pwned\x07";
    model = "Model\r\n2025/01/01 00:00:00 [CLIENT] forged" + std::string(3000, 'M');
    revision = "\x1b[31m\x9b" "6n";
  }
  // Kept whether or not the identity variables exist, because the Identify answer reads these
  // members and not the variables.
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
  // Two octets less 4 unused bits make the 12 bits of the type. Bits count from the most
  // significant one, so C8, binary 11001000, sets bits 0, 1 and 4, which stand for blocks 1, 2 and
  // 5.
  features.BitStringVal = mms::SmallBytes{0xC8, 0x00};
  features.BitStringUnused = 4;
  addStatic(vmd_, "Supported_Features", build::Bits(12), features);
  finish(vmd_);
  if (opts.identityVariables) {
    // Made under the same option as the three variables, so its members always resolve. The empty
    // domain name means VMD scope, and false marks the list as one that clients cannot delete.
    lists_[{"", "Identity"}] = NamedList{{{"", "VendorName"}, {"", "ModelName"}, {"", "Revision"}}, false};
  }
}

void Model::buildDomain(int d, const Options& opts) {
  Domain& dom = domains_[static_cast<size_t>(d)];
  // Only the name and the table identifier depend on this flag. The hostile variables further down
  // go into every domain when the option is on.
  bool hostileDomain = opts.hostile && d == static_cast<int>(domains_.size()) - 1;
  dom.name = hostileDomain ? "ICC" + kEsc + "[31mRED" + kEsc + "[0m" : core::strf("ICC%d", d + 1);

  int n = std::clamp(opts.pointsPerDomain, 0, 1000000);
  int width = digits(n);
  dom.points.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Shapes rotate with each point, and round moves on after all eleven have had a turn. With 100
    // points, i = 13 gives shape 2 (StateQ) and round 1, hence the name Birch_Switch_014.
    auto shape = static_cast<Shape>(i % kShapeCount);
    int round = i / kShapeCount;
    const char* station = kStations[static_cast<size_t>(round) % std::size(kStations)];
    const char* quantity;
    switch (familyOf(shape)) {
      case 0: quantity = kRealQuantities[static_cast<size_t>(round) % std::size(kRealQuantities)].name; break;
      case 1: quantity = kDiscreteQuantities[static_cast<size_t>(round) % std::size(kDiscreteQuantities)].name; break;
      default: quantity = kStateQuantities[static_cast<size_t>(round) % std::size(kStateQuantities)]; break;
    }
    // Stations and quantities repeat after some rounds, so it is the running number that keeps
    // names unique. Padding it to the width of n makes names with the same prefix sort in number
    // order.
    addPoint(dom, core::strf("%s_%s_%0*d", station, quantity, width, i + 1), shape);
  }

  addControl(dom, "Command_Breaker_01", build::Bool(), mms::NewBooleanValue(false));
  addControl(dom, "Command_Breaker_02", build::Bool(), mms::NewBooleanValue(true));
  addControl(dom, "Command_TapChanger", build::Int(16), mms::NewIntegerValue(0));
  addControl(dom, "Setpoint_AGC_MW", build::Float32(), mms::NewFloat32Value(250.0f));
  addControl(dom, "Setpoint_Voltage_kV", build::Float32(), mms::NewFloat32Value(345.0f));
  addControl(dom, "Parameter_Deadband", build::Int(16), mms::NewIntegerValue(5));
  addControl(dom, "Parameter_RampRate", build::Float32(), mms::NewFloat32Value(10.0f));
  // Devices: a command, a real and a discrete set point operated select-before-operate, and a
  // command operated directly; tags on both commands and on the discrete set point. (The
  // controls above are devices operated directly too.)
  addDevice(dom, "Command_Breaker_03", build::Int(16), mms::NewIntegerValue(0), true, true);
  addDevice(dom, "Command_Switch_04", build::Int(16), mms::NewIntegerValue(1), false, true);
  addDevice(dom, "Setpoint_Gen_MW", build::Float32(), mms::NewFloat32Value(120.0f), true, false);
  addDevice(dom, "Setpoint_Tap_Pos", build::Int(16), mms::NewIntegerValue(0), true, true);

  // The hostile domain uses the plain text RED here, so its escape sequences stay out of the
  // identifier. For the first ordinary domain the value is BLT_ICC1_2024_01.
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
    // The value takes the next text after the one in the name, so the two differ; for i = 5 it
    // wraps round to text 0.
    for (int i = 0; i < 6; ++i)
      addStatic(dom, core::strf("Hostile_%d_", i) + hostileText(i), build::Text(0), mms::NewVisibleStringValue(hostileText(i + 1)));
    addStatic(dom, "Long_" + std::string(4000, 'L'), build::Text(0), mms::NewVisibleStringValue(std::string(5000, 'v')));
    std::string huge;
    // Stops at the first piece that brings the size to 100000 octets or more, so the end result
    // runs slightly over. The loop counter numbers each piece.
    for (int i = 0; huge.size() < 100000; ++i) huge += hostileText(i) + core::strf(" %06d ", i);
    addStatic(dom, "Huge_String", build::Text(0), mms::NewVisibleStringValue(huge));
    addPoint(dom, "Evil" + kEsc + "[5m" + kEsc + "[7mBlink_MW", Shape::RealQ);
  }

  // Slot names count from 1 and indexes from 0, so DSTrans1 has index 0. Passing data() to %s
  // works because kSlotPrefix views a whole string literal, which ends in a null character.
  for (int s = 1; s <= slotCount_; ++s)
    dom.byName.emplace(core::strf("%s%d", kSlotPrefix.data(), s), Entry{VarKind::Slot, static_cast<std::uint32_t>(s - 1)});
  if (slotCount_ > 0 && opts.nextTransferSet)
    dom.byName.emplace(std::string(kNextTransferSet), Entry{VarKind::NextSlot, 0});
  if (slotCount_ > 0) dom.byName.emplace(std::string(kReportAck), Entry{VarKind::ReportAck, 0});
  if (opts.messagesMs > 0) dom.byName.emplace("IM_Transfer_Set", Entry{VarKind::IMTransferSet, 0});
  // Must come after the last name is added, since the sorted list is a copy of the names present
  // at this moment.
  finish(dom);

  // Predefined data sets: the first analogs and the first states.
  NamedList analogs{{}, false}, states{{}, false};
  // Takes up to ten of each family in model order, whatever their quality or time tag form. Eleven
  // points give four analogs and three states; 26 are needed to fill the analogs.
  for (const auto& p : dom.points) {
    if (p.family == 0 && analogs.members.size() < 10) analogs.members.push_back({dom.name, p.name});
    if (p.family == 2 && states.members.size() < 10) states.members.push_back({dom.name, p.name});
  }
  // A domain without points of the family gets no list at all, not an empty one.
  if (!analogs.members.empty()) lists_[{dom.name, "DS_Analogs"}] = std::move(analogs);
  if (!states.members.empty()) lists_[{dom.name, "DS_Status"}] = std::move(states);
  // Needs two points for its members. Unlike the two lists above, this one may be deleted.
  if (opts.hostile && dom.points.size() >= 2)
    lists_[{dom.name, "DS_" + kEsc + "[7mInverse" + kEsc + "[0m"}] =
        NamedList{{{dom.name, dom.points[0].name}, {dom.name, dom.points[1].name}}, true};
}

void Model::addPoint(Domain& dom, std::string name, Shape shape) {
  Point p;
  p.name = std::move(name);
  p.shape = shape;
  p.family = static_cast<std::uint8_t>(familyOf(shape));
  // Equals the round buildDomain used for the name, because points are added one at a time to an
  // empty domain. The value range thus belongs to the quantity in the name; adding other points
  // before that loop would break the match.
  size_t round = dom.points.size() / kShapeCount;
  if (p.family == 0) {
    const auto& q = kRealQuantities[round % std::size(kRealQuantities)];
    p.base = q.base;
    p.scale = q.scale;
    // Starts in the middle half of the range: for kV, 345 plus or minus 7.5 and not the full 15.
    p.real = q.base + (uniform() * 2 - 1) * q.scale * 0.5;
  } else if (p.family == 1) {
    const auto& q = kDiscreteQuantities[round % std::size(kDiscreteQuantities)];
    p.lo = static_cast<std::int64_t>(q.base);
    p.hi = static_cast<std::int64_t>(q.scale);
    // The + 1 makes hi reachable: TapPos has 16 - (-16) + 1 = 33 possible values.
    p.discrete = p.lo + static_cast<std::int64_t>(nextRandom() % static_cast<std::uint64_t>(p.hi - p.lo + 1));
  } else {
    // A point starts as on (2) or off (1), never as intermediate or invalid.
    p.state = (nextRandom() & 1) ? 2 : 1;
  }
  p.timeTagMs = static_cast<std::uint32_t>(nextRandom() % 86400000);
  p.cov = nextRandom() % 100;
  // The size before the push is the index the point will get, and the name is copied here before
  // the point is moved away. If the name is already taken, emplace keeps the earlier entry.
  dom.byName.emplace(p.name, Entry{VarKind::Point, static_cast<std::uint32_t>(dom.points.size())});
  dom.points.push_back(std::move(p));
}

void Model::addControl(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v) {
  // Must run before the push, both for the index and because the next line moves the name out.
  dom.byName.emplace(name, Entry{VarKind::Control, static_cast<std::uint32_t>(dom.controls.size())});
  dom.controls.push_back(Control{std::move(name), std::move(type), std::move(v), 0});
}

void Model::addDevice(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v, bool sbo,
                      bool tagged) {
  // The device's own control will land at this index, its tag right after it. Seven plain controls
  // come first, so Command_Breaker_03 gets 7, its tag 8, and the name Command_Breaker_03_SBO also
  // leads to 7.
  const auto index = static_cast<std::uint32_t>(dom.controls.size());
  const bool command = name.starts_with("Command_");
  if (sbo) dom.byName.emplace(name + "_SBO", Entry{VarKind::Select, index});
  // Built before the name is moved into addControl, as are the command check and the select name
  // above.
  const std::string tagName = name + "_TAG";
  addControl(dom, std::move(name), std::move(type), std::move(v));
  // Goes through the index each time, not a kept reference, because adding the tag can reallocate
  // the controls.
  dom.controls[index].sbo = sbo;
  dom.controls[index].command = command;
  if (tagged) {
    // The size now is the index the tag receives from the next call, so nothing may be added in
    // between.
    dom.controls[index].tag = static_cast<int>(dom.controls.size());
    addControl(dom, tagName, TagType(),
               build::Struct({{"Flags", build::BitsValue(0)}, {"Reason", mms::NewVisibleStringValue("")}}));
    // Marks the tag as no device of its own, so that Device() can tell it from the control it
    // belongs to.
    dom.controls.back().isTag = true;
  }
}

void Model::addStatic(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v) {
  dom.byName.emplace(name, Entry{VarKind::Static, static_cast<std::uint32_t>(dom.statics.size())});
  dom.statics.push_back(Static{std::move(name), std::move(type), std::move(v)});
}

// byName has no fixed order, so listings need this sorted copy. It holds names of every kind,
// including slots and select variables, and clearing first lets it be rebuilt.
void Model::finish(Domain& dom) {
  dom.sortedNames.clear();
  dom.sortedNames.reserve(dom.byName.size());
  for (const auto& [name, e] : dom.byName) dom.sortedNames.push_back(name);
  std::sort(dom.sortedNames.begin(), dom.sortedNames.end());
}

}  // namespace sim
