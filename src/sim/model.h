// The simulator's object model: the VMD identity and variables, the domains (bilateral tables)
// with their indication points, control points, transfer set slot names and report header
// variables, and the named variable lists (data sets). Values move over time, driven by Tick.
//
// Everything here is shared by all associations and guarded by one mutex. What belongs to one
// association (the transfer set slots' attributes and state) lives in the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asn1ber/ber.h"
#include "core/bytes.h"
#include "mms/mms_types.h"
#include "sim/options.h"

namespace sim {

// The ICCP shapes of indication points.
enum class Shape : std::uint8_t {
  Real,
  Discrete,
  StateQ,  // a single octet: state in the top two bits, flags below
  RealQ,
  DiscreteQ,
  RealQTimeTag,
  DiscreteQTimeTag,
  StateQTimeTag,
  RealExtended,
  DiscreteExtended,
  StateExtended,
};
inline constexpr int kShapeCount = 11;
std::string_view ShapeName(Shape s);

// MMS codes the simulator answers with.
namespace codes {
// DataAccessError (per item of a Read or Write).
inline constexpr int kHardwareFault = 1;
inline constexpr int kTemporarilyUnavailable = 2;
inline constexpr int kObjectAccessDenied = 3;
inline constexpr int kObjectUndefined = 4;
inline constexpr int kTypeInconsistent = 7;
inline constexpr int kObjectAttributeInconsistent = 8;
inline constexpr int kObjectNonExistent = 10;
inline constexpr int kObjectValueInvalid = 11;
// Service error classes and codes (confirmed error PDU).
inline constexpr int kClassDefinition = 2;
inline constexpr int kClassResource = 3;
inline constexpr int kClassService = 4;
inline constexpr int kClassAccess = 7;
inline constexpr int kDefinitionObjectUndefined = 1;
inline constexpr int kDefinitionTypeUnsupported = 3;
inline constexpr int kDefinitionObjectExists = 5;
inline constexpr int kAccessObjectAccessDenied = 3;
inline constexpr int kAccessObjectNonExistent = 2;
inline constexpr int kAccessObjectAccessUnsupported = 1;
inline constexpr int kServiceOther = 0;
}  // namespace codes

// A confirmed-service failure: the class and code of the error PDU.
struct ServiceError {
  int errorClass = 0;
  int errorCode = 0;
};

template <typename T>
using ServiceResult = std::expected<T, ServiceError>;

// Attributes of a DS transfer set slot, in the order of the slot's structure.
inline constexpr std::string_view kHeaderTransferSetName = "Transfer_Set_Name";
inline constexpr std::string_view kHeaderTimeStamp = "Transfer_Set_Time_Stamp";
inline constexpr std::string_view kHeaderConditions = "DSConditions_Detected";
inline constexpr std::string_view kHeaderEventCode = "Event_Code_Detected";
inline constexpr std::string_view kBilateralTableID = "Bilateral_Table_ID";
inline constexpr std::string_view kNextTransferSet = "Next_DSTransfer_Set";
inline constexpr std::string_view kReportAck = "Transfer_Report_ACK";
inline constexpr std::string_view kSlotPrefix = "DSTrans";

enum class VarKind : std::uint8_t {
  Point,     // indication point (read only, moving)
  Control,   // Command_, Setpoint_, Parameter_ (writable)
  Static,    // identity, header variables, other fixed variables (read only)
  Slot,      // a DS transfer set slot (state per association)
  SlotAttr,  // "DSTransN.<attribute>" (state per association)
  NextSlot,  // Next_DSTransfer_Set (answered per association)
  ReportAck, // Transfer_Report_ACK (written by clients of critical transfer sets, counted)
  IMTransferSet,  // IM_Transfer_Set: information messages on or off (state per association)
  Select,    // "X_SBO" of a select-before-operate device (answered per association); index: X's control
};

// A resolved variable name.
struct VarRef {
  VarKind kind = VarKind::Static;
  int domain = -1;         // -1: VMD scope
  std::uint32_t index = 0; // into the domain's points, controls or statics; slot number - 1
  std::string attr;        // SlotAttr: the text after the slot name and the dot
};

// One page of a name listing.
struct NamePage {
  std::vector<std::string> names;
  bool moreFollows = false;
};

struct NamedList {
  std::vector<mms::ObjectRef> members;
  bool deletable = true;
};

class Model {
 public:
  explicit Model(const Options& opts);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- names --------------------------------------------------------------------------
  const std::vector<std::string>& DomainNames() const { return domainNames_; }
  // Index of a domain, or -1.
  int DomainIndex(std::string_view name) const;
  int SlotCount() const { return slotCount_; }
  // GetNameList: object class 0 (variables), 2 (named variable lists), 9 (domains); scope 0
  // VMD, 1 domain, 2 association (always empty). Other classes list nothing. Paging by
  // pageSize, names in ascending byte order, continuing after the given name.
  ServiceResult<NamePage> ListNames(int objectClass, int scope, std::string_view domain,
                                    std::string_view continueAfter) const;
  // The indication point names of one shape in a domain, in model order (benchmarks and tests
  // pick members of a data set with it).
  std::vector<std::string> PointNames(int domain, Shape shape) const;
  // The control points a write alone changes (select-before-operate devices are left out).
  std::vector<std::string> ControlNames(int domain) const;
  // What MMS Identify answers: vendor, model, revision.
  const std::string& Vendor() const { return vendor_; }
  const std::string& ModelName() const { return modelName_; }
  const std::string& Revision() const { return revision_; }

