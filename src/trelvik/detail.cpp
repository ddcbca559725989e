/*
 * Turns a selected tree node, its type description and its decoded MMS value into styled text
 * lines, and values into short one-line texts. detailLines picks the layout by node kind: data
 * sets go to datasetDetail, transfer sets get their fields named, and other values are tried as
 * ICCP shapes before the raw value is drawn by the recursive renderInto. One-line texts are built
 * by functions that append to a shared string, with appendValue opening structures and
 * appendScalar writing the leaves. The code only formats: it sends no request, so absent results
 * arrive as null pointers or empty lists and are shown as pending, failed or waiting for the user.
 */
#include "trelvik/detail.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/strf.h"
#include "tase2/dataset.h"
#include "tase2/iccp.h"
#include "tase2/types.h"
#include "trelvik/styles.h"
#include "trelvik/text.h"

namespace trelvik {

namespace {

using mms::DataType;
using mms::DataValue;

// Cuts for server text: a name or label, a string value, an error text, and a byte string.
constexpr int kNameCells = 160;
constexpr int kErrorCells = 400;
// Counted in bytes, not characters, so appendScalar has to step back to a character boundary when
// it cuts here.
constexpr std::size_t kStringBytes = 256;
// Limits the hex text to 128 digits, and appendBits lists set bits only within the same octets, so
// the highest position it can print is b511.
constexpr std::size_t kMaxOctets = 64;
// A one-line value text stops growing here.
constexpr std::size_t kValueTextBytes = 1024;
// Type descriptions nest a few levels in practice; the decoder caps them well below this.
constexpr int kMaxTypeDepth = 64;

// childType returns references, so its fallback must outlive the call; a function-local static
// gives one empty node that stays valid.
const typeNode& emptyType() {
  static const typeNode zero;
  return zero;
}

// The type of element i of an array or structure.
const typeNode& childType(const typeNode& t, std::size_t i) {
  // Structures carry one child per component, arrays one shared element type. An index past the
  // children, or a value whose type is not known, ends at the empty node, whose empty name makes
  // renderInto use the label found in the value.
  if (i < t.children.size()) return t.children[i];
  if (t.elem) return *t.elem;
  return emptyType();
}

std::string refText(const mms::ObjectRef& r) { return r.Domain.empty() ? r.Item : r.Domain + "/" + r.Item; }

// Decimal key of the keyed structure form, or nothing.
std::optional<long long> parseKey(std::string_view k) {
  long long n = 0;
  const char* end = k.data() + k.size();
  const auto res = std::from_chars(k.data(), end, n);
  // The whole text must be a number: "12" gives 12, while "", "12a" and a number too large for
  // long long give nothing.
  if (k.empty() || res.ec != std::errc() || res.ptr != end) return std::nullopt;
  return n;
}

// The components of a structure without copying them.
std::vector<std::pair<std::string, const DataValue*>> fieldRefs(const DataValue& v) {
  // The pointers lead into v, so the result may be used only while v lives and is not changed.
  // Named fields come first if there are any, then wire order with "[0]", "[1]" as names, then the
  // keyed form.
  std::vector<std::pair<std::string, const DataValue*>> out;
  if (!v.StructFields.empty()) {
    out.reserve(v.StructFields.size());
    for (const auto& f : v.StructFields) out.emplace_back(f.Name, &f.Value);
    return out;
  }
  const auto& vals = v.StructVal.values();
  if (v.StructVal.positional()) {
    out.reserve(vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) out.emplace_back(core::strf("[%zu]", i), &vals[i]);
    return out;
  }
  // Keys are texts, so they are sorted as numbers: 2 comes before 10, which a text sort would
  // reverse. Entries whose key is not a decimal number are left out, and the stable sort keeps
  // equal keys in their stored order.
  std::vector<std::pair<long long, const DataValue*>> keyed;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (auto n = parseKey(v.StructVal.keyAt(i))) keyed.emplace_back(*n, &vals[i]);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(keyed.size());
  for (const auto& [n, p] : keyed) out.emplace_back(core::strf("[%lld]", n), p);
  return out;
}

const char* validityWord(std::uint8_t flags) {
  static constexpr const char* kWords[] = {"good", "held", "suspect", "invalid"};
  // The low two bits choose the word and the mask keeps the index within the four entries: flags
  // 0x06 give index 2, "suspect".
  return kWords[flags & 0x03];
}

std::string binaryTimeText(const mms::Timestamp& t) {
  return calendarText(t.Seconds, ' ') + core::strf(".%03u", t.Fraction);
}

// ISO 8601 in UTC with the fraction to the microsecond: "2026-12-16T12:28:44.450993Z", and the
// time quality's warnings in words after it.
std::string utcTimeText(const mms::UtcTime& t) {
  // The fraction counts 2^-24 parts of a second: 0x800000 gives 500000 microseconds. The product
  // can reach about 1.7e13, hence 64 bits. The shift rounds down, so the largest fraction gives
  // 999999 and never spills into the next second.
  const auto micros = static_cast<unsigned>((static_cast<std::uint64_t>(t.Fraction & 0xFFFFFF) * 1'000'000) >> 24);
  std::string s = calendarText(t.Seconds, 'T') + core::strf(".%06uZ", micros);
  if (t.Quality & 0x40) s += " clock failure";
  if (t.Quality & 0x20) s += " clock not synchronised";
  return s;
}

void appendScalar(std::string& out, const DataValue* v);

void appendValue(std::string& out, const DataValue* v) {
  // This limit is soft: it stops new text from being started, but the piece that crosses it is
  // written whole. formatValue makes the exact cut afterwards. Only structures are opened here;
  // arrays go to appendScalar like any other type.
  if (out.size() >= kValueTextBytes) return;
  if (v == nullptr || v->Type != DataType::Structure) {
    appendScalar(out, v);
    return;
  }
  out += '{';
  bool first = true;
  // Returns false once the text is full, so that the loops below stop instead of walking the rest
  // of a large structure. The comma goes before every component but the first.
  auto component = [&](const DataValue* f) {
    if (out.size() >= kValueTextBytes) return false;
    if (!first) out += ',';
    first = false;
    appendValue(out, f);
    return true;
  };
  if (!v->StructFields.empty()) {
    for (const auto& f : v->StructFields)
      if (!component(&f.Value)) break;
  } else if (v->StructVal.positional()) {
    // Decoded structures: wire order, no key texts needed.
    for (const auto& f : v->StructVal.values())
      if (!component(&f)) break;
  } else {
    // The keyed form needs the numeric sort, so it pays for the name texts even though they are
    // not printed.
    for (const auto& [name, f] : fieldRefs(*v))
      if (!component(f)) break;
  }
  out += '}';
}

template <typename T>
void appendNumber(std::string& out, T n) {
  // A 64-bit integer needs at most 20 characters with its sign, so the conversion fits and its
  // error code is not looked at.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// "%.3f" without printf: to_chars with a precision gives the same text.
void appendFixed3(std::string& out, double d) {
  char buf[400];  // the widest double in fixed notation is 309 digits and the fraction
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

// Value text of a recognised ICCP shape: real, discrete or state, else "?".
void appendIccpValue(std::string& out, const tase2::ICCPValue& d) {
  if (d.Real) {
    appendFixed3(out, *d.Real);
  } else if (d.Discrete) {
    appendNumber(out, *d.Discrete);
  } else if (d.State) {
    out += tase2::String(*d.State);
  } else {
    out += '?';
  }
}

std::string iccpValueText(const tase2::ICCPValue& d) {
  std::string s;
  appendIccpValue(s, d);
  return s;
}

void appendHex(std::string& out, core::ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The ellipsis tells a cut string from a complete one: 65 octets print as 128 digits and "…".
  // The "0x" prefix is left to the caller, since bit strings are shown without it.
  const std::size_t n = std::min(b.size(), kMaxOctets);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  if (b.size() > kMaxOctets) out += "…";
}

// A bit string as hex and the positions of its set bits within the octets shown:
// "c0 [b0,b1]", "00 (no bits set)".
void appendBits(std::string& out, const mms::SmallBytes& b, int unused) {
  // The unused bits are the last ones of the final octet: one octet with 6 unused has 2 valid
  // bits. The lower bound of 0 covers an unused count larger than the string itself.
  const long long nbits = std::max(0LL, static_cast<long long>(b.size()) * 8 - unused);
  const long long shown = std::min(nbits, static_cast<long long>(kMaxOctets) * 8);
  appendHex(out, b.view());
  // Remembers where the hex ends, so that the opened bracket can be taken back if no bit turns out
  // to be set.
  const std::size_t mark = out.size();
  out += " [";
  bool any = false;
  for (long long i = 0; i < shown; ++i) {
    // Bit 0 is the most significant bit of the first octet, as MMS numbers them. Bit 9 is
    // therefore found in octet 1 under mask 0x40.
    if ((b[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8))) == 0) continue;
    if (any) out += ',';
    out += 'b';
    appendNumber(out, i);
    any = true;
  }
  // When bits lie beyond the octets shown and none of those shown is set, the text is "[…]": "no
  // bits set" is claimed only after every valid bit has been tested.
  if (shown < nbits) out += any ? ",…" : "…";
  if (!any && shown >= nbits) {
    out.resize(mark);
    out += " (no bits set)";
    return;
  }
  out += ']';
}

// The first member that is set decides the text. Numbers and booleans are tested for presence, not
// for value, so 0 and false are printed. Strings are tested for being non-empty, so an empty one
// falls through to the value's own String().
void appendScalar(std::string& out, const DataValue* v) {
  if (v == nullptr) {
    out += "<nil>";
  } else if (v->FloatVal) {
    appendFixed3(out, *v->FloatVal);
  } else if (v->IntVal) {
    appendNumber(out, *v->IntVal);
  } else if (v->UnsignedVal) {
    appendNumber(out, *v->UnsignedVal);
  } else if (v->BoolVal) {
    out += core::boolText(*v->BoolVal);
  } else if (!v->VisibleStringVal.empty()) {
    const std::string_view s = v->VisibleStringVal;
    if (s.size() <= kStringBytes) {
      out += core::quote(s);
    } else {
      // s is longer than kStringBytes here, so s[n] exists. If a two-byte character sits at bytes
      // 255 and 256, s[256] is a continuation byte and n drops to 255, which leaves the whole
      // character out.
      std::size_t n = kStringBytes;
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters only
      out += core::quote(s.substr(0, n));
      out += "…";
    }
  } else if (v->BinaryTimeVal) {
    out += binaryTimeText(*v->BinaryTimeVal);
  } else if (v->UtcTimeVal) {
    out += utcTimeText(*v->UtcTimeVal);
  } else if (!v->OctetStringVal.empty()) {
    out += "0x";
    appendHex(out, v->OctetStringVal.view());
  } else if (!v->BitStringVal.empty()) {
    appendBits(out, v->BitStringVal, v->BitStringUnused);
  } else {
    out += displayText(v->String(), kNameCells);
  }
}

// What a select variable is, in the words the detail pane uses for it.
std::string selectNote(std::string_view item) {
  return "select variable of device " + displayText(std::string(tase2::SelectedDevice(item)), kNameCells) +
         ": reading it selects the device";
}

std::string hints(const treeNode& n) {
  std::vector<std::string> words;
  if (n.kind == kindVariable && isControlName(n.item)) words.emplace_back("[w] write");
  if (n.kind == kindTransferSet) words.emplace_back("[a] activate");
  // A select variable acts on a device when read, so its hint announces a question first instead
  // of offering a plain refresh. The next-transfer-set pointer gets the same wording.
  const bool asks = tase2::IsSelectVariable(n.item) || n.kind == kindNextTransferSet;
  words.emplace_back(asks ? "[r] read (asks first)" : "[r] refresh");
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : "  ") + w;
  return hintStyle.Render(s);
}

// renderValue with a shared line budget.
void renderInto(std::vector<std::string>& out, std::string_view name, const DataValue* v, int depth,
                const typeNode& type, std::size_t budget) {
  // The budget is the total size of out, including lines the caller had already put there and
  // those of all nested levels. One huge branch can therefore use up the room of the branches
  // after it.
  if (out.size() >= budget) return;
  // A negative depth would turn into an enormous size_t, so it is raised to 0 before the two
  // spaces per level are counted.
  const std::string indent(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' ');
  const std::string prefix = name.empty() ? "" : fieldStyle.Render(displayText(name, kNameCells)) + ": ";
  if (v == nullptr) {
    out.push_back(indent + prefix + statusStyle.Render("<nil>"));
    return;
  }
  // Handled apart from the other scalars because decodeBitString needs the field name, which
  // decides whether the bits are shown as condition words or as positions.
  if (v->Type == DataType::BitString) {
    out.push_back(indent + prefix + flagsStyle.Render(decodeBitString(name, *v)));
    return;
  }
  if (v->Type == DataType::Array) {
    // The heading gives the full element count even when the budget stops the loop below, so the
    // reader can tell that lines are left out.
    out.push_back(indent + prefix + statusStyle.Render(core::strf("[%zu elements]", v->ArrayVal.size())));
    for (std::size_t i = 0; i < v->ArrayVal.size() && out.size() < budget; ++i) {
      renderInto(out, core::strf("[%zu]", i), &v->ArrayVal[i], depth + 1, childType(type, i), budget);
    }
    return;
  }
  if (v->Type == DataType::Structure) {
    const auto fields = fieldRefs(*v);
    out.push_back(indent + prefix + statusStyle.Render(core::strf("{%zu field%s}", fields.size(), fields.size() == 1 ? "" : "s")));
    for (std::size_t i = 0; i < fields.size() && out.size() < budget; ++i) {
      const typeNode& ct = childType(type, i);
      // The component name from the type description wins over the one in the value, which for
      // decoded structures is only a position such as "[0]". Types are matched to fields by
      // position.
      renderInto(out, ct.name.empty() ? fields[i].first : ct.name, fields[i].second, depth + 1, ct, budget);
    }
    return;
  }
  std::string line = indent + prefix + valueStyle.Render(formatScalar(v));
  if (const std::string badge = qualityBadge(*v); !badge.empty()) line += " " + badge;
  out.push_back(std::move(line));
}

typeNode buildTypeNodeAt(const mms::TypeSpecification* spec, int depth) {
  typeNode n;
  // A missing description and one nested too deeply both give an empty node, which bounds the
  // recursion. Readers then fall back as they do for an unknown type.
  if (spec == nullptr || depth > kMaxTypeDepth) return n;
  n.kind = spec->Type;
  n.size = spec->Type == DataType::FloatingPoint ? spec->FormatWidth : spec->Size;
  if (spec->Type == DataType::Array) {
    n.count = spec->ElementCount;
    if (spec->ElementType) n.elem = buildTypeNodeAt(&*spec->ElementType, depth + 1);
  } else if (spec->Type == DataType::Structure) {
    n.children.reserve(spec->Components.size());
    for (const auto& c : spec->Components) {
      // A component without a type still adds a named child. Skipping it would shift the later
      // children and give their names and types to the wrong fields, since childType goes by
      // index.
      typeNode child = buildTypeNodeAt(c.Type ? &*c.Type : nullptr, depth + 1);
      child.name = c.Name;
      n.children.push_back(std::move(child));
    }
  }
  return n;
}

}  // namespace

std::string calendarText(std::int64_t secs, char sep) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{secs}};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 gives
  // 1969-12-31 23:59:59, and 86461 gives 1970-01-02 00:01:01.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return core::strf("%04d-%02u-%02u%c%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                    static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                    static_cast<long long>(hms.seconds().count()));
}

