#include "trelvik/forms.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/strf.h"
#include "trelvik/styles.h"
#include "trelvik/tree.h"

namespace trelvik {

namespace {

// Server names shown in a form box are cut to this many cells.
constexpr int kNameCells = 120;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  return parseWhole<std::int64_t>(s);
}

std::optional<float> parseFloat32(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  float f = 0;
  const auto res = std::from_chars(s.data(), end, f);
  if (s.empty() || res.ptr != end) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too small for single precision rounds towards zero; too large is an error.
    double d = 0;
    const auto rd = std::from_chars(s.data(), end, d);
    if (rd.ptr != end || (rd.ec != std::errc() && rd.ec != std::errc::result_out_of_range)) return std::nullopt;
    if (!(std::fabs(d) < 1.0)) return std::nullopt;
    f = static_cast<float>(d);
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(f)) return std::nullopt;  // "inf" and "nan" are no values to send
  return f;
}

// A field value read as a decimal integer, or the fallback when unreadable or negative.
int secondsOr(const term::TextInput& in, int fallback) {
  const auto v = parseSigned(trim(in.Value()));
  if (!v || *v < 0 || *v > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*v);
}

std::string keyOf(const term::Msg& msg) {
  const auto* k = msg.As<term::KeyMsg>();
  return k != nullptr ? k->key : std::string();
}

std::string refText(const mms::ObjectRef& r) { return r.Domain.empty() ? r.Item : r.Domain + "/" + r.Item; }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

term::TextInput makeInput(std::string placeholder, std::string value, int limit, int width) {
  term::TextInput in;
  in.placeholder = std::move(placeholder);
  in.charLimit = limit;
  in.width = width;
  in.SetValue(value);
  return in;
}

}  // namespace

std::optional<mms::DataValue> parseTypedValue(std::string_view guess, std::string_view text) {
  text = trim(text);
  if (guess == "int") {
    if (auto v = parseSigned(text)) return mms::NewIntegerValue(*v);
  } else if (guess == "uint") {
    if (!text.empty() && text.front() != '-' && text.front() != '+') {
      if (auto v = parseWhole<std::uint64_t>(text)) return mms::NewUnsignedValue(*v);
    }
  } else if (guess == "float") {
    if (auto f = parseFloat32(text)) return mms::NewFloat32Value(*f);
  } else if (guess == "bool") {
    const std::string t = lower(text);
    if (t == "1" || t == "t" || t == "true" || t == "on") return mms::NewBooleanValue(true);
    if (t == "0" || t == "f" || t == "false" || t == "off") return mms::NewBooleanValue(false);
  } else if (guess == "str") {
    return mms::NewVisibleStringValue(std::string(text));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

writeForm newWriteForm(const std::string& domain, const std::string& item, const std::string& guess) {
  writeForm f;
  f.target = mms::ObjectRef{domain, item};
  f.guess = guess;
  f.input = makeInput(guess, "", 80, 40);
  f.input.Focus();
  return f;
}

writeForm::Outcome writeForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  if (key == "esc") return {FormAction::Cancel, {}, {}};
  if (key == "enter") {
    if (auto v = parseTypedValue(guess, input.Value())) return {FormAction::Submit, {}, std::move(v)};
    return {};
  }
  return {FormAction::Continue, input.Update(msg), {}};
}

std::string writeForm::view() const {
  return boxStyle.Render(joinLines({
      titleStyle.Render(" Write value "),
      "",
      labelStyle.Render("Target: ") + displayText(target.Domain + "/" + target.Item, kNameCells),
      labelStyle.Render("Hint:   ") + guess,
      "",
      input.View(),
      "",
      hintStyle.Render("[Enter] send  [Esc] cancel"),
  }));
}

// ---------------------------------------------------------------------------------------------

dstsForm newDSTSForm(const std::string& domain, const std::string& slot, const std::string& proposedDataSet) {
  dstsForm f;
  f.domain = domain;
  f.slot = slot;
  f.dataset = makeInput("dataset name (VMD-scope) or 'domain/name'", proposedDataSet, 64, 36);
  f.interval = makeInput("5", "5", 5, 8);
  f.integrity = makeInput("300", "300", 6, 8);
  f.bufferTime = makeInput("1", "1", 5, 8);
  f.applyFocus();
  return f;
}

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
  for (term::TextInput* in : {&dataset, &interval, &integrity, &bufferTime}) in->Blur();
  if (term::TextInput* in = focusedInput()) in->Focus();
}

