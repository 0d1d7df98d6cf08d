/*
 * Checks the test clock and the system clock. A ManualClock has a monotonic reading and a wall
 * reading: advance moves both, and each setter moves only its own. Listeners run on every
 * monotonic move until they are removed.
 */
#include "wire/src/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothClocksAndSettersMoveOne) {
  ManualClock clock;
  const auto m0 = clock.now();
  const auto w0 = clock.wall();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - m0, 1500ms);
  EXPECT_EQ(clock.wall() - w0, 1500ms);
  clock.set_wall(WallTime(-5s));
  EXPECT_EQ(clock.now() - m0, 1500ms);
  // A wall time 5 s before the epoch reads back from unix_nanos as 0 rather than wrapping to a
  // huge unsigned value.
  EXPECT_EQ(unix_nanos(clock.wall()), 0u);
}

TEST(ManualClock, ListenersRunAfterEveryMonotonicMoveUntilRemoved) {
  ManualClock clock;
  std::vector<Nanos> seen;
  const auto start = clock.now();
  const auto id = clock.add_listener([&] { seen.push_back(clock.now() - start); });
  clock.advance(2s);
  clock.set_now(start + 5s);
  clock.set_wall(WallTime(0s));  // the wall clock alone fires nothing
  clock.remove_listener(id);
  clock.advance(1s);
  // 2s comes from advance and 5s from set_now, both measured from start. set_wall adds nothing,
  // and the advance after remove_listener is not seen.
  EXPECT_EQ(seen, (std::vector<Nanos>{2s, 5s}));
}

TEST(SystemClock, IsMonotonicAndPastTheEpoch) {
  auto& clock = Clock::system();
  const auto a = clock.now();
  const auto b = clock.now();
  EXPECT_LE(a, b);
  // The bound is 1.6 billion seconds written in nanoseconds, which is 1.6e18 and still fits in a
  // 64-bit unsigned value.
  EXPECT_GT(unix_nanos(clock.wall()), 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace
}  // namespace qel
