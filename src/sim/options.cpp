/*
 * Converts fault texts such as "dr@request:3" into Fault values and back, and lists the malformed
 * shapes for the help output. Two tables drive both directions: one pairs texts with kinds, the
 * other pairs texts with shapes and the points where each shape may stand. ParseFault cuts the
 * text into kind, value, point and number, then checks each piece against the tables and the point
 * rules, and the first check that fails decides the error. FaultText writes the same pieces with
 * defaults spelled out, so its output can be parsed again.
 */
#include "sim/options.h"

#include <charconv>
#include <utility>

#include "core/strf.h"

namespace sim {

namespace {

// Accepts zero as well as positive numbers, so a caller that needs at least 1 must check for
// itself. The whole text must be digits: "12x" stops before the end and fails, as do an empty
// text, a leading '+' and a number too large for int.
std::optional<int> parsePositive(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct KindName {
  std::string_view name;
  FaultKind kind;
};
// ParseFault searches this by name and kindName by kind, so both columns must stay free of
// duplicates. A kind without a row here could not be parsed and would be printed as "none".
constexpr KindName kKinds[] = {
    {"none", FaultKind::None},
    {"refuse", FaultKind::RefuseAssociation},
    {"close-after-cc", FaultKind::CloseAfterCC},
    {"dr", FaultKind::SendDR},
    {"er", FaultKind::SendER},
    {"abort", FaultKind::SendAbort},
    {"stray", FaultKind::StrayOctets},
    {"tiny", FaultKind::TinyTPDUs},
    {"tpdu7", FaultKind::TPDUSize7},
    {"late", FaultKind::AnswerLate},
    {"never", FaultKind::AnswerNever},
    {"silent", FaultKind::Silent},
    {"drop", FaultKind::DropMidTSDU},
    {"malformed", FaultKind::Malformed},
    {"refuse-select", FaultKind::RefuseSelect},
    {"fail-operate", FaultKind::FailOperate},
};

// The points a malformed shape may stand at, as bits.
constexpr unsigned kAtCR = 1, kAtConnect = 2, kAtRequest = 4, kAtReport = 8;

// Translates a point into its mask bit, for testing against ShapeName::points.
unsigned pointBit(FaultPoint p) {
  switch (p) {
    case FaultPoint::CR: return kAtCR;
    case FaultPoint::Connect: return kAtConnect;
    case FaultPoint::Request: return kAtRequest;
    case FaultPoint::Report: return kAtReport;
  }
  // Reached only by a value outside the enum; no bit is set, so no shape matches it.
  return 0;
}

// One name may appear in several rows as long as their points do not overlap. "empty" does: at the
// connect point it is EmptyUserData, at request or report EmptyPrimitives.
struct ShapeName {
  std::string_view name;
  MalformedShape shape;
  unsigned points;
};
// tpkt0..tpkt7 (MalformedShape::TPKTLength) are read apart: the digit is the length.
constexpr ShapeName kShapes[] = {
    {"li", MalformedShape::LongLI, kAtCR},
    {"code", MalformedShape::UnknownCode, kAtCR},
    {"tpdusize", MalformedShape::BadTPDUSize, kAtCR},
    {"cut", MalformedShape::CutAccept, kAtConnect},
    {"aare-tag", MalformedShape::AARETag, kAtConnect},
    {"empty", MalformedShape::EmptyUserData, kAtConnect},
    {"deep", MalformedShape::Deep, kAtRequest | kAtReport},
    {"deep16m", MalformedShape::Deep16M, kAtRequest | kAtReport},
    {"longlen", MalformedShape::LongLength, kAtRequest},
    {"overlen", MalformedShape::OverLength, kAtRequest | kAtReport},
    {"empty", MalformedShape::EmptyPrimitives, kAtRequest | kAtReport},
    {"bits", MalformedShape::BadBits, kAtRequest | kAtReport},
    {"invokeid", MalformedShape::LongInvokeID, kAtRequest},
    {"samepage", MalformedShape::SamePage, kAtRequest},
    {"longtext", MalformedShape::LongText, kAtRequest},
};
constexpr std::string_view kTPKTPrefix = "tpkt";

// The name alone can be ambiguous ("empty" stands for two shapes); the point that FaultText
// appends settles which one is meant.
std::string shapeName(const Fault& f) {
  if (f.shape == MalformedShape::TPKTLength) return core::strf("tpkt%d", f.tpktLength);
  for (const auto& e : kShapes)
    if (e.shape == f.shape) return std::string(e.name);
  return "none";
}

std::string_view kindName(FaultKind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return "none";
}

// Kinds that happen at a point, with the points each allows.
bool takesPoint(FaultKind k) {
  // AnswerNever and Silent accept a point but do not need one, so they appear here and not in
  // ParseFault's list of kinds that fail without a point.
  return k == FaultKind::SendDR || k == FaultKind::SendER || k == FaultKind::SendAbort || k == FaultKind::AnswerNever ||
         k == FaultKind::Silent ||
         k == FaultKind::DropMidTSDU || k == FaultKind::Malformed;
}

// Narrows takesPoint to the individual points. The combinations accepted here are the ones
// ParseFault can produce, except that a malformed fault must also pass the shape table.
bool pointAllowed(FaultKind k, FaultPoint p) {
  switch (k) {
    case FaultKind::SendDR:
    case FaultKind::SendER:
      return true;
    case FaultKind::SendAbort:
      return p != FaultPoint::CR;
    case FaultKind::AnswerNever:
    case FaultKind::Silent:
      return p == FaultPoint::Request;
    case FaultKind::DropMidTSDU:
      return p == FaultPoint::Request || p == FaultPoint::Report;
    case FaultKind::Malformed:
      return true;  // the shape decides
    default:
      return false;
  }
}

}  // namespace

core::Result<Fault> ParseFault(std::string_view text) {
  Fault f;
  std::string_view kindText = text, pointText;
  // The point is split off first, because both halves may hold a colon. "malformed:deep@report:2"
  // becomes "malformed:deep" and "report:2"; the first then gives the value "deep", the second the
  // number "2".
  if (auto at = text.find('@'); at != std::string_view::npos) {
    kindText = text.substr(0, at);
    pointText = text.substr(at + 1);
  }
  std::string_view arg;
  if (auto colon = kindText.find(':'); colon != std::string_view::npos) {
    arg = kindText.substr(colon + 1);
    kindText = kindText.substr(0, colon);
  }
  bool found = false;
  for (const auto& e : kKinds) {
    if (e.name == kindText) {
      f.kind = e.kind;
      found = true;
    }
  }
  if (!found) return core::fail(core::strf("unknown fault mode %s", core::quote(text).c_str()));

  // An empty value counts as none: "late:" keeps the default delay of 2000 ms just as "late" does,
  // while "malformed:" is refused for lack of a shape.
  if (f.kind == FaultKind::Malformed) {
    if (arg.empty()) return core::fail(core::strf("fault %s needs a shape (malformed:SHAPE@POINT)", core::quote(text).c_str()));
  } else if (!arg.empty()) {
    if (f.kind != FaultKind::AnswerLate) return core::fail(core::strf("fault %s takes no value", core::quote(text).c_str()));
    auto ms = parsePositive(arg);
    if (!ms) return core::fail(core::strf("bad delay in fault %s", core::quote(text).c_str()));
    f.delayMs = *ms;
  }

  // Without a point, "never" and "silent" keep the defaults of Fault, which are the request point
  // and n = 1, so they act from the first request on.
  if (pointText.empty()) {
    if (f.kind == FaultKind::SendDR || f.kind == FaultKind::SendER || f.kind == FaultKind::SendAbort ||
        f.kind == FaultKind::DropMidTSDU || f.kind == FaultKind::Malformed)
      return core::fail(core::strf("fault %s needs a point (@cr, @connect, @request:N, @report:N)",
                                   core::quote(text).c_str()));
    return f;
  }
  if (!takesPoint(f.kind)) return core::fail(core::strf("fault %s takes no point", core::quote(text).c_str()));

  std::string_view pointName = pointText, nText;
  if (auto colon = pointText.find(':'); colon != std::string_view::npos) {
    pointName = pointText.substr(0, colon);
    nText = pointText.substr(colon + 1);
  }
  if (pointName == "cr") {
    f.at = FaultPoint::CR;
  } else if (pointName == "connect") {
    f.at = FaultPoint::Connect;
  } else if (pointName == "request") {
    f.at = FaultPoint::Request;
  } else if (pointName == "report") {
    f.at = FaultPoint::Report;
  } else {
    return core::fail(core::strf("unknown fault point in %s", core::quote(text).c_str()));
  }
  // This must come before the shape lookup, which relies on f.at already being set and possible
  // for the kind.
  if (!pointAllowed(f.kind, f.at)) return core::fail(core::strf("fault %s: point not possible", core::quote(text).c_str()));
  if (f.kind == FaultKind::Malformed) {
    // Collects the points at which the name is known at all, while f.shape is set only if the
    // chosen point is among them. That separates two errors: "li@request" leaves points at 1 but
    // the shape at None, so the shape is not possible there; an unknown name leaves points at 0.
    unsigned points = 0;
    // Exactly one digit may follow the prefix. "tpkt9" and "tpkt12" fall through to the table,
    // where they match nothing and are reported as unknown. The size test comes first, so back()
    // is not called on an empty value.
    if (arg.size() == kTPKTPrefix.size() + 1 && arg.starts_with(kTPKTPrefix) && arg.back() >= '0' && arg.back() <= '7') {
      points = kAtCR;
      if (f.at == FaultPoint::CR) {
        f.shape = MalformedShape::TPKTLength;
        f.tpktLength = arg.back() - '0';
      }
    } else {
      for (const auto& e : kShapes) {
        // The search goes on after a match because a later row may hold the same name for other
        // points.
        if (e.name != arg) continue;
        points |= e.points;
        if ((e.points & pointBit(f.at)) != 0) f.shape = e.shape;
      }
    }
    if (points == 0) return core::fail(core::strf("unknown malformed shape in fault %s", core::quote(text).c_str()));
    if (f.shape == MalformedShape::None)
      return core::fail(core::strf("fault %s: shape not possible at this point", core::quote(text).c_str()));
  }
  if (!nText.empty()) {
    if (f.at != FaultPoint::Request && f.at != FaultPoint::Report)
      return core::fail(core::strf("fault %s: only request and report points take a number", core::quote(text).c_str()));
    auto n = parsePositive(nText);
    // parsePositive lets 0 through, but requests and reports are counted from 1.
    if (!n || *n < 1) return core::fail(core::strf("bad number in fault %s", core::quote(text).c_str()));
    f.n = *n;
  }
  return f;
}

// Defaults are written out, so the result may be longer than the text that was parsed: "late"
// comes back as "late:2000", "never" as "never@request:1" and "dr@report" as "dr@report:1".
std::string FaultText(const Fault& f) {
  std::string s(kindName(f.kind));
  if (f.kind == FaultKind::AnswerLate) s += core::strf(":%d", f.delayMs);
  if (f.kind == FaultKind::Malformed) s += ":" + shapeName(f);
  if (!takesPoint(f.kind)) return s;
  switch (f.at) {
    case FaultPoint::CR:
      return s + "@cr";
    case FaultPoint::Connect:
      return s + "@connect";
    case FaultPoint::Request:
      return s + core::strf("@request:%d", f.n);
    case FaultPoint::Report:
      return s + core::strf("@report:%d", f.n);
  }
  return s;
}

// Walks the points on the outside and the shapes on the inside, so a shape allowed at two points
// is listed under both, as "deep" is for request and report. Groups follow the order of the points
// array, names the order of kShapes.
std::string MalformedShapesHelp() {
  std::string out;
  const std::pair<unsigned, const char*> points[] = {
      {kAtCR, "@cr"}, {kAtConnect, "@connect"}, {kAtRequest, "@request[:N]"}, {kAtReport, "@report[:N]"}};
  for (const auto& [bit, pointName] : points) {
    // The tpkt shapes have no row in kShapes, so their names are put in by hand for the CR group.
    std::string names = bit == kAtCR ? "tpkt0..tpkt7" : "";
    for (const auto& e : kShapes) {
      if ((e.points & bit) == 0) continue;
      if (!names.empty()) names += ", ";
      names += e.name;
    }
    if (!out.empty()) out += "; ";
    out += names + " " + pointName;
  }
  return out;
}

}  // namespace sim
