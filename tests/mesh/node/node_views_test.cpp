// The console's views of a node: subnets with their members, the gateway's counters and rules,
// the channel configurations in name order, and an aggregator's state; each empty or absent when
// its owner is missing.
#include "src/adapter/qel/behavior/fold/aggregator_daemon.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/node/node_views.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using subnet::SubnetId;

// Node id given to every NodeTables built in this file; no test here reads it back, so any value
// serves.
constexpr uint64_t kNode = 0x1111;

// Owns a manual clock and the tables built on it; clock is declared before tables, so it is
// already constructed when the constructor body passes it to NodeTables::create.
struct Node {
  // Defaults to the console configuration that most tests start from; subnet tests pass a copy
  // with subnet_id or subnet_id_override set.
  explicit Node(MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7})) {
    auto made = NodeTables::create(std::move(config), kNode, clock);
    // A failed build is reported with the error's text, so a broken configuration shows up as a
    // test failure.
    EXPECT_TRUE(made) << made.error().text();
    tables = std::move(*made);
  }
  ManualClock clock;
  std::shared_ptr<NodeTables> tables;
};

// Each view takes a raw pointer and answers nullptr with an empty list or an empty optional, so a
// console asking before any node exists needs no check of its own.
TEST(NodeViews, WithoutANodeEveryViewIsEmptyOrAbsent) {
  EXPECT_TRUE(subnets_snapshot(nullptr).empty());
  EXPECT_FALSE(gateway_snapshot(nullptr));
  EXPECT_FALSE(gateway_export_rules(nullptr));
  EXPECT_TRUE(gateway_channel_rows(nullptr).empty());
  EXPECT_FALSE(channel_lookup(nullptr, "a"));
  EXPECT_FALSE(fold::AggregatorDaemon::snapshot(nullptr));
}

// A row is {members, subnet, local}. With no peers the only row is the node's own subnet with no
// members and local set: global when nothing is configured, subnet_id when set, and
// subnet_id_override over subnet_id when both are set.
TEST(SubnetsSnapshot, WithoutPeersListsOnlyTheOwnSubnetAsLocal) {
  Node plain;
  EXPECT_EQ(subnets_snapshot(plain.tables.get()), (std::vector<SubnetRow>{{{}, SubnetId::global(), true}}));

  auto config = console_config(std::array<uint8_t, 32>{7});
  config.subnet_id = SubnetId::from_levels(10);
  Node configured(config);
  EXPECT_EQ(subnets_snapshot(configured.tables.get()), (std::vector<SubnetRow>{{{}, SubnetId::from_levels(10), true}}));

  config.subnet_id_override = SubnetId::from_levels(20, 1);  // the override wins
  Node overridden(config);
  EXPECT_EQ(subnets_snapshot(overridden.tables.get()),
            (std::vector<SubnetRow>{{{}, SubnetId::from_levels(20, 1), true}}));
}

// Peers recorded in the node's own subnet, from_levels(10), join the local row rather than making
// a second row, and the other subnets get rows with local false.
TEST(SubnetsSnapshot, GroupsPeersBySubnetInAscendingOrder) {
  auto config = console_config(std::array<uint8_t, 32>{7});
  config.subnet_id = SubnetId::from_levels(10);
  Node n(config);
  const SubnetId a = SubnetId::from_levels(10, 1);
  record_peer_subnet(*n.tables->subnets.peer_subnets, 9, a);
  record_peer_subnet(*n.tables->subnets.peer_subnets, 3, a);
  record_peer_subnet(*n.tables->subnets.peer_subnets, 5, SubnetId::global());
  record_peer_subnet(*n.tables->subnets.peer_subnets, 40, SubnetId::from_levels(10));
  record_peer_subnet(*n.tables->subnets.peer_subnets, 4, SubnetId::from_levels(10));

  // Rows come in ascending subnet order, global first, and members are sorted within a row: 9 then
  // 3 are listed as {3, 9}, and 40 then 4 as {4, 40}.
  EXPECT_EQ(subnets_snapshot(n.tables.get()), (std::vector<SubnetRow>{
                                                   {{5}, SubnetId::global(), false},
                                                   {{4, 40}, SubnetId::from_levels(10), true},
                                                   {{3, 9}, a, false},
                                               }));

  // Subnet a then holds 3, 9 and the thirty ids 100 to 129, which is 32 members; the row lists all
  // 32 in ascending order.
  for (uint64_t id = 100; id < 130; ++id) record_peer_subnet(*n.tables->subnets.peer_subnets, id, a);  // past 20 pairs
  const auto rows = subnets_snapshot(n.tables.get());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].members.size(), 32u);
  EXPECT_TRUE(std::is_sorted(rows[2].members.begin(), rows[2].members.end()));
}

