// The refresh schedule of audience registrations and its sweeper: `maintain` in its three modes,
// generations and the entry limit; deferred member removals and their compaction; the sweeper's
// batches, yields, reconciles and end. Time is the node's manual clock; the sweeper runs on a
// runtime of that clock where a test needs it.
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"

#include "src/adapter/qel/mesh/sensing/audience_reconcile.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::SensingReceiver;
using sensing::OrgAudienceEntry;
using sensing::PendingRemoval;
using sensing::RegistrationKey;
using wire::Duration;

constexpr Duration secs(uint64_t n) { return Duration::from_secs(n); }

// A key at a given node; org picks the first key's byte, so key_at(1) and key_at(2) are separate
// schedule entries.
RegistrationKey key_at(uint64_t node, uint8_t org = 1) { return RegistrationKey::at_node(node, sensing::Key32{org}, sensing::Key32{2}); }

class AudienceSchedule : public ::testing::Test {
 protected:
  sensing::OrgAudienceState& state() { return *node.tables->sensing.org_audiences; }
  sensing::OrgAudienceStats& stats() { return state().stats; }
  sensing::RegistrationTable& registrations() { return *node.tables->sensing.registrations; }
  MonoTime now() const { return node.clock.now(); }

  std::optional<OrgAudienceEntry> entry(const RegistrationKey& k) {
    std::lock_guard lock(state().mu);
    const auto it = state().refresh_entries.find(k);
    if (it == state().refresh_entries.end()) return std::nullopt;
    return it->second;
  }
  // Every entry has its row and there is no other row.
  bool rows_match() {
    std::lock_guard lock(state().mu);
    if (state().refresh_entries.size() != state().refresh_deadlines.size()) return false;
    for (const auto& [k, e] : state().refresh_entries) {
      const auto row = state().refresh_deadlines.find({e.next_refresh, e.seq});
      if (row == state().refresh_deadlines.end() || !(row->second == k)) return false;
    }
    return true;
  }
  // Copies the pending list under the mutex, because the sweeper may drain it at any time.
  std::vector<PendingRemoval> pending() {
    std::lock_guard lock(state().mu);
    return state().pending;
  }
  std::optional<MonoTime> pending_deadline() {
    std::lock_guard lock(state().mu);
    return state().pending_deadline;
  }
  // Writes both limits straight into the state under its mutex, so a test can reach them with a
  // few keys.
  void with_limits(uint64_t pending_limit, uint64_t entry_limit) {
    std::lock_guard lock(state().mu);
    state().pending_limit = pending_limit;
    state().entry_limit = entry_limit;
  }
  // A registration of `members` (member i at `interval`), generation 7; kind 0 unless `addressed`.
  RegistrationKey registration(size_t members, Duration interval = secs(1), bool addressed = false) {
    // Every unaddressed registration shares the key {3}/{4}, while an addressed one uses the
    // producer's node; its members are numbered 1 to `members`.
    const RegistrationKey k = addressed ? key_at(node.producer.id()) : RegistrationKey::unaddressed({3}, {4});
    const auto interest = std::make_shared<const sensing::SensingInterest>(node.producer.interest());
    for (size_t m = 1; m <= members; ++m) registrations().add_member(k, interest, m, interval, 7, false);
    return k;
  }
  PendingRemoval removal_of(const RegistrationKey& k, uint64_t member, uint64_t generation = 7) {
    // Sequence 99 is fixed, so a test can check that a queued removal is carried unchanged.
    return PendingRemoval{k, member, generation, 99};
  }

  SensingReceiver node;
};

// ---- maintain ----