  // ---- variables ------------------------------------------------------------------------
  std::optional<VarRef> Find(const mms::ObjectRef& name) const;
  // Whether a question about the object (its type description, a list's members) is refused
  // (Options::refuseQueries).
  bool QueryRefused(const mms::ObjectRef& name) const;
  // Current value of a Point, Control or Static variable (nullopt for the per-association
  // kinds).
  std::optional<mms::DataValue> Value(const VarRef& v) const;
  // A variable's value together with its encoded octets (what mms::EncodeDataValue writes for
  // it), as of the change sequence number `seq`.
  struct EncodedValue {
    std::optional<mms::DataValue> value;  // nothing for the per-association kinds
    core::Bytes octets;
    std::uint64_t seq = 0;
    bool filled = false;
  };
  // Appends what mms::EncodeDataValue writes for the current value of a Point, Control or
  // Static variable to `os`; false, writing nothing, for the per-association kinds. A point's
  // octets are kept until its value changes, so rereading an unchanged point copies them.
  bool EncodeValue(const VarRef& v, asn1ber::ReverseByteArrayOutputStream& os) const;
  // Values, their octets and the change sequence numbers of several variables under one lock.
  // Pass the vector of the previous snapshot of the same variables: only the entries whose
  // variable changed since are refilled (in place, reusing their storage), so a stream of
  // snapshots of mostly unchanged variables costs a comparison per variable.
  void Snapshot(std::span<const VarRef> vars, std::vector<EncodedValue>& values, std::vector<std::uint64_t>& seqs) const;
  // Change sequence number of a variable: grows whenever its value changes; 0 for fixed ones.
  std::uint64_t Seq(const VarRef& v) const;
  void Seqs(std::span<const VarRef> vars, std::vector<std::uint64_t>& seqs) const;
  // Type description of any variable kind.
  mms::TypeSpecification Type(const VarRef& v) const;
  // Writes a control point. Returns the DataAccessError code on refusal.
  std::optional<int> WriteControl(const VarRef& v, const mms::DataValue& value);
  // Takes an acknowledgement written to Transfer_Report_ACK ({Transfer_Set_Name,
  // Transfer_Set_Time_Stamp}) and counts it. Returns the DataAccessError code on refusal.
  std::optional<int> AcknowledgeReport(const VarRef& v, const mms::DataValue& value);
  // Acknowledgements taken so far, by every association.
  std::uint64_t ReportAcks() const { return reportAcks_.load(); }

  // ---- devices --------------------------------------------------------------------------
  // A device as an operate finds it: a control point, operated directly or, with a select
  // variable ("X_SBO") beside it, select-before-operate, and maybe with a tag variable
  // ("X_TAG"). Tags are shared by every association; which devices are selected is each
  // association's own (the dispatcher's).
  struct DeviceState {
    std::string name;
    bool sbo = false;      // operated select-before-operate
    bool command = false;  // a command (0 open, 1 close); else a set point
    int tagClass = 0;      // of its tag now (the first two flag bits); 0 without a tag
  };
  // The device a control point is; nothing for a tag variable and any other variable.
  std::optional<DeviceState> Device(const VarRef& v) const;
  // The name of the control a select variable (VarKind::Select) selects.
  std::string SelectedName(const VarRef& select) const;
  int SelectTimeoutMs() const { return selectTimeoutMs_; }
  // Fault modes: every select refused; every operate of a device failing.
  bool RefuseSelects() const { return refuseSelects_; }
  bool FailOperates() const { return failOperates_; }
  // The type of a tag variable: {Flags: BitString(8), Reason: VisibleString(64)}.
  static mms::TypeSpecification TagType();

  // ---- value dynamics -------------------------------------------------------------------
  // One tick of value changes: changeRate × tickMs / 1000 changes per domain, carried over as
  // a fraction. msSinceMidnight is the time tag the changed points get.
  void Tick(std::uint32_t msSinceMidnight);
  // Applies n changes to random points of one domain (tests drive the model with it).
  void Change(int domain, int n, std::uint32_t msSinceMidnight);
  // Changes one named indication point; false when the name is not one.
  bool ChangePoint(const mms::ObjectRef& name, std::uint32_t msSinceMidnight);

  // ---- named variable lists -------------------------------------------------------------
  // Errors: the list exists (definition/object-exists), its domain or a member is unknown
  // (definition/object-undefined).
  ServiceResult<void> DefineList(const mms::ObjectRef& name, std::vector<mms::ObjectRef> members);
  std::optional<NamedList> GetList(const mms::ObjectRef& name) const;
  // Errors: unknown list (definition/object-undefined), predefined list (access denied).
  ServiceResult<void> DeleteList(const mms::ObjectRef& name);

