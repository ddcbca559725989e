// The read and write commands.
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/strf.h"
#include "tase2/iccp.h"
#include "tase2/read_many.h"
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

// Why reading a variable or data set is left to an explicit -select, or nothing.
std::optional<std::string> selectsDevice(const mms::ObjectRef& ref) {
  if (!tase2::IsSelectVariable(ref.Item)) return std::nullopt;
  return core::strf("%s is the select variable of device %s: reading it selects the device for operation; "
                    "add -select to read it anyway",
                    safe(ref.String()).c_str(), safe(std::string(tase2::SelectedDevice(ref.Item))).c_str());
}

// Reads one data set: its members and their values. A data set holding a select variable, or
// whose members are not known, is read by its name only with -select: reading it reads every
// member. Returns false when anything failed or was refused.
bool readDataSet(tase2::Client& client, const mms::ObjectRef& ref, bool allowSelect, const Streams& io, json* arr,
                 std::string* text) {
  const std::string name = ref.String();
  auto members = client.GetDataSetMembers(name);
  if (!members) printError(io, "GetDataSetMembers " + safe(name), members.error());
  if (!allowSelect) {
    std::optional<std::string> refused;
    if (!members) {
      refused = core::strf("read: the members of data set %s are not known, and reading it would select any device "
                           "among them; add -select to read it anyway",
                           safe(name).c_str());
    } else {
      for (const auto& m : *members) {
        if (auto why = selectsDevice(m)) {
          refused = core::strf("read: data set %s holds %s", safe(name).c_str(), why->c_str());
          break;
        }
      }
    }
    if (refused) {
      printError(io, *refused);
      const core::Error e(*refused);
      if (arr != nullptr) arr->push_back(readJson(ref, nullptr, &e));
      return false;
    }
  }
  auto vals = client.ReadDataSet(name);
  if (!vals) {
    printError(io, "ReadDataSet " + safe(name), vals.error());
    if (arr != nullptr) arr->push_back(readJson(ref, nullptr, &vals.error()));
    return false;
  }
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

// The write type a -type word names ("float" single and "double" double precision, "int" and
// "uint" 32 bits, "string" a visible string of any length).
std::optional<writeType> writeTypeFromFlag(const std::string& type) {
  if (type == "float") return writeType{mms::DataType::FloatingPoint, 32, 0};
  if (type == "double") return writeType{mms::DataType::FloatingPoint, 64, 0};
  if (type == "int") return writeType{mms::DataType::Integer, 32, 0};
  if (type == "uint") return writeType{mms::DataType::Unsigned, 32, 0};
  if (type == "bool") return writeType{mms::DataType::Boolean, 0, 0};
  if (type == "string") return writeType{mms::DataType::VisibleString, 0, 0};
  return std::nullopt;
}

}  // namespace

int runRead(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"json", false}, {"select", false}});
  if (!parsed) return usageError(io, "read: " + parsed.error().text());
  if (parsed->positional.empty()) return usageError(io, "read: name at least one variable or data set (D/ITEM)");
  const bool allowSelect = parsed->has("select");
  std::vector<mms::ObjectRef> refs;
  for (const auto& p : parsed->positional) {
    refs.push_back(parseRef(p));
    if (refs.back().Item.empty()) return usageError(io, core::strf("read: bad name %s", safe(p).c_str()));
    // Reading a select variable acts on the plant: only when the command line asks for it.
    if (auto why = selectsDevice(refs.back()); why && !allowSelect) {
      printError(io, "read: " + *why);
      return kExitUsage;
    }
  }
  const bool asJson = parsed->has("json");

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  const auto dataSets = dataSetsOf(*s->client, refs);

  // Several variables go out together, in reads in flight at once; one alone takes the
  // single read as before.
  std::vector<mms::ObjectRef> plain;
  for (const auto& ref : refs)
    if (!dataSets.at(ref.Domain).contains(ref.Item)) plain.push_back(ref);
  std::vector<tase2::ReadOutcome> outcomes;
  if (plain.size() > 1) outcomes = tase2::ReadMany(*s->client, plain, tase2::NegotiatedReadPlan(*s->client));
  std::size_t nextPlain = 0;

  bool ok = true;
  json arr = json::array();
  std::string text;
  for (const auto& ref : refs) {
    if (dataSets.at(ref.Domain).contains(ref.Item)) {
      ok = readDataSet(*s->client, ref, allowSelect, io, asJson ? &arr : nullptr, &text) && ok;
      continue;
    }
    auto r = outcomes.empty() ? s->client->ReadDataValue(ref.Domain, ref.Item)
                              : tase2::OutcomeValue(std::move(outcomes[nextPlain++]));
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
  // With -type the value is checked before connecting; without it, the variable's type on the
  // server decides, as in the write form (the name rule only when the server describes none).
  std::optional<writeType> type;
  if (auto t = parsed->value("type")) {
    type = writeTypeFromFlag(*t);
    if (!type) {
      return usageError(io, core::strf("write: unknown -type %s (float, double, int, uint, bool, string)",
                                       safe(*t).c_str()));
    }
    if (auto v = parseWriteValue(*type, text); !v) {
      return usageError(io, core::strf("write: %s: %s", safe(text).c_str(), v.error().c_str()));
    }
  }

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  if (!type) {
    if (auto spec = s->client->GetVariableType(ref.Domain, ref.Item); spec && spec->has_value()) {
      type = writeTypeOf(buildTypeNode(&**spec));
      if (!type) {
        printError(io, "Write failed",
                   core::Error("not writable: the variable is a " + safe(typeSummary(buildTypeNode(&**spec)))));
        return kExitFailed;
      }
    } else {
      type = writeTypeByName(ref.Item);
    }
  }
  auto value = parseWriteValue(*type, text);
  if (!value) {
    printError(io, "Write failed", core::Error(core::strf("%s as %s: %s", safe(text).c_str(),
                                                          writeTypeName(*type).c_str(), value.error().c_str())));
    return kExitUsage;
  }
  if (auto st = auditedWrite(*s->client, cfg.audit.get(), ref, *value); !st) {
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
