// Client: the TASE.2 client over one Endpoint. Identity, paged discovery, reads and writes of
// single variables, type descriptions, data sets, DS transfer sets and the handling of the
// information reports a started transfer set sends. Every operation blocks the calling thread
// until the server has answered (or the MMS client gives up); several threads may call at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "mms/mms_client.h"
#include "mms/mms_types.h"
#include "tase2/dataset.h"
#include "tase2/endpoint.h"
#include "tase2/messages.h"
#include "tase2/types.h"

namespace tase2 {

// ---- Classification of a domain's variable names -----------------------------------------

enum VariableClass : int {
  ClassIndication = 0,       // an ordinary data point
  ClassControl = 1,          // "Command_", "Setpoint_" or "Parameter_" prefix
  ClassTransferSet = 2,      // "DSTrans" prefix: a DS transfer set slot
  ClassNextTransferSet = 3,  // exactly "Next_DSTransfer_Set"
  ClassSystem = 4,           // one of the transfer report header names
  ClassDotted = 5,           // contains "."
};

// The TASE.2 transfer report names and Transfer_Report_ACK (exact, case-sensitive).
bool IsSystemVariable(std::string_view name);
VariableClass ClassifyVariable(std::string_view name);

struct ClassifiedVariables {
  std::vector<std::string> Indications;
  std::vector<std::string> Controls;
  std::vector<std::string> TransferSets;
  bool HasNextTransferSet = false;
};
// Sorts names into indication points, control points and transfer set slots, in input order;
// header and dotted names are dropped.
ClassifiedVariables ClassifyDomainVariables(const std::vector<std::string>& names);

// ---- Discovery results ----------------------------------------------------------------------

struct PeerIdentity {
  std::string Vendor, Model, Revision;
};

struct DomainInfo {
  std::string Name;
  std::vector<std::string> Vars;
  std::vector<std::string> Datasets;
  // Why the domain's variables, or its data sets, could not be listed; that list stays empty.
  std::optional<core::Error> VarsErr, DatasetsErr;
};

struct DiscoveryResult {
  std::string Vendor, Model, Revision;
  std::vector<std::string> VmdVariables;
  std::vector<std::string> VmdDatasets;
  std::vector<DomainInfo> Domains;  // in the server's order
  // Listings the server refused; their lists stay empty.
  std::optional<core::Error> VmdVariablesErr, VmdDatasetsErr, DomainsErr;
};

// A failure that says the connection is gone (or was never there), not that the server refused
// one request: it ends a discovery instead of being kept as that listing's error.
bool ConnectionLost(const core::Error& err);

// Receives the names of one page (server order) and the page number (1 first); returns true
// for the next page, false to stop (not an error).
using PageCallback = std::function<bool(const std::vector<std::string>& names, int page)>;

// GetNameList object classes and scopes.
inline constexpr int kObjectClassNamedVariable = 0;
inline constexpr int kObjectClassNamedVariableList = 2;
inline constexpr int kObjectClassDomain = 9;
inline constexpr int kScopeVMD = 0;
inline constexpr int kScopeDomain = 1;

// A listing that passes this many names is broken off with an error of kind Limit: a server
// that keeps paging cannot exhaust memory.
inline constexpr std::size_t kMaxNamesPerListing = 10'000'000;

// ---- Information reports --------------------------------------------------------------------

struct ReportValue {
  std::string Domain;  // empty for VMD scope
  std::string Item;
  std::optional<mms::DataValue> Value;
};

// A server's time stamp of a report: seconds since 1970 (GMTBasedS, or an MMS UTC time), or,
// from a binary time without a date, seconds since midnight UTC.
struct ReportTime {
  std::int64_t Seconds = 0;
  std::uint32_t Millis = 0;
  bool TimeOfDay = false;
  friend bool operator==(const ReportTime&, const ReportTime&) = default;
};

// The header entries of a report. Each is absent when the report has no such entry, or one of
// a form we do not read.
struct ReportHeader {
  std::string TransferSetDomain;  // of "Transfer_Set_Name"; else the domain of that entry
  std::optional<ReportTime> TimeStamp;     // "Transfer_Set_Time_Stamp"
  std::optional<DSCondition> Conditions;   // "DSConditions_Detected"
  std::optional<std::int64_t> EventCode;   // "Event_Code_Detected"
  friend bool operator==(const ReportHeader&, const ReportHeader&) = default;
};

struct Report {
  std::uint32_t SeqNum = 0;  // this client's running number, 1 for the first report
  std::string DataSetName;   // the transfer set's name from "Transfer_Set_Name"; empty when none
  ReportHeader Header;
  std::vector<ReportValue> Values;
};

// Reads the header entries out of a report's names and values, by their names; the first of
// each counts. `name` is the transfer set's name (Report::DataSetName).
void DecodeReportHeader(std::span<const mms::VariableSpec> vars, std::span<const mms::AccessResult> results,
                        std::string& name, ReportHeader& header);

// Whether a report entry is one of the header entries (never shown as a value).
bool IsReportHeaderEntry(std::string_view item);

// Called on the MMS receive thread with every report (the flag is always set). The next PDU
// is read only after it returns: a callback that hands the report on and waits until it is
// taken is what keeps a flood of reports from queueing without bound. The report is valid
// during the call only (it is refilled in place for the next one): copy what you keep, or
// take the values by swapping them with values of your own, best of the same shape, whose
// storage the next report is then decoded into.
using DSTReportCallback = std::function<void(Report& report, bool ok)>;

// ---- Client ---------------------------------------------------------------------------------

class Client {
 public:
  // Creates the MMS client over the endpoint (its receive thread starts now, before the
  // endpoint connects), an empty TransferSetStore, and installs the report handling. Registers
  // the endpoint's connected callback so the receive loop resumes as soon as Connect succeeds.
  // The endpoint is not owned and must outlive the client.
  Client(Endpoint& endpoint, std::chrono::milliseconds responseTimeout = mms::MMSClient::kDefaultResponseTimeout);
  static std::unique_ptr<Client> NewClient(
      Endpoint& endpoint, std::chrono::milliseconds responseTimeout = mms::MMSClient::kDefaultResponseTimeout);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the MMS client (every waiting request fails at once), disconnects the endpoint and
  // waits for the receive thread. Final; safe to repeat.
  void Close();

