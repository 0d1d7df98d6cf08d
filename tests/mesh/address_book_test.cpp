// The address book: which candidate is preferred, the write rules of each operation, and when
// generations change.
#include "src/adapter/qel/mesh/address_book.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
// A named inline namespace is used instead of `namespace {`, which the layer tests reject, so
// helpers do not collide with those of other sources built into the same unit.
inline namespace QEL_TEST_LOCAL {

using namespace test;

// This is 90 seconds in nanoseconds. With it, a candidate written exactly 90 s before the query is
// still usable, while one written 91 s before is not.
constexpr uint64_t kTtl90s = 90'000'000'000ULL;
// N is the node whose entry most tests inspect, and V is the node a secondary candidate is learned
// through.
constexpr uint64_t N = 0x1111;
constexpr uint64_t V = 0x2222;

// Each test gets a fresh book over a manual clock, so time moves only through clock.advance. SetUp
// sets the TTL before any write.
struct BookTest : ::testing::Test {
  ManualClock clock;
  AddressBook book{7, clock};
  void SetUp() override { book.set_ttl_ns(kTtl90s); }
};

// --- best_addr -----------------------------------------------------------------------------

struct BestCase {
  std::string name;
  std::optional<uint16_t> primary_rank;    // nothing: no primary
  std::optional<uint16_t> secondary_rank;  // nothing: no secondary
  Nanos primary_age;                       // how long before the query the primary was written
  std::optional<int> expect;               // 0 primary, 1 secondary, nothing: absent
};

// The rules checked are: the lower rank wins, a tie goes to the secondary, and an aged-out primary
// is skipped. If nothing is usable, the result is absent.
TEST_F(BookTest, BestAddrPicksTheUsableCandidateOfLowerRankAndTheSecondaryOnATie) {
  const std::vector<BestCase> cases = {
      {"equal ranks: secondary", 2, 2, 0s, 1},
      {"lower primary", 2, 3, 0s, 0},
      {"lower secondary", 3, 2, 0s, 1},
      {"lower primary aged past ttl", 2, 3, 91s, 1},
      {"primary exactly at ttl is usable", 2, 3, 90s, 0},
      {"only a primary", 4, std::nullopt, 0s, 0},
      {"only an aged primary", 4, std::nullopt, 91s, std::nullopt},
      {"only a secondary", std::nullopt, 5, 0s, 1},
  };
  // Each case uses a new node id starting at 101, so no case sees an earlier case's candidates.
  uint64_t n = 100;
  for (const auto& c : cases) {
    ++n;
    if (c.primary_rank) book.offer_ranked_addr(n, v4(1), *c.primary_rank);
    // The clock advances between the two writes, so only the primary ages; the secondary is always
    // fresh when queried. For example, 91s leaves the primary 91 s old against a 90 s TTL.
    clock.advance(c.primary_age);
    if (c.secondary_rank) book.merge_route_candidate(n, v4(2), V, *c.secondary_rank);
    const auto best = book.best_addr(n);
    if (!c.expect) {
      EXPECT_FALSE(best) << c.name;
    } else {
      ASSERT_TRUE(best) << c.name;
      // expect 0 means the primary's address v4(1), and expect 1 means the secondary's address
      // v4(2).
      EXPECT_EQ(*best, *c.expect == 0 ? v4(1) : v4(2)) << c.name;
    }
  }
}

TEST_F(BookTest, BestAddrOfAnUnknownNodeIsAbsent) { EXPECT_FALSE(book.best_addr(N)); }

TEST_F(BookTest, BestAddrDoesNotAllocate) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  book.note_session_addr(N, v4(1));
  // The counter starts after the write, so only the 100 best_addr calls are measured.
  qel::testing::AllocationCounter allocs;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(book.best_addr(N));
  EXPECT_EQ(allocs.count(), 0u);
}

