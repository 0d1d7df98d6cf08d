/*
 * Draws the NODES table and its title from node rows plus daemon, anchor and NAT traversal inputs,
 * and registers the tab's keys. render_nodes takes the App's rows and cursor and builds the title.
 * It passes them through render_nodes_tab, which gathers NodeTableInputs, to render_nodes_table.
 * That function clamps the cursor, picks the visible window, draws the block and fills one row per
 * visible node with the small span formatters. The key table maps letters to staged node verbs by
 * index or to cluster-wide staging functions, and kNodesTab ties the draw function, the
 * nodes_cursor field and the keys together for the registry.
 */
#include "drox/src/tabs/nodes.hpp"

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Span;
using widgets::Style;

// Cell text for a feature absent from the build, used by the ANCHOR column when there is no anchor
// map and by the ICE cell.
constexpr std::string_view kNotInThisBuild = "not in this build";

// Columns 1 to 10, their eleven gaps and the two borders.
constexpr uint16_t kFixedWidth = 128;
// Floors for the ANCHOR column width and for the last (ICE) column, which takes whatever width is
// left.
constexpr uint16_t kAnchorMin = 21;
constexpr uint16_t kIceMin = 24;

// Placeholder for any cell with no value; every formatter below falls back to it.
Span dash() { return Span{"—", palette::dim}; }

// Health bytes 0, 1 and 2 are named; any other value, an unknown one included, shows as a dash.
Span health_span(uint8_t health) {
  switch (health) {
    case 0: return Span{"Healthy", palette::accent};
    case 1: return Span{"Degraded", palette::warn};
    case 2: return Span{"Unreachable", palette::alert};
    default: return dash();
  }
}

// Codes 1 to 3 and 5 show in info and 4 in alert; anything else, 0 included, shows as a dash.
Span maint_span(uint8_t code) {
  switch (code) {
    case 1: return Span{"drain", palette::info};
    case 2: return Span{"maint", palette::info};
    case 3: return Span{"exit", palette::info};
    case 5: return Span{"recovery", palette::info};
    case 4: return Span{"failed", palette::alert};
    default: return dash();
  }
}

// Two decimals coloured by band: below 0.5 accent, below 0.8 warn, otherwise alert, so 0.73 shows
// "0.73" in warn.
Span sat_span(std::optional<float> sat) {
  if (!sat) return dash();
  const float s = *sat;
  const Style style = s < 0.5f ? palette::accent : s < 0.8f ? palette::warn : palette::alert;
  return Span{fmt::format("{:.2f}", s), style};
}

// Unsigned subtraction floored at zero, so a counter that overruns another never wraps to a huge
// value.
uint64_t subtract_to_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The longest anchor text, capped by the room left beyond kFixedWidth, but never below kAnchorMin.
// With an area 160 wide the room is 32, so a 40-column anchor gets 32 and a 10-column one gets 21.
// Without anchors the width is 21.
uint16_t anchor_width(const std::optional<std::map<uint64_t, AnchorRecord>>& anchors, uint16_t area_width) {
  size_t longest = 0;
  if (anchors) {
    for (const auto& [id, anchor] : *anchors) longest = std::max<size_t>(longest, Span{peer_address_text(anchor), {}}.width());
  }
  // Guards against unsigned wrap when the area is narrower than the fixed columns.
  const uint16_t room = area_width > kFixedWidth ? static_cast<uint16_t>(area_width - kFixedWidth) : 0;
  const size_t capped = std::min<size_t>(longest, std::max(room, kAnchorMin));
  return static_cast<uint16_t>(std::max<size_t>(kAnchorMin, capped));
}

}  // namespace

// The result is a reference, so the empty set is a function-local static that outlives every call.
const std::set<std::string>& node_caps(const grivix::NodeView& node) {
  static const std::set<std::string> kNone;
  return node.report ? node.report->caps : kNone;
}

// A label is used as is and the url is then ignored. Each prefix loop removes repeats, https
// before http, and the stun suffix is added to any of the three texts, the no-address one
// included.
std::string peer_address_text(const AnchorRecord& anchor) {
  std::string text;
  if (anchor.label) {
    text = *anchor.label;
  } else if (!anchor.url) {
    text = "anchor (no address)";
  } else {
    std::string_view url = *anchor.url;
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    while (url.ends_with('/')) url.remove_suffix(1);
    text = std::string(url);
  }
  if (anchor.stun) return fmt::format("{} stun {}", text, *anchor.stun);
  return text;
}

