// The announce lock: the budget measured on the node's clock (a holder past 30 s makes a waiter
// give up with the exact error), a release waking a waiter within its slice, and two callers
// taking it one after the other.
#include "src/adapter/qel/behavior/announce_lock.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::wait_until;

// A caller on a thread of its own: whether it got the lock, once it is done.
struct Waiter {
  std::atomic<int> outcome{-1};  // -1 waiting, 0 gave up, 1 got it
  std::thread thread;
  Waiter(AnnounceLock& lock, const Clock& clock, std::function<void()> while_held = {}) {
    thread = std::thread([this, &lock, &clock, while_held] {
      auto guard = lock.acquire(clock);
      if (guard && while_held) while_held();
      outcome = guard ? 1 : 0;
    });
  }
  ~Waiter() { thread.join(); }
};

TEST(AnnounceLock, AHolderPastTheBudgetMakesAWaiterGiveUpWithTheError) {
  ManualClock clock;
  AnnounceLock lock;
  std::optional<Waiter> w;  // released after the holder, whatever fails
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  w.emplace(lock, clock);
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; })) << "its budget runs from here";
  clock.advance(29'999ms);
  EXPECT_FALSE(wait_until([&] { return w->outcome != -1; }, 300ms)) << "still inside the budget";
  clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return w->outcome != -1; }));
  EXPECT_EQ(w->outcome, 0);
  EXPECT_EQ(announce_lock_unavailable().text(),
            "connection error: announce: the announce lock was not obtainable within 30s; refusing rather than "
            "blocking an exported call indefinitely");
  EXPECT_TRUE(lock.held()) << "the holder keeps it";
}

TEST(AnnounceLock, AReleaseWakesAWaiterWithoutTheClockMoving) {
  ManualClock clock;
  AnnounceLock lock;
  std::optional<Waiter> waiter;
  std::optional<AnnounceLock::Guard> held = lock.try_acquire();
  Waiter& w = waiter.emplace(lock, clock);
  EXPECT_FALSE(lock.try_acquire());
  held.reset();
  ASSERT_TRUE(wait_until([&] { return w.outcome == 1; }));
  ASSERT_TRUE(wait_until([&] { return !lock.held(); }));
}

TEST(AnnounceLock, TwoCallersBothFinishOneAfterTheOther) {
  const Clock& clock = Clock::system();
  AnnounceLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const auto body = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    --inside;
  };
  {
    Waiter a(lock, clock, body);
    Waiter b(lock, clock, body);
    ASSERT_TRUE(wait_until([&] { return a.outcome == 1 && b.outcome == 1; }));
  }
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(lock.held());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
