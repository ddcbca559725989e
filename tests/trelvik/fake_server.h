// A scripted stand-in for the server, and helpers that run the commands the model returns.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "term/msg.h"
#include "trelvik/discover.h"
#include "trelvik/model.h"

namespace trelvik::testing {

// Answers from tables; records every call as one text line ("ReadDataValue D1/Temp_1").
class FakeServer : public ServerOps {
 public:
  // --- script
  peerIdentity identity{"ACME", "Sim", "1.0"};
  std::optional<core::Error> identityErr, vmdVarsErr, vmdDsErr, domainsErr, allErr;
  std::vector<std::string> vmdVars{"VendorName", "ModelName"};
  std::vector<std::string> vmdDatasets;
  std::vector<std::string> domains{"ICC2", "ICC1"};
  // Variables per domain, delivered in pages of pageSize names.
  std::map<std::string, std::vector<std::string>> domainVars;
  std::map<std::string, std::vector<std::string>> domainDatasets;
  size_t pageSize = 2;
  std::optional<core::Error> domainVarsErr;
  // Read answers by "domain/item"; missing entries read as the integer 1.
  std::map<std::string, core::Result<std::optional<mms::DataValue>>> reads;
  std::optional<core::Error> writeErr, createErr, deleteErr, configureErr, startErr, stopErr;
  std::map<std::string, core::Result<std::vector<std::optional<mms::DataValue>>>> dataSetReads;
  std::map<std::string, std::vector<mms::ObjectRef>> members;
  std::optional<core::Error> membersErr;  // every member listing fails with it
  std::optional<core::Error> typeErr;
  // Type descriptions by "domain/item"; missing entries describe an Integer.
  std::map<std::string, std::optional<mms::TypeSpecification>> types;

  // --- what happened
  std::vector<std::string> calls() const;
  std::vector<std::string> takeCalls();
  ReportSink sink;
  int closes = 0;
  mms::DataValue lastWritten;

  core::Result<peerIdentity> DiscoverIdentity() override;
  core::Result<std::vector<std::string>> ListVMDVariables() override;
  core::Result<std::vector<std::string>> ListVMDDatasets() override;
  core::Result<std::vector<std::string>> DiscoverDomains() override;
  core::Result<discoveryResult> DiscoverAll() override;
  core::Status ListDomainVariablesWithCallback(const std::string& domain, const PageCallback& page) override;
  core::Result<std::vector<std::string>> ListDomainDatasets(const std::string& domain) override;
  core::Result<std::optional<mms::DataValue>> ReadDataValue(const std::string& domain, const std::string& item) override;
  core::Status WriteDataValue(const std::string& domain, const std::string& item, const mms::DataValue& value) override;
  core::Result<std::optional<mms::TypeSpecification>> GetVariableType(const std::string& domain,
                                                                      const std::string& item) override;
  core::Status CreateDataSet(const std::string& domain, const std::string& name,
                             const std::vector<mms::ObjectRef>& members) override;
  core::Result<std::vector<std::optional<mms::DataValue>>> ReadDataSet(const std::string& name) override;
  core::Result<std::vector<mms::ObjectRef>> GetDataSetMembers(const std::string& name) override;
  core::Status DeleteDataSet(const std::string& name) override;
  core::Status ConfigureDSTransferSet(const std::string& domain, const std::string& slot, const std::string& dsDomain,
                                      const std::string& dsName, std::int64_t interval, std::int64_t bufferTime,
                                      std::int64_t integrity, bool rbe, bool allChangesReported,
                                      tase2::DSCondition conditions) override;
  core::Status StartDSTransferSet(const std::string& domain, const std::string& slot) override;
  core::Status StopDSTransferSet(const std::string& domain, const std::string& slot) override;
  void OnDSTransferSetReport(ReportSink s) override;
  void Close() override;

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Runs a command as the loop would, batches included, on this thread, and returns the messages
// it produced (empty ones left out). Tick commands are run too: give the model a zero tick.
std::vector<term::Msg> runCmd(const term::Cmd& cmd);

// Runs the command and feeds every message it produced back to the model, repeatedly, until
// no command is left (at most `rounds` rounds).
void settle(model& m, term::Cmd cmd, int rounds = 8);

// Messages of one type among a list.
template <typename T>
std::vector<T> only(const std::vector<term::Msg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (const T* t = m.As<T>()) out.push_back(*t);
  }
  return out;
}

// A model connected to the fake, discovery applied, terminal 100 × 30.
std::unique_ptr<model> connectedModel(std::shared_ptr<FakeServer> fake);

term::KeyMsg key(std::string k);

}  // namespace trelvik::testing
