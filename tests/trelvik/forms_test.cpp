/*
 * Tests the text-entry forms by feeding them key messages and checking the returned action, the
 * form's fields and the drawn box. An update answers Continue, Submit or Cancel, and a Submit
 * carries the parsed value or the request built from the inputs. The write form relies on
 * parseWriteValue, so the parser and the choice of the write type are checked first on their own,
 * followed by the form that combines them. The transfer set and dataset forms are then driven
 * through focus moves, fallbacks and submission. No server or model is involved: each form is
 * created in the test and keeps its state between keys.
 */
#include "trelvik/forms.h"

#include <gtest/gtest.h>

#include <cmath>

#include "term/text.h"
#include "trelvik/screen_lines.h"

namespace trelvik {
namespace {

using testing::plainLines;
using testing::sameLines;

term::Msg key(std::string k) { return term::KeyMsg{std::move(k)}; }

// Sends one key message per byte and ignores the outcomes, so it suits plain ASCII text; a
// multi-byte character would arrive in pieces.
template <typename Form>
void type(Form& f, std::string_view text) {
  for (char c : text) f.update(key(std::string(1, c)));
}

// Builds a double precision value by hand, with the width set to 64 to set it apart from the
// single precision values of NewFloat32Value.
mms::DataValue float64(double d) {
  mms::DataValue v;
  v.Type = mms::DataType::FloatingPoint;
  v.FloatVal = d;
  v.FloatFormatWidth = 64;
  return v;
}

// Every type with the texts that must be sent as typed and those that must be refused, with the
// reason shown. A refused text never turns into another value (0, a clamped number, a rounding).
TEST(ParseWriteValue, Table) {
  using mms::DataType;
  // The second field is the width in bits and the third the longest text allowed. A width of 0 for
  // an Integer is handled as 64 bits, as the Integer64 refusals for i64 below show.
  const writeType boolean{DataType::Boolean, 0, 0};
  const writeType i8{DataType::Integer, 8, 0};
  const writeType i16{DataType::Integer, 16, 0};
  const writeType i64{DataType::Integer, 0, 0};
  const writeType u8{DataType::Unsigned, 8, 0};
  const writeType u64{DataType::Unsigned, 64, 0};
  const writeType f32{DataType::FloatingPoint, 32, 0};
  const writeType f64{DataType::FloatingPoint, 64, 0};
  const writeType str10{DataType::VisibleString, 0, 10};
  const writeType bits{DataType::BitString, 8, 0};
  struct Case {
    writeType type;
    const char* text;
    std::optional<mms::DataValue> want;  // nothing: refused
    const char* error = "";              // the refusal's text
  };
  // Limits are tested from both sides: Integer16 takes 32767 and refuses 32768. Exponents are
  // judged by the exact number: 2.55e2 is 255 and just fits Unsigned8, while 2.55e1 is 25.5 and
  // not whole. 1e-999 is also refused as not whole, although a double would round it to 0.
  // Surrounding spaces are cut before the length check, so "  hello world " counts 11 characters
  // against a limit of 10. Empty text is a valid string but is refused for a Boolean or a number.
  const Case cases[] = {
      {boolean, "ON", mms::NewBooleanValue(true)},
      {boolean, " off ", mms::NewBooleanValue(false)},
      {boolean, "T", mms::NewBooleanValue(true)},
      {boolean, "0", mms::NewBooleanValue(false)},
      {boolean, "yes", std::nullopt, "not a Boolean: type true or false (on/off, 1/0)"},
      {boolean, "", std::nullopt, "enter a value"},
      {i16, "-42", mms::NewIntegerValue(-42)},
      {i16, "+7", mms::NewIntegerValue(7)},
      {i16, "32767", mms::NewIntegerValue(32767)},
      {i16, "-32768", mms::NewIntegerValue(-32768)},
      {i16, "32768", std::nullopt, "out of range for Integer16 (-32768..32767)"},
      {i8, "-129", std::nullopt, "out of range for Integer8 (-128..127)"},
      {i64, "9223372036854775807", mms::NewIntegerValue(9223372036854775807LL)},
      {i64, "9223372036854775808", std::nullopt, "out of range for Integer64 (-9223372036854775808..9223372036854775807)"},
      {i16, "1.5", std::nullopt, "not a whole number"},
      // Other notations: a whole number the type cannot hold is out of range, one it can is taken.
      {i16, "1e300", std::nullopt, "out of range for Integer16 (-32768..32767)"},
      {i16, "1e999", std::nullopt, "out of range for Integer16 (-32768..32767)"},
      {i16, "-4e4", std::nullopt, "out of range for Integer16 (-32768..32767)"},
      {i16, "1e-999", std::nullopt, "not a whole number"},
      {i16, "2.55e1", std::nullopt, "not a whole number"},
      {i16, "1e3", mms::NewIntegerValue(1000)},
      {u8, "2.55e2", mms::NewUnsignedValue(255)},
      {i16, "12abc", std::nullopt, "not a whole number"},
      {i16, "+-3", std::nullopt, "not a whole number"},
      {u8, "255", mms::NewUnsignedValue(255)},
      {u8, "256", std::nullopt, "out of range for Unsigned8 (0..255)"},
      {u8, "-1", std::nullopt, "out of range for Unsigned8 (0..255)"},
      {u8, "-0", mms::NewUnsignedValue(0)},
      {u64, "18446744073709551615", mms::NewUnsignedValue(18446744073709551615ULL)},
      {u64, "18446744073709551616", std::nullopt, "out of range for Unsigned64 (0..18446744073709551615)"},
      {f32, "12.5", mms::NewFloat32Value(12.5f)},
      {f32, "0.1", mms::NewFloat32Value(0.1f)},
      {f32, "-3e38", mms::NewFloat32Value(-3e38f)},
      {f32, "0", mms::NewFloat32Value(0.0f)},
      {f32, "-0.000e5", mms::NewFloat32Value(-0.0f)},
      {f32, "1e-40", mms::NewFloat32Value(1e-40f)},  // tiny, but not zero in single precision
      {f32, "1e39", std::nullopt, "too large for Float32 (largest 3.40282e+38)"},
      {f32, "-1e40", std::nullopt, "too large for Float32 (largest 3.40282e+38)"},
      {f32, "1e999", std::nullopt, "too large for Float32 (largest 3.40282e+38)"},
      {f32, "1e-50", std::nullopt, "too small for Float32: it would be written as 0"},
      {f32, "1e-999", std::nullopt, "too small for Float32: it would be written as 0"},
      {f32, "nan", std::nullopt, "NaN cannot be written"},
      {f32, "-inf", std::nullopt, "infinity cannot be written"},
      {f32, "1,5", std::nullopt, "not a number"},
      {f32, "", std::nullopt, "enter a value"},
      {f64, "1e39", float64(1e39)},
      {f64, "0.1", float64(0.1)},
      {f64, "1e-50", float64(1e-50)},
      {f64, "1e999", std::nullopt, "too large for Float64 (largest 1.79769e+308)"},
      {f64, "1e-999", std::nullopt, "too small for Float64: it would be written as 0"},
      {str10, "  hello world ", std::nullopt, "longer than 10 characters"},
      {str10, " hello ", mms::NewVisibleStringValue("hello")},
      {str10, "", mms::NewVisibleStringValue("")},
      {str10, "caf\xC3\xA9", std::nullopt, "only printable ASCII characters can be written"},
      {bits, "1", std::nullopt, "cannot write a BitString"},
  };
  for (const auto& c : cases) {
    // Names the type and the text in each failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(::testing::Message() << writeTypeName(c.type) << " '" << c.text << "'");
    const auto got = parseWriteValue(c.type, c.text);
    if (c.want) {
      // The ASSERT guards the dereference below it. It leaves the whole test when it fails, so the
      // remaining rows are not run then.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->String();
      // The exact wording is compared because the write form shows this text to the user
      // unchanged.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Single precision: 0.1 is held as the float nearest to it, not the double.
  const auto v = parseWriteValue(f32, "0.1");
  ASSERT_TRUE(v && v->FloatVal);
  EXPECT_EQ(v->FloatFormatWidth, 32);
  // Widened back to a double, 0.1f is about 0.1000000015. It therefore equals the cast and differs
  // from the double 0.1; both checks together show that the rounding to single precision took
  // place.
  EXPECT_EQ(*v->FloatVal, static_cast<double>(0.1f));
  EXPECT_NE(*v->FloatVal, 0.1);
}

// The description's size means bits for numbers and length for strings, so a VisibleString of 32
// ends up in the third field of writeType. A FloatingPoint without a size becomes 32 bits wide. A
// structure or an empty description gives no write type.
TEST(WriteType, FromTheTypeDescriptionElseTheName) {
  using mms::DataType;
  struct Case {
    typeNode type;
    std::optional<writeType> want;
  };
  // Makes a description without children from a kind and a size.
  auto tn = [](DataType kind, int size) {
    typeNode t;
    t.kind = kind;
    t.size = size;
    return t;
  };
  typeNode structure = tn(DataType::Structure, 0);
  // The child makes this a realistic structure: an Integer member inside does not make the whole
  // writable.
  structure.children.push_back(tn(DataType::Integer, 16));
  const Case cases[] = {
      {tn(DataType::Integer, 16), writeType{DataType::Integer, 16, 0}},
      {tn(DataType::Unsigned, 8), writeType{DataType::Unsigned, 8, 0}},
      {tn(DataType::FloatingPoint, 64), writeType{DataType::FloatingPoint, 64, 0}},
      {tn(DataType::FloatingPoint, 0), writeType{DataType::FloatingPoint, 32, 0}},
      {tn(DataType::Boolean, 0), writeType{DataType::Boolean, 0, 0}},
      {tn(DataType::VisibleString, 32), writeType{DataType::VisibleString, 0, 32}},
      {structure, std::nullopt},
      {typeNode(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(writeTypeOf(c.type), c.want) << typeSummary(c.type);
  // The fallback sees nothing but the name: Command_Open gives a Boolean and Setpoint_1 a 32-bit
  // float.
  EXPECT_EQ(writeTypeByName("Command_Open"), (writeType{DataType::Boolean, 0, 0}));
  EXPECT_EQ(writeTypeByName("Setpoint_1"), (writeType{DataType::FloatingPoint, 32, 0}));
}

// Follows one form through a refusal, a correction and a submit, then a second one whose type
// arrives after the user has started typing. The last argument of newWriteForm and setType tells
// where the type came from, which decides whether the box calls it a guess.
TEST(WriteForm, SubmitCancelAndRefusalsInTheForm) {
  writeForm f = newWriteForm("ICC1", "Command_Open", writeType{mms::DataType::Boolean, 0, 0}, "server");
  EXPECT_TRUE(f.input.Focused());
  EXPECT_EQ(f.input.placeholder, "Boolean");
  EXPECT_EQ(f.input.charLimit, 80);

  type(f, "yes");
  auto out = f.update(key("enter"));
  // A refusal is reported as Continue with no value, so the caller keeps the form open and has
  // nothing to send.
  EXPECT_EQ(out.action, FormAction::Continue);
  EXPECT_FALSE(out.value.has_value());
  EXPECT_EQ(f.input.Value(), "yes");  // kept as typed
  // The refusal under the text, in the box.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(f.view()), (std::vector<std::string>{
      "╔═══════════════════════════════════════════════════╗",
      "║                                                   ║",
      "║    Write value                                    ║",
      "║                                                   ║",
      "║  Target: ICC1/Command_Open                        ║",
      "║  Type:   Boolean                                  ║",
      "║                                                   ║",
      "║  > yes                                            ║",
      "║  not a Boolean: type true or false (on/off, 1/0)  ║",
      "║                                                   ║",
      "║  [Enter] send  [Esc] cancel                       ║",
      "║                                                   ║",
      "╚═══════════════════════════════════════════════════╝",
    }));

  // Three backspaces remove exactly the three letters of "yes", leaving the input empty for the
  // next text.
  for (int i = 0; i < 3; ++i) f.update(key("backspace"));
  EXPECT_EQ(f.error, "");  // an edit clears the refusal
  type(f, "ON");
  out = f.update(key("enter"));
  EXPECT_EQ(out.action, FormAction::Submit);
  EXPECT_EQ(out.value, mms::NewBooleanValue(true));
  // The target is kept as domain and item, ready to be addressed in the write.
  EXPECT_EQ(f.target, (mms::ObjectRef{"ICC1", "Command_Open"}));
  // Escape cancels whatever state the form is in, here even after a submit.
  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);

  // The type not read yet: nothing is sent until it is, whatever was typed.
  writeForm g = newWriteForm("", "Setpoint_1", std::nullopt, "");
  EXPECT_EQ(g.update(key("q")).action, FormAction::Continue);  // "q" is text here, not a quit
  EXPECT_EQ(g.input.Value(), "q");
  g.update(key("backspace"));
  // This text is too large for the type that arrives later, yet the first enter reports the
  // missing type. The range cannot be judged before the type is known.
  type(g, "1e999");
  EXPECT_EQ(g.update(key("enter")).action, FormAction::Continue);
  EXPECT_EQ(g.error, "waiting for the variable's type…");
  // Setting the type leaves the typed text alone, so the next enter parses the same "1e999" again,
  // now against Float32. The "name" origin is what adds the remark about guessing to the Type row.
  g.setType(writeTypeByName("Setpoint_1"), "name");
  out = g.update(key("enter"));
  EXPECT_EQ(out.action, FormAction::Continue);
  EXPECT_EQ(g.error, "too large for Float32 (largest 3.40282e+38)");

  // A VMD-scope target, a type guessed from the name said so, and the refusal.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(g.view()), (std::vector<std::string>{
      "╔════════════════════════════════════════════════════════════════════╗",
      "║                                                                    ║",
      "║    Write value                                                     ║",
      "║                                                                    ║",
      "║  Target: /Setpoint_1                                               ║",
      "║  Type:   Float32 (guessed from the name: the server gave no type)  ║",
      "║                                                                    ║",
      "║  > 1e999                                                           ║",
      "║  too large for Float32 (largest 3.40282e+38)                       ║",
      "║                                                                    ║",
      "║  [Enter] send  [Esc] cancel                                        ║",
      "║                                                                    ║",
      "╚════════════════════════════════════════════════════════════════════╝",
    }));
}

