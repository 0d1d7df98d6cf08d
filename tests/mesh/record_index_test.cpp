/*
 * Tests of a record index and the entity index it resolves bindings through, all driven by
 * IndexFixture. Rows are added with put_row, an owner is attached with set_owner, and a pull by
 * that owner evaluates pending rows through a fake store, storing an evaluated record and, when
 * the entity index allows, a binding into each row's slots. The store's `between` hook runs in the
 * middle of a pull, so tests can replace a row, rebuild the entity index or change the owner while
 * a pull is under way. Stats counters and the wake notifier record each outcome, and EntityIndex
 * rebuilds produce generation-numbered snapshots from MapSources.
 */
#include "tests/mesh/index_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using testing::FakeStore;
using testing::IndexFixture;
using testing::key32;
using testing::row_key;
using K = PullOutcome::Kind;

// Entity sources kept in plain maps, so a test sets bindings and sessions directly; a lookup of an
// absent id returns nullopt.
class MapSources : public EntitySources {
 public:
  std::map<uint64_t, Key32> binds;
  std::map<uint64_t, Session> sessions;
  std::vector<std::pair<uint64_t, Key32>> bindings() const override { return {binds.begin(), binds.end()}; }
  std::optional<Key32> binding_of(uint64_t id) const override {
    auto it = binds.find(id);
    return it == binds.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Session> session_of(uint64_t id) const override {
    auto it = sessions.find(id);
    return it == sessions.end() ? std::nullopt : std::optional(it->second);
  }
};

// With kind 0 the two middle keys play no part in equality, but with kind 1 they do. Ordering
// compares the kind first, then the middle keys before the last one: (1, k1, k2, k200) sorts below
// (1, k3, k0, k0).
TEST(RowKey, KindZeroIgnoresTheMiddleBytes) {
  const Key32 s = key32(9);
  EXPECT_EQ(RowKey::make(0, key32(1), key32(2), s), RowKey::make(0, key32(3), key32(4), s));
  EXPECT_NE(RowKey::make(1, key32(1), key32(2), s), RowKey::make(1, key32(3), key32(4), s));
  EXPECT_LT(RowKey::make(1, key32(1), key32(2), key32(200)), RowKey::make(1, key32(3), key32(0), key32(0)));
  EXPECT_LT(RowKey::make(1, key32(9), key32(9), s), RowKey::make(2, key32(0), key32(0), s));
  EXPECT_TRUE(RowKey::none().is_none());
}

// Owner 5 pulls first so that row 1 has an evaluation to compare against. The refused pull by 6
// must count one refusal, send exactly one wake-up and leave that evaluation untouched.
TEST(RecordIndex, PullByANonOwnerIsRefusedAndNotifies) {
  IndexFixture f;
  f.index->put_row(row_key(1, 1));
  f.index->set_owner(5);
  ASSERT_EQ(f.index->pull(5, PullRequest::full()).kind, K::NothingPending);
  auto before = f.index->row(row_key(1, 1))->evaluated.load();
  ASSERT_NE(before, nullptr);
  const uint64_t wakes = f.wake->notifications();

  EXPECT_EQ(f.index->pull(6, PullRequest::full(true)).kind, K::Refused);
  EXPECT_EQ(f.stats->refused_pulls.load(), 1u);
  EXPECT_EQ(f.wake->notifications(), wakes + 1);
  EXPECT_EQ(f.index->row(row_key(1, 1))->evaluated.load(), before);

  // Clearing with an id other than the attached owner's leaves the owner in place.
  f.index->clear_owner(6);  // not the attached one
  EXPECT_EQ(f.index->owner(), 5u);
  // Once the owner is cleared, even the former owner's pull is refused.
  f.index->clear_owner(5);
  EXPECT_EQ(f.index->pull(5, PullRequest::full()).kind, K::Refused);
}

// A single pull evaluates at most 64 rows, in key order. With 100 rows the first pull reports
// Progress, sets resync and leaves 36 pending, and the second pull finishes those 36 and reports
// NothingPending.
TEST(RecordIndex, HundredRowsArePulledAsSixtyFourThenThirtySix) {
  IndexFixture f;
  for (int i = 0; i < 100; ++i) f.index->put_row(row_key(1, static_cast<uint8_t>(i)));
  f.index->set_owner(1);

  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::Progress);
  ASSERT_EQ(f.store->evaluated.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(f.store->evaluated[i], row_key(1, static_cast<uint8_t>(i)));
  EXPECT_TRUE(f.index->resync());
  EXPECT_EQ(f.index->pending_count(), 36u);

  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  ASSERT_EQ(f.store->evaluated.size(), 100u);
  EXPECT_EQ(f.store->evaluated[64], row_key(1, 64));
  EXPECT_EQ(f.index->pending_count(), 0u);
  EXPECT_FALSE(f.index->resync());
  EXPECT_EQ(f.stats->records_stored.load(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_NE(f.index->row(row_key(1, static_cast<uint8_t>(i)))->evaluated.load(), nullptr);
}

// With 70 rows, a resume pull takes 0..63 and leaves the cursor at 63. After rows 0 and 1 are
// marked pending again, the next resume pull starts past the cursor at 64..69 (six keys), then
// wraps around to 0 and 1, giving eight keys with 0 and 1 at positions 6 and 7.
TEST(RecordIndex, CursorWrapsAroundToTheSmallestPendingKeys) {
  IndexFixture f;
  for (int i = 0; i < 70; ++i) f.index->put_row(row_key(1, static_cast<uint8_t>(i)));
  f.index->set_owner(1);
  ASSERT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, K::Progress);  // 0..63, cursor at 63
  f.index->mark_pending(row_key(1, 0));
  f.index->mark_pending(row_key(1, 1));
  f.store->evaluated.clear();
  ASSERT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, K::NothingPending);
  ASSERT_EQ(f.store->evaluated.size(), 8u);
  EXPECT_EQ(f.store->evaluated.front(), row_key(1, 64));
  EXPECT_EQ(f.store->evaluated[6], row_key(1, 0));
  EXPECT_EQ(f.store->evaluated[7], row_key(1, 1));
}

TEST(RecordIndex, ARowReplacedDuringThePullIsRefusedAndStaysPending) {
  IndexFixture f;
  f.index->put_row(row_key(1, 1));
  f.index->put_row(row_key(1, 2));
  f.index->set_owner(1);
  // The hook clears itself before it acts, so it runs only once and later pulls in the test go
  // undisturbed.
  f.store->between = [&] {
    f.store->between = nullptr;
    f.index->put_row(row_key(1, 2));
  };
  // Row 1 is still stored, but replaced row 2 is not: it stays pending and counts once in
  // keys_not_stored. The next resume pull then stores it.
  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::Refused);
  EXPECT_NE(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->row(row_key(1, 2))->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_EQ(f.stats->keys_not_stored.load(), 1u);
  EXPECT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, K::NothingPending);
  EXPECT_NE(f.index->row(row_key(1, 2))->evaluated.load(), nullptr);
}

