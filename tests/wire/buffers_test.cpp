// The shared byte buffer and the bounded MPMC queue the pool is built on.

#include "wire/src/mpmc_queue.hpp"
#include "wire/src/shared_bytes.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(SharedBytes, SlicesShareAndUniquenessFollowsTheHandles) {
  auto whole = SharedBytes::copy_of(std::vector<uint8_t>{1, 2, 3, 4, 5});
  EXPECT_TRUE(whole.unique());
  auto tail = whole.slice(2, 3);
  EXPECT_EQ(tail.data(), whole.data() + 2);
  EXPECT_FALSE(whole.unique());
  EXPECT_FALSE(tail.unique());
  whole.reset();
  EXPECT_TRUE(tail.unique());
  tail.mutable_span()[0] = 9;
  EXPECT_EQ(tail.span()[0], 9);
  tail.truncate(1);
  EXPECT_EQ(tail.size(), 1u);
  SharedBytes copy = tail;
  EXPECT_FALSE(copy.unique());
  SharedBytes moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.span()[0], 9);
  EXPECT_TRUE(SharedBytes().empty());
}

TEST(SharedBytes, AnArenasViewsAreUniqueWhileTheArenaKeepsFilling) {
  auto arena = SharedBytes::arena(64);
  EXPECT_TRUE(arena.is_arena());
  EXPECT_TRUE(arena.unique());
  arena.producer_tail(0)[0] = 1;
  auto first = arena.slice(0, 8);
  EXPECT_FALSE(first.is_arena());
  EXPECT_TRUE(first.unique()) << "the arena's own reference does not make a view shared";
  EXPECT_FALSE(arena.unique()) << "a view is alive: the arena may not write from the start";
  first.mutable_span()[1] = 2;  // the handler rewrites its datagram in place
  auto second = arena.slice(8, 8);  // another datagram of the block: neither is alone any more
  EXPECT_FALSE(first.unique());
  EXPECT_FALSE(second.unique());
  second.reset();
  EXPECT_TRUE(first.unique());
  SharedBytes copy = first;  // a second holder of the first datagram
  EXPECT_FALSE(first.unique());
  EXPECT_FALSE(copy.unique());
  copy.reset();
  EXPECT_TRUE(first.unique());

  // Once the arena lets go, the view is the block's only holder.
  SharedBytes moved = std::move(arena);
  EXPECT_TRUE(moved.is_arena());
  EXPECT_FALSE(arena.is_arena());
  moved.reset();
  EXPECT_TRUE(first.unique());
  first.reset();

  // A copy of an arena handle is a plain view.
  auto a = SharedBytes::arena(8);
  SharedBytes view = a;
  EXPECT_FALSE(view.is_arena());
  EXPECT_TRUE(view.unique());
  EXPECT_FALSE(a.unique());
  view.reset();
  EXPECT_TRUE(a.unique());
}

TEST(SharedBytes, ReusableBlocksComeBackOnceTheirLastHandleLetsGo) {
  // Whatever the cache holds from earlier work is taken out first, so the cache starts empty.
  std::vector<SharedBytes> earlier;
  while (SharedBytes::reusable_cached() > 0) earlier.push_back(SharedBytes::reusable(1));
  // A block taken and released comes back for the next taker, whole, with a fresh count.
  SharedBytes first = SharedBytes::reusable(8000);
  ASSERT_EQ(first.size(), 8000u);
  EXPECT_EQ(first.capacity(), SharedBytes::kReusableCapacity);
  EXPECT_TRUE(first.unique());
  first.mutable_span()[0] = 0x42;
  const uint8_t* block = first.data();
  SharedBytes view = first.slice(10, 20);
  first.reset();
  EXPECT_TRUE(view.unique()) << "a view alone holds the block";
  view.reset();
  SharedBytes again = SharedBytes::reusable(100);
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(again.size(), 100u);
  EXPECT_TRUE(again.unique());
  again.reset();

  // A steady flow of them allocates nothing, however many blocks are out at once.
  std::vector<SharedBytes> out;
  out.reserve(64);
  for (int i = 0; i < 64; ++i) out.push_back(SharedBytes::reusable(SharedBytes::kReusableCapacity));
  out.clear();
  qel::testing::AllocationCounter allocs;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 64; ++i) out.push_back(SharedBytes::reusable(8108));
    out.clear();
  }
  if (qel::testing::AllocationCounter::available()) {
    EXPECT_EQ(allocs.count(), 0u);
  }
}

TEST(SharedBytes, TheReusableCacheIsBoundedAndLargerBuffersArePlain) {
  SharedBytes big = SharedBytes::reusable(SharedBytes::kReusableCapacity + 1);
  EXPECT_EQ(big.capacity(), SharedBytes::kReusableCapacity + 1);
  big.reset();
  std::vector<SharedBytes> out;
  for (size_t i = 0; i < SharedBytes::kReusableCached + 100; ++i) out.push_back(SharedBytes::reusable(1));
  out.clear();
  EXPECT_EQ(SharedBytes::reusable_cached(), SharedBytes::kReusableCached) << "the rest were freed";
}

TEST(SharedBytesDeathTest, WritingSharedBytesOrSlicingOutsideIsFatal) {
  EXPECT_DEATH(
      {
        auto a = SharedBytes::zeroed(4);
        auto b = a;
        (void)a.mutable_span();
      },
      "BUG: SharedBytes written while shared");
  EXPECT_DEATH((void)SharedBytes::zeroed(4).slice(3, 2), "BUG: SharedBytes slice");
}

TEST(MpmcQueue, BoundedFifoThatReturnsRefusedItems) {
  MpmcQueue<std::unique_ptr<int>> q(3);
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<int>(i);
    EXPECT_TRUE(q.try_push(item));
  }
  auto extra = std::make_unique<int>(99);
  EXPECT_FALSE(q.try_push(extra));
  ASSERT_TRUE(extra) << "a refused item stays with the caller";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**q.try_pop(), i);
  EXPECT_FALSE(q.try_pop());
  // Wraps around its cells.
  for (int round = 0; round < 10; ++round) {
    auto item = std::make_unique<int>(round);
    ASSERT_TRUE(q.try_push(item));
    EXPECT_EQ(**q.try_pop(), round);
  }
}

TEST(MpmcQueue, ManyProducersAndConsumersLoseNothing) {
  MpmcQueue<int> q(5);
  constexpr int kPerProducer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        int v = i;
        while (!q.try_push(v)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < 2 * kPerProducer) {
        if (auto v = q.try_pop()) {
          sum += *v;
          ++taken;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 2L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace qel::wire