TEST_F(AudienceSchedule, EachModeSchedulesItsRefresh) {
  struct Case {
    const char* what;
    uint8_t mode;
    Duration interval;
    std::optional<Nanos> lease_from_now;
    Nanos next;                        // from now
    std::optional<Nanos> lease_after;  // from now
  };
  // After failure the refresh is half the lease left: 3 s gives 1.5 s, 1.5 ms gives 750 µs, raised
  // to the 1 ms floor; with the lease past or absent, it is half the 10 s interval, 5 s.
  const Case cases[] = {
      {"after success: one interval, a fresh lease", kRefreshAfterSuccess, secs(10), std::nullopt, 10s, 30s},
      {"now", kRefreshNow, secs(10), 3s, 0s, std::nullopt},
      {"after failure, 3 s of lease left", kRefreshAfterFailure, secs(10), 3s, 1500ms, 3s},
      {"after failure, 1.5 ms left: the floor", kRefreshAfterFailure, secs(10), 1500us, 1ms, 1500us},
      {"after failure, the lease past", kRefreshAfterFailure, secs(10), -1s, 5s, -1s},
      {"after failure, no lease", kRefreshAfterFailure, secs(10), std::nullopt, 5s, std::nullopt},
  };
  uint64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own key, so no case's entry meets another's generation rules.
    const RegistrationKey k = key_at(n++);
    std::optional<MonoTime> lease;
    if (c.lease_from_now) lease = now() + *c.lease_from_now;
    maintain(node.ctx, k, 1, c.interval, c.mode, lease);
    const auto e = entry(k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->next_refresh, now() + c.next);
    EXPECT_EQ(e->lease_expiry, c.lease_after ? std::optional(now() + *c.lease_after) : std::nullopt);
    EXPECT_EQ(e->interval, c.interval);
    EXPECT_EQ(e->generation, 1u);
  }
  // Only the kRefreshNow case counts as immediate.
  EXPECT_EQ(stats().schedule_immediate.load(), 1u);
  EXPECT_TRUE(rows_match());
  // retry_delay(interval, left): 1 ns left halves to under 1 ms and is floored to 1 ms; zero left
  // is treated like no lease, so it is half of 3 s, 1.5 s.
  EXPECT_EQ(retry_delay(Duration(3, 0), Duration(0, 1)), Duration::from_millis(1));
  EXPECT_EQ(retry_delay(Duration(3, 0), Duration::zero()), Duration(1, 500'000'000)) << "no time left counts as none";
}

TEST_F(AudienceSchedule, TheEarlierRefreshWinsForOneGenerationAndAnOlderOneIsStale) {
  const RegistrationKey k = key_at(1);
  maintain(node.ctx, k, 5, secs(10), kRefreshAfterSuccess, std::nullopt);
  const OrgAudienceEntry first = *entry(k);

  // For the same generation a later refresh (20 s) is ignored: seq and time stay unchanged.
  maintain(node.ctx, k, 5, secs(20), kRefreshAfterSuccess, std::nullopt);
  EXPECT_EQ(entry(k)->seq, first.seq) << "a later refresh changes nothing";
  EXPECT_EQ(entry(k)->next_refresh, first.next_refresh);
  // Already scheduled for generation 5, so the immediate request neither moves the entry nor
  // counts as immediate.
  maintain(node.ctx, k, 5, secs(10), kRefreshNow, std::nullopt);
  EXPECT_EQ(entry(k)->seq, first.seq) << "already scheduled for this generation";
  EXPECT_EQ(stats().schedule_immediate.load(), 0u);

  // With no lease, after failure comes to half of 10 s, 5 s, which is earlier than 10 s, so the
  // entry moves to a new row with a higher seq.
  maintain(node.ctx, k, 5, secs(10), kRefreshAfterFailure, std::nullopt);
  EXPECT_EQ(entry(k)->next_refresh, now() + 5s) << "an earlier one moves the entry";
  EXPECT_GT(entry(k)->seq, first.seq);
  EXPECT_TRUE(rows_match());

  // An older generation is counted stale and leaves the generation and the 5 s time as they were.
  maintain(node.ctx, k, 4, secs(1), kRefreshNow, std::nullopt);
  EXPECT_EQ(stats().schedule_stale.load(), 1u);
  EXPECT_EQ(entry(k)->generation, 5u);
  EXPECT_EQ(entry(k)->next_refresh, now() + 5s);

  // A newer generation replaces the entry even when its time (20 s) is later than the one already
  // held.
  maintain(node.ctx, k, 6, secs(20), kRefreshAfterSuccess, std::nullopt);
  EXPECT_EQ(entry(k)->generation, 6u) << "a newer generation replaces the entry, even later";
  EXPECT_EQ(entry(k)->next_refresh, now() + 20s);
  EXPECT_TRUE(rows_match());
}

TEST_F(AudienceSchedule, AFullScheduleRefusesNewKeysAndStillReschedulesItsOwn) {
  // Entry limit 2: a third key is refused, but the two keys already held can still be rescheduled.
  with_limits(8, 2);
  maintain(node.ctx, key_at(1), 1, secs(10), kRefreshAfterSuccess, std::nullopt);
  maintain(node.ctx, key_at(2), 1, secs(10), kRefreshAfterSuccess, std::nullopt);
  maintain(node.ctx, key_at(3), 1, secs(10), kRefreshAfterSuccess, std::nullopt);
  EXPECT_FALSE(entry(key_at(3)));
  EXPECT_EQ(stats().entries_refused_full.load(), 1u);
  maintain(node.ctx, key_at(2), 1, secs(10), kRefreshNow, std::nullopt);
  // A new generation of a key already held is not a new entry, so the full schedule lets it move
  // to now.
  maintain(node.ctx, key_at(2), 2, secs(10), kRefreshNow, std::nullopt);
  EXPECT_EQ(entry(key_at(2))->next_refresh, now());
  EXPECT_EQ(entry(key_at(2))->generation, 2u);
  EXPECT_TRUE(rows_match());
}

