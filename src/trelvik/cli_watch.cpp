// The watch command: starts a DS transfer set, prints its reports, and stops it again before
// the program ends, whether after -count reports, on Ctrl-C or on termination.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "tase2/iccp.h"
#include "trelvik/cli.h"
#include "trelvik/cli_follow.h"
#include "trelvik/cli_internal.h"
#include "trelvik/cli_json.h"
#include "trelvik/detail.h"
#include "trelvik/forms.h"
#include "trelvik/reports.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

std::string reportLine(const tase2::Report& r, bool asJson) {
  const auto now = std::chrono::system_clock::now();
  const std::string received = isoTime(now, true);
  if (asJson) {
    json j;
    j["seq"] = r.SeqNum;
    j["received"] = received;
    j["transferSet"] = r.DataSetName;
    putReportHeader(j, r.Header, now);
    json& vals = j["values"] = json::array();
    for (const auto& v : r.Values) {
      const mms::ObjectRef ref{v.Domain, v.Item};
      if (v.Value) {
        vals.push_back(readJson(ref, &*v.Value, nullptr));
      } else {
        const core::Error e("no value");
        vals.push_back(readJson(ref, nullptr, &e));
      }
    }
    return dumpJson(j) + "\n";
  }
  std::string line = core::strf("#%u %s", r.SeqNum, received.c_str());
  // The header in short, as the report pane shows it.
  reportRecord head;
  head.received = now;
  head.header = r.Header;
  if (const std::string h = reportHeaderText(head); !h.empty()) line += " [" + h + "]";
  for (const auto& v : r.Values) {
    line += "  " + safe(mms::ObjectRef{v.Domain, v.Item}.String()) + "=";
    line += v.Value ? safe(compactText(*v.Value)) : "<nil>";
  }
  return line + "\n";
}

}  // namespace

int runWatch(const iccpConnConfig& cfg, const std::vector<std::string>& args, const Streams& io) {
  auto parsed = parseArgs(args, {{"dsts", true},
                                 {"dataset", true},
                                 {"interval", true},
                                 {"integrity", true},
                                 {"count", true},
                                 {"critical", false},
                                 {"json", false}});
  if (!parsed) return usageError(io, "watch: " + parsed.error().text());
  if (!parsed->positional.empty()) {
    return usageError(io, core::strf("watch: unexpected argument %s", safe(parsed->positional[0]).c_str()));
  }
  const auto dsts = parsed->value("dsts");
  const auto dataset = parsed->value("dataset");
  if (!dsts || !dataset || dataset->empty()) return usageError(io, "watch: -dsts D/SLOT and -dataset D/NAME are needed");
  const mms::ObjectRef slot = parseRef(*dsts);
  if (slot.Domain.empty() || slot.Item.empty()) return usageError(io, "watch: -dsts must name D/SLOT");
  // A quiet link is probed by reading the slot, which must never select a device.
  if (tase2::IsSelectVariable(slot.Item)) {
    return usageError(io, "watch: -dsts names a select variable (reading it selects a device), not a transfer set slot");
  }
  const auto interval = nonNegative(parsed->value("interval"), 5);
  const auto integrity = nonNegative(parsed->value("integrity"), 300);
  const auto count = nonNegative(parsed->value("count"), 0);
  if (!interval) return usageError(io, "watch: -interval must be a whole number of seconds");
  if (!integrity) return usageError(io, "watch: -integrity must be a whole number of seconds");
  if (!count) return usageError(io, "watch: -count must be a whole number");
  const bool asJson = parsed->has("json");

  followSignals signals;
  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  tase2::Client& client = *s->client;
  if (followSignals::stopRequested()) return kExitOK;

  // Shared with the report callback, which may still be running on the receive thread after
  // it has been replaced.
  auto shp = std::make_shared<followState>();
  followState& st = *shp;
  client.OnDSTransferSetReport([shp, io, asJson, limit = *count](const tase2::Report& r, bool) {
    // Formatting happens outside the lock; the line is dropped if the watch ended meanwhile.
    shp->emit(io, reportLine(r, asJson), limit);
  });

  // As the view activates a slot: no buffer time, report by exception, change reports on. The
  // server hands out the transfer set; the slot named is taken only when it hands out none.
  DSTSRequest form;
  form.domain = slot.Domain;
  form.slot = slot.Item;
  form.dataset = *dataset;
  form.interval = static_cast<int>(*interval);
  form.integrity = static_cast<int>(*integrity);
  form.bufferTime = 0;
  form.critical = parsed->has("critical");
  const auto request = transferSetRequest(form);
  auto started = client.ActivateDSTransferSet(request);
  auditActivation(cfg.audit.get(), request, started);
  if (!started) {
    printError(io, "Activate failed", started.error());
    client.OnDSTransferSetReport(nullptr);
    // An answer lost on the way may still have started it.
    if (s->endpoint->Connected()) (void)client.StopDSTransferSet(slot.Domain, slot.Item);
    return kExitFailed;
  }
  if (!started->Fallback.empty()) {
    printError(io, core::strf("%s; using %s", safe(started->Fallback).c_str(), safe(slot.String()).c_str()));
  }
  const mms::ObjectRef running{started->Domain, started->Slot};

  // A quiet connection is probed now and then by reading the slot itself.
  const bool lost = followUntilDone(st, *count, client, *s->endpoint, running);
  client.OnDSTransferSetReport(nullptr);
  if (lost) {
    printError(io, "Connection lost");
    return kExitConnect;
  }
  auto stopped = client.StopDSTransferSet(running.Domain, running.Item);
  auditRecord(cfg.audit.get(), auditAction::transferStop, running.String(), stopped);
  if (!stopped) {
    printError(io, "Deactivate failed", stopped.error());
    return kExitFailed;
  }
  return st.outputGone ? kExitFailed : kExitOK;
}

}  // namespace trelvik::cli
