// The browse and export commands.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/strf.h"
#include "iso/pcap.h"
#include "mms/error_text.h"
#include "tase2/read_many.h"
#include "trelvik/cli.h"
#include "trelvik/cli_internal.h"
#include "trelvik/text.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An empty object with room for `fields` fields. Fields are kept in insertion order in a vector
// whose elements are copied, not moved, when it grows (their keys are const), so an object that
// holds a long list must not grow after the list is in.
json objectWith(std::size_t fields) {
  json j = json::object();
  j.get_ref<json::object_t&>().reserve(fields);
  return j;
}

std::string qualified(const std::string& domain, const std::string& name) {
  return domain.empty() ? name : domain + "/" + name;
}

// One question an export or a browse asks about an object: a variable's type description or a
// data set's members. MMS has no request for many of them at once.
struct query {
  bool dataSet = false;
  std::string domain, name;
  json answer;  // the type description (null when the server sent none) or the member names
  std::optional<core::Error> error;
};

query makeQuery(bool dataSet, const std::string& domain, const std::string& name) {
  return {dataSet, domain, name, nullptr, {}};
}

void ask(tase2::Client& client, query& q) {
  if (q.dataSet) {
    auto members = client.GetDataSetMembers(qualified(q.domain, q.name));
    if (!members) {
      q.error = members.error();
      return;
    }
    q.answer = json::array();
    for (const auto& r : *members) q.answer.push_back(r.String());
    return;
  }
  auto t = client.GetVariableType(q.domain, q.name);
  if (!t) {
    q.error = t.error();
  } else if (t->has_value()) {
    q.answer = typeJson(**t);
  }
}

// Asks every query with as many in flight as the server agreed to take (the read plan's limit),
// then names each failure on standard error, in the queries' order; false when any failed. With
// `progress` and a terminal on standard error, shows how far it got.
bool askAll(tase2::Client& client, std::vector<query>& queries, const Streams& io, const char* progress) {
  const bool show = progress != nullptr && io.errIsTerminal;
  std::mutex mu;
  std::size_t done = 0;
  auto shown = std::chrono::steady_clock::now();
  tase2::ForEachInFlight(queries.size(), tase2::NegotiatedReadPlan(client).inFlight, [&](std::size_t i) {
    ask(client, queries[i]);
    if (!show) return;
    std::lock_guard lock(mu);
    ++done;
    if (const auto now = std::chrono::steady_clock::now(); now - shown >= std::chrono::milliseconds(200)) {
      shown = now;
      std::fprintf(io.err, "\r%s %zu/%zu", progress, done, queries.size());
      std::fflush(io.err);
    }
  });
  if (show) {
    std::fprintf(io.err, "\r%s %zu/%zu\n", progress, queries.size(), queries.size());
    std::fflush(io.err);
  }
  bool ok = true;
  for (const auto& q : queries) {
    if (!q.error) continue;
    ok = false;
    printError(io, (q.dataSet ? "GetDataSetMembers " : "GetVariableType ") + safe(qualified(q.domain, q.name)),
               *q.error);
  }
  return ok;
}

// A data set with its members: {"name":"D/DS","members":["D/A",...]} or "membersError".
json dataSetJson(query&& q) {
  json j;
  j["name"] = qualified(q.domain, q.name);
  if (q.error) {
    j["membersError"] = q.error->text();
  } else {
    j["members"] = std::move(q.answer);
  }
  return j;
}

// A listing the server did not answer with names: named on standard error and in the JSON's
// "errors".
struct listingError {
  bool vmd = false;    // a VMD-scope listing, else one of `domain`
  std::string domain;
  std::string what;    // "variables", "datasets" or "domains"
  core::Error err;
};

// The listings one command asked for: what was refused, and how many were answered.
struct listings {
  std::vector<listingError> errors;
  int answered = 0;

  // Keeps a failed listing; false when the connection is gone (the command fails as a whole,
  // and this says so on standard error).
  bool refused(const Streams& io, listingError e) {
    if (tase2::ConnectionLost(e.err)) {
      printError(io, "list " + words(e), e.err);
      return false;
    }
    errors.push_back(std::move(e));
    return true;
  }

  static std::string words(const listingError& e) {
    if (e.what == "domains") return "domains";
    const char* what = e.what == "variables" ? "variables" : "data sets";
    return e.vmd ? core::strf("VMD %s", what) : core::strf("%s of domain %s", what, safe(e.domain).c_str());
  }

