/*
 * Draws the mesh map tab: a node picture above a strip of recent log lines and a one-line legend.
 * Each frame, render_qel_map takes the App's node rows and a copy of the log ring. map_layout
 * places the points (row 0 at the centre, the others by hashed angle and RTT distance) and spreads
 * them, map_edges joins nearest neighbours, and render_map draws edges, glyphs and the cursored
 * node's label on a canvas. No layout state survives between frames; only map_cursor, clamped at
 * draw time, picks the marked node.
 */
#include "drox/src/tabs/qel_map.hpp"

#include "drox/src/app.hpp"
#include "drox/src/dataforts.hpp"
#include "drox/src/tabs/logs.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/nodes.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/canvas.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_set>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;


// Ellipse radii for placement: a distance fraction r maps to at most r × 72 across and r × 45 up.
constexpr double kRadiusX = 72, kRadiusY = 45;
// The smallest centre-to-centre distance that spreading aims for.
constexpr double kMinGap = 22;
constexpr int kSpreadPasses = 120;
// The clamp box lies inside the ±80 × ±50 canvas and stops 20 units short on the right, leaving
// room for the ids printed to the right of each glyph.
constexpr double kLeft = -76, kRight = 60, kBottom = -47, kTop = 47;
constexpr double kCanvasX = 80, kCanvasY = 50;
// Rows reserved for the events panel and the legend beneath the map.
constexpr uint16_t kEventsHeight = 7, kLegendHeight = 2;
constexpr size_t kEventSourceWidth = 19;
// The health byte drawn as unreachable.
constexpr uint8_t kUnreachable = 2;

// Unknown health (kNoNodeByte) is recorded as healthy; the storage tag in the caps decides the
// datafort glyph.
MapPoint point_of(uint64_t id, const grivix::NodeView& node) {
  MapPoint p;
  p.node_id = id;
  p.label = node_label(hex_id(id), node_caps(node));
  p.has_datafort = node_caps(node).contains(std::string(kStorageTag));
  p.health = node.health == grivix::kNoNodeByte ? 0 : node.health;
  return p;
}

// Unreachable is checked first, so an unreachable storage node shows the hollow glyph.
const char* glyph_of(const MapPoint& p) {
  if (p.health == kUnreachable) return "◇";
  return p.has_datafort ? "■" : "◆";
}

// Any health other than 0 and 2, degraded included, draws in warn.
Style glyph_style(const MapPoint& p) {
  if (p.health == 0) return palette::title;
  if (p.health == kUnreachable) return palette::alert;
  return palette::warn;
}

void render_map(widgets::Buffer& buf, const widgets::Rect& area, const std::vector<MapPoint>& points,
                const std::vector<MapEdge>& edges, uint64_t cursor) {
  const size_t n = points.size();
  // The cursor is clamped to the last point; with no points nothing is marked below.
  const size_t marked = n == 0 ? 0 : std::min<uint64_t>(cursor, n - 1);
  const size_t dataforts = static_cast<size_t>(std::count_if(points.begin(), points.end(),
                                                             [](const MapPoint& p) { return p.has_datafort; }));
  widgets::Block block = titled_panel("MESH.PROXIMITY");
  // Counts plus the one-based cursor position, "0/0" when there are no points.
  block.title.push(fmt::format("    {} nodes · {} edges · {} dataforts    {}/{}", n, edges.size(), dataforts,
                               n == 0 ? 0 : marked + 1, n),
                   palette::dim);
  block.render(buf, area);

  widgets::Canvas canvas;
  canvas.x_min = -kCanvasX;
  canvas.x_max = kCanvasX;
  canvas.y_min = -kCanvasY;
  canvas.y_max = kCanvasY;
  for (const auto& [i, j] : edges) {
    const MapPoint& a = points[i];
    const MapPoint& b = points[j];
    // Eleven dots at twelfths of each edge, skipping both ends so that the node glyphs are not
    // overwritten.
    for (int k = 1; k <= 11; ++k) {
      canvas.print(a.x + (b.x - a.x) * k / 12.0, a.y + (b.y - a.y) * k / 12.0, Line("·", palette::border));
    }
  }
  // Glyphs and plain ids come first; the marked node is redrawn last so its brackets and label sit
  // on top.
  for (size_t i = 0; i < points.size(); ++i) {
    const MapPoint& p = points[i];
    canvas.print(p.x, p.y, Line(glyph_of(p), glyph_style(p)));
    // The cursored point gets its own label below; its plain id would show from under it.
    if (i != marked) canvas.print(p.x + 3, p.y, Line(hex_id(p.node_id), palette::dim));
  }
  if (n > 0) {
    const MapPoint& p = points[marked];
    canvas.print(p.x, p.y, Line(glyph_of(p), palette::title_bold));
    // Brackets sit 2.5 units either side of the glyph, and the label starts at 4.5 so it clears
    // the closing bracket.
    canvas.print(p.x - 2.5, p.y, Line("[", palette::title_bold));
    canvas.print(p.x + 2.5, p.y, Line("]", palette::title_bold));
    // The id and the label are joined with a dot when the record has a label.
    const std::string id = p.label ? fmt::format("{}.{}", hex_id(p.node_id), *p.label) : hex_id(p.node_id);
    canvas.print(p.x + 4.5, p.y, Line(id, palette::title_bold));
  }
  canvas.render(buf, block.inner(area));
}

