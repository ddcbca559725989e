/*
 * Records the traffic of an endpoint as a bounded list of events and turns those events into text
 * for display. attachEvidenceAndTimeline hooks two observers into the endpoint: one sees TPKTs and
 * adds connection, transport and session events, the other adds MMS PDUs. Both copy a limited
 * prefix of the octets and pass the event to protocolTimeline::add, which numbers it and evicts
 * the oldest under the mutex. Readers take a snapshot of shared pointers with events(), so
 * formatting runs without that lock. timelineLine makes an event's one-line text on first use and
 * stores it in the event; timelineDetail decodes the kept octets again on each call.
 */
#include "trelvik/timeline.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "asn1ber/tlv.h"
#include "core/strf.h"
#include "iso/acse.h"
#include "iso/association_server.h"
#include "iso/session.h"
#include "mms/codec.h"
#include "mms/pdu_text.h"
#include "trelvik/evidence.h"
#include "trelvik/text.h"

namespace trelvik {

namespace {

constexpr std::size_t kTimelineBytes = 16 * 1024 * 1024;  // octets the ring holds at most

using event = timelineEvent;

// Local time of day with milliseconds. The localtime variants fill the caller's tm, not a shared
// static one, but take their arguments in opposite order. The milliseconds are the remainder of
// the count since the epoch: 1234567 ms ends in ".567".
std::string clockText(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  return core::strf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

const char* arrow(event::direction d) {
  switch (d) {
    case event::direction::sent: return "→";
    case event::direction::received: return "←";
    case event::direction::local: return "·";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a direction is added without an arrow.
  return "·";
}

const char* layerName(event::layer l) {
  switch (l) {
    case event::layer::tcp: return "TCP";
    case event::layer::transport: return "TRANSPORT";
    case event::layer::session: return "SESSION";
    case event::layer::mms: return "MMS";
  }
  return "";
}

// What a session unit stands for in the association's life.
std::string sessionMeaning(std::uint8_t si) {
  switch (si) {
    case 13: return "association request";
    case 14: return "association answer";
    case 12: return "association refused";
    case 9: return "release request";
    case 10: return "release answer";
    case 8: return "release refused";
    case 25: return "abort";
    default: return "session unit";
  }
}

// The first `max` octets in hex, "…" after them when there are more.
std::string hexLine(core::ByteView b, std::size_t max) {
  return b.size() > max ? core::hexSpaced(b.first(max)) + " …" : core::hexSpaced(b);
}

// Octets 16 a line, with their offset and the printable ones beside them.
void hexDump(core::ByteView b, std::vector<std::string>& out) {
  // Twenty octets give two lines, at offsets 000000 and 000010. The second has 4 octets and 12
  // blanks of three columns each, which keeps the printable text aligned with the line above.
  for (std::size_t off = 0; off < b.size(); off += 16) {
    const std::size_t n = std::min<std::size_t>(16, b.size() - off);
    std::string line = core::strf("%06zx  ", off);
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        line += core::strf("%02x ", b[off + i]);
        const char c = static_cast<char>(b[off + i]);
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
      } else {
        line += "   ";
      }
    }
    out.push_back(line + " " + text);
  }
}

// A BER element tree: "[tag a1] 24 octets" with the inside of constructed elements indented,
// primitive values in hex. Elements that do not read end their level with a line saying so.
void berTree(core::ByteView data, int depth, std::vector<std::string>& out) {
  std::size_t pos = 0;
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  while (pos < data.size()) {
    auto tlv = asn1ber::readTLV(data, pos);
    if (!tlv) {
      out.push_back(pad + core::strf("(%zu octets that do not read as BER: %s)", data.size() - pos,
                                     hexLine(data.subspan(pos), 16).c_str()));
      return;
    }
    // Bit 0x20 of the tag octet marks a constructed element: a1 has it, 81 does not. The depth
    // limit bounds the recursion on nested input from the peer; sessionDetail starts at depth 2,
    // so ten levels are opened and a constructed element below them is shown in hex like a
    // primitive one.
    const bool constructed = (tlv->tag & 0x20) != 0;
    if (constructed && depth < 12) {
      out.push_back(pad + core::strf("[%02x] %zu octets", tlv->tag, tlv->value.size()));
      berTree(tlv->value, depth + 1, out);
    } else {
      out.push_back(pad + core::strf("[%02x] %s", tlv->tag, hexLine(tlv->value, 24).c_str()));
    }
    pos = tlv->next;
  }
}

// The tree lines of a JSON value (the decoded MMS PDU), "key: value" indented by depth.
void jsonTree(const nlohmann::ordered_json& j, const std::string& key, int depth, std::vector<std::string>& out) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  const std::string label = key.empty() ? std::string() : key + ": ";
  if (j.is_object()) {
    if (!key.empty()) out.push_back(pad + key + ":");
    // The root is passed with an empty key and gets no heading, so its members stay at its own
    // depth. A named object prints its heading and puts its members one level deeper.
    for (const auto& [k, v] : j.items()) jsonTree(v, k, key.empty() ? depth : depth + 1, out);
  } else if (j.is_array()) {
    out.push_back(pad + label + core::strf("%zu item%s", j.size(), j.size() == 1 ? "" : "s"));
    std::size_t i = 0;
    // Elements take their index as key, so an object inside an array appears under a heading such
    // as "[0]:".
    for (const auto& v : j) jsonTree(v, core::strf("[%zu]", i++), depth + 1, out);
  } else if (j.is_string()) {
    // Strings may hold text from the server, so they go through displayText, which escapes control
    // characters and cuts at 400 cells.
    out.push_back(pad + label + displayText(j.get<std::string>(), 400));
  } else {
    out.push_back(pad + label + j.dump());
  }
}

// Describes one TPKT and tells the caller through isData and last whether it is a DT and whether
// it ends its unit. The TPKT header takes octets 0 to 3, the TPDU's length octet is 4 and its code
// is 5; in a DT, octet 6 carries the end mark and the data begins at 7. So 03 00 00 0b 02 f0 80
// with four more octets reads as "DT (last of the unit), 4 octets".
std::string transportLine(core::ByteView tpkt, bool& isData, bool& last) {
  isData = last = false;
  // From here on octets 0 to 6 can be read without a check, and OnTPKT relies on this when it cuts
  // a DT's data at 7. Reads further in check the size themselves.
  if (tpkt.size() < 7 || tpkt[0] != 3) return core::strf("%zu octets that are no whole TPDU", tpkt.size());
  // The low four bits are not part of the type (a CR or CC can carry a credit there), so they are
  // masked off before the switch.
  const std::uint8_t code = tpkt[5] & 0xF0;
  const auto u16 = [&](std::size_t i) { return i + 1 < tpkt.size() ? (tpkt[i] << 8) | tpkt[i + 1] : 0; };
  switch (code) {
    case 0xF0:
      isData = true;
      last = (tpkt[6] & 0x80) != 0;
      return core::strf("DT%s, %zu octets", last ? " (last of the unit)" : "", tpkt.size() - 7);
    case 0xE0:
    case 0xD0: {
      std::string s = core::strf("%s class %d, destination reference 0x%04x, source reference 0x%04x",
                                 code == 0xE0 ? "CR (connection request)" : "CC (connection confirm)",
                                 tpkt.size() > 10 ? tpkt[10] >> 4 : 0, u16(6), u16(8));
      // The parameters after the fixed part: TPDU size (c0) and the selectors (c1, c2).
      for (std::size_t i = 11; i + 1 < tpkt.size();) {
        const std::uint8_t p = tpkt[i], n = tpkt[i + 1];
        // Stops at a parameter whose length runs past the end, before subspan would read outside
        // the view. Each round moves by the two header octets plus the value: c1 02 00 01 at 11
        // gives a two-octet value at 13 and the next parameter at 15.
        if (i + 2 + n > tpkt.size()) break;
        const core::ByteView v = tpkt.subspan(i + 2, n);
        if (p == 0xC0 && n == 1) s += core::strf(", TPDU size %d octets", 1 << v[0]);
        if (p == 0xC1) s += ", calling TSEL " + (n == 0 ? std::string("(empty)") : hexLine(v, 8));
        if (p == 0xC2) s += ", called TSEL " + (n == 0 ? std::string("(empty)") : hexLine(v, 8));
        i += 2 + n;
      }
      return s;
    }
    case 0x80: return core::strf("DR (disconnect request), reason %d", tpkt.size() > 10 ? tpkt[10] : 0);
    case 0xC0: return "DC (disconnect confirm)";
    case 0x70: return core::strf("ER (TPDU error), cause %d", tpkt.size() > 7 ? tpkt[7] : 0);
    default: return core::strf("TPDU code 0x%02x", tpkt[5]);
  }
}

// Copies at most kTimelineOctets of a unit.
core::Bytes keep(core::ByteView b) {
  return core::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kTimelineOctets)));
}

