// The QEL.MAP tab: the hashed angle, the placement by RTT, the spreading and its clamps, the edges
// and their ties, and the tab read back from the cell buffer (title counts, the cursored node,
// the mesh events panel, the legend).

#include "drox/src/app.hpp"
#include "drox/src/tabs/qel_map.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/console_app.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_anywhere;
using qel::test::find_in_row;

grivix::NodeView map_node(std::optional<uint64_t> rtt = std::nullopt, uint8_t health = 0,
                          std::set<std::string> caps = {}) {
  grivix::NodeView v;
  v.rtt_ms = rtt;
  v.health = health;
  v.report = grivix::NodeReport{};
  v.report->caps = std::move(caps);
  return v;
}

double distance(const MapPoint& a, const MapPoint& b) { return std::hypot(a.x - b.x, a.y - b.y); }

MapPoint at(double x, double y) {
  MapPoint p;
  p.x = x;
  p.y = y;
  return p;
}

TEST(QelMapLayout, TheAngleIsTheSplitMixHashOfTheId) {
  // The first two outputs of SplitMix64 seeded with 0.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(splitmix64(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
  EXPECT_NEAR(map_angle(0), 2 * std::numbers::pi * 0.8833108082136426, 1e-12);
  EXPECT_NEAR(map_angle(0xa96f), 0.18809907844371343, 1e-12);
}

TEST(QelMapLayout, PlacementByRoundTripTime) {
  // RTTs 10 and 50 span the range; a node without one sits with the slowest.
  const std::vector<NodeRow> rows{{0x1, map_node(5)}, {0x20, map_node(10)}, {0x30, map_node(50)},
                                  {0x40, map_node()},  {0x50, map_node(30)}};
  const std::vector<MapPoint> p = place_points(rows);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].x, 0);  // the console's own node, whatever its RTT
  EXPECT_EQ(p[0].y, 0);
  const auto radius = [&](size_t i) {
    const double t = map_angle(p[i].node_id);
    return std::pair{p[i].x / (std::cos(t) * 72), p[i].y / (std::sin(t) * 45)};
  };
  for (const auto& [i, r] : std::vector<std::pair<size_t, double>>{{1, 0.15}, {2, 0.95}, {3, 0.95}, {4, 0.55}}) {
    EXPECT_NEAR(radius(i).first, r, 1e-9) << i;
    EXPECT_NEAR(radius(i).second, r, 1e-9) << i;
  }
  // No RTT anywhere: every other node on the innermost ring.
  const std::vector<NodeRow> none{{0x1, map_node()}, {0x20, map_node()}};
  const std::vector<MapPoint> q = place_points(none);
  EXPECT_NEAR(q[1].x, 9.38645718767389, 1e-9);
  EXPECT_NEAR(q[1].y, -3.338601261660547, 1e-9);
}

TEST(QelMapLayout, TwoNodesArePushedApartToTwentyTwo) {
  const std::vector<NodeRow> rows{{0x1, map_node()}, {0x20, map_node()}};
  const std::vector<MapPoint> before = place_points(rows);
  EXPECT_LT(distance(before[0], before[1]), 22);
  const std::vector<MapPoint> after = map_layout(rows);
  EXPECT_NEAR(distance(after[0], after[1]), 22, 1e-9);
  // Both moved the same way along their line: the midpoint stays.
  EXPECT_NEAR(after[0].x + after[1].x, before[1].x, 1e-9);
  EXPECT_NEAR(after[0].y + after[1].y, before[1].y, 1e-9);
  EXPECT_EQ(map_edges(after), (std::vector<MapEdge>{{0, 1}}));
}

TEST(QelMapLayout, NodesOnOneRingEndAtLeastTwentyTwoApartAndTheLayoutRepeats) {
  std::vector<NodeRow> rows{{0x1, map_node()}};
  for (uint64_t id = 0x100; id < 0x106; ++id) rows.emplace_back(id, map_node(20));
  const std::vector<MapPoint> a = map_layout(rows);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = i + 1; j < a.size(); ++j) EXPECT_GT(distance(a[i], a[j]), 21.9) << i << " " << j;
  }
  const std::vector<MapPoint> b = map_layout(rows);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].y, b[i].y);
  }
}

