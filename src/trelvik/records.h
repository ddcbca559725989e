// The interface's own copies of the discovery records.
//
// The TASE.2 client hands back its discovery result and per-domain name lists; the interface
// copies them into these records so that the tree and the model do not depend on the client's
// types.
#pragma once

#include <string>
#include <vector>

namespace trelvik {

// One domain (bilateral table) and its names, in the order the listing produced them.
struct domainInfo {
  std::string name;
  std::vector<std::string> vars;
  std::vector<std::string> datasets;
  // Why the domain's variables, or its data sets, could not be listed (the error's text); empty
  // when that listing worked.
  std::string varsErr{}, datasetsErr{};
  bool operator==(const domainInfo&) const = default;
};

// Identity and name lists of one discovery.
struct discoveryResult {
  std::string Vendor;
  std::string Model;
  std::string Revision;
  std::vector<std::string> VmdVariables;
  std::vector<std::string> VmdDatasets;
  std::vector<domainInfo> Domains;
  // VMD-scope listings the server refused (the error's text); empty when they worked.
  std::string VmdVariablesErr{}, VmdDatasetsErr{}, DomainsErr{};
};

// Copies the client's domain records (anything with Name, Vars, Datasets, VarsErr and
// DatasetsErr) field by field, keeping the order.
template <typename Range>
std::vector<domainInfo> convertDomains(const Range& domains) {
  std::vector<domainInfo> out;
  for (const auto& d : domains) {
    out.push_back(domainInfo{d.Name, {d.Vars.begin(), d.Vars.end()}, {d.Datasets.begin(), d.Datasets.end()},
                             d.VarsErr ? d.VarsErr->text() : std::string(),
                             d.DatasetsErr ? d.DatasetsErr->text() : std::string()});
  }
  return out;
}

}  // namespace trelvik