  // How long Release may take in all before it gives up and aborts.
  static constexpr std::chrono::milliseconds kReleaseBound{2000};
  // What Release did.
  struct ReleaseResult {
    int transferSetsStopped = 0;
    bool released = false;  // the server agreed to the release; false: the session was aborted
  };
  // Ends the session in order, within `bound` in all: stops every transfer set this client
  // started (Status false, in the order they were started), disables the information messages
  // it enabled, sends the acknowledgements of
  // critical reports still owed (within half of what is left), concludes the MMS environment,
  // then releases the association (FINISH with A-RELEASE-RQ, DISCONNECT with A-RELEASE-RE
  // awaited) and closes the transport. A step that fails or runs out of time ends the session
  // with a bare DR instead (an answer to the Conclude that is an error or a reject still lets
  // the release be tried). Each outcome is logged at level info. Then closes the client, as
  // Close does. Without an open association (never opened, or lost) it only closes.
  ReleaseResult Release(std::chrono::milliseconds bound = kReleaseBound);

  // Identity: the VMD variables VendorName, ModelName and Revision.
  core::Result<PeerIdentity> ReadPeerIdentity();
  // The identity variables, or when they are missing or fail, the answer to MMS Identify. Fails
  // only when both fail (with the variables' error).
  core::Result<PeerIdentity> DiscoverIdentity();

  // The whole model. Each listing the server refuses keeps its error in the result (the identity
  // is optional too), and the others are still asked for; only a lost connection
  // (ConnectionLost) fails the discovery.
  core::Result<DiscoveryResult> DiscoverAll();
  core::Result<std::vector<std::string>> ListDomains();
  core::Result<std::vector<std::string>> DiscoverDomains() { return ListDomains(); }
  core::Result<std::vector<std::string>> ListVMDVariables();
  core::Result<std::vector<std::string>> ListVMDDatasets();
  core::Result<std::vector<std::string>> ListDomainVariables(const std::string& domain);
  core::Status ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& callback);
  core::Result<std::vector<std::string>> ListDomainDatasets(const std::string& domain);

  // One variable. A result that carries neither a value nor a failure gives no value and no
  // error.
  core::Result<std::optional<mms::DataValue>> ReadDataValue(const std::string& domain, const std::string& item);
  core::Status WriteDataValue(const std::string& domain, const std::string& item, const mms::DataValue& value);
  // The type description as the server sent it (absent when the answer carried none).
  core::Result<std::optional<mms::TypeSpecification>> GetVariableType(const std::string& domain,
                                                                      const std::string& item);

  // Data sets, named "domain/name" or by the bare name (VMD scope; domain "" or "VCC").
  core::Status CreateDataSet(const std::string& domain, const std::string& name,
                             const std::vector<mms::ObjectRef>& members);
  core::Result<std::vector<std::optional<mms::DataValue>>> ReadDataSet(const std::string& listName);
  core::Result<std::vector<mms::ObjectRef>> GetDataSetMembers(const std::string& listName);
  core::Status DeleteDataSet(const std::string& listName);