// Watches the TPKTs: the connection, the transport's own TPDUs, and the session units that are
// not MMS data (those the PDU observer gives, decoded), reassembled from their DTs.
class tpktWatcher final : public iso::TPKTObserver {
 public:
  // t_ is declared before keep_ and so is initialised first, while t still holds the pointer; with
  // the declarations swapped, *t would be read after the move. keep_ keeps the timeline alive for
  // as long as the observer exists, and the timeline stores no observer in return, so the two do
  // not hold each other.
  explicit tpktWatcher(std::shared_ptr<protocolTimeline> t) : t_(*t), keep_(std::move(t)) {}

  void OnOpen(const std::optional<iso::LinkAddresses>& a) override {
    event ev;
    ev.at = std::chrono::system_clock::now();
    ev.what = event::layer::tcp;
    ev.text = a ? "connection open from " + iso::addressText(*a, true) + " to " + iso::addressText(*a, false)
                : std::string("connection open");
    t_.add(std::move(ev));
    // A unit left half assembled by an earlier connection must not continue with the first DT of
    // the new one.
    for (auto& u : units_) u = {};
  }

  void OnTPKT(iso::TPKTDirection d, core::ByteView octets, std::chrono::system_clock::time_point at) override {
    const bool sent = d == iso::TPKTDirection::Sent;
    bool isData = false, last = false;
    std::string line = transportLine(octets, isData, last);
    if (!isData) {
      event ev;
      ev.at = at;
      ev.dir = sent ? event::direction::sent : event::direction::received;
      ev.what = event::layer::transport;
      ev.text = std::move(line);
      ev.octets = keep(octets);
      // size is the full length while octets may be only a prefix; timelineDetail compares the two
      // to say how many octets were kept.
      ev.size = octets.size();
      t_.add(std::move(ev));
      return;
    }
    // Units of the two directions can interleave on the wire, so each direction has its own
    // assembly state.
    unit& u = units_[sent ? 0 : 1];
    const core::ByteView data = octets.subspan(7);
    if (!u.started) {
      u.started = true;
      // MMS data (give tokens + data transfer) is the PDU observer's.
      u.skip = data.empty() || data[0] == 0x01;
      u.octets.clear();
      u.size = 0;
    }
    if (!u.skip) {
      // Only the kept copy stops growing at kTimelineOctets; size goes on counting, so the event
      // reports the real length of the unit.
      if (u.octets.size() < kTimelineOctets) {
        const std::size_t room = kTimelineOctets - u.octets.size();
        u.octets.insert(u.octets.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
      }
      u.size += data.size();
    }
    if (!last) return;
    // Cleared for skipped units as well; otherwise the next unit in this direction would inherit
    // the skip decision and be lost.
    u.started = false;
    if (u.skip) return;
    event ev;
    ev.at = at;
    ev.dir = sent ? event::direction::sent : event::direction::received;
    ev.what = event::layer::session;
    const std::uint8_t si = u.octets.empty() ? 0 : u.octets[0];
    ev.text = sessionMeaning(si) + " (" + std::string(iso::SPDUTypeString(si)) + core::strf(", %zu octets)", u.size);
    // The association request carries the password: it is never kept as sent.
    t_.mask(u.octets);
    ev.octets = std::move(u.octets);
    ev.size = u.size;
    t_.add(std::move(ev));
  }

 private:
  // Assembly state of one direction. started is true between the first DT of a unit and its last;
  // octets and size are reset when the next unit starts, not when one ends.
  struct unit {
    bool started = false, skip = false;
    core::Bytes octets;
    std::size_t size = 0;
  };
  protocolTimeline& t_;
  std::shared_ptr<protocolTimeline> keep_;
  unit units_[2];  // sent, received: each direction is observed one call at a time
};

// Adds each PDU as octets without a text. timelineLine decodes it when a reader first asks for the
// line, which spares the observer call that work.
class pduWatcher final : public tase2::PDUObserver {
 public:
  explicit pduWatcher(std::shared_ptr<protocolTimeline> t) : t_(*t), keep_(std::move(t)) {}
  void OnPDU(bool sent, core::ByteView pdu) override {
    event ev;
    ev.at = std::chrono::system_clock::now();
    ev.dir = sent ? event::direction::sent : event::direction::received;
    ev.what = event::layer::mms;
    ev.octets = keep(pdu);
    ev.size = pdu.size();
    t_.add(std::move(ev));
  }

