/*
 * Draws the MIGRATIONS tab: one table row per in-flight migration from the App's state, with a
 * window of rows around the cursor and a counter in the title. render_migrations passes the
 * state's migrations, the tab cursor and the local node id to render_migrations_tab. That function
 * clamps the cursor, asks table_window which rows fit, marks the cursor row with ▶, and colours
 * phase, role and retries through the lookup helpers. The keys open the daemon page of the
 * cursor's migration or stage a kill. The descriptor binds the same cursor field and takes the
 * last row from the same list.
 */
#include "drox/src/tabs/migrations.hpp"

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;


}  // namespace

// Phases 0 to 4 have names; any value of 5 or more reads Complete.
MigrationLook migration_phase(uint8_t phase) {
  switch (phase) {
    case 0: return {"Snapshot", palette::kMuted};
    case 1: return {"Transfer", palette::kInfo};
    case 2: return {"Restore", palette::kInfo};
    case 3: return {"Replay", palette::kInfo};
    case 4: return {"Cutover", palette::kWarn};
    default: return {"Complete", palette::kAccent};
  }
}

// The target is checked first, so a migration whose source and target are both the local node
// reads "target". It reads "observer" only when the local node is neither end.
MigrationLook migration_role(const grivix::MigrationRow& row, uint64_t local_node_id) {
  if (row.target_node == local_node_id) return {"target", palette::kAccent};
  if (row.source_node != local_node_id) return {"observer", palette::kMuted};
  return {"source", palette::kInfo};
}

// 0 retries is muted, 1 or 2 warns, and 3 or more is an alert.
widgets::Color retry_color(uint32_t retries) {
  if (retries == 0) return palette::kMuted;
  return retries <= 2 ? palette::kWarn : palette::kAlert;
}

// The empty panel keeps the same title shape, with "0 in flight".
void render_migrations_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("MIGRATIONS", "0 in flight");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no daemon migrations in flight",
                              "wire a MigrationSnapshotSource (production: OrchestratorMigrationSnapshotSource)");
}

void render_migrations_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const grivix::MigrationRow> rows,
                           uint64_t cursor, uint64_t local_node_id) {
  if (rows.empty()) {
    render_migrations_empty(buf, area);
    return;
  }
  // The early return guarantees n is at least 1, so n - 1 cannot wrap around.
  const uint64_t n = rows.size();
  // A cursor past the end is clamped to the last row. For example, cursor 9 with 4 rows gives s =
  // 3.
  const uint64_t s = std::min<uint64_t>(cursor, n - 1);
  // The visible window is chosen from the clamped index and the area height.
  const auto window = table_window(n, s, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("MIGRATIONS", fmt::format("{} in flight", n));
  push_window_counter(block.title, s, n, window);
  block.render(buf, area);

  widgets::Table table;
  // Eleven widths match the eleven header cells; ELAPSED takes whatever width is left.
  table.widths = {Constraint::length(2), Constraint::length(18), Constraint::length(10), Constraint::length(10),
                  Constraint::length(8), Constraint::length(8),  Constraint::length(10), Constraint::length(5),
                  Constraint::length(5), Constraint::length(10), Constraint::min(0)};
  table.column_spacing = 2;
  table.header =
      header_row({" ", "DAEMON", "SOURCE", "TARGET", "ROLE", "SIZE", "PHASE", "PROG", "RETRY", "AGE/PHASE", "ELAPSED"});
  for (uint64_t i = win.start; i < win.end; ++i) {
    const grivix::MigrationRow& m = rows[i];
    const bool marked = i == cursor;
    const MigrationLook role = migration_role(m, local_node_id);
    const MigrationLook phase = migration_phase(m.phase);
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(fmt::format("daemon.0x{:x}", m.daemon_origin), marked ? palette::title_bold : palette::text);
    r.cells.emplace_back(hex_id(m.source_node), palette::info);
    r.cells.emplace_back(hex_id(m.target_node), palette::info);
    r.cells.emplace_back(std::string(role.word), Style{.fg = role.color});
    // Size and progress are optional and show "—" when absent.
    r.cells.emplace_back(m.size ? format_bytes(*m.size) : "—", palette::text);
    r.cells.emplace_back(std::string(phase.word), Style{.fg = phase.color});
    r.cells.emplace_back(m.progress ? fmt::format("{}%", *m.progress) : "—", palette::text);
    r.cells.emplace_back(fmt::format("{}", m.retries), Style{.fg = retry_color(m.retries)});
    r.cells.emplace_back(format_duration(m.phase_age_ms), palette::text);
    r.cells.emplace_back(format_duration(m.elapsed_ms), palette::muted);
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // The selection is converted to an index within the window, since the table only holds the
  // windowed rows.
  state.selected = window_selection(cursor, win);
  table.render(buf, block.inner(area), state);
}

void render_migrations(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  const auto& rows = app.state().migrations;
  // The span views the state's vector directly.
  render_migrations_tab(buf, area, std::span<const grivix::MigrationRow>(rows.begin(), rows.end()),
                        app.migrations_cursor, app.local_node_id);
}

namespace {

// The kill key is listed under the ICE help group.
constexpr KeyHelp kKillHelp{HelpGroup::Ice, 4, "K", "MIGRATIONS: ICE kill migration"};

constexpr TabKey kMigrationsKeys[] = {
    {.code = term::KeyCode::Enter,
     .run = [](App& app) {
       // Enter does nothing when migration_daemon finds no daemon; otherwise the record is moved
       // into the page being opened.
       if (auto d = app.migration_daemon(app.migrations_cursor)) app.open_daemon_page(d->id, std::move(d->record));
     }},
    {.ch = U'K', .run = stage_kill_migration, .help = &kKillHelp},
};

}  // namespace

// The cursor and last_row both refer to the migrations list, keeping the cursor within the rows
// that are drawn.
constexpr TabDescriptor kMigrationsTab{
    .title = "MIGRATIONS",
    .key = U'8',
    .draw = render_migrations,
    .cursor = &App::migrations_cursor,
    .last_row = [](const App& app) { return last_row_of(app.state().migrations.size()); },
    .keys = kMigrationsKeys,
};

}  // namespace qel::drox::tabs