  // ---- The life cycle of a DS transfer set ----

  // What the user asks for when activating a transfer set.
  struct TransferSetRequest {
    std::string Domain;  // the transfer set's domain
    std::string Slot;    // the user's choice: used only when the server hands out none
    std::string DSDomain, DSName;
    std::int64_t Interval = 0, BufferTime = 0, IntegrityPeriod = 0;
    bool RBE = false, AllChangesReported = false;
    bool Critical = false;  // each report is acknowledged (Transfer_Report_ACK)
    DSCondition Conditions;
    friend bool operator==(const TransferSetRequest&, const TransferSetRequest&) = default;
  };
  // What an activation did.
  struct Activation {
    std::string Domain, Slot;  // the transfer set that now runs
    bool Assigned = false;     // the server handed it out (Next_DSTransfer_Set)
    std::string Fallback;      // not assigned: why the user's slot was taken instead
    bool WholeWrite = false;   // configured with one write of the whole structure
  };
  // Obtains a transfer set by reading Next_DSTransfer_Set in the domain (the server names the
  // one it assigns; reading it makes the server allocate, so only an activation reads it).
  core::Result<TransferSetName> NextDSTransferSet(const std::string& domain);
  // The whole life cycle's start: obtains the transfer set (NextDSTransferSet; when the server
  // has none or refuses, the request's slot, and Activation::Fallback says why), configures it
  // with one write of the whole structure shaped after the slot's type, keeping what it does not
  // set as read (refused: the component writes of ConfigureDSTransferSet, in the same order,
  // then Critical when asked for), then starts it (Status true).
  core::Result<Activation> ActivateDSTransferSet(const TransferSetRequest& req);

  // DS transfer sets: nine attribute writes in order, stopping at the first refused one.
  core::Status ConfigureDSTransferSet(const std::string& domain, const std::string& slot, const std::string& dsDomain,
                                      const std::string& dsName, std::int64_t interval, std::int64_t bufferTime,
                                      std::int64_t integrityPeriod, bool rbe, bool allChangesReported,
                                      DSCondition conditions);
  core::Status StartDSTransferSet(const std::string& domain, const std::string& slot);
  core::Status StopDSTransferSet(const std::string& domain, const std::string& slot);

  // ---- Surviving a lost link ----

  // Called once per lost link, after every waiting request has been ended with the loss
  // (any thread; see Endpoint::SetLostCallback).
  void OnLinkLost(std::function<void(const core::Error&)> handler);
  // Called after every PDU received, on the receive thread.
  void OnActivity(std::function<void()> handler);

  // A transfer set this client configured and started (and has not stopped), with the
  // parameters it was configured with.
  struct ActiveTransferSet {
    std::string Domain, Slot, DSDomain, DSName;
    std::int64_t Interval = 0, BufferTime = 0, IntegrityPeriod = 0;
    bool RBE = false, AllChangesReported = false;
    DSCondition Conditions;
    bool Critical = false;
    // Started by ActivateDSTransferSet: a restore goes through the same life cycle (the slot
    // may then change); else by ConfigureDSTransferSet and StartDSTransferSet, which a restore
    // repeats on the same slot.
    bool Activated = false;
    // Reports matched to it (by domain and name) since it started.
    std::uint64_t Reports = 0;
    friend bool operator==(const ActiveTransferSet&, const ActiveTransferSet&) = default;
  };
  std::vector<ActiveTransferSet> ActiveTransferSets() const;

  // Defines again every data set this client created and has not deleted. A server that
  // still holds one is fine when its members are the same; other members are an error
  // ("data set %s exists on the server with other members").
  core::Status RestoreDataSets();
  // Configures and starts again every active transfer set, with the same writes in the same
  // order as the first time.
  core::Status RestoreTransferSets();

  // Replaces the report callback; an empty one stops delivery. Any thread, any time.
  void OnDSTransferSetReport(DSTReportCallback callback);
  // Numbers, decodes and delivers one report (runs on the MMS receive thread).
  // The values are taken from the report (swapped with those of the report before).
  void handleInformationReport(mms::InformationReport* report);
  // Reports numbered so far.
  std::uint32_t ReportCount() const;

  // ---- Information messages ----

