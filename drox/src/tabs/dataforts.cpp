/*
 * Draws the DATAFORTS tab and declares its keys. render_dataforts collects one row per reachable
 * datafort and reads the local blob adapters' counters into AdapterStatusRow copies. When the
 * first row is the local one, it replaces that row's disk figures with the adapters' sums.
 * render_dataforts_tab then stacks a windowed table, a one-line disk gauge for the cursor row, an
 * optional GREEDY panel, adapter and node panels, and counter panels. Counter totals come from
 * datafort_totals, which sums adapters only for a local row, while remote rows show notes in place
 * of counters.
 */
#include "drox/src/tabs/dataforts.hpp"

#include "drox/src/app.hpp"
#include "drox/src/dataforts.hpp"
#include "drox/src/tabs/groups.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/table.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;

// The capability a remote datafort's row lists when it advertises overflow. The OVERFLOW column
// looks for it in row.caps.
constexpr std::string_view kOverflowTag = "dataforts.blob.overflow";
// The table shows at most this many rows before it scrolls; its height is that count plus 3.
constexpr size_t kMaxTableRows = 10;

// Used ratios from 0.95 up are alert, from 0.85 up are warn, and anything lower is title colour.
// So 0.9 is warn and 0.5 is title.
widgets::Color ratio_color(double r) { return r >= 0.95 ? palette::kAlert : r >= 0.85 ? palette::kWarn : palette::kTitle; }

// An absent health, or any word other than the three, is dim. Comparing the optional to a string
// is false when the optional is empty.
Style health_style(const std::optional<std::string_view>& health) {
  if (health == "Healthy") return palette::accent;
  if (health == "Degraded") return palette::warn;
  if (health == "Unreachable") return palette::alert;
  return palette::dim;
}

Line disk_cell(const DatafortRow& row) {
  double r = 0;
  // The ratio stays 0 when either figure is missing or the total is zero. It is capped at 1 when
  // used exceeds total.
  if (row.disk_used && row.disk_total && *row.disk_total > 0) {
    r = std::min(static_cast<double>(*row.disk_used) / static_cast<double>(*row.disk_total), 1.0);
  }
  // The cast truncates: 30 of 40 gives 75%, and 999 of 1000 gives 99%.
  const auto p = static_cast<uint16_t>(r * 100.0);
  Line line;
  line.spans.push_back(gauge_bar(p, 10, ratio_color(r)));
  line.push(fmt::format(" {:>3}%", p), palette::muted);
  return line;
}

widgets::Span overflow_cell(const DatafortRow& row, std::span<const AdapterStatusRow> adapters) {
  if (row.is_local) {
    // For the local row the column reads the adapters. Any active overflow shows ACTIVE before any
    // enabled adapter is considered.
    if (std::any_of(adapters.begin(), adapters.end(), [](const auto& a) { return a.overflow_active; })) {
      return {"ACTIVE", palette::warn};
    }
    if (std::any_of(adapters.begin(), adapters.end(), [](const auto& a) { return a.overflow_enabled; })) {
      return {"enabled", palette::accent};
    }
    return {"off", palette::muted};
  }
  // A remote row only has its advertised caps, so it can show enabled or off but never ACTIVE.
  if (std::find(row.caps.begin(), row.caps.end(), kOverflowTag) != row.caps.end()) return {"enabled", palette::accent};
  return {"off", palette::muted};
}

void render_greedy(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& row) {
  // Called only when the row has a greedy profile, since the profile is dereferenced unchecked.
  const GreedyProfile& g = *row.greedy;
  widgets::Block block = titled_panel("GREEDY");
  block.title.push("    " + row.id_text(), palette::warn);
  block.render(buf, area);
  const auto [left, right] = widgets::split(block.inner(area), widgets::Direction::Horizontal,
                                            {Constraint::percentage(50), Constraint::percentage(50)});
  std::string scopes;
  // Scopes are joined with " · ". With none, a dash shows with the note that any scope is
  // admitted.
  for (const std::string& s : g.scopes) scopes += (scopes.empty() ? "" : " · ") + s;
  widgets::Paragraph l;
  l.lines.push_back(greedy_field_line("scopes              ", scopes.empty() ? "—  (admits any scope)" : scopes));
  l.lines.push_back(greedy_field_line("proximity_max_rtt   ", fmt::format("{} ms", g.proximity_max_rtt_ms)));
  l.lines.push_back(greedy_field_line("per_channel_cap     ", format_bytes_spaced(g.per_channel_cap)));
  l.lines.push_back(greedy_field_line("total_cap           ", format_bytes_spaced(g.total_cap)));
  l.render(buf, left);
  widgets::Paragraph r;
  r.lines.push_back(greedy_field_line(
      "bandwidth_budget    ",
      fmt::format("{:.0f}% of {}/s", g.bandwidth_share * 100.0, format_bytes_spaced(g.bandwidth_budget))));
  r.lines.push_back(greedy_field_line("intent_match        ", std::string(g.intent_match)));
  r.lines.push_back(greedy_field_line("colocation_policy   ", std::string(g.colocation_policy)));
  r.lines.push_back(greedy_field_line("observer_inflight_cap", fmt::format("{}", g.observer_inflight_cap)));
  r.render(buf, right);
}

