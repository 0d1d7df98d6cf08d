/*
 * Tests the node's periodic work on a manual runtime whose clock only moves when a test advances
 * it. This covers the hourly expiry sweep of a stamped table and its loop, and the throttled
 * status broadcast whose shared schedule keeps the last broadcast and at most one pending delayed
 * one. It also covers raising the capability generation, the announcement duration, and a change
 * watcher. The watcher debounces change signals, then announces through the node held in a
 * self-reference cell and publishes a local change through the same broadcast throttle. Tests wait
 * for timers to be armed or tasks to settle before each step, so every check sees a fixed point in
 * time.
 */
#include "src/adapter/qel/mesh/periodic.hpp"

#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::ManualRuntime;
using test::wait_until;

// One hour in microseconds, the unit of the sweep stamps.
constexpr uint64_t kHourUs = 3'600'000'000;

// Wall time since the epoch in microseconds, the same unit the entries are stamped in.
uint64_t wall_us(const ManualClock& clock) { return unix_nanos(clock.wall()) / 1000; }

// Entries with the same tag and stamp are equal, so `contains` can find them again by rebuilding
// them.
SweepTable::Entry entry(uint8_t tag, uint64_t stamp_us) {
  std::array<uint8_t, 24> head{};
  head.fill(tag);
  return SweepTable::make_entry(head, stamp_us);
}

// Lets every task reach its next wait: what it does without being woken again has been done.
void settle(ManualRuntime& m) { ASSERT_TRUE(test::settle(m.rt)); }

// The cutoff is wall time minus one hour, in microseconds, and never below 0. Any wall time up to
// exactly 1 h after the epoch gives 0. One hour and 1 µs gives 1, and 2 h gives 3'600'000'000.
TEST(ExpirySweep, CutoffIsOneHourBeforeTheWallClockAndZeroNearTheEpoch) {
  const WallTime epoch{};
  EXPECT_EQ(expiry_cutoff_micros(epoch - 1s), 0u);
  EXPECT_EQ(expiry_cutoff_micros(epoch + 30min), 0u);
  EXPECT_EQ(expiry_cutoff_micros(epoch + 1h), 0u);
  EXPECT_EQ(expiry_cutoff_micros(epoch + 1h + 1us), 1u);
  EXPECT_EQ(expiry_cutoff_micros(epoch + 2h), kHourUs);
}

// Removal is strictly before the cutoff: the entries at cutoff−1 and at 0 go, those at the cutoff
// and after stay. A cutoff of 0 removes nothing, because no unsigned stamp is below it.
TEST(ExpirySweep, RemovesOnlyEntriesStampedBeforeTheCutoff) {
  SweepTable table;
  const uint64_t cutoff = 5 * kHourUs;
  table.insert(entry(1, cutoff - 1));
  table.insert(entry(2, cutoff));
  table.insert(entry(3, cutoff + 1));
  table.insert(entry(4, 0));
  EXPECT_EQ(SweepTable::stamp_of(entry(9, 0x0102030405060708)), 0x0102030405060708u);
  EXPECT_EQ(table.remove_stamped_before(cutoff), 2u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains(entry(2, cutoff)));
  EXPECT_TRUE(table.contains(entry(3, cutoff + 1)));
  EXPECT_EQ(table.remove_stamped_before(0), 0u);
}

// The first pass runs at once and removes only entry 2, which is 1 µs more than an hour old. At
// 299 s the next pass is not due yet. At 300 s entry 3 is 1 µs past the hour and entry 1 is 1 h
// 300 s old, so both go and the table empties.
TEST(HourlyExpiryLoop, SweepsAtOnceThenEveryFiveMinutesKeepingExactlyOneHourOld) {
  ManualRuntime m;
  auto table = std::make_shared<SweepTable>();
  const uint64_t now = wall_us(m.clock);
  table->insert(entry(1, now - kHourUs));              // exactly one hour old: stays
  table->insert(entry(2, now - kHourUs - 1));          // a microsecond older: removed
  table->insert(entry(3, now - kHourUs + 300'000'000 - 1));  // too old only by the next pass
  runtime::ShutdownSignal shutdown;
  auto h = m.rt.spawn(hourly_expiry_loop(table, shutdown));

  ASSERT_TRUE(wait_until([&] { return table->size() == 2; }));  // the first pass runs at once
  EXPECT_TRUE(table->contains(entry(1, now - kHourUs)));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(299s);
  EXPECT_EQ(m.rt.timers().pending(), 1u) << "the next pass is not due";
  settle(m);
  EXPECT_EQ(table->size(), 2u);
  m.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return table->size() == 0; }));

  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  m.rt.shutdown();
}

