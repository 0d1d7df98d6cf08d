/*
 * Tests the runtime's task layer: spawning and joining with values, errors and the current-runtime
 * lookup; abort and where it takes effect; join with a time limit under a manual clock; failures
 * of detached and abandoned tasks; blocking jobs on a bounded thread pool; worker count parsing;
 * idle detection; and shutdown. SetOnDestroy guards show which destructors an abort or shutdown
 * ran, and atomics polled with wait_until keep the test thread in step with the worker threads.
 */
#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::ManualRuntime;
using test::join_of;
using test::wait_until;

// Sets a flag when destroyed: shows which destructors an abort ran.
struct SetOnDestroy {
  explicit SetOnDestroy(std::atomic<bool>& f) : flag(&f) {}
  // The move clears the source's pointer, so only the last owner sets the flag. A moved-from
  // temporary that dies early, such as an argument moved into a coroutine frame, leaves it
  // untouched.
  SetOnDestroy(SetOnDestroy&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
  ~SetOnDestroy() {
    if (flag != nullptr) flag->store(true);
  }
  std::atomic<bool>* flag;
};

asio::awaitable<int> add(int a, int b) { co_return a + b; }

// The guard lives in the frame until the coroutine is destroyed. The wait is created before
// started is set, so a caller that sees started knows the wait already exists.
asio::awaitable<void> wait_forever(Notify& never, SetOnDestroy guard, std::atomic<bool>* started = nullptr) {
  (void)guard;
  auto wait = never.notified();
  if (started != nullptr) started->store(true);
  co_await std::move(wait);
}

template <typename T>
asio::awaitable<Result<WaitValue<T>, JoinError>> join_timeout_of(const JoinHandle<T>& h, Nanos limit) {
  co_return co_await h.join_timeout(limit);
}

TEST(Spawn, JoinYieldsTheTaskValueAndTheTaskSeesItsRuntime) {
  ManualRuntime m;
  auto h = m.rt.spawn(add(2, 3));
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);

  Runtime* seen = nullptr;
  auto probe = [&]() -> asio::awaitable<void> {
    // current is read inside a task, so it shows the runtime running that task.
    seen = &Runtime::current();
    co_return;
  };
  m.rt.block_on(probe());
  EXPECT_EQ(seen, &m.rt);
  EXPECT_EQ(Runtime::try_current(), &m.rt);  // the thread that built it
}

TEST(Spawn, DetachedTaskRunsToItsEnd) {
  ManualRuntime m;
  std::atomic<int> ran{0};
  auto body = [&]() -> asio::awaitable<void> {
    ran = 1;
    co_return;
  };
  m.rt.spawn_detached(body());
  // A detached task gives no handle, so the test polls the flag from its own thread.
  EXPECT_TRUE(wait_until([&] { return ran.load() == 1; }));
}

