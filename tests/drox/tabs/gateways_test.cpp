// The GATEWAYS tab over a node's real tables: the empty state without a gateway, the title and
// the placeholder row of a gateway without rules, a rule joined to its channel by the XXH3-64
// hash of the channel name, reach over known and unknown subnets, and configured names that give
// no rule a channel (invalid names, prefixes, removed configurations).

#include "drox/src/app.hpp"
#include "drox/src/tabs/gateways.hpp"
#include "drox/src/widgets/palette.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"
#include "src/adapter/qel/subnet/gateway.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_anywhere;
using qel::test::find_in_row;
using subnet::SubnetId;

// Columns 2, 28, 9, 18, the rest (at least 20) and 7, two blanks apart, from x = 1 of a
// 120-wide frame.
constexpr uint16_t kMark = 1, kChannel = 5, kVis = 35, kHash = 46, kTargets = 66, kReach = 112;

// Fixture owning node tables built by NodeTables::create from a console configuration and the
// fixture's manual clock; install and configure write straight into those tables, which are what
// gateway_view reads.
struct Node {
  Node() {
    auto made = mesh::NodeTables::create(mesh::console_config(std::array<uint8_t, 32>{7}), 0x1111, clock);
    EXPECT_TRUE(made) << made.error().text();
    tables = std::move(*made);
  }
  // Returns the same shared gateway it stores, so a test's counters and export rules land on the
  // object the tab reads later.
  std::shared_ptr<subnet::SubnetGateway> install(SubnetId local, std::vector<uint32_t> peers) {
    auto gateway = std::make_shared<subnet::SubnetGateway>(local, std::move(peers));
    tables->subnets.gateway->store(gateway);
    return gateway;
  }
  // The visibility byte is cast straight into ChannelVisibility and the key is stored as given;
  // names that fail validation are dropped later, when the channel table is built.
  void configure(const char* key, uint8_t visibility) {
    channel::ChannelConfig config;
    config.visibility = static_cast<channel::ChannelVisibility>(visibility);
    tables->channels.configs->set(key, config);
  }
  ManualClock clock;
  std::shared_ptr<mesh::NodeTables> tables;
};

// Renders into a fresh buffer 120 cells wide and 12 rows tall by default; cursor is the selected
// rule index, and the column constants above assume this width.
widgets::Buffer draw(const mesh::NodeTables* node, uint64_t cursor = 0, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, 120, h});
  render_gateways_tab(buf, buf.area(), gateway_view(node), cursor);
  return buf;
}

TEST(GatewaysTab, EmptyStateWithoutANodeOrAGateway) {
  // gateway_view yields nothing both for a null node and for tables that have never had a gateway
  // stored; the tab then draws the empty state without a column header.
  EXPECT_FALSE(gateway_view(nullptr));
  Node n;
  EXPECT_FALSE(gateway_view(n.tables.get()));
  const widgets::Buffer buf = draw(n.tables.get());
  EXPECT_TRUE(find_in_row(buf, 0, "▶ GATEWAYS    no gateway installed"));
  EXPECT_TRUE(find_anywhere(buf, "no SubnetGateway installed on the local mesh"));
  EXPECT_TRUE(find_anywhere(buf, "call MeshNode::set_channel_configs(...) — the gateway is built lazily"));
  EXPECT_FALSE(find_anywhere(buf, "CHANNEL"));
}

