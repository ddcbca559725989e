// The connection command and the server operations over a real TASE.2 client.
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/endpoint.h"
#include "trelvik/audit.h"
#include "trelvik/discover.h"
#include "trelvik/doctor.h"
#include "trelvik/timeline.h"

namespace trelvik {

namespace {

// ServerOps over one Endpoint and the Client bound to it.
class clientOps final : public ServerOps {
 public:
  // Takes over both pointers, and the order matters to later code: the client is bound to the
  // endpoint, so the two must come from the same connection and stay together. No supervisor
  // exists yet; startLink adds it, and until then link_ is null.
  clientOps(std::unique_ptr<tase2::Endpoint> ep, std::unique_ptr<tase2::Client> cl, std::shared_ptr<auditJournal> audit)
      : endpoint_(std::move(ep)), client_(std::move(cl)), audit_(std::move(audit)) {}
  // Close runs while the members still exist, so the supervisor is stopped and the session ended
  // before any of them is destroyed. After an explicit Close the once flag turns this call into a
  // no-op.
  ~clientOps() override { Close(); }

  core::Result<peerIdentity> DiscoverIdentity() override {
    auto r = client_->DiscoverIdentity();
    if (!r) return std::unexpected(r.error());
    return peerIdentity{r->Vendor, r->Model, r->Revision};
  }
  core::Result<std::vector<std::string>> ListVMDVariables() override { return client_->ListVMDVariables(); }
  core::Result<std::vector<std::string>> ListVMDDatasets() override { return client_->ListVMDDatasets(); }
  core::Result<std::vector<std::string>> DiscoverDomains() override { return client_->DiscoverDomains(); }
  core::Result<discoveryResult> DiscoverAll() override {
    // The call can fail as a whole, or succeed with parts missing: each of the three name lists
    // carries its own optional error.
    auto r = client_->DiscoverAll();
    if (!r) return std::unexpected(r.error());
    discoveryResult out;
    out.Vendor = r->Vendor;
    out.Model = r->Model;
    out.Revision = r->Revision;
    out.VmdVariables = r->VmdVariables;
    out.VmdDatasets = r->VmdDatasets;
    out.Domains = convertDomains(r->Domains);
    // A list that could not be read leaves its error text here and the result still counts as a
    // success. Callers must look at these texts to tell an empty list from a failed one.
    if (r->VmdVariablesErr) out.VmdVariablesErr = r->VmdVariablesErr->text();
    if (r->VmdDatasetsErr) out.VmdDatasetsErr = r->VmdDatasetsErr->text();
    if (r->DomainsErr) out.DomainsErr = r->DomainsErr->text();
    return out;
  }
  core::Status ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& page) override {
    return client_->ListDomainVariablesWithCallback(domain, page);
  }
  core::Result<std::vector<std::string>> ListDomainDatasets(const std::string& domain) override {
    return client_->ListDomainDatasets(domain);
  }
  core::Result<std::optional<mms::DataValue>> ReadDataValue(const std::string& domain,
                                                            const std::string& item) override {
    return client_->ReadDataValue(domain, item);
  }
  core::Status WriteDataValue(const std::string& domain, const std::string& item,
                              const mms::DataValue& value) override {
    // Goes through auditedWrite instead of calling the client directly, so that the journal is
    // handed the target and the value along with the write. audit_ may be null here.
    return auditedWrite(*client_, audit_.get(), mms::ObjectRef{domain, item}, value);
  }
  core::Result<std::optional<mms::TypeSpecification>> GetVariableType(const std::string& domain,
                                                                      const std::string& item) override {
    return client_->GetVariableType(domain, item);
  }
  core::Status CreateDataSet(const std::string& domain, const std::string& name,
                             const std::vector<mms::ObjectRef>& members) override {
    // The status is kept rather than returned at once, because the journal entry below is made for
    // failed attempts as well as for successful ones. The caller then gets the same status
    // unchanged.
    auto st = client_->CreateDataSet(domain, name, members);
    std::string list;
    // The separator goes in front of each member but the first, so two members give "A, B" and an
    // empty list gives an empty string.
    for (const auto& m : members) list += (list.empty() ? "" : ", ") + m.String();
    // The domain "VCC" is turned into an empty domain for the journal's name only. The client call
    // above still received "VCC" as given, so the two must not be merged into one variable.
    auditRecord(audit_.get(), auditAction::datasetCreate, mms::ObjectRef{domain == "VCC" ? "" : domain, name}.String(), st,
                core::strf("%zu members: %s", members.size(), list.c_str()));
    return st;
  }
  core::Result<std::vector<std::optional<mms::DataValue>>> ReadDataSet(const std::string& name) override {
    return client_->ReadDataSet(name);
  }
  core::Result<std::vector<mms::ObjectRef>> GetDataSetMembers(const std::string& name) override {
    return client_->GetDataSetMembers(name);
  }
  core::Status DeleteDataSet(const std::string& name) override {
    // As with creation, the outcome is journalled whether or not the server accepted the deletion.
    auto st = client_->DeleteDataSet(name);
    auditRecord(audit_.get(), auditAction::datasetDelete, name, st);
    return st;
  }
  core::Status ConfigureDSTransferSet(const std::string& domain, const std::string& slot, const std::string& dsDomain,
                                      const std::string& dsName, std::int64_t interval, std::int64_t bufferTime,
                                      std::int64_t integrity, bool rbe, bool allChangesReported,
                                      tase2::DSCondition conditions) override {
    return client_->ConfigureDSTransferSet(domain, slot, dsDomain, dsName, interval, bufferTime, integrity, rbe,
                                           allChangesReported, conditions);
  }
  core::Status StartDSTransferSet(const std::string& domain, const std::string& slot) override {
    return client_->StartDSTransferSet(domain, slot);
  }
  core::Result<tase2::Client::Activation> ActivateDSTransferSet(const tase2::Client::TransferSetRequest& req) override {
    auto done = client_->ActivateDSTransferSet(req);
    // The whole result goes to the journal helper before it is returned, so a refused activation
    // reaches it with its error just as a successful one does.
    auditActivation(audit_.get(), req, done);
    return done;
  }
  std::optional<std::vector<tase2::Client::ActiveTransferSet>> ActiveTransferSets() override {
    return client_->ActiveTransferSets();
  }
  core::Status StopDSTransferSet(const std::string& domain, const std::string& slot) override {
    auto st = client_->StopDSTransferSet(domain, slot);
    auditRecord(audit_.get(), auditAction::transferStop, domain + "/" + slot, st);
    return st;
  }
  void OnDSTransferSetReport(ReportSink sink) override {
    // An empty sink means "stop reporting". It must reach the client as nullptr and not pass
    // through reportHandOver, which is meant for a sink that can be called.
    if (!sink) {
      client_->OnDSTransferSetReport(nullptr);
      return;
    }
    client_->OnDSTransferSetReport(reportHandOver(std::move(sink)));
  }
  void RetryLink() override {
    // Does nothing before startLink has run, as there is no supervisor to ask.
    if (link_) link_->RetryNow();
  }
  // Supervises the link from now on (the endpoint is connected to settings.hosts[hostIndex]);
  // every change of its state goes to `box`.
  void startLink(const linkSettings& settings, std::size_t hostIndex, inboxRef box) {
    // The supervisor gets references to the endpoint and the client, not ownership, so both must
    // outlive it. The callback owns its own copy of the inbox handle and stays usable after this
    // method returns; a null inbox just drops the status.
    link_ = std::make_unique<appLink>(*endpoint_, *client_, settings, hostIndex,
                                      [box = std::move(box)](const tase2::LinkStatus& s) {
                                        if (box) box->post(linkMsg{s});
                                      });
  }
  void Close() override {
    // Close may be called explicitly, again by the destructor, and from more than one thread.
    // call_once lets the first caller do the work, and the others wait until it has finished.
    std::call_once(closed_, [this] {
      // The supervisor first, so that it neither probes nor reconnects while the session ends.
      if (link_) link_->Stop();
      // With a client the session is ended through it; its status is dropped because nothing more
      // can be done at this point. The bare disconnect is for an endpoint that has no client.
      if (client_) {
        (void)client_->Release();
      } else if (endpoint_) {
        endpoint_->Disconnect();
      }
    });
  }

