/*
 * Builds the commands that the update loop runs in the background to ask the server for names,
 * values, types and data sets, and to change them. Each command captures the shared connection
 * bundle and copies of its arguments, makes its calls through `conn->ops`, and packs the outcome,
 * success or error, into one returned message. The discovery commands share two helpers: one
 * gathers identity and name lists, the other lists a single domain. Both separate a lost
 * connection, which ends the work, from a refusal, which is recorded or tolerated so that the rest
 * can still be shown. The bundle and its `ops` must be non-null when a command runs.
 */
#include "trelvik/discover.h"

#include <algorithm>
#include <utility>

#include "core/strf.h"
#include "mms/error_text.h"
#include "tase2/client.h"
#include "trelvik/doctor.h"
#include "trelvik/forms.h"

namespace trelvik {

namespace {

// Turns a status into the optional error the result messages carry: success becomes an empty
// optional, so a set `err` means failure.
std::optional<core::Error> errOf(const core::Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

void sortNames(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

// Whether a discovery whose domain list failed with `err` still shows a tree: when the server
// refused the list (a service error) and the VMD gave names. Otherwise the discovery fails and
// the error screen says what to check.
bool showWithoutDomains(const discoveryResult& r, std::string_view err) {
  // Reads the VMD lists already in `r`, so they must be filled before the call. A refused domain
  // list with one VMD variable gives true; with both VMD lists empty it gives false.
  return mms::ServiceErrorReason(err).has_value() && (!r.VmdVariables.empty() || !r.VmdDatasets.empty());
}

// Identity and the name lists, domains not yet listed. With `stages`, the connecting screen is
// told as each stage goes. A refused listing is kept in the result and the others are still
// asked for; a lost connection ends it with its own reason, whichever request meets it, and so
// does a failed domain list unless showWithoutDomains.
core::Result<std::shared_ptr<discoveryResult>> discoverNames(const connRef& conn, bool stages) {
  auto res = std::make_shared<discoveryResult>();
  // The result of the post is ignored: a closed mailbox does not stop the discovery.
  auto stage = [&](int s, bool done, std::string detail) {
    if (stages) conn->post(connectStepMsg{s, done, std::move(detail)});
  };
  // A refusal that leaves the connection up matches neither branch: the three fields stay empty
  // and discovery goes on.
  if (auto id = conn->ops->DiscoverIdentity()) {
    res->Vendor = id->vendor;
    res->Model = id->model;
    res->Revision = id->revision;
  } else if (tase2::ConnectionLost(id.error())) {
    return core::fail(core::wrap("identity", id.error()));
  }
  // The vendor alone decides the text: with an empty vendor the step reads "none given", even if a
  // model came back.
  stage(stageIdentity, true,
        res->Vendor.empty() ? std::string("none given") : res->Vendor + " / " + res->Model + " " + res->Revision);
  stage(stageDiscovery, false, "");
  // Identity and the VMD-scope listings are optional: many servers refuse them.
  if (auto vars = conn->ops->ListVMDVariables()) {
    res->VmdVariables = std::move(*vars);
    sortNames(res->VmdVariables);
  } else if (tase2::ConnectionLost(vars.error())) {
    return core::fail(core::wrap("list VMD variables", vars.error()));
  } else {
    res->VmdVariablesErr = vars.error().text();
  }
  // Still not done, just a new count; after a refused variable listing it says "0 names".
  stage(stageDiscovery, false, core::strf("%zu names", res->VmdVariables.size()));
  if (auto ds = conn->ops->ListVMDDatasets()) {
    res->VmdDatasets = std::move(*ds);
    sortNames(res->VmdDatasets);
  } else if (tase2::ConnectionLost(ds.error())) {
    return core::fail(core::wrap("list VMD data sets", ds.error()));
  } else {
    res->VmdDatasetsErr = ds.error().text();
  }
  // Asked for last because showWithoutDomains judges a refusal by the VMD names gathered above.
  auto doms = conn->ops->DiscoverDomains();
  if (!doms) {
    if (tase2::ConnectionLost(doms.error()) || !showWithoutDomains(*res, doms.error().text())) {
      return core::fail(core::wrap("list domains", doms.error()));
    }
    res->DomainsErr = doms.error().text();
    return res;
  }
  sortNames(*doms);
  // Each domain enters as a bare name with empty lists; listDomain fills them when the domain is
  // listed.
  for (auto& d : *doms) res->Domains.push_back(domainInfo{std::move(d), {}, {}});
  return res;
}

// One domain's variables (each page posted as progress when `progress`) and data sets, each
// listing asked for whatever the other gave; a refusal is kept in the record. Fails only when the
// connection is lost.
core::Result<domainInfo> listDomain(const connRef& conn, const std::string& domain, bool progress) {
  domainInfo info{domain, {}, {}};
  // Pages are appended as they arrive, and returning true asks for the next one until the listing
  // ends.
  auto st = conn->ops->ListDomainVariablesWithCallback(domain, [&](const std::vector<std::string>& names, int) {
    info.vars.insert(info.vars.end(), names.begin(), names.end());
    // The count is cumulative: pages of 100 and 40 names post 100, then 140. The -1 marks the
    // total as unknown.
    if (progress) conn->post(discoverProgressMsg{domain + " vars", static_cast<int>(info.vars.size()), -1, domain});
    return true;
  });
  if (!st) {
    if (tase2::ConnectionLost(st.error())) {
      return core::fail(core::wrapf(st.error(), "list domain %s variables", domain.c_str()));
    }
    // Pages that came before the refusal are not the domain's names.
    info.vars.clear();
    info.varsErr = st.error().text();
  }
  sortNames(info.vars);
  if (auto ds = conn->ops->ListDomainDatasets(domain)) {
    info.datasets = std::move(*ds);
  } else if (tase2::ConnectionLost(ds.error())) {
    return core::fail(core::wrapf(ds.error(), "list domain %s data sets", domain.c_str()));
  } else {
    info.datasetsErr = ds.error().text();
  }
  return info;
}

}  // namespace

term::Cmd discoverCmd(connRef conn) {
  return [conn]() -> term::Msg {
    auto res = discoverNames(conn, true);
    if (!res) return discoverErr{res.error()};
    return discoveredMsg{std::move(*res)};
  };
}

// `seq` goes back unchanged in success and failure alike, so the loop can match the answer to its
// request.
term::Cmd rediscoverCmd(connRef conn, std::vector<std::string> loaded, std::uint64_t seq) {
  return [conn, loaded = std::move(loaded), seq]() -> term::Msg {
    auto res = discoverNames(conn, false);
    if (!res) return rediscoveredMsg{seq, nullptr, res.error()};
    for (auto& d : (*res)->Domains) {
      // Domains not in `loaded` stay bare names, and a loaded name the server no longer lists is
      // dropped, since the loop walks the new list.
      if (std::find(loaded.begin(), loaded.end(), d.name) == loaded.end()) continue;
      auto info = listDomain(conn, d.name, false);
      if (!info) return rediscoveredMsg{seq, nullptr, info.error()};
      // The record is replaced in place under the same name, so the sorted order of the domains
      // holds.
      d = std::move(*info);
    }
    return rediscoveredMsg{seq, std::move(*res), std::nullopt};
  };
}

term::Cmd discoverAllCmd(connRef conn) {
  return [conn]() -> term::Msg {
    auto all = conn->ops->DiscoverAll();
    if (!all) return discoverErr{all.error()};
    // DiscoverAll can succeed and still carry a refused domain list, so the rule of discoverNames
    // is applied here too. Just the text is left at this point, so the error is rebuilt from it.
    if (!all->DomainsErr.empty() && !showWithoutDomains(*all, all->DomainsErr)) {
      return discoverErr{core::Error("list domains: " + all->DomainsErr)};
    }
    auto res = std::make_shared<discoveryResult>(std::move(*all));
    // DiscoverAll gives names in the server's order, so they are sorted before the result is
    // shared as const.
    sortNames(res->VmdVariables);
    sortNames(res->VmdDatasets);
    for (auto& d : res->Domains) {
      sortNames(d.vars);
      sortNames(d.datasets);
    }
    return discoveredMsg{std::move(res)};
  };
}

term::Cmd discoverDomainCmd(connRef conn, std::string domain) {
  return [conn, domain]() -> term::Msg {
    auto info = listDomain(conn, domain, true);
    // The reason goes into the record as well as into `err`, so the domain's entry itself can tell
    // why it is empty.
    if (!info) return domainDiscoveredMsg{domain, domainInfo{domain, {}, {}, info.error().text(), ""}, info.error()};
    return domainDiscoveredMsg{domain, std::move(*info), std::nullopt};
  };
}

term::Cmd readValueCmd(connRef conn, mms::ObjectRef ref) {
  return [conn, ref]() -> term::Msg {
    auto r = conn->ops->ReadDataValue(ref.Domain, ref.Item);
    if (!r) return valueReadMsg{ref, nullptr, r.error()};
    dataRef v;
    // Stays null when the read succeeded without a value, which the message tells apart from a
    // failure by its empty `err`.
    if (r->has_value()) v = std::make_shared<const mms::DataValue>(std::move(**r));
    return valueReadMsg{ref, std::move(v), std::nullopt};
  };
}

term::Cmd typeSpecCmd(connRef conn, mms::ObjectRef ref) {
  return [conn, ref]() -> term::Msg {
    auto r = conn->ops->GetVariableType(ref.Domain, ref.Item);
    if (!r) return typeSpecMsg{ref, {}, r.error()};
    // The first star unwraps the result, the second the optional; a missing specification is
    // passed as null. The pointer refers into `r`, which outlives the call.
    return typeSpecMsg{ref, buildTypeNode(r->has_value() ? &**r : nullptr), std::nullopt};
  };
}

term::Cmd dsMembersCmd(connRef conn, std::string name) {
  return [conn, name]() -> term::Msg {
    auto r = conn->ops->GetDataSetMembers(name);
    if (!r) return dsMembersMsg{name, {}, r.error()};
    return dsMembersMsg{name, std::move(*r), std::nullopt};
  };
}

term::Cmd readDataSetCmd(connRef conn, std::string name) {
  return [conn, name]() -> term::Msg {
    auto r = conn->ops->ReadDataSet(name);
    if (!r) return dataSetReadMsg{name, {}, r.error()};
    // Success covers the read as a whole: single members may still have failed and are empty
    // entries in the list.
    return dataSetReadMsg{name, std::move(*r), std::nullopt};
  };
}

term::Cmd deleteDataSetCmd(connRef conn, std::string name) {
  return [conn, name]() -> term::Msg { return dataSetDeletedMsg{name, errOf(conn->ops->DeleteDataSet(name))}; };
}

term::Cmd deactivateDSTSCmd(connRef conn, std::string domain, std::string slot) {
  return [conn, domain, slot]() -> term::Msg {
    return dstsDeactivatedMsg{domain, slot, errOf(conn->ops->StopDSTransferSet(domain, slot))};
  };
}

term::Cmd writeValueCmd(connRef conn, mms::ObjectRef target, mms::DataValue value) {
  return [conn, target, value = std::move(value)]() -> term::Msg {
    return writeResultMsg{target, errOf(conn->ops->WriteDataValue(target.Domain, target.Item, value))};
  };
}

term::Cmd activateDSTSCmd(connRef conn, std::string ds, tase2::Client::TransferSetRequest req) {
  return [conn, ds = std::move(ds), req = std::move(req)]() -> term::Msg {
    auto done = conn->ops->ActivateDSTransferSet(req);
    // A failure names the requested slot, while success names the one the activation returned,
    // which may differ. `ds` is passed through for display and plays no part in the request.
    if (!done) return dstsActivatedMsg{req.Domain, req.Slot, ds, done.error(), {}};
    return dstsActivatedMsg{done->Domain, done->Slot, ds, std::nullopt, done->Fallback};
  };
}

term::Cmd listDataSetsCmd(connRef conn, std::string domain) {
  return [conn, domain]() -> term::Msg {
    // An empty domain selects the VMD scope, and the same string is echoed in the answer so the
    // loop knows which scope to update.
    auto r = domain.empty() ? conn->ops->ListVMDDatasets() : conn->ops->ListDomainDatasets(domain);
    if (!r) return dataSetsListedMsg{domain, {}, r.error()};
    sortNames(*r);
    return dataSetsListedMsg{domain, std::move(*r), std::nullopt};
  };
}

term::Cmd createDataSetCmd(connRef conn, std::string domain, std::string name, std::vector<mms::ObjectRef> members) {
  return [=]() -> term::Msg {
    // The message carries the joined name while the server gets the two parts: "D" and "a" give
    // "D/a", an empty domain and "a" give "a".
    std::string full = domain.empty() ? name : domain + "/" + name;
    return dataSetCreatedMsg{std::move(full), errOf(conn->ops->CreateDataSet(domain, name, members))};
  };
}

}  // namespace trelvik