typeNode buildTypeNode(const mms::TypeSpecification* spec) { return buildTypeNodeAt(spec, 0); }

std::string typeSummary(const typeNode& t) {
  if (t.kind == DataType::Array) return core::strf("Array[%u]", static_cast<unsigned>(t.count));
  if (t.kind == DataType::Structure) {
    std::string names;
    for (const auto& c : t.children) {
      if (names.size() > static_cast<std::size_t>(kNameCells) * 4) break;  // cut below anyway
      // The addresses are compared, not the names, because names may be empty or repeat.
      if (&c != &t.children.front()) names += ", ";
      names += c.name;
    }
    return "Structure{" + displayText(names, kNameCells) + "}";
  }
  return mms::String(t.kind);
}

std::vector<std::string> detailLines(const treeNode* node, const DataValue* value, const core::Error* err,
                                     const typeNode& type, bool typeKnown, const std::vector<mms::ObjectRef>& members,
                                     const MemberValues& memberValues, const core::Error* typeErr,
                                     const core::Error* membersErr) {
  if (node == nullptr) return {statusStyle.Render("(empty)")};
  const std::string title = labelStyle.Render(displayText(node->label, kNameCells));
  // Kinds without a value of their own return from the switch; only the three readable kinds go on
  // to the lines below.
  switch (node->kind) {
    case kindRoot:
    case kindGroup:
      return {title, statusStyle.Render("Select a leaf to inspect.")};
    case kindDataSet:
      return datasetDetail(*node, title, members, memberValues, membersErr);
    case kindDomain:
      if (!node->err.empty()) {
        return {title, "Domain " + displayText(node->domain, kNameCells),
                errorStyle.Render("Listing failed: ") + displayText(node->err, kNameCells * 4)};
      }
      return {title, "Domain " + displayText(node->domain, kNameCells)};
    case kindRefused:
      return {title, errorStyle.Render("Not listed: ") + displayText(node->err, kErrorCells),
              statusStyle.Render("R lists the server again.")};
    case kindVariable:
    case kindTransferSet:
    case kindNextTransferSet:
      break;
  }

  const char* kindWord = node->kind == kindVariable      ? "Variable"
                         : node->kind == kindTransferSet ? "DSTransferSet"
                                                         : "Next_DSTransfer_Set pointer";
  std::vector<std::string> lines;
  lines.push_back(title);
  lines.push_back(labelStyle.Render("Kind:  ") + kindWord);
  lines.push_back(labelStyle.Render("Ref:   ") + displayText(node->refText(), kNameCells));
  const bool selects = tase2::IsSelectVariable(node->item);
  if (selects) lines.push_back(badgeWarnStyle.Render(selectNote(node->item)));
  if (typeErr != nullptr) {
    lines.push_back(labelStyle.Render("Type:  ") + errorStyle.Render(displayText(typeErr->text(), kErrorCells)));
  } else if (typeKnown) {
    lines.push_back(labelStyle.Render("Type:  ") + typeSummary(type));
  }
  lines.emplace_back();
  // An error takes precedence over a value. With neither, the read is either pending or, for a
  // select variable, held back until the user asks for it.
  if (err != nullptr) {
    lines.push_back(errorStyle.Render("Error: " + displayText(err->text(), kErrorCells)));
  } else if (value != nullptr) {
    // Both decoders return an empty list for a shape they do not recognise, and then only the raw
    // value is shown.
    auto decoded = node->kind == kindTransferSet ? transferSetLines(*value) : decodedLines(*value);
    if (!decoded.empty()) {
      lines.insert(lines.end(), decoded.begin(), decoded.end());
      lines.emplace_back();
    }
    lines.push_back(labelStyle.Render("Raw value:"));
    // The lines written so far count against the limit, while the hints are added afterwards, so
    // they appear even when the value has been cut.
    renderInto(lines, "", value, 1, type, kMaxDetailLines);
  } else if (selects) {
    lines.push_back(statusStyle.Render("Not read automatically: [r] reads it after you confirm."));
  } else {
    lines.push_back(statusStyle.Render("Reading…"));
  }
  lines.emplace_back();
  lines.push_back(hints(*node));
  return lines;
}