TEST(GatewaysTab, AGatewayWithoutRulesShowsThePlaceholderRow) {
  Node n;
  // Local subnet 3.4 with three peer ids. The counters record one forward and two drops, and the
  // title reports them with the peer count and the rule count.
  auto gateway = n.install(SubnetId::from_levels(3, 4), {7, 8, 9});
  gateway->count_forwarded();
  gateway->count_dropped();
  gateway->count_dropped();
  // Cursor 5 with no rules still reads "0/0": there is nothing to select, so the position does not
  // come from the cursor.
  const widgets::Buffer buf = draw(n.tables.get(), 5);
  EXPECT_TRUE(find_in_row(buf, 0, "▶ GATEWAYS    local: 3.4 · fwd: 1 · drop: 2 · 3 peers · 0 rules    0/0"));
  EXPECT_TRUE(find_in_row(buf, 1, "CHANNEL"));
  EXPECT_EQ(cells_text(buf, kMark, 2, 1), " ");
  EXPECT_EQ(cells_text(buf, kChannel, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, kVis, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, kHash, 2, 1), "—");
  // The text is cut at the column's edge (44 cells in this frame).
  EXPECT_EQ(cells_text(buf, kTargets, 2, 44), "no export rules; SubnetLocal / ParentVisible");
  EXPECT_EQ(cells_text(buf, kReach, 2, 1), "—");
  // Every column of the placeholder row is muted.
  for (uint16_t x : {kChannel, kVis, kHash, kTargets, kReach}) EXPECT_EQ(buf.at(x, 2).fg, palette::kMuted) << x;
  EXPECT_EQ(cells_text(buf, kMark, 3, 10), "          ");  // one row only
}

TEST(GatewaysTab, RulesJoinTheirChannelByHashAndSumTheirReach) {
  Node n;
  auto gateway = n.install(SubnetId::from_levels(10), {});
  n.configure("ops", 3);
  n.configure("sensors/temp", 2);
  // Three peers are recorded in subnet 20, four in 30.1 and none in 99; a rule's reach is the sum
  // of recorded peers over its targets.
  for (uint64_t id : {1, 2, 3}) mesh::record_peer_subnet(*n.tables->subnets.peer_subnets, id, SubnetId::from_levels(20));
  for (uint64_t id : {4, 5, 6, 7}) {
    mesh::record_peer_subnet(*n.tables->subnets.peer_subnets, id, SubnetId::from_levels(30, 1));
  }
  // XXH3-64 with seed 0 of the names, as xxhsum -H3 prints them.
  constexpr uint64_t kOps = 0xe087c6862851f8ba, kTemp = 0xe477434ef307172d;
  // The ops rule targets 20, 30.1 and 99, so its reach is 3 + 4 + 0 = 7. The hash 0x42 matches no
  // configured name, so that rule gets no channel.
  gateway->set_export(kOps, {SubnetId::from_levels(20), SubnetId::from_levels(30, 1), SubnetId::from_levels(99)});
  gateway->set_export(kTemp, {});
  gateway->set_export(0x42, {SubnetId::from_levels(99)});

  const auto view = gateway_view(n.tables.get());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->rows.size(), 3u);
  // The rows come out as 0x42, kOps, kTemp, which is ascending hash order. An unjoined rule
  // carries no name and visibility 255, and the last field is the channel's visibility byte.
  EXPECT_EQ(view->rows[0], (GatewayRow{{SubnetId::from_levels(99)}, std::nullopt, 0x42, 0, 255}));
  EXPECT_EQ(view->rows[1],
            (GatewayRow{{SubnetId::from_levels(20), SubnetId::from_levels(30, 1), SubnetId::from_levels(99)},
                        "ops", kOps, 7, 3}));
  EXPECT_EQ(view->rows[2], (GatewayRow{{}, "sensors/temp", kTemp, 0, 2}));

  const widgets::Buffer buf = draw(n.tables.get(), 1);
  // "0 peers" counts the gateway's own peer list, empty here, not the seven recorded peer subnets;
  // cursor 1 shows as "2/3".
  EXPECT_TRUE(find_in_row(buf, 0, "local: 10 · fwd: 0 · drop: 0 · 0 peers · 3 rules    2/3"));
  // No channel: "—" muted, visibility "—" in info.
  EXPECT_EQ(cells_text(buf, kChannel, 2, 1), "—");
  EXPECT_EQ(buf.at(kChannel, 2).fg, palette::kMuted);
  EXPECT_EQ(cells_text(buf, kVis, 2, 1), "—");
  EXPECT_EQ(buf.at(kVis, 2).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, kHash, 2, 18), "0x0000000000000042");
  EXPECT_EQ(buf.at(kHash, 2).fg, palette::kMuted);
  // The cursor row.
  EXPECT_EQ(buf.at(kMark, 3).symbol(), "▶");
  EXPECT_EQ(cells_text(buf, kChannel, 3, 3), "ops");
  EXPECT_EQ(buf.at(kChannel, 3).fg, palette::kTitle);
  EXPECT_TRUE(buf.at(kChannel, 3).bold);
  EXPECT_EQ(cells_text(buf, kVis, 3, 6), "global");
  EXPECT_EQ(cells_text(buf, kHash, 3, 18), "0xe087c6862851f8ba");
  // Targets are joined with ", " and subnet levels with dots, and the cells after the text are
  // blank.
  EXPECT_EQ(cells_text(buf, kTargets, 3, 14), "20, 30.1, 99  ");
  EXPECT_EQ(cells_text(buf, kReach, 3, 2), "7 ");
  EXPECT_EQ(cells_text(buf, kChannel, 4, 12), "sensors/temp");
  EXPECT_EQ(buf.at(kChannel, 4).fg, palette::kText);
  EXPECT_EQ(cells_text(buf, kVis, 4, 8), "exported");
  // A rule with no targets leaves its targets column blank and reaches 0 peers, while its channel
  // still shows its visibility word.
  EXPECT_EQ(cells_text(buf, kTargets, 4, 2), "  ");
  EXPECT_EQ(cells_text(buf, kReach, 4, 1), "0");
}