 private:
  protocolTimeline& t_;
  std::shared_ptr<protocolTimeline> keep_;
};

// Explains a session unit from its kept octets: the fields of an association request (13) or the
// verdict on an association answer (14), then for every kind the list of its parameters. The
// octets may be a cut copy, so decoding can fail here for a unit that was whole on the wire.
void sessionDetail(const event& ev, std::vector<std::string>& out) {
  const core::ByteView tsdu(ev.octets);
  const std::uint8_t si = tsdu.empty() ? 0 : tsdu[0];
  if (si == 13) {
    if (auto req = iso::parseAssociationRequest(tsdu)) {
      out.push_back("calling AP title: " + iso::oidText(req->CallingAPTitle));
      out.push_back("calling AE qualifier: " + (req->CallingAEQual ? std::to_string(*req->CallingAEQual) : std::string("(none)")));
      out.push_back("called AP title: " + iso::oidText(req->CalledAPTitle));
      out.push_back("called AE qualifier: " + (req->CalledAEQual ? std::to_string(*req->CalledAEQual) : std::string("(none)")));
      out.push_back("session selectors: calling " + hexLine(req->CallingSSel, 16) + ", called " + hexLine(req->CalledSSel, 16));
      out.push_back("presentation selectors: calling " + hexLine(req->CallingPSel, 16) + ", called " +
                    hexLine(req->CalledPSel, 16));
      out.push_back(std::string("password: ") + (req->Password ? "sent (not shown)" : "none"));
      out.push_back("MMS initiate request: " + hexLine(req->InitiateRequest, 48));
    } else {
      out.push_back("does not decode: " + req.error().text());
    }
  } else if (si == 14) {
    const iso::AAREVerdict v = iso::aareRejected(tsdu);
    out.push_back("verdict: " + (v.rejected ? iso::AAREVerdictText(v) : std::string("accepted")));
    if (v.respondingAPTitle) out.push_back("responding AP title: " + iso::oidText(*v.respondingAPTitle));
    if (v.respondingAEQual) out.push_back("responding AE qualifier: " + std::to_string(*v.respondingAEQual));
    if (auto init = iso::initiateFromAccept(tsdu)) out.push_back("MMS initiate agreed: " + iso::initiateResultText(*init));
  }
  // The unit's parameters; the user data (PGI c1) as BER.
  if (tsdu.size() < 2) return;
  out.push_back("");
  out.push_back(core::strf("SPDU %s, parameters:", std::string(iso::SPDUTypeString(si)).c_str()));
  core::Cursor c(tsdu.subspan(1));
  auto len = iso::readSessionLength(c);
  if (!len) return;
  // The declared length is capped at what is there, since a unit longer than the kept prefix
  // declares more octets than the event holds.
  core::Cursor params(tsdu.subspan(tsdu.size() - c.remaining(), std::min(*len, c.remaining())));
  while (!params.empty()) {
    const auto code = params.readByte();
    if (!code) break;
    auto n = iso::readSessionLength(params);
    // A parameter that reaches beyond the remaining octets ends the list with a line saying so.
    if (!n || *n > params.remaining()) {
      out.push_back("  (a parameter cut short)");
      break;
    }
    const core::ByteView value = tsdu.subspan(tsdu.size() - params.remaining(), *n);
    (void)params.skip(*n);
    if (*code == 0xC1) {
      out.push_back(core::strf("  user data, %zu octets:", value.size()));
      berTree(value, 2, out);
    } else {
      out.push_back(core::strf("  [%02x] %s", *code, hexLine(value, 24).c_str()));
    }
  }
}

}  // namespace