TEST_F(BookTest, AnAgedCandidateStaysInItsSlotAndASameAddressRefreshRevivesItWithoutNewGeneration) {
  book.offer_ranked_addr(N, v4(1), 3);
  book.merge_route_candidate(N, v4(2), V, 4);
  const uint64_t g = book.snapshot(N)->generation;
  // After 91 s both candidates are past the TTL; the snapshot still holds the primary, only
  // flagged unusable.
  clock.advance(91s);
  EXPECT_FALSE(book.best_addr(N));
  auto s = book.snapshot(N);
  ASSERT_TRUE(s->primary);
  EXPECT_FALSE(s->primary->usable);
  EXPECT_FALSE(s->preferred);

  // The same address through the same via at the same rank refreshes only the write time.
  book.merge_route_candidate(N, v4(2), V, 4);  // refreshes the secondary only
  EXPECT_EQ(book.best_addr(N), v4(2));
  book.offer_ranked_addr(N, v4(1), 3);  // refreshes the primary
  EXPECT_EQ(book.best_addr(N), v4(1));
  // Refreshing time alone keeps the generation; only changes of address or rank, as the later
  // tests show, take a new one.
  EXPECT_EQ(book.snapshot(N)->generation, g);
}

// --- write rules and generations ------------------------------------------------------------

TEST_F(BookTest, OfferingAnotherAddressAtANotLowerRankLeavesTheAgedPrimaryUnusable) {
  book.offer_ranked_addr(N, v4(1), 2);
  const uint64_t g = book.snapshot(N)->generation;
  // At 60 s two offers of another address arrive at ranks 2 and 5. Neither is lower than 2, so
  // neither replaces the primary or touches its time. At 91 s the primary is 91 s old and
  // unusable.
  clock.advance(60s);
  book.offer_ranked_addr(N, v4(9), 2);  // another address, equal rank
  book.offer_ranked_addr(N, v4(9), 5);  // another address, higher rank
  clock.advance(31s);
  const auto s = book.snapshot(N);
  EXPECT_EQ(s->primary->address, v4(1));
  EXPECT_EQ(s->primary->rank, 2);
  EXPECT_EQ(s->generation, g);
  EXPECT_FALSE(s->primary->usable) << "offers of other addresses must not keep a dead primary fresh";
  EXPECT_FALSE(book.best_addr(N));
}

TEST_F(BookTest, OfferingTheSameAddressAtALowerRankChangesTheRankAndTheGeneration) {
  // Offering the same address again at a lower rank, 2 instead of 4, rewrites only the rank and
  // still takes a new generation.
  book.offer_ranked_addr(N, v4(1), 4);
  const uint64_t g = book.snapshot(N)->generation;
  book.offer_ranked_addr(N, v4(1), 2);
  const auto s = book.snapshot(N);
  EXPECT_EQ(s->primary->rank, 2);
  EXPECT_GT(s->generation, g);
}

TEST_F(BookTest, OfferingALowerRankReplacesTheAddress) {
  book.offer_ranked_addr(N, v4(1), 4);
  // Rank 3 beats rank 4, so v4(2) replaces the primary. offer_ranked_addr writes with a direct
  // source.
  book.offer_ranked_addr(N, v4(2), 3);
  EXPECT_EQ(book.snapshot(N)->primary->address, v4(2));
  EXPECT_EQ(book.snapshot(N)->primary->source, CandidateSource::direct());
}

TEST_F(BookTest, MergeWithANotLowerRankThroughAnotherNodeChangesNothingNotEvenTheTime) {
  // The secondary through V at rank 3 is written at 0 s. At 60 s, neither another via nor another
  // address at the same rank replaces it or refreshes it, so at 91 s it is unusable and the
  // generation is unchanged.
  book.merge_route_candidate(N, v4(2), V, 3);
  const uint64_t g = book.snapshot(N)->generation;
  clock.advance(60s);
  book.merge_route_candidate(N, v4(2), V + 1, 3);  // same address, other via
  book.merge_route_candidate(N, v4(3), V, 3);      // other address, same via
  clock.advance(31s);
  const auto s = book.snapshot(N);
  EXPECT_EQ(s->secondary->source, CandidateSource::through(V));
  EXPECT_FALSE(s->secondary->usable);
  EXPECT_EQ(s->generation, g);
}

