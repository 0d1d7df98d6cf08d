/*
 * Draws the AGGREGATORS tab from an optional aggregator snapshot. With no snapshot it shows an
 * explanatory empty panel; otherwise it shows a titled panel and a table of summaries, newest
 * first. The title carries the source subnet, fold kinds, generation and period, then a position
 * counter and scroll markers. The cursor is clamped to the summary count, and `table_window` picks
 * the visible slice for the area height. `window_selection` turns the clamped cursor into a row
 * inside that slice. The tab descriptor ties drawing to `App::aggregators_cursor` and bounds it by
 * the snapshot's size.
 */
#include "drox/src/tabs/aggregators.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/table.hpp"
#include "src/adapter/qel/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;


}  // namespace

// `{:#06x}` counts the "0x" prefix in the width of 6, so kind 16 prints as "0x0010". An empty list
// gives an empty string.
std::string fold_kinds_text(const std::vector<uint16_t>& kinds) {
  std::string out;
  for (uint16_t kind : kinds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{:#06x}", kind);
  }
  return out;
}

std::string buckets_text(const fold::AggregatorSummary& summary) {
  // The em dash keeps the BUCKETS cell from being blank when a summary has no buckets.
  if (summary.buckets.empty()) return "—";
  std::string out;
  for (const auto& [name, count] : summary.buckets) {
    // The two-space separator goes before every bucket except the first, so the text has no
    // leading or trailing gap.
    if (!out.empty()) out += "  ";
    out += fmt::format("{}={}", name, count);
  }
  return out;
}

void render_aggregators_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  render_empty_panel(buf, area, "AGGREGATORS", "no aggregator wired", "no AggregatorDaemon installed on the drox",
                     "the drox is a querier: pass a shared AggregatorDaemon handle to DroxClient::with_aggregator "
                     "when one runs alongside");
}

void render_aggregators_tab(widgets::Buffer& buf, const widgets::Rect& area,
                            const std::optional<fold::AggregatorSnapshot>& view, uint64_t cursor) {
  if (!view) {
    render_aggregators_empty(buf, area);
    return;
  }
  const fold::AggregatorSource& summaries = *view->source;
  const uint64_t n = summaries.size();
  // The cursor is clamped to the last summary, and an empty source pins it to 0 so that `n - 1`
  // cannot wrap. With n = 5 and cursor = 9, c = 4.
  const uint64_t c = n == 0 ? 0 : std::min<uint64_t>(cursor, n - 1);
  const auto window = table_window(n, c, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block = titled_panel("AGGREGATORS");
  block.title.push(fmt::format("    source: {} · folds: [{}] · gen: {} · every {}", view->source_subnet.text(),
                               fold_kinds_text(view->fold_kinds), view->generation,
                               adapter::duration_text(view->period.to_nanos())),
                   palette::dim);
  // The counter is 1-based for display, so c = 4 of n = 5 shows "5/5"; an empty source shows
  // "0/0".
  block.title.push(fmt::format("    {}/{}", n == 0 ? 0 : c + 1, n), palette::muted);
  push_window_markers(block.title, n, window);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(2), Constraint::length(6), Constraint::length(8), Constraint::length(12),
                  Constraint::min(0)};
  table.column_spacing = 2;
  table.header = header_row({" ", "GEN", "KIND", "SUBNET", "BUCKETS"});
  // This placeholder row explains the empty table while the title still shows the source and
  // period.
  if (n == 0) {
    widgets::Row r;
    for (const char* cell : {" ", "—", "—", "—", "no summaries yet; aggregator hasn't ticked"}) {
      r.cells.emplace_back(cell, palette::muted);
    }
    table.rows.push_back(std::move(r));
  }
  // Row i is the i-th summary from the end: the last published first.
  for (uint64_t i = win.start; i < win.end; ++i) {
    // With n = 5, row 0 reads `summaries[4]` and row 4 reads `summaries[0]`.
    const fold::AggregatorSummary& s = summaries[n - 1 - i];
    // The marker follows the clamped cursor, so a cursor left past the end still marks the last
    // row.
    const bool marked = i == c;
    const Style style = marked ? palette::title_bold : palette::text;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(fmt::format("{}", s.generation), style);
    r.cells.emplace_back(fmt::format("{:#06x}", s.kind), style);
    r.cells.emplace_back(s.subnet.text(), style);
    r.cells.emplace_back(buckets_text(s), style);
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // The selection is relative to the visible slice, not an index into all summaries.
  state.selected = window_selection(c, win);
  table.render(buf, block.inner(area), state);
}

void render_aggregators(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  render_aggregators_tab(buf, area, app.aggregator_view(), app.aggregators_cursor);
}

constexpr TabDescriptor kAggregatorsTab{
    .title = "AGGREGATORS",
    .key = U'B',
    .draw = render_aggregators,
    .cursor = &App::aggregators_cursor,
    .last_row = [](const App& app) -> uint64_t {
      // A fresh view is taken here, so the bound tracks the current summary count; it is 0 when no
      // aggregator is wired.
      const auto view = app.aggregator_view();
      return view ? last_row_of(view->source->size()) : 0;
    },
};

}  // namespace qel::drox::tabs
