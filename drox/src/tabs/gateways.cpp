/*
 * Builds and draws the GATEWAYS tab from the local node's tables. gateway_view joins three reads
 * from the node: the gateway snapshot, a hash-to-channel table, and the member count of each known
 * subnet. It then makes one row per export rule, with the channel name and visibility found by
 * hash and the reach summed over the rule's targets. render_gateways_tab clamps the cursor, asks
 * table_window which rows fit the height, and draws only that window under a title of gateway
 * counters. The view is rebuilt from the node at every frame.
 */
#include "drox/src/tabs/gateways.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/table.hpp"
#include "src/adapter/qel/subnet/gateway.hpp"
#include "wire/src/channel/name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;


// Joins the targets' texts with ", "; a rule with no targets gives an empty string.
std::string targets_text(const std::vector<subnet::SubnetId>& targets) {
  std::string out;
  for (const subnet::SubnetId& t : targets) {
    if (!out.empty()) out += ", ";
    out += t.text();
  }
  return out;
}

}  // namespace

std::string_view visibility_text(uint8_t visibility) {
  // The names are string literals, so the returned view stays valid after the call.
  switch (visibility) {
    case 0: return "local";
    case 1: return "parent";
    case 2: return "exported";
    case 3: return "global";
    default: return "—";
  }
}

std::unordered_map<uint64_t, GatewayChannel> gateway_channel_table(const mesh::NodeTables* node) {
  std::unordered_map<uint64_t, GatewayChannel> table;
  // Each listed row is re-checked against the node and validated as a channel name before it is
  // hashed; insert_or_assign lets a later row with the same hash replace an earlier one.
  for (auto& row : mesh::gateway_channel_rows(node)) {
    if (!mesh::channel_lookup(node, row.name)) continue;  // removed since it was listed
    auto name = wire::validate_channel_name(row.name);
    if (!name) continue;  // a prefix key or a malformed name names no channel
    // The hash is taken over the validated name's view, the same key that gateway_view looks up
    // with each rule's channel_hash.
    table.insert_or_assign(subnet::gateway_channel_hash(name->view()), GatewayChannel{name->str(), row.visibility});
  }
  return table;
}

std::optional<GatewayView> gateway_view(const mesh::NodeTables* node) {
  auto gateway = mesh::gateway_snapshot(node);
  // No gateway means no view, which makes the tab draw its empty panel.
  if (!gateway) return std::nullopt;
  const auto channels = gateway_channel_table(node);
  std::unordered_map<subnet::SubnetId, uint64_t> members;
  // Member counts are keyed by subnet id; a subnet listed twice keeps its last row's count.
  for (const auto& row : mesh::subnets_snapshot(node)) members[row.subnet] = row.members.size();

  GatewayView view{std::move(*gateway), {}};
  // Missing export rules are treated as an empty list, so a gateway without rules gives a view
  // with zero rows.
  for (auto& rule : mesh::gateway_export_rules(node).value_or(std::vector<subnet::GatewayExportRule>{})) {
    GatewayRow row;
    row.hash = rule.channel_hash;
    for (const subnet::SubnetId& t : rule.targets) {
      // Reach adds the member count of each known target: targets A with 3 members and an unknown
      // B give a reach of 3. A target listed twice is counted twice.
      if (auto it = members.find(t); it != members.end()) row.reach += it->second;
    }
    // Without a matching channel the row keeps no name and visibility 255, which draws as "—" in
    // both columns.
    if (auto it = channels.find(rule.channel_hash); it != channels.end()) {
      row.channel = it->second.name;
      row.visibility = it->second.visibility;
    }
    // The targets are moved only after the reach loop above has read them.
    row.targets = std::move(rule.targets);
    view.rows.push_back(std::move(row));
  }
  return view;
}

void render_gateways_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  render_empty_panel(
      buf, area, "GATEWAYS", "no gateway installed", "no SubnetGateway installed on the local mesh",
      "call MeshNode::set_channel_configs(...) — the gateway is built lazily alongside the channel registry.");
}

void render_gateways_tab(widgets::Buffer& buf, const widgets::Rect& area, const std::optional<GatewayView>& view,
                         uint64_t cursor) {
  if (!view) {
    render_gateways_empty(buf, area);
    return;
  }
  const std::vector<GatewayRow>& rows = view->rows;
  const uint64_t n = rows.size();
  // The cursor is clamped into the rules; with no rules it is 0 and the title shows "0/0".
  const uint64_t c = n == 0 ? 0 : std::min<uint64_t>(cursor, n - 1);
  // Only the rows in this window are drawn, and the selection is re-expressed relative to the
  // window's start.
  const auto window = table_window(n, c, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  const mesh::GatewaySnapshot& g = view->gateway;
  widgets::Block block = titled_panel("GATEWAYS");
  block.title.push(fmt::format("    local: {} · fwd: {} · drop: {} · {} peers · {} rules", g.local.text(), g.forwarded,
                               g.dropped, g.peers.size(), g.rules),
                   palette::dim);
  block.title.push(fmt::format("    {}/{}", n == 0 ? 0 : c + 1, n), palette::muted);
  push_window_markers(block.title, n, window);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(2),  Constraint::length(28), Constraint::length(9),
                  Constraint::length(18), Constraint::min(20),    Constraint::length(7)};
  table.column_spacing = 2;
  table.header = header_row({" ", "CHANNEL", "VIS", "HASH", "TARGETS", "REACH"});
  widgets::TableState state;
  // No rules gives a single muted placeholder row in place of the table body.
  if (n == 0) {
    widgets::Row r;
    for (const char* cell : {" ", "—", "—", "—", "no export rules; SubnetLocal / ParentVisible / Global only", "—"}) {
      r.cells.emplace_back(cell, palette::muted);
    }
    table.rows.push_back(std::move(r));
  }
  for (uint64_t i = win.start; i < win.end; ++i) {
    const GatewayRow& row = rows[i];
    const bool marked = i == c;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    if (row.channel) {
      r.cells.emplace_back(*row.channel, marked ? palette::title_bold : palette::text);
    } else {
      r.cells.emplace_back("—", palette::muted);
    }
    r.cells.emplace_back(std::string(visibility_text(row.visibility)), palette::info);
    // The hash prints as "0x" plus 16 zero-padded hex digits, 18 characters, which is the HASH
    // column's width.
    r.cells.emplace_back(fmt::format("{:#018x}", row.hash), palette::muted);
    r.cells.emplace_back(targets_text(row.targets), palette::text);
    r.cells.emplace_back(fmt::format("{}", row.reach), palette::text);
    table.rows.push_back(std::move(r));
  }
  state.selected = window_selection(c, win);
  table.render(buf, block.inner(area), state);
}

void render_gateways(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  render_gateways_tab(buf, area, gateway_view(app.parts().node.get()), app.gateways_cursor);
}

// The last row is counted from app.gateway_rules(), the same export rules gateway_view turns into
// rows.
constexpr TabDescriptor kGatewaysTab{
    .title = "GATEWAYS",
    .key = U'V',
    .draw = render_gateways,
    .cursor = &App::gateways_cursor,
    .last_row = [](const App& app) {
      return last_row_of(app.gateway_rules().value_or(std::vector<subnet::GatewayExportRule>{}).size());
    },
};

}  // namespace qel::drox::tabs