TEST(QelMapLayout, SpreadingStopsAtTheClamps) {
  struct Case {
    MapPoint pushed, other;
    double x, y;  // where the pushed point ends
  };
  const Case cases[] = {
      {at(59, 0), at(50, 0), 60, 0},
      {at(-70, 0), at(-60, 0), -76, 0},
      {at(0, 46), at(0, 40), 0, 47},
      {at(0, -46), at(0, -40), 0, -47},
  };
  for (const Case& c : cases) {
    std::vector<MapPoint> p{c.pushed, c.other};
    spread_points(p);
    EXPECT_DOUBLE_EQ(p[0].x, c.x);
    EXPECT_DOUBLE_EQ(p[0].y, c.y);
    EXPECT_NEAR(distance(p[0], p[1]), 22, 1e-6);
  }
  // Points on top of each other are left where they are.
  std::vector<MapPoint> same{at(1, 1), at(1, 1)};
  spread_points(same);
  EXPECT_EQ(same[0].x, 1);
  EXPECT_EQ(same[1].x, 1);
}

TEST(QelMapLayout, EdgesGoToTheTwoNearestWithTiesToTheLowerIndex) {
  const std::vector<MapPoint> p{at(0, 0), at(10, 0), at(0, 10), at(-10, 0), at(0, -10)};
  EXPECT_EQ(map_edges(p), (std::vector<MapEdge>{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {2, 3}, {0, 4}, {1, 4}}));
  EXPECT_TRUE(map_edges(std::vector<MapPoint>{at(0, 0)}).empty());
  EXPECT_TRUE(map_edges(std::vector<MapPoint>{}).empty());
}

TEST(QelMapLayout, UnknownHealthCountsAsHealthyAndStorageTagsMakeDataforts) {
  const std::vector<NodeRow> rows{{0x1, map_node(std::nullopt, 1)},
                                  {0x20, map_node(std::nullopt, 0xFF, {"dataforts.blob.storage", "host:pit"})},
                                  {0x30, map_node(std::nullopt, 2)}};
  const std::vector<MapPoint> p = place_points(rows);
  EXPECT_EQ(p[0].health, 0);  // the console's own node is drawn healthy
  EXPECT_EQ(p[1].health, 0);
  EXPECT_TRUE(p[1].has_datafort);
  EXPECT_EQ(p[1].label, "pit");
  EXPECT_EQ(p[2].health, 2);
  EXPECT_FALSE(p[2].has_datafort);
  EXPECT_EQ(p[2].label, std::nullopt);
}

LogLine event(uint64_t ts, std::string message, std::optional<uint64_t> daemon = std::nullopt,
              std::optional<uint64_t> node = std::nullopt, uint8_t level = 2) {
  LogLine l;
  l.ts_ms = ts;
  l.message = std::move(message);
  l.daemon = daemon;
  l.node = node;
  l.level = level;
  return l;
}

widgets::Buffer draw_map(const std::vector<NodeRow>& rows, const std::vector<LogLine>& logs, uint64_t cursor,
                         uint16_t w = 100, uint16_t h = 40) {
  widgets::Buffer buf(widgets::Rect{0, 0, w, h});
  render_qel_map_tab(buf, buf.area(), rows, logs, cursor);
  return buf;
}

