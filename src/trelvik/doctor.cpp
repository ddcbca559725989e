/*
 * Turns the progress and failure of a connection attempt into text for a person. The caller
 * reports each stage with start and done, and associationDoctor keeps mark, detail and times per
 * stage. On an error, fail passes it to diagnose together with the stage that was waiting;
 * diagnose picks the stage from the wording of the error and one of the hint functions picks the
 * advice. The matching depends on phrases in error texts produced elsewhere, so rewording those
 * changes the diagnosis. All times are passed in by the caller, which lets render show a running
 * stage without storing anything.
 */
#include "trelvik/doctor.h"

#include <algorithm>
#include <string_view>

#include "core/strf.h"
#include "trelvik/styles.h"
#include "trelvik/tree.h"

namespace trelvik {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text after a stage's own prefix, or the whole text.
std::string after(const std::string& text, std::string_view prefix) {
  // The two extra characters are the ": " behind the prefix: "transport dial failed: timed out"
  // has a prefix of 21 characters, so the text from position 23, "timed out", is returned. A text
  // with nothing behind the prefix comes back whole, so the reason is not empty.
  if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 2) return text.substr(prefix.size() + 2);
  return text;
}

constexpr std::string_view kLogHint = "the protocol log (-log FILE) shows what was exchanged";

// The phrases are tried from top to bottom and the first match wins; the last line is the general
// advice when none fits.
std::string tcpHint(const std::string& t) {
  if (has(t, "nothing listens")) return "nothing listens there: check the host and the port (-host, -port)";
  if (has(t, "name not resolved")) return "check the host name (-host)";
  if (has(t, "no route") || has(t, "unreachable")) return "check the host address and the network route to it";
  if (has(t, "timed out")) return "check the host, the port and any firewall between";
  return "check the host and the port (-host, -port)";
}

// Works on the whole error text, not on the shortened reason, and the first match wins. The
// unknown CA test includes "the server's" so that it advises on -tls-ca only when it is the
// server's certificate that is not recognised.
std::string tlsHint(const std::string& t) {
  if (has(t, "TLS set-up")) return "check the files given with -tls-ca, -tls-cert and -tls-key";
  if (has(t, "unknown CA: the server's")) return "give the CA that issued the server's certificate with -tls-ca";
  if (has(t, "name mismatch"))
    return "connect by a name or address the server's certificate lists (-host), or have it reissued";
  if (has(t, "expired") || has(t, "not yet valid")) return "check the certificate's validity and both clocks";
  if (has(t, "no client certificate")) return "the server demands a client certificate: give -tls-cert and -tls-key";
  if (has(t, "our certificate")) return "the server does not accept our certificate: check that it trusts its CA";
  if (has(t, "protocol version")) return "the server offers neither TLS 1.2 nor 1.3";
  if (has(t, "TLS server") || has(t, "not TLS"))
    return "the port does not speak TLS: check -port (3782 is ICCP over TLS, 102 without) or leave out -tls";
  return std::string(kLogHint);
}

std::string transportHint(const core::Error& err, const std::string& t) {
  if (has(t, "refused the connection")) {
    return "the peer's transport refused: check the port, and that the server accepts ISO transport from this host";
  }
  // Here the text does not tell enough, so the kind of error decides: silence, a closed connection
  // or an unreadable answer all mean that TCP worked but no valid transport answer arrived.
  if (err.is(core::ErrorKind::Timeout) || err.is(core::ErrorKind::EndOfInput) ||
      err.is(core::ErrorKind::UnexpectedEnd) || err.is(core::ErrorKind::Malformed)) {
    return "TCP was accepted but no CC came back: the peer does not speak ISO transport (RFC 1006) on this port";
  }
  return std::string("check the port; ") + std::string(kLogHint);
}

std::string associationHint(const core::Error& err, const std::string& t) {
  // A named title or qualifier is the most exact clue and is tested before the error kind. A
  // refusal that names the calling title therefore gets this hint even if the connection was
  // closed as well.
  if (has(t, "calling-AP") || has(t, "calling-AE")) {
    return "the server does not know this client: check -local-ap/-local-ae against the server's bilateral table";
  }
  if (has(t, "called-AP") || has(t, "called-AE")) {
    return "the server does not answer to that name: check -remote-ap/-remote-ae against its configuration";
  }
  if (has(t, "authentication")) return "check the password file (-password-file)";
  // Reached only when the text blames no title and no authentication. A bare close or abort leaves
  // several settings in question, so the hint lists them all and points to the log.
  if (err.is(core::ErrorKind::EndOfInput) || err.is(core::ErrorKind::UnexpectedEnd) || has(t, "ABORT") ||
      has(t, "closed")) {
    return "the server closed the connection right after the CONNECT: check -local-ap/-local-ae, "
           "-remote-ap/-remote-ae and the password file; " +
           std::string(kLogHint);
  }
  if (err.is(core::ErrorKind::Timeout)) {
    return "the server took the connection but did not answer the CONNECT: check the AP titles and AE qualifiers; " +
           std::string(kLogHint);
  }
  return "check -local-ap/-local-ae, -remote-ap/-remote-ae and the password file; " + std::string(kLogHint);
}