  // One line per refused listing on standard error: "browse: the server refused the list of VMD
  // variables: object-access-unsupported".
  void report(const Streams& io, const char* command) const {
    for (const auto& e : errors) {
      if (auto reason = mms::ServiceErrorReason(e.err.text())) {
        printError(io, core::strf("%s: the server refused the list of %s: %s", command, words(e).c_str(),
                                  safe(*reason).c_str()));
      } else {
        printError(io, core::strf("%s: the list of %s failed", command, words(e).c_str()), e.err);
      }
    }
  }

  // Appends "errors" to the document when a listing failed: [{"scope":"vmd","what":"variables",
  // "error":"…"}], the scope being "vmd" or the domain's name.
  void addTo(json& doc) const {
    if (errors.empty()) return;
    json& list = doc["errors"] = json::array();
    for (const auto& e : errors) {
      json j = objectWith(3);
      j["scope"] = e.vmd ? std::string("vmd") : e.domain;
      j["what"] = e.what;
      j["error"] = e.err.text();
      list.push_back(std::move(j));
    }
  }

  // The error of one listing, or null when it was answered.
  const listingError* find(bool vmd, const std::string& domain, std::string_view what) const {
    for (const auto& e : errors) {
      if (e.vmd == vmd && e.domain == domain && e.what == what) return &e;
    }
    return nullptr;
  }
};

// "<label>: refused by the server (…)" in place of a group's names.
std::string refusedLine(const char* label, const listingError& e) {
  return core::strf("%s: %s\n", label, safe(listingFailure(e.err.text())).c_str());
}

void appendGroup(std::string& text, const char* label, const std::vector<std::string>& names) {
  text += core::strf("%s (%zu):\n", label, names.size());
  for (const auto& n : names) text += "  " + safe(n) + "\n";
}

void appendGroup(std::string& text, const char* label, const json& names) {
  text += core::strf("%s (%zu):\n", label, names.size());
  for (const auto& n : names) text += "  " + safe(n.get_ref<const std::string&>()) + "\n";
}

// Sorts the names of a domain listing into the tree's groups on a thread of its own, page by
// page while the next pages are still on the way, so a large domain costs little beyond its
// listing.
class groupBuilder {
 public:
  groupBuilder() : worker_([this] { run(); }) {}
  ~groupBuilder() { finish(); }
  groupBuilder(const groupBuilder&) = delete;
  groupBuilder& operator=(const groupBuilder&) = delete;

  void add(const std::vector<std::string>& page) {
    std::lock_guard lock(mu_);
    pages_.push_back(page);
    cv_.notify_one();
  }
  // Waits for every page to be sorted in and puts each group in name order.
  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
    for (json* g : {&indications, &controls, &slots}) sortNames(*g);
  }

  json indications = json::array(), controls = json::array(), slots = json::array();
  bool hasNext = false;

 private:
  static void sortNames(json& a) {
    auto& v = a.get_ref<json::array_t&>();
    const auto less = [](const json& x, const json& y) {
      return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
    };
    // Servers list names in order already; only a listing that is not gets sorted.
    if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
  }
  static void moveInto(json& group, std::vector<std::string>& names) {
    for (auto& n : names) group.push_back(std::move(n));
  }
  void run() {
    std::vector<std::vector<std::string>> batch;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !pages_.empty(); });
        if (pages_.empty()) return;
        batch.swap(pages_);
      }
      for (const auto& page : batch) {
        tase2::ClassifiedVariables cls = tase2::ClassifyDomainVariables(page);
        moveInto(indications, cls.Indications);
        moveInto(controls, cls.Controls);
        moveInto(slots, cls.TransferSets);
        hasNext = hasNext || cls.HasNextTransferSet;
      }
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> pages_;
  bool done_ = false;
  bool finished_ = false;  // caller's thread only
  std::thread worker_;  // last: it uses the members above
};

