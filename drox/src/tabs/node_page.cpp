/*
 * Draws one node's drill-down page. render_node_page gathers the local adapter rows and the
 * datafort view; render_node_page_view builds the capability tree, sizes the parts with
 * node_page_heights, slices the area into consecutive rows and draws each non-empty part. The
 * summary reads only the page's stored record. The datafort view and the placement block read the
 * state copy. The tree's line count sizes the summary, so push_tree_lines and node_line_count
 * follow the same chain rule and must change together.
 */
#include "drox/src/tabs/node_page.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/daemon_page.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/nodes.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"
#include "drox/src/widgets/scroll_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Span;
using widgets::Style;

// Cells in the summary and disk gauges.
constexpr uint16_t kGauge = 16;
// Narrower gauge for the per-adapter lines.
constexpr uint16_t kAdapterGauge = 12;
// Upper bound on the DATAFORT block's height, however many adapters there are.
constexpr uint16_t kDatafortMax = 14;
constexpr uint16_t kFooter = 2;

// The colour of a fill ratio: alert from 0.95, warn from 0.85, `below` under that.
widgets::Color ratio_color(double r, widgets::Color below) {
  if (r >= 0.95) return palette::kAlert;
  if (r >= 0.85) return palette::kWarn;
  return below;
}

// Floors the clamped ratio: 3 of 8 is 0.375, giving 37. Used above total gives 100, and total 0
// gives 0 instead of dividing by zero.
uint16_t ratio_percent(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  const double r = std::min(static_cast<double>(used) / static_cast<double>(total), 1.0);
  return static_cast<uint16_t>(std::floor(r * 100));
}

// Same clamp as ratio_percent, kept unfloored so the colour thresholds compare the exact fraction.
double ratio(uint64_t used, uint64_t total) {
  return total == 0 ? 0 : std::min(static_cast<double>(used) / static_cast<double>(total), 1.0);
}

struct HealthLook {
  const char* symbol;
  const char* name;
  Style style;
};

// Codes 0 to 2 map to a state; any other value shows a dim dot and a dash.
HealthLook health_look(uint8_t health) {
  switch (health) {
    case 0: return {"●", "Healthy", palette::accent};
    case 1: return {"●", "Degraded", palette::warn};
    case 2: return {"○", "Unreachable", palette::alert};
    default: return {"·", "—", palette::dim};
  }
}

// Codes above 5 show as a dash.
std::string_view maint_word(uint8_t code) {
  switch (code) {
    case 0: return "active";
    case 1: return "draining";
    case 2: return "maintenance";
    case 3: return "exiting";
    case 4: return "DRAIN-FAILED";
    case 5: return "recovery";
    default: return "—";
  }
}

// Follows the chain of single children from `node`. If that chain ends in a leaf, the whole chain
// takes one line. If it ends in a branch, only this node's segment is written, and its children
// recurse, so every link before the branch gets its own line. With "a.b.c" and "a.b.d" this gives
// "a.", then "b." two columns in, then "c" and "d" two further. The indent is 6 + 2 x depth
// blanks.
void push_tree_lines(std::vector<Line>& out, const CapsNode& node, size_t depth) {
  const std::string prefix(6 + 2 * depth, ' ');
  const CapsNode* end = &node;
  while (end->children.size() == 1) end = &end->children.front();
  if (end->children.empty()) {
    Line line(prefix, palette::dim);
    line.push(caps_chain_text(node), palette::text);
    out.push_back(std::move(line));
    return;
  }
  Line line(prefix, palette::dim);
  line.push(node.segment + ".", palette::info);
  out.push_back(std::move(line));
  for (const CapsNode& child : node.children) push_tree_lines(out, child, depth + 1);
}

// Counts exactly the lines push_tree_lines emits, so the height reserved for the caps list matches
// what is drawn.
size_t node_line_count(const CapsNode& node) {
  const CapsNode* end = &node;
  while (end->children.size() == 1) end = &end->children.front();
  if (end->children.empty()) return 1;
  size_t n = 1;
  for (const CapsNode& child : node.children) n += node_line_count(child);
  return n;
}

