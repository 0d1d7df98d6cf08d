// Aborts and shutdowns that must stay bounded: tasks whose waits are always ready, and tasks
// waiting in `timeout` when the runtime goes away.

#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::ManualRuntime;
using test::join_of;
using test::wait_until;

// A channel that never runs dry: filled far beyond what a test lets its consumer take, and topped
// up by producer tasks, so the consumer's receive is always ready and it never has to suspend.
struct BusyChannel {
  static constexpr size_t kCapacity = size_t{1} << 16;

  BusyChannel() {
    for (size_t i = 0; i < kCapacity; ++i) {
      if (!tx.try_send(0)) ADD_FAILURE() << "prefill refused";
    }
  }

  void spawn_producers(Runtime& rt, int n) {
    for (int i = 0; i < n; ++i) {
      rt.spawn_detached([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
        for (;;) {
          if (!co_await tx.send(1)) co_return;
        }
      }(tx));
    }
  }

  // Takes items until the channel ends or `release` is set. Notes when it finds the channel empty:
  // then its receive might have suspended, which would let an abort in by the slow path.
  asio::awaitable<void> consume() {
    while (!release.load()) {
      if (rx.len() == 0) ran_dry = true;
      auto item = co_await rx.recv();
      if (!item) co_return;
      taken.fetch_add(1);
    }
  }

  bool consumer_busy() const {
    return wait_until([&] { return taken.load() >= 1000; });
  }

  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> chan = mpsc::channel<int>(kCapacity);
  mpsc::Sender<int>& tx = chan.first;
  mpsc::Receiver<int>& rx = chan.second;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> ran_dry{false};
  // Lets a consumer that an abort did not reach stop by itself, so that a failing test still ends.
  std::atomic<bool> release{false};
};

TEST(AbortUnderLoad, LandsAtTheNextWaitOfATaskWhoseWaitsAreAlwaysReady) {
  BusyChannel ch;
  ManualRuntime m;
  ch.spawn_producers(m.rt, 2);
  auto consumer = m.rt.spawn(ch.consume());
  ASSERT_TRUE(ch.consumer_busy());

  consumer.abort();
  const uint64_t at_abort = ch.taken.load();
  const bool ended = wait_until([&] { return consumer.is_finished(); });
  ch.release = true;
  ASSERT_TRUE(ended) << "the abort never reached the consumer";
  // At most the receive that was under way and one taken but not yet counted.
  EXPECT_LE(ch.taken.load() - at_abort, 2u);
  auto r = m.rt.block_on(join_of(consumer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
  EXPECT_FALSE(ch.ran_dry.load()) << "the consumer ran out of items: the abort may have come in while it waited";
}

TEST(AbortUnderLoad, ShutdownReturnsWhileProducersKeepTheChannelFull) {
  BusyChannel ch;  // outlives the runtime
  ManualClock clock;
  auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 1, &clock});
  ch.spawn_producers(*rt, 3);
  auto consumer = rt->spawn(ch.consume());
  ASSERT_TRUE(ch.consumer_busy());

  std::atomic<bool> returned{false};
  std::thread closer([&] {
    rt->shutdown();
    returned = true;
  });
  const bool bounded = wait_until([&] { return returned.load(); });
  ch.release = true;
  closer.join();
  EXPECT_TRUE(bounded) << "shutdown waited on a consumer that never suspends";
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_FALSE(ch.ran_dry.load()) << "the consumer ran out of items: the abort may have come in while it waited";
}

TEST(AbortUnderLoad, ATimeoutOfABusyOperationEndsWhenItsTimeIsUp) {
  BusyChannel ch;
  ManualRuntime m;
  ch.spawn_producers(m.rt, 2);
  auto limited = m.rt.spawn(timeout(ch.consume(), 100ms));
  ASSERT_TRUE(ch.consumer_busy());
  ASSERT_TRUE(m.wait_timers(1));

  m.clock.advance(100ms);
  const bool ended = wait_until([&] { return limited.is_finished(); });
  ch.release = true;
  ASSERT_TRUE(ended) << "the time-out could not stop the operation";
  auto r = m.rt.block_on(join_of(limited));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), Elapsed{});
  EXPECT_FALSE(ch.ran_dry.load()) << "the consumer ran out of items: the abort may have come in while it waited";
}

// One worker, held by a consumer that never has to suspend: the other tasks still get their turn.
TEST(AbortUnderLoad, ATaskWhoseWaitsAreAlwaysReadyLetsTheOthersOnItsWorkerRun) {
  BusyChannel ch;
  ManualClock clock;
  Runtime rt(RuntimeOptions{1, 1, &clock});
  auto consumer = rt.spawn(ch.consume());
  ASSERT_TRUE(ch.consumer_busy());
  std::atomic<bool> ran{false};
  rt.spawn_detached([](std::atomic<bool>* ran) -> asio::awaitable<void> {
    ran->store(true);
    co_return;
  }(&ran));
  const bool other_ran = wait_until([&] { return ran.load(); });
  consumer.abort();
  ch.release = true;
  EXPECT_TRUE(other_ran) << "the busy task kept the only worker to itself";
  EXPECT_FALSE(ch.ran_dry.load()) << "the others ran only once the busy task ran out of items";
}