std::vector<std::string> datasetDetail(const treeNode& node, const std::string& title,
                                       const std::vector<mms::ObjectRef>& members, const MemberValues& memberValues,
                                       const core::Error* membersErr) {
  std::vector<std::string> lines;
  lines.push_back(title);
  lines.push_back(labelStyle.Render("Kind:  ") + "NamedVariableList");
  lines.push_back(labelStyle.Render("Ref:   ") + displayText(node.refText(), kNameCells));
  // Reading a data set reads every member: one select variable among them makes the read an act
  // on the plant, so it waits for the user.
  const auto selecting = std::find_if(members.begin(), members.end(),
                                      [](const mms::ObjectRef& m) { return tase2::IsSelectVariable(m.Item); });
  // Once values are there the read has already happened, so neither warning is shown again.
  if (memberValues.empty() && selecting != members.end()) {
    lines.push_back(badgeWarnStyle.Render("Not read automatically: it holds a select variable, and reading it selects "
                                          "device " + displayText(std::string(tase2::SelectedDevice(selecting->Item)),
                                                                  kNameCells) + "."));
    lines.push_back(statusStyle.Render("[r] reads it after you confirm."));
  } else if (memberValues.empty() && members.empty() && membersErr != nullptr) {
    lines.push_back(errorStyle.Render("Members: " + displayText(membersErr->text(), kErrorCells)));
    lines.push_back(badgeWarnStyle.Render("Not read automatically: without its members it is not known whether "
                                          "reading it selects a device."));
    lines.push_back(statusStyle.Render("[r] reads it after you confirm."));
  }
  if (!members.empty()) {
    lines.push_back(labelStyle.Render(core::strf("Members (%zu):", members.size())));
    for (std::size_t i = 0; i < members.size() && lines.size() < kMaxDetailLines; ++i) {
      std::string line = "  " + fieldStyle.Render(displayText(refText(members[i]), kNameCells));
      // Values belong to members by index. The list may be shorter or have gaps, and such members
      // are still listed, with the select note where it applies.
      if (i < memberValues.size() && memberValues[i]) {
        line += " = " + valueStyle.Render(formatDecodedCompact(*memberValues[i]));
      } else if (tase2::IsSelectVariable(members[i].Item)) {
        line += "  " + badgeWarnStyle.Render(selectNote(members[i].Item));
      }
      lines.push_back(std::move(line));
    }
  } else if (!memberValues.empty()) {
    lines.push_back(labelStyle.Render(core::strf("Values (%zu):", memberValues.size())));
    for (std::size_t i = 0; i < memberValues.size() && lines.size() < kMaxDetailLines; ++i) {
      // Without a member list the values have no names, so they are numbered, and a gap prints as
      // "<nil>".
      const std::string text = memberValues[i] ? formatDecodedCompact(*memberValues[i]) : formatValue(nullptr);
      lines.push_back(core::strf("  [%zu] %s", i, text.c_str()));
    }
  } else if (membersErr == nullptr) {
    lines.push_back(statusStyle.Render("Reading members…"));
  }
  lines.emplace_back();
  lines.push_back(hintStyle.Render("[r] read values  [x] delete"));
  return lines;
}