// Below one hour of wall time the cutoff is 0, so even an entry stamped 0 stays. A wall clock
// before the epoch also gives 0, and the pass at 300 s keeps it too.
TEST(HourlyExpiryLoop, RemovesNothingWhileTheWallClockIsWithinAnHourOfTheEpoch) {
  ManualRuntime m;
  m.clock.set_wall(WallTime{} + 59min);
  auto table = std::make_shared<SweepTable>();
  table->insert(entry(1, 0));
  runtime::ShutdownSignal shutdown;
  auto h = m.rt.spawn(hourly_expiry_loop(table, shutdown));
  ASSERT_TRUE(m.wait_timers(1));  // the first pass is done, the loop waits for its next tick
  EXPECT_EQ(table->size(), 1u);
  m.clock.set_wall(WallTime{} - 10s);
  m.clock.advance(300s);
  ASSERT_TRUE(m.wait_timers(1));
  settle(m);
  EXPECT_EQ(table->size(), 1u);
  shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  m.rt.shutdown();
}

// The default wall clock is far enough past the epoch that a pass would remove an entry stamped 0.
// The entry staying shows that the loop ended without any pass.
TEST(HourlyExpiryLoop, EndsAtOnceWhenShutdownWasAlreadySignalled) {
  ManualRuntime m;
  runtime::ShutdownSignal shutdown;
  shutdown.trigger();
  auto table = std::make_shared<SweepTable>();
  table->insert(entry(1, 0));
  auto h = m.rt.spawn(hourly_expiry_loop(table, shutdown));
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  EXPECT_EQ(table->size(), 1u);
  m.rt.shutdown();
}

// Records the time and pass count of each broadcast under `mu`. The atomic count is what tests
// wait on.
struct BroadcastLog {
  std::atomic<int> count{0};
  std::mutex mu;
  std::vector<MonoTime> at;
  std::vector<uint8_t> passes;

  // The action keeps `this` and the clock by reference, which is why the log must outlive every
  // task the runtime still holds.
  RouteRecordBroadcast action(const ManualClock& clock) {
    return [this, &clock](uint8_t n) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        at.push_back(clock.now());
        passes.push_back(n);
      }
      count.fetch_add(1);
      co_return;
    };
  }
};

// With a 250 ms interval, the first request broadcasts at t0 with the immediate pass count. A
// request at 100 ms schedules one for the remaining 150 ms. A third request while that one is
// pending adds nothing. At 249 ms nothing has run; at 250 ms the delayed broadcast runs with its
// own pass count, clears `pending` and records t0+250 ms.
TEST(StatusBroadcast, ThrottlesToOnePerIntervalWithOneDelayedBroadcast) {
  BroadcastLog log;  // outlives the runtime's tasks
  ManualRuntime m;
  auto schedule = std::make_shared<BroadcastSchedule>();
  const wire::Duration interval = wire::Duration::from_millis(250);
  const MonoTime t0 = m.clock.now();

  restart_status_broadcast(schedule, interval, log.action(m.clock));
  ASSERT_TRUE(wait_until([&] { return log.count == 1; }));

  m.clock.advance(100ms);
  restart_status_broadcast(schedule, interval, log.action(m.clock));  // schedules one 150 ms later
  ASSERT_TRUE(m.wait_timers(1));
  {
    std::lock_guard lock(schedule->mu);
    EXPECT_TRUE(schedule->pending);
  }
  restart_status_broadcast(schedule, interval, log.action(m.clock));  // covered by the scheduled one
  m.clock.advance(149ms);
  settle(m);
  EXPECT_EQ(log.count, 1);
  EXPECT_EQ(m.rt.timers().pending(), 1u);
  m.clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return log.count == 2; }));
  settle(m);
  EXPECT_EQ(log.count, 2);
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.at[0], t0);
    EXPECT_EQ(log.at[1], t0 + 250ms);
    EXPECT_EQ(log.passes, (std::vector<uint8_t>{kImmediateBroadcastPasses, kDelayedBroadcastPasses}));
  }
  {
    std::lock_guard lock(schedule->mu);
    EXPECT_FALSE(schedule->pending);
    EXPECT_EQ(schedule->last_broadcast, t0 + 250ms);
  }

  // A full interval after the delayed one, a request broadcasts at once again.
  m.clock.advance(250ms);
  restart_status_broadcast(schedule, interval, log.action(m.clock));
  ASSERT_TRUE(wait_until([&] { return log.count == 3; }));
  m.rt.shutdown();
}

