/*
 * Draws the SUBNETS tab and defines its descriptor. `render_subnets` gathers a `SubnetsView` from
 * the App each frame: the aggregator's subnets, the local subnet and rows, and whether a node is
 * attached. `render_subnets_tab` then draws an empty panel, or a bordered table windowed around
 * the clamped cursor. `subnet_health_cell` and `subnet_parent_text` are also used by the subnet
 * page's summary. Enter reads the rows again and opens the page for the cursored subnet, clamping
 * the cursor the same way.
 */
#include "drox/src/tabs/subnets.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;

// These are the codes compared against `NodeView::health`. Any other value falls to the switch's
// default.
constexpr uint8_t kHealthy = 0, kDegraded = 1, kUnreachable = 2;

// Fills the AGG and LOCAL cells: "yes" in accent, otherwise a muted dash.
widgets::Line yes_or_dash(bool yes) {
  return yes ? widgets::Line("yes", palette::accent) : widgets::Line("—", palette::muted);
}

}  // namespace

// The global id has no parent, so it shows a dash rather than calling `parent()`.
std::string subnet_parent_text(subnet::SubnetId id) { return id.is_global() ? "—" : id.parent().text(); }

widgets::Span subnet_health_cell(const std::vector<uint64_t>& members,
                                 const std::map<uint64_t, grivix::NodeView>& nodes) {
  // Members missing from the node map are skipped entirely, so they count neither as found nor as
  // unhealthy.
  uint64_t found = 0, healthy = 0, degraded = 0, unreachable = 0;
  for (uint64_t id : members) {
    const auto it = nodes.find(id);
    if (it == nodes.end()) continue;
    ++found;
    switch (it->second.health) {
      case kHealthy: ++healthy; break;
      case kDegraded: ++degraded; break;
      case kUnreachable: ++unreachable; break;
      default: break;  // no health: counted as found only
    }
  }
  // No member found: a muted dash rather than "0/0".
  if (found == 0) return widgets::Span{"—", palette::muted};
  // Unreachable outranks the rest. With 3 found, 2 healthy and 1 unreachable the cell is alert
  // "2/3". With 2 healthy and 1 without a health it is warn "2/3", because healthy < found. It is
  // accent only when all are healthy.
  const widgets::Color color = unreachable > 0                       ? palette::kAlert
                               : degraded > 0 || healthy < found     ? palette::kWarn
                                                                     : palette::kAccent;
  return widgets::Span{fmt::format("{}/{}", healthy, found), Style{.fg = color}};
}

void render_subnets_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  render_empty_panel(buf, area, "SUBNETS", "no mesh attached", "no mesh handle wired into the drox",
                     "the in-process runtime doesn't carry a MeshNode today — attaches when remote-attach lands or "
                     "the CLI plumbs one in.");
}

void render_subnets_tab(widgets::Buffer& buf, const widgets::Rect& area, const SubnetsView& view,
                        const std::map<uint64_t, grivix::NodeView>& nodes, uint64_t cursor) {
  // With a node but no rows, the panel and table are still drawn. The title reads "0 known" and
  // 0/0, and no rows are drawn.
  if (!view.has_node && view.rows.empty()) {
    render_subnets_empty(buf, area);
    return;
  }
  const uint64_t n = view.rows.size();
  // The cursor is clamped to the last row. For example, cursor 12 over 5 rows gives 4.
  const uint64_t c = n == 0 ? 0 : std::min<uint64_t>(cursor, n - 1);
  uint64_t peers = 0;
  // Member lists are summed as they are, so a node listed in two subnets counts twice toward the
  // peers total.
  for (const auto& row : view.rows) peers += row.members.size();
  const auto window = table_window(n, c, area.height);
  // Without a window (no rows, or a block under 4 rows high), `rows_of` yields an empty window and
  // the loop below draws nothing.
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block = titled_panel("SUBNETS");
  block.title.push(fmt::format("    local: {} · {} known · {} peers", view.local ? view.local->text() : "—", n, peers),
                   palette::dim);
  block.title.push(fmt::format("    {}/{}", n == 0 ? 0 : c + 1, n), palette::muted);
  push_window_markers(block.title, n, window);
  block.render(buf, area);

  widgets::Table table;
  // There are eight widths, eight header labels and eight cells per row. These must stay in step
  // when a column is added or removed.
  table.widths = {Constraint::length(2), Constraint::length(10), Constraint::length(8), Constraint::length(6),
                  Constraint::length(8), Constraint::length(8), Constraint::length(5), Constraint::min(0)};
  table.column_spacing = 2;
  table.header = header_row({" ", "SUBNET", "PARENT", "DEPTH", "MEMBERS", "HEALTH", "AGG", "LOCAL"});
  // Only the window's rows are built. `i` is an absolute row index.
  for (uint64_t i = win.start; i < win.end; ++i) {
    const mesh::SubnetRow& row = view.rows[i];
    const bool marked = i == c;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(row.subnet.text(), marked ? palette::title_bold : palette::text);
    r.cells.emplace_back(subnet_parent_text(row.subnet), palette::muted);
    r.cells.emplace_back(fmt::format("{}", row.subnet.depth()), palette::text);
    r.cells.emplace_back(fmt::format("{}", row.members.size()), palette::text);
    r.cells.emplace_back(std::vector<widgets::Span>{subnet_health_cell(row.members, nodes)});
    r.cells.push_back(yes_or_dash(view.aggregated.contains(row.subnet)));
    r.cells.push_back(yes_or_dash(row.local));
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // The table's selection is relative to the window, and there is none when the cursor lies
  // outside it.
  state.selected = window_selection(c, win);
  table.render(buf, block.inner(area), state);
}

void render_subnets(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  SubnetsView view;
  view.aggregated = app.aggregator_subnets();
  auto [local, rows] = app.subnet_rows();
  // A missing local subnet leaves `view.local` empty, and the title shows a dash.
  if (local) view.local = subnet::SubnetId(*local);
  view.rows = std::move(rows);
  view.has_node = app.has_node();
  render_subnets_tab(buf, area, view, app.state().nodes, app.subnets_cursor);
}

namespace {

void open_subnet_under_cursor(App& app) {
  // Reads the rows afresh rather than relying on what was drawn. With no rows, Enter does nothing.
  const auto rows = app.subnet_rows().second;
  if (rows.empty()) return;
  // The same clamp the table uses, so Enter opens the row that is marked.
  app.open_subnet_page(rows[std::min<uint64_t>(app.subnets_cursor, rows.size() - 1)]);
}

constexpr TabKey kSubnetsKeys[] = {
    {.code = term::KeyCode::Enter, .run = open_subnet_under_cursor, .hint = {"Enter", " detail   "}},
};

}  // namespace

// Selected with H. ↑/↓ move `App::subnets_cursor`, up to the last index of the current subnet
// rows.
constexpr TabDescriptor kSubnetsTab{
    .title = "SUBNETS",
    .key = U'H',
    .draw = render_subnets,
    .cursor = &App::subnets_cursor,
    .last_row = [](const App& app) { return last_row_of(app.subnet_rows().second.size()); },
    .keys = kSubnetsKeys,
};

}  // namespace qel::drox::tabs