// Each case is a refused view or a stale view under one store status. With Usable and Poisoned all
// three keys return to pending, while Closed drops them all. A wake-up is sent only when the store
// is Usable.
TEST(RecordIndex, RefusedOrStaleViewsPutKeysBackUnlessTheStoreIsClosed) {
  struct Case {
    bool refuse, stale;
    StoreStatus status;
    size_t pending_after;
    bool wakes;
  };
  constexpr auto kUsable = StoreStatus::Usable, kPoisoned = StoreStatus::Poisoned, kClosed = StoreStatus::Closed;
  for (const Case c : {Case{true, false, kUsable, 3, true}, Case{true, false, kPoisoned, 3, false},
                       Case{true, false, kClosed, 0, false}, Case{false, true, kUsable, 3, true},
                       Case{false, true, kClosed, 0, false}}) {
    IndexFixture f;
    for (uint8_t i = 0; i < 3; ++i) f.index->put_row(row_key(1, i));
    f.index->set_owner(1);
    f.store->refuse_view = c.refuse;
    f.store->stale = c.stale;
    f.store->status_value = c.status;
    const uint64_t wakes = f.wake->notifications();
    EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::Refused);
    EXPECT_EQ(f.index->pending_count(), c.pending_after);
    EXPECT_EQ(f.wake->notifications() > wakes, c.wakes);
    if (c.refuse) {
      EXPECT_EQ(f.stats->keys_not_stored.load(), 3u);
    }
    if (c.stale) {
      EXPECT_EQ(f.stats->stale_views.load(), 1u);
    }
  }
}

