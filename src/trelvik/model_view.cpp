// The screen: connecting and error screens, and the main screen with its header, tree and detail
// panes, reports pane, status line and hint bar; the help box and the forms over it.
#include "trelvik/model.h"

#include <algorithm>

#include "core/strf.h"
#include "term/style.h"
#include "term/text.h"
#include "trelvik/key_bindings.h"
#include "trelvik/styles.h"
#include "trelvik/tls_view.h"

namespace trelvik {

namespace {

// Texts longer than this are cut before they are styled, so a frame never spends its time on
// text that cannot be shown anyway.
constexpr int kMaxLineCells = 1000;

int lineCells(int width) { return width > 0 ? std::min(width, kMaxLineCells) : kMaxLineCells; }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string formatElapsed(std::chrono::seconds s) {
  long long t = std::max<long long>(s.count(), 0);
  const long long h = t / 3600, m = (t % 3600) / 60, sec = t % 60;
  if (h > 0) return core::strf("%lldh%lldm%llds", h, m, sec);
  if (m > 0) return core::strf("%lldm%llds", m, sec);
  return core::strf("%llds", sec);
}

std::string clipToHeight(const std::string& text, int height) {
  if (height <= 0) return text;
  size_t pos = 0;
  for (int i = 0; i < height; ++i) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return text;
    if (i == height - 1) return text.substr(0, pos);
    ++pos;
  }
  return text;
}

std::span<const KeyBinding> keyBindings() {
  static constexpr KeyBinding kLines[] = {
      {"↑/↓ j/k / 🖱scroll", "move selection (auto-reads the value)"},
      {"Enter / → / l / 🖱click", "expand · ← / h collapse"},
      {"e / c", "expand all / collapse all"},
      {"c (link down)", "reconnect now, without waiting"},
      {"g / G", "jump to top / bottom"},
      {"r", "re-read selected value/dataset"},
      {"f", "toggle auto-refresh (1 s) of the selected value"},
      {"w", "write a value (control points)"},
      {"m", "mark/unmark a variable for a new dataset"},
      {"n", "create a dataset from the marked variables"},
      {"x", "delete the selected dataset"},
      {"a / d", "activate / deactivate a DSTransferSet"},
      {"/", "filter the tree (Esc clears, Enter keeps)"},
      {"R", "rediscover the server model"},
      {"L", "message log (last 50 messages)"},
      {"? / Esc", "toggle this help"},
      {"q", "quit"},
  };
  return kLines;
}

std::string helpBox() {
  std::string s = titleStyle.Render(" Key bindings ") + "\n\n";
  for (const auto& [key, desc] : keyBindings()) {
    std::string k(key);
    const int w = term::Width(k);
    if (w < 14) k.append(static_cast<size_t>(14 - w), ' ');
    s += keyStyle.Render(k) + " " + std::string(desc) + "\n";
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return helpBoxStyle.Render(s);
}

std::string messageLogBox(const std::deque<model::logEntry>& log, int maxLines) {
  std::vector<std::string> lines;
  for (const auto& e : log) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(e.t);
    const std::chrono::hh_mm_ss hms{secs - std::chrono::floor<std::chrono::days>(secs)};
    lines.push_back(statusStyle.Render(core::strf("%02lld:%02lld:%02lld", static_cast<long long>(hms.hours().count()),
                                                  static_cast<long long>(hms.minutes().count()),
                                                  static_cast<long long>(hms.seconds().count()))) +
                    " " + displayText(e.text, 200));
  }
  if (lines.empty()) lines.push_back(statusStyle.Render("(no messages yet)"));
  const auto keep = static_cast<std::size_t>(std::max(maxLines, 1));
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return helpBoxStyle.Render(titleStyle.Render(" Messages (UTC) ") + "\n\n" + joinLines(lines));
}

// While the link is down, "c reconnect now" leads the bar and is kept with "? help" and "q quit".
std::string hintBar(int width, bool linkIsDown) {
  static const std::pair<const char*, const char*> kHints[] = {
      {"↑↓", " nav  "},     {"Enter", " expand  "}, {"r", " refresh  "}, {"f", " auto  "},
      {"w", " write  "},    {"m", " mark  "},       {"n", " newDS  "},   {"x", " delDS  "},
      {"a", " actDSTS  "},  {"/", " filter  "},     {"?", " help  "},    {"q", " quit"},
  };
  constexpr std::size_t kKept = 2;  // "? help" and "q quit" always stay
  const std::string lead = linkIsDown ? keyStyle.Render("c") + hintStyle.Render(" reconnect now  ") : std::string();
  std::size_t shown = std::size(kHints) - kKept;
  auto render = [&] {
    std::string s = lead;
    for (std::size_t i = 0; i < std::size(kHints); ++i) {
      if (i < shown || i >= std::size(kHints) - kKept) s += keyStyle.Render(kHints[i].first) + hintStyle.Render(kHints[i].second);
    }
    return s;
  };
  std::string s = render();
  // The least used hints go first, from the right, until the bar fits.
  while (width > 0 && shown > 0 && term::Width(s) > width) {
    --shown;
    s = render();
  }
  return s;
}

int model::bodyHeight() const {
  int h = height - 6;
  if (!activeSlot.empty()) h -= static_cast<int>(reports.size());
  return h;
}

int model::rows() const { return std::max(bodyHeight() - 2, 1); }

std::string model::indicators() const {
  std::vector<std::string> parts;
  const std::string ft = filterText();
  if (filterOn) {
    parts.push_back(filterStyle.Render("/") + filter.View());
  } else if (!ft.empty()) {
    parts.push_back(filterStyle.Render("filter:") + displayText(filter.Value(), 48));
  }
  if (autoRefresh) parts.push_back(okStyle.Render("⟳ auto"));
  if (!marked.empty()) parts.push_back(markStyle.Render(core::strf("✓%zu marked", marked.size())));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "  ";
    out += parts[i];
  }
  return out;
}