std::string elapsedText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Milliseconds up to 9999, whole seconds from 10000 on, cut and not rounded: 12700 ms gives "12
  // s". A negative span, when the end lies before the start, is shown as 0 ms.
  if (ms < 10000) return core::strf("%lld ms", static_cast<long long>(std::max<long long>(ms, 0)));
  return core::strf("%lld s", static_cast<long long>(ms / 1000));
}

}  // namespace

// Returns string literals, so the pointer stays valid and needs no freeing. stageCount, or a
// number outside the enum, gives "?".
const char* stageName(stageId s) {
  switch (s) {
    case stageTCP: return "TCP connect";
    case stageTLS: return "TLS";
    case stageTransport: return "transport";
    case stageAssociation: return "association";
    case stageIdentity: return "identity";
    case stageDiscovery: return "discovery";
    default: return "?";
  }
}

std::vector<int> serviceNumbers(const std::vector<std::uint8_t>& bits) {
  std::vector<int> out;
  for (size_t i = 0; i < bits.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      // The first bit of a bit string is the highest bit of its first octet, hence 0x80 shifted
      // right. The octets C8 01 give services 0, 1 and 4 from the first and 15 from the second.
      // The result is in ascending order.
      if ((bits[i] & (0x80 >> b)) != 0) out.push_back(static_cast<int>(i) * 8 + b);
    }
  }
  return out;
}

std::vector<std::string> initiateLines(const initiateValues& v) {
  // The confirmed services this client may use, by their bit in the services supported.
  static constexpr std::pair<int, const char*> kNames[] = {
      {0, "status"},
      {1, "getNameList"},
      {2, "identify"},
      {4, "read"},
      {5, "write"},
      {6, "getVariableAccessAttributes"},
      {11, "defineNamedVariableList"},
      {12, "getNamedVariableListAttributes"},
      {13, "deleteNamedVariableList"},
      {79, "informationReport"},
  };
  std::string named;
  int others = 0;
  for (int n : v.services) {
    const char* name = nullptr;
    for (const auto& [bit, text] : kNames) {
      if (bit == n) name = text;
    }
    // Services without a name in the table are only counted, so nothing the server supports
    // disappears silently.
    if (name == nullptr) {
      ++others;
      continue;
    }
    if (!named.empty()) named += ", ";
    named += name;
  }
  // Services 0, 4, 5 and 20 give "status, read, write, and 1 more"; service 20 alone gives "1
  // more". With no services the text stays empty, and "none given" is put in its place below.
  if (others > 0) named += core::strf("%s%d more", named.empty() ? "" : ", and ", others);
  std::vector<std::string> lines;
  lines.push_back(labelStyle.Render("Association (agreed at initiate)"));
  lines.push_back(labelStyle.Render("MMS version:   ") + core::strf("%lld", v.version));
  lines.push_back(labelStyle.Render("PDU size:      ") + core::strf("%lld octets", v.pduSize));
  lines.push_back(labelStyle.Render("Outstanding:   ") +
                  core::strf("%lld by us, %lld by the server", v.outstandingCalling, v.outstandingCalled));
  if (v.nestingLevel) lines.push_back(labelStyle.Render("Nesting level: ") + core::strf("%lld", *v.nestingLevel));
  lines.push_back(labelStyle.Render("Services:      ") + (named.empty() ? std::string("none given") : named));
  return lines;
}

