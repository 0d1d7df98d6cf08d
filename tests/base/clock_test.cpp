/*
 * Checks ManualClock's advance and set_wall against its two clocks, and the system clock's
 * ordering and wall time.
 */
#include "wire/src/clock.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothClocksAndSettersMoveOne) {
  ManualClock clock;
  const auto m0 = clock.now();
  const auto w0 = clock.wall();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - m0, 1500ms);
  EXPECT_EQ(clock.wall() - w0, 1500ms);
  // A wall time five seconds before the epoch reads as 0 from unix_nanos and leaves monotonic time
  // unmoved.
  clock.set_wall(WallTime(-5s));
  EXPECT_EQ(clock.now() - m0, 1500ms);
  EXPECT_EQ(unix_nanos(clock.wall()), 0u);
}

TEST(SystemClock, IsMonotonicAndPastTheEpoch) {
  auto& clock = Clock::system();
  const auto a = clock.now();
  const auto b = clock.now();
  EXPECT_LE(a, b);
  EXPECT_GT(unix_nanos(clock.wall()), 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace
}  // namespace qel
