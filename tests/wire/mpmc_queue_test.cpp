/*
 * Checks the bounded multi-producer multi-consumer queue. It must keep FIFO order over several
 * wraps of its slots and refuse pushes when full. Push and pop must make no heap allocations, and
 * items still inside when it is destroyed must be destroyed with it. With 8 producers and 8
 * consumers, every value must arrive exactly once and in each producer's order. try_push accepts
 * an lvalue, and try_pop returns an empty optional-like value when nothing is queued.
 */
#include "wire/src/mpmc_queue.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(MpmcQueue, FifoUntilFullThenRefusesAndKeepsTheItem) {
  MpmcQueue<std::unique_ptr<int>> q(4);
  EXPECT_FALSE(q.try_pop());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.try_push(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(99);
  EXPECT_FALSE(q.try_push(extra));
  ASSERT_NE(extra, nullptr);  // a refused push leaves the item with the caller
  EXPECT_EQ(*extra, 99);
  EXPECT_EQ(q.approx_size(), 4u);
  for (int lap = 0; lap < 3; ++lap) {  // wrap around several times
    for (int i = 0; i < 4; ++i) {
      auto v = q.try_pop();
      ASSERT_TRUE(v);
      // Pops follow push order across laps: lap 0 yields 0..3, and lap 1 yields 4..7, pushed at
      // the end of lap 0.
      EXPECT_EQ(**v, lap * 4 + i);
    }
    EXPECT_FALSE(q.try_pop());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.try_push(std::make_unique<int>((lap + 1) * 4 + i)));
  }
}

TEST(MpmcQueue, PushAndPopNeverAllocate) {
  {
    static std::unique_ptr<int> escapes;  // a global, so the allocation cannot be optimised away
    // The counter must first see this one allocation, so a zero count later shows the queue
    // allocated nothing rather than that the counter missed it.
    qel::testing::AllocationCounter works;
    escapes = std::make_unique<int>(1);
    ASSERT_EQ(works.count(), 1u);
  }
  MpmcQueue<std::unique_ptr<int>> q(16);
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 16; ++i) items.push_back(std::make_unique<int>(i));
  qel::testing::AllocationCounter counter;
  for (int round = 0; round < 100; ++round) {
    // Each round fills all 16 slots, tries a 17th push and pops once more on empty, so both
    // refusal paths run inside the counted region.
    for (auto& item : items) q.try_push(item);
    auto refused = std::unique_ptr<int>();
    q.try_push(refused);  // full
    for (auto& item : items) item = std::move(*q.try_pop());
    (void)q.try_pop();  // empty
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(*items[15], 15);
}

TEST(MpmcQueue, DestroysItemsLeftInIt) {
  auto counted = std::make_shared<int>(0);
  {
    MpmcQueue<std::shared_ptr<int>> q(8);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.try_push(std::shared_ptr<int>(counted)));
    // The queue holds five copies plus the original, giving 6; destroying the queue brings the
    // count back to 1.
    EXPECT_EQ(counted.use_count(), 6);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

// 8 producers and 8 consumers through a small queue: every value arrives exactly once, and the
// values of each producer arrive in the order it pushed them as seen by any one consumer.
TEST(MpmcQueue, EightProducersEightConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kConsumers = 8;
  constexpr uint32_t kPerProducer = 50'000;
  MpmcQueue<uint64_t> q(64);
  std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> out_of_order{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        // The producer index goes in the high 32 bits and its sequence in the low 32, so a
        // consumer can split them apart.
        uint64_t v = (uint64_t(p) << 32) | i;
        while (!q.try_push(v)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<int64_t> last(kProducers, -1);
      // Consumers stop when the shared tally reaches 400,000; the per-value counts are read only
      // after every thread has joined.
      while (received.load(std::memory_order_relaxed) < kProducers * kPerProducer) {
        auto v = q.try_pop();
        if (!v) {
          std::this_thread::yield();
          continue;
        }
        const auto p = static_cast<size_t>(*v >> 32);
        const auto i = static_cast<uint32_t>(*v);
        // Within one consumer each producer's sequence must strictly rise; last starts at −1 so
        // that 0 passes.
        if (static_cast<int64_t>(i) <= last[p]) out_of_order = true;
        last[p] = i;
        seen[p * kPerProducer + i].fetch_add(1, std::memory_order_relaxed);
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(received.load(), uint64_t(kProducers) * kPerProducer);
  size_t wrong = 0;
  // A count of zero means a value was lost, and two or more means it was duplicated.
  for (auto& s : seen) wrong += s.load() != 1;
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(out_of_order.load());
  EXPECT_FALSE(q.try_pop());
}

}  // namespace
}  // namespace qel::runtime
