// The model's names: domains, name listings with their paging, and the names of the points
// and controls of a domain.
#include "sim/model.h"

#include <algorithm>
#include <string>
#include <vector>

namespace sim {

// The match is exact and gives the first position. The -1 for an unknown name is also what
// domainOf takes for the VMD, so callers must test for it before passing the result on.
int Model::DomainIndex(std::string_view name) const {
  for (size_t i = 0; i < domainNames_.size(); ++i)
    if (domainNames_[i] == name) return static_cast<int>(i);
  return -1;
}

// A negative index selects the VMD, so only an index past the last domain gives null.
const Model::Domain* Model::domainOf(int d) const {
  if (d < 0) return &vmd_;
  if (d >= static_cast<int>(domains_.size())) return nullptr;
  return &domains_[static_cast<size_t>(d)];
}

Model::Domain* Model::domainOf(int d) { return const_cast<Domain*>(static_cast<const Model*>(this)->domainOf(d)); }

// Picks one sorted list of names by class and scope, then cuts a page out of it.
ServiceResult<NamePage> Model::ListNames(int objectClass, int scope, std::string_view domain,
                                         std::string_view continueAfter) const {
  // Class 9 is exempt from refusal, so the domains can be listed even when the names inside them
  // cannot.
  if (objectClass != 9 && (scope == 0 || scope == 1)) {
    const std::string_view key = scope == 0 ? std::string_view("vmd") : domain;
    if (std::find(refuseListings_.begin(), refuseListings_.end(), key) != refuseListings_.end()) {
      return std::unexpected(ServiceError{codes::kClassAccess, codes::kAccessObjectAccessUnsupported});
    }
  }
  std::lock_guard lock(mu_);
  const std::vector<std::string>* all = nullptr;
  std::vector<std::string> lists;
  if (objectClass == 9) {
    if (scope == 0) all = &sortedDomainNames_;
  } else if (objectClass == 0) {
    if (scope == 0) {
      all = &vmd_.sortedNames;
    } else if (scope == 1) {
      int d = DomainIndex(domain);
      if (d < 0) return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
      all = &domains_[static_cast<size_t>(d)].sortedNames;
    }
  } else if (objectClass == 2) {
    if (scope == 1 && DomainIndex(domain) < 0)
      return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
    if (scope == 0 || scope == 1) {
      // The map is ordered by domain, then item. The empty item finds the domain's first entry and
      // the loop stops at the next domain, so the names come out sorted, as the search below
      // requires.
      std::string key = scope == 0 ? std::string() : std::string(domain);
      for (auto it = lists_.lower_bound({key, ""}); it != lists_.end() && it->first.first == key; ++it)
        lists.push_back(it->first.second);
      all = &lists;
    }
  }
  NamePage page;
  // A class or scope not handled above gives an empty page, not an error.
  if (!all) return page;
  auto it = all->begin();
  // The search finds the first name after the given one, which need not exist itself: with A, B
  // and D, continuing after C starts at D.
  if (!continueAfter.empty())
    it = std::upper_bound(all->begin(), all->end(), continueAfter, [](std::string_view a, const std::string& b) { return a < b; });
  auto left = static_cast<size_t>(all->end() - it);
  // With 25 names left and a page size of 10 this takes 10 and more follow; with exactly 10 left,
  // none do.
  size_t take = std::min(left, static_cast<size_t>(pageSize_));
  page.names.assign(it, it + static_cast<std::ptrdiff_t>(take));
  page.moreFollows = take < left;
  return page;
}

std::vector<std::string> Model::PointNames(int domain, Shape shape) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const Domain* dom = domainOf(domain);
  if (!dom) return out;
  for (const auto& p : dom->points)
    if (p.shape == shape) out.push_back(p.name);
  return out;
}

// Controls with sbo set are left out. An index past the last domain gives an empty result.
std::vector<std::string> Model::ControlNames(int domain) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (const Domain* dom = domainOf(domain))
    for (const auto& c : dom->controls)
      if (!c.sbo) out.push_back(c.name);
  return out;
}

}  // namespace sim