  // The slot type (also the answer to GetVariableAccessAttributes of a slot).
  static mms::TypeSpecification SlotType();
  // The type of a slot attribute path ("Interval", "DataSetName.Name"), or nullopt.
  static std::optional<mms::TypeSpecification> SlotAttrType(std::string_view attr);
  static mms::TypeSpecification TransferSetNameType();
  static mms::TypeSpecification ReportAckType();

 private:
  struct Point {
    std::string name;
    Shape shape;
    std::uint8_t family;  // 0 real, 1 discrete, 2 state
    double real = 0, base = 0, scale = 1;
    std::int64_t discrete = 0, lo = 0, hi = 0;
    std::uint8_t state = 1;  // 0 intermediate, 1 off, 2 on, 3 invalid
    std::uint8_t flags = 0;
    std::uint32_t timeTagMs = 0;
    std::uint64_t cov = 0;
    std::uint64_t seq = 0;
    // EncodeValue's octets of the value at change number octetsSeq (none yet: empty), under mu_.
    mutable core::Bytes octets;
    mutable std::uint64_t octetsSeq = 0;
  };
  struct Control {
    std::string name;
    mms::TypeSpecification type;
    mms::DataValue value;
    std::uint64_t seq = 0;
    // A device: select-before-operate, a command (written 0 or 1 only), the index of its tag
    // among the controls (-1: none). isTag: this control is a device's tag.
    bool sbo = false, command = false, isTag = false;
    int tag = -1;
  };
  struct Static {
    std::string name;
    mms::TypeSpecification type;
    mms::DataValue value;
  };
  struct Entry {
    VarKind kind;
    std::uint32_t index;
  };
  struct Domain {
    std::string name;
    std::vector<Point> points;
    std::vector<Control> controls;
    std::vector<Static> statics;
    std::unordered_map<std::string, Entry> byName;
    std::vector<std::string> sortedNames;
    double pendingChanges = 0;
  };

  void buildVMD(const Options& opts);
  void buildDomain(int d, const Options& opts);
  void addPoint(Domain& dom, std::string name, Shape shape);
  void addControl(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v);
  // A control point that is a device, with its "_SBO" and "_TAG" variables when asked for.
  void addDevice(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v, bool sbo, bool tagged);
  void addStatic(Domain& dom, std::string name, mms::TypeSpecification type, mms::DataValue v);
  void finish(Domain& dom);
  void changePoint(Point& p, std::uint32_t ms);
  mms::DataValue pointValue(const Point& p) const;
  // The same into `v`, reusing what it holds (the point's previous value).
  void pointValueInto(const Point& p, mms::DataValue& v) const;
  const Domain* domainOf(int d) const;
  Domain* domainOf(int d);
  std::optional<mms::DataValue> valueLocked(const VarRef& v) const;
  // Refills `e` with the current value of `v` and its octets.
  void encodeLocked(const VarRef& v, EncodedValue& e) const;
  // Replaces `out` with what mms::EncodeDataValue writes for `value` (through scratch_).
  void encodeToLocked(const mms::DataValue& value, core::Bytes& out) const;
  std::uint64_t seqLocked(const VarRef& v) const;

  std::uint64_t nextRandom();
  double uniform();  // [0, 1)

  mutable std::mutex mu_;
  std::atomic<std::uint64_t> reportAcks_{0};
  mutable asn1ber::ReverseByteArrayOutputStream scratch_{256};  // encodeToLocked's, under mu_
  mutable mms::DataValue scratchValue_;                         // EncodeValue's, under mu_
  std::string vendor_, modelName_, revision_;
  std::vector<std::string> refuseListings_;
  std::vector<std::string> refuseQueries_;
  int pageSize_;
  int slotCount_;
  int selectTimeoutMs_;
  bool refuseSelects_, failOperates_;
  double changesPerTick_;
  std::uint64_t rng_;
  std::uint64_t seqCounter_ = 0;
  Domain vmd_;  // VMD-scope variables (name unused)
  std::vector<Domain> domains_;
  std::vector<std::string> domainNames_;
  std::vector<std::string> sortedDomainNames_;
  // Named variable lists by (domain, name); an empty domain is VMD scope.
  std::map<std::pair<std::string, std::string>, NamedList> lists_;
};

// Builders for values and types the model, the sessions and the tests share.
namespace build {
mms::TypeSpecification Bool();
mms::TypeSpecification Int(int bits = 32);
mms::TypeSpecification Uns(int bits = 32);
mms::TypeSpecification Float32();
mms::TypeSpecification Bits(int n);
mms::TypeSpecification Text(int n);
mms::TypeSpecification BinTime();
mms::TypeSpecification Struct(std::vector<std::pair<std::string, mms::TypeSpecification>> fields);
mms::DataValue BitsValue(std::uint8_t octet, int unused = 0);
mms::DataValue Struct(std::vector<std::pair<std::string, mms::DataValue>> fields);
mms::DataValue TimeOfDay(std::uint32_t msSinceMidnight);
}  // namespace build

// Milliseconds since midnight (UTC) of the wall clock.
std::uint32_t MsSinceMidnight();

}  // namespace sim
