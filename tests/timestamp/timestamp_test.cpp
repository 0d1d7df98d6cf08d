#include "src/timestamp/timestamp.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

TEST(WallClockCache, FirstCallReadsTheWallClock) {
  ManualClock clock(MonoTime(0s), WallTime(1'700'000'000s));
  WallClockCache cache;
  EXPECT_EQ(cache.now_ns(clock), 1'700'000'000'000'000'000u);
}

TEST(WallClockCache, RefreshesAtMostOncePerMillisecond) {
  ManualClock clock;
  WallClockCache cache;
  const uint64_t first = cache.now_ns(clock);
  EXPECT_EQ(first, unix_nanos(clock.wall()));

  clock.advance(999'999ns);
  EXPECT_EQ(cache.now_ns(clock), first);
  clock.set_wall(clock.wall() + 10s);  // a wall step within the millisecond stays unseen
  EXPECT_EQ(cache.now_ns(clock), first);

  clock.advance(1ns);  // exactly 1 ms after the refresh
  const uint64_t second = cache.now_ns(clock);
  EXPECT_EQ(second, unix_nanos(clock.wall()));
  EXPECT_EQ(second, first + 10'001'000'000u);

  clock.advance(500us);
  EXPECT_EQ(cache.now_ns(clock), second);
}

TEST(WallClockCache, MonotonicStepBackReturnsTheCache) {
  ManualClock clock;
  WallClockCache cache;
  const auto t0 = clock.now();
  const uint64_t first = cache.now_ns(clock);

  clock.set_wall(clock.wall() + 1h);
  clock.set_now(t0 - 5s);
  EXPECT_EQ(cache.now_ns(clock), first);
  // The refresh time is kept: the next refresh comes 1 ms after it, not after the step back.
  clock.set_now(t0 + 999us);
  EXPECT_EQ(cache.now_ns(clock), first);
  clock.set_now(t0 + 1ms);
  EXPECT_EQ(cache.now_ns(clock), unix_nanos(clock.wall()));
  EXPECT_NE(cache.now_ns(clock), first);
}

TEST(WallClockCache, WallClockBeforeTheEpochGivesZero) {
  ManualClock clock(MonoTime(1s), WallTime(-1ns));
  WallClockCache cache;
  EXPECT_EQ(cache.now_ns(clock), 0u);
  clock.advance(1ms);
  clock.set_wall(WallTime(-100s));
  EXPECT_EQ(cache.now_ns(clock), 0u);
  clock.advance(1ms);
  clock.set_wall(WallTime(0ns));
  EXPECT_EQ(cache.now_ns(clock), 0u);
  clock.advance(1ms);
  clock.set_wall(WallTime(1ns));
  EXPECT_EQ(cache.now_ns(clock), 1u);
}

TEST(CachedNowNs, FirstCallOnANewThreadReadsTheRealClock) {
  (void)cached_now_ns();  // this thread's cache is warm; the new thread's is not
  const uint64_t before = unix_nanos(Clock::system().wall());
  uint64_t seen = 0;
  std::thread([&] { seen = cached_now_ns(); }).join();
  const uint64_t after = unix_nanos(Clock::system().wall());
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);
}

TEST(CachedNowNs, StaysCloseToTheRealClock) {
  const uint64_t a = cached_now_ns();
  const uint64_t real = unix_nanos(Clock::system().wall());
  EXPECT_LE(a, real);
  EXPECT_LE(real - a, 1'000'000'000u);  // generous: a slow sanitizer build may be descheduled
}

}  // namespace
}  // namespace qel
