// The three modal forms: writing a value to a control point, activating a DS transfer set, and
// creating a data set from the marked variables.
//
// A form is plain state plus `update` (one event in, an outcome out) and `view` (the boxed text).
// The outcome tells the caller whether the form stays open (with the input widget's command, if
// any), was cancelled, or was submitted, and on submit carries everything the request needs, so
// the caller can drop the form and start the request. Nothing here talks to the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/client.h"
#include "tase2/types.h"
#include "term/msg.h"
#include "term/text_input.h"
#include "trelvik/detail.h"

namespace trelvik {

enum class FormAction {
  Continue,  // the form stays open; `cmd` is the input widget's command (may be empty)
  Submit,    // the form is done; the outcome carries the request
  Cancel,    // the form is closed without a request
};

// What a write is parsed as: the variable's MMS type and, for numbers, its size in bits.
struct writeType {
  mms::DataType kind = mms::DataType::FloatingPoint;
  // Integer and Unsigned: 1..64 (anything else counts as 64); FloatingPoint: 64 for double
  // precision, anything else single precision.
  int bits = 0;
  // VisibleString: the longest text the type holds (0: no limit known).
  int maxLength = 0;
  bool operator==(const writeType&) const = default;
};

// "Integer16", "Unsigned8", "Float32", "Float64", "Boolean", "VisibleString".
std::string writeTypeName(const writeType& t);

// The write type of a type description: a scalar a write can carry (Boolean, Integer, Unsigned,
// FloatingPoint, VisibleString). Nothing for any other shape or an unknown type.
std::optional<writeType> writeTypeOf(const typeNode& t);

// The type assumed when the server describes none: Boolean for a "Command_" name, Float32 for
// any other control point.
writeType writeTypeByName(std::string_view item);

// The value a write sends for typed text, or why the text cannot be sent as that type. Only the
// value typed is ever produced: a number the wire type cannot hold (too large, a non-zero number
// that would become 0, NaN, infinity, out of an integer's range) is refused, never rounded to
// another value or clamped. Leading and trailing blanks are ignored.
core::Result<mms::DataValue> parseWriteValue(const writeType& type, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Write form.

struct writeForm {
  mms::ObjectRef target;
  term::TextInput input;
  writeType type;
  // Where the type came from: "server" (its type description), "name" (the name rule, the server
  // gave none) or "" while the description is still being read.
  std::string typeSource;
  // Why the last "enter" was refused; cleared by the next edit.
  std::string error;

  struct Outcome {
    FormAction action = FormAction::Continue;
    term::Cmd cmd;
    std::optional<mms::DataValue> value;  // on submit
  };
  // "esc" cancels; "enter" submits when the text parses as the type, and otherwise keeps the
  // form open with the reason shown in it (also while the type is still being read); other
  // events go to the input.
  Outcome update(const term::Msg& msg);
  std::string view() const;
  // Sets the type once known; `source` as for typeSource.
  void setType(const writeType& t, std::string source);
};

// The input shows the type's name as placeholder and is focused. Without a type the form waits
// for it (setType) before it sends anything.
writeForm newWriteForm(const std::string& domain, const std::string& item, std::optional<writeType> type,
                       std::string source);

// ---------------------------------------------------------------------------------------------
// DS transfer set form.

// What an activation sends, taken from the form on submit.
struct DSTSRequest {
  std::string domain;   // the slot's domain
  std::string slot;     // the slot's item name
  std::string dataset;  // the data set text as typed, trimmed ("name" or "domain/name")
  int interval = 5;
  int integrity = 300;
  bool objectChange = true;
  int bufferTime = 0;
  bool rbe = true;
  bool allChangesReported = false;
  bool critical = false;  // each report acknowledged
};

struct dstsForm {
  std::string domain;
  std::string slot;
  term::TextInput dataset, interval, integrity, bufferTime;
  // Focus positions: 0 data set, 1 interval, 2 integrity, 3 ObjectChange, 4 AllChanges,
  // 5 buffer time, 6 RBE, 7 Critical.
  int focusIndex = 0;
  bool objectChange = true;
  bool allChangesReported = false;
  bool rbe = true;
  bool critical = false;

  struct Outcome {
    FormAction action = FormAction::Continue;
    term::Cmd cmd;
    std::optional<DSTSRequest> request;  // on submit
  };
  // tab/down and shift+tab/up move the focus (wrapping), space flips the focused toggle, "esc"
  // cancels, "enter" submits from any position, other keys go to the focused input.
  Outcome update(const term::Msg& msg);
  std::string view() const;

  // Focuses the input of the current position and blurs the others (all of them at a toggle).
  void applyFocus();
  // The field values read as decimal integers; unreadable or negative text falls back to
  // 5, 300 and 0.
  int interval_seconds() const;
  int integrity_seconds() const;
  int buffer_seconds() const;
  // "ObjectChange: true", with "▶ " in front and a hint behind when the focus is on `position`.
  std::string toggleRow(std::string_view label, bool flag, int position) const;
  // The input at the focus position, or null at a toggle.
  term::TextInput* focusedInput();
  DSTSRequest request() const;
};

dstsForm newDSTSForm(const std::string& domain, const std::string& slot, const std::string& proposedDataSet);

// A data set text split at its first "/" when something precedes it: ("ICC1", "DS1") for
// "ICC1/DS1"; ("", "/DS1") for "/DS1"; ("", "DS1") for "DS1".
std::pair<std::string, std::string> splitDataSetText(std::string_view text);

// The conditions an activation asks for: Interval when the interval is above 0, Change with
// ObjectChange, Integrity when the integrity period is above 0.
tase2::DSCondition requestedConditions(int interval, bool objectChange, int integrity);
// What the client is asked to activate for a submitted form (or the watch command's options).
tase2::Client::TransferSetRequest transferSetRequest(const DSTSRequest& r);

// ---------------------------------------------------------------------------------------------
// Create-data-set form.

struct DataSetRequest {
  std::string domain;  // trimmed; empty for VMD scope
  std::string name;    // trimmed
  std::vector<mms::ObjectRef> members;
  // "domain/name", or the name alone when the domain is empty.
  std::string qualifiedName() const { return domain.empty() ? name : domain + "/" + name; }
};

struct dataSetForm {
  term::TextInput name, domain;
  std::vector<mms::ObjectRef> members;
  int focusIndex = 0;  // 0 name, 1 domain

  struct Outcome {
    FormAction action = FormAction::Continue;
    term::Cmd cmd;
    std::optional<DataSetRequest> request;  // on submit
  };
  // tab, shift+tab, up and down switch inputs; "esc" cancels; "enter" submits when the name
  // and the member list are not empty; other keys go to the focused input.
  Outcome update(const term::Msg& msg);
  std::string view() const;
  term::TextInput* focusedInput() { return focusIndex == 0 ? &name : &domain; }
};

// The domain input starts with the members' common domain, when they all share a non-empty one.
dataSetForm newDataSetForm(const std::vector<mms::ObjectRef>& members);

}  // namespace trelvik