Span rtc_status_span(const RtcStatus& rtc) {
  // Driver 0 and the not-in-build value are checked before the counters, so their text never
  // carries a ratio.
  if (rtc.driver == 0) return Span{"no rtc driver", palette::muted};
  if (rtc.driver == kRtcNotInThisBuild) return Span{std::string(kNotInThisBuild), palette::muted};
  const Style style = rtc.driver % 2 == 1 ? palette::info : palette::muted;
  // Checked before the division below, which would otherwise divide by zero.
  if (rtc.attempts == 0) return Span{"no attempts", style};
  // 7 successes of 10 attempts with 1 failure and 0 abandons gives "7/10 70%", and pending
  // 10−7−1−0 = 2 adds " +2 pending". llround rounds halves away from zero, so 2 of 3 shows 67%.
  const double pct = static_cast<double>(rtc.successes) / static_cast<double>(rtc.attempts) * 100.0;
  std::string text = fmt::format("{}/{} {}%", rtc.successes, rtc.attempts, std::llround(pct));
  // Each step floors at zero, so counters that sum past the attempts give 0 pending rather than
  // wrapping.
  const uint64_t pending =
      subtract_to_zero(subtract_to_zero(subtract_to_zero(rtc.attempts, rtc.successes), rtc.failures), rtc.abandons);
  if (pending > 0) text = fmt::format("{} +{} pending", text, pending);
  return Span{std::move(text), style};
}

Span usage_percent_span(std::optional<uint64_t> used, std::optional<uint64_t> total) {
  // A zero total is rejected here, before either division below.
  if (!used || !total || *total == 0) return dash();
  // The product is taken in 128 bits so used × 100 cannot overflow for large byte counts. The
  // division truncates, so 899 of 1000 shows 89%.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(*used) * 100 / *total;
  const uint64_t percent = scaled > 999 ? 999 : static_cast<uint64_t>(scaled);
  const double r = static_cast<double>(*used) / static_cast<double>(*total);
  // The colour bands use the unrounded ratio: 9 of 10 is warn and 19 of 20 is alert.
  const Style style = r >= 0.95 ? palette::alert : r >= 0.85 ? palette::warn : palette::text;
  return Span{fmt::format("{}%", percent), style};
}

Line nodes_title(std::span<const NodeRow> rows, uint64_t cursor) {
  const uint64_t live = rows.size();
  uint64_t healthy = 0, degraded = 0;
  // Rows with any other health byte count as live but neither healthy nor degraded.
  for (const auto& [id, node] : rows) {
    healthy += node.health == 0 ? 1 : 0;
    degraded += node.health == 1 ? 1 : 0;
  }
  // One-based position clamped to the last row: 5 rows and a cursor of 9 give "5/5", and no rows
  // give "0/0".
  const uint64_t position = live == 0 ? 0 : std::min<uint64_t>(cursor, live - 1) + 1;
  // Only the title line of the panel is kept; callers draw their own block.
  Line title = titled_panel("NODES").title;
  title.push(fmt::format("    {} live · {} healthy · {} degraded", live, healthy, degraded), palette::dim);
  title.push(fmt::format("    {}/{}", position, live), palette::muted);
  return title;
}

