// The peer tag cache: one shared set per node until the index generation moves, the union of a
// node's scopes, unparsable texts skipped, least-recently-used eviction at 256 nodes, unknown nodes
// cached empty, and readers on many threads.
#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/peer_tag_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

// A capability entry with a fixed 300-second ttl. Scope defaults to 0, so tests only name it when
// they need a second scope.
CapabilityEntry tagged(uint64_t node, uint64_t version, std::vector<std::string> tags, uint64_t scope = 0) {
  CapabilityEntry e;
  e.scope = scope;
  e.node_id = node;
  e.version = version;
  e.ttl_secs = 300;
  e.tags = std::move(tags);
  return e;
}

// Dereferences each parse result, so only texts that parse may be passed in.
TagSet set_of(const std::vector<std::string>& texts) {
  TagSet out;
  for (const auto& t : texts) out.insert(*Tag::parse(t));
  return out;
}

TEST(PeerTagCache, TheSameSharedSetUntilTheIndexGenerationMoves) {
  CapabilityIndex index;
  PeerTagCache cache;
  ASSERT_TRUE(index.apply(tagged(1, 1, {"edge", "hardware.gpu"})));
  const SharedTagSet first = cache.lookup(index, 1);
  EXPECT_EQ(*first, set_of({"edge", "hardware.gpu"}));
  // This compares pointers, not just contents: a repeat lookup in the same index generation
  // returns the cached object.
  EXPECT_EQ(cache.lookup(index, 1).get(), first.get());

  ASSERT_TRUE(index.apply(tagged(2, 1, {"other"})));  // any bump, even for another node
  // Rebuilt because the index generation moved. The contents are equal, but the object is new.
  const SharedTagSet rebuilt = cache.lookup(index, 1);
  EXPECT_NE(rebuilt.get(), first.get());
  EXPECT_EQ(*rebuilt, *first);
  EXPECT_EQ(cache.lookup(index, 1).get(), rebuilt.get());

  ASSERT_TRUE(index.apply(tagged(1, 2, {"edge"})));
  EXPECT_EQ(*cache.lookup(index, 1), set_of({"edge"}));
  EXPECT_EQ(*first, set_of({"edge", "hardware.gpu"})) << "a handed-out set stays as it was";
}

TEST(PeerTagCache, ScopesUniteAndUnparsableTextsAreSkipped) {
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(tagged(1, 1, {"edge", "hardware.gpu=1"})));
  // Same node and version, but scope 7. The cached set is the union of both scopes, and the empty
  // text, which does not parse, is left out.
  ASSERT_TRUE(index.apply(tagged(1, 1, {"edge", "", "heat:hot"}, 7)));
  PeerTagCache cache;
  EXPECT_EQ(*cache.lookup(index, 1), set_of({"edge", "hardware.gpu=1", "heat:hot"}));
  EXPECT_EQ(PeerTagCache::build_uncached(index, 1), set_of({"edge", "hardware.gpu=1", "heat:hot"}));
  // build_uncached added nothing; the single entry comes from lookup.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PeerTagCache, BuildingUncachedLeavesTheCacheAlone) {
  CapabilityIndex index;
  ASSERT_TRUE(index.apply(tagged(1, 1, {"edge"})));
  PeerTagCache cache;
  EXPECT_EQ(PeerTagCache::build_uncached(index, 1), set_of({"edge"}));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(PeerTagCache, AnUnknownNodeIsACachedEmptySet) {
  CapabilityIndex index;
  PeerTagCache cache;
  // Node 42 is not in the index, yet lookup stores an empty set for it and returns the same object
  // next time.
  const SharedTagSet none = cache.lookup(index, 42);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(cache.contains(42));
  EXPECT_EQ(cache.lookup(index, 42).get(), none.get());
}

TEST(PeerTagCache, The257thNodeEvictsTheLeastRecentlyUsed) {
  CapabilityIndex index;
  PeerTagCache cache;
  // Fills the cache to its 256-entry capacity with empty sets for nodes 1 to 256.
  for (uint64_t n = 1; n <= 256; ++n) (void)cache.lookup(index, n);
  (void)cache.lookup(index, 1);  // node 1 used again just before: node 2 is now the oldest
  (void)cache.lookup(index, 257);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(257));
}

TEST(PeerTagCache, ARaiseOfTheNodesSignalLeavesTheCacheValid) {
  // The node's capability generation signal is a cell of its own: only the index's counts.
  ManualClock clock;
  const CapabilityTables t = CapabilityTables::create(clock);
  ASSERT_TRUE(t.index->apply(tagged(1, 1, {"edge"})));
  const SharedTagSet first = t.tag_cache->lookup(*t.index, 1);
  const uint64_t generation = t.index->generation();
  // Two raises of the signal cell take it from 0 to 2, while the index generation stays put, so
  // the cached set is still handed out.
  t.generation->send(t.generation->borrow() + 1);
  t.generation->send(t.generation->borrow() + 1);
  EXPECT_EQ(t.generation->borrow(), 2u);
  EXPECT_EQ(t.index->generation(), generation);
  EXPECT_EQ(t.tag_cache->lookup(*t.index, 1).get(), first.get());
}

TEST(PeerTagCache, ReadersOnManyThreadsSeeOneSetPerGeneration) {
  CapabilityIndex index;
  PeerTagCache cache;
  ASSERT_TRUE(index.apply(tagged(1, 1, {"edge"})));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Eight readers cycle through nodes 1 to 300, more than the 256-entry capacity, so evictions
  // happen while the main thread applies versions 2 to 49 for node 1. Every version keeps "edge",
  // and every other node stays empty.
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t node = 1 + static_cast<uint64_t>((i + t) % 300);
        const SharedTagSet s = cache.lookup(index, node);
        if (node == 1 && !s->contains(*Tag::parse("edge"))) ++wrong;
        if (node != 1 && !s->empty()) ++wrong;
      }
    });
  }
  for (uint64_t v = 2; v < 50; ++v) ASSERT_TRUE(index.apply(tagged(1, v, {"edge", "v" + std::to_string(v)})));
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // Concurrent inserts must never leave more than kCapacity entries.
  EXPECT_LE(cache.size(), PeerTagCache::kCapacity);
  // The last apply, version 49, replaced node 1's tags, so its set holds only "edge" and "v49".
  EXPECT_EQ(*cache.lookup(index, 1), set_of({"edge", "v49"}));
}

}  // namespace
}  // namespace qel::behavior
