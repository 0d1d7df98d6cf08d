#pragma once
// A table: columns sized by constraints with blank cells between them, an optional header row
// directly above the data rows, rows one line high, and an optional selected row.
//
// Column widths are solved by the constraint layout over the area's width (fixed lengths, "at
// least n", percentages, the rest), `column_spacing` blank cells apart; a cell's text is cut at
// its column's right edge. The selection is an index into `rows`: the table scrolls as little as
// it must to show it (the state keeps the first row shown), and patches `highlight_style` over
// the selected row when one is given. A selection past the last row selects nothing.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace qel::drox::widgets {

struct Row {
  std::vector<Line> cells;
  Style style;  // under every cell, over the row's whole width
};

struct TableState {
  std::optional<size_t> selected;
  size_t offset = 0;  // the first row shown
};

struct Table {
  std::vector<Constraint> widths;
  std::optional<Row> header;
  std::vector<Row> rows;
  uint16_t column_spacing = 1;
  std::optional<Style> highlight_style;

  // The columns' rectangles on a row of `area` (for tests and callers that draw cells themselves).
  std::vector<Rect> columns(const Rect& area) const;
  void render(Buffer& buf, const Rect& area, TableState& state) const;
};

}  // namespace qel::drox::widgets
