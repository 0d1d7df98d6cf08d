/*
 * Draws a table. columns() solves the column rectangles on a one-row strip of the area. Each row
 * is styled across the full width before its cells go into their columns. render first moves
 * state.offset just far enough to keep the selection in view, then draws rows from the offset down
 * to the area's bottom, below the header if there is one.
 */
#include "drox/src/widgets/table.hpp"

#include <algorithm>

namespace qel::drox::widgets {
namespace {

void render_row(Buffer& buf, const std::vector<Rect>& columns, uint16_t y, const Row& row, const Rect& area) {
  // The row style is set across the whole width first, so the gaps between columns share it.
  buf.set_style(Rect{area.x, y, area.width, 1}, row.style);
  for (size_t i = 0; i < columns.size() && i < row.cells.size(); ++i) {
    // Zero-width columns are skipped, and cells beyond the last column are not drawn.
    if (columns[i].width == 0) continue;
    buf.put_line(columns[i].x, y, row.cells[i], columns[i].width, row.style);
  }
}

}  // namespace

std::vector<Rect> Table::columns(const Rect& area) const {
  return split(Rect{area.x, area.y, area.width, 1}, Direction::Horizontal, widths, column_spacing);
}

void Table::render(Buffer& buf, const Rect& area, TableState& state) const {
  if (area.empty()) return;
  const auto cols = columns(area);
  uint32_t y = area.y;
  if (header) {
    render_row(buf, cols, static_cast<uint16_t>(y), *header, area);
    ++y;
  }
  const size_t visible = area.bottom() - y;
  // The selected row's index, or past every row when nothing is selected.
  const size_t selected = state.selected && *state.selected < rows.size() ? *state.selected : rows.size();
  if (selected < rows.size() && visible > 0) {
    if (selected < state.offset) state.offset = selected;
    // With offset 0, five visible rows and row 7 selected, the offset becomes 3, so rows 3 to 7
    // are shown.
    if (selected >= state.offset + visible) state.offset = selected + 1 - visible;
  }
  // An offset left past the rows, for example after they shrank, is clamped so the loop draws
  // nothing.
  state.offset = std::min(state.offset, rows.size());
  for (size_t i = state.offset; i < rows.size() && y < area.bottom(); ++i, ++y) {
    render_row(buf, cols, static_cast<uint16_t>(y), rows[i], area);
    // The highlight goes on after the row is drawn, so it patches over the row's own style.
    if (i == selected && highlight_style) {
      buf.set_style(Rect{area.x, static_cast<uint16_t>(y), area.width, 1}, *highlight_style);
    }
  }
}

}  // namespace qel::drox::widgets