// Zero when the node has no datafort view. Otherwise 3 lines, plus one per local adapter, plus 5
// for a greedy profile, capped at kDatafortMax. Two local adapters with a greedy profile give 10;
// twelve adapters give 15, cut to 14.
uint16_t datafort_height(const std::optional<NodeDatafortView>& df) {
  if (!df) return 0;
  size_t h = 3;
  if (df->is_local && !df->adapters.empty()) h += df->adapters.size();
  if (df->greedy) h += 5;
  return static_cast<uint16_t>(std::min<size_t>(h, kDatafortMax));
}

// Frames the block with the id and health in the title. The inner area is split into six rows of
// figures, one blank row and the caps list. The figures are split 45/55 into a left column of five
// rows and a right column of four.
void render_summary(widgets::Buffer& buf, const widgets::Rect& area, const NodePage& page,
                    const std::vector<CapsNode>& tree) {
  const grivix::NodeView& node = page.record;
  const grivix::NodeReport* report = node.report ? &*node.report : nullptr;
  const HealthLook health = health_look(node.health);

  widgets::Block block = titled_panel("NODE");
  block.border_style = palette::accent;
  block.title.push("    ", palette::dim);
  // The label, when present, follows the full hexadecimal id after a dot.
  const std::string id = page.label ? fmt::format("{}.{}", hex_id(page.id), *page.label) : hex_id(page.id);
  block.title.push(id, Style{.fg = palette::kText, .bold = true});
  block.title.push("    ", palette::dim);
  block.title.push(health.symbol, health.style);
  block.title.push(" ", palette::dim);
  block.title.push(health.name, health.style);
  block.render(buf, area);

  // The one-line middle part stays blank between the figures and the caps list.
  const auto [figures, gap, caps] = widgets::split(
      block.inner(area), widgets::Direction::Vertical, {Constraint::length(6), Constraint::length(1), Constraint::min(0)});
  (void)gap;
  const auto [left, right] = widgets::split(figures, widgets::Direction::Horizontal,
                                            {Constraint::percentage(45), Constraint::percentage(55)});

  widgets::Paragraph l;
  l.lines.push_back(daemon_page_row("health    ", health.name, health.style));
  l.lines.push_back(daemon_page_row("rtt       ", node.rtt_ms ? fmt::format("{} ms", *node.rtt_ms) : "—", palette::text));
  l.lines.push_back(daemon_page_row("maint     ", std::string(maint_word(node.maintenance)), palette::info));
  l.lines.push_back(daemon_page_row("version   ", report && report->version ? *report->version : "—", palette::text));
  l.lines.push_back(
      daemon_page_row("fork_of   ", report && report->fork_of ? hex_id(*report->fork_of) : "—", palette::text));
  l.render(buf, left);

  widgets::Paragraph r;
  if (report && report->cpu_1m) {
    const double cpu = *report->cpu_1m;
    // Load below 1.0 shows accent, below 2.0 warn, and anything higher alert.
    const Style style = cpu < 1.0 ? palette::accent : cpu < 2.0 ? palette::warn : palette::alert;
    r.lines.push_back(daemon_page_row("cpu_1m    ", fmt::format("{:.2f}", cpu), style));
  } else {
    r.lines.push_back(daemon_page_row("cpu_1m    ", "—", palette::dim));
  }
  r.lines.push_back(node_page_capacity_row("memory    ", report ? report->memory.used : std::nullopt,
                                           report ? report->memory.total : std::nullopt));
  r.lines.push_back(node_page_capacity_row("disk      ", report ? report->disk.used : std::nullopt,
                                           report ? report->disk.total : std::nullopt));
  Line sat("  sat       ", palette::dim);
  if (report && report->sat) {
    // Compared as the single-precision figure it is, so a reported 0.95 is 0.95.
    const float value = *report->sat;
    // NaN counts as 0 and the value is clamped to [0, 1] for the gauge and colour, but the printed
    // figure is the raw one: 1.3 draws a full alert gauge beside "1.30".
    const float r = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    const auto color = [&](widgets::Color below) {
      return r >= 0.95f ? palette::kAlert : r >= 0.85f ? palette::kWarn : below;
    };
    sat.spans.push_back(gauge_bar(static_cast<uint16_t>(std::floor(r * 100.0f)), kGauge, color(palette::kTitle)));
    sat.push(fmt::format("  {:.2f}", value), Style{.fg = color(palette::kText)});
  } else {
    sat.push("—", palette::dim);
  }
  r.lines.push_back(std::move(sat));
  r.render(buf, right);

  widgets::Paragraph list;
  list.lines.emplace_back("  caps", palette::dim);
  if (tree.empty()) {
    Line none("      ", palette::dim);
    none.push("—", palette::dim);
    list.lines.push_back(std::move(none));
  } else {
    for (Line& line : caps_tree_lines(tree)) list.lines.push_back(std::move(line));
  }
  list.render(buf, caps);
}