int browseDomain(tase2::Client& client, const std::string& domain, bool asJson, const Streams& io) {
  listings lists;
  groupBuilder groups;
  auto listed = client.ListDomainVariablesWithCallback(domain, [&](const std::vector<std::string>& names, int) {
    groups.add(names);
    return true;
  });
  groups.finish();
  if (listed) {
    ++lists.answered;
  } else {
    if (!lists.refused(io, {false, domain, "variables", listed.error()})) return kExitFailed;
    // Pages that came before the refusal are not the domain's names.
    groups.indications = json::array();
    groups.controls = json::array();
    groups.slots = json::array();
    groups.hasNext = false;
  }
  bool ok = true;
  auto datasets = client.ListDomainDatasets(domain);
  json dsets = json::array();
  if (datasets) {
    ++lists.answered;
    std::vector<query> queries;
    for (const auto& d : *datasets) queries.push_back(makeQuery(true, domain, d));
    ok = askAll(client, queries, io, nullptr);
    for (auto& q : queries) dsets.push_back(dataSetJson(std::move(q)));
  } else if (!lists.refused(io, {false, domain, "datasets", datasets.error()})) {
    return kExitFailed;
  }
  lists.report(io, "browse");
  if (lists.answered == 0) return kExitFailed;
  if (asJson) {
    json j = objectWith(7);
    j["domain"] = domain;
    j["indicationPoints"] = std::move(groups.indications);
    j["controlPoints"] = std::move(groups.controls);
    j["transferSets"] = std::move(groups.slots);
    j["nextTransferSet"] = groups.hasNext;
    j["datasets"] = std::move(dsets);
    lists.addTo(j);
    writeOut(io, dumpJson(j) + "\n");
  } else {
    std::string text = "Domain " + safe(domain) + "\n";
    if (const auto* e = lists.find(false, domain, "variables")) {
      text += refusedLine("Variables", *e);
    } else {
      appendGroup(text, "Indication Points", groups.indications);
      appendGroup(text, "Control Points", groups.controls);
      text += core::strf("DSTransferSets (%zu):\n", groups.slots.size());
      for (const auto& n : groups.slots) text += "  " + safe(n.get_ref<const std::string&>()) + "\n";
      if (groups.hasNext) text += "  Next_DSTransfer_Set\n";
    }
    if (const auto* e = lists.find(false, domain, "datasets")) {
      text += refusedLine("DataSets", *e);
    } else {
      text += core::strf("DataSets (%zu):\n", dsets.size());
      for (const auto& d : dsets) {
        text += "  " + safe(d["name"].get<std::string>()) + "\n";
        if (d.contains("members")) {
          for (const auto& m : d["members"]) text += "    " + safe(m.get<std::string>()) + "\n";
        }
      }
    }
    writeOut(io, text);
  }
  return ok ? kExitOK : kExitFailed;
}

int browseVMD(tase2::Client& client, bool asJson, const Streams& io) {
  listings lists;
  // One listing, sorted into `names`; false when the connection is gone.
  auto take = [&](core::Result<std::vector<std::string>> r, std::vector<std::string>& names, const char* what) {
    if (r) {
      names = sorted(std::move(*r));
      ++lists.answered;
      return true;
    }
    return lists.refused(io, {true, "", what, r.error()});
  };
  std::vector<std::string> v, d, doms;
  if (!take(client.ListVMDVariables(), v, "variables") || !take(client.ListVMDDatasets(), d, "datasets") ||
      !take(client.ListDomains(), doms, "domains")) {
    return kExitFailed;
  }
  lists.report(io, "browse");
  if (lists.answered == 0) return kExitFailed;
  if (asJson) {
    json j = objectWith(3);
    j["vmd"] = json{{"variables", v}, {"datasets", d}};
    j["domains"] = doms;
    lists.addTo(j);
    writeOut(io, dumpJson(j) + "\n");
  } else {
    std::string text;
    const std::pair<const char*, const char*> groups[] = {
        {"VMD Variables", "variables"}, {"VMD DataSets", "datasets"}, {"Domains", "domains"}};
    const std::vector<std::string>* names[] = {&v, &d, &doms};
    for (std::size_t i = 0; i < std::size(groups); ++i) {
      if (const auto* e = lists.find(true, "", groups[i].second)) {
        text += refusedLine(groups[i].first, *e);
      } else {
        appendGroup(text, groups[i].first, *names[i]);
      }
    }
    writeOut(io, text);
  }
  return kExitOK;
}

json variableJson(query&& q, bool withClass) {
  json j;
  j["name"] = q.name;
  if (withClass) j["class"] = classWord(q.name);
  j["type"] = std::move(q.answer);
  if (q.error) j["typeError"] = q.error->text();
  return j;
}

}  // namespace

int runBrowse(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"domain", true}, {"json", false}});
  if (!parsed) return usageError(io, "browse: " + parsed.error().text());
  if (!parsed->positional.empty()) {
    return usageError(io, core::strf("browse: unexpected argument %s", safe(parsed->positional[0]).c_str()));
  }
  const auto domain = parsed->value("domain");
  if (domain && domain->empty()) return usageError(io, "browse: -domain needs a domain name");
  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  return domain ? browseDomain(*s->client, *domain, parsed->has("json"), io)
                : browseVMD(*s->client, parsed->has("json"), io);
}

