// The connection bundle and every command that talks to the server.
//
// A command runs on its own background thread, makes one blocking call (or one short sequence)
// on the server and returns exactly one message for the update loop. Commands capture the
// connection bundle when they are created and never touch the model.
//
// The server is reached through ServerOps, the handful of TASE.2 client operations the interface
// uses. The real implementation sits on a tase2::Client and its Endpoint (made by connectCmd);
// tests put a scripted fake in its place, so the update loop and its commands can be exercised
// without a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mms/mms_types.h"
#include "tase2/types.h"
#include "term/msg.h"
#include "trelvik/conn_config.h"
#include "trelvik/detail.h"
#include "trelvik/doctor.h"
#include "trelvik/inbox.h"
#include "trelvik/records.h"
#include "trelvik/reports.h"

namespace trelvik {

// The peer's identity variables.
struct peerIdentity {
  std::string vendor, model, revision;
};

// Page callback of a domain variable listing: (names of one page, page number from 1) → whether
// to ask for the next page.
using PageCallback = std::function<bool(const std::vector<std::string>& names, int page)>;

// The server operations the interface uses.
class ServerOps {
 public:
  virtual ~ServerOps() = default;

  virtual core::Result<peerIdentity> DiscoverIdentity() = 0;
  virtual core::Result<std::vector<std::string>> ListVMDVariables() = 0;
  virtual core::Result<std::vector<std::string>> ListVMDDatasets() = 0;
  virtual core::Result<std::vector<std::string>> DiscoverDomains() = 0;
  // The whole model, names in the server's order.
  virtual core::Result<discoveryResult> DiscoverAll() = 0;
  virtual core::Status ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& page) = 0;
  virtual core::Result<std::vector<std::string>> ListDomainDatasets(const std::string& domain) = 0;

  // A result that carries neither a value nor a failure gives an empty optional.
  virtual core::Result<std::optional<mms::DataValue>> ReadDataValue(const std::string& domain,
                                                                    const std::string& item) = 0;
  virtual core::Status WriteDataValue(const std::string& domain, const std::string& item,
                                      const mms::DataValue& value) = 0;
  virtual core::Result<std::optional<mms::TypeSpecification>> GetVariableType(const std::string& domain,
                                                                              const std::string& item) = 0;

  virtual core::Status CreateDataSet(const std::string& domain, const std::string& name,
                                     const std::vector<mms::ObjectRef>& members) = 0;
  virtual core::Result<std::vector<std::optional<mms::DataValue>>> ReadDataSet(const std::string& name) = 0;
  virtual core::Result<std::vector<mms::ObjectRef>> GetDataSetMembers(const std::string& name) = 0;
  virtual core::Status DeleteDataSet(const std::string& name) = 0;

  virtual core::Status ConfigureDSTransferSet(const std::string& domain, const std::string& slot,
                                              const std::string& dsDomain, const std::string& dsName,
                                              std::int64_t interval, std::int64_t bufferTime,
                                              std::int64_t integrity, bool rbe, bool allChangesReported,
                                              tase2::DSCondition conditions) = 0;
  virtual core::Status StartDSTransferSet(const std::string& domain, const std::string& slot) = 0;
  // The life cycle's start (tase2::Client::ActivateDSTransferSet: the transfer set the server
  // hands out, else the request's slot). By default: the request's slot, configured and started.
  virtual core::Result<tase2::Client::Activation> ActivateDSTransferSet(const tase2::Client::TransferSetRequest& req) {
    auto st = ConfigureDSTransferSet(req.Domain, req.Slot, req.DSDomain, req.DSName, req.Interval, req.BufferTime,
                                     req.IntegrityPeriod, req.RBE, req.AllChangesReported, req.Conditions);
    if (st) st = StartDSTransferSet(req.Domain, req.Slot);
    if (!st) return core::fail(st.error());
    return tase2::Client::Activation{req.Domain, req.Slot, false, {}, false};
  }
  virtual core::Status StopDSTransferSet(const std::string& domain, const std::string& slot) = 0;

  // The transfer sets the client runs (tase2::Client::ActiveTransferSets); nothing where the
  // operations do not keep them.
  virtual std::optional<std::vector<tase2::Client::ActiveTransferSet>> ActiveTransferSets() { return std::nullopt; }
  // Registers the receiver of transfer reports (replacing any earlier one).
  virtual void OnDSTransferSetReport(ReportSink sink) = 0;
  // Skips the back-off of a lost link and tries again now.
  virtual void RetryLink() {}
  // Ends the session in order (tase2::Client::Release: the transfer sets this client started
  // are stopped, the MMS environment concluded, the association released, all within about
  // two seconds, else aborted with a DR; a lost link is only closed), and with it the client:
  // pending requests fail. Idempotent; callable from any thread; it blocks while it runs.
  virtual void Close() = 0;
};

// The live connection, owned by the model once connected.
struct iccpConn {
  iccpConnConfig cfg;
  std::shared_ptr<ServerOps> ops;
  // What the server agreed to at initiate, when its answer said.
  std::optional<initiateValues> negotiated;
  // The loop's mailbox: reports, listing progress and link changes of this connection.
  inboxRef inbox;
  // What the TLS handshake agreed and the server's certificate (null without TLS).
  std::shared_ptr<const iso::TlsSessionInfo> tls;