void render_adapters(widgets::Buffer& buf, const widgets::Rect& area, std::span<const AdapterStatusRow> adapters) {
  widgets::Block block = titled_panel("ADAPTERS");
  block.title.push(fmt::format("    {} on this datafort", adapters.size()), palette::dim);
  block.render(buf, area);
  widgets::Paragraph p;
  for (const AdapterStatusRow& a : adapters) p.lines.push_back(adapter_line(a));
  if (adapters.empty()) p.lines.emplace_back("  no adapters", palette::dim);
  p.render(buf, block.inner(area));
}

// The block is taken by value, so callers can hand over a titled panel they built in place.
void render_counters(widgets::Buffer& buf, const widgets::Rect& area, widgets::Block block, std::vector<Line> lines) {
  block.render(buf, area);
  widgets::Paragraph p;
  p.lines = std::move(lines);
  p.render(buf, block.inner(area));
}

void render_remote_datafort(widgets::Buffer& buf, const widgets::Rect& area, std::string_view name,
                            std::string_view note) {
  widgets::Block block = titled_panel(name);
  block.title.push("    remote", palette::muted);
  // A blank line, then the note indented two columns.
  render_counters(buf, area, std::move(block), {Line(), Line(fmt::format("  {}", note), palette::dim)});
}

}  // namespace

DatafortTotals datafort_totals(const DatafortRow& row, std::span<const AdapterStatusRow> adapters) {
  DatafortTotals t;
  // A remote row takes disk used and total from its own figures, or zero when they are absent. Its
  // counters and overflow flag keep the totals' defaults.
  if (!row.is_local) {
    t.disk_used = row.disk_used.value_or(0);
    t.disk_total = row.disk_total.value_or(0);
    return t;
  }
  for (const AdapterStatusRow& a : adapters) {
    // Each counter is summed across adapters with saturating_add, so a sum that would overflow
    // uint64_t stops at the maximum instead of wrapping. overflowing turns on once any adapter has
    // an active overflow.
    for (size_t i = 0; i < t.counters.size(); ++i) t.counters[i] = wire::saturating_add(t.counters[i], a.counters[i]);
    t.overflowing = t.overflowing || a.overflow_active;
  }
  // A local row's disk figures are the summed disk-used and disk-capacity counters, so they equal
  // the adapters' totals whatever the row itself carried.
  t.disk_used = t.counters[kDiskUsedCounter];
  t.disk_total = t.counters[kDiskCapacityCounter];
  return t;
}

std::vector<AdapterStatusRow> adapter_status_rows(
    std::span<const std::shared_ptr<dataforts::MeshBlobAdapter>> adapters) {
  std::vector<AdapterStatusRow> rows;
  rows.reserve(adapters.size());
  for (const auto& adapter : adapters) {
    const dataforts::BlobAdapterCounters c = adapter->counters();
    AdapterStatusRow row;
    row.name = adapter->name();
    // Only the first row.counters.size() values of the adapter's counters are copied. The
    // OverflowActive counter is also read into a flag, where nonzero means active.
    std::copy_n(c.begin(), row.counters.size(), row.counters.begin());
    row.overflow_active = c[static_cast<size_t>(dataforts::BlobCounter::OverflowActive)] != 0;
    row.overflow_enabled = adapter->overflow_enabled();
    rows.push_back(std::move(row));
  }
  return rows;
}

widgets::Line counter_line(std::string_view label, uint64_t value) {
  // The label is padded to 32 columns so values line up, and a zero value is muted.
  Line line(fmt::format("  {:<32}", label), palette::dim);
  return line.push(fmt::format("{}", value), value != 0 ? palette::text : palette::muted);
}

widgets::Line bytes_counter_line(std::string_view label, uint64_t value) {
  Line line(fmt::format("  {:<32}", label), palette::dim);
  // Same layout as counter_line, with the value shown as spaced bytes.
  return line.push(format_bytes_spaced(value), value != 0 ? palette::text : palette::muted);
}

