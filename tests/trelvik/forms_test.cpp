#include "trelvik/forms.h"

#include <gtest/gtest.h>

#include <cmath>

#include "term/text.h"

namespace trelvik {
namespace {

term::Msg key(std::string k) { return term::KeyMsg{std::move(k)}; }

template <typename Form>
void type(Form& f, std::string_view text) {
  for (char c : text) f.update(key(std::string(1, c)));
}

TEST(ParseTypedValue, Table) {
  struct Case {
    const char* guess;
    const char* text;
    std::optional<mms::DataValue> want;
  };
  const Case cases[] = {
      {"bool", "ON", mms::NewBooleanValue(true)},
      {"bool", " off ", mms::NewBooleanValue(false)},
      {"bool", "T", mms::NewBooleanValue(true)},
      {"bool", "0", mms::NewBooleanValue(false)},
      {"bool", "yes", std::nullopt},
      {"bool", "", std::nullopt},
      {"int", "-42", mms::NewIntegerValue(-42)},
      {"int", "+7", mms::NewIntegerValue(7)},
      {"int", "9223372036854775807", mms::NewIntegerValue(9223372036854775807LL)},
      {"int", "9223372036854775808", std::nullopt},
      {"int", "1.5", std::nullopt},
      {"int", "12abc", std::nullopt},
      {"uint", "18446744073709551615", mms::NewUnsignedValue(18446744073709551615ULL)},
      {"uint", "18446744073709551616", std::nullopt},
      {"uint", "-1", std::nullopt},
      {"float", "12.5", mms::NewFloat32Value(12.5f)},
      {"float", "0.1", mms::NewFloat32Value(0.1f)},
      {"float", "-3e38", mms::NewFloat32Value(-3e38f)},
      {"float", "1e40", std::nullopt},  // beyond single precision
      {"float", "-1e40", std::nullopt},
      {"float", "1e-50", mms::NewFloat32Value(0.0f)},
      {"float", "nan", std::nullopt},
      {"float", "inf", std::nullopt},
      {"float", "1,5", std::nullopt},
      {"str", "  hello world ", mms::NewVisibleStringValue("hello world")},
      {"str", "", mms::NewVisibleStringValue("")},
      {"double", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.guess << " '" << c.text << "'");
    EXPECT_EQ(parseTypedValue(c.guess, c.text), c.want);
  }
  // Single precision: 0.1 is held as the float nearest to it, not the double.
  const auto v = parseTypedValue("float", "0.1");
  ASSERT_TRUE(v && v->FloatVal);
  EXPECT_EQ(v->FloatFormatWidth, 32);
  EXPECT_EQ(*v->FloatVal, static_cast<double>(0.1f));
  EXPECT_NE(*v->FloatVal, 0.1);
}

TEST(WriteForm, SubmitCancelAndRejectedText) {
  writeForm f = newWriteForm("ICC1", "Command_Open", "bool");
  EXPECT_TRUE(f.input.Focused());
  EXPECT_EQ(f.input.placeholder, "bool");
  EXPECT_EQ(f.input.charLimit, 80);

  type(f, "yes");
  auto out = f.update(key("enter"));
  EXPECT_EQ(out.action, FormAction::Continue);
  EXPECT_FALSE(out.value.has_value());
  EXPECT_EQ(f.input.Value(), "yes");  // kept as typed

  for (int i = 0; i < 3; ++i) f.update(key("backspace"));
  type(f, "ON");
  out = f.update(key("enter"));
  EXPECT_EQ(out.action, FormAction::Submit);
  EXPECT_EQ(out.value, mms::NewBooleanValue(true));
  EXPECT_EQ(f.target, (mms::ObjectRef{"ICC1", "Command_Open"}));

  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);
  // "q" is text here, not a quit.
  writeForm g = newWriteForm("", "Setpoint_1", "float");
  EXPECT_EQ(g.update(key("q")).action, FormAction::Continue);
  EXPECT_EQ(g.input.Value(), "q");

  const auto lines = term::SplitLines(term::StripAnsi(g.view()));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[4].find("Target: /Setpoint_1"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("Hint:   float"), std::string::npos) << lines[5];
}

TEST(DSTSForm, FocusToggleAndTyping) {
  dstsForm f = newDSTSForm("ICC1", "DSTrans1", "ICC1/DS1");
  EXPECT_EQ(f.dataset.Value(), "ICC1/DS1");
  EXPECT_TRUE(f.dataset.Focused());
  EXPECT_FALSE(f.interval.Focused());
  EXPECT_TRUE(f.objectChange);
  EXPECT_FALSE(f.allChangesReported);
  EXPECT_TRUE(f.rbe);

  f.update(key("shift+tab"));  // wraps from 0 to the RBE toggle
  EXPECT_EQ(f.focusIndex, 6);
  for (auto* in : {&f.dataset, &f.interval, &f.integrity, &f.bufferTime}) EXPECT_FALSE(in->Focused());
  f.update(key(" "));
  EXPECT_FALSE(f.rbe);
  f.update(key("x"));  // ignored at a toggle
  f.update(key("tab"));
  EXPECT_EQ(f.focusIndex, 0);
  f.update(key("down"));
  EXPECT_EQ(f.focusIndex, 1);
  EXPECT_TRUE(f.interval.Focused());
  EXPECT_FALSE(f.dataset.Focused());
  f.update(key(" "));  // typed into the interval input
  EXPECT_EQ(f.interval.Value(), "5 ");
  f.update(key("up"));
  f.update(key("up"));
  EXPECT_EQ(f.focusIndex, 6);
  f.update(key("up"));
  f.update(key("up"));
  f.update(key("up"));
  EXPECT_EQ(f.focusIndex, 3);
  f.update(key(" "));
  EXPECT_FALSE(f.objectChange);
  f.update(key("down"));
  f.update(key(" "));
  EXPECT_TRUE(f.allChangesReported);

  EXPECT_EQ(f.toggleRow("AllChanges", true, 4), "▶ AllChanges: true   (press space to toggle)");
  EXPECT_EQ(f.toggleRow("RBE", false, 6), "RBE: false");
  const std::string view = term::StripAnsi(f.view());
  EXPECT_NE(view.find("Slot:      ICC1/DSTrans1"), std::string::npos);
  EXPECT_NE(view.find("▶ AllChanges: true"), std::string::npos);
  EXPECT_NE(view.find("Integrity: > 300"), std::string::npos) << view;

  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);
}

