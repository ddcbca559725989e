// The watch command: starts a DS transfer set, prints its reports, and stops it again before
// the program ends, whether after -count reports, on Ctrl-C or on termination.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/strf.h"
#include "tase2/iccp.h"
#include "trelvik/cli.h"
#include "trelvik/cli_internal.h"
#include "trelvik/cli_json.h"
#include "trelvik/detail.h"
#include "trelvik/forms.h"
#include "trelvik/reports.h"

namespace trelvik::cli {

using json = nlohmann::ordered_json;

namespace {

// Set by SIGINT and SIGTERM while a watch runs; the watch polls it.
volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int) { stopSignal = 1; }

// Installs the handlers for the life of a watch and puts the previous ones back.
class signalGuard {
 public:
  signalGuard() {
    stopSignal = 0;
    prevInt_ = std::signal(SIGINT, onStopSignal);
    prevTerm_ = std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
    // A reader that goes away (| head) must end the watch through the failed write, with the
    // transfer set stopped, not kill the program.
    prevPipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
  }
  ~signalGuard() {
    std::signal(SIGINT, prevInt_ == SIG_ERR ? SIG_DFL : prevInt_);
    std::signal(SIGTERM, prevTerm_ == SIG_ERR ? SIG_DFL : prevTerm_);
#ifdef SIGPIPE
    std::signal(SIGPIPE, prevPipe_ == SIG_ERR ? SIG_DFL : prevPipe_);
#endif
  }
  signalGuard(const signalGuard&) = delete;
  signalGuard& operator=(const signalGuard&) = delete;

 private:
  using handler = void (*)(int);
  handler prevInt_ = SIG_DFL, prevTerm_ = SIG_DFL;
#ifdef SIGPIPE
  handler prevPipe_ = SIG_DFL;
#endif
};

// A watch that has seen neither a report nor an answer for this long asks the server for one.
constexpr auto kProbeAfter = std::chrono::seconds(5);

bool connectionGone(const core::Error& err) {
  return err.is(core::ErrorKind::EndOfInput) || err.is(core::ErrorKind::UnexpectedEnd) ||
         err.is(core::ErrorKind::Closed) || err.is(core::ErrorKind::Refused) || err.is(core::ErrorKind::Timeout);
}

std::optional<std::int64_t> nonNegative(const std::optional<std::string>& text, std::int64_t def) {
  if (!text) return def;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  const auto res = std::from_chars(text->data(), end, v);
  if (text->empty() || res.ec != std::errc() || res.ptr != end || v < 0 || v > 86400 * 366) return std::nullopt;
  return v;
}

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

  signalGuard signals;
  auto s = openSession(cfg, io);
  if (!s) return kExitConnect;
  tase2::Client& client = *s->client;
  if (stopSignal) return kExitOK;

  // Shared with the report callback, which may still be running on the receive thread after
  // it has been replaced.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t seen = 0;
    bool stopping = false;
    bool outputGone = false;
  };
  auto shp = std::make_shared<shared>();
  shared& st = *shp;
  client.OnDSTransferSetReport([shp, io, asJson, limit = *count](const tase2::Report& r, bool) {
    // Formatting happens outside the lock; the line is dropped if the watch ended meanwhile.
    std::string line = reportLine(r, asJson);
    std::lock_guard lock(shp->mu);
    if (shp->stopping || (limit > 0 && shp->seen >= limit)) return;
    if (!writeOut(io, line)) shp->outputGone = true;
    ++shp->seen;
    shp->cv.notify_all();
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

  // A quiet connection is probed now and then by reading the slot itself: any answer, even a
  // refusal, shows the server is still there; a request that fails because the connection is
  // gone ends the watch.
  bool lost = false;
  {
    std::unique_lock lock(st.mu);
    auto lastSign = std::chrono::steady_clock::now();
    std::int64_t seenAtSign = st.seen;
    while (true) {
      if (stopSignal || st.outputGone || (*count > 0 && st.seen >= *count)) break;
      if (!s->endpoint->Connected()) {
        lost = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (st.seen != seenAtSign) {
        seenAtSign = st.seen;
        lastSign = now;
      } else if (now - lastSign >= kProbeAfter) {
        lock.unlock();
        auto probe = client.ReadDataValue(running.Domain, running.Item);
        lock.lock();
        if (!probe && connectionGone(probe.error())) {
          lost = true;
          break;
        }
        lastSign = std::chrono::steady_clock::now();
        continue;
      }
      st.cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    st.stopping = true;
  }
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