dstsForm::Outcome dstsForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  if (key == " ") {
    switch (focusIndex) {
      case 3: objectChange = !objectChange; return {};
      case 4: allChangesReported = !allChangesReported; return {};
      case 6: rbe = !rbe; return {};
      default: break;  // typed into the input below
    }
  } else if (key == "tab" || key == "down") {
    focusIndex = (focusIndex + 1) % 7;
    applyFocus();
    return {};
  } else if (key == "shift+tab" || key == "up") {
    focusIndex = (focusIndex + 6) % 7;
    applyFocus();
    return {};
  } else if (key == "esc") {
    return {FormAction::Cancel, {}, {}};
  } else if (key == "enter") {
    return {FormAction::Submit, {}, request()};
  }
  if (term::TextInput* in = focusedInput()) return {FormAction::Continue, in->Update(msg), {}};
  return {};
}

int dstsForm::interval_seconds() const { return secondsOr(interval, 5); }
int dstsForm::integrity_seconds() const { return secondsOr(integrity, 300); }
int dstsForm::buffer_seconds() const { return secondsOr(bufferTime, 0); }

std::string dstsForm::toggleRow(std::string_view label, bool flag, int position) const {
  std::string row = core::strf("%.*s: %s", static_cast<int>(label.size()), label.data(), core::boolText(flag));
  if (focusIndex == position) row = "▶ " + row + "   (press space to toggle)";
  return row;
}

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
  return r;
}

std::string dstsForm::view() const {
  return boxStyle.Render(joinLines({
      titleStyle.Render(" Activate DSTransferSet "),
      "",
      labelStyle.Render("Slot:      ") + displayText(domain + "/" + slot, kNameCells),
      "",
      labelStyle.Render("Dataset:   ") + dataset.View(),
      labelStyle.Render("Interval:  ") + interval.View() + " s",
      labelStyle.Render("Integrity: ") + integrity.View() + " s (0 = same as Interval)",
      toggleRow("ObjectChange", objectChange, 3),
      toggleRow("AllChanges", allChangesReported, 4),
      labelStyle.Render("BufferTime:") + bufferTime.View() + " s (0 = immediate)",
      toggleRow("RBE", rbe, 6),
      "",
      hintStyle.Render("[Tab] next  [Enter] activate  [Esc] cancel"),
  }));
}

std::pair<std::string, std::string> splitDataSetText(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return {"", std::string(text)};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

tase2::DSCondition requestedConditions(int interval, bool objectChange, int integrity) {
  std::int64_t bits = 0;
  if (interval > 0) bits |= tase2::DSCondition::Interval;
  if (objectChange) bits |= tase2::DSCondition::Change;
  if (integrity > 0) bits |= tase2::DSCondition::Integrity;
  return tase2::DSCondition(bits);
}

// ---------------------------------------------------------------------------------------------

dataSetForm newDataSetForm(const std::vector<mms::ObjectRef>& members) {
  dataSetForm f;
  f.members = members;
  std::string common;
  bool same = !members.empty();
  for (const auto& m : members) {
    if (m.Domain != members.front().Domain) same = false;
  }
  if (same) common = members.front().Domain;
  f.name = makeInput("dataset name", "", 64, 32);
  f.domain = makeInput("domain (blank = VMD-scope)", common, 32, 32);
  f.name.Focus();
  return f;
}

dataSetForm::Outcome dataSetForm::update(const term::Msg& msg) {
  const std::string key = keyOf(msg);
  if (key == "tab" || key == "shift+tab" || key == "up" || key == "down") {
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
    if (n.empty() || members.empty()) return {};
    return {FormAction::Submit, {}, DataSetRequest{std::string(trim(domain.Value())), n, members}};
  }
  return {FormAction::Continue, focusedInput()->Update(msg), {}};
}

std::string dataSetForm::view() const {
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
