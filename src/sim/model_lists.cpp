// The model's named variable lists (data sets): defining, looking up and deleting them.
#include "sim/model.h"

#include <utility>
#include <vector>

namespace sim {

// Undefined domains and members are reported before a name clash is looked for, so a definition
// with both problems fails as undefined. An empty member list passes, since the loop then has
// nothing to reject.
ServiceResult<void> Model::DefineList(const mms::ObjectRef& name, std::vector<mms::ObjectRef> members) {
  const ServiceError undefined{codes::kClassDefinition, codes::kDefinitionObjectUndefined};
  if (name.Item.empty()) return std::unexpected(undefined);
  if (!name.Domain.empty() && DomainIndex(name.Domain) < 0) return std::unexpected(undefined);
  for (const auto& m : members) {
    auto v = Find(m);
    // Members must be variables whose value the model holds for everyone.
    if (!v || v->kind == VarKind::Slot || v->kind == VarKind::SlotAttr || v->kind == VarKind::NextSlot ||
        v->kind == VarKind::ReportAck || v->kind == VarKind::IMTransferSet ||
        v->kind == VarKind::Select)
      return std::unexpected(undefined);
  }
  // The lock starts here because the checks above need none. The clash test and the insertion must
  // share it, or two callers could both find the same name free.
  std::lock_guard lock(mu_);
  auto key = std::make_pair(name.Domain, name.Item);
  if (lists_.contains(key)) return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectExists});
  lists_.emplace(std::move(key), NamedList{std::move(members), true});
  return {};
}

std::optional<NamedList> Model::GetList(const mms::ObjectRef& name) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find({name.Domain, name.Item});
  if (it == lists_.end()) return std::nullopt;
  // This copies the list while the lock is held, so the caller's result stays usable after the
  // original is deleted.
  return it->second;
}

ServiceResult<void> Model::DeleteList(const mms::ObjectRef& name) {
  std::lock_guard lock(mu_);
  auto it = lists_.find({name.Domain, name.Item});
  if (it == lists_.end())
    return std::unexpected(ServiceError{codes::kClassDefinition, codes::kDefinitionObjectUndefined});
  // A list that may not be deleted is refused with an access error, distinct from the undefined
  // error for a missing one, and stays in the map.
  if (!it->second.deletable)
    return std::unexpected(ServiceError{codes::kClassAccess, codes::kAccessObjectAccessDenied});
  lists_.erase(it);
  return {};
}

}  // namespace sim
