/*
 * Tests the fold store and the task that sweeps its expired entries. purge_expired_folds removes
 * entries whose expiry is at or before the given time, at most 1024 per call. Each call keeps the
 * by_publisher index and the live and expired counters in step with the table. The sweeper runs
 * one such pass per period, the first one period after it starts. It bumps the store's generation
 * only when a pass removed something, and carries on when the subscriber slot or generation signal
 * is gone. It ends normally once its store has been reset.
 */
#include "src/adapter/qel/behavior/fold/fold_expiry_sweeper.hpp"
#include "src/adapter/qel/behavior/fold/fold_store.hpp"

#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qel::fold {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// An hour past the clock's zero, so kT0 - 1s is still a valid earlier time.
const MonoTime kT0 = MonoTime{} + std::chrono::hours(1);

// Keys 1 and 3 expire at kT0 and kT0 - 1s, so a purge at kT0 takes both and leaves key 2.
// Publisher 11 held only key 3, so its index entry goes too. A second purge at the same time finds
// nothing.
TEST(FoldStore, PurgeRemovesWhatExpiredAndKeepsThePublisherIndexInStep) {
  FoldStore<uint64_t> store;
  store.put(1, 10, kT0);
  store.put(2, 10, kT0 + 1s);
  store.put(3, 11, kT0 - 1s);
  EXPECT_EQ(store.counters->live.load(), 3u);

  EXPECT_EQ(purge_expired_folds(*store.table, *store.guard, *store.counters, kT0), 2u);  // at or before now
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.counters->expired.load(), 2u);
  EXPECT_EQ(store.counters->live.load(), 1u);
  EXPECT_EQ(store.table->by_publisher.count(11), 0u);  // its last entry went, so did the publisher
  ASSERT_EQ(store.table->by_publisher.count(10), 1u);
  EXPECT_EQ(store.table->by_publisher.at(10), std::set<uint64_t>{2});

  EXPECT_EQ(purge_expired_folds(*store.table, *store.guard, *store.counters, kT0), 0u);
}

// All 3000 entries expire at kT0, spread over 7 publishers. A pass stops at 1024 removals, so the
// passes remove 1024, 1024 and 3000 - 2048 = 952. The loop ends on the first pass that returns 0.
TEST(FoldStore, APassRemovesAtMostOneBatch) {
  FoldStore<CapabilityFoldKey> store;
  for (uint64_t i = 0; i < 3000; ++i) store.put(capability_fold_key(i, i % 7), i % 7, kT0);
  std::vector<size_t> passes;
  while (size_t n = purge_expired_folds(*store.table, *store.guard, *store.counters, kT0)) passes.push_back(n);
  EXPECT_EQ(passes, (std::vector<size_t>{1024, 1024, 952}));
  EXPECT_TRUE(store.table->by_publisher.empty());
  EXPECT_EQ(store.counters->expired.load(), 3000u);
  EXPECT_EQ(store.counters->live.load(), 0u);
}

// The second put of key 5 replaces the first, so live stays at 1. It moves the key from publisher
// 1 to publisher 2 and pushes its expiry to kT0 + 1h, past the purge time.
TEST(FoldStore, AReplacementMovesTheEntryToItsNewPublisherAndLife) {
  FoldStore<uint64_t> store;
  store.put(5, 1, kT0);
  store.put(5, 2, kT0 + 1h);
  EXPECT_EQ(store.counters->live.load(), 1u);
  EXPECT_EQ(store.generation->value(), 1u);
  EXPECT_EQ(store.table->by_publisher.count(1), 0u);
  EXPECT_EQ(purge_expired_folds(*store.table, *store.guard, *store.counters, kT0), 0u);
  EXPECT_EQ(store.size(), 1u);
}