diagnosis diagnose(const core::Error& err, stageId waiting) {
  const std::string& t = err.text();
  diagnosis d;
  // A TLS 1.3 server's refusal of our certificate comes with the first read, after the CR.
  if (const size_t at = t.find("TLS handshake failed: "); at != std::string::npos || has(t, "TLS set-up: ")) {
    d.stage = stageTLS;
    // The 22 is the length of "TLS handshake failed: ", which is cut away along with any prefix
    // before it. A set-up error keeps its own words, so the reason then begins with "TLS set-up:
    // ".
    d.reason = at != std::string::npos ? t.substr(at + 22) : t.substr(t.find("TLS set-up: "));
    d.hint = tlsHint(t);
  } else if (t.rfind("transport dial failed", 0) == 0) {
    d.stage = stageTCP;
    d.reason = after(t, "transport dial failed");
    d.hint = tcpHint(t);
  } else if (t.rfind("TPKT handshake failed", 0) == 0) {
    d.stage = stageTransport;
    d.reason = after(t, "TPKT handshake failed");
    d.hint = transportHint(err, t);
  } else if (t.rfind("ACSE association failed", 0) == 0) {
    d.stage = stageAssociation;
    d.reason = after(t, "ACSE association failed");
    d.hint = associationHint(err, t);
  } else {
    // No known prefix, as with an error from identity or discovery: the stage the caller saw
    // waiting is blamed and the full text is the reason.
    d.stage = waiting;
    d.reason = t;
    d.hint = std::string(kLogHint);
  }
  return d;
}

void associationDoctor::start(stageId s, std::string detail, clock::time_point now) {
  // Starting a stage again overwrites its detail and start time. The old end time stays, which
  // does no harm since render uses the current time while a stage is waiting.
  auto& st = stages_[static_cast<size_t>(s)];
  st.detail = std::move(detail);
  st.mark = markWaiting;
  st.started = now;
}

void associationDoctor::done(stageId s, std::string detail, clock::time_point now) {
  auto& st = stages_[static_cast<size_t>(s)];
  // A stage reported as done without a start gets the same start and end, and so shows 0 ms
  // instead of a span counted from the clock's epoch.
  if (st.mark == markPending) st.started = now;
  // An empty detail keeps the one given at the start, such as the address being connected to.
  if (!detail.empty()) st.detail = std::move(detail);
  st.mark = markDone;
  st.ended = now;
}

namespace {
// The stages in the order they run.
constexpr stageId kOrder[] = {stageTCP, stageTLS, stageTransport, stageAssociation, stageIdentity, stageDiscovery};
}  // namespace

stageId associationDoctor::waiting() const {
  // Searched from the back in running order, not by stage number, so with both TCP and transport
  // waiting the answer is transport.
  for (auto it = std::rbegin(kOrder); it != std::rend(kOrder); ++it) {
    if (stage(*it).mark == markWaiting) return *it;
  }
  for (stageId s : kOrder) {
    // TLS not started: the connection does not use it.
    if (stage(s).mark == markPending && s != stageTLS) return s;
  }
  // Everything else is done or failed, so discovery is named as the last stage there is.
  return stageDiscovery;
}

void associationDoctor::fail(const core::Error& err, clock::time_point now) {
  // waiting() reads the marks, so the diagnosis must be made before any of them is changed below.
  // The stage it names need not be the waiting one, since the wording of the error goes first.
  diag_ = diagnose(err, waiting());
  failed_ = true;
  auto& st = stages_[static_cast<size_t>(diag_.stage)];
  if (st.mark == markPending) st.started = now;
  st.mark = markFailed;
  st.ended = now;
  // Whatever was still waiting behind it will not finish.
  for (auto& other : stages_) {
    // If TLS fails while transport is waiting, transport goes back to pending. Its clock would
    // otherwise keep running on the screen; its detail is kept but not shown for a pending stage.
    if (other.mark == markWaiting) other.mark = markPending;
  }
}

std::string associationDoctor::render(clock::time_point now) const {
  std::string out;
  for (stageId i : kOrder) {
    const connectStage& st = stage(i);
    // TLS runs only on some connections, so its line is left out until it has started; the other
    // pending stages are listed by name.
    if (i == stageTLS && st.mark == markPending) continue;
    std::string mark;
    switch (st.mark) {
      case markPending: mark = dimStyle.Render("·"); break;
      case markWaiting: mark = hintStyle.Render("…"); break;
      case markDone: mark = okStyle.Render("✓"); break;
      case markFailed: mark = errorStyle.Render("✗"); break;
    }
    // The name is padded to 12 characters, one more than the longest names, so that the details
    // line up in a column.
    std::string line = mark + " " + core::strf("%-12s", stageName(i));
    if (st.mark != markPending) {
      if (!st.detail.empty()) line += "  " + displayText(st.detail, 60);
      // A waiting stage is measured up to now and grows with each redraw; a finished or failed one
      // shows the fixed span between its start and end.
      line += "  " + dimStyle.Render(elapsedText((st.mark == markWaiting ? now : st.ended) - st.started));
    }
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace trelvik