void render_nodes_table(widgets::Buffer& buf, const widgets::Rect& area, Line title, std::span<const NodeRow> rows,
                        uint64_t cursor, bool show_self, uint64_t self_id, uint8_t self_maint,
                        const NodeTableInputs& inputs) {
  const uint64_t n = rows.size();
  // Clamps the cursor for this draw only; the caller's stored value stays as it was.
  const uint64_t c = n == 0 ? 0 : std::min<uint64_t>(cursor, n - 1);
  // The rows that fit the area's height. The window markers go into the title before the block is
  // drawn, so they appear on its border.
  const auto window = table_window(n, c, area.height);
  const widgets::ScrollWindow win = rows_of(window);
  push_window_markers(title, n, window);

  widgets::Block block;
  block.border_style = palette::border;
  block.title = std::move(title);
  block.render(buf, area);

  // Daemon count per host node id, built once per draw so that each row looks up its count instead
  // of scanning the daemon map.
  std::unordered_map<uint64_t, uint64_t> hosted;
  for (const auto& [key, daemon] : inputs.daemons) ++hosted[daemon.host];

  widgets::Table table;
  // Twelve columns: the ANCHOR width follows its longest text, and the last column takes what
  // remains, at least kIceMin.
  table.widths = {Constraint::length(2),  Constraint::length(22), Constraint::length(11),
                  Constraint::length(7),  Constraint::length(5),  Constraint::length(5),
                  Constraint::length(5),  Constraint::length(5),  Constraint::length(8),
                  Constraint::length(10), Constraint::length(anchor_width(inputs.anchors, area.width)),
                  Constraint::min(kIceMin)};
  table.column_spacing = 2;
  table.header = header_row({" ", "NODE", "HEALTH", "RTT", "CPU", "MEM", "DISK", "SAT", "DAEMONS", "MAINT", "ANCHOR",
                             "ICE"});
  // Only rows inside the scroll window become table rows.
  for (uint64_t i = win.start; i < win.end; ++i) {
    const auto& [id, node] = rows[i];
    const bool marked = i == c;
    // The own row is found by id, not by position, and only when show_self is set.
    const bool self = show_self && id == self_id;
    const grivix::NodeReport* report = node.report ? &*node.report : nullptr;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(id_spans(hex_id(id), marked ? palette::title_bold : palette::text));
    r.cells.emplace_back(std::vector<Span>{health_span(node.health)});
    // The console's own row shows "self" instead of a measured RTT.
    const std::string rtt = self ? "self" : node.rtt_ms ? fmt::format("{}ms", *node.rtt_ms) : "—";
    r.cells.emplace_back(rtt, palette::text);
    const bool has_cpu = report && report->cpu_1m;
    r.cells.emplace_back(has_cpu ? fmt::format("{:.2f}", *report->cpu_1m) : "—", palette::text);
    r.cells.emplace_back(std::vector<Span>{report ? usage_percent_span(report->memory.used, report->memory.total)
                                                  : dash()});
    r.cells.emplace_back(
        std::vector<Span>{report ? usage_percent_span(report->disk.used, report->disk.total) : dash()});
    r.cells.emplace_back(std::vector<Span>{sat_span(report ? report->sat : std::nullopt)});
    const auto count = hosted.find(id);
    // Right-aligned in three characters; a node hosting no daemons shows 0.
    r.cells.emplace_back(fmt::format("{:>3}", count == hosted.end() ? 0 : count->second), palette::text);
    // For the own row, the caller's maintenance value replaces the one in the record.
    r.cells.emplace_back(std::vector<Span>{maint_span(self ? self_maint : node.maintenance)});
    // No anchor map at all means the feature is absent; a map without this id gives a dash
    // instead.
    if (!inputs.anchors) {
      r.cells.emplace_back(std::string(kNotInThisBuild), palette::muted);
    } else if (const auto a = inputs.anchors->find(id); a != inputs.anchors->end()) {
      r.cells.emplace_back(peer_address_text(a->second), palette::info);
    } else {
      r.cells.emplace_back(std::vector<Span>{dash()});
    }
    // Only the console's own row carries the NAT traversal status.
    r.cells.emplace_back(std::vector<Span>{self ? rtc_status_span(inputs.rtc) : dash()});
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  // The highlight comes from the clamped cursor mapped through the window, not from the raw
  // cursor.
  state.selected = window_selection(c, win);
  table.render(buf, block.inner(area), state);
}

void render_nodes_tab(widgets::Buffer& buf, const widgets::Rect& area, Line title, std::span<const NodeRow> rows,
                      uint64_t cursor, bool show_self, uint64_t self_id, uint8_t self_maint, const App& app) {
  // The inputs hold references into app that stay valid for the duration of this call.
  const NodeTableInputs inputs{app.state().daemons, app.node_anchors, app.rtc_status};
  render_nodes_table(buf, area, std::move(title), rows, cursor, show_self, self_id, self_maint, inputs);
}

void render_nodes(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // The rows are built once and shared by the title and the table, so both count the same rows.
  const std::vector<NodeRow> rows = app.node_rows();
  // show_self is always true on this tab; the own row's maintenance cell is the index of the
  // state's maintenance value.
  render_nodes_tab(buf, area, nodes_title(rows, app.nodes_cursor), rows, app.nodes_cursor, true, app.local_node_id,
                   app.state().maintenance.index(), app);
}

namespace {

using enum HelpGroup;

constexpr KeyHelp kCordonHelp{Admin, 0, "c", "NODES: cordon (cursored node)"};
constexpr KeyHelp kUncordonHelp{Admin, 1, "C", "NODES: uncordon"};
constexpr KeyHelp kEnterMaintenanceHelp{Admin, 3, "m", "NODES: enter maintenance"};
constexpr KeyHelp kExitMaintenanceHelp{Admin, 4, "M", "NODES: exit maintenance"};
constexpr KeyHelp kClearAvoidHelp{Admin, 5, "a", "NODES: clear avoid list"};
constexpr KeyHelp kInvalidateHelp{Admin, 6, "i", "NODES: invalidate placement"};
constexpr KeyHelp kDropReplicasHelp{Admin, 7, "D", "NODES: drop all replicas on node"};
constexpr KeyHelp kFreezeHelp{Ice, 0, "F", "NODES: ICE freeze cluster (prompts for ttl)"};
constexpr KeyHelp kThawHelp{Ice, 1, "T", "NODES: ICE thaw cluster"};
constexpr KeyHelp kFlushAvoidHelp{Ice, 2, "A", "NODES: ICE flush avoid lists (global)"};

// The node verbs by their index in `kNodeVerbs`.
template <uint8_t Verb>
void node_verb(App& app) {
  // Each key entry below names its own instantiation, so the table holds plain function pointers
  // that carry the verb index without a capture.
  stage_node_verb(app, Verb);
}

// The upper-case partners of c and m carry no hint, because "c/C" and "m/M" name both keys. A, D,
// F and T call their own staging functions rather than a node verb index.
constexpr TabKey kNodesKeys[] = {
    {.code = term::KeyCode::Enter, .run = [](App& app) { open_node_row(app, app.nodes_cursor); },
     .hint = {"Enter", " detail   "}},
    {.ch = U'l',
     .run = [](App& app) {
       // Does nothing when target_node finds no node.
       if (auto n = target_node(app)) app.jump_to_logs(*n);
     },
     .help = &kLogsJumpHelp,
     .hint = {"l", " logs   "}},
    {.ch = U'c', .run = node_verb<0>, .help = &kCordonHelp, .hint = {"c/C", " cordon   "}},
    {.ch = U'C', .run = node_verb<1>, .help = &kUncordonHelp},
    {.ch = U'd', .run = node_verb<2>, .help = &kDrainHelp, .hint = {"d", " drain   "}},
    {.ch = U'm', .run = node_verb<3>, .help = &kEnterMaintenanceHelp, .hint = {"m/M", " maint   "}},
    {.ch = U'M', .run = node_verb<4>, .help = &kExitMaintenanceHelp},
    {.ch = U'a', .run = node_verb<5>, .help = &kClearAvoidHelp, .hint = {"a", " avoid   "}},
    {.ch = U'i', .run = node_verb<6>, .help = &kInvalidateHelp, .hint = {"i", " inval   "}},
    {.ch = U'A', .run = stage_flush_avoid_lists, .help = &kFlushAvoidHelp},
    {.ch = U'D', .run = stage_drop_replicas, .help = &kDropReplicasHelp},
    {.ch = U'F', .run = stage_freeze, .help = &kFreezeHelp},
    {.ch = U'T', .run = stage_thaw, .help = &kThawHelp},
};

}  // namespace

// The registry entry: number key 2, the draw function, the App field holding this tab's cursor,
// the state's node count as last_row, and the key table.
constexpr TabDescriptor kNodesTab{
    .title = "NODES",
    .key = U'2',
    .draw = render_nodes,
    .cursor = &App::nodes_cursor,
    .last_row = [](const App& app) -> uint64_t { return app.state().nodes.size(); },
    .keys = kNodesKeys,
};

}  // namespace qel::drox::tabs