// ---- deferred member removals ----

TEST_F(AudienceSchedule, RemovalsQueueUnderOneDeadlineHalfTheLongestIntervalAfterTheFirst) {
  // Four members, so the three removals below never empty the registration.
  const RegistrationKey k = registration(4);
  const MonoTime first = now();
  for (uint64_t m = 1; m <= 3; ++m) {
    EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(k, m), false), kRemovalQueued);
    node.clock.advance(1s);
  }
  EXPECT_EQ(pending().size(), 3u);
  // The first removal fixes the deadline at first + 15 s; the later ones, 1 s and 2 s after it,
  // leave it where it is.
  EXPECT_EQ(pending_deadline(), first + 15s);
  EXPECT_EQ(pending()[2], removal_of(k, 3)) << "in arrival order, carried unchanged";

  // A member not in the registration, or a key with no registration at all, is refused as stale
  // and not queued.
  EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(k, 9), false), kRemovalStale) << "not a member";
  EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(key_at(5), 1), false), kRemovalStale) << "no registration";
  (void)state().close();
  // After close, enqueue is refused and maintain schedules nothing; the three removals already
  // queued stay where they are.
  EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(k, 4), false), kRemovalRefusedClosed);
  maintain(node.ctx, key_at(1), 1, secs(10), kRefreshNow, std::nullopt);
  EXPECT_FALSE(entry(key_at(1))) << "nothing is scheduled once closed";
  EXPECT_EQ(pending().size(), 3u);
}

TEST_F(AudienceSchedule, AFullListIsCompactedOfRemovalsWhoseRegistrationMovedOn) {
  // Pending limit 2: a third enqueue finds the list full and compacts it first.
  with_limits(2, 8);
  const RegistrationKey gone = registration(3);
  const RegistrationKey kept = registration(3, secs(1), true);
  ASSERT_EQ(enqueue_member_removal(node.ctx, removal_of(gone, 1), false), kRemovalQueued);
  // Queued at generation 6 against a registration at 7, so it is already stale when compaction
  // looks at it.
  ASSERT_EQ(enqueue_member_removal(node.ctx, removal_of(kept, 1, 6), false), kRemovalQueued);
  registrations().remove(gone);

  // The full list drops the removal whose registration is gone and the one at the other
  // generation, then queues the new one.
  EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(kept, 2), false), kRemovalQueued);
  EXPECT_EQ(stats().removals_stale.load(), 2u) << "the registration gone, and another generation";
  EXPECT_EQ(pending(), (std::vector{removal_of(kept, 2)}));
  EXPECT_EQ(stats().pending_over_limit.load(), 0u);

  // With compaction turned off the list reaches two, then goes to three, past the limit of two,
  // which is counted once.
  ASSERT_EQ(enqueue_member_removal(node.ctx, removal_of(kept, 3), true), kRemovalQueued);
  EXPECT_EQ(enqueue_member_removal(node.ctx, removal_of(kept, 1), true), kRemovalQueued) << "no compaction asked";
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(stats().pending_over_limit.load(), 1u);
}

// ---- the sweeper ----

class AudienceSweeper : public AudienceSchedule {
 protected:
  // The runtime is shut down before any member is destroyed, so no sweeper task outlives the node
  // it works on.
  ~AudienceSweeper() override { rt.shutdown(); }

  std::optional<runtime::JoinHandle<void>>& task() {
    // Returns a reference to the handle slot in the sweeper guard; it is read later without the
    // guard's lock.
    return *state().sweeper->with([](std::optional<runtime::JoinHandle<void>>& t) { return &t; });
  }
  bool settled() { return test::settle(rt); }

  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2, .clock = &node.clock}};
};

TEST_F(AudienceSweeper, ProcessesAllRemovalsAsOneBatchAtTheirDeadline) {
  const RegistrationKey k = registration(4);
  for (uint64_t m = 1; m <= 3; ++m) {
    ASSERT_EQ(enqueue_member_removal(node.ctx, removal_of(k, m), false), kRemovalQueued);
    node.clock.advance(1s);
  }
  // Queuing a removal starts the sweeper when none is running.
  ASSERT_TRUE(task()) << "the first queued removal starts the sweeper";
  // The loop left the clock at first + 3 s, so this lands 1 ns before the 15 s deadline, and
  // nothing may run yet.
  node.clock.advance(12s - 1ns);
  ASSERT_TRUE(settled());
  EXPECT_EQ(stats().batch_items.load(), 0u);
  node.clock.advance(1ns);
  ASSERT_TRUE(test::wait_until([&] { return stats().batch_items.load() == 3; }));
  EXPECT_EQ(stats().batch_removals_applied.load(), 3u);
  EXPECT_EQ(stats().member_removals_applied.load(), 3u);
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(pending_deadline());
  const auto left = registrations().lookup(k);
  ASSERT_TRUE(left);
  // Four members minus three removals leaves one.
  EXPECT_EQ(left->members, 1u);
}

