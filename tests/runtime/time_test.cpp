/*
 * Exercises the runtime's timers (sleep, sleep_until, Interval and timeout), mostly under
 * ManualRuntime, whose clock moves only when the test advances or sets it. Before moving the
 * clock, each test waits until the spawned task has registered its timer, with wait_timers or
 * wait_until, so every deadline is taken from the clock reading the test then advances from.
 * poll_now polls an awaitable once outside any task, which lets the sleep and interval checks run
 * without spawning.
 */
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::ManualRuntime;
using test::join_of;
using test::wait_until;

// Waiting for the one timer first makes the deadline 30 s after the reading the test advances
// from. At 29 s the timer is still pending, and the final 1 s reaches it exactly.
TEST(Sleep, FiresOnlyOnceTheManualClockReachesItsDeadline) {
  ManualRuntime m;
  std::atomic<bool> woke{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep(30s);
    woke = true;
  };
  auto h = m.rt.spawn(body());
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(29s);
  EXPECT_EQ(m.rt.timers().pending(), 1u);
  EXPECT_FALSE(h.is_finished());
  m.clock.advance(1s);
  EXPECT_EQ(m.rt.timers().pending(), 0u);  // fired during the advance itself
  ASSERT_TRUE(m.rt.block_on(join_of(h)));
  EXPECT_TRUE(woke.load());
}

// Real steady time: the 3 ms sleep may take longer but never less, measured against steady_clock.
TEST(Sleep, RunsOnTheSystemClockToo) {
  Runtime rt(RuntimeOptions{2, 1, nullptr});
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(sleep(3ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
  // An earlier deadline registered after a later one still fires first.
  auto later = rt.spawn([]() -> asio::awaitable<void> { co_await sleep(10s); }());
  // The 10 s sleep is registered before the 2 ms one. block_on returning after the shorter,
  // later-registered sleep while the 10 s timer is still pending shows the earlier deadline fired
  // first. The long task is then aborted rather than waited for.
  ASSERT_TRUE(wait_until([&] { return rt.timers().pending() == 1; }));
  rt.block_on(sleep(2ms));
  later.abort();
}

TEST(Sleep, AZeroOrPastDeadlineIsReadyAtOnceAndAHugeOneNeverFires) {
  ManualRuntime m;
  // A zero duration and a deadline one second in the past are both ready on the first poll.
  EXPECT_TRUE(sleep(m.rt.timers(), 0s).poll_now());
  EXPECT_TRUE(sleep_until(m.rt.timers(), m.clock.now() - 1s).poll_now());
  // Nanos::max() added to the current time must not wrap round into a past deadline: the sleep
  // stays unready even after a hundred simulated years.
  auto forever = sleep(m.rt.timers(), Nanos::max());
  EXPECT_FALSE(forever.poll_now());
  m.clock.advance(24h * 365 * 100);
  EXPECT_FALSE(forever.poll_now());
  EXPECT_EQ(m.rt.timers().pending(), 0u);  // poll_now withdrew it
}

TEST(Interval, FirstTickIsImmediate) {
  ManualRuntime m;
  const auto t0 = m.clock.now();
  Interval iv(m.rt.timers(), 10s);
  // The first tick reports the start time t0 at once. The next is due one period later and reports
  // its scheduled time.
  auto first = iv.tick().poll_now();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, t0);
  EXPECT_FALSE(iv.tick().poll_now());
  m.clock.advance(10s);
  EXPECT_EQ(iv.tick().poll_now(), t0 + 10s);
}

// The clock jumps 35 s over a 10 s interval; what each mode yields from then on.
TEST(Interval, MissedTicksFollowTheChosenMode) {
  struct Case {
    MissedTick mode;
    std::vector<int> at_once;  // ticks (seconds after start) ready right after the jump
    int next;                  // the tick after those
  };
  // For a 35 s jump, Burst yields every missed deadline (10, 20, 30) and keeps 40. Delay yields
  // the missed tick at 10 and restarts a full period from the jump, 35 + 10 = 45. Skip yields 10
  // and moves to the next multiple after 35, which is 40. Every yielded value is a scheduled time,
  // never 35.
  const Case cases[] = {
      {MissedTick::Burst, {10, 20, 30}, 40},
      {MissedTick::Delay, {10}, 45},
      {MissedTick::Skip, {10}, 40},
  };
  // Each mode gets its own runtime and clock, so the cases share no timer state.
  for (const auto& c : cases) {
    ManualRuntime m;
    const auto t0 = m.clock.now();
    Interval iv(m.rt.timers(), 10s, c.mode);
    ASSERT_EQ(iv.tick().poll_now(), t0);
    m.clock.advance(35s);
    std::vector<int> got;
    while (auto t = iv.tick().poll_now()) got.push_back(static_cast<int>((*t - t0) / 1s));
    EXPECT_EQ(got, c.at_once) << static_cast<int>(c.mode);
    EXPECT_EQ(iv.next_tick(), t0 + std::chrono::seconds(c.next)) << static_cast<int>(c.mode);
    // One nanosecond before the computed next tick nothing is ready, and at it the tick fires, so
    // next_tick is an exact deadline.
    m.clock.set_now(t0 + std::chrono::seconds(c.next) - 1ns);
    EXPECT_FALSE(iv.tick().poll_now());
    m.clock.advance(1ns);
    EXPECT_EQ(iv.tick().poll_now(), t0 + std::chrono::seconds(c.next));
  }
}

TEST(Interval, ALoopTicksOncePerAdvancedPeriodAndACancelledTickIsNotConsumed) {
  ManualRuntime m;
  std::atomic<int> ticks{0};
  Notify stop;
  auto loop = [&]() -> asio::awaitable<void> {
    Interval iv(5s);
    for (;;) {
      // select finishes with whichever is ready first. Index 1 is the stop notification, which
      // ends the loop with the pending tick dropped rather than counted.
      auto r = co_await select(iv.tick(), stop.notified());
      if (r.index() == 1) co_return;
      ++ticks;
    }
  };
  auto h = m.rt.spawn(loop());
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 1; }));  // at once
  for (int i = 2; i <= 4; ++i) {
    // Waiting for the loop's next tick to be registered before each advance makes each 5 s step
    // yield exactly one tick.
    ASSERT_TRUE(m.wait_timers(1));
    m.clock.advance(5s);
    ASSERT_TRUE(wait_until([&] { return ticks.load() == i; }));
  }
  ASSERT_TRUE(m.wait_timers(1));
  stop.notify_waiters();
  ASSERT_TRUE(m.rt.block_on(join_of(h)));
  EXPECT_EQ(ticks.load(), 4);
}