TEST(GatewaysTab, ConfiguredKeysThatNameNoChannelAreDropped) {
  Node n;
  n.install(SubnetId::global(), {});
  // Only "ok" survives: "Bad Name" fails validation and "sensors/" is a prefix, so the table maps
  // just the hash of "ok" to its name and visibility 0.
  n.configure("Bad Name", 3);   // fails validation
  n.configure("sensors/", 1);   // a prefix key: a trailing '/' is no channel name
  n.configure("ok", 0);
  EXPECT_EQ(gateway_channel_table(n.tables.get()),
            (std::unordered_map<uint64_t, GatewayChannel>{{subnet::gateway_channel_hash("ok"), {"ok", 0}}}));
  // A null node gives an empty table.
  EXPECT_TRUE(gateway_channel_table(nullptr).empty());
}

TEST(GatewaysTab, VisibilityTexts) {
  struct Case {
    uint8_t byte;
    const char* text;
  };
  // Bytes 0 to 3 map to the four visibility words; 4 and 255 both fall back to "—", the same text
  // as a rule with no channel.
  for (const Case& c : {Case{0, "local"}, Case{1, "parent"}, Case{2, "exported"}, Case{3, "global"}, Case{4, "—"},
                        Case{255, "—"}}) {
    EXPECT_EQ(visibility_text(c.byte), c.text) << int(c.byte);
  }
}

TEST(GatewaysTab, TheCursorKeysStopAtTheLastRule) {
  Node n;
  auto gateway = n.install(SubnetId::global(), {});
  for (uint64_t h = 1; h <= 3; ++h) gateway->set_export(h, {});
  AppParts parts;
  // The App is given a published state snapshot, a proc root that points at a path that does not
  // exist, and the fixture's tables, which hold three export rules with no targets.
  parts.state = std::make_shared<grivix::PublishedSnapshot>();
  parts.proc_root = "/nonexistent-proc";
  parts.node = n.tables;
  App app(parts, MonoTime{});
  app.tab = Tab::Gateways;
  // Five Down presses with three rules stop the cursor at index 2, the last rule, instead of
  // running past it.
  for (int i = 0; i < 5; ++i) app.handle_key(term::Key::named(term::KeyCode::Down));
  EXPECT_EQ(app.gateways_cursor, 2u);
  widgets::Buffer buf(widgets::Rect{0, 0, 120, 12});
  // render_gateways draws from the App's node and cursor, and the title's 3/3 is the stopped
  // cursor plus one.
  render_gateways(app, buf, buf.area());
  EXPECT_TRUE(find_in_row(buf, 0, "3 rules    3/3"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
