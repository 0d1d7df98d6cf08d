#pragma once
// What the scrolling tables of the tabs share: the rows a table in a bordered block shows around
// its cursor (the "more" markers sit in the block's title and cost a row each), the title's
// position counter and markers, the header row, and the bordered panel with the shared title.

#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/scroll_window.hpp"
#include "drox/src/widgets/table.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qel::drox::tabs {

// The rows of `n` a table in a block `block_height` rows high shows with the selection `s`
// (already clamped); none under 4 rows (two borders and the header leave no row) or without rows.
std::optional<widgets::ScrollWindow> table_window(uint64_t n, uint64_t s, uint16_t block_height);
// The window's rows, none when there is no window.
inline widgets::ScrollWindow rows_of(const std::optional<widgets::ScrollWindow>& win) {
  return win.value_or(widgets::ScrollWindow{});
}

// "    {s + 1}/{n}" (muted), then "    ▲ {} more" and "    ▼ {} more" (muted) for the rows the
// window hides above and below; no marker without a window.
void push_window_counter(widgets::Line& title, uint64_t s, uint64_t n, const std::optional<widgets::ScrollWindow>& win);
// Only the markers.
void push_window_markers(widgets::Line& title, uint64_t n, const std::optional<widgets::ScrollWindow>& win);

// The table's selection: the cursor's place in the window, none when the window does not hold it.
std::optional<size_t> window_selection(uint64_t cursor, const widgets::ScrollWindow& win);

// A header row of the labels in dim.
widgets::Row header_row(std::initializer_list<const char*> labels);

// A block bordered in the border colour, titled "▶ " (accent) and the name (bold title).
widgets::Block titled_panel(std::string_view name);

// An empty state in a bordered panel titled with the name and the subtitle (`panel_title`).
void render_empty_panel(widgets::Buffer& buf, const widgets::Rect& area, std::string_view name,
                        std::string_view subtitle, std::string_view headline, std::string_view hint);

}  // namespace qel::drox::tabs
