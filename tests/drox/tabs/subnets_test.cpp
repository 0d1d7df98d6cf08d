// The SUBNETS tab read back from the cell buffer: the subnet text, depth and parent columns, the
// members' health and its colours, the title, the aggregator and local columns, the empty state,
// and the rows the App asks of the node once per tick.

#include "drox/src/app.hpp"
#include "drox/src/tabs/subnets.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_anywhere;
using qel::test::find_in_row;
using subnet::SubnetId;
using NodeMap = std::map<uint64_t, grivix::NodeView>;

// Columns 2, 10, 8, 6, 8, 8, 5 and the rest, two blanks apart, from x = 1.
constexpr uint16_t kMark = 1, kSubnet = 5, kParent = 17, kDepth = 27, kMembers = 35, kHealth = 45, kAgg = 55,
                   kLocal = 62;

// Builds a node view that differs from the default only in its health byte. The health tests use
// 0, 1, 2 and 9, and a plain `NodeView{}` stands for a member whose health was never set.
grivix::NodeView with_health(uint8_t health) {
  grivix::NodeView v;
  v.health = health;
  return v;
}

// Renders the tab into a fresh buffer that is 100 columns wide and `h` rows high, at the origin.
// `cursor` is an index into `view.rows`, and `nodes` is the state copy that the health column
// reads.
widgets::Buffer draw(const SubnetsView& view, const NodeMap& nodes = {}, uint64_t cursor = 0, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, 100, h});
  render_subnets_tab(buf, buf.area(), view, nodes, cursor);
  return buf;
}

TEST(SubnetsTab, SubnetTextDepthAndParent) {
  SubnetsView view;
  view.has_node = true;
  view.local = SubnetId::global();
  // Each row holds its member ids, its subnet id and a flag. The flag is true only on the row the
  // LOCAL column marks "yes".
  view.rows = {{{}, SubnetId::global(), true},
               {{}, SubnetId::from_levels(10), false},
               {{}, SubnetId::from_levels(10, 0, 0, 5), false},
               {{}, SubnetId::from_levels(10, 20, 30), false}};
  const widgets::Buffer buf = draw(view);
  EXPECT_TRUE(find_in_row(buf, 1, "SUBNET      PARENT    DEPTH   MEMBERS   HEALTH    AGG    LOCAL"));
  struct Case {
    uint16_t y;
    const char* subnet;
    const char* parent;
    const char* depth;
  };
  for (const Case& c : {Case{2, "global", "—", "0"}, Case{3, "10", "global", "1"}, Case{4, "10.0.0.5", "10", "4"},
                        Case{5, "10.20.30", "10.20", "3"}}) {
    EXPECT_EQ(cells_text(buf, kSubnet, c.y, 10), fmt::format("{:<10}", c.subnet)) << c.y;
    // Only the parent's own length is compared, so the padding of the 8-cell column does not
    // matter.
    EXPECT_EQ(cells_text(buf, kParent, c.y, 8).substr(0, std::string_view(c.parent).size()), c.parent) << c.y;
    EXPECT_EQ(buf.at(kParent, c.y).fg, palette::kMuted);
    EXPECT_EQ(cells_text(buf, kDepth, c.y, 1), c.depth) << c.y;
  }
  EXPECT_EQ(subnet_parent_text(SubnetId::from_levels(10, 0, 0, 5)), "10");
}

// The cell counts the members found in `nodes` and, of those, the ones with health 0. Members
// missing from the map drop out of both counts. With none found, the cell is a muted dash. All
// healthy gives accent, any health 2 gives alert, and anything else gives warn.
TEST(SubnetsTab, HealthCellCountsTheMembersTheStateKnows) {
  NodeMap nodes{{1, with_health(0)}, {2, grivix::NodeView{}}, {3, with_health(1)}, {4, with_health(2)},
                {5, with_health(0)}, {6, with_health(9)}};
  struct Case {
    std::vector<uint64_t> members;
    const char* text;
    widgets::Color color;
  };
  for (const Case& c : {
           Case{{}, "—", palette::kMuted},
           Case{{0x99, 0x98}, "—", palette::kMuted},         // none in the state copy
           Case{{1, 2, 0x99}, "1/2", palette::kWarn},        // one without health
           Case{{1, 5}, "2/2", palette::kAccent},
           Case{{1, 3}, "1/2", palette::kWarn},               // degraded
           Case{{1, 3, 4}, "1/3", palette::kAlert},           // unreachable beats degraded
           Case{{6}, "0/1", palette::kWarn},                  // an unknown health byte
       }) {
    const widgets::Span cell = subnet_health_cell(c.members, nodes);
    EXPECT_EQ(cell.text, c.text) << c.members.size();
    EXPECT_EQ(cell.style.fg, c.color) << c.members.size();
  }
  // An empty state copy finds no member, so even a non-empty member list gives the dash.
  EXPECT_EQ(subnet_health_cell({1}, {}).text, "—");
}

