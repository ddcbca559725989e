/*
 * Turns typed text and key events into typed MMS values and requests, for three modal forms. Each
 * form's update maps one event to an outcome: editing keys go on to the focused input, while enter
 * on a complete form hands back a finished value or request. Write values pass through
 * parseWriteValue, which picks the parser for the variable's type and answers with either a value
 * or the reason for refusal. The transfer set form reads its numbers leniently instead, falling
 * back to defaults, and its request is later translated into the client's own structure. The focus
 * positions are plain numbers that have to agree between focusedInput, update and view.
 */
#include "trelvik/forms.h"

#include <cctype>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <tuple>

#include "core/strf.h"
#include "trelvik/styles.h"
#include "trelvik/text.h"
#include "trelvik/tree.h"

namespace trelvik {

namespace {

// Server names shown in a form box are cut to this many cells.
constexpr int kNameCells = 120;

// Reads the whole of s as a T, or gives nothing. from_chars stops at the first character it cannot
// use, so comparing the end pointer is what refuses "12a". Overflow, blanks and a leading '+' are
// refused too, and a '-' is accepted only for signed types.
template <typename T>
std::optional<T> parseWhole(std::string_view s) {
  T v{};
  const char* end = s.data() + s.size();
  const auto res = std::from_chars(s.data(), end, v);
  if (s.empty() || res.ec != std::errc() || res.ptr != end) return std::nullopt;
  return v;
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> parseSigned(std::string_view s) {
  // from_chars takes no '+', so one is dropped here. "+-5" keeps its sign and therefore fails,
  // rather than being read as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  return parseWhole<std::int64_t>(s);
}

// Keeps the width within 1..64, so that the shifts in parseInteger stay defined; a size of 0 or 65
// counts as 64.
int intBits(const writeType& t) { return t.bits >= 1 && t.bits <= 64 ? t.bits : 64; }

// True when the digits before any exponent include one that is not 0: the number typed is not
// zero, whatever it rounds to.
bool nonZeroDigits(std::string_view s) {
  // Stopping at the exponent matters for "0.0e7": the 7 says nothing about whether the number is
  // zero.
  for (char c : s) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

core::Error refused(std::string text) { return core::Error(std::move(text)); }

// Empty text is not digits, so a lone "+" or "-" leaves parseInteger's fast path and ends as "not
// a whole number".
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Plain digits are range-checked as integers. Any other notation is read as a double and, if
// whole, passed back through this function as digits, so both routes meet the same range check;
// the second pass is all digits and cannot recurse again. The text must already be trimmed and not
// empty to get a useful message.
core::Result<mms::DataValue> parseInteger(const writeType& t, std::string_view text) {
  const int bits = intBits(t);
  const std::string name = writeTypeName(t);
  const bool isUnsigned = t.kind == mms::DataType::Unsigned;
  // 64 bits is a case of its own because shifting a 64-bit value by 64 is undefined. With 8 bits
  // the limits come out as 255 unsigned and -128..127 signed.
  const std::uint64_t umax = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  const std::int64_t max = bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = -max - 1;
  auto outOfRange = [&] {
    return std::unexpected(refused(
        isUnsigned ? core::strf("out of range for %s (0..%llu)", name.c_str(), static_cast<unsigned long long>(umax))
                   : core::strf("out of range for %s (%lld..%lld)", name.c_str(), static_cast<long long>(min),
                                static_cast<long long>(max))));
  };
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = !text.empty() && (text.front() == '+' || negative) ? text.substr(1) : text;
  if (!allDigits(digits)) {
    // A number in other notation: a whole one the type cannot hold is out of range (1e300), a
    // whole one it can is taken as that integer (1e3); anything else is not whole.
    const std::string_view num = text.size() > 1 && text.front() == '+' && text[1] != '-' ? text.substr(1) : text;
    // Read as a double, "1e3" gives 1000 and "5.0" gives 5, while "2.5" fails the floor test below
    // and "inf" the finite test.
    double d = 0;
    const auto rd = std::from_chars(num.data(), num.data() + num.size(), d);
    // Also true when the number is out of double's range, since from_chars then still moves past
    // the whole pattern. strtod tells the two cases apart: 1e400 becomes infinity, 1e-400 does
    // not.
    const bool read = !num.empty() && rd.ptr == num.data() + num.size();
    // Out of double's range: too large (out of range) or too small (not whole).
    if (read && rd.ec == std::errc::result_out_of_range && std::isinf(std::strtod(std::string(num).c_str(), nullptr)))
      return outOfRange();
    if (read && rd.ec == std::errc() && std::isfinite(d) && std::floor(d) == d) {
      // Converting a double outside the integer type's range is undefined, so the size is checked
      // before each cast. These bounds lie slightly inside the 64-bit limits.
      if (d < -9.2e18 || d > 1.8e19) return outOfRange();
      // A negative number goes through the signed cast even for an unsigned type: "-1e3" becomes
      // "-1000", which the second pass reports as out of range.
      if (d < 0 || !isUnsigned) {
        if (d > 9.2e18) return outOfRange();
        return parseInteger(t, std::to_string(static_cast<std::int64_t>(d)));
      }
      return parseInteger(t, std::to_string(static_cast<std::uint64_t>(d)));
    }
    return std::unexpected(refused("not a whole number"));
  }
  if (isUnsigned) {
    // The text is known to be digits here, so a failed read can only mean more than 64 bits hold.
    // "-0" is accepted as 0, any other negative is out of range.
    const auto v = parseWhole<std::uint64_t>(digits);
    const bool zero = v && *v == 0;
    if (!v || *v > umax || (negative && !zero)) return outOfRange();
    return mms::NewUnsignedValue(*v);
  }
  // Reads the text with its sign, not the bare digits, so that the lowest value (-128 for 8 bits)
  // fits without negating anything.
  const auto v = parseSigned(text);
  if (!v || *v < min || *v > max) return outOfRange();
  return mms::NewIntegerValue(*v);
}

// Reads the text as a double first, to judge its magnitude, and for single precision a second time
// as a float. A type whose size is not 64 is treated as single precision, as in writeTypeName.
core::Result<mms::DataValue> parseFloating(const writeType& t, std::string_view text) {
  const bool dbl = t.bits == 64;
  const std::string name = writeTypeName(t);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const std::string low = lower(text);
  // These tests come before the number is read because from_chars would accept "nan" and "inf" as
  // valid input.
  if (low.find("nan") != std::string::npos) return std::unexpected(refused("NaN cannot be written"));
  if (low.find("inf") != std::string::npos) return std::unexpected(refused("infinity cannot be written"));
  const char* end = text.data() + text.size();
  double d = 0;
  const auto rd = std::from_chars(text.data(), end, d);
  // An out-of-range result is let through here: the text is a proper number, and the checks below
  // decide whether it is too large or too small.
  if (text.empty() || rd.ptr != end || (rd.ec != std::errc() && rd.ec != std::errc::result_out_of_range)) {
    return std::unexpected(refused("not a number"));
  }
  if (rd.ec == std::errc::result_out_of_range) {
    // Out of double's range: only the magnitude matters from here on (huge or tiny).
    d = std::strtod(std::string(text).c_str(), nullptr);
  }
  // Taken from the text because d may already have been rounded to 0. It separates "0.0", which
  // may be written, from "1e-400", which may not.
  const bool nonZero = nonZeroDigits(text);
  const double largest = dbl ? std::numeric_limits<double>::max() : std::numeric_limits<float>::max();
  auto tooLarge = [&] {
    return std::unexpected(refused(core::strf("too large for %s (largest %g)", name.c_str(), largest)));
  };
  auto tooSmall = [&] {
    return std::unexpected(refused(core::strf("too small for %s: it would be written as 0", name.c_str())));
  };
  if (dbl) {
    if (!std::isfinite(d)) return tooLarge();
    if (d == 0 && nonZero) return tooSmall();
    mms::DataValue v;
    v.Type = mms::DataType::FloatingPoint;
    v.FloatVal = d;
    v.FloatFormatWidth = 64;
    return v;
  }
  float f = 0;
  // Read from the text again instead of narrowing d, so that the decimal is rounded once and not
  // twice.
  const auto rf = std::from_chars(text.data(), end, f);
  if (rf.ec != std::errc() || rf.ptr != end || !std::isfinite(f)) {
    // Out of single precision's range: too large, or so small it would round away.
    if (!std::isfinite(d) || std::fabs(d) >= 1.0) return tooLarge();
    f = static_cast<float>(d);
  }
  // Catches both a float read as 0 and one narrowed to 0 above; a typed zero passes.
  if (f == 0 && nonZero) return tooSmall();
  return mms::NewFloat32Value(f);
}

// A field value read as a decimal integer, or the fallback when unreadable or negative.
int secondsOr(const term::TextInput& in, int fallback) {
  // "2.5", "-3", empty text and numbers above int's maximum all give the fallback, so the cast
  // below cannot overflow.
  const auto v = parseSigned(trim(in.Value()));
  if (!v || *v < 0 || *v > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*v);
}

// Gives an empty string for messages that are not key presses. They match none of the keys the
// forms handle and so fall through to the focused input.
std::string keyOf(const term::Msg& msg) {
  const auto* k = msg.As<term::KeyMsg>();
  return k != nullptr ? k->key : std::string();
}

std::string refText(const mms::ObjectRef& r) { return r.Domain.empty() ? r.Item : r.Domain + "/" + r.Item; }

term::TextInput makeInput(std::string placeholder, std::string value, int limit, int width) {
  term::TextInput in;
  in.placeholder = std::move(placeholder);
  in.charLimit = limit;
  in.width = width;
  in.SetValue(value);
  return in;
}

}  // namespace

// Names the width that will really be used: an Integer of size 0 is shown as "Integer64", the
// range parseInteger checks it against.
std::string writeTypeName(const writeType& t) {
  switch (t.kind) {
    case mms::DataType::Boolean: return "Boolean";
    case mms::DataType::Integer: return core::strf("Integer%d", intBits(t));
    case mms::DataType::Unsigned: return core::strf("Unsigned%d", intBits(t));
    case mms::DataType::FloatingPoint: return t.bits == 64 ? "Float64" : "Float32";
    case mms::DataType::VisibleString: return "VisibleString";
    default: return mms::String(t.kind);
  }
}

// Integer sizes are passed on as they are, since intBits settles odd ones later; a negative string
// size becomes 0, meaning no limit.
std::optional<writeType> writeTypeOf(const typeNode& t) {
  switch (t.kind) {
    case mms::DataType::Boolean: return writeType{t.kind, 0, 0};
    case mms::DataType::Integer:
    case mms::DataType::Unsigned: return writeType{t.kind, t.size, 0};
    case mms::DataType::FloatingPoint: return writeType{t.kind, t.size == 64 ? 64 : 32, 0};
    case mms::DataType::VisibleString: return writeType{t.kind, 0, std::max(t.size, 0)};
    default: return std::nullopt;
  }
}

// The match is case-sensitive and on the first 8 characters; substr simply returns a shorter name
// whole.
writeType writeTypeByName(std::string_view item) {
  if (item.substr(0, 8) == "Command_") return writeType{mms::DataType::Boolean, 0, 0};
  return writeType{mms::DataType::FloatingPoint, 32, 0};
}

core::Result<mms::DataValue> parseWriteValue(const writeType& type, std::string_view text) {
  text = trim(text);
  // A string variable may be set to empty text; for the other types an empty box is refused before
  // any parser sees it.
  if (text.empty() && type.kind != mms::DataType::VisibleString) return std::unexpected(refused("enter a value"));
  switch (type.kind) {
    case mms::DataType::Boolean: {
      const std::string t = lower(text);
      if (t == "1" || t == "t" || t == "true" || t == "on") return mms::NewBooleanValue(true);
      if (t == "0" || t == "f" || t == "false" || t == "off") return mms::NewBooleanValue(false);
      return std::unexpected(refused("not a Boolean: type true or false (on/off, 1/0)"));
    }
    case mms::DataType::Integer:
    case mms::DataType::Unsigned: return parseInteger(type, text);
    case mms::DataType::FloatingPoint: return parseFloating(type, text);
    case mms::DataType::VisibleString:
      // Counts bytes after trimming. The length is checked before the characters, so text that
      // breaks both rules gets the length message.
      if (type.maxLength > 0 && text.size() > static_cast<std::size_t>(type.maxLength)) {
        return std::unexpected(refused(core::strf("longer than %d characters", type.maxLength)));
      }
      for (char c : text) {
        // The bytes of a multi-byte UTF-8 character are all above 0x7E when taken as unsigned, so
        // such text is refused here.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
          return std::unexpected(refused("only printable ASCII characters can be written"));
        }
      }
      return mms::NewVisibleStringValue(std::string(text));
    default: return std::unexpected(refused(core::strf("cannot write a %s", writeTypeName(type).c_str())));
  }
}

// ---------------------------------------------------------------------------------------------

writeForm newWriteForm(const std::string& domain, const std::string& item, std::optional<writeType> type,
                       std::string source) {
  writeForm f;
  f.target = mms::ObjectRef{domain, item};
  f.input = makeInput("", "", 80, 40);
  // Without a type, source is ignored and typeSource stays empty, which is what makes update hold
  // back "enter".
  if (type) f.setType(*type, std::move(source));
  f.input.Focus();
  return f;
}

// A non-empty source is what lets "enter" through. Text typed while waiting is kept, and is parsed
// against the new type on the next "enter".
void writeForm::setType(const writeType& t, std::string source) {
  type = t;
  typeSource = std::move(source);
  input.placeholder = writeTypeName(t);
}

writeForm::Outcome writeForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  if (key == "esc") return {FormAction::Cancel, {}, {}};
  if (key == "enter") {
    // The type still holds its single precision default at this point, so parsing now could build
    // a value of the wrong type.
    if (typeSource.empty()) {
      error = "waiting for the variable's type…";
      return {};
    }
    auto v = parseWriteValue(type, input.Value());
    if (!v) {
      error = v.error().text();
      return {};
    }
    error.clear();
    return {FormAction::Submit, {}, std::move(*v)};
  }
  // Reached by every event other than "esc" and "enter", including ones that are not key presses,
  // so each of them clears the last refusal.
  error.clear();
  return {FormAction::Continue, input.Update(msg), {}};
}

std::string writeForm::view() const {
  std::string typeLine = typeSource.empty() ? std::string("reading…") : writeTypeName(type);
  // Must match the source string given for a type from writeTypeByName; it warns the user that the
  // type was not read from the server.
  if (typeSource == "name") typeLine += " (guessed from the name: the server gave no type)";
  std::vector<std::string> lines{
      titleStyle.Render(" Write value "),
      "",
      labelStyle.Render("Target: ") + displayText(target.Domain + "/" + target.Item, kNameCells),
      labelStyle.Render("Type:   ") + typeLine,
      "",
      input.View(),
  };
  if (!error.empty()) lines.push_back(errorStyle.Render(displayText(error, kNameCells)));
  lines.emplace_back();
  lines.push_back(hintStyle.Render("[Enter] send  [Esc] cancel"));
  return boxStyle.Render(joinLines(lines));
}

// ---------------------------------------------------------------------------------------------

dstsForm newDSTSForm(const std::string& domain, const std::string& slot, const std::string& proposedDataSet) {
  dstsForm f;
  f.domain = domain;
  f.slot = slot;
  f.dataset = makeInput("dataset name (VMD-scope) or 'domain/name'", proposedDataSet, 64, 36);
  f.interval = makeInput("5", "5", 5, 8);
  f.integrity = makeInput("300", "300", 6, 8);
  // The box starts at 1, but buffer_seconds falls back to 0, so clearing the box asks for no
  // buffering rather than for 1 second.
  f.bufferTime = makeInput("1", "1", 5, 8);
  f.applyFocus();
  return f;
}

// The missing positions 3, 4, 6 and 7 are the toggles. A change in numbering must also be made in
// update's switch and in the toggleRow calls in view.
term::TextInput* dstsForm::focusedInput() {
  switch (focusIndex) {
    case 0: return &dataset;
    case 1: return &interval;
    case 2: return &integrity;
    case 5: return &bufferTime;
    default: return nullptr;
  }
}

void dstsForm::applyFocus() {
  // Every input is blurred first, so at most one has the focus, and none when the position is a
  // toggle.
  for (term::TextInput* in : {&dataset, &interval, &integrity, &bufferTime}) in->Blur();
  if (term::TextInput* in = focusedInput()) in->Focus();
}

dstsForm::Outcome dstsForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  // At a toggle, space is used up here; at an input it leaves the switch and is typed by the last
  // step of this method.
  if (key == " ") {
    switch (focusIndex) {
      case 3: objectChange = !objectChange; return {};
      case 4: allChangesReported = !allChangesReported; return {};
      case 6: rbe = !rbe; return {};
      case 7: critical = !critical; return {};
      default: break;  // typed into the input below
    }
  } else if (key == "tab" || key == "down") {
    focusIndex = (focusIndex + 1) % 8;
    applyFocus();
    return {};
  } else if (key == "shift+tab" || key == "up") {
    // Adding 7 modulo 8 steps back by one without going negative: 0 becomes 7, and 3 becomes 2.
    focusIndex = (focusIndex + 7) % 8;
    applyFocus();
    return {};
  } else if (key == "esc") {
    return {FormAction::Cancel, {}, {}};
  } else if (key == "enter") {
    // Submits whatever the boxes hold, with unreadable numbers replaced by their fallbacks, so
    // this form shows no error text.
    return {FormAction::Submit, {}, request()};
  }
  if (term::TextInput* in = focusedInput()) return {FormAction::Continue, in->Update(msg), {}};
  // Other events at a toggle have no input to go to and are dropped.
  return {};
}