TEST_F(BookTest, MergeWithALowerRankReplacesTheSecondary) {
  book.merge_route_candidate(N, v4(2), V, 5);
  // Rank 4 beats rank 5, so the address, the via and the rank are all replaced together.
  book.merge_route_candidate(N, v4(3), V + 1, 4);
  const auto s = book.snapshot(N);
  EXPECT_EQ(s->secondary->address, v4(3));
  EXPECT_EQ(s->secondary->source, CandidateSource::through(V + 1));
  EXPECT_EQ(s->secondary->rank, 4);
}

TEST_F(BookTest, NoteSessionAddrKeepsTheGenerationForTheSameAddressAndTakesANewOneForAnother) {
  // note_session_addr writes a direct primary of rank 1 and returns the entry's generation. A
  // repeat of the same address returns the same generation even 1 s later.
  const uint64_t g1 = book.note_session_addr(N, v4(1));
  clock.advance(1s);
  const uint64_t g2 = book.note_session_addr(N, v4(1));
  EXPECT_EQ(g1, g2);
  const uint64_t g3 = book.note_session_addr(N, v4(2));
  EXPECT_GT(g3, g2);
  const auto s = book.snapshot(N);
  EXPECT_EQ(s->primary->rank, 1);
  EXPECT_EQ(s->primary->source, CandidateSource::direct());
}

TEST_F(BookTest, NoteSecondaryAddrWritesARankOneCandidateViaTheGivenNode) {
  // relayed(5, 3) is stored as the secondary, through N itself at rank 1, and no primary is
  // written.
  book.note_secondary_addr(N, relayed(5, 3), N);
  const auto s = book.snapshot(N);
  ASSERT_TRUE(s->secondary);
  EXPECT_EQ(s->secondary->source, CandidateSource::through(N));
  EXPECT_EQ(s->secondary->rank, 1);
  EXPECT_FALSE(s->primary);
  EXPECT_EQ(book.entry_count(), 1u);
}

TEST_F(BookTest, GenerationsAreDistinctAcrossEntriesAndGrow) {
  // One counter serves every entry and starts at 1 in a fresh book: node 1 gets 1, node 2 gets 2,
  // and node 1's new address gets 3.
  const uint64_t a = book.note_session_addr(1, v4(1));
  const uint64_t b = book.note_session_addr(2, v4(2));
  const uint64_t c = book.note_session_addr(1, v4(3));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
}

TEST(AddressBookGenerations, TheCounterKeepsTheExhaustedMarkerInsteadOfWrapping) {
  ManualClock clock;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The third argument seeds the counter, so the first generation handed out is kMax - 1. kMax is
  // both the last value and the exhausted marker.
  AddressBook book(7, clock, kMax - 1);
  EXPECT_EQ(book.note_session_addr(1, v4(1)), kMax - 1);
  EXPECT_FALSE(book.generations_exhausted());
  EXPECT_EQ(book.note_session_addr(2, v4(2)), kMax);
  EXPECT_TRUE(book.generations_exhausted());
  // Writers go on; every further generation is the marker, never 0 or a small number again.
  EXPECT_EQ(book.note_session_addr(3, v4(3)), kMax);
  // A write after exhaustion still lands: v4(4) replaces v4(1) and becomes the best address.
  EXPECT_EQ(book.note_session_addr(1, v4(4)), kMax);
  EXPECT_EQ(book.best_addr(1), v4(4));
  EXPECT_TRUE(book.generations_exhausted());
}

// --- apply_adjacency ------------------------------------------------------------------------

TEST_F(BookTest, AdjacencyRemovingTheOnlyCandidateRemovesTheEntry) {
  book.merge_route_candidate(N, v4(2), V, 3);
  ASSERT_EQ(book.entry_count(), 1u);
  const uint64_t g = book.snapshot(N)->generation;
  // Only a secondary through V exists. An adjacency naming V removes it even though its address is
  // v4(2), not v4(9), so the via decides. The entry empties and is removed: changed but not
  // written, before is the old best, and the generation grows.
  const CandidateChange c = book.apply_adjacency(N, v4(9), V, false);
  EXPECT_TRUE(c.changed);
  EXPECT_FALSE(c.written);
  EXPECT_EQ(c.before, v4(2));
  EXPECT_FALSE(c.after);
  EXPECT_FALSE(c.remains);
  EXPECT_GT(c.generation, g);
  EXPECT_EQ(book.entry_count(), 0u);
  EXPECT_FALSE(book.snapshot(N));
}