// Focus runs through eight positions in the order of the rows: 0 Dataset, 1 Interval, 2 Integrity,
// 3 ObjectChange, 4 AllChanges, 5 BufferTime, 6 RBE and 7 Critical. Moving past either end wraps
// around. Space flips a toggle but is ordinary text in an input, so the same key is tried in both
// kinds of position.
TEST(DSTSForm, FocusToggleAndTyping) {
  dstsForm f = newDSTSForm("ICC1", "DSTrans1", "ICC1/DS1");
  EXPECT_EQ(f.dataset.Value(), "ICC1/DS1");
  EXPECT_TRUE(f.dataset.Focused());
  EXPECT_FALSE(f.interval.Focused());
  EXPECT_TRUE(f.objectChange);
  EXPECT_FALSE(f.allChangesReported);
  EXPECT_TRUE(f.rbe);

  EXPECT_FALSE(f.critical);

  f.update(key("shift+tab"));  // wraps from 0 to the Critical toggle
  EXPECT_EQ(f.focusIndex, 7);
  f.update(key(" "));
  EXPECT_TRUE(f.critical);
  f.update(key("up"));
  EXPECT_EQ(f.focusIndex, 6);
  // With a toggle in focus none of the four inputs may be focused, otherwise the next key would
  // also be typed into one of them.
  for (auto* in : {&f.dataset, &f.interval, &f.integrity, &f.bufferTime}) EXPECT_FALSE(in->Focused());
  f.update(key(" "));
  EXPECT_FALSE(f.rbe);
  f.update(key("x"));  // ignored at a toggle
  // Two steps from RBE at 6: first to Critical at 7, then around the end to Dataset at 0.
  f.update(key("tab"));
  f.update(key("tab"));
  EXPECT_EQ(f.focusIndex, 0);
  f.update(key("down"));
  EXPECT_EQ(f.focusIndex, 1);
  EXPECT_TRUE(f.interval.Focused());
  EXPECT_FALSE(f.dataset.Focused());
  f.update(key(" "));  // typed into the interval input
  // A new form starts with an interval of 5 and the cursor behind it, so the space is appended.
  EXPECT_EQ(f.interval.Value(), "5 ");
  // From Interval at 1 the first step reaches 0 and the second wraps to 7.
  f.update(key("up"));
  f.update(key("up"));
  EXPECT_EQ(f.focusIndex, 7);
  // Four steps up from 7 pass 6, 5 and 4 and stop at ObjectChange, 3.
  for (int i = 0; i < 4; ++i) f.update(key("up"));
  EXPECT_EQ(f.focusIndex, 3);
  f.update(key(" "));
  EXPECT_FALSE(f.objectChange);
  f.update(key("down"));
  f.update(key(" "));
  EXPECT_TRUE(f.allChangesReported);

  // The last argument is the row's own position. It equals the current focus of 4 here, which adds
  // the marker and the hint; the RBE row at 6 gets neither.
  EXPECT_EQ(f.toggleRow("AllChanges", true, 4), "▶ AllChanges: true   (press space to toggle)");
  EXPECT_EQ(f.toggleRow("RBE", false, 6), "RBE: false");
  // The focused toggle marked and explained, the inputs with their values, aligned.
  EXPECT_PRED_FORMAT2(sameLines, plainLines(f.view()), (std::vector<std::string>{
      "╔══════════════════════════════════════════════════════╗",
      "║                                                      ║",
      "║    Activate DSTransferSet                            ║",
      "║                                                      ║",
      "║  Slot:       ICC1/DSTrans1                           ║",
      "║                                                      ║",
      "║  Dataset:    > ICC1/DS1                              ║",
      "║  Interval:   > 5        s                            ║",
      "║  Integrity:  > 300      s (0 = same as Interval)     ║",
      "║  ObjectChange: false                                 ║",
      "║  ▶ AllChanges: true   (press space to toggle)        ║",
      "║  BufferTime: > 1        s (0 = immediate)            ║",
      "║  RBE: false                                          ║",
      "║  Critical: true                                      ║",
      "║                                                      ║",
      "║  [Tab] next  [Enter] activate  [Esc] cancel          ║",
      "║                                                      ║",
      "╚══════════════════════════════════════════════════════╝",
    }));

  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);
}