// GatewaySnapshot reads as {peers, forwarded, dropped, export count, subnet}. Installing the
// gateway gives {7,8,9}, 3, 1, 3, and the later changes turn it into {1}, 3, 2, 2.
TEST(GatewaySnapshot, AbsentUntilAGatewayIsInstalledThenCopiesItsState) {
  Node n;
  EXPECT_FALSE(gateway_snapshot(n.tables.get()));
  EXPECT_FALSE(gateway_export_rules(n.tables.get()));

  auto gateway = std::make_shared<subnet::SubnetGateway>(SubnetId::from_levels(3, 4), std::vector<uint32_t>{7, 8, 9});
  gateway->set_export(subnet::gateway_channel_hash("b"), {SubnetId::from_levels(1)});
  gateway->set_export(subnet::gateway_channel_hash("a"), {});
  gateway->set_export(5, {SubnetId::global(), SubnetId::from_levels(2)});
  for (int i = 0; i < 3; ++i) gateway->count_forwarded();
  gateway->count_dropped();
  // Until this store the gateway slot is empty and both gateway views return nothing.
  n.tables->subnets.gateway->store(gateway);

  EXPECT_EQ(gateway_snapshot(n.tables.get()),
            (GatewaySnapshot{{7, 8, 9}, 3, 1, 3, SubnetId::from_levels(3, 4)}));

  const auto rules = gateway_export_rules(n.tables.get());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  // Rules are listed in strictly ascending channel hash order, whatever order set_export was
  // called in (b, a, then 5).
  for (size_t i = 1; i < rules->size(); ++i) EXPECT_LT((*rules)[i - 1].channel_hash, (*rules)[i].channel_hash);
  EXPECT_EQ(gateway->export_targets(5), (std::vector<SubnetId>{SubnetId::global(), SubnetId::from_levels(2)}));

  // The snapshot is a copy: later changes do not reach it.
  const auto before = gateway_snapshot(n.tables.get());
  gateway->set_peers({1});
  gateway->remove_export(5);
  gateway->count_dropped();
  EXPECT_EQ(before->peers.size(), 3u);
  // The new snapshot shows the changed state: one peer, one more drop (2), and one export fewer
  // (2). The earlier copy still holds three peers.
  EXPECT_EQ(gateway_snapshot(n.tables.get()), (GatewaySnapshot{{1}, 3, 2, 2, SubnetId::from_levels(3, 4)}));
}

// Names are compared byte by byte: '/' (0x2F) is below 'b', so "a" < "a/" < "a/b" < "ab", and a
// name sorts before any longer name it is a prefix of.
TEST(GatewayChannelRows, SortedByNameWithAPrefixFirst) {
  Node n;
  EXPECT_TRUE(gateway_channel_rows(n.tables.get()).empty());
  // Stores a config whose visibility is the raw byte cast to the enum, so values outside the named
  // visibilities can be stored too.
  auto set = [&](const char* key, uint8_t visibility) {
    channel::ChannelConfig config;
    config.visibility = static_cast<channel::ChannelVisibility>(visibility);
    n.tables->channels.configs->set(key, config);
  };
  set("b", 3);
  set("ab", 0);
  set("a/b", 2);
  set("a", 1);
  set("a/", 7);  // above Global: carried as it is
  set("\xC3\xA9", 0);  // a byte above 0x7F sorts after ASCII

  EXPECT_EQ(gateway_channel_rows(n.tables.get()), (std::vector<GatewayChannelRow>{
                                                      {"a", 1},
                                                      {"a/", 7},
                                                      {"a/b", 2},
                                                      {"ab", 0},
                                                      {"b", 3},
                                                      {"\xC3\xA9", 0},
                                                  }));
}