 private:
  // Members are destroyed in reverse order, so the endpoint, which the client and the supervisor
  // both refer to, goes last. Keep it declared first.
  std::unique_ptr<tase2::Endpoint> endpoint_;
  std::unique_ptr<tase2::Client> client_;
  std::shared_ptr<auditJournal> audit_;  // null: no journal
  std::unique_ptr<appLink> link_;  // after the client: stopped (Close) before it goes
  std::once_flag closed_;
};

}  // namespace

// Calling this connects nothing. It returns a command that holds copies of the configuration and
// the inbox handle, and the whole attempt happens when that command is run. Its one result message
// is a connected message, an error message, or an empty message when the program is quitting;
// progress goes to the inbox meanwhile.
term::Cmd connectCmd(iccpConnConfig cfg, inboxRef box) {
  return [cfg, box]() -> term::Msg {
    auto ep = tase2::Endpoint::NewEndpoint(tase2::EndpointMode::Active);
    ep->SetLocalAPTitle(cfg.localAP, cfg.localAEQual);
    ep->SetRemoteAPTitle(cfg.remoteAP, cfg.remoteAEQual);
    // An empty password means that no authentication is set up at all, rather than authentication
    // with an empty value.
    if (!cfg.password.empty()) ep->SetAuthenticationPassword(cfg.password);
    ep->SetMaxTPDUSizeParam(cfg.tpduSizeParam);
    // The observers are attached before Connect is called, so that the exchange that brings the
    // association up is covered too.
    attachEvidenceAndTimeline(*ep, cfg.evidence, cfg.timeline);
    ep->SetTls(cfg.tls);
    // The stages go to the connecting screen as they happen.
    ep->SetStepCallback([box](tase2::Endpoint::ConnectStep step, bool done, const std::string& detail) {
      // TCP is the default, and the three other steps replace it. The stage numbers are not in
      // running order (TLS is 5), so the step must be mapped by name and not converted by its
      // value.
      int stage = stageTCP;
      if (step == tase2::Endpoint::ConnectStep::TLS) stage = stageTLS;
      if (step == tase2::Endpoint::ConnectStep::Transport) stage = stageTransport;
      if (step == tase2::Endpoint::ConnectStep::Association) stage = stageAssociation;
      if (box) box->post(connectStepMsg{stage, done, detail});
    });
    auto cl = tase2::Client::NewClient(*ep);
    // A copy, because the host list may be filled in below and the same settings are later handed
    // to the supervisor.
    linkSettings link = cfg.link;
    // Without a list of redundant servers the single configured address becomes a list of one.
    // This keeps the list non-empty, so the loop below has something to try and hostIndex has
    // something to point at.
    if (link.hosts.empty()) link.hosts.push_back({cfg.host, cfg.port});
    // Redundant servers: the first that answers.
    core::Status res = core::fail("no server");
    // Index of the server being tried. With hosts A and B, where A refuses and B answers, the loop
    // breaks with used at 1; it is used further down only after a success, so it is then in range.
    std::size_t used = 0;
    {
      // Quitting while the attempt runs cuts it short, a TCP connect in progress too.
      tase2::Endpoint* endpoint = ep.get();
      // The callback holds a raw pointer, so it must be gone before the endpoint is moved or
      // freed. The enclosing block sees to that: the destructor of stop_callback waits for a
      // callback already running in another thread.
      std::stop_callback cut(term::CurrentStopToken(), [endpoint] { endpoint->Disconnect(); });
      for (; used < link.hosts.size() && !term::StopRequested(); ++used) {
        res = ep->Connect(link.hosts[used].Host, link.hosts[used].Port);
        if (res) break;
      }
    }
    // Tested before the result, because a disconnect caused by quitting would otherwise be shown
    // as a connection error, and a connect that just succeeded would be carried on with.
    if (term::StopRequested()) {  // the loop is ending: the attempt is given up
      cl->Close();
      ep->Disconnect();
      return {};
    }
    // When every server was tried without success, res holds the error of the last one; earlier
    // errors are overwritten and reach the user only through the stage messages.
    if (!res) {
      cl->Close();
      return connectErrMsg{res.error()};
    }
    auto conn = std::make_shared<iccpConn>();
    conn->cfg = cfg;
    // The stored configuration names the server that answered, which may differ from the one in
    // the original configuration.
    conn->cfg.host = link.hosts[used].Host;
    conn->cfg.port = link.hosts[used].Port;
    // The values are left at their defaults when the endpoint has none to give. The initializer is
    // positional and follows the field order of initiateValues, so reordering that struct changes
    // what is shown.
    if (auto n = ep->Negotiated()) {
      conn->negotiated = initiateValues{n->versionNumber, n->localDetailCalled, n->maxServOutstandingCalling,
                                        n->maxServOutstandingCalled,
                                        n->dataStructureNestingLevel
                                            ? std::optional<long long>(*n->dataStructureNestingLevel)
                                            : std::nullopt,
                                        serviceNumbers(n->servicesSupported)};
    }
    // Must be read before ep is moved into clientOps below; after the move the local pointer is
    // null.
    conn->tls = ep->TlsSession();
    // The journal's entries show in the message log too.
    if (cfg.audit) {
      cfg.audit->OnEntry([box](const std::string& summary, bool failed) {
        if (box) box->post(auditMsg{summary, failed});
      });
    }
    auto ops = std::make_shared<clientOps>(std::move(ep), std::move(cl), cfg.audit);
    // Supervision begins only once the operations object owns both endpoint and client. The index
    // tells the supervisor which of the hosts is the connected one.
    ops->startLink(link, used, box);
    conn->ops = std::move(ops);
    conn->inbox = box;
    return connectedMsg{std::move(conn)};
  };
}

}  // namespace trelvik