detailInputs model::detailView(const treeNode& node) const {
  detailInputs in;
  const std::string key = node.domain + "/" + node.item;
  if (auto it = typeSpecs.find(key); it != typeSpecs.end()) in.type = &it->second;
  if (auto it = typeErrs.find(key); it != typeErrs.end()) in.typeErr = &it->second;
  if (auto it = lastVals.find(key); it != lastVals.end()) in.value = it->second.get();
  if (auto it = lastErrs.find(key); it != lastErrs.end() && it->second) in.err = &*it->second;
  if (node.kind == kindDataSet) {
    const std::string name = node.refText();
    if (auto it = dsMembers.find(name); it != dsMembers.end()) in.members = &it->second;
    if (auto it = lastDS.find(name); it != lastDS.end()) in.memberValues = &it->second;
  }
  return in;
}

std::string model::renderBody() {
  const int n = rows();
  if (selected < topRow) topRow = selected;
  if (selected >= topRow + n) topRow = selected - n + 1;
  if (topRow < 0) topRow = 0;

  const int tw = treePaneWidth(width);
  const int dw = detailPaneWidth(width);

  std::vector<std::string> treeLines;
  treeLines.reserve(static_cast<size_t>(n));
  for (int i = topRow; i < topRow + n && i < static_cast<int>(flat.size()); ++i) {
    const treeNode* node = flat[static_cast<size_t>(i)];
    const bool isMarked = node->kind == kindVariable && marked.contains(node->domain + "/" + node->item);
    treeLines.push_back(renderRow(*node, i == selected, isMarked, tw - 2));
  }
  while (static_cast<int>(treeLines.size()) < n) treeLines.emplace_back();
  const std::string treePane = treePaneStyle.Width(tw).Height(n).Render(joinLines(treeLines));

  std::vector<std::string> details;
  if (!flat.empty()) {
    const treeNode* node = selectedNode();
    static const typeNode noType;
    static const std::vector<mms::ObjectRef> noMembers;
    static const MemberValues noValues;
    const detailInputs in = detailView(*node);
    details = detailLines(node, in.value, in.err, in.type ? *in.type : noType, in.type != nullptr,
                          in.members ? *in.members : noMembers, in.memberValues ? *in.memberValues : noValues,
                          in.typeErr);
    // The root is not a row of its own: its top-level groups show what the association agreed.
    const bool rootLevel = node->kind == kindRoot || (node->parent != nullptr && node->parent->kind == kindRoot);
    if (rootLevel && conn && conn->negotiated) {
      details.emplace_back();
      for (auto& l : initiateLines(*conn->negotiated)) details.push_back(std::move(l));
    }
    if (rootLevel && conn && conn->tls) {
      details.emplace_back();
      for (auto& l : tlsDetailLines(*conn->tls, std::time(nullptr))) details.push_back(std::move(l));
    }
  }
  // Lines wider than the pane are wrapped here rather than by the pane, so that the wrapped
  // lines count against the rows and the pane keeps its height (the status line and the hint
  // bar below stay on the screen). A line far wider than any terminal is cut first.
  const int inner = std::max(dw - 2, 1);
  std::vector<std::string> wrapped;
  for (auto& l : details) {
    if (static_cast<int>(wrapped.size()) > n) break;
    if (l.size() > static_cast<size_t>(kMaxLineCells) * 8) l = term::Truncate(l, kMaxLineCells, "…");
    if (term::Width(l) <= inner) {
      wrapped.push_back(std::move(l));
      continue;
    }
    // Every wrapped piece keeps the line's own indentation (the spaces it starts with).
    const int indent = std::min(static_cast<int>(std::min(l.find_first_not_of(' '), l.size())), inner / 2);
    const std::string pad(static_cast<size_t>(indent), ' ');
    for (auto& part : term::SplitLines(term::Wrap(l.substr(static_cast<size_t>(indent)), inner - indent))) {
      wrapped.push_back(pad + part);
    }
  }
  details = std::move(wrapped);
  if (static_cast<int>(details.size()) > n) {
    details.resize(static_cast<size_t>(n - 1));
    details.push_back(statusStyle.Render("… (truncated)"));
  }
  const std::string detailPane = detailPaneStyle.Width(dw).Height(n).Render(joinLines(details));
  return term::JoinHorizontal({treePane, detailPane});
}