TEST(QelMapTab, OnlyTheLocalNodeAtTheCentreWithNoEdgeAndTheEmptyEvents) {
  const widgets::Buffer buf = draw_map({{0x1, map_node()}}, {}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "▶ MESH.PROXIMITY    1 nodes · 0 edges · 0 dataforts    1/1")) << buf.row_text(0);
  EXPECT_EQ(buf.at(0, 0).symbol(), "┌");
  EXPECT_EQ(buf.at(0, 0).fg, palette::kBorder);
  // The map's inner area is 98 x 29: (0, 0) is column 48, row 14; the brackets at ±2.5 and the
  // label at 4.5 are columns 46, 50 and 51.
  EXPECT_EQ(buf.at(49, 15).symbol(), "◆");
  EXPECT_EQ(buf.at(49, 15).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(49, 15).bold);
  EXPECT_EQ(buf.at(47, 15).symbol(), "[");
  EXPECT_EQ(buf.at(51, 15).symbol(), "]");
  EXPECT_TRUE(find_in_row(buf, 15, "0x1.local") == uint16_t{52});
  EXPECT_TRUE(buf.at(52, 15).bold);
  // MESH.EVENTS: 7 lines under the map, then the legend.
  EXPECT_TRUE(find_in_row(buf, 31, "▶ MESH.EVENTS    0 records")) << buf.row_text(31);
  EXPECT_TRUE(find_anywhere(buf, "· · · no mesh events yet · · ·"));
  EXPECT_TRUE(find_anywhere(buf, "daemon log lines land here as they fire"));
  EXPECT_TRUE(buf.row_text(38).starts_with("◆ NODE   ■ DATAFORT   ◆ DEGRADED   ◇ UNREACHABLE   [Enter] detail   "))
      << buf.row_text(38);
  EXPECT_EQ(buf.at(0, 38).fg, palette::kTitle);
  EXPECT_EQ(buf.at(2, 38).fg, palette::kMuted);
  const uint16_t degraded = *find_in_row(buf, 38, "◆ DEGRADED");
  EXPECT_EQ(buf.at(degraded, 38).fg, palette::kWarn);
  const uint16_t unreachable = *find_in_row(buf, 38, "◇ UNREACHABLE");
  EXPECT_EQ(buf.at(unreachable, 38).fg, palette::kAlert);
  EXPECT_EQ(buf.row_text(39).find_first_not_of(' '), std::string::npos);
}

TEST(QelMapTab, TitleCountsGlyphsAndTheCursoredNode) {
  const std::vector<NodeRow> rows{{0x1, map_node()},
                                  {0x20, map_node(10, 1, {"dataforts.blob.storage"})},
                                  {0x30, map_node(50, 2)},
                                  {0x40, map_node(30, 0, {"dataforts.blob.storage", "region:eu"})}};
  const widgets::Buffer buf = draw_map(rows, {}, 9);  // beyond the last point: the last is cursored
  const size_t edges = map_edges(map_layout(rows)).size();
  EXPECT_GE(edges, 3u);
  EXPECT_TRUE(find_in_row(buf, 0, fmt::format("4 nodes · {} edges · 2 dataforts    4/4", edges))) << buf.row_text(0);
  const auto cursored = find_anywhere(buf, "0x40.eu");
  ASSERT_TRUE(cursored);
  EXPECT_TRUE(buf.at(cursored->first, cursored->second).bold);
  EXPECT_EQ(buf.at(cursored->first - 1, cursored->second).symbol(), "]");
  // One label: the cursored point's plain dim id is not drawn under it, at any width (on a wide
  // map the id at +3 begins cells before the label at +4.5 and would show as "]0x0x40.eu").
  for (const uint16_t width : {uint16_t{100}, uint16_t{200}, uint16_t{240}}) {
    const widgets::Buffer wide = draw_map(rows, {}, 9, width, 50);
    const auto label = find_anywhere(wide, "0x40.eu");
    ASSERT_TRUE(label) << width;
    const std::string row = wide.row_text(label->second);
    EXPECT_EQ(row.find("0x0x"), std::string::npos) << width << ": " << row;
    EXPECT_EQ(row.find("0x4"), row.rfind("0x4")) << width << ": " << row;
  }
  // The other points carry their ids in dim; the unreachable one its own glyph in alert.
  const auto unreachable = find_anywhere(buf, "◇");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(buf.at(unreachable->first, unreachable->second).fg, palette::kAlert);
  const auto degraded = find_anywhere(buf, "■");
  ASSERT_TRUE(degraded);
  EXPECT_EQ(buf.at(degraded->first, degraded->second).fg, palette::kWarn);
  const auto id = find_anywhere(buf, "0x30");
  ASSERT_TRUE(id);
  EXPECT_EQ(buf.at(id->first, id->second).fg, palette::kDim);
  EXPECT_TRUE(find_anywhere(buf, "·"));
}