// A missing figure or a zero total still draws an empty gauge and "  0%", followed by a dash
// instead of the byte figures.
Line disk_line(const NodeDatafortView& df) {
  Line line("  disk      ", palette::dim);
  const bool known = df.disk_used && df.disk_total && *df.disk_total != 0;
  const uint64_t used = known ? *df.disk_used : 0, total = known ? *df.disk_total : 0;
  const uint16_t percent = ratio_percent(used, total);
  line.spans.push_back(gauge_bar(percent, kGauge, ratio_color(ratio(used, total), palette::kTitle)));
  line.push(fmt::format("  {:>3}%  ", percent), palette::text);
  if (known) {
    line.push(fmt::format("{} / {}", format_bytes_spaced(used), format_bytes_spaced(total)), palette::muted);
  } else {
    line.push("—", palette::muted);
  }
  return line;
}

// Active outranks enabled, so an overflowing adapter reads ACTIVE even when it is also enabled.
void push_overflow_word(Line& line, bool active, bool enabled, std::string_view indent) {
  if (active) {
    line.push(fmt::format("{}ACTIVE", indent), palette::warn);
  } else if (enabled) {
    line.push(fmt::format("{}enabled", indent), palette::accent);
  } else {
    line.push(fmt::format("{}off", indent), palette::muted);
  }
}

// The title shows local or remote and the overflow word. The body shows the disk line and then,
// depending on the node, its storage tags (remote) or its adapters (local), followed by the greedy
// lines when there is a profile.
void render_datafort(widgets::Buffer& buf, const widgets::Rect& area, const NodePage& page,
                     const NodeDatafortView& df) {
  widgets::Block block = titled_panel("DATAFORT");
  if (df.is_local) {
    block.title.push("    local", palette::info);
  } else {
    block.title.push("    remote", palette::muted);
  }
  block.title.push("    overflow", palette::dim);
  push_overflow_word(block.title, df.overflow_active, df.overflow_enabled, "    ");
  block.render(buf, area);

  widgets::Paragraph p;
  p.lines.push_back(disk_line(df));
  if (!df.is_local) {
    Line caps("  caps      ", palette::dim);
    bool any = false;
    // Only "dataforts." tags and "greedy.cache" are listed, read from the page's stored record and
    // joined by dots.
    for (const std::string& tag : node_caps(page.record)) {
      if (!tag.starts_with("dataforts.") && tag != "greedy.cache") continue;
      if (any) caps.push("  ·  ", palette::dim);
      caps.push(tag, palette::text);
      any = true;
    }
    if (!any) caps.push("—", palette::dim);
    p.lines.push_back(std::move(caps));
  } else if (df.adapters.empty()) {
    p.lines.emplace_back("  adapters  —", palette::dim);
  } else {
    for (const NodeDatafortAdapter& a : df.adapters) {
      Line line(fmt::format("  {:<12}", a.name), palette::text);
      const uint16_t percent = ratio_percent(a.used, a.capacity);
      line.spans.push_back(
          gauge_bar(percent, kAdapterGauge, ratio_color(ratio(a.used, a.capacity), palette::kTitle)));
      line.push(fmt::format(" {:>3}%  ", percent), palette::muted);
      line.push(fmt::format("{} / {}", format_bytes_spaced(a.used), format_bytes_spaced(a.capacity)), palette::muted);
      push_overflow_word(line, a.overflow_active, a.overflow_enabled, "  ");
      p.lines.push_back(std::move(line));
    }
  }
  if (df.greedy) {
    const GreedyProfile& g = *df.greedy;
    p.lines.emplace_back("  greedy", palette::dim);
    std::string scopes;
    // Scopes are joined with " · "; with no scopes the line reads "any scope".
    for (const std::string& s : g.scopes) scopes += (scopes.empty() ? "" : " · ") + s;
    Line scope_line("    scopes        ", palette::dim);
    scope_line.push(scopes.empty() ? "any scope" : scopes, palette::text);
    p.lines.push_back(std::move(scope_line));
    Line caps_line("    rtt_max       ", palette::dim);
    caps_line.push(fmt::format("{} ms", g.proximity_max_rtt_ms), palette::text);
    caps_line.push("    cap_total    ", palette::dim);
    caps_line.push(format_bytes_spaced(g.total_cap), palette::text);
    p.lines.push_back(std::move(caps_line));
    Line bandwidth("    bandwidth    ", palette::dim);
    // A share of 0.25 with a 1048576-byte budget reads "25% of 1.0 MB/s".
    bandwidth.push(fmt::format("{:.0f}% of {}/s", static_cast<double>(g.bandwidth_share) * 100,
                               format_bytes_spaced(g.bandwidth_budget)),
                   palette::text);
    p.lines.push_back(std::move(bandwidth));
  }
  p.render(buf, block.inner(area));
}