int runExport(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"o", true}});
  if (!parsed) return usageError(io, "export: " + parsed.error().text());
  if (!parsed->positional.empty()) {
    return usageError(io, core::strf("export: unexpected argument %s", safe(parsed->positional[0]).c_str()));
  }
  const auto outPath = parsed->value("o");
  if (outPath && outPath->empty()) return usageError(io, "export: -o needs a file name");
  // Created before anything is dialled, readable by its owner only (a model names the peer's
  // whole plant), and never over an existing file unless asked to.
  std::unique_ptr<iso::EvidenceFile> out;
  if (outPath) {
    auto f = iso::EvidenceFile::Create(*outPath, cfg.overwrite);
    if (!f) {
      printError(io, "export: " + safe(f.error().text()));
      return kExitFailed;
    }
    out = std::move(*f);
  }

  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  tase2::Client& client = *s->client;
  if (io.errIsTerminal) std::fprintf(io.err, "export: listing names…\n");
  auto all = client.DiscoverAll();
  if (!all) {
    printError(io, "Discovery failed", all.error());
    return kExitFailed;
  }
  bool ok = true;
  std::sort(all->Domains.begin(), all->Domains.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  // The listings the server refused; the export holds what the others gave. Only when not one
  // listing of variables or data sets was answered is there nothing to export.
  listings lists;
  auto note = [&](bool vmd, const std::string& domain, const char* what, const std::optional<core::Error>& err) {
    if (err) {
      lists.errors.push_back({vmd, domain, what, *err});
    } else if (std::string_view(what) != "domains") {
      ++lists.answered;
    }
  };
  note(true, "", "variables", all->VmdVariablesErr);
  note(true, "", "datasets", all->VmdDatasetsErr);
  note(true, "", "domains", all->DomainsErr);
  for (const auto& d : all->Domains) {
    note(false, d.Name, "variables", d.VarsErr);
    note(false, d.Name, "datasets", d.DatasetsErr);
  }
  lists.report(io, "export");
  if (lists.answered == 0) return kExitFailed;

  // Every type description and every data set's members, asked all at once up to the limit the
  // server agreed to: the types in document order, then the VMD's data sets, then each domain's.
  std::vector<query> queries;
  // Each domain's queries of one kind; `starts` gets where each domain's begin, then their end.
  auto perDomain = [&](bool dataSets, std::vector<std::size_t>& starts) {
    for (const auto& d : all->Domains) {
      starts.push_back(queries.size());
      for (const auto& name : sorted(dataSets ? d.Datasets : d.Vars)) {
        queries.push_back(makeQuery(dataSets, d.Name, name));
      }
    }
    starts.push_back(queries.size());
  };
  for (const auto& v : sorted(all->VmdVariables)) queries.push_back(makeQuery(false, "", v));
  std::vector<std::size_t> domainStart, setStart;
  perDomain(false, domainStart);
  for (const auto& d : sorted(all->VmdDatasets)) queries.push_back(makeQuery(true, "", d));
  perDomain(true, setStart);
  if (!askAll(client, queries, io, "export: types and data sets")) ok = false;

  json doc = objectWith(4);
  doc["identity"] = json{{"vendor", all->Vendor}, {"model", all->Model}, {"revision", all->Revision}};
  json vmdVars = json::array();
  for (std::size_t i = 0; i < domainStart.front(); ++i) {
    vmdVars.push_back(variableJson(std::move(queries[i]), false));
  }
  json vmdSets = json::array();
  for (std::size_t i = domainStart.back(); i < setStart.front(); ++i) {
    vmdSets.push_back(dataSetJson(std::move(queries[i])));
  }
  json& vmd = doc["vmd"] = objectWith(2);
  vmd["variables"] = std::move(vmdVars);
  vmd["datasets"] = std::move(vmdSets);
  json& domains = doc["domains"] = json::array();
  for (std::size_t di = 0; di < all->Domains.size(); ++di) {
    const auto& d = all->Domains[di];
    json dj = objectWith(3);
    dj["name"] = d.Name;
    json& vars = dj["variables"] = json::array();
    for (std::size_t i = domainStart[di]; i < domainStart[di + 1]; ++i) {
      vars.push_back(variableJson(std::move(queries[i]), true));
    }
    json& sets = dj["datasets"] = json::array();
    for (std::size_t i = setStart[di]; i < setStart[di + 1]; ++i) sets.push_back(dataSetJson(std::move(queries[i])));
    domains.push_back(std::move(dj));
  }
  lists.addTo(doc);

  const std::string text = dumpJson(doc, 2) + "\n";
  if (!outPath) {
    writeOut(io, text);
    return ok ? kExitOK : kExitFailed;
  }
  if (!out->Append(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    printError(io, "export: " + safe(out->Failure().value_or("write failed")));
    return kExitFailed;
  }
  return ok ? kExitOK : kExitFailed;
}

}  // namespace trelvik::cli
