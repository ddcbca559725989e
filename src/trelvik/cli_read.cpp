// The read and write commands.
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/strf.h"
#include "trelvik/cli.h"
#include "trelvik/cli_internal.h"
#include "trelvik/detail.h"
#include "trelvik/forms.h"
#include "trelvik/tree.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

// The data set names of each domain the arguments name ("" for VMD scope). A listing that
// fails leaves the domain without data sets, so its names are read as variables.
std::map<std::string, std::set<std::string>> dataSetsOf(tase2::Client& client, const std::vector<mms::ObjectRef>& refs) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : refs) {
    if (out.contains(r.Domain)) continue;
    auto names = r.Domain.empty() ? client.ListVMDDatasets() : client.ListDomainDatasets(r.Domain);
    auto& set = out[r.Domain];
    if (names) set.insert(names->begin(), names->end());
  }
  return out;
}

// Reads one data set: its members and their values. Returns false when anything failed.
bool readDataSet(tase2::Client& client, const mms::ObjectRef& ref, const Streams& io, json* arr, std::string* text) {
  const std::string name = ref.String();
  auto vals = client.ReadDataSet(name);
  if (!vals) {
    printError(io, "ReadDataSet " + safe(name), vals.error());
    if (arr != nullptr) arr->push_back(readJson(ref, nullptr, &vals.error()));
    return false;
  }
  auto members = client.GetDataSetMembers(name);
  if (!members) printError(io, "GetDataSetMembers " + safe(name), members.error());
  bool ok = members.has_value();
  json mj = json::array();
  *text += core::strf("%s (data set, %zu members):\n", safe(name).c_str(), vals->size());
  for (std::size_t i = 0; i < vals->size(); ++i) {
    const mms::ObjectRef mref = members && i < members->size() ? (*members)[i] : mms::ObjectRef{"", core::strf("[%zu]", i)};
    const auto& v = (*vals)[i];
    if (!v) {
      ok = false;
      printError(io, "Read failed: " + safe(mref.String()) + ": no value");
      const core::Error e("no value");
      mj.push_back(readJson(mref, nullptr, &e));
    } else {
      mj.push_back(readJson(mref, &*v, nullptr));
    }
    *text += "  " + safe(mref.String()) + " = " + (v ? valueText(&*v) : "(no value)") + "\n";
  }
  if (arr != nullptr) {
    json j;
    j["name"] = name;
    j["domain"] = ref.Domain;
    j["item"] = ref.Item;
    j["dataset"] = true;
    j["members"] = std::move(mj);
    arr->push_back(std::move(j));
  }
  return ok;
}

// The value of a write from its text: "double" is sent in double precision, the other types as
// the write form builds them ("string" is the form's "str").
std::optional<mms::DataValue> parseWriteValue(const std::string& type, std::string_view text) {
  if (type == "double") {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double d = 0;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, d);
    if (text.empty() || res.ec != std::errc() || res.ptr != end || !std::isfinite(d)) return std::nullopt;
    mms::DataValue v;
    v.Type = mms::DataType::FloatingPoint;
    v.FloatVal = d;
    v.FloatFormatWidth = 64;
    return v;
  }
  return parseTypedValue(type == "string" ? "str" : type, text);
}

}  // namespace

int runRead(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"json", false}});
  if (!parsed) return usageError(io, "read: " + parsed.error().text());
  if (parsed->positional.empty()) return usageError(io, "read: name at least one variable or data set (D/ITEM)");
  std::vector<mms::ObjectRef> refs;
  for (const auto& p : parsed->positional) {
    refs.push_back(parseRef(p));
    if (refs.back().Item.empty()) return usageError(io, core::strf("read: bad name %s", safe(p).c_str()));
  }
  const bool asJson = parsed->has("json");

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  const auto dataSets = dataSetsOf(*s->client, refs);

  bool ok = true;
  json arr = json::array();
  std::string text;
  for (const auto& ref : refs) {
    if (dataSets.at(ref.Domain).contains(ref.Item)) {
      ok = readDataSet(*s->client, ref, io, asJson ? &arr : nullptr, &text) && ok;
      continue;
    }
    auto r = s->client->ReadDataValue(ref.Domain, ref.Item);
    if (!r) {
      ok = false;
      printError(io, "Read failed: " + safe(ref.String()), r.error());
      if (asJson) arr.push_back(readJson(ref, nullptr, &r.error()));
      continue;
    }
    const mms::DataValue* v = r->has_value() ? &**r : nullptr;
    if (v == nullptr) {
      ok = false;
      printError(io, "Read failed: " + safe(ref.String()) + ": no value");
    }
    if (asJson) arr.push_back(readJson(ref, v, nullptr));
    text += safe(ref.String()) + " = " + valueText(v) + "\n";
  }
  writeOut(io, asJson ? dumpJson(arr, 2) + "\n" : text);
  return ok ? kExitOK : kExitFailed;
}

int runWrite(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"type", true}, {"json", false}});
  if (!parsed) return usageError(io, "write: " + parsed.error().text());
  if (parsed->positional.size() != 2) return usageError(io, "write: give exactly one D/ITEM and one VALUE");
  const mms::ObjectRef ref = parseRef(parsed->positional[0]);
  const std::string& text = parsed->positional[1];
  if (!isControlName(ref.Item)) {
    return usageError(io, core::strf("write: %s is not a control point (Command_, Setpoint_ or Parameter_)",
                                     safe(ref.String()).c_str()));
  }
  // Without -type, what the write form proposes: a command is a flag, anything else a set point
  // in single precision.
  const std::string type = parsed->value("type").value_or(ref.Item.starts_with("Command_") ? "bool" : "float");
  static const std::set<std::string> kTypes{"float", "double", "int", "uint", "bool", "string"};
  if (!kTypes.contains(type)) {
    return usageError(io, core::strf("write: unknown -type %s (float, double, int, uint, bool, string)",
                                     safe(type).c_str()));
  }
  auto value = parseWriteValue(type, text);
  if (!value) return usageError(io, core::strf("write: %s is not a valid %s", safe(text).c_str(), type.c_str()));

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  if (auto st = s->client->WriteDataValue(ref.Domain, ref.Item, *value); !st) {
    printError(io, "Write failed", st.error());
    return kExitFailed;
  }
  if (parsed->has("json")) {
    json j;
    j["name"] = ref.String();
    j["domain"] = ref.Domain;
    j["item"] = ref.Item;
    j["written"] = valueJson(&*value);
    writeOut(io, dumpJson(j, 2) + "\n");
  } else {
    std::string width = value->FloatFormatWidth != 0 ? core::strf(", %d-bit", value->FloatFormatWidth) : "";
    writeOut(io, core::strf("Wrote %s = %s (%s%s)\n", safe(ref.String()).c_str(), safe(formatValue(&*value)).c_str(),
                            mms::String(value->Type).c_str(), width.c_str()));
  }
  return kExitOK;
}

}  // namespace trelvik::cli
