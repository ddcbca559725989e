// The client's side of information messages: enabling and disabling them through
// IM_Transfer_Set, finding where it is, and handing each message to the callback.
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/logging.h"
#include "tase2/messages.h"

namespace tase2 {

namespace {

// The domain name "VCC" becomes the empty string, which the rest of this code takes as VMD scope.
// "VCC" and "" therefore share one entry in infoScopes_.
std::string scopeOf(const std::string& domain) { return domain == "VCC" ? std::string() : domain; }

std::string scopeText(const std::string& domain) {
  return domain.empty() ? std::string("the VMD") : core::sanitize(domain);
}

}  // namespace

void Client::OnInfoMessage(InfoMessageCallback callback) {
  // An empty callback is stored as a null pointer, so handleInfoMessage has one thing to test. The
  // shared ownership keeps a callback alive while it runs, even if it is replaced meanwhile.
  auto held = callback ? std::make_shared<const InfoMessageCallback>(std::move(callback)) : nullptr;
  std::unique_lock lock(mu_);
  infoCallback_ = std::move(held);
}

core::Status Client::EnableInfoMessages(const std::string& domain) { return switchInfoMessages(scopeOf(domain), true); }

core::Status Client::DisableInfoMessages(const std::string& domain) {
  return switchInfoMessages(scopeOf(domain), false);
}

std::vector<std::string> Client::InfoMessageScopes() const {
  std::lock_guard lock(activeMu_);
  return infoScopes_;
}

// Tries the most exact write first: a Boolean unless the type is a structure, then the whole
// structure, then its Status component alone.
core::Status Client::switchInfoMessages(const std::string& domain, bool enable) {
  const std::string item(kIMTransferSet);
  const char* what = enable ? "enabling information messages" : "disabling information messages";
  // Each outcome leaves through here. A failure is wrapped with the action and scope and leaves
  // infoScopes_ as it was; only a successful write changes the list.
  auto done = [&](core::Status st) -> core::Status {
    if (!st) return core::fail(core::wrapf(st.error(), "%s in %s", what, scopeText(domain).c_str()));
    logInfof("[CLIENT] information messages %s in %s", enable ? "enabled" : "disabled", scopeText(domain).c_str());
    std::lock_guard lock(activeMu_);
    // Erasing before adding keeps a scope listed once however often it is enabled, and makes
    // disabling an unlisted scope harmless.
    std::erase(infoScopes_, domain);
    if (enable) infoScopes_.push_back(domain);
    return st;
  };
  // Shaped after the type: a server that describes no type gets the Boolean.
  auto type = GetVariableType(domain, item);
  // Only a lost link ends the attempt here. After other errors t stays null and the Boolean is
  // written.
  if (!type && type.error().is(core::ErrorKind::LinkDown)) return done(core::fail(type.error()));
  const mms::TypeSpecification* t = type && type->has_value() ? &**type : nullptr;
  if (t == nullptr || t->Type != mms::DataType::Structure) {
    return done(WriteDataValue(domain, item, mms::NewBooleanValue(enable)));
  }
  // A failed read leaves this empty. IMTransferSetValue may then return nothing, which leads to
  // the Status write at the end.
  std::optional<mms::DataValue> current;
  if (auto now = ReadDataValue(domain, item); now) {
    current = std::move(*now);
  } else if (now.error().is(core::ErrorKind::LinkDown)) {
    return done(core::fail(now.error()));
  }
  if (auto whole = IMTransferSetValue(t, current ? &*current : nullptr, enable)) {
    auto st = WriteDataValue(domain, item, *whole);
    // Success and a lost link are final. Another failure may concern only the whole structure, so
    // Status is still tried.
    if (st || st.error().is(core::ErrorKind::LinkDown)) return done(st);
    logInfof("[CLIENT] %s/%s: the whole structure was not written (%s); writing its Status", scopeText(domain).c_str(),
             item.c_str(), st.error().c_str());
  }
  return done(WriteDataValue(domain, item + ".Status", mms::NewBooleanValue(enable)));
}

// Looks in the VMD first, then in the domains in the order listed, and returns the first that
// holds the name. An empty string is a success and means the VMD.
core::Result<std::string> Client::FindIMTransferSet() {
  auto holds = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), kIMTransferSet) != names.end();
  };
  auto vmd = ListVMDVariables();
  if (vmd && holds(*vmd)) return std::string();
  // A VMD listing that fails with the connection still up does not end the search.
  if (!vmd && ConnectionLost(vmd.error())) return core::fail(vmd.error());
  auto domains = ListDomains();
  if (!domains) return core::fail(core::wrap("finding IM_Transfer_Set", domains.error()));
  for (const std::string& d : *domains) {
    auto names = ListDomainVariables(d);
    if (names && holds(*names)) return d;
    // A domain whose variables cannot be listed is passed over, unless the connection is gone.
    if (!names && ConnectionLost(names.error())) return core::fail(names.error());
  }
  return core::fail("the server lists no IM_Transfer_Set, in the VMD or in a domain");
}

void Client::handleInfoMessage(std::span<const mms::VariableSpec> vars, std::span<const mms::AccessResult> results) {
  const core::Result<InfoMessage> m = DecodeInfoMessage(vars, results, std::chrono::system_clock::now());
  if (m) {
    logInfof("[CLIENT] information message %d from %s: reference %d, local reference %d, %d octets", m->MessageId,
             scopeText(m->Domain).c_str(), m->InfoReference, m->LocalReference, m->Size);
  } else {
    logInfof("[CLIENT] information message not read: %s", m.error().c_str());
  }
  std::shared_ptr<const InfoMessageCallback> callback;
  {
    std::shared_lock lock(mu_);
    // The pointer is copied so that the lock is released before the call. A callback that calls
    // OnInfoMessage would otherwise wait for a lock its own thread holds.
    callback = infoCallback_;
  }
  if (callback) (*callback)(m);
}

}  // namespace tase2