  // Closes the mailbox (a report waiting for room is let go) and ends the session (ServerOps::
  // Close, which releases the association). Nothing else happens on a bundle without them.
  void close() const {
    if (inbox) inbox->close();
    if (ops) ops->Close();
  }
  // Hands a message to the loop through the mailbox; false when there is none or it is closed.
  bool post(term::Msg msg) const { return inbox && inbox->post(std::move(msg)); }
};
using connRef = std::shared_ptr<iccpConn>;

using dataRef = std::shared_ptr<const mms::DataValue>;

// ---------------------------------------------------------------------------------------------
// Messages of the update loop.

struct connectedMsg {
  connRef conn;
};
// One stage of bringing the connection up started or finished (stageId of doctor.h).
// An entry of the audit journal, for the message log.
struct auditMsg {
  std::string summary;
  bool failed = false;
};

struct connectStepMsg {
  int stage = 0;
  bool done = false;
  std::string detail;
};
struct connectErrMsg {
  core::Error err;
};
struct discoveredMsg {
  std::shared_ptr<const discoveryResult> result;
};
struct discoverErr {
  core::Error err;
};
// The quiet rediscovery after a restore: the model as the server now shows it (err: the old tree
// stays). `seq` tells the latest from one overtaken by a later restore.
struct rediscoveredMsg {
  std::uint64_t seq = 0;
  std::shared_ptr<const discoveryResult> result;
  std::optional<core::Error> err;
};
struct discoverProgressMsg {
  std::string what;
  int discovered = 0;
  int total = -1;  // below 1: unknown
  // The domain whose listing this is; progress of a listing already answered is dropped (the
  // mailbox and the answer reach the loop by different paths, so the last page can come late).
  std::string domain;
};
struct domainDiscoveredMsg {
  std::string domain;
  domainInfo info;
  std::optional<core::Error> err;
};
struct valueReadMsg {
  mms::ObjectRef ref;
  dataRef val;  // null: no value
  std::optional<core::Error> err;
};
struct typeSpecMsg {
  mms::ObjectRef ref;
  typeNode spec;
  std::optional<core::Error> err;
};
struct dsMembersMsg {
  std::string name;
  std::vector<mms::ObjectRef> members;
  std::optional<core::Error> err;
};
struct dataSetReadMsg {
  std::string name;
  MemberValues vals;  // empty entries: members that failed
  std::optional<core::Error> err;
};
struct writeResultMsg {
  mms::ObjectRef ref;
  std::optional<core::Error> err;
};
struct dataSetCreatedMsg {
  std::string name;
  std::optional<core::Error> err;
};
struct dataSetDeletedMsg {
  std::string name;
  std::optional<core::Error> err;
};
// The data sets of one scope listed again after one was created or deleted.
struct dataSetsListedMsg {
  std::string domain;  // empty: VMD scope
  std::vector<std::string> names;
  std::optional<core::Error> err;
};
struct dstsActivatedMsg {
  std::string domain, slot, ds;  // the transfer set that runs: the one the server handed out
  std::optional<core::Error> err;
  std::string fallback;  // the server handed none out: why the chosen slot was taken
};
struct dstsDeactivatedMsg {
  std::string domain, slot;
  std::optional<core::Error> err;
};
struct tickMsg {
  std::chrono::system_clock::time_point t;
};
// The session ended on the way out (released or aborted): the loop may end.
struct releasedMsg {};

// ---------------------------------------------------------------------------------------------
// Commands.

// Makes the endpoint and the client, connects, and answers connectedMsg or connectErrMsg. The
// stages are posted to `box` as they happen, and the connection keeps it as its mailbox.
// Quitting while it waits aborts the attempt.
term::Cmd connectCmd(iccpConnConfig cfg, inboxRef box);
// Identity and name lists, domains not yet listed.
term::Cmd discoverCmd(connRef conn);
// The whole model, every domain listed.
term::Cmd discoverAllCmd(connRef conn);
// After a restore, in the background and without progress posts: identity and name lists as
// discoverCmd, and the domains in `loaded` listed again. A domain the server now refuses keeps
// its reason in the result; a lost link fails the whole rediscovery.
term::Cmd rediscoverCmd(connRef conn, std::vector<std::string> loaded, std::uint64_t seq);
// One domain's variables (with progress posted to the mailbox) and data sets.
term::Cmd discoverDomainCmd(connRef conn, std::string domain);
term::Cmd readValueCmd(connRef conn, mms::ObjectRef ref);
term::Cmd typeSpecCmd(connRef conn, mms::ObjectRef ref);
term::Cmd dsMembersCmd(connRef conn, std::string name);
term::Cmd readDataSetCmd(connRef conn, std::string name);
term::Cmd deleteDataSetCmd(connRef conn, std::string name);
term::Cmd deactivateDSTSCmd(connRef conn, std::string domain, std::string slot);
term::Cmd writeValueCmd(connRef conn, mms::ObjectRef target, mms::DataValue value);
// Obtains a transfer set from the server (else the request's slot), configures it and, when that
// worked, starts it. `ds` is the data set as the user typed it.
term::Cmd activateDSTSCmd(connRef conn, std::string ds, tase2::Client::TransferSetRequest req);
// Lists the data sets of one scope (empty domain: VMD scope), sorted.
term::Cmd listDataSetsCmd(connRef conn, std::string domain);
term::Cmd createDataSetCmd(connRef conn, std::string domain, std::string name,
                           std::vector<mms::ObjectRef> members);

}  // namespace trelvik