TEST_F(BookTest, AdjacencyTouchesThePrimaryOnlyWithDropDirectAndThenWhateverItsAge) {
  book.offer_ranked_addr(N, v4(1), 2);
  book.merge_route_candidate(N, v4(2), V, 3);
  clock.advance(91s);  // the primary is no longer usable

  // With the flag false and via V + 5 matching no secondary, nothing changes, and the aged primary
  // stays.
  CandidateChange keep = book.apply_adjacency(N, v4(1), V + 5, false);
  EXPECT_FALSE(keep.changed);
  ASSERT_TRUE(book.snapshot(N)->primary);

  // With the flag set, the aged primary at v4(1) is removed. The secondary through V stays,
  // because the adjacency names V + 5.
  CandidateChange drop = book.apply_adjacency(N, v4(1), V + 5, true);
  EXPECT_TRUE(drop.changed);
  EXPECT_FALSE(drop.before);  // nothing was usable
  EXPECT_FALSE(book.snapshot(N)->primary);
  ASSERT_TRUE(book.snapshot(N)->secondary);  // learned via another node
}

TEST_F(BookTest, AdjacencyForAnUnknownNodeCreatesNothing) {
  // No entry is created for an unknown node, even with the flag set.
  const CandidateChange c = book.apply_adjacency(N, v4(1), V, true);
  EXPECT_FALSE(c.changed);
  EXPECT_FALSE(c.before);
  EXPECT_FALSE(c.after);
  EXPECT_EQ(book.entry_count(), 0u);
  EXPECT_FALSE(book.snapshot(N));
}

TEST_F(BookTest, AdjacencyKeepingAPrimaryReportsItRemains) {
  book.offer_ranked_addr(N, v4(1), 4);
  book.merge_route_candidate(N, v4(2), V, 2);
  // The secondary through V (rank 2) was the best and is removed. The primary at v4(1) stays with
  // v4(9) given, so after falls back to it and remains is true.
  const CandidateChange c = book.apply_adjacency(N, v4(9), V, true);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.before, v4(2));
  EXPECT_EQ(c.after, v4(1));
  EXPECT_TRUE(c.remains);
}

// --- guarded operations -------------------------------------------------------------------

TEST_F(BookTest, GuardedOperationsChangeNothingOnAStaleGeneration) {
  book.note_session_addr(N, v4(1));
  // seen is the generation before the address changes to v4(2). Both guarded calls compare it with
  // the current generation and do nothing.
  const uint64_t seen = book.snapshot(N)->generation;
  book.note_session_addr(N, v4(2));
  const CandidateChange w = book.guarded_write(N, seen, CandidateSource::direct(), v4(3), 1);
  EXPECT_TRUE(w.stale);
  EXPECT_FALSE(w.written);
  const CandidateChange d = book.guarded_withdraw(N, seen, V, v4(2));
  EXPECT_TRUE(d.stale);
  EXPECT_EQ(book.best_addr(N), v4(2));
  EXPECT_TRUE(book.guarded_withdraw(N + 1, 1, V, v4(2)).stale) << "a missing entry never matches";
}

TEST_F(BookTest, GuardedWithdrawRemovesTheViaSecondaryAndThePrimaryAtTheDepartedAddress) {
  book.note_session_addr(N, v4(1));
  book.merge_route_candidate(N, v4(2), V, 3);
  const uint64_t seen = book.snapshot(N)->generation;
  // With a current generation, both slots go: the secondary through V and the primary at v4(1).
  // That empties the entry, so it is removed.
  const CandidateChange c = book.guarded_withdraw(N, seen, V, v4(1));
  EXPECT_TRUE(c.changed);
  EXPECT_FALSE(c.stale);
  EXPECT_FALSE(c.remains);
  EXPECT_EQ(book.entry_count(), 0u);
}

