/*
 * Draws the BLOBS tab from the blob ring. Rows are narrowed by a lowered hash search, the cursor
 * is clamped to the matches, and only the slice `table_window` chooses for the area height is
 * drawn. Each row shows adapter, abbreviated hash, size, replication, a garbage-collection status
 * from pin, reference count and age, its age, and a channel path derived from the hash.
 * `render_blobs` takes the ring's rows and the wall clock in milliseconds once per frame. Enter
 * opens a detail modal on the cursor row of `App::blob_rows_matching`, and the descriptor bounds
 * the cursor by that list's size.
 */
#include "drox/src/tabs/blobs.hpp"

#include "drox/src/app.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/search.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;

// This is 24 hours in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
constexpr uint64_t kSweepableAfterMs = 86'400'000;

}  // namespace

// The order of checks decides the status: a pin wins over references, and references win over age.
// Only an unpinned, unreferenced chunk can become sweepable.
widgets::Span blob_status_span(const BlobRow& row, uint64_t now_ms) {
  if (row.pinned) return {"pinned", palette::warn};
  if (row.ref_count > 0) return {"live", palette::accent};
  // Age is held at 0 when `first_seen_ms` is ahead of `now_ms`, so the unsigned subtraction cannot
  // wrap.
  const uint64_t age = now_ms > row.first_seen_ms ? now_ms - row.first_seen_ms : 0;
  // First seen at 1,000 and now at 86,401,000 gives an age of 86,400,000, which is exactly
  // sweepable.
  if (age >= kSweepableAfterMs) return {"sweepable", palette::alert};
  return {"quiet", palette::muted};
}

widgets::Span blob_repl_span(const BlobRow& row) {
  const auto& have = row.replicas_observed;
  const auto& want = row.replicas_target;
  // Colour is set only when both counts are known: 3/3 is accent and 2/3 is warn.
  if (have && want) return {fmt::format("{}/{}", *have, *want), Style{.fg = *have >= *want ? palette::kAccent : palette::kWarn}};
  if (have) return {fmt::format("{}/—", *have), palette::muted};
  if (want) return {fmt::format("—/{}", *want), palette::muted};
  return {"—", palette::muted};
}

std::string blob_hash_text(std::string_view hash) {
  // A 64-character hash becomes its first 8, "…", and its last 8 characters, which fits the
  // 19-column HASH cell.
  if (hash.size() <= 16) return std::string(hash);
  return fmt::format("{}…{}", hash.substr(0, 8), hash.substr(hash.size() - 8));
}

std::string blob_channel(std::string_view hash) {
  if (hash.size() < 2) return "blob/?";
  // The first two characters become a directory level, so "ab12" becomes "blob/ab/12".
  return fmt::format("blob/{}/{}", hash.substr(0, 2), hash.substr(2));
}

void render_blobs_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("BLOBS", "0 chunks");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no blob chunks indexed",
                              "wire a `MeshBlobAdapter` + store blobs");
}

