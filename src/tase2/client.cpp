/*
 * Runs a client session from its set-up to an orderly or abrupt end, and builds paged listings,
 * model discovery and single-variable reads and writes on one MMS client. Requests go down through
 * mms_ and block for their answer, while reports and link events come up through callbacks
 * installed in the constructor. The endpoint's connected and lost callbacks share the waker with
 * the client, and its mutex decides whether the MMS client may still be touched. The listings go
 * through listAll; DiscoverAll chains them and uses ConnectionLost to tell a refused request from
 * a dead link. Release spends one deadline on its steps and ends in Close, which the destructor
 * also runs.
 */
#include "tase2/client.h"

#include <mutex>
#include <span>
#include <utility>

#include "core/strf.h"
#include "mms/error_text.h"
#include "tase2/logging.h"

namespace tase2 {

Client::Client(Endpoint& endpoint, std::chrono::milliseconds responseTimeout)
    : endpoint_(endpoint), transferSets_(TransferSetStore::NewTransferSetStore()) {
  // Created in the body, when the other fields already exist, because its receive thread calls
  // back into them.
  mms_ = mms::MMSClient::NewMMSClient(endpoint_, responseTimeout);
  mms_->SetUnconfirmedHandler([this](mms::UnconfirmedPDU& pdu) {
    // Other unconfirmed services are ignored. The report is passed by pointer into the PDU so that
    // the handler can swap its values out instead of copying them.
    if (pdu.Service && pdu.Service->InformationReport) handleInformationReport(&*pdu.Service->InformationReport);
  });
  // The endpoint keeps the callback after we are gone; it reaches the MMS client only through
  // the waker, which Close empties without taking the endpoint's lock.
  waker_->client = mms_.get();
  // The callback holds its own share of the waker, so the mutex outlives the client. Negotiated is
  // asked before that mutex is taken, which keeps calls into the endpoint outside the waker's
  // lock.
  endpoint_.SetConnectedCallback([w = waker_, ep = &endpoint_] {
    // Requests keep to the PDU size this association agreed.
    const auto agreed = ep->Negotiated();
    std::lock_guard lock(w->mu);
    if (w->client == nullptr) return;
    w->client->SetMaxPDUSize(agreed ? agreed->localDetailCalled : 0);
    w->client->Wake();
  });
  endpoint_.SetLostCallback([w = waker_](const core::Error& err) {
    // The handler is copied under the lock and called after it is released. The mutex is not
    // recursive, so a handler that called OnLinkLost with the lock held would block on itself.
    std::function<void(const core::Error&)> onLost;
    {
      std::lock_guard lock(w->mu);
      if (w->client == nullptr) return;
      // Nothing sent on the lost link can be answered any more.
      w->client->FailPending(err);
      onLost = w->onLost;
    }
    if (onLost) onLost(err);
  });
}

void Client::OnLinkLost(std::function<void(const core::Error&)> handler) {
  std::lock_guard lock(waker_->mu);
  waker_->onLost = std::move(handler);
}

void Client::OnActivity(std::function<void()> handler) { endpoint_.SetActivityCallback(std::move(handler)); }

std::unique_ptr<Client> Client::NewClient(Endpoint& endpoint, std::chrono::milliseconds responseTimeout) {
  return std::make_unique<Client>(endpoint, responseTimeout);
}

// The report handler captures this, so the receive thread has to be joined before the fields are
// destroyed.
Client::~Client() { Close(); }

void Client::Close() {
  // mms_ stays set after a close, so a second call goes through the steps below again; each of
  // them has to bear being repeated, as happens when the destructor follows Release.
  if (!mms_) return;
  // Fail every waiting request first, so nobody waits on the disconnect below.
  mms_->Close();
  stopAcks();
  {
    // Taking the lock waits for a connected or lost callback that is using the MMS client; one
    // that comes later finds null and returns. This has to happen before mms_ is destroyed.
    std::lock_guard lock(waker_->mu);
    waker_->client = nullptr;
    waker_->onLost = nullptr;
  }
  endpoint_.SetActivityCallback(nullptr);
  endpoint_.Disconnect();
  // Joined last: the link is cut first, so that the receive thread is not left waiting for another
  // PDU.
  mms_->Join();
}

Client::ReleaseResult Client::Release(std::chrono::milliseconds bound) {
  ReleaseResult out;
  if (!mms_) return out;
  if (!endpoint_.Connected() || mms_->Closed()) {
    Close();
    return out;
  }
  // One fixed deadline serves every step, so time spent early is taken from the later ones: with
  // 2000 ms in all, a first stop that takes 700 ms leaves 1300 ms for the next request.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left = [&] {
    // The cast drops fractions, so 0.6 ms left counts as 0 and no further request is started. Past
    // the deadline the value is negative, hence the tests for <= 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Each request gets no more than what is left of the bound.
  bool onTime = true;
  // ActiveTransferSets returns a copy, so the loop does not depend on the client's own list while
  // sets are being stopped.
  for (const ActiveTransferSet& a : ActiveTransferSets()) {
    if (left().count() <= 0) {
      onTime = false;
      break;
    }
    // This changes the timeout of the whole MMS client and is not put back, which is fine only
    // because Release always ends by closing it.
    mms_->SetResponseTimeout(left());
    if (auto st = StopDSTransferSet(a.Domain, a.Slot); st) {
      ++out.transferSetsStopped;
      logInfof("[CLIENT] release: transfer set %s/%s stopped", a.Domain.c_str(), a.Slot.c_str());
    } else {
      logInfof("[CLIENT] release: %s", st.error().c_str());
      // A set the server refuses to stop does not hold up the others. A timeout or a lost link
      // clears onTime, which skips the remaining steps and leads to the abort.
      if (st.error().is(core::ErrorKind::Timeout) || st.error().is(core::ErrorKind::LinkDown)) onTime = false;
    }
    if (!onTime || !endpoint_.Connected()) break;
  }
  // Information messages this client enabled are disabled the same way.
  for (const std::string& scope : InfoMessageScopes()) {
    if (!onTime || !endpoint_.Connected()) break;
    if (left().count() <= 0) {
      onTime = false;
      break;
    }
    mms_->SetResponseTimeout(left());
    if (auto st = DisableInfoMessages(scope); st) {
      logInfof("[CLIENT] release: information messages disabled in %s", scope.empty() ? "the VMD" : scope.c_str());
    } else {
      logInfof("[CLIENT] release: %s", st.error().c_str());
      if (st.error().is(core::ErrorKind::Timeout) || st.error().is(core::ErrorKind::LinkDown)) onTime = false;
    }
  }
  // The acknowledgements owed for reports received until the sets stopped go out, within half
  // of what is left.
  if (onTime && endpoint_.Connected()) drainAcks(std::chrono::steady_clock::now() + left() / 2);
  // Checked again because the link may have gone while the acknowledgements were being sent.
  bool release = onTime && endpoint_.Connected();
  if (release) {
    if (auto st = mms_->Conclude(deadline); st) {
      logDebugf("[CLIENT] release: concluded");
    } else if (st.error().is(core::ErrorKind::Refused)) {
      // The server would rather go on; the user is leaving all the same.
      logInfof("[CLIENT] release: %s; releasing the association all the same", st.error().c_str());
    } else {
      logInfof("[CLIENT] release: conclude: %s", st.error().c_str());
      release = false;
    }
  }
  // From here on only the release's answer is read, by this thread.
  mms_->Close();
  if (release && endpoint_.Connected()) {
    if (auto st = endpoint_.Release(deadline); st) {
      out.released = true;
      logInfof("[CLIENT] association released");
    } else {
      logInfof("[CLIENT] release: %s; association aborted", st.error().c_str());
    }
  } else {
    logInfof("[CLIENT] association aborted");
  }
  // Also the abort path: when the association was not released, the Disconnect in here is what
  // ends it.
  Close();
  return out;
}

// ---- Paged listing ------------------------------------------------------------------------

core::Result<std::vector<std::string>> Client::listAll(int objectClass, int objectScope, const std::string& domain,
                                                       const PageCallback* callback) {
  std::vector<std::string> result;
  std::string continueAfter;
  std::size_t seen = 0;
  // Read once, so a bound changed meanwhile applies from the next listing on.
  const std::size_t maxNames = maxNamesPerListing_.load();
  for (int page = 1;; ++page) {
    auto resp = mms_->GetNameList(objectClass, objectScope, domain, continueAfter);
    // A failure on a later page discards the names collected so far; pages already given to a
    // callback stay delivered.
    if (!resp) return core::fail(resp.error());
    std::vector<std::string>& names = resp->ListOfIdentifier;
    logDebugf("[CLIENT] listAll page=%d got=%zu more=%s continueAfter=%s", page, names.size(),
              core::boolText(resp->MoreFollows), core::quote(continueAfter).c_str());

    // A server that answers a continuation with a page ending at the same name would make
    // us ask the same question forever.
    if (page > 1 && !names.empty() && names.back() == continueAfter) {
      logErrorf("[CLIENT] listAll: the server repeated the name %s as the last of page %d; listing ended",
                core::quote(continueAfter).c_str(), page);
      break;
    }
    seen += names.size();
    // The count runs over all pages, and reaching the bound exactly is allowed. With a bound of
    // 1000 and pages of 400, the count goes 400, 800, 1200 and the third page fails the listing
    // before it is stored or handed to the callback.
    if (seen > maxNames) {
      return core::fail(core::errorf(core::ErrorKind::Limit, "listing stopped: more than %zu names", maxNames));
    }

    // An empty page ends the listing even if the server promises more, since it gives no name to
    // continue after.
    const bool more = resp->MoreFollows && !names.empty();
    // Must come before the names are moved into the result or shown to the callback.
    if (more) continueAfter = names.back();
    if (callback != nullptr) {
      if (!(*callback)(names, page)) break;
    } else {
      // The first page is taken over whole, which spares a one-page listing the element-by-element
      // move.
      if (result.empty()) {
        result = std::move(names);
      } else {
        result.insert(result.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
      }
    }
    if (!more) break;
  }
  if (callback != nullptr) return std::vector<std::string>{};
  return result;
}

core::Result<std::vector<std::string>> Client::ListDomains() {
  return listAll(kObjectClassDomain, kScopeVMD, "", nullptr);
}
core::Result<std::vector<std::string>> Client::ListVMDVariables() {
  return listAll(kObjectClassNamedVariable, kScopeVMD, "", nullptr);
}
core::Result<std::vector<std::string>> Client::ListVMDDatasets() {
  return listAll(kObjectClassNamedVariableList, kScopeVMD, "", nullptr);
}
core::Result<std::vector<std::string>> Client::ListDomainVariables(const std::string& domain) {
  return listAll(kObjectClassNamedVariable, kScopeDomain, domain, nullptr);
}
// Stopping from the callback still returns success. The callback must not be empty: listAll checks
// the pointer, not the function behind it.
core::Status Client::ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& callback) {
  auto r = listAll(kObjectClassNamedVariable, kScopeDomain, domain, &callback);
  if (!r) return core::fail(r.error());
  return {};
}
core::Result<std::vector<std::string>> Client::ListDomainDatasets(const std::string& domain) {
  return listAll(kObjectClassNamedVariableList, kScopeDomain, domain, nullptr);
}

// ---- Identity and discovery ---------------------------------------------------------------

core::Result<PeerIdentity> Client::ReadPeerIdentity() {
  // All three are asked for in one request, and the answers are matched to the fields by position.
  auto resp = mms_->Read({{"", "VendorName"}, {"", "ModelName"}, {"", "Revision"}}, false);
  if (!resp) return core::fail(core::wrap("ReadPeerIdentity", resp.error()));
  PeerIdentity id;
  const auto& results = resp->ListOfAccessResult;
  // A short answer gives an empty identity rather than an error, which sends DiscoverIdentity on
  // to Identify. A single variable that failed just leaves its field empty.
  if (results.size() < 3) return id;
  std::string* fields[3] = {&id.Vendor, &id.Model, &id.Revision};
  for (int i = 0; i < 3; ++i) {
    const mms::AccessResult& r = results[static_cast<std::size_t>(i)];
    if (!r.Failure && r.Success) *fields[i] = r.Success->VisibleStringVal;
  }
  return id;
}

core::Result<PeerIdentity> Client::DiscoverIdentity() {
  auto vars = ReadPeerIdentity();
  // One filled field is enough; Identify is not used to complete the others.
  if (vars && (!vars->Vendor.empty() || !vars->Model.empty() || !vars->Revision.empty())) return vars;
  // A lost link is no refusal: asking Identify would only hide why.
  if (!vars && vars.error().is(core::ErrorKind::LinkDown)) return vars;
  // Servers that are not TASE.2-shaped name themselves through Identify instead.
  auto id = mms_->Identify();
  if (!id) {
    logDebugf("[CLIENT] Identify failed: %s", id.error().c_str());
    if (id.error().is(core::ErrorKind::LinkDown)) return core::fail(id.error());
    // Hands back the first attempt's outcome: its error, or an identity with all fields empty.
    return vars;
  }
  return PeerIdentity{std::move(id->VendorName), std::move(id->ModelName), std::move(id->Revision)};
}

// Timeout is not among these kinds, so DiscoverAll records a listing that timed out as that
// listing's error and goes on to the next.
bool ConnectionLost(const core::Error& err) {
  return err.is(core::ErrorKind::LinkDown) || err.is(core::ErrorKind::EndOfInput) ||
         err.is(core::ErrorKind::UnexpectedEnd) || err.is(core::ErrorKind::Closed) ||
         err.is(core::ErrorKind::Refused);
}

core::Result<DiscoveryResult> Client::DiscoverAll() {
  DiscoveryResult out;
  // Servers that are not TASE.2-shaped refuse the identity variables or some listings; none of
  // them keeps the rest of the model from being listed. A lost connection ends the discovery,
  // whichever request meets it.
  if (auto id = DiscoverIdentity()) {
    out.Vendor = std::move(id->Vendor);
    out.Model = std::move(id->Model);
    out.Revision = std::move(id->Revision);
  } else if (ConnectionLost(id.error())) {
    return core::fail(id.error());
  }
  // One listing into `names`, or its error into `err`; false when the connection is gone.
  std::optional<core::Error> lost;
  auto list = [&](core::Result<std::vector<std::string>> r, std::vector<std::string>& names,
                  std::optional<core::Error>& err) {
    if (r) {
      names = std::move(*r);
    } else if (ConnectionLost(r.error())) {
      lost = r.error();
    } else {
      err = r.error();
    }
    // False is returned only with `lost` set, which is what lets the callers below dereference it
    // unchecked.
    return !lost;
  };
  if (!list(ListVMDVariables(), out.VmdVariables, out.VmdVariablesErr)) return core::fail(*lost);
  if (!list(ListVMDDatasets(), out.VmdDatasets, out.VmdDatasetsErr)) return core::fail(*lost);
  std::vector<std::string> domains;
  // If the domain listing is refused, `domains` stays empty, the loop does not run, and the
  // discovery still succeeds with DomainsErr set.
  if (!list(ListDomains(), domains, out.DomainsErr)) return core::fail(*lost);

  for (std::string& name : domains) {
    DomainInfo d;
    if (!list(ListDomainVariables(name), d.Vars, d.VarsErr)) return core::fail(*lost);
    if (!list(ListDomainDatasets(name), d.Datasets, d.DatasetsErr)) return core::fail(*lost);
    // Moved only now, because both listings above still needed the name.
    d.Name = std::move(name);
    out.Domains.push_back(std::move(d));
  }
  return out;
}

// ---- One variable -------------------------------------------------------------------------

core::Result<std::optional<mms::DataValue>> Client::ReadDataValue(const std::string& domain,
                                                                  const std::string& item) {
  const mms::ObjectRef ref{domain, item};
  // The span points at the local `ref`, which stays alive because the call blocks until the answer
  // is in.
  auto resp = mms_->ReadVariables(std::span<const mms::ObjectRef>(&ref, 1), false);
  if (!resp) return core::fail(core::wrap("ReadDataValue", resp.error()));
  if (resp->ListOfAccessResult.empty()) return core::fail("ReadDataValue: no result returned");
  mms::AccessResult& first = resp->ListOfAccessResult.front();
  if (first.Failure) {
    return core::fail(
        core::errorf("ReadDataValue: server returned error: %s", mms::DataAccessErrorText(first.Failure->ErrorCode).c_str()));
  }
  // `first` refers into the response, so without the move the whole value would be copied.
  return std::move(first.Success);
}

core::Status Client::WriteDataValue(const std::string& domain, const std::string& item,
                                    const mms::DataValue& value) {
  auto resp = mms_->Write({{domain, item}}, {value});
  if (!resp) return core::fail(core::wrap("WriteDataValue", resp.error()));
  // One variable was written, so only the first result matters. An answer without results counts
  // as success.
  if (!resp->Results.empty()) {
    if (const auto* e = std::get_if<mms::DataAccessError>(&resp->Results.front())) {
      return core::fail(
          core::errorf("WriteDataValue: server denied the write: %s", mms::DataAccessErrorText(e->ErrorCode).c_str()));
    }
  }
  return {};
}

}  // namespace tase2
