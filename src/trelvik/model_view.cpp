// The screen: connecting and error screens, and the main screen with its header, tree and detail
// panes, reports pane, status line and hint bar; the help box and the forms over it.
#include "trelvik/model.h"

#include <algorithm>

#include "core/strf.h"
#include "term/style.h"
#include "term/text.h"
#include "trelvik/key_bindings.h"
#include "trelvik/styles.h"
#include "trelvik/text.h"
#include "trelvik/tls_view.h"

namespace trelvik {

namespace {

// Texts longer than this are cut before they are styled, so a frame never spends its time on
// text that cannot be shown anyway.
constexpr int kMaxLineCells = 1000;

int lineCells(int width) { return width > 0 ? std::min(width, kMaxLineCells) : kMaxLineCells; }

// The padding a pane's width includes, left and right together.
int paddingCells(const term::Style& pane) { return pane.GetHorizontalFrameSize() - pane.GetHorizontalBorderSize(); }

// The connecting and error screens: sections in a box, wrapped to the terminal (the box's
// border and padding take 6 columns), a blank line between them. Where that is taller than the
// terminal the blank lines go, so that the last section, the keys, stays on the screen.
std::string boxedSections(const std::vector<std::string>& parts, int width, int height) {
  auto layout = [&](const char* between) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? between : "") + parts[i];
    return width > 8 ? term::Wrap(s, width - 8) : s;
  };
  std::string s = layout("\n\n");
  const int room = height - boxStyle.GetVerticalFrameSize();
  if (height > 0 && static_cast<int>(term::SplitLines(s).size()) > room) s = layout("\n");
  return boxStyle.Render(s);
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

std::string helpBox(int width, int height, int* top) {
  // The key column is as wide as its widest entry, up to 24 cells.
  int keyCells = 0;
  for (const auto& b : keyBindings()) keyCells = std::max(keyCells, term::Width(b.keys));
  keyCells = std::min(keyCells, 24);
  const int frameW = helpBoxStyle.GetHorizontalFrameSize();
  const int textCells = width > 0 ? std::max(width - frameW, 20) : 1000;
  std::vector<std::string> rows;
  for (const auto& b : keyBindings()) {
    std::string k = term::Truncate(std::string(b.keys), keyCells, "…");
    const int w = term::Width(k);
    if (w < keyCells) k.append(static_cast<size_t>(keyCells - w), ' ');
    rows.push_back(keyStyle.Render(k) + " " +
                   term::Truncate(std::string(b.action), std::max(textCells - keyCells - 1, 4), "…"));
  }
  // Title and blank line above the rows; when they do not all fit, a scroll line below them.
  const int total = static_cast<int>(rows.size());
  const int fit = height > 0 ? height - helpBoxStyle.GetVerticalFrameSize() - 2 : total;
  int first = 0, shown = total;
  std::string footer;
  if (fit < total) {
    shown = std::max(fit - 1, 1);
    first = std::clamp(top != nullptr ? *top : 0, 0, total - shown);
    footer = "\n" + hintStyle.Render(core::strf("↑↓ scroll  %d-%d of %d", first + 1, first + shown, total));
  }
  if (top != nullptr) *top = first;
  const std::vector<std::string> window(rows.begin() + first, rows.begin() + first + shown);
  return helpBoxStyle.Render(titleStyle.Render(" Key bindings ") + "\n\n" + joinLines(window) + footer);
}

std::string messageLogBox(const std::deque<model::logEntry>& log, int maxLines) {
  std::vector<std::string> lines;
  for (const auto& e : log) lines.push_back(statusStyle.Render(utcClock(e.t)) + " " + displayText(e.text, 200));
  if (lines.empty()) lines.push_back(statusStyle.Render("(no messages yet)"));
  const auto keep = static_cast<std::size_t>(std::max(maxLines, 1));
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return helpBoxStyle.Render(titleStyle.Render(" Messages ") + "\n\n" + joinLines(lines));
}

// While the link is down, "c reconnect now" leads the bar and is kept with "? help" and "q quit".
std::string hintBar(int width, bool linkIsDown) {
  std::vector<const KeyBinding*> hints, kept;
  for (const auto& b : keyBindings()) {
    if (b.hint.empty() || b.act == keyAction::reconnect) continue;
    (b.act == keyAction::help || b.act == keyAction::quit ? kept : hints).push_back(&b);
  }
  auto entry = [](const KeyBinding& b) { return keyStyle.Render(b.hintKey) + hintStyle.Render(" " + std::string(b.hint)); };
  const std::string lead = linkIsDown ? entry(binding(keyAction::reconnect)) + hintStyle.Render("  ") : std::string();
  std::size_t shown = hints.size();
  auto render = [&] {
    std::string s = lead;
    for (std::size_t i = 0; i < shown; ++i) s += entry(*hints[i]) + hintStyle.Render("  ");
    for (std::size_t i = 0; i < kept.size(); ++i) s += entry(*kept[i]) + (i + 1 < kept.size() ? hintStyle.Render("  ") : "");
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

namespace {

// Lines of the pane above the reports: one per active transfer set up to the limit, or one notice.
int headingLines(std::size_t active) { return std::max(1, std::min(static_cast<int>(active), kMaxActiveLines)); }

}  // namespace

int model::bodyHeight() const { return trelvik::bodyHeight(height, true, reportPaneLines() - 1); }

int model::rows() const { return std::max(bodyHeight() - treePaneStyle.GetVerticalBorderSize(), 1); }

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
  if (cfg.evidence.any()) parts.push_back(errorStyle.Render("● rec"));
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
    if (auto it = dsMembersErrs.find(name); it != dsMembersErrs.end()) in.membersErr = &it->second;
  }
  return in;
}

std::string model::renderBody() {
  const int n = rows();
  if (selected < topRow) topRow = selected;
  if (selected >= topRow + n) topRow = selected - n + 1;
  // A taller pane (a resize, a report line fewer) shows rows from above rather than leaving
  // them hidden over an empty bottom.
  topRow = std::min(topRow, std::max(static_cast<int>(flat.size()) - n, 0));
  if (topRow < 0) topRow = 0;

  const int tw = treePaneWidth(width);
  const int dw = detailPaneWidth(width);

  std::vector<std::string> treeLines;
  treeLines.reserve(static_cast<size_t>(n));
  for (int i = topRow; i < topRow + n && i < static_cast<int>(flat.size()); ++i) {
    const treeNode* node = flat[static_cast<size_t>(i)];
    const bool isMarked = node->kind == kindVariable && marked.contains(node->domain + "/" + node->item);
    treeLines.push_back(renderRow(*node, i == selected, isMarked, tw - paddingCells(treePaneStyle)));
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
                          in.typeErr, in.membersErr);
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
  const int inner = std::max(dw - paddingCells(detailPaneStyle), 1);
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

int model::reportLinesShown() const {
  const int kept = static_cast<int>(std::min<std::size_t>(reports.size(), kMaxReports));
  if (height <= 0) return kept;
  // The tree keeps three rows at least: the report lines give way first.
  const int room = trelvik::bodyHeight(height, true, headingLines(activeSets.size()) - 1) -
                   treePaneStyle.GetVerticalBorderSize() - 3;
  return std::clamp(room, 0, kept);
}

int model::reportPaneLines() const { return headingLines(activeSets.size()) + reportLinesShown(); }

std::string model::renderReports() const {
  const int paneWidth = std::max(width - reportsPaneStyle.GetHorizontalBorderSize(), 30);
  const int cells = std::max(paneWidth - paddingCells(reportsPaneStyle), 1);
  // Every line of the pane stays one line whatever the width: the layout counts on it.
  std::vector<std::string> lines;
  const auto now = std::chrono::system_clock::now();
  (void)now;
  if (activeSets.empty()) {
    const std::string text = reports.empty()
                                 ? "No active DSTransferSet. Press 'a' on a DSTS slot to start streaming."
                                 : core::strf("No active DSTransferSet. %zu report(s) kept: H history.", reports.size());
    lines.push_back(statusStyle.Render(term::Truncate(text, cells, "…")));
  } else {
    const int shown = std::min(static_cast<int>(activeSets.size()), kMaxActiveLines);
    for (int i = 0; i < shown; ++i) {
      const activeSet& a = activeSets[static_cast<size_t>(i)];
      std::string line = core::strf("Active: %s/%s → %s   %lld report(s)", displayText(a.domain, 60).c_str(),
                                    displayText(a.slot, 60).c_str(), displayText(a.ds, 100).c_str(), a.count);
      if (a.last) line += ", last " + utcClock(*a.last);
      const int more = static_cast<int>(activeSets.size()) - shown;
      if (i == shown - 1 && more > 0) line += core::strf("   (+%d more active)", more);
      lines.push_back(labelStyle.Render(term::Truncate(line, cells, "…")));
    }
  }
  const int n = reportLinesShown();
  const auto& items = reports.items();
  for (std::size_t i = items.size() - static_cast<std::size_t>(n); i < items.size(); ++i) {
    lines.push_back(reportLine(*items[i], cells));
  }
  return reportsPaneStyle.Width(paneWidth).Render(joinLines(lines));
}

std::string model::renderHistory() {
  const int boxW = std::max(width - helpBoxStyle.GetHorizontalFrameSize() - 2, 20);
  const int rowsAvail = std::max(height - helpBoxStyle.GetVerticalFrameSize() - 6, 3);
  const auto& items = reports.items();
  std::vector<std::string> lines;
  std::string title, hint;
  if (historyOpen && historySel >= 0 && historySel < static_cast<int>(items.size())) {
    std::vector<std::string> all = reportDetail(*items[static_cast<size_t>(historySel)]);
    const int top = std::clamp(historyTop, 0, std::max(static_cast<int>(all.size()) - rowsAvail, 0));
    historyTop = top;
    for (int i = top; i < top + rowsAvail && i < static_cast<int>(all.size()); ++i) {
      lines.push_back(term::Truncate(all[static_cast<size_t>(i)], boxW, "…"));
    }
    title = " Report ";
    hint = core::strf("lines %d-%d of %zu   ↑↓ scroll  Esc back", top + 1,
                      std::min(top + rowsAvail, static_cast<int>(all.size())), all.size());
  } else {
    const int total = static_cast<int>(items.size());
    const int sel = std::clamp(historySel, 0, std::max(total - 1, 0));
    int top = std::max(sel - rowsAvail / 2, 0);
    top = std::max(std::min(top, total - rowsAvail), 0);
    for (int i = top; i < top + rowsAvail && i < total; ++i) {
      std::string line = reportLine(*items[static_cast<size_t>(i)], boxW - 2);
      if (i == sel) {
        line = "▶ " + line;
        line = term::ColorEnabled() ? selectedStyle.Render(term::StripAnsi(line))
                                    : selectedStyle.Reverse().Render(term::StripAnsi(line));
      } else {
        line = "  " + line;
      }
      lines.push_back(line);
    }
    title = core::strf(" Reports (%d kept, %lld received) ", total, reportTotal);
    hint = core::strf("%d of %d   ↑↓ move  Enter open  Esc close", sel + 1, total);
  }
  return helpBoxStyle.Render(titleStyle.Render(title) + "\n\n" + joinLines(lines) + "\n\n" + hintStyle.Render(hint));
}

std::string model::renderTimeline() {
  const int boxW = std::max(width - helpBoxStyle.GetHorizontalFrameSize() - 2, 20);
  const int rowsAvail = std::max(height - helpBoxStyle.GetVerticalFrameSize() - 6, 3);
  const auto shown = timelineMatching(*cfg.timeline, trim(timelineFilter.Value()));
  std::vector<std::string> lines;
  std::string title, hint;
  auto selected = shown.end();
  if (timelineSel != 0) {
    selected = std::find_if(shown.begin(), shown.end(), [&](const auto& e) { return e->seq == timelineSel; });
  } else if (!shown.empty()) {
    selected = shown.end() - 1;
  }
  if (timelineOpen && selected != shown.end()) {
    std::vector<std::string> all = timelineDetail(**selected, shown);
    const int top = std::clamp(timelineTop, 0, std::max(static_cast<int>(all.size()) - rowsAvail, 0));
    timelineTop = top;
    for (int i = top; i < top + rowsAvail && i < static_cast<int>(all.size()); ++i) {
      lines.push_back(term::Truncate(all[static_cast<size_t>(i)], boxW, "…"));
    }
    title = " Protocol event ";
    hint = core::strf("lines %d-%d of %zu   ↑↓ scroll  Esc back", top + 1,
                      std::min(top + rowsAvail, static_cast<int>(all.size())), all.size());
  } else {
    const int total = static_cast<int>(shown.size());
    const int sel = selected == shown.end() ? total - 1 : static_cast<int>(selected - shown.begin());
    int top = std::max(sel - rowsAvail / 2, 0);
    top = std::max(std::min(top, total - rowsAvail), 0);
    for (int i = top; i < top + rowsAvail && i < total; ++i) {
      std::string line = term::Truncate(timelineLine(*shown[static_cast<size_t>(i)]), boxW - 2, "…");
      if (i == sel) {
        line = term::ColorEnabled() ? selectedStyle.Render("▶ " + line) : selectedStyle.Reverse().Render("▶ " + line);
      } else {
        line = "  " + line;
      }
      lines.push_back(line);
    }
    if (total == 0) lines.push_back(timelineFilter.Value().empty() ? "(nothing exchanged yet)" : "(no event matches the filter)");
    const std::uint64_t dropped = cfg.timeline->dropped();
    title = core::strf(" Protocol timeline (%d shown, %llu in all", total,
                       static_cast<unsigned long long>(cfg.timeline->total())) +
            (dropped > 0 ? core::strf(", the oldest %llu let go", static_cast<unsigned long long>(dropped)) : std::string()) +
            ") ";
    const std::string filterPart =
        timelineFilter.Focused() ? "/" + timelineFilter.View() + "  Enter keep  Esc clear"
        : timelineFilter.Value().empty() ? std::string("/ filter")
                                          : "filter \"" + timelineFilter.Value() + "\" (/ anew)";
    hint = core::strf("%d of %d   ↑↓ move  Enter open  ", sel + 1, total) + filterPart + "  Esc close";
  }
  return helpBoxStyle.Render(titleStyle.Render(title) + "\n\n" + joinLines(lines) + "\n\n" + hintStyle.Render(hint));
}

std::string model::overlayModal(const std::string& box) const { return term::Place(width, height, box, 235); }

std::string model::View() {
  if (releasing && (state == stateConnecting || state == stateError)) {
    return boxedSections({titleStyle.Render(" Closing "), status}, width, height);
  }
  if (state == stateConnecting) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - connectT);
    std::vector<std::string> parts = {
        titleStyle.Render(" Connecting "),
        core::strf("Connecting to %s:%d …", displayText(cfg.host, 200).c_str(), cfg.port),
        doctor.render(associationDoctor::clock::now()),
    };
    // The link was lost before the first discovery finished: the supervisor is reconnecting.
    if (linkDown(link)) parts.push_back(linkHeader(*link, std::chrono::system_clock::now()));
    parts.push_back(statusStyle.Render(formatElapsed(elapsed) + " elapsed"));
    parts.push_back(hintStyle.Render(linkDown(link) ? "c to reconnect now, q to cancel" : "q to cancel"));
    return boxedSections(parts, width, height);
  }
  if (state == stateError) {
    std::vector<std::string> parts = {errorStyle.Render(" Error ")};
    std::string failed;
    const diagnosis* d = doctor.failure();
    if (d != nullptr) {
      parts.push_back(doctor.render(associationDoctor::clock::now()));
      failed = errorStyle.Render(core::strf("Failed at %s: ", stageName(d->stage)));
    }
    failed += lastErr ? displayText(lastErr->text(), lineCells(width) * 4) : std::string("(no detail)");
    if (d != nullptr) failed += "\n" + hintStyle.Render("Hint: ") + displayText(d->hint, lineCells(width) * 2);
    parts.push_back(std::move(failed));
    parts.push_back(hintStyle.Render("[r] retry  [q] quit"));
    return boxedSections(parts, width, height);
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
  std::string lead;  // the header up to the indicators
  if (linkDown(link)) {
    // A link that is down is said right after the server's name, where a narrow terminal
    // still shows it; a good one comes last.
    lead = titleStyle.Render(header) + secured + " " + linkHeader(*link, std::chrono::system_clock::now()) + " ";
    if (!vendorLabel.empty()) lead += titleStyle.Render("· " + vendorLabel + " ") + " ";
  } else {
    if (!vendorLabel.empty()) header += "· " + vendorLabel + " ";
    lead = titleStyle.Render(header) + secured + " ";
  }
  // The filter being typed gets the room the header leaves it (its "/" and the cursor take two
  // cells), so what is typed stays on a narrow screen.
  if (filterOn && width > 0) filter.width = std::clamp(width - term::Width(lead) - 2, 8, 32);
  const std::string ind = indicators();
  header = lead + ind;
  if (!linkDown(link) && link) header += (ind.empty() ? "" : "  ") + linkHeader(*link, std::chrono::system_clock::now());
  // The header is one line whatever the width: a long reason for a lost link or the TLS mark
  // would otherwise widen the whole screen past the terminal.
  header = term::Truncate(header, lineCells(width), "…");

  const std::string hints = hintBar(width, linkDown(link));

  std::string statusLine = statusStyle.Render(term::Truncate(status, lineCells(width), "…"));

  std::string screen = term::JoinVertical({header, renderBody(), renderReports(), statusLine, hints});
  if (confirm) {
    screen = overlayModal(boxStyle.Render(titleStyle.Render(" Confirm ") + "\n\n" + confirm->question + "\n\n" +
                                          hintStyle.Render("[y] yes  [any other key] no")));
  } else if (showHistory) {
    screen = overlayModal(renderHistory());
  } else if (showTimeline && cfg.timeline) {
    screen = overlayModal(renderTimeline());
  } else if (showLog) {
    screen = overlayModal(messageLogBox(messageLog, std::max(height - 6, 1)));
  } else if (showHelp) {
    screen = overlayModal(helpBox(width, height, &helpTop));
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