std::vector<std::string> transferSetLines(const DataValue& value) {
  // An empty result tells detailLines that this is no transfer set it can name, either because it
  // is not a structure or because the data set name is missing.
  if (value.Type != DataType::Structure) return {};
  const DataValue* dsName = tase2::dstsFieldByNameOrIndex(&value, "DataSetName", 0);
  if (dsName == nullptr) return {};
  auto field = [&](std::string_view name, int index) { return tase2::dstsFieldByNameOrIndex(&value, name, index); };
  // A missing field reads "?", which keeps it apart from a field that is present but holds an
  // empty string.
  auto text = [](const DataValue* v) -> std::string {
    if (v == nullptr) return "?";
    if (v->IntVal) return std::to_string(*v->IntVal);
    if (v->UnsignedVal) return std::to_string(*v->UnsignedVal);
    if (v->BoolVal) return *v->BoolVal ? "yes" : "no";
    return displayText(v->VisibleStringVal, kNameCells);
  };
  // The unit is added only to numbers, so 30 becomes "30 s" while a missing field stays "?".
  auto seconds = [&](const DataValue* v) { return v != nullptr && (v->IntVal || v->UnsignedVal) ? text(v) + " s" : text(v); };
  std::string ds = text(tase2::dstsFieldByNameOrIndex(dsName, "Name", 2));
  const DataValue* dom = tase2::dstsFieldByNameOrIndex(dsName, "DomainName", 1);
  // The domain is put in front only when it is given; a name without one is shown alone.
  if (dom != nullptr && !dom->VisibleStringVal.empty()) ds = displayText(dom->VisibleStringVal, kNameCells) + "/" + ds;
  std::vector<std::string> lines;
  auto add = [&](const char* label, const std::string& v) { lines.push_back("  " + labelStyle.Render(label) + v); };
  lines.push_back(labelStyle.Render("Transfer set:"));
  add("Data set:    ", ds.empty() ? "(none)" : valueStyle.Render(ds));
  add("Interval:    ", seconds(field("Interval", 2)));
  add("Integrity:   ", seconds(field("IntegrityCheck", 5)));
  add("Buffer time: ", seconds(field("BufferTime", 4)));
  const DataValue* cond = field("DSConditionsRequested", 6);
  std::string condText = "?";
  if (cond != nullptr && cond->IntVal) condText = tase2::DSCondition(*cond->IntVal).String();
  // Conditions may come as an integer or as a bit string. The name passed here matters:
  // decodeBitString prints condition words only for names containing "Condition".
  if (cond != nullptr && cond->Type == DataType::BitString) condText = decodeBitString("Conditions", *cond);
  add("Conditions:  ", condText);
  add("RBE:         ", text(field("RBE", 9)) + "   all changes reported: " + text(field("AllChangesReported", 10)));
  const DataValue* st = field("Status", 11);
  std::string status = "?";
  if (st != nullptr && st->BoolVal) status = *st->BoolVal ? okStyle.Render("running") : "stopped";
  add("Status:      ", status);
  return lines;
}

