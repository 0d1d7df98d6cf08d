// The newest signed announcement per node: replaced only by a higher version, bounded under a
// flood of announcements from ever new keys (the one stored longest ago leaves), entries whose
// lifetime has passed leave at the node's sweep, and the replay set leaves out the peer's own and
// the stale ones.
#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"
#include "src/adapter/qel/mesh/node/node_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

constexpr uint64_t kNowSecs = 1'700'000'000;
const WallTime kWall = WallTime{} + std::chrono::seconds(kNowSecs);

behavior::CapabilityAnnouncement stored(uint64_t node, uint64_t version, uint32_t ttl = 300, int64_t age_secs = 0) {
  behavior::CapabilityAnnouncement a;
  a.node_id = node;
  a.version = version;
  a.ttl_secs = ttl;
  a.hop_count = 1;
  a.timestamp_ns = static_cast<uint64_t>(static_cast<int64_t>(kNowSecs) - age_secs) * 1'000'000'000ULL;
  a.signature = wire::Ed25519Signature{};
  return a;
}

TEST(LatestSignedAnnouncements, OnlyAHigherVersionReplacesAStoredOne) {
  LatestSignedAnnouncements table;
  EXPECT_TRUE(table.offer(stored(5, 7)));
  EXPECT_FALSE(table.offer(stored(5, 7)));
  EXPECT_FALSE(table.offer(stored(5, 5))) << "version 5 after 7";
  EXPECT_EQ(table.get(5)->version, 7u);
  EXPECT_TRUE(table.offer(stored(5, 8)));
  EXPECT_EQ(table.get(5)->version, 8u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.get(6), nullptr);
}

TEST(LatestSignedAnnouncements, AFloodOfFreshNodesStaysWithinTheCapacity) {
  LatestSignedAnnouncements table;
  ASSERT_EQ(table.capacity(), kLatestSignedCapacity);
  for (uint64_t n = 1; n <= kLatestSignedCapacity + 500; ++n) ASSERT_TRUE(table.offer(stored(n, 1)));
  EXPECT_EQ(table.size(), kLatestSignedCapacity);
  EXPECT_EQ(table.get(500), nullptr) << "the first 500 stored went first";
  EXPECT_NE(table.get(501), nullptr);
  EXPECT_NE(table.get(kLatestSignedCapacity + 500), nullptr);

  // A replacement counts as stored anew: node 501 outlives 502 after it.
  LatestSignedAnnouncements small(3);
  small.offer(stored(1, 1));
  small.offer(stored(2, 1));
  small.offer(stored(3, 1));
  small.offer(stored(1, 2));
  small.offer(stored(4, 1));
  EXPECT_EQ(small.get(2), nullptr);
  EXPECT_NE(small.get(1), nullptr);
  EXPECT_EQ(small.size(), 3u);
}

TEST(LatestSignedAnnouncements, TheReplaySetLeavesOutThePeerAndWhatHasOutlivedItsTtl) {
  LatestSignedAnnouncements table;
  table.offer(stored(1, 1, 300, 299));  // one second left
  table.offer(stored(2, 1, 300, 300));  // its lifetime just passed
  table.offer(stored(3, 1, 0));         // ttl 0: never fresh
  table.offer(stored(4, 1, 10, -50));   // a timestamp ahead counts as age 0
  table.offer(stored(9, 1));            // the peer's own
  std::vector<std::string> json;
  for (const auto& text : table.fresh_json(9, kWall)) json.push_back(*text);
  std::sort(json.begin(), json.end());
  std::vector<std::string> expected{stored(1, 1, 300, 299).to_json(), stored(4, 1, 10, -50).to_json()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(json, expected);
}

TEST(LatestSignedAnnouncements, TheNodeSweepRemovesEntriesWhoseLifetimeHasPassed) {
  auto table = std::make_shared<LatestSignedAnnouncements>();
  table->offer(stored(1, 1, 300, 299));
  table->offer(stored(2, 1, 300, 300));
  table->offer(stored(3, 1, 0));
  NodeSweepTargets targets;
  targets.latest_signed = table;
  node_sweep_pass(targets, MonoTime{}, kWall);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_NE(table->get(1), nullptr);
  node_sweep_pass(targets, MonoTime{}, kWall + 1s);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(table->offer(stored(1, 1))) << "a node swept out is stored again";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
