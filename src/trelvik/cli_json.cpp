/*
 * Turns MMS values, type descriptions and report headers into ordered JSON and short text.
 * valueJson and typeJson each start a recursive walk at depth 0 that is cut off past kMaxDepth;
 * iccpJson gives the ICCP reading, and readJson puts it beside the raw value. valueText and
 * compactText decode the value again for people, compactText taking the validity word from
 * iccpJson. Keys come out in the order they are first set, so moving an assignment changes the
 * output. Nothing is kept between calls.
 */
#include "trelvik/cli_json.h"

#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/iccp.h"
#include "trelvik/detail.h"
#include "trelvik/reports.h"
#include "trelvik/text.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

// Values nested deeper than this are cut off (a decoded value is bounded already; this keeps
// the recursion bounded whatever builds the value).
constexpr int kMaxDepth = 64;

// Longest server text put into one error line.
constexpr int kErrorCells = 4000;

std::string hexOf(const mms::SmallBytes& b) {
  std::string s;
  s.reserve(b.size() * 2);
  // Two digits per octet with the leading zero kept, so 0x0A gives "0a" and the text is always
  // twice as long as the octets.
  for (std::uint8_t c : b) s += core::strf("%02x", static_cast<unsigned>(c));
  return s;
}

// A structure component: its name first, then the value's fields.
json named(const std::string& name, json value) {
  json c;
  c["name"] = name;
  if (value.is_object()) {
    // The fields are lifted into the component itself, so a Boolean named X becomes
    // {"name":"X","type":"Boolean","value":true} with no nested object.
    for (auto& [k, v] : value.items()) c[k] = std::move(v);
  } else {
    c["value"] = std::move(value);
  }
  return c;
}

json valueJsonAt(const mms::DataValue* v, int depth) {
  if (v == nullptr) return nullptr;
  json j;
  j["type"] = mms::String(v->Type);
  // The type is already set here, so a cut-off value still tells its kind. Depths 0 to 64 are
  // expanded; a value at depth 65 gets only "type" and "truncated".
  if (depth > kMaxDepth) {
    j["truncated"] = true;
    return j;
  }
  switch (v->Type) {
    case mms::DataType::Boolean:
      // An absent scalar leaves out the "value" key rather than writing null; the numeric cases
      // below do the same.
      if (v->BoolVal) j["value"] = *v->BoolVal;
      break;
    case mms::DataType::Integer:
      if (v->IntVal) j["value"] = *v->IntVal;
      break;
    case mms::DataType::Unsigned:
      if (v->UnsignedVal) j["value"] = *v->UnsignedVal;
      break;
    case mms::DataType::FloatingPoint:
      if (v->FloatVal) j["value"] = *v->FloatVal;
      if (v->FloatFormatWidth != 0) j["width"] = v->FloatFormatWidth;
      break;
    case mms::DataType::BitString:
      j["value"] = hexOf(v->BitStringVal);
      // The count is of the bits in use: 2 octets with 3 unused give 2 * 8 - 3 = 13. The size is
      // made signed first, so the subtraction is not done in unsigned arithmetic.
      j["bits"] = static_cast<long long>(v->BitStringVal.size()) * 8 - v->BitStringUnused;
      break;
    case mms::DataType::OctetString:
      j["value"] = hexOf(v->OctetStringVal);
      break;
    case mms::DataType::VisibleString:
    case mms::DataType::MmsString:
      j["value"] = static_cast<const std::string&>(v->VisibleStringVal);
      break;
    case mms::DataType::BinaryTime:
      if (v->BinaryTimeVal) {
        // Carries the time twice, as text for reading and as a number of milliseconds for
        // computing.
        j["value"] = formatScalar(v);
        j["ms"] = tase2::binaryTimeToMsec(*v->BinaryTimeVal);
      }
      break;
    case mms::DataType::Array: {
      // ordered_json stores its keys in a vector, so adding another key to j while this reference
      // is in use could leave it dangling. An empty array still gets its "elements" key.
      json& el = j["elements"] = json::array();
      for (const auto& e : v->ArrayVal) el.push_back(valueJsonAt(&e, depth + 1));
      break;
    }
    case mms::DataType::Structure: {
      json& comps = j["components"] = json::array();
      // StructFields wins when it has entries; StructVal is used only when it is empty.
      if (!v->StructFields.empty()) {
        for (const auto& f : v->StructFields) comps.push_back(named(f.Name, valueJsonAt(&f.Value, depth + 1)));
      } else {
        const bool keyed = !v->StructVal.positional();
        const auto& vals = v->StructVal.values();
        for (std::size_t i = 0; i < vals.size(); ++i) {
          json c = valueJsonAt(&vals[i], depth + 1);
          // Components of a positional structure have no names, so they go in as bare values and
          // only their order identifies them.
          comps.push_back(keyed ? named(v->StructVal.keyAt(i), std::move(c)) : std::move(c));
        }
      }
      break;
    }
    default:
      j["value"] = formatScalar(v);
      break;
  }
  return j;
}