// Time, marker glyph, then the source padded to 19 columns so the messages line up.
Line event_line(const LogLine& row) {
  const LogMarker marker = log_line_marker(row);
  const Style style{.fg = marker.color};
  Line line(fmt::format("  {}  ", log_time_of_day(row.ts_ms)), palette::dim);
  line.push(fmt::format("{} ", marker.glyph), style);
  line.push(fmt::format("{:<{}}", log_source(row), kEventSourceWidth), style);
  line.push(row.message, palette::text);
  return line;
}

void render_events(widgets::Buffer& buf, const widgets::Rect& area, std::span<const LogLine> logs) {
  widgets::Block block = titled_panel("MESH.EVENTS");
  block.title.push(fmt::format("    {} records", logs.size()), palette::dim);
  block.render(buf, area);
  const widgets::Rect inner = block.inner(area);
  if (logs.empty()) {
    widgets::render_empty_state(buf, inner, "no mesh events yet", "daemon log lines land here as they fire");
    return;
  }
  const size_t k = std::max<size_t>(inner.height, 1);
  widgets::Paragraph p;
  for (size_t i = logs.size() > k ? logs.size() - k : 0; i < logs.size(); ++i) p.lines.push_back(event_line(logs[i]));
  p.render(buf, inner);
}

void render_legend(widgets::Buffer& buf, const widgets::Rect& area) {
  // Nothing is drawn in a zero-size area.
  if (area.empty()) return;
  const Style warn{.fg = palette::kWarn};
  const Style alert{.fg = palette::kAlert};
  Line legend;
  legend.push("◆ ", palette::title_bold).push("NODE   ", palette::muted);
  legend.push("■ ", palette::title_bold).push("DATAFORT   ", palette::muted);
  legend.push("◆ ", warn).push("DEGRADED   ", palette::muted);
  legend.push("◇ ", alert).push("UNREACHABLE   ", palette::muted);
  legend.push("[Enter]", palette::title_bold).push(" detail", palette::muted);
  widgets::render_line(buf, area, legend);
}

}  // namespace

// Mixes the id so that nearby ids land at unrelated angles; the same id always gives the same
// value.
uint64_t splitmix64(uint64_t id) {
  uint64_t z = id + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double map_angle(uint64_t id) {
  const double fraction = static_cast<double>(splitmix64(id) >> 11) / 9007199254740992.0;  // 2^53
  return 2 * std::numbers::pi * fraction;
}

std::vector<MapPoint> place_points(std::span<const NodeRow> rows) {
  std::vector<MapPoint> points;
  if (rows.empty()) return points;
  points.reserve(rows.size());
  // Row 0 stays at the origin (MapPoint's default x and y) and is always drawn as healthy.
  MapPoint local = point_of(rows[0].first, rows[0].second);
  local.health = 0;
  points.push_back(std::move(local));

  const auto others = rows.subspan(1);
  std::optional<uint64_t> rmin, rmax;
  for (const auto& [id, node] : others) {
    if (!node.rtt_ms) continue;
    rmin = std::min(rmin.value_or(*node.rtt_ms), *node.rtt_ms);
    rmax = std::max(rmax.value_or(*node.rtt_ms), *node.rtt_ms);
  }
  const double lo = static_cast<double>(rmin.value_or(0));
  const double hi = static_cast<double>(rmax.value_or(0));
  // At least 1, so equal RTTs, or none at all, cannot divide by zero.
  const double range = std::max(hi - lo, 1.0);
  for (const auto& [id, node] : others) {
    MapPoint p = point_of(id, node);
    const double rtt = node.rtt_ms ? static_cast<double>(*node.rtt_ms) : hi;
    // Floored at 0, and since rtt never exceeds hi, t stays within 0 … 1.
    const double t = std::max(rtt - lo, 0.0) / range;
    const double r = std::clamp(0.15 + 0.8 * t, 0.15, 0.95);
    const double theta = map_angle(id);
    p.x = std::cos(theta) * r * kRadiusX;
    p.y = std::sin(theta) * r * kRadiusY;
    points.push_back(std::move(p));
  }
  return points;
}

// Each pass moves both points of a close pair by half the shortfall along their line, so that pair
// alone would end exactly kMinGap apart: at distance 12 each moves 5, giving 22. Later pairs in
// the same pass can move them again, so the passes repeat.
void spread_points(std::vector<MapPoint>& points) {
  const size_t n = points.size();
  for (int pass = 0; pass < kSpreadPasses; ++pass) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const double dx = points[i].x - points[j].x;
        const double dy = points[i].y - points[j].y;
        const double d2 = dx * dx + dy * dy;
        // Most pairs are far apart: the square decides that without the root (sqrt(484) is 22 exactly).
        if (d2 >= kMinGap * kMinGap) continue;
        const double d = std::sqrt(d2);
        // Coincident points have no direction to push along and are left where they are.
        if (d <= 0.001 || d >= kMinGap) continue;
        const double s = (kMinGap - d) * 0.5 / d;
        points[i].x += dx * s;
        points[i].y += dy * s;
        points[j].x -= dx * s;
        points[j].y -= dy * s;
      }
    }
    // Clamping after every pass keeps pushes from carrying points off the canvas; it can also pull
    // a pair back under the gap.
    for (MapPoint& p : points) {
      p.x = std::clamp(p.x, kLeft, kRight);
      p.y = std::clamp(p.y, kBottom, kTop);
    }
  }
}

