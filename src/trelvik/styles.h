// The named style set of the interface, and the pane size arithmetic shared by the screen
// layout and the mouse mapping.
//
// Every styled piece of text the interface draws uses one of these styles. They are created once
// (before main runs) and never changed. Colours are indexes into the 256-colour palette. A width
// or height given to a bordered style counts its padding but not its border, so a pane of width W
// and height H occupies W + 2 columns and H + 2 lines.
#pragma once

#include "term/style.h"

namespace trelvik {

extern const term::Style titleStyle;        // header label, screen, help and form titles
extern const term::Style statusStyle;       // status line, elapsed time, muted detail text
extern const term::Style errorStyle;        // failure prefixes, " Error "
extern const term::Style okStyle;           // success statuses, auto-refresh indicator
extern const term::Style hintStyle;         // key hint bar, hints in forms and details
extern const term::Style keyStyle;          // key names in the hint bar and the help box
extern const term::Style treePaneStyle;     // tree pane (rounded border)
extern const term::Style detailPaneStyle;   // detail pane (rounded border)
extern const term::Style reportsPaneStyle;  // reports pane (rounded border, dark background)
extern const term::Style selectedStyle;     // the selected tree row
extern const term::Style dimStyle;          // tree row markers
extern const term::Style labelStyle;        // labels in details and forms, reports heading
extern const term::Style boxStyle;          // connecting and error screens, form boxes
extern const term::Style valueStyle;        // values in the detail pane
extern const term::Style flagsStyle;        // bit strings and quality flags
extern const term::Style fieldStyle;        // structure field names
extern const term::Style markStyle;         // the "✓" marks
extern const term::Style badgeOKStyle;      // good validity / quality badge
extern const term::Style badgeWarnStyle;    // suspect or questionable badge
extern const term::Style badgeBadStyle;     // invalid or bad badge
extern const term::Style filterStyle;       // filter indicator in the header
extern const term::Style helpBoxStyle;      // help box (rounded border)

// Pane sizes for a terminal of width × height cells (0 × 0 before the first size event).
//
// The tree pane takes 40 % of the width (at least 24 cells), the detail pane the rest minus the
// four border columns (at least 24, computed from the 40 % share before its minimum applies).
// The body (tree and detail panes with their borders) is the height minus the six lines of
// header, reports pane, status and hint bar, minus the report lines while a transfer set is
// active; the panes show bodyHeight − 2 rows, at least one.
int treePaneWidth(int width);
int detailPaneWidth(int width);
int bodyHeight(int height, bool transferSetActive, int reportLines);
int paneRows(int height, bool transferSetActive, int reportLines);

}  // namespace trelvik
