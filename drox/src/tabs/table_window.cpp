/*
 * Holds the helpers the tab tables share: a bordered table's scroll window, the title's counter
 * and more-markers, the selection within the window, a dim header row, and two kinds of bordered
 * panel. A tab computes the window once with `table_window` and passes the same optional to the
 * marker and selection helpers. That way the title's counts and the drawn rows agree.
 */
#include "drox/src/tabs/table_window.hpp"

#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::drox::tabs {

namespace palette = widgets::palette;

std::optional<widgets::ScrollWindow> table_window(uint64_t n, uint64_t s, uint16_t block_height) {
  // Under 4 rows, the borders and header leave no row for data. Returning none here also keeps
  // `block_height - 3` from reaching zero or wrapping.
  if (block_height < 4 || n == 0) return std::nullopt;
  // Two borders and the header are subtracted. A block 10 rows high shows 7 data rows.
  return widgets::scroll_window(n, s, block_height - 3u);
}

void push_window_markers(widgets::Line& title, uint64_t n, const std::optional<widgets::ScrollWindow>& win) {
  if (!win) return;
  // `start` rows lie above the window. Because `end` is exclusive, `n - end` rows lie below it.
  // With 20 rows and window 5..12, the markers read ▲ 5 and ▼ 8.
  if (win->start > 0) title.push(fmt::format("    ▲ {} more", win->start), palette::muted);
  if (win->end < n) title.push(fmt::format("    ▼ {} more", n - win->end), palette::muted);
}

void push_window_counter(widgets::Line& title, uint64_t s, uint64_t n,
                         const std::optional<widgets::ScrollWindow>& win) {
  // The counter is 1-based. The markers follow only when there is a window.
  title.push(fmt::format("    {}/{}", s + 1, n), palette::muted);
  push_window_markers(title, n, win);
}

std::optional<size_t> window_selection(uint64_t cursor, const widgets::ScrollWindow& win) {
  // The window's `end` is exclusive. For example, window 5..12 and cursor 7 give selection 2, and
  // cursor 12 gives none.
  if (cursor >= win.start && cursor < win.end) return cursor - win.start;
  return std::nullopt;
}

widgets::Row header_row(std::initializer_list<const char*> labels) {
  widgets::Row header;
  for (const char* label : labels) header.cells.emplace_back(label, palette::dim);
  return header;
}

widgets::Block titled_panel(std::string_view name) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::Line("▶ ", palette::accent);
  block.title.push(std::string(name), palette::title_bold);
  return block;
}

void render_empty_panel(widgets::Buffer& buf, const widgets::Rect& area, std::string_view name,
                        std::string_view subtitle, std::string_view headline, std::string_view hint) {
  widgets::Block block;
  block.border_style = palette::border;
  // Unlike `titled_panel`, this title is built by `panel_title` from the name and a subtitle. The
  // empty state is drawn inside the border.
  block.title = widgets::panel_title(name, subtitle);
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), headline, hint);
}

}  // namespace qel::drox::tabs