TEST_F(BookTest, InsertIfAbsentWritesOnlyANewEntry) {
  // The first call creates the entry. The second finds it present and is refused even with a
  // direct source, so the relayed address stays the best.
  EXPECT_TRUE(book.insert_if_absent(N, CandidateSource::through(N), relayed(4, 9), 1));
  EXPECT_FALSE(book.insert_if_absent(N, CandidateSource::direct(), v4(1), 1));
  EXPECT_EQ(book.best_addr(N), relayed(4, 9));
  EXPECT_EQ(book.entry_count(), 1u);
}

// --- candidates and the sweep -------------------------------------------------------------

TEST_F(BookTest, CandidatesListsEveryPresentSlotPrimaryFirst) {
  // Node 1 gets a primary and a secondary and node 2 only a secondary, giving three candidates;
  // node 1's primary is listed before its secondary.
  book.note_session_addr(1, v4(1));
  book.merge_route_candidate(1, v4(2), V, 3);
  book.merge_route_candidate(2, v4(3), V, 3);
  const auto all = book.candidates();
  ASSERT_EQ(all.size(), 3u);
  int seen_for_1 = 0;
  for (const auto& [id, c] : all) {
    if (id != 1) continue;
    EXPECT_EQ(c.source.kind, seen_for_1 == 0 ? CandidateSource::Kind::Direct : CandidateSource::Kind::Via);
    ++seen_for_1;
  }
  EXPECT_EQ(seen_for_1, 2);
}

// Timeline: at 0 s, primaries for nodes 1 and 2. At 60 s, a secondary for node 2 and a primary for
// node 3. At 91 s the sweep clears the 91 s old primaries of nodes 1 and 2, removes node 1's
// emptied entry, gives node 2 a new generation and leaves node 3 untouched.
TEST_F(BookTest, TheSweepClearsOldCandidatesRemovesEmptyEntriesAndRenumbersTheRest) {
  book.note_session_addr(1, v4(1));             // will age out: entry removed
  book.note_session_addr(2, v4(2));             // will age out, secondary stays
  clock.advance(60s);
  book.merge_route_candidate(2, v4(3), V, 3);
  book.note_session_addr(3, v4(4));             // fresh
  const uint64_t g2 = book.snapshot(2)->generation;
  const uint64_t g3 = book.snapshot(3)->generation;
  clock.advance(31s);
  const AddressBookSweep s = book.sweep(90s);
  EXPECT_EQ(s.candidates_cleared, 2u);
  EXPECT_EQ(s.entries_removed, 1u);
  EXPECT_EQ(book.entry_count(), 2u);
  EXPECT_FALSE(book.snapshot(1));
  EXPECT_GT(book.snapshot(2)->generation, g2);
  EXPECT_FALSE(book.snapshot(2)->primary);
  EXPECT_EQ(book.snapshot(3)->generation, g3);
}

TEST_F(BookTest, ConcurrentWritersKeepTheEntryCountExact) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads run 500 steps each over ids 0..99. The value (i + t) % 3 chooses between
    // removal by adjacency, merge and offer, so the threads do different operations on the same
    // ids at the same time.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        const uint64_t n = i % 100;
        if ((i + static_cast<uint64_t>(t)) % 3 == 0) {
          book.apply_adjacency(n, v4(1), V, true);
        } else if ((i + static_cast<uint64_t>(t)) % 3 == 1) {
          book.merge_route_candidate(n, v4(2), V, 3);
        } else {
          book.offer_ranked_addr(n, v4(1), 2);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t present = 0;
  // The entry count must match the number of ids that still have a snapshot, so every concurrent
  // insert and removal has to keep the count in step.
  for (uint64_t n = 0; n < 100; ++n) present += book.snapshot(n) ? 1 : 0;
  EXPECT_EQ(book.entry_count(), present);
}

}  // namespace
}  // namespace qel::mesh