std::vector<std::string> decodedLines(const DataValue& value) {
  const tase2::ICCPValue d = tase2::DecodeICCP(value);
  if (d.Type == tase2::ICCPType::Unknown) return {};
  std::vector<std::string> lines;
  lines.push_back(labelStyle.Render("Decoded:"));
  lines.push_back("  " + labelStyle.Render("Type:      ") + tase2::String(d.Type));
  lines.push_back("  " + labelStyle.Render("Value:     ") + valueStyle.Render(iccpValueText(d)));
  // The quality byte is preferred because it holds all the flags; the decoded quality, with its
  // validity and source, is used only when there is no such byte.
  if (const auto flags = tase2::ICCPQualityByte(value)) {
    lines.push_back("  " + labelStyle.Render("Quality:   ") + validityBadge(validityWord(*flags)) + "  " +
                    flagsStyle.Render(tase2::FormatICCPQualityByte(*flags)));
  } else if (d.Quality) {
    lines.push_back("  " + labelStyle.Render("Quality:   ") + validityBadge(d.Quality->Validity) +
                    flagsStyle.Render("  source=" + d.Quality->Source));
  }
  if (d.TimeTag) {
    // A time tag is the time of day in UTC: it says so.
    std::string t = tase2::FormatTimeTag(*d.TimeTag);
    // Puts the zone before a bracketed remark, so "T (x)" becomes "T UTC (x)"; a text without " ("
    // is left as it is.
    if (const auto p = t.find(" ("); p != std::string::npos) t.insert(p, " UTC");
    lines.push_back("  " + labelStyle.Render("Timestamp: ") + t);
  }
  if (d.COV) lines.push_back("  " + labelStyle.Render("COV:       ") + core::strf("%lld", static_cast<long long>(*d.COV)));
  return lines;
}

