/*
 * Draws the DAEMONS table and declares its tab. The daemon map is grouped by group_view, flattened
 * into one row per member, windowed around the cursor and drawn with one column per attribute. The
 * word and colour helpers for run state, health and saturation are also used by the daemon page.
 * The key table wires Enter to open a daemon page for the row under the cursor. The tab descriptor
 * ties together the draw function, the cursor field and the last-row bound, all read from App.
 */
#include "drox/src/tabs/daemons.hpp"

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
#include <vector>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;


// Replica members are bold, standby members info and fork members warn. Standalone falls out of
// the switch to muted, as would any value outside the enum.
Style lineage_style(GroupKind kind) {
  switch (kind) {
    case GroupKind::Replica: return palette::title_bold;
    case GroupKind::Standby: return palette::info;
    case GroupKind::Fork: return palette::warn;
    case GroupKind::Standalone: break;
  }
  return palette::muted;
}

}  // namespace

std::string_view daemon_state_word(uint8_t status) {
  switch (status) {
    case 0: return "Stopped";
    case 1: return "Starting";
    case 2: return "Running";
    case 3: return "Stopping";
    default: return "?";
  }
}

// Starting and Stopping share the warning colour. An unknown status byte is dim, matching its "?"
// word.
widgets::Color daemon_state_color(uint8_t status) {
  switch (status) {
    case 0: return palette::kMuted;
    case 2: return palette::kAccent;
    case 1:
    case 3: return palette::kWarn;
    default: return palette::kDim;
  }
}

std::string_view daemon_health_word(const std::optional<grivix::DaemonHealth>& health, std::string_view absent) {
  if (!health) return absent;
  // The word follows the index of the health body's variant: 0 is Healthy, 1 is Degraded, and
  // every later index is Unhealthy.
  switch (health->body.index()) {
    case 0: return "Healthy";
    case 1: return "Degraded";
    default: return "Unhealthy";
  }
}

widgets::Color daemon_health_color(const std::optional<grivix::DaemonHealth>& health, widgets::Color absent_color) {
  if (!health) return absent_color;
  switch (health->body.index()) {
    case 0: return palette::kAccent;
    case 1: return palette::kWarn;
    default: return palette::kAlert;
  }
}

std::string format_saturation(std::optional<float> saturation) {
  if (!saturation) return "—";
  // Two decimals, so 0.5 reads "0.50".
  return fmt::format("{:.2f}", *saturation);
}

void render_daemons_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("DAEMONS", "0 registered");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no daemons registered yet", "register via the GrivixDaemonSdk");
}

void render_daemons_tab(widgets::Buffer& buf, const widgets::Rect& area, const DaemonMap& daemons, uint64_t cursor) {
  // The empty map is handled first so that n - 1 below cannot wrap.
  if (daemons.empty()) {
    render_daemons_empty(buf, area);
    return;
  }
  const std::vector<DaemonGroup> groups = group_view(daemons);
  // Each pair points into groups, a local that outlives the loop that draws the rows. There is one
  // pair per member, group after group.
  std::vector<std::pair<const DaemonGroup*, const GroupMember*>> rows;
  for (const DaemonGroup& g : groups) {
    for (const GroupMember& m : g.members) rows.emplace_back(&g, &m);
  }
  const uint64_t n = rows.size();
  const uint64_t s = std::min<uint64_t>(cursor, n - 1);
  // table_window fits the window to the area height around the clamped cursor, and rows_of gives
  // its start and end rows.
  const auto window = table_window(n, s, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("DAEMONS", fmt::format("{} live · {} groups", n, groups.size()));
  // The window counter in the title is built from the same window, so it agrees with the rows
  // drawn.
  push_window_counter(block.title, s, n, window);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(2),  Constraint::length(10), Constraint::length(12),
                  Constraint::length(14), Constraint::length(18), Constraint::length(9),
                  Constraint::length(10), Constraint::length(6),  Constraint::length(9)};
  table.column_spacing = 2;
  table.header = header_row({" ", "DAEMON", "KIND", "LINEAGE", "NODE", "STATE", "HEALTH", "SAT", "AGE"});
  for (uint64_t i = win.start; i < win.end; ++i) {
    const auto& [group, member] = rows[i];
    const grivix::DaemonView& d = *member->daemon;
    const bool marked = i == cursor;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(hex_id(member->id), marked ? palette::title_bold : palette::text);
    r.cells.emplace_back(group->name, palette::info);
    r.cells.emplace_back(group_member_role_label(member->role, member->index, group->kind, group->fork_seq),
                         lineage_style(group->kind));
    r.cells.emplace_back(id_spans(hex_id(d.host), palette::text));
    r.cells.emplace_back(std::string(daemon_state_word(d.status)), Style{.fg = daemon_state_color(d.status)});
    r.cells.emplace_back(std::string(daemon_health_word(d.health, "—")),
                         Style{.fg = daemon_health_color(d.health, palette::kDim)});
    // The runtime does not measure a daemon's saturation; its age is the time since it started.
    r.cells.emplace_back(format_saturation(std::nullopt), palette::text);
    r.cells.emplace_back(format_duration(d.since_ms), palette::muted);
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // window_selection turns the absolute cursor into the table's selection within the window.
  state.selected = window_selection(cursor, win);
  table.render(buf, block.inner(area), state);
}

void render_daemons(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  render_daemons_tab(buf, area, app.state().daemons, app.daemons_cursor);
}

namespace {

void open_daemon_under_cursor(App& app) {
  // The rows are fetched afresh so the index is checked against the current list, and an
  // out-of-range cursor opens nothing. The record is moved out of this local copy into the page.
  auto rows = app.daemon_rows();
  if (app.daemons_cursor < rows.size()) {
    app.open_daemon_page(rows[app.daemons_cursor].id, std::move(rows[app.daemons_cursor].record));
  }
}

// Enter opens the daemon page, while l, r, R and d run shared actions. d carries help but no
// footer hint.
constexpr TabKey kDaemonsKeys[] = {
    {.code = term::KeyCode::Enter, .run = open_daemon_under_cursor, .hint = {"Enter", " daemon   "}},
    {.ch = U'l', .run = logs_of_selected_daemon, .help = &kLogsJumpHelp, .hint = {"l", " logs   "}},
    {.ch = U'r', .run = stage_restart_host, .help = &kRestartHelp, .hint = {"r", " restart   "}},
    {.ch = U'R', .run = stage_force_restart, .help = &kForceRestartHelp, .hint = {"R", " ICE restart   "}},
    {.ch = U'd', .run = stage_drain_host, .help = &kDrainHelp},
};

}  // namespace

// The last-row bound comes from the same daemon_rows list that Enter indexes, so the cursor cannot
// rest past a row Enter can open.
constexpr TabDescriptor kDaemonsTab{
    .title = "DAEMONS",
    .key = U'3',
    .draw = render_daemons,
    .cursor = &App::daemons_cursor,
    .last_row = [](const App& app) { return last_row_of(app.daemon_rows().size()); },
    .keys = kDaemonsKeys,
};

}  // namespace qel::drox::tabs