int dstsForm::interval_seconds() const { return secondsOr(interval, 5); }
int dstsForm::integrity_seconds() const { return secondsOr(integrity, 300); }
int dstsForm::buffer_seconds() const { return secondsOr(bufferTime, 0); }

std::string dstsForm::toggleRow(std::string_view label, bool flag, int position) const {
  // A string_view need not end in a null character, so its length is passed along with the
  // pointer.
  std::string row = core::strf("%.*s: %s", static_cast<int>(label.size()), label.data(), core::boolText(flag));
  if (focusIndex == position) row = "▶ " + row + "   (press space to toggle)";
  return row;
}

// Copies the form's state into a request that stands on its own, so the caller can drop the form
// afterwards.
DSTSRequest dstsForm::request() const {
  DSTSRequest r;
  r.domain = domain;
  r.slot = slot;
  r.dataset = std::string(trim(dataset.Value()));
  r.interval = interval_seconds();
  r.integrity = integrity_seconds();
  r.objectChange = objectChange;
  r.bufferTime = buffer_seconds();
  r.rbe = rbe;
  r.allChangesReported = allChangesReported;
  r.critical = critical;
  return r;
}

std::string dstsForm::view() const {
  return boxStyle.Render(joinLines({
      titleStyle.Render(" Activate DSTransferSet "),
      "",
      // One label column, as wide as the widest label and a space.
      labelStyle.Render("Slot:       ") + displayText(domain + "/" + slot, kNameCells),
      "",
      labelStyle.Render("Dataset:    ") + dataset.View(),
      labelStyle.Render("Interval:   ") + interval.View() + " s",
      labelStyle.Render("Integrity:  ") + integrity.View() + " s (0 = same as Interval)",
      toggleRow("ObjectChange", objectChange, 3),
      toggleRow("AllChanges", allChangesReported, 4),
      labelStyle.Render("BufferTime: ") + bufferTime.View() + " s (0 = immediate)",
      toggleRow("RBE", rbe, 6),
      toggleRow("Critical", critical, 7),
      "",
      hintStyle.Render("[Tab] next  [Enter] activate  [Esc] cancel"),
  }));
}

