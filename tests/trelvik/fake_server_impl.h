// Definitions of fake_server.h: include once per test program.
#pragma once

#include "trelvik/fake_server.h"

#include "core/strf.h"

namespace trelvik::testing {

namespace {

// Turns an optional scripted error into a call's outcome: an empty optional gives a default
// Status, which means success.
core::Status statusOf(const std::optional<core::Error>& e) {
  if (e) return core::fail(*e);
  return {};
}

}  // namespace

// Takes mu_ itself and releases it on return, so it must not be called with mu_ held: std::mutex
// cannot be locked twice by one thread.
void FakeServer::record(std::string call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeServer::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Copying and clearing happen under one lock, so a call recorded from another thread lands either
// in the returned list or in the next one and is not lost.
std::vector<std::string> FakeServer::takeCalls() {
  std::lock_guard l(mu_);
  return std::exchange(calls_, {});
}

// The call is logged before the scripted error is looked at, so a test sees failed attempts in the
// log as well.
core::Result<peerIdentity> FakeServer::DiscoverIdentity() {
  record("DiscoverIdentity");
  if (identityErr) return core::fail(*identityErr);
  return identity;
}

core::Result<std::vector<std::string>> FakeServer::ListVMDVariables() {
  record("ListVMDVariables");
  if (vmdVarsErr) return core::fail(*vmdVarsErr);
  return vmdVars;
}

core::Result<std::vector<std::string>> FakeServer::ListVMDDatasets() {
  record("ListVMDDatasets");
  if (vmdDsErr) return core::fail(*vmdDsErr);
  return vmdDatasets;
}

core::Result<std::vector<std::string>> FakeServer::DiscoverDomains() {
  record("DiscoverDomains");
  if (domainsErr) return core::fail(*domainsErr);
  return domains;
}

// Built from the same tables as the separate listings, but their errors (vmdVarsErr, domainsErr
// and so on) have no effect here; allErr alone makes it fail. A domain without scripted variables
// or datasets is reported with empty lists, because operator[] adds an empty entry for it.
core::Result<discoveryResult> FakeServer::DiscoverAll() {
  record("DiscoverAll");
  if (allErr) return core::fail(*allErr);
  discoveryResult r{identity.vendor, identity.model, identity.revision, vmdVars, vmdDatasets, {}};
  for (const auto& d : domains) r.Domains.push_back(domainInfo{d, domainVars[d], domainDatasets[d]});
  return r;
}

// Five names with a pageSize of 2 arrive as pages of 2, 2 and 1 names, numbered 1 to 3. A domain
// with no names succeeds without calling the callback. pageSize must be at least 1, since the
// index advances by it.
core::Status FakeServer::ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& page) {
  record("ListDomainVariables " + domain);
  if (domainVarsErr) return core::fail(*domainVarsErr);
  const auto& vars = domainVars[domain];
  int n = 0;
  for (size_t i = 0; i < vars.size(); i += pageSize) {
    std::vector<std::string> p(vars.begin() + static_cast<long>(i),
                               vars.begin() + static_cast<long>(std::min(vars.size(), i + pageSize)));
    // A callback that returns false ends the listing early, and the call still reports success.
    if (!page(p, ++n)) break;
  }
  return {};
}

core::Result<std::vector<std::string>> FakeServer::ListDomainDatasets(const std::string& domain) {
  record("ListDomainDatasets " + domain);
  return domainDatasets[domain];
}

core::Result<std::optional<mms::DataValue>> FakeServer::ReadDataValue(const std::string& domain,
                                                                      const std::string& item) {
  record("ReadDataValue " + domain + "/" + item);
  // Locked after record() has returned, because record() takes the same mutex.
  std::lock_guard l(mu_);
  if (auto it = reads.find(domain + "/" + item); it != reads.end()) return it->second;
  return std::optional<mms::DataValue>(mms::NewIntegerValue(1));
}

// The value is logged and kept in lastWritten even when writeErr makes the call fail, so a test
// can check what was attempted.
core::Status FakeServer::WriteDataValue(const std::string& domain, const std::string& item,
                                        const mms::DataValue& value) {
  record("WriteDataValue " + domain + "/" + item + " " + value.String());
  lastWritten = value;
  return statusOf(writeErr);
}

// typeErr wins over the table. A table entry holding an empty optional is returned as a success
// without a type, which differs from a missing entry.
core::Result<std::optional<mms::TypeSpecification>> FakeServer::GetVariableType(const std::string& domain,
                                                                                const std::string& item) {
  record("GetVariableType " + domain + "/" + item);
  if (typeErr) return core::fail(*typeErr);
  if (auto it = types.find(domain + "/" + item); it != types.end()) return it->second;
  mms::TypeSpecification t;
  t.Type = mms::DataType::Integer;
  return std::optional<mms::TypeSpecification>(t);
}

core::Status FakeServer::CreateDataSet(const std::string& domain, const std::string& name,
                                       const std::vector<mms::ObjectRef>& m) {
  std::string c = "CreateDataSet " + domain + " " + name;
  for (const auto& r : m) c += " " + r.String();
  record(c);
  return statusOf(createErr);
}

// A name that was not scripted reads as a success with zero values, not as an error.
core::Result<std::vector<std::optional<mms::DataValue>>> FakeServer::ReadDataSet(const std::string& name) {
  record("ReadDataSet " + name);
  if (auto it = dataSetReads.find(name); it != dataSetReads.end()) return it->second;
  return std::vector<std::optional<mms::DataValue>>{};
}

core::Result<std::vector<mms::ObjectRef>> FakeServer::GetDataSetMembers(const std::string& name) {
  record("GetDataSetMembers " + name);
  if (membersErr) return core::fail(*membersErr);
  return members[name];
}

core::Status FakeServer::DeleteDataSet(const std::string& name) {
  record("DeleteDataSet " + name);
  return statusOf(deleteErr);
}

core::Status FakeServer::ConfigureDSTransferSet(const std::string& domain, const std::string& slot,
                                                const std::string& dsDomain, const std::string& dsName,
                                                std::int64_t interval, std::int64_t bufferTime, std::int64_t integrity,
                                                bool rbe, bool allChangesReported, tase2::DSCondition conditions) {
  // The slot is joined with a slash and the dataset with a bar, so an empty dataset domain shows
  // as "ds=|DS1". The casts make the 64-bit arguments match %lld on every platform, and the two
  // flags print as 0 or 1.
  record(core::strf("ConfigureDSTransferSet %s/%s ds=%s|%s interval=%lld buffer=%lld integrity=%lld rbe=%d all=%d "
                    "cond=%lld",
                    domain.c_str(), slot.c_str(), dsDomain.c_str(), dsName.c_str(), static_cast<long long>(interval),
                    static_cast<long long>(bufferTime), static_cast<long long>(integrity), rbe, allChangesReported,
                    static_cast<long long>(conditions.bits)));
  return statusOf(configureErr);
}

core::Status FakeServer::StartDSTransferSet(const std::string& domain, const std::string& slot) {
  record("StartDSTransferSet " + domain + "/" + slot);
  return statusOf(startErr);
}

core::Status FakeServer::StopDSTransferSet(const std::string& domain, const std::string& slot) {
  record("StopDSTransferSet " + domain + "/" + slot);
  return statusOf(stopErr);
}

// Keeps the latest sink for the test to call when it wants to deliver a report. The registration
// is not logged.
void FakeServer::OnDSTransferSetReport(ReportSink s) { sink = std::move(s); }

void FakeServer::Close() {
  record("Close");
  ++closes;
}

// Flattens nested batches depth first, so messages come out in the order the commands are listed.
// An empty command gives an empty list.
std::vector<term::Msg> runCmd(const term::Cmd& cmd) {
  std::vector<term::Msg> out;
  if (!cmd) return out;
  term::Msg m = cmd();
  if (auto* b = m.As<term::BatchMsg>()) {
    for (const auto& c : b->cmds) {
      auto sub = runCmd(c);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  } else if (!m.Empty()) {
    out.push_back(std::move(m));
  }
  return out;
}

// Each round runs all pending commands and collects the ones the model answers with for the next
// round. Commands still pending after the last round are dropped without being run.
void settle(model& m, term::Cmd cmd, int rounds) {
  std::vector<term::Cmd> pending{std::move(cmd)};
  for (int r = 0; r < rounds && !pending.empty(); ++r) {
    std::vector<term::Cmd> next;
    for (const auto& c : pending) {
      for (const auto& msg : runCmd(c)) {
        // Ticks and quits are not fed back, so the model does not act on either while settling.
        if (msg.Is<tickMsg>() || msg.Is<term::QuitMsg>()) continue;
        if (auto n = m.Update(msg)) next.push_back(std::move(n));
      }
    }
    pending = std::move(next);
  }
}

// The delays are zeroed before the first Update because runCmd runs delayed commands on the
// calling thread, where a real delay would hold up the test. Calls made while connecting stay in
// the fake's log, so a test interested in later ones should empty it with takeCalls() first.
std::unique_ptr<model> connectedModel(std::shared_ptr<FakeServer> fake) {
  auto m = initialModel(iccpConnConfig{});
  m->tickInterval = std::chrono::milliseconds(0);
  m->readSettle = std::chrono::milliseconds(0);
  m->Update(term::WindowSizeMsg{100, 30});
  auto conn = std::make_shared<iccpConn>();
  conn->ops = fake;
  conn->inbox = m->box;
  settle(*m, m->Update(connectedMsg{conn}));
  return m;
}

term::KeyMsg key(std::string k) { return term::KeyMsg{std::move(k)}; }

}  // namespace trelvik::testing