// With three points, each picks its two others, giving six candidates of which three are unique
// edges.
std::vector<MapEdge> map_edges(std::span<const MapPoint> points) {
  const size_t n = points.size();
  std::vector<MapEdge> edges;
  std::unordered_set<uint64_t> seen;
  std::vector<std::pair<double, size_t>> ranked;
  ranked.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ranked.clear();
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double dx = points[i].x - points[j].x;
      const double dy = points[i].y - points[j].y;
      // Squared distances rank the same as distances, so no root is needed.
      ranked.emplace_back(dx * dx + dy * dy, j);
    }
    // Ties keep index order: the pair's second member breaks them.
    const size_t take = std::min<size_t>(2, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end());
    for (size_t k = 0; k < take; ++k) {
      const size_t j = ranked[k].second;
      const MapEdge e{std::min(i, j), std::max(i, j)};
      // The pair is packed into one key, lower index in the high 32 bits, to drop an edge already
      // found from its other end.
      if (seen.insert((static_cast<uint64_t>(e.first) << 32) | e.second).second) edges.push_back(e);
    }
  }
  return edges;
}

std::vector<MapPoint> map_layout(std::span<const NodeRow> rows) {
  std::vector<MapPoint> points = place_points(rows);
  spread_points(points);
  return points;
}

void render_qel_map_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const NodeRow> rows,
                        std::span<const LogLine> logs, uint64_t cursor) {
  // The map takes whatever height the fixed events and legend rows leave.
  const auto [map, events, legend] =
      widgets::split(area, widgets::Direction::Vertical,
                     {Constraint::min(0), Constraint::length(kEventsHeight), Constraint::length(kLegendHeight)});
  // The layout is rebuilt from the rows on each call, and the edges are derived from the spread
  // points.
  const std::vector<MapPoint> points = map_layout(rows);
  render_map(buf, map, points, map_edges(points), cursor);
  render_events(buf, events, logs);
  render_legend(buf, legend);
}

void render_qel_map(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  const std::vector<NodeRow> rows = app.node_rows();
  // A copy of the log ring, so drawing reads a list that cannot change underneath it.
  const std::vector<LogLine> logs = app.parts().rings.logs->copy();
  render_qel_map_tab(buf, area, rows, logs, app.map_cursor);
}

namespace {

constexpr TabKey kQelMapKeys[] = {
    {.code = term::KeyCode::Enter, .run = [](App& app) { open_node_row(app, app.map_cursor); },
     .hint = {"Enter", " detail   "}},
};

}  // namespace

// Tab 1, with map_cursor as its cursor, the state's node count as last_row, and only Enter bound.
constexpr TabDescriptor kQelMapTab{
    .title = "QEL.MAP",
    .key = U'1',
    .draw = render_qel_map,
    .cursor = &App::map_cursor,
    .last_row = [](const App& app) -> uint64_t { return app.state().nodes.size(); },
    .keys = kQelMapKeys,
};

}  // namespace qel::drox::tabs