// Only the first slash splits: "A/B/C" gives ("A", "B/C"), and "ICC1/" gives ("ICC1", "").
std::pair<std::string, std::string> splitDataSetText(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return {"", std::string(text)};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// An interval of 5 with ObjectChange on and an integrity of 0 gives Interval and Change; with both
// numbers 0 and the toggle off, no bit is set.
tase2::DSCondition requestedConditions(int interval, bool objectChange, int integrity) {
  std::int64_t bits = 0;
  if (interval > 0) bits |= tase2::DSCondition::Interval;
  if (objectChange) bits |= tase2::DSCondition::Change;
  if (integrity > 0) bits |= tase2::DSCondition::Integrity;
  return tase2::DSCondition(bits);
}

tase2::Client::TransferSetRequest transferSetRequest(const DSTSRequest& r) {
  tase2::Client::TransferSetRequest req;
  req.Domain = r.domain;
  req.Slot = r.slot;
  std::tie(req.DSDomain, req.DSName) = splitDataSetText(r.dataset);
  req.Interval = r.interval;
  req.BufferTime = r.bufferTime;
  req.IntegrityPeriod = r.integrity;
  req.RBE = r.rbe;
  req.AllChangesReported = r.allChangesReported;
  req.Critical = r.critical;
  // Derived from the same numbers as the fields above, so a period of 0 is sent without its
  // condition bit.
  req.Conditions = requestedConditions(r.interval, r.objectChange, r.integrity);
  return req;
}

// ---------------------------------------------------------------------------------------------

dataSetForm newDataSetForm(const std::vector<mms::ObjectRef>& members) {
  dataSetForm f;
  f.members = members;
  std::string common;
  // False for an empty list, which keeps front() from being called below when there is no first
  // member.
  bool same = !members.empty();
  for (const auto& m : members) {
    if (m.Domain != members.front().Domain) same = false;
  }
  // Members from different domains leave the box blank, which proposes VMD scope; the user can
  // still type a domain.
  if (same) common = members.front().Domain;
  f.name = makeInput("dataset name", "", 64, 32);
  f.domain = makeInput("domain (blank = VMD-scope)", common, 32, 32);
  f.name.Focus();
  return f;
}

dataSetForm::Outcome dataSetForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  if (key == "tab" || key == "shift+tab" || key == "up" || key == "down") {
    // With two inputs, forward and back are the same step, so all four keys share it.
    focusIndex = (focusIndex + 1) % 2;
    if (focusIndex == 0) {
      name.Focus();
      domain.Blur();
    } else {
      domain.Focus();
      name.Blur();
    }
    return {};
  }
  if (key == "esc") return {FormAction::Cancel, {}, {}};
  if (key == "enter") {
    const std::string n(trim(name.Value()));
    // The form stays open without a message; an empty member list is already pointed out by view.
    if (n.empty() || members.empty()) return {};
    return {FormAction::Submit, {}, DataSetRequest{std::string(trim(domain.Value())), n, members}};
  }
  return {FormAction::Continue, focusedInput()->Update(msg), {}};
}

std::string dataSetForm::view() const {
  // Trimmed as on submit, so the Scope line follows the typing and a box of blanks shows as VMD.
  const std::string dom(trim(domain.Value()));
  std::vector<std::string> lines{
      titleStyle.Render(" Create DataSet "),
      "",
      labelStyle.Render("Name:    ") + name.View(),
      labelStyle.Render("Domain:  ") + domain.View(),
      labelStyle.Render("Scope:   ") + (dom.empty() ? std::string("VMD") : "Domain " + displayText(dom, kNameCells)),
      "",
      labelStyle.Render(core::strf("Members (%zu):", members.size())),
  };
  for (const auto& m : members) lines.push_back("  • " + displayText(refText(m), kNameCells));
  if (members.empty()) {
    lines.push_back(errorStyle.Render("  (no variables marked — press [m] on variables first)"));
  }
  lines.emplace_back();
  lines.push_back(hintStyle.Render("[Tab] next field  [Enter] create  [Esc] cancel"));
  return boxStyle.Render(joinLines(lines));
}

}  // namespace trelvik