widgets::Line greedy_field_line(std::string_view label, std::string value) {
  Line line("  " + std::string(label), palette::dim);
  return line.push(std::move(value), palette::text);
}

widgets::Line datafort_disk_line(const DatafortTotals& totals) {
  // A zero total gives ratio 0, so a datafort with no known disk reads 0% STEADY with a healthy
  // gate.
  const double ratio =
      totals.disk_total > 0 ? static_cast<double>(totals.disk_used) / static_cast<double>(totals.disk_total) : 0.0;
  // The percent is capped at 100 for the gauge and text, while ratio keeps the uncapped value for
  // the state and gate tests below.
  const auto p = static_cast<uint16_t>(std::min(ratio * 100.0, 100.0));
  std::string_view state = "STEADY";
  widgets::Color color = palette::kMuted, bar = palette::kTitle;
  // For example, 90 of 100 gives 0.9, which is WATCH in warn with a healthy gate. 96 of 100 gives
  // EMIT in alert and an UNHEALTHY gate. 50 of 100 stays STEADY.
  if (ratio >= 0.95) {
    state = "EMIT";
    color = bar = palette::kAlert;
  } else if (ratio >= 0.85) {
    state = "WATCH";
    color = bar = palette::kWarn;
  }
  Line line("disk ", palette::dim);
  line.spans.push_back(gauge_bar(p, 28, bar));
  line.push(fmt::format("  {}% ", p), Style{.fg = color});
  line.push(fmt::format("({} / {})    ", format_bytes_spaced(totals.disk_used), format_bytes_spaced(totals.disk_total)),
            palette::muted);
  line.push("gate ", palette::dim);
  if (totals.disk_total > 0 && ratio >= 0.95) {
    line.push("UNHEALTHY", palette::alert);
  } else {
    line.push("healthy", palette::accent);
  }
  // The thresholds text prints the same 95 and 85 that the branches above test.
  line.push(fmt::format("    thresholds emit≥{:.0f}% clear≤{:.0f}%    ", 95.0, 85.0), palette::muted);
  line.push(std::string(state), Style{.fg = color});
  return line;
}

widgets::Line adapter_line(const AdapterStatusRow& a) {
  // Each adapter's gauge uses its own disk-used and capacity counters, with the same cap at 1 and
  // truncation as the table's disk cell.
  const uint64_t used = a.counters[kDiskUsedCounter], capacity = a.counters[kDiskCapacityCounter];
  const double r = capacity > 0 ? std::min(static_cast<double>(used) / static_cast<double>(capacity), 1.0) : 0.0;
  const auto p = static_cast<uint16_t>(r * 100.0);
  Line line(fmt::format("  {:<14}", a.name), palette::text);
  line.spans.push_back(gauge_bar(p, 10, ratio_color(r)));
  line.push(fmt::format(" {:>3}%  ", p), palette::muted);
  line.push(fmt::format("{} / {}", format_bytes_spaced(used), format_bytes_spaced(capacity)), palette::muted);
  // Active overflow wins over enabled, in the same order as the local OVERFLOW cell.
  if (a.overflow_active) {
    line.push("  ACTIVE", palette::warn);
  } else if (a.overflow_enabled) {
    line.push("  enabled", palette::accent);
  } else {
    line.push("  off", palette::muted);
  }
  return line;
}

void render_datafort_node_panel(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& row) {
  // The host node panel is drawn with percents rounded down.
  render_host_node_panel(buf, area, row, PercentRounding::Down);
}

void render_datafort_detail(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& row,
                            const DatafortTotals& totals) {
  const auto [left, right] =
      widgets::split(area, widgets::Direction::Horizontal, {Constraint::percentage(50), Constraint::percentage(50)});
  // A remote datafort gets two note panels instead of counters, since its totals carry no adapter
  // counters.
  if (!row.is_local) {
    render_remote_datafort(buf, left, "STORE / FETCH / GC", "adapter-level counters live on the host node");
    render_remote_datafort(buf, right, "OVERFLOW", "remote dataforts surface overflow only via the cap advertisement");
    return;
  }
  const AdapterCounters& c = totals.counters;
  // Counters 0 to 3 fill the left panel; the right panel starts at counter 6.
  render_counters(buf, left, titled_panel("STORE / FETCH / GC"),
                  {counter_line("blobs_stored_total", c[0]), counter_line("blobs_fetched_total", c[1]),
                   bytes_counter_line("bytes_stored_total", c[2]), counter_line("gc_swept_total", c[3])});
  widgets::Block overflow = titled_panel("OVERFLOW");
  overflow.title.push("    ", palette::dim);
  if (totals.overflowing) {
    overflow.title.push("ACTIVE", palette::warn);
  } else {
    overflow.title.push("idle", palette::muted);
  }
  std::vector<Line> lines{counter_line("pushes_admitted_total", c[6]), counter_line("push_errors_total", c[7]),
                          bytes_counter_line("pushed_bytes_total", c[8])};
  constexpr std::string_view kRest[] = {"rejected_no_target",       "rejected_no_storage_cap",
                                        "rejected_not_participating", "rejected_sender_not_overflowing",
                                        "rejected_unhealthy",       "rejected_scope_mismatch",
                                        "rejected_insufficient_disk", "high_water_triggered",
                                        "low_water_cleared"};
  // The nine names take counters 9 through 17 in order, one name per index.
  for (size_t i = 0; i < std::size(kRest); ++i) lines.push_back(counter_line(kRest[i], c[9 + i]));
  render_counters(buf, right, std::move(overflow), std::move(lines));
}

