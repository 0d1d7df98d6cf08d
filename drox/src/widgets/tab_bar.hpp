#pragma once
// The tab bar, the frame's second row: a 7-column label cell ("DROX") and the bar with one entry
// per tab of the cycle, "[k] LABEL " each. The current tab's entry is active (key in accent, label
// in bold title); FAILURES, which has no entry, marks the QEL.MAP entry active.
//
// When the entries are wider than the bar, a window of whole entries around the active one is
// shown: it grows by the narrower neighbour that still fits (the right one on a tie), then is
// grown again within the room left after the markers "<{n} " (entries hidden on the left, 4
// columns reserved) and "+{n}" (hidden on the right, 3 columns); if that changes the sides with
// hidden entries it is grown once more for the new sides. An active entry wider than the room is
// shown alone. The line is clipped at the bar's right edge.

#include "drox/src/tab.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::drox::widgets {

inline constexpr uint16_t kTabLabelWidth = 7;

// The entries shown: indexes [first, last) of the cycle, and how many are hidden on each side.
struct TabWindow {
  size_t first = 0;
  size_t last = 0;
  size_t hidden_left() const { return first; }
  size_t hidden_right(size_t count) const { return count - last; }
  friend bool operator==(const TabWindow&, const TabWindow&) = default;
};

// The index of the entry drawn active for `tab`.
size_t active_tab_entry(Tab tab);
// Each entry's width: "[k] ", the label and a blank.
uint16_t tab_entry_width(size_t index);
// Appends entry `index`'s three spans, styled active when it is `active`.
void tab_bar_entry(std::vector<Span>& spans, size_t index, size_t active);
// The window of entries (widths `widths`) around `active` for a bar `width` columns wide.
TabWindow tab_bar_window(std::span<const uint16_t> widths, size_t active, uint16_t width);
// The bar's line for `width` columns with `tab` current (markers included).
Line tab_bar_line(Tab tab, uint16_t width);
// The whole row: the label cell and the bar.
void render_tab_bar(Buffer& buf, const Rect& area, Tab tab);

}  // namespace qel::drox::widgets