// The largest interval disables broadcasting for both the restart path and the local-change path.
// After an hour there is no broadcast and no timer, and the schedule still has no last broadcast
// and nothing pending.
TEST(StatusBroadcast, TheLargestIntervalSwitchesItOffForEveryCaller) {
  BroadcastLog log;  // outlives the runtime's tasks
  ManualRuntime m;
  auto schedule = std::make_shared<BroadcastSchedule>();
  restart_status_broadcast(schedule, wire::Duration::max(), log.action(m.clock));
  publish_local_change(schedule, wire::Duration::max(), log.action(m.clock), false, nullptr);
  m.clock.advance(1h);
  settle(m);
  EXPECT_EQ(log.count, 0);
  EXPECT_EQ(m.rt.timers().pending(), 0u);
  std::lock_guard lock(schedule->mu);
  EXPECT_FALSE(schedule->last_broadcast);
  EXPECT_FALSE(schedule->pending);
}

// Both calls broadcast. Only the call with sensing on raises the generation from 0 to 1, which
// bumps the version to 1. The send of max is version 2. raise_generation then leaves the value at
// max but still sends, which makes version 3.
TEST(PublishLocalChange, RaisesTheCapabilityGenerationOnlyWithSensing) {
  BroadcastLog log;  // outlives the runtime's tasks
  ManualRuntime m;
  auto schedule = std::make_shared<BroadcastSchedule>();
  auto [signal, rx] = runtime::watch::channel<uint64_t>(0);

  publish_local_change(schedule, wire::Duration::from_millis(250), log.action(m.clock), false, &signal);
  EXPECT_EQ(signal.version(), 0u);
  ASSERT_TRUE(wait_until([&] { return log.count == 1; }));

  publish_local_change(schedule, wire::Duration::from_millis(250), log.action(m.clock), true, &signal);
  EXPECT_EQ(signal.version(), 1u);
  EXPECT_EQ(signal.borrow(), 1u);
  EXPECT_TRUE(rx.has_changed());

  // The generation never wraps, but the signal still wakes its receivers.
  signal.send(std::numeric_limits<uint64_t>::max());
  raise_generation(signal);
  EXPECT_EQ(signal.borrow(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(signal.version(), 3u);
  m.rt.shutdown();
}

// Each row gives a NAT interval, a probe interval and the expected duration. For example, 150 s
// with 10 s gives 300 s, and 1 s with 20 s gives 40 s. The later rows cover a zero probe interval
// and values at the top of the range.
TEST(ChangeWatcher, AnnouncementDuration) {
  struct Case {
    wire::Duration nat, probe, want;
  };
  const Case cases[] = {
      {wire::Duration::from_millis(200), wire::Duration::from_millis(100), wire::Duration::from_secs(1)},
      {wire::Duration::from_secs(150), wire::Duration::from_secs(10), wire::Duration::from_secs(300)},
      {wire::Duration::max(), wire::Duration::from_secs(10), wire::Duration::from_secs(300)},
      {wire::Duration::from_secs(1), wire::Duration::from_secs(20), wire::Duration::from_secs(40)},
      {wire::Duration::from_millis(500), wire::Duration::zero(), wire::Duration::from_secs(1)},
      {wire::Duration(1, 1), wire::Duration::zero(), wire::Duration(2, 2)},
      {wire::Duration::from_secs(std::numeric_limits<uint64_t>::max()), wire::Duration::zero(), wire::Duration::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announcement_duration(c.nat, c.probe), c.want) << c.nat.text() << " / " << c.probe.text();
  }
}

// The node as the watcher sees it: counts announcements and publishes through the real
// status broadcast.
struct FakeNode {
  // Supplies the two operations the watcher calls on the node. Each announcement is recorded with
  // its duration, and publishing goes through the real throttled broadcast with a 250 ms interval
  // and sensing off.
  explicit FakeNode(const ManualClock& clock) : clock(clock) {}

  asio::awaitable<void> announce_capabilities(wire::Duration d) {
    {
      std::lock_guard lock(mu);
      announced_for.push_back(d);
    }
    announces.fetch_add(1);
    co_return;
  }
  void publish_local_change() {
    mesh::publish_local_change(schedule, wire::Duration::from_millis(250), log.action(clock), false, nullptr);
  }

  const ManualClock& clock;
  std::atomic<int> announces{0};
  std::mutex mu;
  std::vector<wire::Duration> announced_for;
  BroadcastLog log;
  std::shared_ptr<BroadcastSchedule> schedule = std::make_shared<BroadcastSchedule>();
};

// The tests below wait out a 100 ms debounce with these settings, and their announcements last 300
// s.
const ChangeWatcherSettings kConsoleSettings{wire::Duration::from_millis(100), wire::Duration::from_secs(150), wire::Duration::from_secs(10)};

struct WatcherFixture {
  // The node starts out of the cell. Tests call `cell->set` when the watcher should be able to
  // find it.
  WatcherFixture() : node(std::make_shared<FakeNode>(m.clock)) {}
  ~WatcherFixture() { m.rt.shutdown(); }  // before the node and the signal go

  // The watcher subscribes when it is spawned, so any change sent before that is already seen and
  // never triggers it.
  runtime::JoinHandle<void> spawn(ChangeWatcherSettings settings = kConsoleSettings) {
    return m.rt.spawn(change_watcher<FakeNode>(settings, cell, signal->subscribe(), shutdown));
  }
  // Sends a new value, since only a change to the value is a change.
  void change() { signal->send(signal->borrow() + 1); }

  ManualRuntime m;
  std::shared_ptr<FakeNode> node;
  std::shared_ptr<SelfReferenceCell<FakeNode>> cell = std::make_shared<SelfReferenceCell<FakeNode>>();
  // Held in an optional so a test can drop the only sender.
  std::optional<runtime::watch::Sender<uint64_t>> signal{runtime::watch::channel<uint64_t>(0).first};
  runtime::ShutdownSignal shutdown;
};

// The burst arms one 100 ms debounce from the first change, and the two changes at 50 ms do not
// extend it. At 100 ms there is one 300 s announcement and one broadcast. The next change at that
// moment is announced at 200 ms. Only 100 ms have passed since the broadcast, so the broadcast
// waits 150 ms more and runs at 350 ms.
TEST(ChangeWatcher, ABurstWithinOneDebounceGivesOneAnnouncementAndOneBroadcast) {
  WatcherFixture f;
  f.cell->set(f.node);
  auto h = f.spawn();
  f.change();
  f.change();
  f.change();
  ASSERT_TRUE(f.m.wait_timers(1));  // debouncing
  f.m.clock.advance(50ms);
  f.change();
  f.change();
  settle(f.m);
  EXPECT_EQ(f.node->announces, 0);
  f.m.clock.advance(50ms);
  ASSERT_TRUE(wait_until([&] { return f.node->log.count == 1; }));
  settle(f.m);
  EXPECT_EQ(f.node->announces, 1);
  EXPECT_EQ(f.node->log.count, 1);
  EXPECT_EQ(f.m.rt.timers().pending(), 0u);  // no second pass is waiting
  {
    std::lock_guard lock(f.node->mu);
    EXPECT_EQ(f.node->announced_for, std::vector<wire::Duration>{wire::Duration::from_secs(300)});
  }

  // A later change 100 ms after that broadcast: announced after its debounce, broadcast once the
  // 250 ms since the last broadcast have passed.
  f.change();
  ASSERT_TRUE(f.m.wait_timers(1));
  f.m.clock.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return f.node->announces == 2; }));
  ASSERT_TRUE(f.m.wait_timers(1));  // the delayed broadcast
  EXPECT_EQ(f.node->log.count, 1);
  f.m.clock.advance(149ms);
  settle(f.m);
  EXPECT_EQ(f.node->log.count, 1);
  f.m.clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return f.node->log.count == 2; }));

  f.shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  // Once the watcher has ended, the test holds the only reference to the node.
  EXPECT_EQ(f.node.use_count(), 1);
  f.m.rt.shutdown();
}