TEST(ChannelLookup, ExactNameElseLongestRegisteredPrefix) {
  Node n;
  EXPECT_FALSE(channel_lookup(n.tables.get(), "a/b"));
  auto set = [&](const char* key, uint8_t visibility) {
    channel::ChannelConfig config;
    config.visibility = static_cast<channel::ChannelVisibility>(visibility);
    n.tables->channels.configs->set(key, config);
  };
  set("a/", 1);
  set("a/b", 2);
  set("a/b/c", 3);

  struct Case {
    const char* name;
    std::optional<GatewayChannelRow> found;
  };
  // The lookup tries the exact name first, then the longest stored key that is a prefix of the
  // name; a name that none of the keys prefixes gives nullopt.
  for (const Case& c : {
           Case{"a/b", GatewayChannelRow{"a/b", 2}},      // exact
           Case{"a/b/c", GatewayChannelRow{"a/b/c", 3}},  // exact beats the shorter prefixes
           Case{"a/b/d", GatewayChannelRow{"a/b", 2}},    // the longest prefix
           Case{"a/x", GatewayChannelRow{"a/", 1}},
           Case{"a", std::nullopt},  // a key longer than the name is no prefix of it
           Case{"b/a", std::nullopt},
       }) {
    EXPECT_EQ(channel_lookup(n.tables.get(), c.name), c.found) << c.name;
  }

  set("", 0);  // the empty key covers every name
  // Once "" is stored, "b/a" resolves to it, because the empty key is a prefix of every name.
  EXPECT_EQ(channel_lookup(n.tables.get(), "b/a"), (GatewayChannelRow{"", 0}));
}

TEST(AggregatorSnapshot, CopiesTheSettingsAndSharesTheCurrentSource) {
  // The period of 1500 ms is reported as 1 s plus 500,000,000 ns.
  fold::AggregatorDaemon aggregator({1, 4}, wire::Duration::from_millis(1500), SubnetId::from_levels(6));
  // A daemon that has never published still gives a snapshot: generation 0 and a source that is
  // present but empty.
  const auto empty = fold::AggregatorDaemon::snapshot(&aggregator);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fold_kinds, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(empty->period, wire::Duration(1, 500'000'000));
  EXPECT_EQ(empty->source_subnet, SubnetId::from_levels(6));
  EXPECT_EQ(empty->generation, 0u);
  ASSERT_NE(empty->source, nullptr);
  EXPECT_TRUE(empty->source->empty());

  const fold::AggregatorSummary summary{{{"hot", 3}, {"cold", 1}}, 1, SubnetId::from_levels(6, 2), 4};
  // Each publish raises the generation by one and installs a new source.
  aggregator.publish({summary});
  const auto first = fold::AggregatorDaemon::snapshot(&aggregator);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(*first->source, (fold::AggregatorSource{summary}));
  // Two snapshots taken between publishes point to the same source object.
  EXPECT_EQ(fold::AggregatorDaemon::snapshot(&aggregator)->source, first->source);  // shared, not copied

  aggregator.publish({});
  EXPECT_EQ(fold::AggregatorDaemon::snapshot(&aggregator)->generation, 2u);
  // The publish of an empty list replaced the source rather than clearing it, so first still sees
  // its one summary and empty still sees none.
  EXPECT_EQ(first->source->size(), 1u);  // an earlier snapshot keeps its source
  EXPECT_TRUE(empty->source->empty());
}

}  // namespace
}  // namespace qel::mesh