// Text that is not a usable number falls back per field: 5 for the interval, 300 for the integrity
// and 0 for the buffer time. The buffer fallback differs from the 1 a new form shows. Spaces
// around a number and a leading plus are accepted, so " 7 " gives 7 and "+30" gives 30. A typed 0
// is a real value and is kept, not replaced by the fallback.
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
    SCOPED_TRACE(::testing::Message() << c.interval << "/" << c.integrity << "/" << c.buffer);
    dstsForm f = newDSTSForm("D", "DSTrans2", "");
    // The spaces around the name must be gone from the request, as checked below.
    f.dataset.SetValue("  ICC1/DS1  ");
    f.interval.SetValue(c.interval);
    f.integrity.SetValue(c.integrity);
    f.bufferTime.SetValue(c.buffer);
    // Position 4 is a toggle, so this shows that enter submits there too and does not flip it:
    // allChangesReported is still false below.
    f.focusIndex = 4;  // enter submits from any position
    const auto out = f.update(key("enter"));
    ASSERT_EQ(out.action, FormAction::Submit);
    // Checked before the reference is taken, because dereferencing an empty optional is undefined.
    ASSERT_TRUE(out.request.has_value());
    const DSTSRequest& r = *out.request;
    EXPECT_EQ(r.domain, "D");
    EXPECT_EQ(r.slot, "DSTrans2");
    EXPECT_EQ(r.dataset, "ICC1/DS1");
    EXPECT_EQ(r.interval, c.wantInterval);
    EXPECT_EQ(r.integrity, c.wantIntegrity);
    EXPECT_EQ(r.bufferTime, c.wantBuffer);
    // Toggles nobody touched carry the starting values of a new form into the request.
    EXPECT_TRUE(r.objectChange);
    EXPECT_TRUE(r.rbe);
    EXPECT_FALSE(r.allChangesReported);
    EXPECT_FALSE(r.critical);
  }
}