// The change sent before the spawn arms no timer. Only the later change starts a debounce and
// leads to an announcement.
TEST(ChangeWatcher, SeesOnlyChangesAfterItWasSpawned) {
  WatcherFixture f;
  f.cell->set(f.node);
  f.change();
  auto h = f.spawn();
  settle(f.m);
  EXPECT_EQ(f.m.rt.timers().pending(), 0u);
  f.change();
  ASSERT_TRUE(f.m.wait_timers(1));
  f.m.clock.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return f.node->announces == 1; }));
  f.shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  f.m.rt.shutdown();
}

// With the largest debounce, changes are never announced or broadcast, even an hour later. The
// watcher still runs until shutdown.
TEST(ChangeWatcher, TheLargestDebounceSwitchesItOffUntilShutdown) {
  WatcherFixture f;
  f.cell->set(f.node);
  auto settings = kConsoleSettings;
  settings.change_debounce = wire::Duration::max();
  auto h = f.spawn(settings);
  f.change();
  f.change();
  settle(f.m);
  f.m.clock.advance(1h);
  settle(f.m);
  EXPECT_EQ(f.node->announces, 0);
  EXPECT_EQ(f.node->log.count, 0);
  EXPECT_FALSE(h.is_finished());
  f.shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  f.m.rt.shutdown();
}

