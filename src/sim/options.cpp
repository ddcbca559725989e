#include "sim/options.h"

#include <charconv>

#include "core/strf.h"

namespace sim {

namespace {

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
    {"drop", FaultKind::DropMidTSDU},
};

std::string_view kindName(FaultKind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return "none";
}

// Kinds that happen at a point, with the points each allows.
bool takesPoint(FaultKind k) {
  return k == FaultKind::SendDR || k == FaultKind::SendER || k == FaultKind::SendAbort || k == FaultKind::AnswerNever ||
         k == FaultKind::DropMidTSDU;
}

bool pointAllowed(FaultKind k, FaultPoint p) {
  switch (k) {
    case FaultKind::SendDR:
    case FaultKind::SendER:
      return true;
    case FaultKind::SendAbort:
      return p != FaultPoint::CR;
    case FaultKind::AnswerNever:
      return p == FaultPoint::Request;
    case FaultKind::DropMidTSDU:
      return p == FaultPoint::Request || p == FaultPoint::Report;
    default:
      return false;
  }
}

}  // namespace

core::Result<Fault> ParseFault(std::string_view text) {
  Fault f;
  std::string_view kindText = text, pointText;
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

  if (!arg.empty()) {
    if (f.kind != FaultKind::AnswerLate) return core::fail(core::strf("fault %s takes no value", core::quote(text).c_str()));
    auto ms = parsePositive(arg);
    if (!ms) return core::fail(core::strf("bad delay in fault %s", core::quote(text).c_str()));
    f.delayMs = *ms;
  }

  if (pointText.empty()) {
    if (f.kind == FaultKind::SendDR || f.kind == FaultKind::SendER || f.kind == FaultKind::SendAbort ||
        f.kind == FaultKind::DropMidTSDU)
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
  if (!pointAllowed(f.kind, f.at)) return core::fail(core::strf("fault %s: point not possible", core::quote(text).c_str()));
  if (!nText.empty()) {
    if (f.at != FaultPoint::Request && f.at != FaultPoint::Report)
      return core::fail(core::strf("fault %s: only request and report points take a number", core::quote(text).c_str()));
    auto n = parsePositive(nText);
    if (!n || *n < 1) return core::fail(core::strf("bad number in fault %s", core::quote(text).c_str()));
    f.n = *n;
  }
  return f;
}

std::string FaultText(const Fault& f) {
  std::string s(kindName(f.kind));
  if (f.kind == FaultKind::AnswerLate) s += core::strf(":%d", f.delayMs);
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

}  // namespace sim
