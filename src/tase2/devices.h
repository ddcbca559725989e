// Device control: the devices a domain offers, their tags, and the select/operate sequence.
//
// A device is a control point X: a command (0 = off/trip/open, 1 = on/close), a real set point
// or a discrete set point. "X_SBO" beside it makes X a select-before-operate device: reading
// X_SBO selects it and answers the check-back ID, and the write of X that operates it must come
// within the server's select timeout. Without X_SBO the device is operated directly by that
// write. "X_TAG" holds the device's tag, {Flags, Reason}, whose first two flag bits are the tag
// class; a tag inhibits operation (open and close, or close only).
//
// Nothing here acts on its own: every read of a select variable is one the caller asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"

namespace tase2 {

class Client;

// ---- Recognition ---------------------------------------------------------------------------

enum class DeviceKind : std::uint8_t { Unknown, Command, RealSetpoint, DiscreteSetpoint };
// "command", "real set point", "discrete set point", "device of unknown kind".
std::string String(DeviceKind k);

struct Device {
  std::string Domain;     // empty: VMD scope
  std::string Name;       // the control point itself
  DeviceKind Kind = DeviceKind::Unknown;
  std::string SelectVar;  // "X_SBO" as the server spells it; empty: operated directly
  std::string TagVar;     // "X_TAG" as the server spells it; empty: no tag
  bool SBO() const { return !SelectVar.empty(); }
  bool Tagged() const { return !TagVar.empty(); }
  friend bool operator==(const Device&, const Device&) = default;
};

// Whether a name is a device's tag variable: it ends in "_TAG" (in any case).
bool IsTagVariable(std::string_view name);

// The kind of a device from its type description (when known) and its name. A floating-point
// type is a real set point; a Boolean a command; an Integer or Unsigned a discrete set point
// when the name says set point ("Setpoint_", "Parameter_"), a command when it says command
// ("Command_"), else Unknown (either). Without a type only "Command_" tells; any other type is
// Unknown.
DeviceKind DeviceKindOf(std::string_view name, const mms::TypeSpecification* type);

// The type of a name as discovered, or null when not known.
using TypeLookup = std::function<const mms::TypeSpecification*(std::string_view name)>;

// The devices among a domain's variable names, in input order: every control point name
// ("Command_", "Setpoint_", "Parameter_") and every other name with a select or tag variable
// beside it. Select and tag variables without their device, transfer set, header and dotted
// names are no devices. Pure.
std::vector<Device> RecognizeDevices(std::string_view domain, std::span<const std::string> names,
                                     const TypeLookup& types = {});

// ---- Tags ----------------------------------------------------------------------------------

enum class TagClass : std::uint8_t { None = 0, OpenCloseInhibit = 1, CloseOnlyInhibit = 2, Invalid = 3 };
// "none", "open and close inhibit", "close only inhibit", "invalid (class 3)".
std::string String(TagClass c);
// The command line's words: "none", "open-close", "close-only".
std::optional<TagClass> ParseTagClass(std::string_view word);

struct Tag {
  TagClass Class = TagClass::None;
  std::string Reason;
  bool HasReason = false;  // the value carried a Reason
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Reads a tag value. Accepts the structure {Flags, Reason} in either structure form, a
// structure holding the flags alone, and a lone flags bit string; the flags of any length of at
// least two bits (the class is the first two bits, the first the more significant); a Reason
// that is any text. Any other shape is an error, never a crash.
core::Result<Tag> DecodeTag(const mms::DataValue& v);
// The tag as a value to write: shaped after the tag variable's type when it is known and of a
// form DecodeTag reads (the flags' length from the type, the Reason only when the type has
// one), else {BitString(8), VisibleString}.
mms::DataValue EncodeTag(const Tag& tag, const mms::TypeSpecification* type = nullptr);

// Whether a value closes (switches on) a device: 1 or true.
bool IsCloseValue(const mms::DataValue& v);
// Why `tag` forbids operating a device of kind `kind` with `value`, or nothing when it allows
// it: open-and-close inhibit refuses any operate, close-only inhibit refuses a close of a
// command (or of a device whose kind is not known: it may be one), and a tag of the invalid
// class refuses any operate (its meaning is not known).
std::optional<std::string> TagInhibits(const Tag& tag, DeviceKind kind, const mms::DataValue& value);

// ---- Select and operate --------------------------------------------------------------------

// The reads and writes the sequence makes (a Client's; tests script them).
struct DeviceIO {
  std::function<core::Result<std::optional<mms::DataValue>>(const std::string& domain, const std::string& item)> Read;
  std::function<core::Status(const std::string& domain, const std::string& item, const mms::DataValue& value)> Write;
};
DeviceIO ClientIO(Client& client);

// One device's select/operate sequence, with its select timeout on an injected clock. Each step
// is logged at level info. Used from one thread at a time.
class DeviceControl {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kDefaultSelectTimeout{30000};

  DeviceControl(Device device, DeviceIO io, Now now = Clock::now);

  // How long a selection lasts from the select's answer (kDefaultSelectTimeout unless set).
  void SetSelectTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::chrono::milliseconds SelectTimeout() const { return timeout_; }

  enum class State { Idle, Selected, Lapsed };
  // Selected until the select timeout has passed since the select's answer, then Lapsed, until
  // an operate or another select.
  State GetState() const;
  // The check-back ID of the selection in place (Selected or Lapsed).
  std::optional<std::int64_t> CheckBack() const { return checkBack_; }
  const Device& GetDevice() const { return device_; }

  // Reads the tag (an error for a device without one).
  core::Result<Tag> GetTag();
  // Writes the tag, shaped after `type` when given.
  core::Status SetTag(const Tag& tag, const mms::TypeSpecification* type = nullptr);
  // Reads the tag of a tagged device and refuses `value` when it inhibits it; nothing is read
  // for a device without a tag. A tag that cannot be read or understood refuses too.
  core::Status CheckTag(const mms::DataValue& value);
  // Selects a select-before-operate device: reads its select variable and keeps the check-back
  // ID (an Integer or Unsigned); the select timeout runs from the answer. A refused read, an
  // answer without a value or with no check-back ID leave the device unselected.
  core::Result<std::int64_t> Select();
  // Operates the device with `value`. A select-before-operate device must be selected and its
  // selection not lapsed (checked on the clock just before the write; a lapsed one is dropped);
  // the tag is checked first. Nothing is written when any of this refuses. A selection serves
  // one operate, whatever its outcome.
  core::Status Operate(const mms::DataValue& value);

 private:
  std::string name() const;

  Device device_;
  DeviceIO io_;
  Now now_;
  std::chrono::milliseconds timeout_ = kDefaultSelectTimeout;
  std::optional<std::int64_t> checkBack_;
  Clock::time_point deadline_{};
};

// Finds a device by its domain and name on a server: lists the domain's variables and takes the
// control point's type (when the listing is refused, the select and tag variables are looked up
// by their type descriptions instead). A variable RecognizeDevices passes over but whose type a
// command or set point has (Boolean, Integer, Unsigned, floating point) is taken as a device
// operated directly: it is named on purpose (not a transfer set, header or dotted name). An error when the variable is not there or is no
// device.
core::Result<Device> FindDevice(Client& client, const std::string& domain, const std::string& name);

}  // namespace tase2
