// Information reports: numbering, header stripping and delivery to the report callback.
#include <mutex>
#include <string_view>
#include <utility>

#include "core/short_copy.h"
#include "core/strf.h"
#include "tase2/client.h"
#include "tase2/logging.h"

namespace tase2 {

void Client::OnDSTransferSetReport(DSTReportCallback callback) {
  auto held = callback ? std::make_shared<const DSTReportCallback>(std::move(callback)) : nullptr;
  std::unique_lock lock(mu_);
  dstReportCallback_ = std::move(held);
}

std::uint32_t Client::ReportCount() const {
  std::shared_lock lock(mu_);
  return reportSeqNum_;
}

void Client::handleInformationReport(mms::InformationReport* report) {
  if (report == nullptr || !report->VariableAccessSpecification) {
    logDebugf("[CLIENT] handleInformationReport: nil or no VariableAccessSpecification");
    return;
  }

  Report& out = rxReport_;
  out.DataSetName.clear();
  {
    std::unique_lock lock(mu_);
    out.SeqNum = ++reportSeqNum_;
  }

  const auto& vars = report->VariableAccessSpecification->ListOfVariable;
  auto& results = report->ListOfAccessResult;
  out.Values.reserve(vars.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const mms::VariableSpec& spec = vars[i];
    mms::DataValue* value = nullptr;
    if (i < results.size() && !results[i].Failure && results[i].Success) value = &*results[i].Success;

    const std::string_view item = spec.Name.Item;  // compared by length first
    if (item == "Transfer_Set_Name") {
      if (value != nullptr) {
        const mms::DataValue* name = dstsFieldByNameOrIndex(value, "Name", 2);
        if (name != nullptr && !name->VisibleStringVal.empty()) {
          out.DataSetName = name->VisibleStringVal;
        } else if (!value->VisibleStringVal.empty()) {
          out.DataSetName = value->VisibleStringVal;
        }
      }
      continue;
    }
    if (item == "Event_Code_Detected" || item == "DSConditions_Detected" || item == "Transfer_Set_Time_Stamp") {
      continue;
    }
    // Assignments into the entries of the previous report reuse their storage.
    if (n == out.Values.size()) out.Values.emplace_back();
    ReportValue& rv = out.Values[n++];
    // A stream repeats its names report after report: the entry that held this name in the
    // last report usually has its length, and takes it in place.
    core::AssignText(rv.Domain, spec.Domain);
    core::AssignText(rv.Item, item);
    if (value == nullptr) {
      rv.Value.reset();
    } else {
      // Taken, not copied: the PDU gets the value held before, whose storage the next
      // report is decoded into.
      if (!rv.Value) rv.Value.emplace();
      swap(*rv.Value, *value);
    }
  }
  out.Values.erase(out.Values.begin() + static_cast<std::ptrdiff_t>(n), out.Values.end());

  logDebugf("[CLIENT] Received InformationReport seq=%u values=%zu", out.SeqNum, out.Values.size());
  if (GetLogLevel() >= core::kLogDebug) {
    for (std::size_t k = 0; k < out.Values.size() && k < 5; ++k) {
      const ReportValue& v = out.Values[k];
      const std::string text = v.Value ? core::sanitize(v.Value->String()) : std::string("<nil>");
      logDebugf("[CLIENT]   Report value [%zu] %s/%s = %s", k, core::sanitize(v.Domain).c_str(),
                core::sanitize(v.Item).c_str(), text.c_str());
    }
    if (out.Values.size() > 5) logDebugf("[CLIENT]   ... and %zu more values", out.Values.size() - 5);
  }

  std::shared_ptr<const DSTReportCallback> callback;
  {
    std::shared_lock lock(mu_);
    callback = dstReportCallback_;
  }
  if (callback) (*callback)(out, true);
}

}  // namespace tase2
