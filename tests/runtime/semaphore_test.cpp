/*
 * Tests Semaphore. An acquired guard gives its permits back when destroyed, part of them through
 * release, or never through forget. Multi-permit waiters are served strictly in arrival order, and
 * permits set aside for a cancelled waiter pass to the next one. Close fails the waiters but not
 * permits already held, and the semaphore bounds how many runtime tasks are inside at once.
 */
#include "src/runtime/runtime.hpp"
#include "src/runtime/semaphore.hpp"
#include "tests/support/runtime_support.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using test::CountingWaker;
using test::ManualRuntime;

TEST(Semaphore, PermitsReturnWhenTheirHolderGoes) {
  Semaphore budget(10);
  {
    auto a = budget.try_acquire(4);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->count(), 4u);
    EXPECT_EQ(budget.available(), 6u);
    auto b = budget.try_acquire(7);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, AcquireError::Kind::NoPermits);
    EXPECT_EQ(b.error().text(), "no permits available");
    // Releasing 1 of a's 4 returns it at once: 6 free becomes 7, and a keeps 3.
    a->release(1);
    EXPECT_EQ(budget.available(), 7u);
  }
  // Leaving the scope destroyed a, which returned its remaining 3.
  EXPECT_EQ(budget.available(), 10u);
  {
    auto kept = budget.try_acquire(3);
    kept->forget();
  }
  // forget keeps the 3 out of the budget for good: 10 - 3 = 7.
  EXPECT_EQ(budget.available(), 7u);
}

// A byte budget: a large request at the head is not overtaken by small ones behind it.
TEST(Semaphore, MultiPermitWaitersAreServedInArrivalOrder) {
  Semaphore budget(10);
  // The optional lets reset drop the guard, and return its 8, at a chosen moment.
  auto held = std::make_optional(budget.try_acquire(8));
  CountingWaker wbig, wsmall;
  auto big = budget.acquire(5);
  auto small = budget.acquire(1);
  ASSERT_FALSE(big.op()->poll(wbig));
  ASSERT_FALSE(small.op()->poll(wsmall));  // 2 free, but the big one is first in line
  EXPECT_EQ(budget.try_acquire(1).error().kind, AcquireError::Kind::NoPermits);
  EXPECT_EQ(budget.waiters(), 2u);

  held.reset();  // returns the 8
  EXPECT_EQ(wbig.wakes(), 1);
  // The 10 freed permits cover both requests, 5 and then 1, so both waiters are woken.
  EXPECT_EQ(wsmall.wakes(), 1);
  auto p_big = big.op()->poll(wbig);
  auto p_small = small.op()->poll(wsmall);
  ASSERT_TRUE(p_big && *p_big);
  ASSERT_TRUE(p_small && *p_small);
  EXPECT_EQ((*p_big)->count(), 5u);
  // 10 - 5 - 1 = 4 left.
  EXPECT_EQ(budget.available(), 4u);
}

TEST(Semaphore, ACancelledWaiterGivesBackWhatWasSetAsideAndUnblocksTheLine) {
  Semaphore budget(4);
  auto held = budget.try_acquire(4);
  CountingWaker w1, w2, w3;
  auto first = budget.acquire(3);
  auto second = budget.acquire(2);
  ASSERT_FALSE(first.op()->poll(w1));
  ASSERT_FALSE(second.op()->poll(w2));
  (*held).release(3);  // 3 free: set aside for `first`
  EXPECT_EQ(w1.wakes(), 1);
  // The 3 released permits are reserved for first rather than counted as available, so second,
  // which needs 2, still waits.
  EXPECT_EQ(budget.available(), 0u);
  first.op()->cancel();  // e.g. its task was aborted before it ran again
  // Cancelling first returns its 3; second, now at the head, takes 2 of them.
  EXPECT_EQ(w2.wakes(), 1);
  auto p = second.op()->poll(w2);
  ASSERT_TRUE(p && *p);
  // 3 - 2 = 1 free.
  EXPECT_EQ(budget.available(), 1u);

  // Leaving the head of the line lets a smaller request behind it through.
  auto third = budget.acquire(4);
  auto fourth = budget.acquire(1);
  // third needs 4 with only 1 free, and fourth queues behind it even though 1 would fit.
  ASSERT_FALSE(third.op()->poll(w3));
  ASSERT_FALSE(fourth.op()->poll(w1));
  third.op()->cancel();
  // With third gone, fourth's request for 1 is met from the free permit.
  EXPECT_TRUE(fourth.op()->poll(w1));
}

TEST(Semaphore, CloseFailsWaitersButNotHeldPermits) {
  Semaphore s(1);
  auto held = s.try_acquire();
  CountingWaker w;
  auto waiting = s.acquire();
  ASSERT_FALSE(waiting.op()->poll(w));
  s.close();
  auto r = waiting.op()->poll(w);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "semaphore closed");
  EXPECT_EQ(s.try_acquire().error().kind, AcquireError::Kind::Closed);
  // Closing does not take back the permit that is already held.
  EXPECT_EQ(held->count(), 1u);
}

TEST(Semaphore, BoundsConcurrentTasks) {
  ManualRuntime m(4);
  Semaphore slots(2);
  std::atomic<int> inside{0}, peak{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto permit = co_await slots.acquire();
      const int now = ++inside;
      int p = peak.load();
      // Raises peak to at least now. compare_exchange_weak reloads p on each failure, including
      // spurious ones, so the loop retries until peak is no longer below now.
      while (p < now && !peak.compare_exchange_weak(p, now)) {
      }
      // Rescheduling while the permit is held lets other workers run meanwhile, so the peak check
      // could see more than 2 inside if the bound were not enforced.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let others run
      --inside;
    }
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 6; ++i) hs.push_back(m.rt.spawn(worker()));
  for (auto& h : hs) {
    auto body = [&]() -> asio::awaitable<Result<Unit, JoinError>> { co_return co_await h.join(); };
    EXPECT_TRUE(m.rt.block_on(body()));
  }
  EXPECT_LE(peak.load(), 2);
  // Every permit came back once all the workers had finished.
  EXPECT_EQ(slots.available(), 2u);
}

}  // namespace
}  // namespace qel::runtime