// At least one event is kept: with a capacity of 0, add would evict each event as soon as it was
// stored.
protocolTimeline::protocolTimeline(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void protocolTimeline::add(timelineEvent ev) {
  // Allocated before the lock is taken, to keep the locked part short. The number is given under
  // the lock, so the order in the ring is the order of the numbers, starting at 1.
  auto p = std::make_shared<timelineEvent>(std::move(ev));
  std::lock_guard lock(mu_);
  p->seq = ++total_;
  bytes_ += p->octets.size();
  ring_.push_back(std::move(p));
  // Evicts from the front while there are too many events or too many kept octets; texts do not
  // count. The octet limit never removes the last event left, so the newest one stays. With a
  // capacity of 3, five adds leave events 3, 4 and 5, and dropped() gives 2.
  while (ring_.size() > capacity_ || (bytes_ > kTimelineBytes && ring_.size() > 1)) {
    bytes_ -= ring_.front()->octets.size();
    ring_.pop_front();
  }
}

std::vector<std::shared_ptr<const timelineEvent>> protocolTimeline::events() const {
  std::lock_guard lock(mu_);
  // Copies the pointers, not the events. An event evicted later stays valid for whoever holds the
  // snapshot.
  return {ring_.begin(), ring_.end()};
}

std::uint64_t protocolTimeline::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::uint64_t protocolTimeline::dropped() const {
  std::lock_guard lock(mu_);
  return total_ - ring_.size();
}

// shared_from_this needs a timeline that is already owned by a shared_ptr; on any other it throws
// std::bad_weak_ptr. The same holds for pduObserver.
std::shared_ptr<iso::TPKTObserver> protocolTimeline::tpktObserver() { return std::make_shared<tpktWatcher>(shared_from_this()); }

std::shared_ptr<tase2::PDUObserver> protocolTimeline::pduObserver() { return std::make_shared<pduWatcher>(shared_from_this()); }

// Takes effect for units masked from now on; events already in the ring keep their octets as they
// are.
void protocolTimeline::setSecret(core::ByteView secret) {
  std::lock_guard lock(mu_);
  secret_.assign(secret.begin(), secret.end());
}

void protocolTimeline::mask(core::Bytes& octets) const {
  // The secret is copied under the lock so that the search runs without it and does not hold up
  // add or the readers.
  core::Bytes secret;
  {
    std::lock_guard lock(mu_);
    secret = secret_;
  }
  if (secret.empty()) return;
  for (auto it = octets.begin();;) {
    it = std::search(it, octets.end(), secret.begin(), secret.end());
    if (it == octets.end()) break;
    std::fill_n(it, secret.size(), static_cast<std::uint8_t>('*'));
  }
}

// Gives an empty text for a DT that is not the last of its unit, so a caller can leave it out. For
// the last DT the octet count is that of this DT alone, not of the unit.
std::string transportText(core::ByteView tpkt) {
  bool isData = false, last = false;
  std::string s = transportLine(tpkt, isData, last);
  return isData && !last ? std::string() : s;
}

std::vector<std::shared_ptr<const timelineEvent>> timelineMatching(const protocolTimeline& t, std::string_view filter) {
  auto all = t.events();
  if (filter.empty()) return all;
  const std::string want = lower(filter);
  std::vector<std::shared_ptr<const timelineEvent>> out;
  for (auto& e : all) {
    // The search runs over the whole line, so a filter can also match the clock or the layer name:
    // "mms" finds each MMS event. The first search formats every event in the snapshot, later ones
    // use the stored lines. Text cut off at 1000 cells is not found.
    if (lower(timelineLine(*e)).find(want) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

// The reference points into the event, so the caller must keep the event alive while using it.
const std::string& timelineLine(const timelineEvent& ev) {
  if (ev.line.empty()) {
    const std::string text = ev.what == event::layer::mms ? mms::PDUText(ev.octets) : ev.text;
    ev.line = clockText(ev.at) + " " + arrow(ev.dir) + " " + layerName(ev.what) + " " + displayText(text, 1000);
  }
  return ev.line;
}

std::vector<std::string> timelineDetail(const timelineEvent& ev,
                                        const std::vector<std::shared_ptr<const timelineEvent>>& earlier) {
  std::vector<std::string> out;
  out.push_back(timelineLine(ev));
  out.push_back(core::strf("event %llu, %zu octets%s", static_cast<unsigned long long>(ev.seq), ev.size,
                           ev.octets.size() < ev.size ? core::strf(" (the first %zu kept)", ev.octets.size()).c_str() : ""));
  out.push_back("");
  if (ev.what == event::layer::mms) {
    // The request an answer answers (the latest sent before it with its invoke id) names the
    // variables of the answer.
    pduDescriber d;
    if (ev.dir == event::direction::received) {
      auto decoded = mms::DecodeMMSPDU(ev.octets);
      const auto* resp = decoded ? std::get_if<mms::ConfirmedResponsePDU>(&*decoded) : nullptr;
      // Found by address, so ev must be the very object in the list for the search to start just
      // before it. If it is not there, self is the end and the search covers the whole list from
      // its newest event.
      auto self = std::find_if(earlier.begin(), earlier.end(), [&](const auto& e) { return e.get() == &ev; });
      // Runs backwards because invoke ids can be used again: the nearest earlier request with the
      // id is the one that belongs to this answer. When ev is no confirmed response, or its octets
      // do not decode, resp is null and the loop does not run.
      for (auto it = std::make_reverse_iterator(self); resp != nullptr && it != earlier.rend(); ++it) {
        const event& e = **it;
        if (e.what != event::layer::mms || e.dir != event::direction::sent) continue;
        auto req = mms::DecodeMMSPDU(e.octets);
        const auto* r = req ? std::get_if<mms::ConfirmedRequestPDU>(&*req) : nullptr;
        if (r != nullptr && r->InvokeID == resp->InvokeID) {
          (void)d.Describe(true, e.octets, e.at);
          break;
        }
      }
    }
    auto j = d.Describe(ev.dir == event::direction::sent, ev.octets, ev.at);
    j.erase("pdu");
    j.erase("time");
    jsonTree(j, "", 0, out);
  } else if (ev.what == event::layer::session) {
    sessionDetail(ev, out);
  } else if (ev.what == event::layer::tcp) {
    out.push_back(ev.text);
  } else {
    out.push_back(ev.text);
  }
  if (!ev.octets.empty()) {
    out.push_back("");
    out.push_back("octets:");
    hexDump(ev.octets, out);
  }
  return out;
}

namespace {

// Two observers of the same traffic, one after the other.
class bothTPKT final : public iso::TPKTObserver {
 public:
  bothTPKT(std::shared_ptr<iso::TPKTObserver> a, std::shared_ptr<iso::TPKTObserver> b) : a_(std::move(a)), b_(std::move(b)) {}
  void OnOpen(const std::optional<iso::LinkAddresses>& addresses) override {
    a_->OnOpen(addresses);
    b_->OnOpen(addresses);
  }
  void OnTPKT(iso::TPKTDirection d, core::ByteView octets, std::chrono::system_clock::time_point at) override {
    a_->OnTPKT(d, octets, at);
    b_->OnTPKT(d, octets, at);
  }

 private:
  std::shared_ptr<iso::TPKTObserver> a_, b_;
};

class bothPDU final : public tase2::PDUObserver {
 public:
  bothPDU(std::shared_ptr<tase2::PDUObserver> a, std::shared_ptr<tase2::PDUObserver> b) : a_(std::move(a)), b_(std::move(b)) {}
  void OnPDU(bool sent, core::ByteView pdu) override {
    a_->OnPDU(sent, pdu);
    b_->OnPDU(sent, pdu);
  }

 private:
  std::shared_ptr<tase2::PDUObserver> a_, b_;
};

}  // namespace

// Each of the two slots gets the evidence sink, the timeline's observer, or a pair with the sink
// first. When there is neither, the setter is not called and the endpoint keeps what it had.
void attachEvidenceAndTimeline(tase2::Endpoint& endpoint, const evidenceSinks& sinks,
                               const std::shared_ptr<protocolTimeline>& timeline) {
  std::shared_ptr<iso::TPKTObserver> tpkt = sinks.pcap;
  std::shared_ptr<tase2::PDUObserver> pdu = sinks.record;
  if (timeline) {
    auto t = timeline->tpktObserver();
    auto p = timeline->pduObserver();
    tpkt = tpkt ? std::make_shared<bothTPKT>(tpkt, t) : t;
    pdu = pdu ? std::make_shared<bothPDU>(pdu, p) : p;
  }
  if (tpkt) endpoint.SetTPKTObserver(tpkt);
  if (pdu) endpoint.SetPDUObserver(pdu);
}

}  // namespace trelvik