// How a task waiting in `timeout` came out of it at shutdown.
struct TimeoutOutcomes {
  std::atomic<int> waiting{0};
  std::atomic<int> aborted{0};
  std::atomic<int> returned{0};
  std::atomic<int> other{0};
};

asio::awaitable<void> parked_forever(Notify& never) { co_await never.notified(); }

// Waits in `timeout` on an operation that never ends; with `hold`, first stays busy (never
// suspending) until `hold` clears, so that it starts the operation while the runtime is closing,
// which refuses to run it (it starts out aborted).
asio::awaitable<void> wait_in_timeout(Notify& never, TimeoutOutcomes& out, const std::atomic<bool>* hold) {
  try {
    out.waiting.fetch_add(1);
    if (hold != nullptr) {
      while (hold->load()) std::this_thread::yield();
    }
    (void)co_await timeout(parked_forever(never), 1h);
    out.returned.fetch_add(1);
  } catch (const asio::system_error& e) {
    (e.code() == asio::error::operation_aborted ? out.aborted : out.other).fetch_add(1);
    throw;
  }
}

// The runtime's shutdown aborts the operations and the tasks waiting on them in no particular
// order, and a task that was busy when it began starts operations that are aborted from the
// outset; either way an aborted operation must end its waiter's `timeout` as aborted. The tasks
// are detached: one that ended Failed would end the process.
TEST(ShutdownWithTimeouts, EveryTaskWaitingInTimeoutEndsAborted) {
  constexpr int kRounds = 20;
  constexpr int kWaiting = 64;
  constexpr int kBusy = 2;  // fewer than the workers, which they hold while busy
  for (int round = 0; round < kRounds; ++round) {
    ManualClock clock;
    Notify never;
    TimeoutOutcomes out;
    std::atomic<bool> hold{true};
    {
      Runtime rt(RuntimeOptions{4, 1, &clock});
      for (int i = 0; i < kBusy; ++i) rt.spawn_detached(wait_in_timeout(never, out, &hold));
      for (int i = 0; i < kWaiting; ++i) rt.spawn_detached(wait_in_timeout(never, out, nullptr));
      ASSERT_TRUE(wait_until([&] {
        return out.waiting.load() == kBusy + kWaiting && rt.timers().pending() == kWaiting;
      }));
      // Whatever this round's assertions do, the busy tasks are let go and the closer is joined.
      struct Closer {
        std::atomic<bool>& hold;
        std::thread thread;
        ~Closer() {
          hold = false;
          thread.join();
        }
      } closer{hold, std::thread([&] { rt.shutdown(); })};
      // Once the runtime refuses new tasks (they end at once), let the busy ones go on.
      ASSERT_TRUE(wait_until([&] { return rt.spawn(parked_forever(never)).is_finished(); }));
    }
    EXPECT_EQ(out.aborted.load(), kBusy + kWaiting) << "round " << round;
    EXPECT_EQ(out.returned.load(), 0) << "round " << round;
    EXPECT_EQ(out.other.load(), 0) << "round " << round;
  }
}

// A task spawned from another thread just as the shutdown begins: the shutdown's abort can reach
// it while the spawn is still setting it up. The spawn still hands back a task, which ends aborted,
// and the shutdown returns.
TEST(ShutdownWhileSpawning, ATaskSpawnedAsTheShutdownBeginsEndsAbortedAndTheShutdownReturns) {
  constexpr int kRounds = 50;
  constexpr int kSpawners = 2;
  for (int round = 0; round < kRounds; ++round) {
    // Heap-held, so that a shutdown that never returns can be left behind without freeing what its
    // tasks still use.
    auto clock = std::make_unique<ManualClock>();
    auto never = std::make_unique<Notify>();
    auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 1, clock.get()});
    std::atomic<bool> go{false};
    std::atomic<int> spawns_thrown{0};
    std::vector<JoinHandle<void>> spawned[kSpawners];
    // Each spawns until the runtime refuses (the task it hands back has ended already).
    std::vector<std::thread> spawners;
    for (auto& mine : spawned) {
      spawners.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          try {
            mine.push_back(rt->spawn(parked_forever(*never)));
          } catch (...) {
            spawns_thrown.fetch_add(1);
            return;
          }
          if (mine.back().is_finished()) return;
        }
      });
    }
    std::atomic<bool> returned{false};
    std::thread closer([&] {
      go = true;
      rt->shutdown();
      returned = true;
    });
    const bool bounded = wait_until([&] { return returned.load(); });
    for (auto& t : spawners) t.join();
    if (!bounded) {
      closer.detach();
      (void)rt.release();
      (void)never.release();
      (void)clock.release();
      FAIL() << "round " << round << ": the shutdown waits for a task that never ends (" << spawns_thrown.load()
             << " spawns threw)";
    }
    closer.join();
    EXPECT_EQ(spawns_thrown.load(), 0) << "round " << round;
    for (const auto& mine : spawned) {
      for (const auto& h : mine) {
        EXPECT_TRUE(h.is_finished()) << "round " << round;
        EXPECT_EQ(h.failure(), nullptr) << "round " << round << ": a task ended Failed, not Aborted";
      }
    }
  }
}

}  // namespace
}  // namespace qel::runtime