// The hook receives zero-based indexes, so yields at 32, 64 and 96 come before the 33rd, 65th and
// 97th items.
TEST_F(AudienceSweeper, ABatchOfAHundredYieldsBeforeThe33rd65thAnd97th) {
  std::mutex mu;
  std::vector<size_t> yields;
  start_org_audience_sweeper(node.ctx, [&](size_t index) {
    std::lock_guard lock(mu);
    yields.push_back(index);
  });
  // 101 members, so the hundred removals never empty the registration.
  const RegistrationKey k = registration(101);
  for (uint64_t m = 1; m <= 100; ++m) ASSERT_EQ(enqueue_member_removal(node.ctx, removal_of(k, m), false), kRemovalQueued);
  // The 15 s step reaches the deadline that the first removal set.
  node.clock.advance(15s);
  ASSERT_TRUE(test::wait_until([&] { return stats().batch_items.load() == 100; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(yields, (std::vector<size_t>{32, 64, 96}));
}

TEST_F(AudienceSweeper, ReschedulesFromTheReconcileOutcomeAndStopsForAGoneRegistration) {
  // Organisation-scoped with no authority installed: unavailable, retried within half the interval.
  const RegistrationKey scoped = key_at(node.producer.id());
  const auto interest = std::make_shared<const sensing::SensingInterest>(node.producer.interest());
  const uint64_t g = add_audience_member(node.ctx, scoped, interest, 1, secs(10), true);
  ASSERT_TRUE(test::wait_until([&] { return stats().reconcile_unavailable.load() == 1; }));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(entry(scoped));
  // Unavailable reschedules as a failure with no lease: half the 10 s interval, 5 s, at the same
  // generation.
  EXPECT_EQ(entry(scoped)->next_refresh, now() + 5s);
  EXPECT_EQ(entry(scoped)->generation, g);

  // The registration removed: the next reconcile finds nothing and the key is no longer scheduled.
  registrations().remove(scoped);
  // Reaches the 5 s refresh, which now finds no registration and unschedules the key.
  node.clock.advance(5s);
  ASSERT_TRUE(test::wait_until([&] { return stats().reconcile_missing.load() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(entry(scoped));
  EXPECT_TRUE(rows_match());
}

TEST_F(AudienceSweeper, ClosingTheStateEndsTheSweeperAtItsNextWake) {
  maintain(node.ctx, key_at(1), 1, secs(10), kRefreshAfterSuccess, std::nullopt);
  ASSERT_TRUE(task());
  ASSERT_TRUE(settled());
  // Asleep until the refresh due in 10 s.
  EXPECT_FALSE(task()->is_finished()) << "asleep until the refresh";
  (void)state().close();
  // Closing alone does not end the sleep before the refresh falls due; the notify wakes the
  // sweeper so that it sees the state closed.
  node.ctx.audience_notifier->notify_waiters();  // as node shutdown wakes it
  ASSERT_TRUE(test::wait_until([&] { return task()->is_finished(); }));
  // On a closed state nothing is scheduled, and the finished sweeper is not started again.
  maintain(node.ctx, key_at(2), 1, secs(10), kRefreshNow, std::nullopt);
  EXPECT_FALSE(entry(key_at(2)));
  EXPECT_TRUE(task()->is_finished()) << "never restarted";
}

TEST_F(AudienceSweeper, EndsOnceTheNodeIsGone) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak = held;
  // hold_node returns null once held is reset, which stands for the node being gone.
  node.ctx.hold_node = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
  maintain(node.ctx, key_at(1), 1, secs(10), kRefreshAfterSuccess, std::nullopt);
  ASSERT_TRUE(settled());
  ASSERT_FALSE(task()->is_finished());
  held.reset();
  // The due refresh wakes the sweeper, which cannot hold the node, so it ends without reconciling
  // the key.
  node.clock.advance(10s);
  ASSERT_TRUE(test::wait_until([&] { return task()->is_finished(); }));
  EXPECT_EQ(stats().reconcile_missing.load() + stats().reconcile_ok.load(), 0u) << "the due key was not reconciled";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