std::vector<std::string> renderValue(std::string_view name, const DataValue* value, int depth, const typeNode& type) {
  std::vector<std::string> out;
  renderInto(out, name, value, depth, type, kMaxDetailLines);
  return out;
}

std::vector<mms::NamedDataValue> structFields(const DataValue& v) {
  std::vector<mms::NamedDataValue> out;
  // Unlike fieldRefs this copies each value, so the result does not depend on v afterwards. The
  // names belong to the temporary list and can be moved out.
  for (auto& [name, p] : fieldRefs(v)) out.push_back({std::move(name), *p});
  return out;
}

std::string decodeBitString(std::string_view name, const DataValue& v) {
  const mms::SmallBytes& b = v.BitStringVal;
  const long long nbits = std::max(0LL, static_cast<long long>(b.size()) * 8 - v.BitStringUnused);
  auto bit = [&](long long i) { return (b[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8))) != 0; };
  if (name.find("Condition") != std::string_view::npos) {
    static constexpr const char* kNames[] = {"Interval", "Integrity", "Change", "Operator", "External"};
    std::string s;
    // Bounded by the valid bits as well as by the five names, so a short string is not read past
    // its end. Octet 0x60 with 3 unused bits has bits 1 and 2 set and gives "Integrity + Change".
    for (long long i = 0; i < std::min(nbits, 5LL); ++i) {
      if (bit(i)) s += (s.empty() ? "" : " + ") + std::string(kNames[i]);
    }
    return s.empty() ? "(no conditions)" : s;
  }
  std::string s;
  appendBits(s, b, v.BitStringUnused);
  return s;
}

