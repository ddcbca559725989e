// reports: a DS transfer set streaming as fast as the connection takes its reports, each of N
// structures (FloatingPoint, time tag, one-octet flags) plus the header entries. The client
// decodes every report, strips the header, and hands it through the application's pump into the
// loop's mailbox; a consumer in the loop's place takes the reports and draws each one's line of
// the reports pane. Baselines in the same run: the decode step alone on the same octets, and the same
// octets through a loopback socket to a reader that only drains them.
#include <atomic>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "iso/association.h"
#include "mms/codec.h"
#include "sim/model.h"
#include "sim/simulator.h"
#include "trelvik/discover.h"
#include "trelvik/inbox.h"
#include "trelvik/reports.h"

namespace bench {

namespace {

// CPU time of the calling thread (or of the whole process), in microseconds.
long cpuMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// The report the simulator sends for this data set, built from the model's current values the
// way its report engine builds it: four header entries, then the members.
mms::MMSPDU sampleReport(sim::Model& model, const std::string& dom, const std::vector<mms::ObjectRef>& members) {
  mms::InformationReport r;
  auto& spec = r.VariableAccessSpecification.emplace();
  auto add = [&](const std::string& d, const std::string& item, mms::DataValue v) {
    spec.ListOfVariable.push_back(mms::VariableSpec{mms::ObjectRef{d, item}, d, {}});
    mms::AccessResult res;
    res.Success = std::move(v);
    r.ListOfAccessResult.push_back(std::move(res));
  };
  add(dom, "Transfer_Set_Name",
      sim::build::Struct({{"Scope", mms::NewUnsignedValue(1)},
                          {"DomainName", mms::NewVisibleStringValue(dom)},
                          {"Name", mms::NewVisibleStringValue("DSTrans1")}}));
  add(dom, "Transfer_Set_Time_Stamp", mms::NewIntegerValue(1700000000));
  add(dom, "DSConditions_Detected", sim::build::BitsValue(0x80, 3));
  add(dom, "Event_Code_Detected", mms::NewIntegerValue(0));
  for (const auto& m : members) {
    auto ref = model.Find(m);
    auto v = ref ? model.Value(*ref) : std::nullopt;
    add(m.Domain, m.Item, v ? *v : mms::NewIntegerValue(0));
  }
  mms::UnconfirmedPDU u;
  u.Service.emplace().InformationReport = std::move(r);
  return u;
}

}  // namespace

int runReports(const Args& args) {
  const double seconds = args.num("seconds", 3);
  const int n = static_cast<int>(args.num("values", 100));
  if (n < 1 || n > 9000) {
    std::fprintf(stderr, "trelvik-bench reports: -values must be 1..9000\n");
    return 2;
  }
  put("case", "reports");
  put("values_per_report", n);
  put("seconds", seconds);
  put("baseline_mops", cpuBaselineMops(0.3));

  sim::Options opts;
  opts.domains = 1;
  opts.pointsPerDomain = std::max(44, 11 * n + 11);
  opts.transferSetsPerDomain = 1;
  opts.reportIntervalMs = 0;  // back to back
  opts.logLevel = 0;
  sim::Simulator server(opts);
  auto port = server.Start();
  if (!port) die("simulator", port.error());
  const std::string dom = server.GetModel().DomainNames().at(0);
  auto names = server.GetModel().PointNames(0, sim::Shape::RealQTimeTag);
  std::vector<mms::ObjectRef> members;
  for (int i = 0; i < n; ++i) members.push_back(mms::ObjectRef{dom, names.at(static_cast<size_t>(i))});

  // The octets of one report, on the wire and as the decoder sees them.
  auto pdu = mms::EncodeMMSPDU(sampleReport(server.GetModel(), dom, members));
  if (!pdu) die("encoding the sample report", pdu.error());
  const core::Bytes tsdu = iso::encodeSPDU(*pdu);
  const core::Bytes wire = frameTSDU(tsdu, 65531);
  put("report_octets", static_cast<double>(wire.size()));

  // Decode step alone: unwrap session and presentation, decode the MMS PDU, into the previous
  // PDU's storage as the client's receive thread does.
  {
    mms::MMSPDU pdu;
    long decoded = 0;
    auto t0 = Clock::now();
    double el = 0;
    do {
      for (int i = 0; i < 16; ++i) {
        auto inner = iso::unwrapDataTSDU(tsdu);
        if (!inner) die("unwrapping the sample report", inner.error());
        if (auto d = mms::DecodeMMSPDU(*inner, pdu); !d) die("decoding the sample report", d.error());
        ++decoded;
      }
    } while ((el = secondsSince(t0)) < std::min(seconds, 2.0));
    put("decode_values_per_s", static_cast<double>(decoded) * n / el);
    put("decode_reports_per_s", static_cast<double>(decoded) / el);
  }

  // End to end through the client, the pump and the mailbox, to the reports pane's line.
  std::atomic<long> reports{0}, values{0}, formattedBytes{0};
  std::atomic<long> gaps{0};
  // The CPU time each of the two client threads had used by its last report, read at the start
  // and the end of the window: figures per report that a busy machine inflates far less than
  // the rate.
  std::atomic<long> receiveCpu{0}, loopCpu{0};
  auto box = std::make_shared<trelvik::inbox>();
  std::jthread loop([&](std::stop_token stop) {
    std::uint32_t lastSeq = 0;
    for (;;) {
      auto msgs = box->take(256, stop);
      if (msgs.empty()) return;
      for (const auto& m : msgs) {
        const auto* r = m.As<trelvik::dstsReportMsg>();
        if (r == nullptr || !r->report) continue;
        formattedBytes.fetch_add(static_cast<long>(trelvik::reportLine(*r->report, 156).size()),
                                 std::memory_order_relaxed);
        if (lastSeq != 0 && r->report->seqNum != lastSeq + 1) gaps.fetch_add(1);
        lastSeq = r->report->seqNum;
        values.fetch_add(static_cast<long>(r->report->members.size()), std::memory_order_relaxed);
        reports.fetch_add(1, std::memory_order_relaxed);
      }
      loopCpu.store(cpuMicros(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
    }
  });
  auto session = connectTo(*port);
  auto& cl = *session->client;
  // The hand-over the application installs (reportHandOver into reportPump), timed on its thread.
  // The thread's clock is a system call; read on every 8th report, its cost stays out of the
  // figures while the window still ends within a few reports of where it is read.
  cl.OnDSTransferSetReport([&receiveCpu, handOver = trelvik::reportHandOver(trelvik::reportPump(box)),
                            count = 0u](tase2::Report& r, bool ok) mutable {
    handOver(r, ok);
    if (++count % 8 == 0) receiveCpu.store(cpuMicros(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  });
  if (auto st = cl.CreateDataSet(dom, "BenchReports", members); !st) die("CreateDataSet", st.error());
  if (auto st = cl.ConfigureDSTransferSet(dom, "DSTrans1", dom, "BenchReports", 1, 0, 0, false, false,
                                          tase2::DSCondition(tase2::DSCondition::Interval));
      !st) {
    die("ConfigureDSTransferSet", st.error());
  }
  if (auto st = cl.StartDSTransferSet(dom, "DSTrans1"); !st) die("StartDSTransferSet", st.error());
  // Warm up until reports flow, then measure.
  auto w0 = Clock::now();
  while (reports.load() < 10 && secondsSince(w0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (reports.load() == 0) {
    put("error", "no report arrived within 10 s");
    return 1;
  }
  const long r0 = reports.load(), v0 = values.load();
  const long rx0 = receiveCpu.load(), lp0 = loopCpu.load(), cpu0 = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double el = secondsSince(t0);
  const long dr = reports.load() - r0, dv = values.load() - v0;
  const long rx1 = receiveCpu.load(), lp1 = loopCpu.load(), cpu1 = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  (void)cl.StopDSTransferSet(dom, "DSTrans1");
  box->close();  // a report waiting for room is let go
  cl.OnDSTransferSetReport(nullptr);
  session.reset();
  loop.request_stop();
  loop.join();
  server.Stop();

  const double reportsPerS = static_cast<double>(dr) / el;
  const double clientMB = reportsPerS * static_cast<double>(wire.size()) / 1e6;
  put("reports_per_s", reportsPerS);
  put("values_per_s", static_cast<double>(dv) / el);
  put("client_mb_per_s", clientMB);
  put("sequence_gaps", static_cast<double>(gaps.load()));
  if (dr > 0) {
    const auto perReport = [&](long us) { return static_cast<double>(us) / static_cast<double>(dr); };
    put("cpu_us_per_report", perReport(cpu1 - cpu0));
    put("receive_cpu_us_per_report", perReport(rx1 - rx0));
    put("loop_cpu_us_per_report", perReport(lp1 - lp0));
  }

  const double raw = rawDrainMBPerSecond(wire, std::min(seconds, 2.0));
  put("raw_mb_per_s", raw);
  put("ratio_to_raw", raw > 0 ? clientMB / raw : 0);
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