// The 16 bytes are the subject's eight bytes, low byte first, then the publisher's eight in the
// same order.
TEST(FoldStore, CapabilityKeysAreSubjectThenPublisherLittleEndian) {
  const CapabilityFoldKey k = capability_fold_key(0x0102030405060708, 0x1112131415161718);
  EXPECT_EQ(k, (CapabilityFoldKey{8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
}

// Time moves only when a test advances rt_.clock. Each test first waits for a pending timer, so
// the sweeper is asleep when the clock jumps.
class FoldSweeper : public ::testing::Test {
 protected:
  test::ManualRuntime rt_{2};
};

// The sweeper's immediate first tick runs no pass. At 499ms nothing has run, and at exactly 500ms
// the pass removes key 1 and moves the generation to 1.
TEST_F(FoldSweeper, FirstPassComesOnePeriodAfterTheStartAndBumpsTheGenerationOnlyOnRemoval) {
  FoldStore<uint64_t> store;
  store.put(1, 1, rt_.clock.now());  // already expired at the start
  auto task = rt_.rt.spawn(run_fold_expiry_sweeper(FoldSweeperRefs<uint64_t>::of(store), 500ms));
  ASSERT_TRUE(rt_.wait_timers(1));
  EXPECT_EQ(store.size(), 1u);  // the immediate tick runs no pass

  rt_.clock.advance(499ms);
  EXPECT_EQ(store.size(), 1u);
  rt_.clock.advance(1ms);
  ASSERT_TRUE(test::wait_until([&] { return store.generation->value() == 1; }));
  EXPECT_EQ(store.size(), 0u);

  // A pass that removes nothing leaves the generation alone.
  store.put(2, 1, rt_.clock.now() + 1h);
  ASSERT_TRUE(rt_.wait_timers(1));
  rt_.clock.advance(500ms);
  ASSERT_TRUE(rt_.wait_timers(1));
  EXPECT_EQ(store.generation->value(), 1u);
  EXPECT_EQ(store.size(), 1u);
  task.abort();
  (void)rt_.rt.block_on(test::join_of(task));
}

// Key 5000 is replaced with a life an hour ahead before any pass, so it survives. The store holds
// 3001 entries. After pass p the count is 1 + 3000 - min(3000, 1024p): 1977, then 953, then 1.
TEST_F(FoldSweeper, ThreeThousandExpiredEntriesTakeThreePassesOfOneBumpEach) {
  FoldStore<uint64_t, FoldEntryLife> store;
  for (uint64_t k = 0; k < 3000; ++k) store.put(k, k % 7, rt_.clock.now());
  store.put(5000, 1, rt_.clock.now());
  store.put(5000, 1, rt_.clock.now() + 1h);  // replaced before the pass: it stays
  const uint64_t before = store.generation->value();
  auto task = rt_.rt.spawn(run_fold_expiry_sweeper(FoldSweeperRefs<uint64_t>::of(store), 500ms));
  for (uint64_t pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(rt_.wait_timers(1));
    rt_.clock.advance(500ms);
    ASSERT_TRUE(test::wait_until([&] { return store.generation->value() == before + pass; }));
    EXPECT_EQ(store.size(), 1 + 3000 - std::min<size_t>(3000, 1024 * pass));
  }
  // A fourth pass finds nothing expired and must leave the generation at before + 3.
  ASSERT_TRUE(rt_.wait_timers(1));
  rt_.clock.advance(500ms);
  ASSERT_TRUE(rt_.wait_timers(1));
  EXPECT_EQ(store.generation->value(), before + 3);
  EXPECT_EQ(store.counters->expired.load(), 3000u);
  EXPECT_EQ(store.table->by_publisher.size(), 1u);
  EXPECT_TRUE(store.get(5000));
  task.abort();
  (void)rt_.rt.block_on(test::join_of(task));
}

// The lifetime token is moved into the sweeper. watch expiring shows the task released it when it
// ended.
TEST_F(FoldSweeper, EndsByItselfOnceItsStoreIsGone) {
  auto store = std::make_unique<FoldStore<uint64_t>>();
  std::shared_ptr<const void> life = std::make_shared<int>(0);
  std::weak_ptr<const void> watch = life;
  auto task = rt_.rt.spawn(run_fold_expiry_sweeper(FoldSweeperRefs<uint64_t>::of(*store), 500ms, std::move(life)));
  ASSERT_TRUE(rt_.wait_timers(1));
  // The store is destroyed while the sweeper sleeps. The task notices only on its next tick, after
  // the advance.
  store.reset();
  EXPECT_FALSE(task.is_finished());
  rt_.clock.advance(500ms);
  auto joined = rt_.rt.block_on(test::join_of(task));
  EXPECT_TRUE(joined.ok());  // ended normally, not aborted
  EXPECT_TRUE(watch.expired());
}

// The refs are taken before the subscriber slot and generation are reset. The pass still runs, as
// the expired counter shows, and the task then waits for its next period instead of ending.
TEST_F(FoldSweeper, AMissingSubscriberSlotOrSignalDoesNotEndIt) {
  FoldStore<uint64_t> store;
  auto refs = FoldSweeperRefs<uint64_t>::of(store);
  store.subscriber.reset();
  store.generation.reset();
  store.put(1, 1, rt_.clock.now());
  auto task = rt_.rt.spawn(run_fold_expiry_sweeper(refs, 500ms));
  ASSERT_TRUE(rt_.wait_timers(1));
  rt_.clock.advance(500ms);
  ASSERT_TRUE(test::wait_until([&] { return store.counters->expired.load() == 1; }));
  ASSERT_TRUE(rt_.wait_timers(1));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  (void)rt_.rt.block_on(test::join_of(task));
}

}  // namespace
}  // namespace qel::fold