TEST(RecordIndex, ExpiryTakesRowsDueAtOrBeforeNow) {
  IndexFixture f;
  // The third RowEntry fields, 1000 and 2000, are the times that next_deadline and expire act on.
  f.store->entries[row_key(1, 1)] = {RowEntry{key32(5), key32(6), 1000, 0}};
  f.store->entries[row_key(1, 2)] = {RowEntry{key32(7), key32(6), 2000, 0}};
  f.index->put_row(row_key(1, 1));
  f.index->put_row(row_key(1, 2));
  f.index->set_owner(1);
  ASSERT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  EXPECT_EQ(f.index->next_deadline(), std::pair(true, uint64_t{1000}));
  const uint64_t queued = f.stats->changes_queued.load();
  const uint64_t wakes = f.wake->notifications();

  // expire(999) takes nothing. expire(1000) takes row 1, whose time equals now, clears its
  // evaluation, marks it pending and queues one change, and the next deadline then moves on to row
  // 2's 2000.
  EXPECT_EQ(f.index->expire(999), 0u);
  EXPECT_EQ(f.index->expire(1000), 1u);
  EXPECT_EQ(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_NE(f.index->row(row_key(1, 2))->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_EQ(f.stats->changes_queued.load(), queued + 1);
  EXPECT_EQ(f.wake->notifications(), wakes);  // expiry sends no wake-up
  EXPECT_EQ(f.index->next_deadline(), std::pair(true, uint64_t{2000}));
}

TEST(RecordIndex, EpochInvalidationAndClearAll) {
  IndexFixture f;
  f.index->put_row(row_key(1, 1));
  f.index->set_owner(1);
  // The evaluation is stamped with the store's epoch 4, so invalidate_before_epoch(4) keeps it,
  // while 5 clears it and marks the row pending.
  f.store->identity.epoch = 4;
  ASSERT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  f.index->invalidate_before_epoch(4);
  EXPECT_NE(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  f.index->invalidate_before_epoch(5);
  EXPECT_EQ(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->pending_count(), 1u);

  // clear_all empties pending and resync, yet a full pull afterwards still finds and evaluates the
  // one row.
  f.index->clear_all();
  EXPECT_EQ(f.index->pending_count(), 0u);
  EXPECT_FALSE(f.index->resync());
  f.store->evaluated.clear();
  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  EXPECT_EQ(f.store->evaluated.size(), 1u);  // the full pull marked every row pending again
}

TEST(RecordIndex, PullByKeyInvalidatesTheRowsListedUnderTheKey) {
  IndexFixture f;
  // Each row is listed under one key, 40 or 41, so by_key({41}) re-evaluates only row 2.
  f.index->put_row(row_key(1, 1), {key32(40)});
  f.index->put_row(row_key(1, 2), {key32(41)});
  f.index->set_owner(1);
  ASSERT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  f.store->evaluated.clear();
  EXPECT_EQ(f.index->pull(1, PullRequest::by_key({key32(41)})).kind, K::NothingPending);
  EXPECT_EQ(f.store->evaluated, std::vector<RowKey>{row_key(1, 2)});
}

TEST(RecordIndex, GrantWithdrawalEmptiesOnlyThatGrantsRows) {
  IndexFixture f;
  // Rows a and b differ only in the second middle key, so withdrawing the grant (key32(1),
  // key32(2)) matches a alone. It clears a's evaluation but keeps a's binding, marks one row
  // pending and wakes once.
  const RowKey a = RowKey::make(2, key32(1), key32(2), key32(3));
  const RowKey b = RowKey::make(2, key32(1), key32(9), key32(3));
  f.store->entries[a] = {RowEntry{key32(5), key32(6), 1000, 0}};
  f.store->entries[b] = f.store->entries[a];
  MapSources src;
  // Id 10 is bound to key32(5), the first key of the stored entries, so the pull can resolve a
  // binding for these rows.
  src.binds[10] = key32(5);
  src.sessions[10] = {10, 77, true};
  f.store->entity->rebuild(src);
  f.index->put_row(a);
  f.index->put_row(b);
  f.index->set_owner(1);
  ASSERT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  const uint64_t wakes = f.wake->notifications();
  EXPECT_EQ(f.index->withdraw_grant_rows(key32(1), key32(2)), 1u);
  EXPECT_EQ(f.index->row(a)->evaluated.load(), nullptr);
  EXPECT_NE(f.index->row(a)->binding.load(), nullptr);
  EXPECT_NE(f.index->row(b)->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_EQ(f.wake->notifications(), wakes + 1);
}

// The rebuild inside the pull moves the generation on, so the evaluation is stored without a
// binding, counted in evaluations_without_binding, and the row stays pending. The next resume pull
// stores a binding of generation 2, one for each of the two rebuilds.
TEST(RecordIndex, ARebuildDuringThePullStoresTheEvaluationWithoutBinding) {
  IndexFixture f;
  f.store->entries[row_key(1, 1)] = {RowEntry{key32(5), key32(6), 1000, 0}};
  MapSources src;
  src.binds[10] = key32(5);
  src.sessions[10] = {10, 77, true};
  f.store->entity->rebuild(src);
  f.index->put_row(row_key(1, 1));
  f.index->set_owner(1);
  f.store->between = [&] {
    f.store->between = nullptr;
    f.store->entity->rebuild(src);
  };
  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::Progress);
  EXPECT_NE(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), nullptr);
  EXPECT_EQ(f.stats->evaluations_without_binding.load(), 1u);
  EXPECT_EQ(f.index->pending_count(), 1u);

  EXPECT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, K::NothingPending);
  auto binding = f.index->row(row_key(1, 1))->binding.load();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->generation, 2u);
  EXPECT_EQ(f.stats->binding_records_stored.load(), 1u);
}