// A header, then a window of height - 1 rows of daemons around the cursor, with ▲ and ▼ lines
// counting the rows hidden above and below. An area under two rows gets only the header.
void render_daemon_half(widgets::Buffer& buf, const widgets::Rect& area,
                        const std::vector<std::pair<uint64_t, const grivix::DaemonView*>>& daemons, uint64_t cursor) {
  widgets::Paragraph p;
  p.lines.emplace_back("  DAEMONS", palette::dim);
  const uint64_t n = daemons.size();
  if (n == 0) {
    p.lines.emplace_back("    none", palette::muted);
  } else if (area.height >= 2) {
    // The cursor may point past the list, so it is clamped to the last daemon: cursor 9 with 3
    // daemons marks the third.
    const uint64_t c = std::min<uint64_t>(cursor, n - 1);
    const widgets::ScrollWindow win = widgets::scroll_window(n, c, area.height - 1u);
    if (win.start > 0) p.lines.emplace_back(fmt::format("    ▲ {} more", win.start), palette::muted);
    for (uint64_t i = win.start; i < win.end; ++i) {
      const bool marked = i == c;
      Line line(marked ? "  ▶ " : "    · ", palette::title_bold);
      line.push(fmt::format("daemon.0x{:x}", daemons[i].first), marked ? palette::title_bold : palette::info);
      line.push("  ", palette::dim);
      line.push(daemons[i].second->name, palette::text);
      p.lines.push_back(std::move(line));
    }
    if (win.end < n) p.lines.emplace_back(fmt::format("    ▼ {} more", n - win.end), palette::muted);
  }
  p.render(buf, area);
}

void render_chain_half(widgets::Buffer& buf, const widgets::Rect& area, const std::vector<uint64_t>& chains) {
  widgets::Paragraph p;
  p.lines.emplace_back("  CHAINS HELD", palette::dim);
  const size_t n = chains.size();
  const size_t h = area.height;
  if (n == 0) {
    p.lines.emplace_back("    none", palette::muted);
  } else {
    // Testing h < 1 first keeps h - 1 from wrapping on a zero-height area. When the chains exceed
    // the h - 1 rows under the header, only h - 2 are listed and the last row says how many
    // remain: h = 4 and n = 5 list 2, then "+ 3 more".
    const bool cut = h < 1 || n > h - 1;
    const size_t listed = cut ? (h >= 2 ? std::min(n, h - 2) : 0) : n;
    for (size_t i = 0; i < listed; ++i) {
      Line line("    · ", palette::dim);
      line.push(fmt::format("chain.0x{:x}", chains[i]), palette::text);
      p.lines.push_back(std::move(line));
    }
    if (cut) p.lines.emplace_back(fmt::format("    + {} more", n - listed), palette::muted);
  }
  p.render(buf, area);
}

