// Shutdown's wait for the operator command tasks still running: at most 2 s for each, one after
// another, nothing for a task that already ended; on a manual clock.

#include "drox/src/in_flight.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

asio::awaitable<void> command_lasting(Nanos d) { co_await runtime::sleep(d); }

// Spawns `lasting` command tasks (0: already ended), runs the shutdown wait, and advances the clock
// in 100 ms steps until it returns; the time it took on the clock.
Nanos shutdown_wait(const std::vector<Nanos>& lasting) {
  test::ManualRuntime m;
  InFlightCommands list;
  for (Nanos d : lasting) list.add(m.rt.spawn(command_lasting(d)));
  // A task that has already ended may be dropped by the next add.
  EXPECT_LE(list.size(), lasting.size());
  EXPECT_TRUE(test::settle(m.rt));
  const MonoTime start = m.clock.now();
  auto waiter = m.rt.spawn(wait_in_flight(list.take()));
  EXPECT_EQ(list.size(), 0u);
  for (int step = 0; step < 200; ++step) {
    EXPECT_TRUE(test::settle(m.rt));
    if (waiter.is_finished()) break;
    m.clock.advance(100ms);
  }
  EXPECT_TRUE(waiter.is_finished());
  return m.clock.now() - start;
}

TEST(InFlightWait, EachSlowCommandTaskHoldsTheExitForAtMostTwoSeconds) {
  EXPECT_EQ(shutdown_wait({}), 0ns);
  EXPECT_EQ(shutdown_wait({1h}), 2s);
  EXPECT_EQ(shutdown_wait({1h, 1h, 1h}), 6s);
}

TEST(InFlightWait, AFinishedTaskCostsNothingAndAShortOneOnlyItsOwnTime) {
  EXPECT_EQ(shutdown_wait({0ns, 0ns}), 0ns);
  EXPECT_EQ(shutdown_wait({500ms}), 500ms);
  // The second task's wait starts when the first one's ends.
  EXPECT_EQ(shutdown_wait({1h, 3s}), 3s);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
