// Sharded maps: a power-of-two shard count, every entry reachable across shards.
#include "wire/src/sharded_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(ShardedMap, TakesAGivenPowerOfTwoShardCountAndKeepsEveryEntryReachable) {
  // Every count tried is a power of two, including the single-shard case.
  for (const size_t shards : {1u, 2u, 8u, 64u}) {
    ShardedMap<uint64_t, uint64_t> map(shards);
    EXPECT_EQ(map.shard_count(), shards);
    // Each key is inserted by filling the optional the update callback receives, with a value of
    // three times the key.
    for (uint64_t i = 0; i < 200; ++i) map.update(i, [&](uint64_t*, std::optional<uint64_t>& ins) { ins = i * 3; return 0; });
    EXPECT_EQ(map.size(), 200u);
    size_t seen = 0;
    // for_each walks every shard, so all 200 entries are counted exactly once.
    map.for_each([&](const auto& k, uint64_t v) {
      EXPECT_EQ(v, k.id * 3);
      ++seen;
    });
    EXPECT_EQ(seen, 200u);
    // 199 × 3 = 597.
    EXPECT_EQ(map.get(199), 597u);
  }
}

TEST(ShardedMapDeathTest, RefusesAShardCountThatIsNotAPowerOfTwo) {
  // The threadsafe style re-runs the test binary in the child, so the abort happens away from
  // other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(({ ShardedMap<uint64_t, uint64_t> map(12); }), "BUG: sharded map shard count 12");
  EXPECT_DEATH(({ ShardedMap<uint64_t, uint64_t> map(0); }), "BUG: sharded map shard count 0");
}

}  // namespace
}  // namespace qel::wire