TEST(DSTSForm, SubmitReadsFieldsWithFallbacks) {
  struct Case {
    const char *interval, *integrity, *buffer;
    int wantInterval, wantIntegrity, wantBuffer;
  } cases[] = {
      {"10", "60", "2", 10, 60, 2},
      {"abc", "-1", "x", 5, 300, 0},
      {" 7 ", "+30", "", 7, 30, 0},
      {"0", "0", "0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << "/" << c.integrity << "/" << c.buffer);
    dstsForm f = newDSTSForm("D", "DSTrans2", "");
    f.dataset.SetValue("  ICC1/DS1  ");
    f.interval.SetValue(c.interval);
    f.integrity.SetValue(c.integrity);
    f.bufferTime.SetValue(c.buffer);
    f.focusIndex = 4;  // enter submits from any position
    const auto out = f.update(key("enter"));
    ASSERT_EQ(out.action, FormAction::Submit);
    ASSERT_TRUE(out.request.has_value());
    const DSTSRequest& r = *out.request;
    EXPECT_EQ(r.domain, "D");
    EXPECT_EQ(r.slot, "DSTrans2");
    EXPECT_EQ(r.dataset, "ICC1/DS1");
    EXPECT_EQ(r.interval, c.wantInterval);
    EXPECT_EQ(r.integrity, c.wantIntegrity);
    EXPECT_EQ(r.bufferTime, c.wantBuffer);
    EXPECT_TRUE(r.objectChange);
    EXPECT_TRUE(r.rbe);
    EXPECT_FALSE(r.allChangesReported);
  }
}

TEST(DSTSActivation, SplitAndConditions) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitDataSetText("ICC1/DS1"), (P{"ICC1", "DS1"}));
  EXPECT_EQ(splitDataSetText("/DS1"), (P{"", "/DS1"}));
  EXPECT_EQ(splitDataSetText("DS1"), (P{"", "DS1"}));
  EXPECT_EQ(splitDataSetText("A/B/C"), (P{"A", "B/C"}));
  EXPECT_EQ(splitDataSetText(""), (P{"", ""}));

  using C = tase2::DSCondition;
  EXPECT_EQ(requestedConditions(0, false, 0), C(0));
  EXPECT_EQ(requestedConditions(5, true, 300), C(C::Interval | C::Change | C::Integrity));
  EXPECT_EQ(requestedConditions(5, false, 0), C(C::Interval));
  EXPECT_EQ(requestedConditions(0, true, 0), C(C::Change));
  // Integrity text "-1" falls back to 300, which still asks for integrity reports.
  dstsForm f = newDSTSForm("D", "S", "DS");
  f.integrity.SetValue("-1");
  EXPECT_TRUE(requestedConditions(f.interval_seconds(), false, f.integrity_seconds()).has(C::Integrity));
}

TEST(DataSetForm, DomainPrefillFocusAndSubmit) {
  EXPECT_EQ(newDataSetForm({{"ICC1", "A"}, {"ICC1", "B"}}).domain.Value(), "ICC1");
  EXPECT_EQ(newDataSetForm({{"ICC1", "A"}, {"ICC2", "B"}}).domain.Value(), "");
  EXPECT_EQ(newDataSetForm({{"", "A"}, {"", "B"}}).domain.Value(), "");

  dataSetForm f = newDataSetForm({{"ICC1", "A"}, {"", "B"}});
  EXPECT_TRUE(f.name.Focused());
  EXPECT_EQ(f.update(key("enter")).action, FormAction::Continue);  // empty name
  type(f, " DS1 ");
  f.update(key("tab"));
  EXPECT_TRUE(f.domain.Focused());
  EXPECT_FALSE(f.name.Focused());
  type(f, "VCC");
  EXPECT_EQ(f.domain.Value(), "VCC");
  EXPECT_NE(term::StripAnsi(f.view()).find("Scope:   Domain VCC"), std::string::npos);
  const auto out = f.update(key("enter"));
  ASSERT_EQ(out.action, FormAction::Submit);
  ASSERT_TRUE(out.request.has_value());
  EXPECT_EQ(out.request->name, "DS1");
  EXPECT_EQ(out.request->domain, "VCC");
  EXPECT_EQ(out.request->qualifiedName(), "VCC/DS1");
  EXPECT_EQ(out.request->members.size(), 2u);
  f.update(key("up"));
  EXPECT_TRUE(f.name.Focused());
  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);

  // No members: enter does nothing, and the box says why.
  dataSetForm empty = newDataSetForm({});
  type(empty, "DS1");
  EXPECT_EQ(empty.update(key("enter")).action, FormAction::Continue);
  const std::string view = term::StripAnsi(empty.view());
  EXPECT_NE(view.find("Members (0):"), std::string::npos);
  EXPECT_NE(view.find("(no variables marked — press [m] on variables first)"), std::string::npos);
  EXPECT_NE(view.find("Scope:   VMD"), std::string::npos);
  EXPECT_EQ(DataSetRequest({"", "DS1", {}}).qualifiedName(), "DS1");
}

}  // namespace
}  // namespace trelvik