TEST(Timeout, ElapsesUnderTheManualClockAndYieldsTheValueWhenReadyFirst) {
  ManualRuntime m;
  Notify never;
  // The notify is never signalled, so only the 5 s deadline can end the wait, and the task's
  // result carries Elapsed.
  auto waits = [&]() -> asio::awaitable<Result<Unit, Elapsed>> { co_return co_await timeout(never.notified(), 5s); };
  auto h = m.rt.spawn(waits());
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(5s);
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "deadline elapsed");

  Notify ready;
  ready.notify_one();  // a stored permit: ready before the deadline
  auto ok = m.rt.block_on(timeout(ready.notified(), 5s));
  EXPECT_TRUE(ok);
  // Ready and due at once: the value wins.
  ready.notify_one();
  EXPECT_TRUE(m.rt.block_on(timeout(ready.notified(), 0s)));
}

TEST(Timeout, OfAnyAwaitableAbortsItOnElapsedAndKeepsItsValueOtherwise) {
  ManualRuntime m;
  std::atomic<bool> destroyed{false};
  struct Guard {
    std::atomic<bool>* f;
    ~Guard() { f->store(true); }
  };
  // slow holds a Guard whose destructor records that the coroutine frame was torn down.
  auto slow = [&](Nanos d) -> asio::awaitable<int> {
    Guard g{&destroyed};
    co_await sleep(d);
    co_return 42;
  };
  auto outer = [&](Nanos work, Nanos limit) -> asio::awaitable<Result<int, Elapsed>> {
    co_return co_await timeout(slow(work), limit);
  };
  auto h = m.rt.spawn(outer(10s, 3s));
  // Two timers, the inner sleep and the timeout's own deadline, must both exist before the clock
  // moves.
  ASSERT_TRUE(m.wait_timers(2));
  m.clock.advance(3s);
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // After the deadline the inner coroutine has been destroyed, not left running.
  EXPECT_TRUE(destroyed.load());

  // The same pair with the work shorter than the limit: advancing 1 s ends the inner sleep and 42
  // passes through.
  auto h2 = m.rt.spawn(outer(1s, 3s));
  ASSERT_TRUE(m.wait_timers(2));
  m.clock.advance(1s);
  auto r2 = m.rt.block_on(join_of(h2));
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(**r2, 42);
}

}  // namespace
}  // namespace qel::runtime