// While the cell is empty the watcher polls every 200 ms. The poll after `set` finds the node and
// starts the 100 ms debounce. The node's use count returns to 1 after announcing, so the watcher
// keeps no strong reference between changes. Once the node is released, the next change finds it
// gone and the watcher ends.
TEST(ChangeWatcher, WaitsForTheSelfReferenceThenEndsWhenTheNodeIsGone) {
  WatcherFixture f;
  auto h = f.spawn();
  f.change();
  ASSERT_TRUE(f.m.wait_timers(1));  // polling the empty cell
  f.m.clock.advance(200ms);
  ASSERT_TRUE(f.m.wait_timers(1));  // still empty: polls again
  EXPECT_EQ(f.node->announces, 0);
  f.cell->set(f.node);
  f.m.clock.advance(200ms);
  ASSERT_TRUE(f.m.wait_timers(1));  // debouncing
  f.m.clock.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return f.node->announces == 1; }));

  // Releasing the node ends the watcher at its next change.
  ASSERT_TRUE(wait_until([&] { return f.node.use_count() == 1 && f.node->log.count == 1; }));
  std::weak_ptr<FakeNode> weak = f.node;
  f.node.reset();
  EXPECT_TRUE(weak.expired());
  f.change();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  f.m.rt.shutdown();
}

// Dropping the only sender ends the watcher without any announcement.
TEST(ChangeWatcher, EndsWhenEverySenderIsGone) {
  WatcherFixture f;
  f.cell->set(f.node);
  auto h = f.spawn();
  settle(f.m);
  f.signal.reset();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  EXPECT_EQ(f.node->announces, 0);
  f.m.rt.shutdown();
}

// The watcher holds a second strong reference during the debounce. Shutdown at that point ends it,
// drops that reference and skips the announcement.
TEST(ChangeWatcher, ShutdownDuringTheDebounceReleasesTheNodeWithoutAnnouncing) {
  WatcherFixture f;
  f.cell->set(f.node);
  auto h = f.spawn();
  f.change();
  ASSERT_TRUE(f.m.wait_timers(1));
  EXPECT_EQ(f.node.use_count(), 2);  // held strongly while debouncing
  f.shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return h.is_finished(); }));
  EXPECT_EQ(f.node.use_count(), 1);
  EXPECT_EQ(f.node->announces, 0);
  f.m.rt.shutdown();
}

}  // namespace
}  // namespace qel::mesh