// The owner switches from 1 to 2 mid-pull, so owner 1's pull is refused: nothing is stored, one
// refusal and one unstored key are counted, and the row stays pending.
TEST(RecordIndex, AnOwnerChangeDuringThePullStoresNothing) {
  IndexFixture f;
  f.index->put_row(row_key(1, 1));
  f.index->set_owner(1);
  f.store->between = [&] {
    f.store->between = nullptr;
    f.index->set_owner(2);
  };
  EXPECT_EQ(f.index->pull(1, PullRequest::full()).kind, K::Refused);
  EXPECT_EQ(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.stats->refused_pulls.load(), 1u);
  EXPECT_EQ(f.stats->keys_not_stored.load(), 1u);
  EXPECT_EQ(f.index->pending_count(), 1u);
}

// Binding 2 has no session and binding 3's session has its flag false, so only binding 1 reaches
// the snapshot. Each rebuild still advances the generation: 1, then 2 with an empty snapshot. The
// snapshot taken earlier keeps its one entry.
TEST(EntityIndex, RebuildSkipsUnservedBindingsButAdvancesTheGeneration) {
  EntityIndex idx;
  MapSources src;
  src.binds[1] = key32(1);
  src.binds[2] = key32(2);  // no session
  src.binds[3] = key32(3);
  src.sessions[1] = {1, 100, true};
  src.sessions[3] = {4, 300, false};  // the session belongs to another node
  auto r = idx.rebuild(src);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.generation, 1u);
  auto snap = idx.snapshot();
  EXPECT_EQ(snap->generation, 1u);
  ASSERT_EQ(snap->entries.size(), 1u);
  EXPECT_EQ(snap->lookup(key32(1)), (EntityIndexEntry{1, 1, 100}));
  EXPECT_FALSE(snap->lookup(key32(2)));

  src.sessions.clear();
  r = idx.rebuild(src);
  EXPECT_EQ(r.generation, 2u);
  EXPECT_TRUE(idx.snapshot()->entries.empty());
  EXPECT_EQ(snap->entries.size(), 1u);  // an old reader keeps its snapshot
}

