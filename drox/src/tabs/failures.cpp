/*
 * Renders the FAILURES tab from the App's failures ring. render_failures copies the ring and
 * stamps the wall-clock time; render_failures_tab then filters it through failures_newest_first,
 * clamps the cursor into the matching list, and draws a five-column table inside a block whose
 * title carries the counts and the search suffix from failures_filter_prompt. An empty ring gets
 * the empty-state panel instead, while a search that hides every row still draws the header and
 * then a notice. The tab descriptor binds '/' to start search editing and 'e' to export, and
 * bounds the cursor by the App's own matching count.
 */
#include "drox/src/tabs/failures.hpp"

#include "drox/src/app.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/search.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Line;
using widgets::Style;


// The block titled "▶ FAILURES", the record counts, `extra` and the search suffix.
widgets::Block failures_block(std::string_view counts, std::optional<widgets::Span> extra, std::string_view search,
                              bool editing) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("FAILURES", counts);
  if (extra) block.title.spans.push_back(std::move(*extra));
  failures_filter_prompt(block.title, search, editing);
  return block;
}

}  // namespace

// Walks the span backwards so that oldest-first input comes out newest first. The needle is
// lowercased once, outside the loop. An empty search keeps every row.
std::vector<FailureRow> failures_newest_first(std::span<const FailureRow> rows, std::string_view search) {
  const std::string needle = ascii_lower(search);
  std::vector<FailureRow> out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (needle.empty() || contains_ignoring_case(it->source, needle) || contains_ignoring_case(it->reason, needle)) {
      out.push_back(*it);
    }
  }
  return out;
}

void failures_filter_prompt(Line& title, std::string_view search, bool editing) {
  // Editing wins over a committed search: while typing, the raw text shows with a trailing "_"
  // even when it is still empty.
  if (editing) {
    title.push("    / ", palette::warn).push(std::string(search), palette::title_bold).push("_", palette::warn);
    title.push("    [Enter] commit  [Esc] cancel", palette::muted);
  } else if (!search.empty()) {
    title.push(fmt::format("    [match /{}/]", search), palette::warn);
  }
}

void render_failures_empty(widgets::Buffer& buf, const widgets::Rect& area, std::string_view search, bool editing) {
  const widgets::Block block = failures_block("0 records", std::nullopt, search, editing);
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no failures recorded",
                              "executor rejections / drain failures / constraint drops will appear here");
}

void render_failures_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const FailureRow> rows,
                         std::string_view search, bool editing, uint64_t cursor, uint64_t now_ms) {
  // Only an empty ring takes the empty panel; rows that exist but all fail the filter fall through
  // to the table path and its notice below.
  if (rows.empty()) {
    render_failures_empty(buf, area, search, editing);
    return;
  }
  const std::vector<FailureRow> matching = failures_newest_first(rows, search);
  const uint64_t m = matching.size();
  // The cursor is clamped only for drawing: cursor 7 with 3 matches selects index 2 and the title
  // reads "3/3". With no matches the title reads "0/0".
  const uint64_t selected = m > 0 ? std::min(cursor, m - 1) : 0;  // meaningful only when m > 0
  const widgets::Block block =
      failures_block(fmt::format("{}/{} records", m, rows.size()),
                     widgets::Span{fmt::format("    {}/{}", m > 0 ? selected + 1 : 0, m), palette::muted}, search,
                     editing);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {widgets::Constraint::length(2), widgets::Constraint::length(5), widgets::Constraint::length(9),
                  widgets::Constraint::length(24), widgets::Constraint::min(0)};
  table.column_spacing = 2;
  widgets::Row header;
  for (const char* label : {" ", "SEQ", "WHEN", "SOURCE", "REASON"}) header.cells.emplace_back(label, palette::dim);
  table.header = std::move(header);
  // Every matching row goes into the table; how much of it fits is left to the table widget and
  // the selection in its state.
  for (uint64_t i = 0; i < m; ++i) {
    const FailureRow& row = matching[i];
    const bool on = i == selected;
    widgets::Row r;
    r.cells.emplace_back(on ? "▶" : " ", palette::title_bold);
    // A seq of 0 shows as a dash; any other seq is right-aligned in five cells.
    r.cells.emplace_back(row.seq == 0 ? std::string("  —") : fmt::format("{:>5}", row.seq), palette::muted);
    r.cells.emplace_back(relative_age(now_ms, row.ts_ms), palette::text);
    r.cells.emplace_back(row.source, palette::warn);
    r.cells.emplace_back(row.reason, on ? palette::title_bold : palette::text);
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // With no matches the state's selection is left unset.
  if (m > 0) state.selected = static_cast<size_t>(selected);
  table.render(buf, block.inner(area), state);

  if (m == 0) {
    // The notice goes two cells inside the outer border, over the empty table body, and only when
    // the area is at least 4 by 4.
    const widgets::Rect inset = area.inner(2);
    if (area.width >= 4 && area.height >= 4 && !inset.empty()) {
      widgets::render_line(buf, inset,
                           Line(fmt::format("no matches for \"{}\" — {} records hidden by filter", search, rows.size()),
                                palette::muted));
    }
  }
}

void render_failures(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // Drawing works on this copied vector; nanoseconds divided by 1'000'000 give the milliseconds
  // that relative_age compares with ts_ms.
  const std::vector<FailureRow> rows = app.parts().rings.failures->copy();
  render_failures_tab(buf, area, rows, app.failures_search, app.failures_search_editing, app.failures_cursor,
                      unix_nanos(Clock::system().wall()) / 1'000'000);
}

namespace {

// '/' only switches the App into search editing; the typed text lands in failures_search
// elsewhere.
constexpr TabKey kFailuresKeys[] = {
    {.ch = U'/', .run = [](App& app) { app.failures_search_editing = true; }, .help = &kSearchHelp,
     .hint = {"/", " search   "}},
    {.ch = U'e', .run = export_current_view, .help = &kExportHelp, .hint = {"e", " export   "}},
};

}  // namespace

// The cursor's last row comes from app.failure_rows_matching(), not from the filter run while
// drawing, so both must agree for the cursor to stop on the last visible row.
constexpr TabDescriptor kFailuresTab{
    .title = "FAILURES",
    .key = kFailuresKey,
    .in_bar = false,
    .draw = render_failures,
    .cursor = &App::failures_cursor,
    .last_row = [](const App& app) { return last_row_of(app.failure_rows_matching().size()); },
    .keys = kFailuresKeys,
    .export_view = [](App& app) { export_failures(app); },
};

}  // namespace qel::drox::tabs