// Collects the daemons whose host is this node, in state order, and the chains whose holders
// include it. Each half then draws in its own column, split by a one-column divider.
void render_placement(widgets::Buffer& buf, const widgets::Rect& area, const NodePage& page,
                      const grivix::GrivixStateSnapshot& state) {
  std::vector<std::pair<uint64_t, const grivix::DaemonView*>> daemons;
  for (const auto& [key, daemon] : state.daemons) {
    if (daemon.host == page.id) daemons.emplace_back(key.id, &daemon);
  }
  std::vector<uint64_t> chains;
  for (const auto& [id, chain] : state.chains) {
    if (std::find(chain.holders.begin(), chain.holders.end(), page.id) != chain.holders.end()) chains.push_back(id);
  }
  widgets::Block block = titled_panel("PLACEMENT");
  block.title.push(fmt::format("    {} daemons · {} chains held", daemons.size(), chains.size()), palette::dim);
  block.render(buf, area);

  const auto [left, middle, right] =
      widgets::split(block.inner(area), widgets::Direction::Horizontal,
                     {Constraint::percentage(50), Constraint::length(1), Constraint::fill()});
  for (uint32_t y = middle.y; y < middle.bottom(); ++y) {
    buf.put_str(middle.x, static_cast<uint16_t>(y), "│", palette::border);
  }
  render_daemon_half(buf, left, daemons, page.cursor);
  render_chain_half(buf, right, chains);
}

}  // namespace

// Builds the capability tree. Each tag is split at dots; testing `at <= size` keeps the last
// segment, and `dot > at` drops empty segments, so "a..b." yields a and b, and an empty tag adds
// nothing. The path is merged level by level with a linear search: "net.tcp" and "net.udp" share
// one "net" node with children tcp and udp. After a push_back, `found` is taken again from end() -
// 1.
std::vector<CapsNode> caps_tree(const std::set<std::string>& caps) {
  std::vector<CapsNode> root;
  for (const std::string& tag : caps) {
    std::vector<std::string> path;
    size_t at = 0;
    while (at <= tag.size()) {
      size_t dot = tag.find('.', at);
      if (dot == std::string::npos) dot = tag.size();
      if (dot > at) path.push_back(tag.substr(at, dot - at));
      at = dot + 1;
    }
    std::vector<CapsNode>* level = &root;
    for (std::string& segment : path) {
      auto found = std::find_if(level->begin(), level->end(), [&](const CapsNode& c) { return c.segment == segment; });
      if (found == level->end()) {
        level->push_back(CapsNode{std::move(segment), {}});
        found = level->end() - 1;
      }
      level = &found->children;
    }
  }
  return root;
}

// Stops at the first node with zero or several children and includes that node's segment, so a ->
// b -> {c, d} gives "a.b".
std::string caps_chain_text(const CapsNode& node) {
  std::string text = node.segment;
  for (const CapsNode* at = &node; at->children.size() == 1;) {
    at = &at->children.front();
    text += "." + at->segment;
  }
  return text;
}

std::vector<Line> caps_tree_lines(const std::vector<CapsNode>& tree) {
  std::vector<Line> lines;
  for (const CapsNode& node : tree) push_tree_lines(lines, node, 0);
  return lines;
}

size_t caps_tree_line_count(const std::vector<CapsNode>& tree) {
  size_t n = 0;
  for (const CapsNode& node : tree) n += node_line_count(node);
  return n;
}

// Returns nothing unless the page record's caps hold the storage tag or mark a greedy cache. For
// the local node, the disk totals come from datafort_totals over the adapters; overflow counts as
// enabled if any adapter enables it, and each adapter's disk figures come from its counters. For
// another node, the state's entry is used when it exists and carries a report; otherwise the
// stored record is used. The greedy check reads the caps of whichever record was chosen.
std::optional<NodeDatafortView> node_datafort_view(const NodePage& page, const grivix::GrivixStateSnapshot& state,
                                                   uint64_t local_node_id,
                                                   std::span<const AdapterStatusRow> local_adapters) {
  const std::set<std::string>& caps = node_caps(page.record);
  if (!caps.contains(std::string(kStorageTag)) && !is_greedy_cache(caps)) return std::nullopt;
  NodeDatafortView view;
  view.is_local = page.id == local_node_id;
  const grivix::NodeView* current = &page.record;
  if (view.is_local) {
    DatafortRow local;
    local.is_local = true;
    const DatafortTotals totals = datafort_totals(local, local_adapters);
    view.disk_used = totals.disk_used;
    view.disk_total = totals.disk_total;
    view.overflow_active = totals.overflowing;
    for (const AdapterStatusRow& a : local_adapters) {
      view.overflow_enabled = view.overflow_enabled || a.overflow_enabled;
      view.adapters.push_back(NodeDatafortAdapter{a.name, a.counters[kDiskUsedCounter], a.counters[kDiskCapacityCounter],
                                                  a.overflow_enabled, a.overflow_active});
    }
  } else {
    if (auto it = state.nodes.find(page.id); it != state.nodes.end() && it->second.report) current = &it->second;
    if (current->report) {
      view.disk_used = current->report->disk.used;
      view.disk_total = current->report->disk.total;
    }
  }
  if (is_greedy_cache(node_caps(*current))) view.greedy = greedy_profile(page.id, fixture_node_name(hex_id(page.id)));
  return view;
}