std::string formatScalar(const DataValue* v) {
  std::string s;
  appendScalar(s, v);
  return s;
}

std::string formatValue(const DataValue* v) {
  if (v == nullptr) return "<nil>";
  std::string out;
  appendValue(out, v);
  if (out.size() > kValueTextBytes) {
    // Same backward step as for strings, so the cut never splits a character. The ellipsis comes
    // on top of the limit.
    std::size_t n = kValueTextBytes;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
    out += "…";
  }
  return out;
}

std::string formatDecodedCompact(const DataValue& v) {
  std::string s;
  appendDecodedCompact(s, v);
  return s;
}

void appendDecodedCompact(std::string& out, const DataValue& v) {
  const tase2::ICCPValue d = tase2::DecodeICCP(v);
  if (d.Type == tase2::ICCPType::Unknown) {
    out += formatValue(&v);
    return;
  }
  appendIccpValue(out, d);
  // Here the decoded validity comes first and the quality byte is the fallback. With neither, the
  // value stands alone without a trailing space.
  if (d.Quality && !d.Quality->Validity.empty()) {
    out += ' ';
    appendValidityBadge(out, d.Quality->Validity);
  } else if (const auto flags = tase2::ICCPQualityByte(v)) {
    out += ' ';
    appendValidityBadge(out, validityWord(*flags));
  }
}

std::string validityBadge(std::string_view validity) {
  std::string s;
  appendValidityBadge(s, validity);
  return s;
}

void appendValidityBadge(std::string& out, std::string_view validity) {
  if (validity.empty()) return;
  std::string text = "●";
  text += displayText(validity, kNameCells);
  // The style is chosen from the raw word, before displayText may shorten it. Any word not listed
  // here gets the bad style, so an unfamiliar validity stands out.
  const term::Style& style = validity == "good" ? badgeOKStyle
                             : validity == "held" || validity == "suspect" || validity == "questionable"
                                 ? badgeWarnStyle
                                 : badgeBadStyle;
  style.RenderTo(out, text);
}

std::string qualityBadge(const DataValue& v) {
  // Uses the quality attached to the value itself, without ICCP decoding. An empty result makes
  // renderInto leave the line as it is.
  if (!v.QualityVal || v.QualityVal->Validity.empty()) return "";
  const std::string& validity = v.QualityVal->Validity;
  const std::string text = "●" + displayText(validity, kNameCells);
  if (validity == "good") return badgeOKStyle.Render(text);
  if (validity == "questionable") return badgeWarnStyle.Render(text);
  return badgeBadStyle.Render(text);
}

}  // namespace trelvik
