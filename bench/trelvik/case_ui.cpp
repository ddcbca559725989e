// ui: the application's model holding a tree of N rows; each frame moves the selection by one
// row (the key goes through Update exactly as typed) and draws the whole screen with View. The
// same for a tree of 100 rows: drawing must cost what the visible rows cost, not the model size.
#include <cstdio>
#include <memory>
#include <string>

#include "bench_util.h"
#include "core/strf.h"
#include "term/msg.h"
#include "trelvik/model.h"
#include "trelvik/tree.h"

namespace bench {

namespace {

struct FrameCost {
  size_t rows = 0;
  double usPerFrame = 0;
  size_t lastFrameBytes = 0;
};

FrameCost measure(int rows, double seconds) {
  auto m = trelvik::initialModel(trelvik::iccpConnConfig{});
  m->Update(term::WindowSizeMsg{160, 48});
  auto res = std::make_shared<trelvik::discoveryResult>();
  res->Vendor = "Bench";
  res->Model = "Sim";
  res->Revision = "1";
  res->VmdVariables = {"Bilateral_Table_Count", "TASE2_Version", "Supported_Features"};
  trelvik::domainInfo d;
  d.name = "BENCH_DOMAIN";
  // Indication points, control points and transfer set slots, as a domain lists them.
  const int vars = rows > 20 ? rows - 12 : rows;
  for (int i = 0; i < vars; ++i) {
    if (i % 50 == 7) {
      d.vars.push_back(core::strf("Setpoint_%06d", i));
    } else {
      d.vars.push_back(core::strf("Station%03d_Feeder_MW_%06d", i % 97, i));
    }
  }
  d.vars.push_back("DSTrans1");
  d.vars.push_back("Next_DSTransfer_Set");
  res->Domains.push_back(std::move(d));
  m->Update(trelvik::discoveredMsg{res});
  trelvik::setExpanded(m->root.get(), true);
  m->reflatten();
  FrameCost out;
  out.rows = m->flat.size();
  (void)m->View();

  long frames = 0;
  bool down = true;
  auto t0 = Clock::now();
  double el = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      const int last = static_cast<int>(m->flat.size()) - 1;
      if (m->selected >= last) down = false;
      if (m->selected <= 0) down = true;
      m->Update(term::KeyMsg{down ? "down" : "up"});
      out.lastFrameBytes = m->View().size();
      ++frames;
    }
  } while ((el = secondsSince(t0)) < seconds);
  out.usPerFrame = el * 1e6 / static_cast<double>(frames);
  return out;
}

}  // namespace

int runUI(const Args& args) {
  const int rows = static_cast<int>(args.num("rows", 20000));
  const double seconds = args.num("seconds", 1.5);
  if (rows < 100 || rows > 2000000) {
    std::fprintf(stderr, "trelvik-bench ui: -rows must be 100..2000000\n");
    return 2;
  }
  put("case", "ui");
  put("baseline_mops", cpuBaselineMops(0.3));
  FrameCost big = measure(rows, seconds);
  FrameCost small = measure(100, seconds);
  put("rows", static_cast<double>(big.rows));
  put("us_per_frame", big.usPerFrame);
  put("rows_small", static_cast<double>(small.rows));
  put("us_per_frame_100", small.usPerFrame);
  put("ratio", big.usPerFrame / small.usPerFrame);
  put("frame_octets", static_cast<double>(big.lastFrameBytes));
  put("max_rss_kb", static_cast<double>(maxRssKb()));
  return 0;
}

}  // namespace bench
