// The link table: smoothing, the limit, removal, the count under concurrent changes.
#include "src/adapter/qel/mesh/routing/link_table.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

const NodeKey A = NodeKey::from_node_id(1);
const NodeKey B = NodeKey::from_node_id(2);
const NodeKey C = NodeKey::from_node_id(3);

TEST(LinkTable, SmoothingMovesTheLatencyAnEighthOfTheWayInUnsignedArithmetic) {
  struct Case {
    uint64_t start;
    uint64_t sample;
    uint64_t expect;
  };
  // The expected values follow latency + sample/8 - latency/8, with each division truncated on its
  // own. For 15 and 1 this gives 15 + 0 - 1 = 14, where (15*7 + 1)/8 would give 13. A sample of 0
  // leaves the value unchanged, and an edge first stored with 0 moves only an eighth of the way to
  // its first real sample.
  const std::vector<Case> cases = {
      {0, 8'000, 1'000},        // an unmeasured edge starts from 0
      {1'000, 0, 1'000},        // no sample: unchanged
      {8'000, 16'000, 9'000},   // 8000 + 2000 - 1000
      {16'000, 8'000, 15'000},  // falls too
      {7, 7, 7},                // 7 + 0 - 0
      {15, 1, 14},              // 15 + 0 - 1: the order of the divisions shows
  };
  ManualClock clock;
  uint64_t id = 100;
  for (const auto& c : cases) {
    // Each case gets a fresh table and a fresh destination key, so no case starts from another
    // case's edge.
    LinkTable t(clock);
    const NodeKey to = NodeKey::from_node_id(++id);
    t.upsert(A, to, c.start);
    t.upsert(A, to, c.sample);
    EXPECT_EQ(t.latency(A, to), c.expect) << c.start << " + " << c.sample;
  }
}

TEST(LinkTable, AnUpsertWithoutSampleRefreshesOnlyTheInstant) {
  ManualClock clock;
  LinkTable t(clock);
  t.upsert(A, B, 500);
  clock.advance(3s);
  // A zero sample keeps latency at 500 but moves `updated` to the advanced clock, and it does not
  // add a second edge.
  t.upsert(A, B, 0);
  const auto e = t.get(A, B);
  EXPECT_EQ(e->latency_us, 500u);
  EXPECT_EQ(e->updated, clock.now());
  EXPECT_EQ(e->from, A);
  EXPECT_EQ(e->to, B);
  EXPECT_EQ(e->weight, 1.0f);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_FALSE(t.get(B, A)) << "edges are directed";
}

TEST(LinkTable, AFullTableRefusesNewEdgesButRefreshesExistingOnes) {
  ManualClock clock;
  // The limit is 2. The third distinct edge is refused, while the existing A->B edge is still
  // smoothed (0 toward 8000 gives 1000). Removing A->C frees the room B->C then takes.
  LinkTable t(clock, 2);
  t.upsert(A, B, 0);
  t.upsert(A, C, 0);
  t.upsert(B, C, 100);
  EXPECT_FALSE(t.get(B, C));
  EXPECT_EQ(t.count(), 2u);
  t.upsert(A, B, 8'000);
  EXPECT_EQ(t.latency(A, B), 1'000u);
  t.remove_link(A, C);
  t.upsert(B, C, 100);
  EXPECT_TRUE(t.get(B, C));
}

TEST(LinkTable, RemovingAnAbsentEdgeLeavesTheCount) {
  ManualClock clock;
  LinkTable t(clock);
  t.upsert(A, B, 0);
  // Edges are directed, so B->A matches nothing. The second removal of A->B must not take the
  // count below zero either.
  t.remove_link(B, A);
  EXPECT_EQ(t.count(), 1u);
  t.remove_link(A, B);
  t.remove_link(A, B);
  EXPECT_EQ(t.count(), 0u);
}

TEST(LinkTable, AgeingRemovesEdgesNotRefreshedSinceTheCutoffAndMakesRoom) {
  ManualClock clock;
  LinkTable t(clock, 2);
  t.upsert(A, B, 0);
  clock.advance(10s);
  t.upsert(A, C, 0);
  t.upsert(B, C, 0);  // refused: full
  const MonoTime cutoff = clock.now() - 5s;
  // A->B was last refreshed 10 s ago, so it is older than now - 5 s and is the only edge removed.
  // The refused B->C edge was never stored.
  EXPECT_EQ(t.remove_older_than(cutoff), 1u);
  EXPECT_FALSE(t.get(A, B));
  EXPECT_TRUE(t.get(A, C));
  t.upsert(B, C, 0);
  EXPECT_TRUE(t.get(B, C)) << "the aged edge's room is taken again";
  // The cutoff is compared strictly: an edge refreshed exactly at the cutoff is kept.
  EXPECT_EQ(t.remove_older_than(clock.now()), 0u) << "an edge upserted at the cutoff stays";
}

TEST(LinkTable, ANodeLeavesWithEveryEdgeFromOrToIt) {
  ManualClock clock;
  LinkTable t(clock);
  const NodeKey D = NodeKey::from_node_id(4);
  t.upsert(A, B, 0);
  t.upsert(B, C, 0);
  t.upsert(C, B, 0);
  t.upsert(A, C, 0);
  t.upsert(C, D, 0);
  // B is on A->B, B->C and C->B, which makes 3 edges. A->C and C->D remain, and the predicate then
  // removes both, since each touches C or D.
  EXPECT_EQ(t.remove_node(B), 3u);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_TRUE(t.get(A, C));
  EXPECT_EQ(t.remove_nodes([&](const NodeKey& k) { return k == C || k == D; }), 2u);
  EXPECT_EQ(t.count(), 0u);
}

// Writers insert and remove the same few edges while a reader watches the count: it must never
// leave [0, edges] (a count that dips below zero wraps and then refuses every new edge), and at
// the end it must equal the edges present.
TEST(LinkTable, TheCountStaysExactUnderConcurrentUpsertAndRemovalOfTheSameEdges) {
  ManualClock clock;
  constexpr uint64_t kEdges = 4;
  // Eight writers over four edges make each edge contended; 20,000 rounds give the reader many
  // chances to catch a count out of range.
  constexpr int kWriters = 8, kRounds = 20'000;
  LinkTable t(clock, kEdges);
  std::vector<NodeKey> to;
  for (uint64_t i = 0; i < kEdges; ++i) to.push_back(NodeKey::from_node_id(1000 + i));

  std::atomic<int> writing{kWriters};
  std::atomic<uint64_t> out_of_range{0}, highest{0};
  std::thread reader([&] {
    while (writing.load() > 0) {
      const uint64_t c = t.count();
      if (c > kEdges) {
        out_of_range.fetch_add(1);
        // highest only feeds the failure message, so its read and store need not be one atomic
        // step.
        highest.store(std::max(highest.load(), c));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const NodeKey& edge = to[static_cast<size_t>(i + w) % kEdges];
        // Each writer walks the four edges in turn and switches between upsert and removal every
        // kEdges rounds. The offset w puts half the writers in the opposite phase, so the same
        // edge is inserted and removed at the same time.
        if ((i / kEdges + w) % 2 == 0) {
          t.upsert(A, edge, 10);
        } else {
          t.remove_link(A, edge);
        }
      }
      // The reader keeps sampling until every writer has counted itself out.
      writing.fetch_sub(1);
    });
  }
  for (auto& th : writers) th.join();
  reader.join();

  EXPECT_EQ(out_of_range.load(), 0u) << "highest count seen: " << highest.load();
  uint64_t present = 0;
  // Once all threads are joined, the edges counted by for_each must match the maintained count
  // exactly.
  t.for_each([&](const LinkEntry&) { ++present; });
  EXPECT_EQ(t.count(), present);
  // The table still takes edges up to its limit.
  for (const NodeKey& edge : to) t.upsert(A, edge, 10);
  EXPECT_EQ(t.count(), kEdges);
}

}  // namespace
}  // namespace qel::mesh