// "validity=held source=telemetered ..." as an object of its words.
json qualityWords(const std::string& text) {
  json q = json::object();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // Splits at the first '=', so "validity=held" becomes "validity":"held". A word without '=' is
    // dropped, as is the empty word between two spaces.
    if (const auto eq = word.find('='); eq != std::string::npos) q[word.substr(0, eq)] = word.substr(eq + 1);
    pos = end + 1;
  }
  return q;
}

json typeJsonAt(const mms::TypeSpecification& t, int depth) {
  json j;
  j["type"] = mms::String(t.Type);
  if (depth > kMaxDepth) {
    j["truncated"] = true;
    return j;
  }
  switch (t.Type) {
    case mms::DataType::BitString:
    case mms::DataType::Integer:
    case mms::DataType::Unsigned:
      j["bits"] = t.Size;
      break;
    case mms::DataType::OctetString:
    case mms::DataType::VisibleString:
    case mms::DataType::MmsString:
      j["size"] = t.Size;
      break;
    case mms::DataType::FloatingPoint:
      j["formatWidth"] = t.FormatWidth;
      j["exponentWidth"] = t.ExponentWidth;
      break;
    case mms::DataType::Array:
      j["elementCount"] = t.ElementCount;
      // A missing element type is written as null, so the key is there either way; components
      // below do the same.
      j["element"] = t.ElementType ? typeJsonAt(*t.ElementType, depth + 1) : json(nullptr);
      break;
    case mms::DataType::Structure: {
      json& comps = j["components"] = json::array();
      for (const auto& c : t.Components) {
        json e;
        e["name"] = c.Name;
        e["type"] = c.Type ? typeJsonAt(*c.Type, depth + 1) : json(nullptr);
        comps.push_back(std::move(e));
      }
      break;
    }
    default:
      break;
  }
  return j;
}

}  // namespace

std::string safe(std::string_view text) { return displayText(text, kErrorCells); }

json valueJson(const mms::DataValue* v) { return valueJsonAt(v, 0); }

json iccpJson(const mms::DataValue& v) {
  const tase2::ICCPValue d = tase2::DecodeICCP(v);
  // Callers must expect null here: looking up a key with value() on it would throw.
  if (d.Type == tase2::ICCPType::Unknown) return nullptr;
  json j;
  j["type"] = tase2::String(d.Type);
  // The first one present is taken, in the order Real, Discrete, State. Numbers stay JSON numbers,
  // while a state is written as its name.
  if (d.Real) {
    j["value"] = *d.Real;
  } else if (d.Discrete) {
    j["value"] = *d.Discrete;
  } else if (d.State) {
    j["value"] = tase2::String(*d.State);
  } else {
    j["value"] = nullptr;
  }
  // The quality byte is preferred because its words can say more than the decoded pair, which
  // supplies just validity and source when there is no byte.
  if (const auto flags = tase2::ICCPQualityByte(v)) {
    j["quality"] = qualityWords(tase2::FormatICCPQualityByte(*flags));
  } else if (d.Quality) {
    j["quality"] = json{{"validity", d.Quality->Validity}, {"source", d.Quality->Source}};
  }
  if (d.TimeTag) {
    j["timeTagMs"] = *d.TimeTag;
    j["timeTag"] = tase2::FormatTimeTag(*d.TimeTag);
  }
  if (d.COV) j["cov"] = *d.COV;
  return j;
}

json typeJson(const mms::TypeSpecification& t) { return typeJsonAt(t, 0); }

json readJson(const mms::ObjectRef& ref, const mms::DataValue* v, const core::Error* err) {
  json j;
  j["name"] = ref.String();
  j["domain"] = ref.Domain;
  j["item"] = ref.Item;
  // An error ends the object after the three name fields, so "type", "iccp" and "raw" are absent,
  // not null. Without an error a null v gives null for all three.
  if (err != nullptr) {
    j["error"] = err->text();
    return j;
  }
  j["type"] = v != nullptr ? json(mms::String(v->Type)) : json(nullptr);
  j["iccp"] = v != nullptr ? iccpJson(*v) : json(nullptr);
  j["raw"] = valueJson(v);
  return j;
}