TEST(QelMapTab, TheEventsPanelShowsTheNewestRowsOldestFirst) {
  std::vector<LogLine> logs;
  for (uint64_t i = 1; i <= 12; ++i) logs.push_back(event(i * 1000, fmt::format("row {}", i)));
  logs[11] = event(3'723'004, "daemon started", 0xab);
  logs[10] = event(11'000, "peer seen", std::nullopt, 0x20, 3);
  const widgets::Buffer buf = draw_map({{0x1, map_node()}}, logs, 0);
  EXPECT_TRUE(find_in_row(buf, 31, "MESH.EVENTS    12 records"));
  EXPECT_TRUE(buf.row_text(32).starts_with("│  00:00:08.000  · " + fmt::format("{:<19}", "substrate") + "row 8 "))
      << buf.row_text(32);
  EXPECT_NE(buf.row_text(35).find("  00:00:11.000  ▲ " + fmt::format("{:<19}", "node.0x20") + "peer seen"),
            std::string::npos)
      << buf.row_text(35);
  EXPECT_EQ(buf.at(17, 35).fg, palette::kWarn);
  EXPECT_EQ(buf.at(3, 35).fg, palette::kDim);
  EXPECT_NE(buf.row_text(36).find("  01:02:03.004  ↗ " + fmt::format("{:<19}", "daemon.0xab") + "daemon started"),
            std::string::npos)
      << buf.row_text(36);
  EXPECT_EQ(buf.at(40, 36).fg, palette::kText);

  // Three rows in five lines: all three from the top.
  const widgets::Buffer few = draw_map({{0x1, map_node()}}, {logs[0], logs[1], logs[2]}, 0);
  EXPECT_NE(few.row_text(32).find("row 1"), std::string::npos);
  EXPECT_NE(few.row_text(34).find("row 3"), std::string::npos);
  EXPECT_EQ(few.row_text(35), "│" + std::string(98, ' ') + "│");
}

TEST(QelMapTab, TinyAreasDrawWithinThemselves) {
  std::vector<NodeRow> rows{{0x1, map_node()}};
  for (uint64_t id = 0x100; id < 0x110; ++id) rows.emplace_back(id, map_node(id));
  const std::vector<LogLine> logs{event(1, "x")};
  for (const auto& [w, h] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {3, 2}, {12, 9}, {30, 10}}) {
    widgets::Buffer buf(widgets::Rect{0, 0, 40, 20});
    render_qel_map_tab(buf, widgets::Rect{2, 3, w, h}, rows, logs, 4);
    EXPECT_EQ(qel::test::drawn_outside(buf, widgets::Rect{2, 3, w, h}), std::nullopt) << w << "x" << h;
  }
}

TEST(QelMapTab, TheAppDrawsItsNodesAndItsLogRing) {
  qel::test::ConsoleApp fixture;
  fixture.parts.rings.logs->push(event(1000, "hello mesh"));
  App app = fixture.app();
  app.map_cursor = 1;
  widgets::Buffer buf(widgets::Rect{0, 0, 120, 40});
  render_qel_map(app, buf, buf.area());
  // The local node (a storage node) and the two nodes of the state.
  EXPECT_TRUE(find_in_row(buf, 0, "3 nodes · 3 edges · 2 dataforts    2/3")) << buf.row_text(0);
  EXPECT_TRUE(find_anywhere(buf, "0x10"));
  EXPECT_TRUE(find_anywhere(buf, "MESH.EVENTS    1 records"));
  EXPECT_TRUE(find_anywhere(buf, "hello mesh"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