TEST(DSTSActivation, SplitAndConditions) {
  using P = std::pair<std::string, std::string>;
  // The text is cut at the first slash, so "A/B/C" keeps "B/C" as the name. A slash at the very
  // start has no domain before it, and the whole text, slash included, then stays the name.
  EXPECT_EQ(splitDataSetText("ICC1/DS1"), (P{"ICC1", "DS1"}));
  EXPECT_EQ(splitDataSetText("/DS1"), (P{"", "/DS1"}));
  EXPECT_EQ(splitDataSetText("DS1"), (P{"", "DS1"}));
  EXPECT_EQ(splitDataSetText("A/B/C"), (P{"A", "B/C"}));
  EXPECT_EQ(splitDataSetText(""), (P{"", ""}));

  using C = tase2::DSCondition;
  // The arguments are interval, object change and integrity. A time of 0 leaves its condition out,
  // so 5 with no change reports and integrity 0 asks for Interval alone, while all zero and false
  // asks for nothing.
  EXPECT_EQ(requestedConditions(0, false, 0), C(0));
  EXPECT_EQ(requestedConditions(5, true, 300), C(C::Interval | C::Change | C::Integrity));
  EXPECT_EQ(requestedConditions(5, false, 0), C(C::Interval));
  EXPECT_EQ(requestedConditions(0, true, 0), C(C::Change));
  // Integrity text "-1" falls back to 300, which still asks for integrity reports.
  dstsForm f = newDSTSForm("D", "S", "DS");
  f.integrity.SetValue("-1");
  // The seconds come from the form's own accessors, so the fallback is applied before the
  // conditions are chosen.
  EXPECT_TRUE(requestedConditions(f.interval_seconds(), false, f.integrity_seconds()).has(C::Integrity));
}