// The summary asks for its caps lines plus 11, with a minimum of 12, but gets no more than the
// height left after the datafort block and 8 lines, and never less than zero. Height 40, 3 caps
// lines and df_h 4 give 14, while height 20, 5 caps lines and df_h 10 give 2. The heights the
// split actually produced are then read back, so every part reflects how the split resolves a
// short area.
NodePageHeights node_page_heights(uint16_t height, size_t caps_lines, const std::optional<NodeDatafortView>& df) {
  const size_t top_h = std::max<size_t>(caps_lines + 11, 12);
  const uint16_t df_h = datafort_height(df);
  const int room = static_cast<int>(height) - (df_h + 8);
  NodePageHeights h;
  h.top = static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(std::max(room, 0)), top_h));
  const auto parts = widgets::split(widgets::Rect{0, 0, 1, height}, widgets::Direction::Vertical,
                                    {Constraint::length(h.top), Constraint::length(df_h), Constraint::min(0),
                                     Constraint::length(kFooter)});
  h.top = parts[0].height;
  h.datafort = parts[1].height;
  h.placement = parts[2].height;
  h.footer = parts[3].height;
  return h;
}

// The label is padded to ten columns, and both the gauge and the percent take the ratio's warn and
// alert colours.
Line node_page_capacity_row(std::string_view label, std::optional<uint64_t> used, std::optional<uint64_t> total) {
  Line line(fmt::format("  {:<10}", label), palette::dim);
  if (!used || !total || *total == 0) {
    line.push("—", palette::dim);
    return line;
  }
  const double r = ratio(*used, *total);
  const uint16_t percent = ratio_percent(*used, *total);
  line.spans.push_back(gauge_bar(percent, kGauge, ratio_color(r, palette::kTitle)));
  line.push(fmt::format("  {:>3}%  ", percent), Style{.fg = ratio_color(r, palette::kText)});
  line.push(fmt::format("{} / {}", format_bytes_spaced(*used), format_bytes_spaced(*total)), palette::muted);
  return line;
}

void render_node_page_view(widgets::Buffer& buf, const widgets::Rect& area, const NodePage& page,
                           const grivix::GrivixStateSnapshot& state, const std::optional<NodeDatafortView>& df) {
  const std::vector<CapsNode> tree = caps_tree(node_caps(page.record));
  const NodePageHeights h = node_page_heights(area.height, caps_tree_line_count(tree), df);
  widgets::Rect at = area;
  // Each call cuts the next `lines` rows off the top of what is left, so the parts stack in the
  // order taken.
  auto take = [&](uint16_t lines) {
    widgets::Rect part{at.x, at.y, at.width, lines};
    at.y = static_cast<uint16_t>(at.y + lines);
    return part;
  };
  const widgets::Rect top = take(h.top);
  const widgets::Rect datafort = take(h.datafort);
  const widgets::Rect placement = take(h.placement);
  const widgets::Rect footer = take(h.footer);
  // A part that received zero rows is skipped. The datafort block is drawn only when there is a
  // view.
  if (!top.empty()) render_summary(buf, top, page, tree);
  if (df && !datafort.empty()) render_datafort(buf, datafort, page, *df);
  if (!placement.empty()) render_placement(buf, placement, page, state);
  if (!footer.empty()) {
    Line line("[Esc]", palette::title_bold);
    line.push(" back", palette::muted);
    widgets::render_line(buf, footer, line);
  }
}

// Nothing is drawn unless a node page is open. The adapter rows are rebuilt from the app's blob
// adapters on every draw.
void render_node_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  if (!app.node_page) return;
  const std::vector<AdapterStatusRow> adapters = adapter_status_rows(app.parts().blob_adapters);
  render_node_page_view(buf, area, *app.node_page, app.state(),
                        node_datafort_view(*app.node_page, app.state(), app.local_node_id, adapters));
}

}  // namespace qel::drox::tabs