void render_blobs_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const BlobRow> rows,
                      std::string_view search, bool editing, uint64_t cursor, uint64_t now_ms) {
  // The empty panel appears only when there is nothing to show and no search is active or being
  // typed, so the search prompt stays reachable.
  if (rows.empty() && search.empty() && !editing) {
    render_blobs_empty(buf, area);
    return;
  }
  // The lowered needle is matched with plain `find` against the hash as stored.
  const std::string needle = ascii_lower(search);
  // These pointers point into `rows` and are used only within this call.
  std::vector<const BlobRow*> matching;
  for (const BlobRow& row : rows) {
    if (needle.empty() || row.hash.find(needle) != std::string::npos) matching.push_back(&row);
  }
  const uint64_t m = matching.size();
  // The cursor is clamped to the matches; with no matches it is 0 and no `m - 1` is computed.
  const uint64_t s = m == 0 ? 0 : std::min<uint64_t>(cursor, m - 1);
  const auto window = table_window(m, s, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block;
  block.border_style = palette::border;
  // The title shows matches over total, for example "3/40 chunks".
  block.title = widgets::panel_title("BLOBS", fmt::format("{}/{} chunks", m, rows.size()));
  block.title.push(m == 0 ? "    0/0" : fmt::format("    {}/{}", s + 1, m), palette::muted);
  push_window_markers(block.title, m, window);
  if (editing) {
    block.title.push("    / ", palette::warn).push(std::string(search), palette::title_bold).push("_", palette::warn);
    block.title.push("    [Enter] commit  [Esc] cancel", palette::muted);
  } else if (!search.empty()) {
    block.title.push(fmt::format("    [match /{}/]", search), palette::warn);
  }
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(2), Constraint::length(12), Constraint::length(19), Constraint::length(8),
                  Constraint::length(7), Constraint::length(10), Constraint::length(11), Constraint::min(0)};
  table.column_spacing = 2;
  table.header = header_row({" ", "ADAPTER", "HASH", "SIZE", "REPL", "STATUS", "AGE", "CHANNEL"});
  for (uint64_t i = win.start; i < win.end; ++i) {
    // Index `i` is absolute within `matching`; the window bounds keep it below `m`.
    const BlobRow& row = *matching[i];
    const bool selected = i == s;
    widgets::Row r;
    r.cells.emplace_back(selected ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(row.adapter, palette::info);
    r.cells.emplace_back(blob_hash_text(row.hash), selected ? palette::title_bold : palette::text);
    // An unknown size shows an em dash instead of a byte count.
    r.cells.emplace_back(row.size ? format_bytes(*row.size) : "—", palette::text);
    r.cells.emplace_back(std::vector<widgets::Span>{blob_repl_span(row)});
    r.cells.emplace_back(std::vector<widgets::Span>{blob_status_span(row, now_ms)});
    r.cells.emplace_back(relative_age(now_ms, row.first_seen_ms), palette::muted);
    r.cells.emplace_back(blob_channel(row.hash), palette::dim);
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // The selection is relative to the visible slice, not the absolute cursor.
  state.selected = window_selection(s, win);
  table.render(buf, block.inner(area), state);

  // When the search hides every chunk, a note is written two cells inside the panel over the empty
  // table. This needs an area of at least 4×4.
  if (!rows.empty() && m == 0 && area.width >= 4 && area.height >= 4) {
    const widgets::Rect inset = area.inner(2);
    widgets::render_line(buf, inset,
                         widgets::Line(fmt::format("no chunks match \"{}\" — {} hidden by filter", search, rows.size()),
                                       palette::muted));
  }
}

void render_blobs(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  const std::vector<BlobRow> rows = app.parts().rings.blobs->copy();
  render_blobs_tab(buf, area, rows, app.blobs_search, app.blobs_search_editing, app.blobs_cursor,
                   unix_nanos(Clock::system().wall()) / 1'000'000);
}

namespace {

// Nothing happens when no rows match. Otherwise the cursor is clamped to the matches and that row
// moves into a detail modal.
void open_blob_detail(App& app) {
  auto rows = app.blob_rows_matching();
  if (rows.empty()) return;
  BlobRow& row = rows[std::min<uint64_t>(app.blobs_cursor, rows.size() - 1)];
  app.modal = BlobDetailModal{std::move(row), "local", app.local_node_id};
}

constexpr TabKey kBlobsKeys[] = {
    {.code = term::KeyCode::Enter, .run = open_blob_detail, .hint = {"Enter", " detail   "}},
    {.ch = U'/', .run = [](App& app) { app.blobs_search_editing = true; }, .help = &kSearchHelp,
     .hint = {"/", " search   "}},
    {.ch = U'e', .run = export_current_view, .help = &kExportHelp, .hint = {"e", " export   "}},
};

}  // namespace

// The cursor bound follows `App::blob_rows_matching`, the same list the Enter key reads.
constexpr TabDescriptor kBlobsTab{
    .title = "BLOBS",
    .key = U'7',
    .draw = render_blobs,
    .cursor = &App::blobs_cursor,
    .last_row = [](const App& app) { return last_row_of(app.blob_rows_matching().size()); },
    .keys = kBlobsKeys,
    .export_view = [](App& app) { export_blobs(app); },
};

}  // namespace qel::drox::tabs
