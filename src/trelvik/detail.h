// Value and detail presentation: the lines of the detail pane for the selected tree node, and
// the texts of MMS values for the pane, the data set view and the reports pane.
//
// Everything here is pure: no I/O, no state; the pane is rebuilt on every redraw. Lines are
// already styled, one text per line with no line breaks inside. Text that came from the server
// (names, strings, error texts) is escaped and cut before it is styled, and the number of lines
// built for one value is bounded, so neither a hostile name nor a huge array can slow a frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "trelvik/tree.h"

namespace trelvik {

// The display tree of a type description.
struct typeNode {
  std::string name;          // component name within a structure; empty otherwise
  mms::DataType kind{};      // 0 for the empty node (no type known)
  std::vector<typeNode> children;  // structure components, in order
  mms::Boxed<typeNode> elem;       // array element type
  std::uint32_t count = 0;         // array: element count of the type description
  // Integer, Unsigned, BitString: size in bits; FloatingPoint: format width in bits;
  // VisibleString, OctetString: longest length in octets. 0 when not given.
  int size = 0;
  bool operator==(const typeNode&) const = default;
};

// The values read for a data set's members, by position; an absent entry is a member whose
// read failed.
using MemberValues = std::vector<std::optional<mms::DataValue>>;

// At most this many lines are built for the detail pane (far more than any terminal shows);
// longer member lists and values are cut there.
inline constexpr std::size_t kMaxDetailLines = 500;

// A count of seconds since 1970 in UTC as "YYYY-MM-DD", separator, "HH:MM:SS".
std::string calendarText(std::int64_t secs, char sep);

typeNode buildTypeNode(const mms::TypeSpecification* spec);
inline typeNode buildTypeNode(const mms::TypeSpecification& spec) { return buildTypeNode(&spec); }

// "Array[10]", "Structure{a, b}", or the kind's name ("FloatingPoint", "Unknown(0)").
std::string typeSummary(const typeNode& t);

// The detail pane of a node (null: "(empty)"). `value` and `err` are the cached read of a
// variable (null when there is none); `type` and `typeKnown` its cached type; `members` and
// `memberValues` the cached member list and values of a data set.
// `typeErr`: why the type could not be read (shown in place of the type); `membersErr`: why a
// data set's members could not be listed.
//
// A select variable (tase2::IsSelectVariable) says so: "select variable of device X: reading it
// selects the device", and, while it has no value, that it is read only after a confirm; so does
// a data set holding one, or whose members are not known.
std::vector<std::string> detailLines(const treeNode* node, const mms::DataValue* value, const core::Error* err,
                                     const typeNode& type, bool typeKnown, const std::vector<mms::ObjectRef>& members,
                                     const MemberValues& memberValues, const core::Error* typeErr = nullptr,
                                     const core::Error* membersErr = nullptr);

// The detail pane of a data set node, under its already rendered title line.
std::vector<std::string> datasetDetail(const treeNode& node, const std::string& title,
                                       const std::vector<mms::ObjectRef>& members, const MemberValues& memberValues,
                                       const core::Error* membersErr = nullptr);

// The fields of a transfer set slot's value in words (data set, interval, integrity, buffer
// time, conditions, RBE, status); empty when the value is no slot structure.
std::vector<std::string> transferSetLines(const mms::DataValue& value);

// The "Decoded:" block of the ICCP interpretation; empty when the value is no ICCP shape.
std::vector<std::string> decodedLines(const mms::DataValue& value);

// A value as indented lines: scalars on one line, arrays and structures as a header line and
// their elements one level deeper, named after the type's components where it has them.
std::vector<std::string> renderValue(std::string_view name, const mms::DataValue* value, int depth,
                                     const typeNode& type);

// A structure's components in order: the ordered form when present, else the keyed form's
// numeric keys sorted as numbers, named "[n]".
std::vector<mms::NamedDataValue> structFields(const mms::DataValue& v);

// A bit string as text: DS condition names when the field name contains "Condition", else hex
// with the positions of the set bits ("a0 [b0,b2]", "00 (no bits set)").
std::string decodeBitString(std::string_view name, const mms::DataValue& v);

// One scalar as text ("12.500", "42", "true", "\"text\"", "1970-01-01 01:02:03.004", "0x0aff").
std::string formatScalar(const mms::DataValue* v);
// A value on one line: structures as "{a,b}", everything else as formatScalar.
std::string formatValue(const mms::DataValue* v);
// The ICCP value with its validity badge ("12.500 ●good"), or formatValue for other shapes.
std::string formatDecodedCompact(const mms::DataValue& v);
// Appends formatDecodedCompact(v) to `out`.
void appendDecodedCompact(std::string& out, const mms::DataValue& v);

// "●good" in green, "●held"/"●suspect"/"●questionable" in orange, others in red; "" for "".
std::string validityBadge(std::string_view validity);
// Appends validityBadge(validity) to `out`.
void appendValidityBadge(std::string& out, std::string_view validity);
// The badge of a quality attached to the value; "" when there is none.
std::string qualityBadge(const mms::DataValue& v);

}  // namespace trelvik