// The task is busy (not suspended) when the abort comes: it runs on to its next co_await, and
// only there does it stop, running its destructors; nothing after that await runs.
TEST(Abort, RunsDestructorsAtTheNextSuspensionPoint) {
  ManualRuntime m;
  Notify never;
  std::atomic<bool> entered{false}, release{false}, reached_await{false}, after_await{false}, destroyed{false};
  auto body = [&]() -> asio::awaitable<void> {
    SetOnDestroy guard(destroyed);
    entered = true;
    while (!release) std::this_thread::yield();
    reached_await = true;
    co_await never.notified();
    after_await = true;
  };
  auto h = m.rt.spawn(body());
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  h.abort();
  // The task holds its strand while it spins, so the abort cannot have reached it yet.
  EXPECT_FALSE(destroyed.load());
  EXPECT_FALSE(h.is_finished());
  // Only now can the task reach its co_await, where the pending abort takes effect.
  release = true;

  auto r = m.rt.block_on(join_of(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
  EXPECT_EQ(r.error().text(), "task aborted");
  EXPECT_TRUE(reached_await.load());
  EXPECT_TRUE(destroyed.load());
  // The abort stopped the task at the await, so the line after it never ran.
  EXPECT_FALSE(after_await.load());
}

TEST(Abort, ReachesASuspendedTaskAndOneThatMayNotHaveStarted) {
  ManualRuntime m;
  Notify never;
  // The first pass aborts a task already suspended in its wait; the second aborts right after
  // spawn, when the task may not have run at all.
  for (bool let_it_start : {true, false}) {
    std::atomic<bool> destroyed{false}, started{false};
    auto h = m.rt.spawn(wait_forever(never, SetOnDestroy(destroyed), &started));
    if (let_it_start) {
      ASSERT_TRUE(wait_until([&] { return started.load(); }));
    }
    h.abort();
    auto r = m.rt.block_on(join_of(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
    // Either way the guard is destroyed, so the task's state was torn down.
    EXPECT_TRUE(destroyed.load()) << let_it_start;
  }
}

TEST(JoinTimeout, ReturnsOnTimeUnderTheManualClockAndLeavesTheTaskRunning) {
  ManualRuntime m;
  Notify never;
  std::atomic<bool> destroyed{false};
  auto stuck = m.rt.spawn(wait_forever(never, SetOnDestroy(destroyed)));
  auto waiter = m.rt.spawn(join_timeout_of(stuck, 10s));
  // Waiting until the join's timer exists keeps the clock from being advanced before the timer is
  // there.
  ASSERT_TRUE(m.wait_timers(1));

  // 9s of the 10s limit: the timer is not due yet.
  m.clock.advance(9s);
  EXPECT_EQ(m.rt.timers().pending(), 1u);  // not due: nothing fired
  EXPECT_FALSE(waiter.is_finished());

  // Reaching exactly 10s makes the timer due.
  m.clock.advance(1s);
  auto r = m.rt.block_on(join_of(waiter));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The outer Result is the waiter task's join, which succeeded; the inner one carries the
  // join_timeout error.
  EXPECT_EQ(r->error().kind, JoinError::Kind::TimedOut);
  EXPECT_EQ(r->error().text(), "join timed out");

  EXPECT_FALSE(stuck.is_finished());  // a time-out does not end the task
  stuck.abort();
  EXPECT_EQ(m.rt.block_on(join_of(stuck)).error().kind, JoinError::Kind::Aborted);
  EXPECT_TRUE(destroyed.load());
}

TEST(JoinTimeout, YieldsTheValueWhenTheTaskEndsFirst) {
  ManualRuntime m;
  Notify go;
  auto body = [&]() -> asio::awaitable<int> {
    co_await go.notified();
    co_return 7;
  };
  auto task = m.rt.spawn(body());
  auto waiter = m.rt.spawn(join_timeout_of(task, 10s));
  // The clock never advances, so the timer cannot fire and the task's value must win.
  ASSERT_TRUE(m.wait_timers(1));
  go.notify_one();
  auto r = m.rt.block_on(join_of(waiter));
  ASSERT_TRUE(r && *r);
  // The value is unwrapped from the waiter's join, then from the join_timeout result, then the
  // task's 7.
  EXPECT_EQ(**r, 7);
}

asio::awaitable<int> fails_at_once() {
  throw std::runtime_error("disk on fire");
  // Never reached; it only makes the function a coroutine.
  co_return 0;
}

TEST(Spawn, AnExceptionEndsTheTaskFailedAndBlockOnRethrowsIt) {
  ManualRuntime m;
  auto h = m.rt.spawn(fails_at_once());
  auto r = m.rt.block_on(join_of(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(r.error().text(), "task failed: disk on fire");
  // block_on rethrows the task's own exception rather than wrapping it in a JoinError.
  EXPECT_THROW(m.rt.block_on(fails_at_once()), std::runtime_error);
}

TEST(SpawnDeathTest, AFailureNobodyCanJoinEndsTheProcessWithABugLine) {
  // The threadsafe style re-runs the test binary for the death check, which suits a process that
  // starts worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A detached task has no joiner, so its failure ends the process. wait_until with an
  // always-false predicate only keeps the child alive for up to 5s while that happens.
  EXPECT_DEATH(
      {
        ManualRuntime m;
        m.rt.spawn_detached(fails_at_once());
        wait_until([] { return false; }, 5s);
      },
      "BUG: a detached task failed: disk on fire");
}

// An operation behind a select branch that lost was given up on: when it then fails, the failure
// is dropped, not fatal.
TEST(Spawn, AFailureOfAnAbandonedOperationIsNotFatal) {
  ManualRuntime m;
  std::atomic<bool> entered{false}, go{false}, destroyed{false};
  auto op = [&]() -> asio::awaitable<int> {
    SetOnDestroy guard(destroyed);
    entered = true;
    while (!go) std::this_thread::yield();  // busy: the abandon cannot stop it before it throws
    throw std::runtime_error("socket gone");
    co_return 0;
  };
  test::CountingWaker w;
  // as_wait turns the coroutine into a branch operation that is driven here by hand, as select
  // would drive it.
  auto branch = as_wait(op());
  ASSERT_FALSE(branch.op()->poll(w));  // starts the operation
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  branch.op()->cancel();  // the select went another way
  go = true;
  // The throw has torn down the frame and the process survived it, unlike a detached failure.
  ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
  m.rt.shutdown();  // every task has ended once this returns
}

TEST(SpawnBlocking, RunsOffTheWorkersAndReturnsItsValue) {
  ManualRuntime m;
  auto caller = std::this_thread::get_id();
  auto h = m.rt.spawn_blocking([&] {
    // The job runs on a pool thread rather than the test thread, yet it still sees the runtime as
    // current.
    EXPECT_NE(std::this_thread::get_id(), caller);
    EXPECT_EQ(Runtime::try_current(), &m.rt);
    return std::string("appended");
  });
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "appended");
}

TEST(SpawnBlocking, NeverRunsMoreThreadsThanItsLimit) {
  ManualClock clock;
  // Eight jobs against a blocking limit of three: the latch holds the first three inside, so the
  // rest must queue.
  Runtime rt(RuntimeOptions{2, 3, &clock});
  std::atomic<int> running{0}, peak{0}, done{0};
  std::latch gate(1);
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(rt.spawn_blocking([&] {
      const int now = ++running;
      int p = peak.load();
      while (p < now && !peak.compare_exchange_weak(p, now)) {
      }
      // Every job blocks on the gate until the test opens it, which keeps its thread busy.
      gate.wait();
      --running;
      ++done;
    }));
  }
  // Three running at once with the gate closed shows the pool filled to its limit and no further.
  ASSERT_TRUE(wait_until([&] { return running.load() == 3; }));
  EXPECT_EQ(rt.blocking().threads(), 3u);
  gate.count_down();
  ASSERT_TRUE(wait_until([&] { return done.load() == 8; }));
  EXPECT_EQ(peak.load(), 3);
  // The pool has not grown past 3, even after running all eight jobs.
  EXPECT_EQ(rt.blocking().threads(), 3u);
}

TEST(Workers, CountComesFromTheEnvironmentOrTheCpus) {
  struct Case {
    const char* env;
    Result<size_t, RuntimeError> want;
  };
  // Builds the expected error, which carries the offending text.
  const auto bad = [](const char* v) { return Result<size_t, RuntimeError>(Err{RuntimeError{RuntimeError::Kind::BadWorkerCount, v}}); };
  // With a fallback of 6 CPUs, an unset or empty value gives 6 and 1 to 1024 is taken as written.
  // Anything else is rejected, including 0, 1025, signs, trailing letters and leading spaces.
  const Case cases[] = {
      {nullptr, size_t{6}}, {"", size_t{6}},  {"1", size_t{1}}, {"12", size_t{12}}, {"1024", size_t{1024}},
      {"0", bad("0")},      {"1025", bad("1025")}, {"abc", bad("abc")}, {"4x", bad("4x")}, {"-2", bad("-2")},
      {" 4", bad(" 4")},
  };
  for (const auto& c : cases) {
    auto got = worker_count(c.env, 6);
    // Names the failing input, with (unset) for a null pointer.
    ASSERT_EQ(got.ok(), c.want.ok()) << (c.env ? c.env : "(unset)");
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
  EXPECT_EQ(bad("abc").error().text(), "QEL_RUNTIME_WORKERS must be a whole number from 1 to 1024, not \"abc\"");
  EXPECT_GE(available_cpus(), 1u);

  ::setenv(kWorkersEnv, "3", 1);
  {
    ManualClock clock;
    // A worker count of 0 defers to the environment, which gives 3.
    Runtime rt(RuntimeOptions{0, 1, &clock});
    EXPECT_EQ(rt.workers(), 3u);
  }
  ::unsetenv(kWorkersEnv);
}

// Idle means every task is parked and no blocking job runs; a chain of wakes passing from task to
// task never shows as idle half-way.
TEST(Idle, OnlyOnceEveryTaskIsParkedAndNoBlockingJobRuns) {
  ManualRuntime m;
  // A fresh runtime with no tasks counts as idle.
  EXPECT_TRUE(m.rt.idle());

  std::atomic<bool> release{false};
  auto busy = m.rt.spawn([](std::atomic<bool>* release) -> asio::awaitable<void> {
    while (!release->load()) std::this_thread::yield();
    co_return;
  }(&release));
  // The spinning task never parks, so the runtime is not idle.
  EXPECT_FALSE(m.rt.idle());
  release = true;
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_TRUE(busy.is_finished());

  release = false;
  auto job = m.rt.spawn_blocking([&] {
    while (!release.load()) std::this_thread::yield();
  });
  // A running blocking job alone keeps the runtime from being idle.
  EXPECT_FALSE(m.rt.idle());
  release = true;
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_TRUE(job.is_finished());

  // A relay of tasks, each waking the next over a channel: parked until the first item comes,
  // then busy until the last one has passed.
  constexpr int kHops = 8, kItems = 200;
  std::vector<std::pair<mpsc::Sender<int>, mpsc::Receiver<int>>> links;
  // There are kHops + 1 channels: hop i reads links[i] and writes links[i + 1], and the last
  // channel is drained by the counting task.
  for (int i = 0; i <= kHops; ++i) links.push_back(mpsc::channel<int>(4));
  std::atomic<int> arrived{0};
  for (int i = 0; i < kHops; ++i) {
    m.rt.spawn_detached([](mpsc::Receiver<int>& in, mpsc::Sender<int> out) -> asio::awaitable<void> {
      while (auto v = co_await in.recv()) {
        // A failed send means the next hop's receiver is gone, so this hop stops.
        if (!co_await out.send(*v)) co_return;
      }
    }(links[i].second, links[i + 1].first));
  }
  m.rt.spawn_detached([](mpsc::Receiver<int>& in, std::atomic<int>* arrived) -> asio::awaitable<void> {
    while (co_await in.recv()) arrived->fetch_add(1);
  }(links[kHops].second, &arrived));
  // Every hop parks on an empty receive, so the runtime settles with nothing arrived.
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(arrived.load(), 0);
  auto feed = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) (void)co_await links[0].first.send(i);
  };
  m.rt.spawn_detached(feed());
  ASSERT_TRUE(test::settle(m.rt));
  // Settling only after all 200 items arrived shows that idle was not reported half-way through
  // the relay.
  EXPECT_EQ(arrived.load(), kItems);
  // The hop tasks hold references to receivers in links, which is destroyed before m, so the tasks
  // are ended here first.
  m.rt.shutdown();
}

TEST(Shutdown, AbortsRunningTasksAndRefusesNewOnes) {
  ManualClock clock;
  Notify never;
  std::atomic<bool> destroyed{false};
  // Declared outside the runtime's scope to show the handle can still be queried after the runtime
  // is destroyed.
  JoinHandle<void> h;
  {
    Runtime rt(RuntimeOptions{2, 1, &clock});
    h = rt.spawn(wait_forever(never, SetOnDestroy(destroyed)));
    // shutdown aborts the waiting task and has run its destructors by the time it returns.
    rt.shutdown();
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(h.is_finished());

    std::atomic<bool> late_destroyed{false};
    // A spawn after shutdown is refused: the handle is finished at once and the guard has already
    // been destroyed.
    auto late = rt.spawn(wait_forever(never, SetOnDestroy(late_destroyed)));
    EXPECT_TRUE(late.is_finished());
    EXPECT_TRUE(late_destroyed.load());
  }
  EXPECT_TRUE(h.is_finished());
}

}  // namespace
}  // namespace qel::runtime