// Starting from MAX-3, the first rebuild gives generation MAX-2 and the binding is stamped with
// it. The next rebuild reaches MAX-1. After that every rebuild is invalid: the generation rests at
// MAX and the snapshot stays at MAX-1. purge_stale(MAX) then drops the binding but keeps the
// evaluation, counts one purge and marks the row pending.
TEST(EntityIndex, ExhaustedGenerationPurgesEveryBinding) {
  IndexFixture f;
  f.store->entries[row_key(1, 1)] = {RowEntry{key32(5), key32(6), 1000, 0}};
  MapSources src;
  src.binds[10] = key32(5);
  src.sessions[10] = {10, 77, true};
  f.store->entity->set_generation_for_testing(UINT64_MAX - 3);
  ASSERT_TRUE(f.store->entity->rebuild(src).valid);
  f.index->put_row(row_key(1, 1));
  f.index->set_owner(1);
  ASSERT_EQ(f.index->pull(1, PullRequest::full()).kind, K::NothingPending);
  auto binding = f.index->row(row_key(1, 1))->binding.load();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->generation, UINT64_MAX - 2);
  EXPECT_EQ(binding->resolved[0], (EntityIndexEntry{1, 10, 77}));

  f.index->purge_stale(UINT64_MAX - 2);  // not older: nothing cleared, nothing woken
  EXPECT_NE(f.index->row(row_key(1, 1))->binding.load(), nullptr);

  auto r = f.store->entity->rebuild(src);  // reaches u64::MAX - 1
  ASSERT_TRUE(r.valid);
  r = f.store->entity->rebuild(src);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(f.store->entity->generation(), UINT64_MAX);
  EXPECT_EQ(f.store->entity->snapshot()->generation, UINT64_MAX - 1);  // no snapshot was built
  EXPECT_FALSE(f.store->entity->rebuild(src).valid);

  f.index->purge_stale(UINT64_MAX);
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), nullptr);
  EXPECT_NE(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.stats->rows_purged.load(), 1u);
  EXPECT_EQ(f.index->pending_count(), 1u);

  // With the generation exhausted a pull stores the evaluation without a binding.
  EXPECT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, K::NothingPending);
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), nullptr);
}

// Three reader threads keep loading the 32 row slots and the entity snapshot while this thread
// runs 200 rounds of rebuild, purge and full pull. Every record or binding a reader sees must be
// whole (one entry, one resolved binding), and the generation ends at 200, one per round.
TEST(RecordIndex, ReadersNeverWaitForPullsOrRebuilds) {
  IndexFixture f;
  MapSources src;
  for (uint8_t i = 0; i < 32; ++i) {
    f.store->entries[row_key(1, i)] = {RowEntry{key32(i), key32(0), 5000, 0}};
    src.binds[i] = key32(i);
    src.sessions[i] = {i, i, true};
    f.index->put_row(row_key(1, i));
  }
  f.index->set_owner(1);
  std::vector<std::shared_ptr<RowSlots>> slots;
  for (uint8_t i = 0; i < 32; ++i) slots.push_back(f.index->row(row_key(1, i)));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& s : slots) {
          if (auto rec = s->evaluated.load()) {
            EXPECT_EQ(rec->row.entries.size(), 1u);
          }
          if (auto b = s->binding.load()) {
            EXPECT_EQ(b->resolved.size(), 1u);
          }
        }
        EXPECT_LE(f.store->entity->snapshot()->entries.size(), 32u);
        reads.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    EntityIndex::RebuildResult r;
    {
      // Only the rebuild runs under rebuild_lock(); the readers above take no lock.
      std::lock_guard lock(f.store->entity->rebuild_lock());
      r = f.store->entity->rebuild(src);
    }
    ASSERT_TRUE(r.valid);
    f.index->purge_stale(r.generation);
    f.index->pull(1, PullRequest::full(true));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(f.store->entity->generation(), 200u);
}

}  // namespace
}  // namespace qel::mesh