TEST(SubnetsTab, TitleAggregatorAndLocalColumns) {
  SubnetsView view;
  view.has_node = true;
  view.local = SubnetId::from_levels(10);
  view.rows = {{{1, 2}, SubnetId::global(), false},
               {{}, SubnetId::from_levels(10), true},
               {{3}, SubnetId::from_levels(10, 1), false}};
  view.aggregated = {SubnetId::from_levels(10, 1)};
  // Only node 1 is known and healthy. The global row at y = 2 lists members 1 and 2, so node 2
  // drops out and the row shows "1/1".
  const widgets::Buffer buf = draw(view, {{1, with_health(0)}}, 1);
  // "3 known" is the row count and "3 peers" counts members 1, 2 and 3 across all rows. "2/3" is
  // cursor 1 plus one, over the row count. All three rows fit in 12 rows, so no "more" marker is
  // drawn.
  EXPECT_TRUE(find_in_row(buf, 0, "▶ SUBNETS    local: 10 · 3 known · 3 peers    2/3"));
  EXPECT_FALSE(find_in_row(buf, 0, "more"));
  // The local subnet is listed with no member and no health.
  EXPECT_EQ(buf.at(kMark, 3).symbol(), "▶");
  EXPECT_EQ(buf.at(kSubnet, 3).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(kSubnet, 3).bold);
  EXPECT_EQ(buf.at(kSubnet, 2).fg, palette::kText);
  EXPECT_EQ(cells_text(buf, kMembers, 3, 1), "0");
  EXPECT_EQ(cells_text(buf, kHealth, 3, 1), "—");
  EXPECT_EQ(buf.at(kHealth, 3).fg, palette::kMuted);
  EXPECT_EQ(cells_text(buf, kHealth, 2, 3), "1/1");
  EXPECT_EQ(buf.at(kHealth, 2).fg, palette::kAccent);
  EXPECT_EQ(cells_text(buf, kLocal, 3, 3), "yes");
  EXPECT_EQ(buf.at(kLocal, 3).fg, palette::kAccent);
  EXPECT_EQ(cells_text(buf, kLocal, 2, 1), "—");
  EXPECT_EQ(buf.at(kLocal, 2).fg, palette::kMuted);
  // The row for 10.1 at y = 4 is in `aggregated`, so its AGG cell is an accent "yes".
  EXPECT_EQ(cells_text(buf, kAgg, 4, 3), "yes");
  EXPECT_EQ(buf.at(kAgg, 4).fg, palette::kAccent);
  EXPECT_EQ(cells_text(buf, kAgg, 3, 1), "—");
}

TEST(SubnetsTab, WindowMarkersAndACursorPastTheEnd) {
  SubnetsView view;
  view.has_node = true;
  for (uint8_t i = 1; i <= 30; ++i) view.rows.push_back({{}, SubnetId::from_levels(i), false});
  // Rows 2 to 11 leave room for seven subnets once the two markers are counted. 12 above, 7 shown
  // and 11 below make up the 30 rows. Cursor 15 shows as "16/30".
  const widgets::Buffer buf = draw(view, {}, 15, 12);  // 9 rows less the two markers
  EXPECT_TRUE(find_in_row(buf, 0, "local: — · 30 known · 0 peers    16/30    ▲ 12 more    ▼ 11 more"));
  // The window starts at index 12, so its first row shows subnet 13.
  EXPECT_EQ(cells_text(buf, kSubnet, 2, 2), "13");

  // Cursor 99 is clamped to the last row. At height 40 all 30 rows fit, so the mark sits at y = 2
  // + 29.
  const widgets::Buffer past = draw(view, {}, 99, 40);
  EXPECT_TRUE(find_in_row(past, 0, "30/30"));
  EXPECT_EQ(past.at(kMark, 31).symbol(), "▶");
}

TEST(SubnetsTab, EmptyStateOnlyWithoutANodeAndWithoutRows) {
  // A default view has no node and no rows, so it draws the empty state and no table header.
  const widgets::Buffer none = draw(SubnetsView{});
  EXPECT_TRUE(find_in_row(none, 0, "SUBNETS    no mesh attached"));
  EXPECT_TRUE(find_anywhere(none, "no mesh handle wired into the drox"));
  EXPECT_FALSE(find_anywhere(none, "PARENT"));

  SubnetsView empty_node;
  empty_node.has_node = true;
  // With a node but no rows, the header and the "0/0" count are still drawn.
  const widgets::Buffer zero = draw(empty_node);
  EXPECT_TRUE(find_in_row(zero, 0, "SUBNETS    local: — · 0 known · 0 peers    0/0"));
  EXPECT_TRUE(find_in_row(zero, 1, "SUBNET"));
}

TEST(SubnetsTab, TheAppAsksTheNodeOncePerTickAndMarksTheAggregatorsSubnet) {
  auto state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  parts.state = state;
  parts.proc_root = "/nonexistent-proc";
  int asked = 0;
  // Counts every call, so the test can tell how often the App asked the node for rows.
  parts.subnets = [&] {
    ++asked;
    return std::vector<mesh::SubnetRow>{{{}, SubnetId::from_levels(10), true}, {{7}, SubnetId::from_levels(20), false}};
  };
  // The aggregator's subnet is 20, so the row for 20 at y = 3 gets "yes" in AGG.
  auto aggregator = std::make_shared<fold::AggregatorDaemon>(std::vector<uint16_t>{1}, wire::Duration::from_secs(1),
                                                             SubnetId::from_levels(20));
  parts.aggregator = aggregator;
  App app(parts, MonoTime{});
  widgets::Buffer buf(widgets::Rect{0, 0, 100, 10});
  // Three frames without a tick between them reuse the rows from the first query.
  for (int frame = 0; frame < 3; ++frame) render_subnets(app, buf, buf.area());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(app.subnet_queries(), 1u);
  EXPECT_TRUE(find_in_row(buf, 0, "local: 10 · 2 known · 1 peers"));
  EXPECT_EQ(cells_text(buf, kAgg, 3, 3), "yes");
  EXPECT_EQ(cells_text(buf, kAgg, 2, 1), "—");

  // Only after a tick does the next render ask the node again.
  app.tick(MonoTime{} + std::chrono::milliseconds(120));
  render_subnets(app, buf, buf.area());
  EXPECT_EQ(asked, 2);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