void render_dataforts_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("DATAFORTS", "no dataforts reachable");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no datafort reachable from this drox",
                              "wire a MeshBlobAdapter locally or join a cluster with a storage peer");
}

void render_dataforts_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const DatafortRow> rows,
                          std::span<const AdapterStatusRow> adapters, uint64_t cursor) {
  // The empty case is handled first so n - 1 cannot wrap.
  if (rows.empty()) {
    render_dataforts_empty(buf, area);
    return;
  }
  const uint64_t n = rows.size();
  // The cursor is clamped to the last row, so the panels below always describe a real row.
  const uint64_t c = std::min<uint64_t>(cursor, n - 1);
  const DatafortRow& selected = rows[c];
  // From top to bottom the heights are: the table, three lines for the disk gauge, eight for
  // GREEDY when the cursor row has a profile, the rest for the middle, and fourteen for the
  // counters. With 4 rows the table gets 7 lines; with 25 rows it stays at 13 and scrolls.
  std::vector<Constraint> parts{Constraint::length(static_cast<uint16_t>(std::min<uint64_t>(n, kMaxTableRows) + 3)),
                                Constraint::length(3)};
  if (selected.greedy) parts.push_back(Constraint::length(8));
  parts.push_back(Constraint::min(0));
  parts.push_back(Constraint::length(14));
  const std::vector<widgets::Rect> areas = widgets::split(area, widgets::Direction::Vertical, parts);
  const widgets::Rect& table_area = areas[0];
  const widgets::Rect& line_area = areas[1];
  // The middle area is second from last whether or not GREEDY was added. GREEDY, when present, is
  // areas[2].
  const widgets::Rect& middle = areas[areas.size() - 2];
  const widgets::Rect& detail = areas.back();

  const auto window = table_window(n, c, table_area.height);
  const widgets::ScrollWindow win = rows_of(window);
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("DATAFORTS", fmt::format("{} reachable", n));
  push_window_counter(block.title, c, n, window);
  block.render(buf, table_area);

  widgets::Table table;
  table.widths = {Constraint::length(2),  Constraint::length(20), Constraint::length(7), Constraint::length(11),
                  Constraint::length(16), Constraint::length(5),  Constraint::min(8)};
  table.column_spacing = 2;
  table.header = header_row({" ", "NODE", "ROLE", "HEALTH", "DISK", "ADAPT", "OVERFLOW"});
  for (uint64_t i = win.start; i < win.end; ++i) {
    const DatafortRow& row = rows[i];
    const bool marked = i == c;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(row.id_text(), marked ? palette::title_bold : palette::text);
    r.cells.emplace_back(row.is_local ? "local" : "remote", row.is_local ? palette::info : palette::muted);
    const Style hs = health_style(row.health);
    // A dim style means no health or an unknown word, shown as a dash. Only the three known words
    // reach the dereference.
    r.cells.emplace_back(hs.fg == palette::kDim ? std::string("—") : std::string(*row.health), hs);
    r.cells.push_back(disk_cell(row));
    // Only the local row owns the adapters here, so its count shows right-aligned in three columns
    // and remote rows show a dash.
    r.cells.emplace_back(row.is_local ? fmt::format("{:>3}", adapters.size()) : "  —", palette::muted);
    r.cells.emplace_back(std::vector<widgets::Span>{overflow_cell(row, adapters)});
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  state.selected = window_selection(c, win);
  table.render(buf, block.inner(table_area), state);

  // Adapters belong only to the local datafort. A remote selection passes an empty span, so its
  // totals and panels never take local adapters.
  const std::span<const AdapterStatusRow> own = selected.is_local ? adapters : std::span<const AdapterStatusRow>{};
  const DatafortTotals totals = datafort_totals(selected, own);
  widgets::Block line_block = titled_panel("DATAFORT");
  line_block.title.push("    " + selected.id_text(), palette::warn);
  line_block.render(buf, line_area);
  widgets::render_line(buf, line_block.inner(line_area), datafort_disk_line(totals));

  if (selected.greedy) render_greedy(buf, areas[2], selected);

  // The adapter and node panels are drawn only when the middle has at least 4 lines. A local row
  // splits it in half; a remote row gives all of it to the node panel.
  if (middle.height >= 4) {
    if (selected.is_local) {
      const auto [left, right] = widgets::split(middle, widgets::Direction::Horizontal,
                                                {Constraint::percentage(50), Constraint::percentage(50)});
      render_adapters(buf, left, own);
      render_datafort_node_panel(buf, right, selected);
    } else {
      render_datafort_node_panel(buf, middle, selected);
    }
  }
  render_datafort_detail(buf, detail, selected, totals);
}

void open_datafort_node_page(App& app, uint64_t index) {
  // Rows are rebuilt from the state and host figures, and an index past the end opens nothing.
  const std::vector<DatafortRow> rows =
      collect_dataforts(app.state(), app.local_node_id, app.host_figures());
  if (index >= rows.size()) return;
  app.open_node_page(rows[index].node_id, rows[index].label);
}

void clamp_datafort_cursor(App& app) {
  const std::vector<DatafortRow> rows =
      collect_dataforts(app.state(), app.local_node_id, app.host_figures());
  // An empty list puts the cursor at 0; otherwise a cursor past the end moves to the last row.
  if (app.dataforts_cursor >= rows.size()) app.dataforts_cursor = rows.empty() ? 0 : rows.size() - 1;
}

void render_dataforts(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  std::vector<DatafortRow> rows =
      collect_dataforts(app.state(), app.local_node_id, app.host_figures());
  const std::vector<AdapterStatusRow> adapters = adapter_status_rows(app.parts().blob_adapters);
  // The local row's disk is its adapters' together.
  if (!rows.empty() && rows.front().is_local) {
    // This makes the table's disk cell match the gauge and counters drawn when the local row is
    // selected.
    const DatafortTotals totals = datafort_totals(rows.front(), adapters);
    rows.front().disk_used = totals.disk_used;
    rows.front().disk_total = totals.disk_total;
  }
  render_dataforts_tab(buf, area, rows, adapters, app.dataforts_cursor);
}

namespace {

constexpr KeyHelp kToBlobsHelp{HelpGroup::Navigation, 5, "b", "DATAFORTS: jump to BLOBS"};

std::vector<DatafortRow> datafort_rows(const App& app) {
  // The key handlers and the last-row bound build rows with empty host figures.
  return collect_dataforts(app.state(), app.local_node_id, HostFigures{});
}

void open_datafort_node(App& app) {
  const auto rows = datafort_rows(app);
  if (app.dataforts_cursor >= rows.size()) return;
  const DatafortRow& row = rows[app.dataforts_cursor];
  // The local row opens its page labelled "local"; a remote row uses its own label.
  app.open_node_page(row.node_id, row.is_local ? std::optional<std::string>("local") : row.label);
}

void logs_of_datafort_node(App& app) {
  const auto rows = datafort_rows(app);
  // An out-of-range cursor jumps nowhere.
  if (app.dataforts_cursor < rows.size()) app.jump_to_logs(rows[app.dataforts_cursor].node_id);
}

// Enter opens the cursor row's node page, b switches to the BLOBS tab, and l jumps to that node's
// logs.
constexpr TabKey kDatafortsKeys[] = {
    {.code = term::KeyCode::Enter, .run = open_datafort_node, .hint = {"Enter", " detail   "}},
    {.ch = U'b', .run = [](App& app) { app.tab = Tab::Blobs; }, .help = &kToBlobsHelp, .hint = {"b", " blobs   "}},
    {.ch = U'l', .run = logs_of_datafort_node, .help = &kLogsJumpHelp, .hint = {"l", " logs   "}},
};

}  // namespace

// The cursor bound uses datafort_rows, the same list that the Enter and l handlers index.
constexpr TabDescriptor kDatafortsTab{
    .title = "DATAFORTS",
    .key = U'5',
    .draw = render_dataforts,
    .cursor = &App::dataforts_cursor,
    .last_row = [](const App& app) { return last_row_of(datafort_rows(app).size()); },
    .keys = kDatafortsKeys,
};

}  // namespace qel::drox::tabs