std::string model::renderReports() const {
  const int paneWidth = std::max(width - 4, 30);
  std::string text;
  if (!activeSlot.empty()) {
    // Every line of the pane stays one line whatever the width: the layout counts on it.
    text = labelStyle.Render(term::Truncate(
        core::strf("Active: %s/%s → %s   (received %lld report(s))", displayText(activeDom, 100).c_str(),
                   displayText(activeSlot, 100).c_str(), displayText(activeDS, 100).c_str(), reportTotal),
        paneWidth - 2, "…"));
    // Each report stays on one line: the pane is sized by its line count.
    for (const auto& r : reports) text += "\n" + term::Truncate(r, paneWidth - 2, "…");
  } else {
    text = statusStyle.Render(
        term::Truncate("No active DSTransferSet. Press 'a' on a DSTS slot to start streaming.", paneWidth - 2, "…"));
  }
  return reportsPaneStyle.Width(paneWidth).Render(text);
}

std::string model::overlayModal(const std::string& box) const { return term::Place(width, height, box, 235); }

std::string model::View() {
  if (state == stateConnecting) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - connectT);
    std::string s = titleStyle.Render(" Connecting ") + "\n\n";
    s += core::strf("Connecting to %s:%d …\n\n", displayText(cfg.host, 200).c_str(), cfg.port);
    s += doctor.render(associationDoctor::clock::now()) + "\n\n";
    s += statusStyle.Render(formatElapsed(elapsed) + " elapsed") + "\n\n";
    s += hintStyle.Render("q to cancel");
    return boxStyle.Render(s);
  }
  if (state == stateError) {
    std::string s = errorStyle.Render(" Error ") + "\n\n";
    const diagnosis* d = doctor.failure();
    if (d != nullptr) {
      s += doctor.render(associationDoctor::clock::now()) + "\n\n";
      s += errorStyle.Render(core::strf("Failed at %s: ", stageName(d->stage)));
    }
    s += lastErr ? displayText(lastErr->text(), lineCells(width) * 4) : std::string("(no detail)");
    if (d != nullptr) s += "\n" + hintStyle.Render("Hint: ") + displayText(d->hint, lineCells(width) * 2);
    s += "\n\n" + hintStyle.Render("[r] retry  [q] quit");
    if (width > 8) s = term::Wrap(s, width - 8);  // the box's border and padding take 6 columns
    return boxStyle.Render(s);
  }

  if (width > 0 && height > 0 && (width < kMinWidth || height < kMinHeight)) {
    // No layout fits: a plain notice instead of panes cut to pieces.
    return clipToHeight(term::Truncate("terminal too small", width, "") + "\n" +
                            term::Truncate(core::strf("%dx%d, needs %dx%d", width, height, kMinWidth, kMinHeight), width,
                                           "") +
                            "\n" + keyStyle.Render("q") + hintStyle.Render(" quit"),
                        height);
  }

  std::string header = " iccp@" + displayText(cfg.host, 200) + core::strf(":%d ", cfg.port);
  const std::string secured = conn && conn->tls ? " " + tlsHeaderMark(*conn->tls) : "";
  if (linkDown(link)) {
    // A link that is down is said right after the server's name, where a narrow terminal
    // still shows it; a good one comes last.
    header = titleStyle.Render(header) + secured + " " + linkHeader(*link, std::chrono::system_clock::now()) + " ";
    if (!vendorLabel.empty()) header += titleStyle.Render("· " + vendorLabel + " ") + " ";
    header += indicators();
  } else {
    if (!vendorLabel.empty()) header += "· " + vendorLabel + " ";
    header = titleStyle.Render(header) + secured + " " + indicators();
    if (link) {
      const std::string ind = indicators();
      header += (ind.empty() ? "" : "  ") + linkHeader(*link, std::chrono::system_clock::now());
    }
  }

  const std::string hints = hintBar(width, linkDown(link));

  std::string statusLine = statusStyle.Render(term::Truncate(status, lineCells(width), "…"));

  std::string screen = term::JoinVertical({header, renderBody(), renderReports(), statusLine, hints});
  if (confirm) {
    screen = overlayModal(boxStyle.Render(titleStyle.Render(" Confirm ") + "\n\n" + confirm->question + "\n\n" +
                                          hintStyle.Render("[y] yes  [any other key] no")));
  } else if (showLog) {
    screen = overlayModal(messageLogBox(messageLog, std::max(height - 6, 1)));
  } else if (showHelp) {
    screen = overlayModal(helpBox());
  } else if (state == stateWriteForm && wForm) {
    screen = overlayModal(wForm->view());
  } else if (state == stateDSTSForm && dForm) {
    screen = overlayModal(dForm->view());
  } else if (state == stateDataSetForm && cForm) {
    screen = overlayModal(cForm->view());
  }
  return clipToHeight(screen, height);
}

}  // namespace trelvik
