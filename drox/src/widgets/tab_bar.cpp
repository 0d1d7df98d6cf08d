/*
 * Lays out the tab bar. all_widths measures each cycle entry. tab_bar_window picks the entries
 * shown, using grow for a first fit, reservation for the columns its markers need, and grow_within
 * to grow again in the room that is left. tab_bar_line turns the window into the entry spans plus
 * the "<n " and "+n" markers. render_tab_bar splits the row into the fixed label cell and the bar.
 */
#include "drox/src/widgets/tab_bar.hpp"

#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::drox::widgets {
namespace {

// The key becomes "[k] ", and its single-byte cast relies on bar keys being ASCII.
std::string entry_key(size_t index) {
  std::string key = "[";
  const char32_t k = tab_key(kTabCycle[index]);
  key += static_cast<char>(k);  // every bar key is ASCII
  key += "] ";
  return key;
}

struct Grown {
  TabWindow window;
  bool fits = true;  // false: the active entry alone is wider than the limit
};

// Step by step from the active entry alone: add the narrower neighbour that fits (right on a
// tie), until neither fits.
Grown grow(std::span<const uint16_t> widths, size_t active, uint32_t limit) {
  // Widths {8,10,9}, active 1, limit 20: used is 10; both neighbours fit, and the left is narrower
  // (8 < 9), so it is added. used is now 18, and the right (27) no longer fits, giving [0,2).
  TabWindow w{active, active + 1};
  uint32_t used = widths[active];
  if (used > limit) return {w, false};
  for (;;) {
    const bool right = w.last < widths.size() && used + widths[w.last] <= limit;
    const bool left = w.first > 0 && used + widths[w.first - 1] <= limit;
    if (right && (!left || widths[w.last] <= widths[w.first - 1])) {
      used += widths[w.last++];
    } else if (left) {
      used += widths[--w.first];
    } else {
      return {w, true};
    }
  }
}

// Four columns are reserved for a left marker and three for a right one, counted only for the
// sides that hide entries.
uint32_t reservation(const TabWindow& w, size_t count) {
  return (w.hidden_left() > 0 ? 4u : 0u) + (w.hidden_right(count) > 0 ? 3u : 0u);
}

// A pass within `width` less `reserve`; the active entry alone when that leaves no room for it.
TabWindow grow_within(std::span<const uint16_t> widths, size_t active, uint16_t width, uint32_t reserve) {
  // When the markers take the whole bar, the active entry is returned alone.
  if (reserve >= width) return TabWindow{active, active + 1};
  const Grown g = grow(widths, active, width - reserve);
  return g.fits ? g.window : TabWindow{active, active + 1};
}

std::vector<uint16_t> all_widths() {
  std::vector<uint16_t> out(kTabCycle.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = tab_entry_width(i);
  return out;
}

}  // namespace

size_t active_tab_entry(Tab tab) {
  for (size_t i = 0; i < kTabCycle.size(); ++i) {
    if (kTabCycle[i] == tab) return i;
  }
  return 0;  // FAILURES: QEL.MAP stands for it
}

uint16_t tab_entry_width(size_t index) {
  // The width counts the bytes of the key text and the title plus one blank, matching the three
  // spans tab_bar_entry appends.
  return static_cast<uint16_t>(entry_key(index).size() + tab_title(kTabCycle[index]).size() + 1);
}

void tab_bar_entry(std::vector<Span>& spans, size_t index, size_t active) {
  const bool on = index == active;
  spans.push_back(Span{entry_key(index), on ? palette::accent : palette::dim});
  spans.push_back(Span{std::string(tab_title(kTabCycle[index])),
                       on ? palette::title_bold : palette::muted});
  spans.push_back(Span{" ", Style{}});
}

TabWindow tab_bar_window(std::span<const uint16_t> widths, size_t active, uint16_t width) {
  const size_t count = widths.size();
  uint32_t total = 0;
  for (uint16_t w : widths) total += w;
  // When every entry fits, all are shown and no marker is needed.
  if (total <= width) return TabWindow{0, count};
  // A zero-width bar gets an empty window, which tab_bar_line draws as an empty line.
  if (width == 0) return TabWindow{active, active};
  const Grown first = grow(widths, active, width);
  // An active entry wider than the bar is returned alone, with no room reserved for markers.
  if (!first.fits) return first.window;
  uint32_t reserve = reservation(first.window, count);
  if (reserve == 0) return first.window;
  TabWindow w = grow_within(widths, active, width, reserve);
  // Growing within the reserved room can change which sides hide entries. The window is then grown
  // once more for the new reservation, and that result is used without a further check.
  if (const uint32_t again = reservation(w, count); again != reserve) {
    w = grow_within(widths, active, width, again);
  }
  return w;
}

Line tab_bar_line(Tab tab, uint16_t width) {
  const auto widths = all_widths();
  const size_t active = active_tab_entry(tab);
  const TabWindow w = tab_bar_window(widths, active, width);
  std::vector<Span> spans;
  // An empty window yields an empty line, with no markers.
  if (w.first == w.last) return Line(std::move(spans));
  if (w.hidden_left() > 0) spans.push_back(Span{fmt::format("<{} ", w.hidden_left()), palette::muted});
  for (size_t i = w.first; i < w.last; ++i) tab_bar_entry(spans, i, active);
  if (w.hidden_right(kTabCycle.size()) > 0) spans.push_back(Span{fmt::format("+{}", w.hidden_right(kTabCycle.size())), palette::muted});
  return Line(std::move(spans));
}

void render_tab_bar(Buffer& buf, const Rect& area, Tab tab) {
  if (area.height == 0) return;
  const auto [label, bar] =
      split(area, Direction::Horizontal, {Constraint::length(kTabLabelWidth), Constraint::min(0)});
  render_line(buf, label, Line("DROX  ", palette::title_bold));
  render_line(buf, bar, tab_bar_line(tab, bar.width));
}

}  // namespace qel::drox::widgets