  // Replaces the message callback; an empty one stops delivery (messages are then only logged).
  // Any thread, any time. Reports that are information messages (IsInfoMessageReport) go here,
  // never to the report callback.
  void OnInfoMessage(InfoMessageCallback callback);
  // Switches the information messages of IM_Transfer_Set in `domain` ("" or "VCC": the VMD's)
  // on or off, shaped after its type description (a Boolean; a structure gets its Status
  // component set, the rest kept as read, and when that write is refused, IM_Transfer_Set.Status
  // alone). A type description refused or missing: the Boolean. Release disables those still
  // enabled.
  core::Status EnableInfoMessages(const std::string& domain);
  core::Status DisableInfoMessages(const std::string& domain);
  // The scope that holds IM_Transfer_Set: the VMD ("") when it lists one, else the first domain
  // that does, in the server's order (a domain whose listing is refused is passed over).
  core::Result<std::string> FindIMTransferSet();
  // The scopes this client enabled and has not disabled, in order.
  std::vector<std::string> InfoMessageScopes() const;

  // Acknowledgements of reports of critical transfer sets: at most this many wait to be sent
  // (one more is dropped, and logged); a client-owned thread sends them, never the receive
  // thread, which must read their answers.
  static constexpr std::size_t kMaxPendingAcks = 1024;
  struct AckCounts {
    std::uint64_t sent = 0, failed = 0, dropped = 0;
  };
  AckCounts Acks() const;

  // The paged listing behind every listing above. With a callback each page goes to it and the
  // result is empty.
  core::Result<std::vector<std::string>> listAll(int objectClass, int objectScope, const std::string& domain,
                                                 const PageCallback* callback);

  // Bound on the names one listing may collect (kMaxNamesPerListing by default).
  void SetMaxNamesPerListing(std::size_t n) { maxNamesPerListing_.store(n); }

  Endpoint& GetEndpoint() { return endpoint_; }
  mms::MMSClient& MMS() { return *mms_; }
  TransferSetStore& TransferSets() { return *transferSets_; }

 private:
  struct Waker {
    std::mutex mu;
    mms::MMSClient* client = nullptr;
    std::function<void(const core::Error&)> onLost;
    std::function<void()> onActivity;
  };
  // One acknowledgement due: the report's name and time stamp, as they came.
  struct pendingAck {
    std::string domain;
    mms::DataValue name, stamp;
  };
  void queueAck(const std::string& domain, const mms::DataValue& name, const mms::DataValue& stamp);
  void ackLoop(std::stop_token st);
  // Waits until every queued acknowledgement was sent, or `deadline`.
  void drainAcks(std::chrono::steady_clock::time_point deadline);
  void stopAcks();
  // Writes the whole slot in one go, shaped after its type; false when the server has no use
  // for that (no type, no value, or the write refused).
  core::Result<bool> configureWhole(const std::string& domain, const std::string& slot, const TransferSetRequest& req);
  core::Status configureComponents(const std::string& domain, const std::string& slot, const TransferSetRequest& req);
  core::Status switchInfoMessages(const std::string& domain, bool enable);
  // Reads and delivers a report that is an information message (receive thread).
  void handleInfoMessage(std::span<const mms::VariableSpec> vars, std::span<const mms::AccessResult> results);
  // Matches a report to its active transfer set: counts it there; true when that set is critical.
  bool countReport(const std::string& domain, const std::string& name);

  mutable std::mutex ackMu_;  // guards acks_, ackBusy_, ackCounts_ and ackThread_'s start
  std::condition_variable_any ackCv_;
  std::deque<pendingAck> acks_;
  bool ackBusy_ = false;
  bool acksClosed_ = false;  // the session ended: nothing more is queued
  AckCounts ackCounts_;
  std::jthread ackThread_;

  mutable std::mutex activeMu_;  // guards configured_, active_ and infoScopes_
  std::vector<ActiveTransferSet> configured_;  // configured, not (yet) started
  std::vector<ActiveTransferSet> active_;      // started, in the order they were started
  std::vector<std::string> infoScopes_;        // information messages enabled, in order

  Endpoint& endpoint_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::unique_ptr<TransferSetStore> transferSets_;
  mutable std::shared_mutex mu_;  // guards dstReportCallback_, infoCallback_ and reportSeqNum_
  std::shared_ptr<const DSTReportCallback> dstReportCallback_;  // shared, not copied per report
  std::shared_ptr<const InfoMessageCallback> infoCallback_;
  std::uint32_t reportSeqNum_ = 0;
  // The report handed to the callback, kept from one report to the next so that its lists and
  // values are refilled in place (receive thread only).
  Report rxReport_;
  std::atomic<std::size_t> maxNamesPerListing_{kMaxNamesPerListing};
  std::unique_ptr<mms::MMSClient> mms_;  // last: its thread calls back into the fields above
};

}  // namespace tase2