// The default handler would throw on invalid UTF-8; replace puts U+FFFD in its place. The false
// leaves valid non-ASCII text unescaped.
std::string dumpJson(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

std::string valueText(const mms::DataValue* v) {
  if (v == nullptr) return "(no value)";
  std::string s = "(" + mms::String(v->Type) + ")";
  const tase2::ICCPValue d = tase2::DecodeICCP(*v);
  // The ICCP part comes before the raw value, with the word "raw" between them; a value of Unknown
  // type gets only its MMS type and the formatted value.
  if (d.Type != tase2::ICCPType::Unknown) {
    s += " " + tase2::String(d.Type) + " ";
    if (d.Real) {
      s += core::strf("%.3f", *d.Real);
    } else if (d.Discrete) {
      s += core::strf("%lld", static_cast<long long>(*d.Discrete));
    } else if (d.State) {
      s += tase2::String(*d.State);
    }
    if (const auto flags = tase2::ICCPQualityByte(*v)) {
      s += " [" + tase2::FormatICCPQualityByte(*flags) + "]";
    } else if (d.Quality) {
      s += " [validity=" + d.Quality->Validity + " source=" + d.Quality->Source + "]";
    }
    if (d.TimeTag) s += " time " + tase2::FormatTimeTag(*d.TimeTag);
    if (d.COV) s += core::strf(" cov %lld", static_cast<long long>(*d.COV));
    s += " raw";
  }
  return s + " " + safe(formatValue(v));
}

std::string compactText(const mms::DataValue& v) {
  const tase2::ICCPValue d = tase2::DecodeICCP(v);
  if (d.Type == tase2::ICCPType::Unknown) return formatValue(&v);
  std::string s;
  if (d.Real) {
    s = core::strf("%.3f", *d.Real);
  } else if (d.Discrete) {
    s = core::strf("%lld", static_cast<long long>(*d.Discrete));
  } else if (d.State) {
    s = tase2::String(*d.State);
  }
  // iccpJson returns an object here because the Unknown type has already returned above. A value
  // without quality yields an empty object, and no validity word is added.
  const json q = iccpJson(v).value("quality", json::object());
  if (q.contains("validity")) s += " " + q["validity"].get<std::string>();
  return s;
}

std::string classWord(std::string_view item) {
  switch (tase2::ClassifyVariable(item)) {
    case tase2::ClassIndication:
      return "indication";
    case tase2::ClassControl:
      return "control";
    case tase2::ClassTransferSet:
      return "transferSet";
    case tase2::ClassNextTransferSet:
      return "nextTransferSet";
    case tase2::ClassSystem:
      return "system";
    case tase2::ClassDotted:
      return "dotted";
  }
  // Reached when the classification matches none of the cases, which then counts as an indication.
  return "indication";
}

std::string isoTime(std::chrono::system_clock::time_point t, bool withMillis) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // floor rounds down also before 1970, which keeps the time within the day positive: 1 ms before
  // the epoch gives 1969-12-31 and 23:59:59.999, where truncation would pick the wrong day.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  std::string out = core::strf("%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                               static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                               static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                               static_cast<long long>(hms.seconds().count()));
  if (withMillis) out += core::strf(".%03lld", static_cast<long long>(hms.subseconds().count()));
  return out + "Z";
}

void putReportHeader(json& j, const tase2::ReportHeader& h, std::chrono::system_clock::time_point received) {
  if (!h.TransferSetDomain.empty()) j["transferSetDomain"] = h.TransferSetDomain;
  if (h.Conditions) {
    json& words = j["conditions"] = json::array();
    const std::string text = conditionWords(*h.Conditions, " ");
    for (std::size_t at = 0; at < text.size();) {
      // find gives npos after the last word, and min turns that into the text's end; at then
      // passes the size and the loop stops.
      const std::size_t end = std::min(text.find(' ', at), text.size());
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  if (h.TimeStamp) {
    const tase2::ReportTime& t = *h.TimeStamp;
    if (t.TimeOfDay) {
      // Seconds count from midnight here: 45296 gives 45296 / 3600 = 12, 754 % 60 = 34 and 45296 %
      // 60 = 56, so "12:34:56". The milliseconds are written even when zero.
      j["serverTime"] = core::strf("%02lld:%02lld:%02lld.%03uZ", static_cast<long long>(t.Seconds / 3600),
                                   static_cast<long long>(t.Seconds / 60 % 60), static_cast<long long>(t.Seconds % 60),
                                   t.Millis);
    } else {
      // A dated stamp shows milliseconds only when they are not zero. An age needs a date, so
      // "ageMs" is set in this branch alone, and only if stampAge gives one.
      j["serverTime"] = isoTime(stampTime(t), t.Millis != 0);
      if (const auto age = stampAge(h, received)) j["ageMs"] = age->count();
    }
  }
  if (h.EventCode) j["eventCode"] = *h.EventCode;
}

}  // namespace trelvik::cli