// The domain is filled in when all marked variables share one that is not empty. Two different
// domains, or variables without a domain, leave it blank for the user to decide. Enter creates the
// dataset once there is a name and at least one member.
TEST(DataSetForm, DomainPrefillFocusAndSubmit) {
  EXPECT_EQ(newDataSetForm({{"ICC1", "A"}, {"ICC1", "B"}}).domain.Value(), "ICC1");
  EXPECT_EQ(newDataSetForm({{"ICC1", "A"}, {"ICC2", "B"}}).domain.Value(), "");
  EXPECT_EQ(newDataSetForm({{"", "A"}, {"", "B"}}).domain.Value(), "");

  // One member has a domain and the other has none, so they do not agree and the domain input
  // starts blank.
  dataSetForm f = newDataSetForm({{"ICC1", "A"}, {"", "B"}});
  EXPECT_TRUE(f.name.Focused());
  EXPECT_EQ(f.update(key("enter")).action, FormAction::Continue);  // empty name
  // The input keeps the spaces as typed, which is why the box below shows an extra one before DS1;
  // they are cut when the request is built.
  type(f, " DS1 ");
  f.update(key("tab"));
  EXPECT_TRUE(f.domain.Focused());
  EXPECT_FALSE(f.name.Focused());
  // The dataset's domain does not touch its members: A stays in ICC1 and B stays without a domain,
  // although the dataset goes to VCC.
  type(f, "VCC");
  EXPECT_EQ(f.domain.Value(), "VCC");
  EXPECT_PRED_FORMAT2(sameLines, plainLines(f.view()), (std::vector<std::string>{
      "╔══════════════════════════════════════════════════╗",
      "║                                                  ║",
      "║    Create DataSet                                ║",
      "║                                                  ║",
      "║  Name:    >  DS1                                 ║",
      "║  Domain:  > VCC                                  ║",
      "║  Scope:   Domain VCC                             ║",
      "║                                                  ║",
      "║  Members (2):                                    ║",
      "║    • ICC1/A                                      ║",
      "║    • B                                           ║",
      "║                                                  ║",
      "║  [Tab] next field  [Enter] create  [Esc] cancel  ║",
      "║                                                  ║",
      "╚══════════════════════════════════════════════════╝",
    }));
  const auto out = f.update(key("enter"));
  ASSERT_EQ(out.action, FormAction::Submit);
  ASSERT_TRUE(out.request.has_value());
  EXPECT_EQ(out.request->name, "DS1");
  EXPECT_EQ(out.request->domain, "VCC");
  // With a domain the qualified name joins the two parts with a slash.
  EXPECT_EQ(out.request->qualifiedName(), "VCC/DS1");
  EXPECT_EQ(out.request->members.size(), 2u);
  // The form keeps working after a submit: focus moves back from Domain to Name and escape still
  // cancels.
  f.update(key("up"));
  EXPECT_TRUE(f.name.Focused());
  EXPECT_EQ(f.update(key("esc")).action, FormAction::Cancel);

  // No members: enter does nothing, and the box says why.
  dataSetForm empty = newDataSetForm({});
  // A valid name is given so that the missing members are the sole reason enter is refused.
  type(empty, "DS1");
  EXPECT_EQ(empty.update(key("enter")).action, FormAction::Continue);
  EXPECT_PRED_FORMAT2(sameLines, plainLines(empty.view()), (std::vector<std::string>{
      "╔══════════════════════════════════════════════════════════╗",
      "║                                                          ║",
      "║    Create DataSet                                        ║",
      "║                                                          ║",
      "║  Name:    > DS1                                          ║",
      "║  Domain:  > domain (blank = VMD-scope)                   ║",
      "║  Scope:   VMD                                            ║",
      "║                                                          ║",
      "║  Members (0):                                            ║",
      "║    (no variables marked — press [m] on variables first)  ║",
      "║                                                          ║",
      "║  [Tab] next field  [Enter] create  [Esc] cancel          ║",
      "║                                                          ║",
      "╚══════════════════════════════════════════════════════════╝",
    }));
  // Without a domain the qualified name is the bare name, with no leading slash.
  EXPECT_EQ(DataSetRequest({"", "DS1", {}}).qualifiedName(), "DS1");
}

}  // namespace
}  // namespace trelvik
