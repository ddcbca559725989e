/*
 * Judges one read outcome against what the points list expects. ClassifyPoint goes through a fixed
 * chain of tests and returns at the first that fails, so a point gets one kind even when several
 * things are wrong with it. What was found is filled in before the type, quality and bounds tests,
 * so those failures still show the value. CountKinds tallies the results; no state is kept between
 * calls.
 */
#include "trelvik/check.h"

#include <cmath>
#include <optional>

#include "core/strf.h"
#include "mms/error_text.h"
#include "tase2/iccp.h"
#include "trelvik/detail.h"

namespace trelvik {

namespace {

// DataAccessError codes that say the object is not there.
constexpr int kObjectUndefined = 4;
constexpr int kObjectNonExistent = 10;

// The number a bound is compared with: the ICCP value, or a plain numeric scalar.
std::optional<double> numberOf(const tase2::ICCPValue& d, const mms::DataValue& v) {
  if (d.Real) return d.Real;
  if (d.Discrete) return static_cast<double>(*d.Discrete);
  // A recognised ICCP type that got this far, such as a state, has no number to compare. Only an
  // unrecognised shape falls back to the raw scalar.
  if (d.Type != tase2::ICCPType::Unknown) return std::nullopt;
  if (v.Type == mms::DataType::Integer && v.IntVal) return static_cast<double>(*v.IntVal);
  if (v.Type == mms::DataType::Unsigned && v.UnsignedVal) return static_cast<double>(*v.UnsignedVal);
  if (v.Type == mms::DataType::FloatingPoint && v.FloatVal) return *v.FloatVal;
  return std::nullopt;
}

// An open side is written as infinity: a minimum of -5 alone gives "in [-5, inf]". %g keeps six
// significant digits, so a bound of 1234567 shows as 1.23457e+06, though the comparison uses the
// full number.
std::string expectedText(const PointSpec& s) {
  std::string out = s.Type ? tase2::String(*s.Type) : "";
  if (!s.Min && !s.Max) return out;
  if (!out.empty()) out += " ";
  const std::string lo = s.Min ? core::strf("%g", *s.Min) : "-inf";
  const std::string hi = s.Max ? core::strf("%g", *s.Max) : "inf";
  return out + "in [" + lo + ", " + hi + "]";
}

}  // namespace

std::string_view CheckKindName(CheckKind k) {
  switch (k) {
    case CheckKind::Ok: return "ok";
    case CheckKind::Missing: return "missing";
    case CheckKind::TypeMismatch: return "type-mismatch";
    case CheckKind::BadQuality: return "bad-quality";
    case CheckKind::OutOfRange: return "out-of-range";
    case CheckKind::Unreadable: return "unreadable";
  }
  return "unreadable";
}

CheckResult ClassifyPoint(const PointSpec& spec, const tase2::ReadOutcome& read) {
  // Kind starts as Ok, so a point that passes every test needs no further assignment.
  CheckResult r;
  r.Expected = expectedText(spec);
  if (read.Error) {
    r.Kind = CheckKind::Unreadable;
    r.Detail = read.Error->text();
    return r;
  }
  if (read.Failure) {
    const int code = read.Failure->ErrorCode;
    r.Kind = code == kObjectNonExistent || code == kObjectUndefined ? CheckKind::Missing : CheckKind::Unreadable;
    r.Detail = mms::DataAccessErrorText(code);
    return r;
  }
  if (!read.Value) {
    r.Kind = CheckKind::Unreadable;
    r.Detail = "the answer carried no value";
    return r;
  }
  const mms::DataValue& v = *read.Value;
  const tase2::ICCPValue d = tase2::DecodeICCP(v);
  r.Found = tase2::String(d.Type);
  if (d.Real) {
    r.Value = core::strf("%g", *d.Real);
  } else if (d.Discrete) {
    r.Value = core::strf("%lld", static_cast<long long>(*d.Discrete));
  } else if (d.State) {
    r.Value = tase2::String(*d.State);
  } else {
    r.Value = formatValue(&v);
  }
  if (d.Quality) r.Quality = d.Quality->Validity;

  if (spec.Type && *spec.Type != d.Type) {
    r.Kind = CheckKind::TypeMismatch;
    r.Detail = "expected " + tase2::String(*spec.Type) + ", found " + r.Found;
    return r;
  }
  // A value without quality flags passes this test.
  if (d.Quality && d.Quality->Validity != "good") {
    r.Kind = CheckKind::BadQuality;
    r.Detail = "validity " + d.Quality->Validity;
    return r;
  }
  if (spec.Min || spec.Max) {
    const auto n = numberOf(d, v);
    if (!n) {
      r.Kind = CheckKind::TypeMismatch;
      r.Detail = "bounds given, but the value holds no number";
      return r;
    }
    // NaN needs its own test because it compares false with both bounds and would pass. The bounds
    // are inclusive: with -5 and 5, a value of 5 is ok and 5.1 is out of range.
    if (std::isnan(*n) || (spec.Min && *n < *spec.Min) || (spec.Max && *n > *spec.Max)) {
      r.Kind = CheckKind::OutOfRange;
      // The temporary spec leaves out the type, so the text names the bounds only.
      r.Detail = core::strf("%g outside %s", *n, expectedText(PointSpec{{}, std::nullopt, spec.Min, spec.Max, 0}).c_str());
      return r;
    }
  }
  return r;
}

std::array<std::size_t, kCheckKinds> CountKinds(const std::vector<CheckResult>& results) {
  std::array<std::size_t, kCheckKinds> n{};
  // The kind is the array index, so CheckKind must stay numbered from zero without gaps and
  // kCheckKinds must grow with it, or this writes past the end.
  for (const auto& r : results) ++n[static_cast<std::size_t>(r.Kind)];
  return n;
}

}  // namespace trelvik
