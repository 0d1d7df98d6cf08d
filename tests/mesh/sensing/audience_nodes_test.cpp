// Audience registrations at work: between two nodes on loopback, the sweeper's periodic reconcile
// keeps the serving node's lease alive past the node's longest interval; on one node, registering,
// removing members, reconciling and refreshing from several threads at once (the race detector's
// target) leave a consistent schedule.
#include "src/adapter/qel/mesh/sensing/audience_reconcile.hpp"
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"

#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::PendingRemoval;
using sensing::RegistrationKey;
using sensing::SensingSubscriber;
using wire::Duration;

TEST(AudienceBetweenNodes, ThePeriodicReconcileKeepsTheServingNodesLeaseAlive) {
  // Node indexes into the kit: C registers the audience member and S serves the stream that C asks
  // for.
  constexpr size_t C = 0;
  constexpr size_t S = 1;
  const sensing::Key32 root{0x52};
  // Both nodes share one owner root, so the interest that C registers under that root is one that
  // S accepts as the same owner's.
  test::MeshKit kit(2, test::MeshKitOptions{.configure = [&](size_t i, MeshNodeConfig& c) {
    c.sensing_owner_root = root;
    c.sensing_enabled = true;
    // The sessions stay up across the clock's 10 s steps with nothing else to say.
    c.heartbeat_interval = Duration::from_secs(600);
    // The clock moves about 50 s in all, so an hour of liveness keeps either side from timing the
    // other out partway through the test.
    c.liveness_interval = Duration::from_secs(3600);
    if (i == S) {
      c.sensing_delivery_limit = 5;  // an epoch: S serves streams
      c.sensing_delivery_interval = Duration::from_millis(50);
    }
  }});
  kit.connect(C, S);
  // The bindings run both ways and are made before start_all, so each node already knows the
  // other's entity when the first reconcile runs.
  kit.node(S).tables()->identity.bindings->bind_first(kit.id(C), kit.node(C).entity_id());
  kit.node(C).tables()->identity.bindings->bind_first(kit.id(S), kit.node(S).entity_id());
  kit.start_all();

  const auto interest = std::make_shared<const sensing::SensingInterest>(sensing::SensingInterest{
      .name = "temp", .target = sensing::SensingTarget::for_node(kit.id(S)), .owner_root = root});
  // The stream key as S's subscriber table indexes it: the interest's name, its interest key and
  // the serving node.
  const sensing::SensingKey stream{"temp", sensing::sensing_interest_key(*interest), kit.id(S)};
  // Reads when C's lease at S runs out; it gives nullopt until S holds a subscriber entry for C on
  // the stream.
  const auto lease_at_s = [&]() -> std::optional<MonoTime> {
    const auto sub = kit.node(S).tables()->sensing.table->subscriber_entry(stream, SensingSubscriber::peer(kit.id(C)));
    if (!sub) return std::nullopt;
    return sub->expires;
  };
  const sensing::OrgAudienceStats& stats = kit.node(C).tables()->sensing.org_audiences->stats;
  // The lease that S grants is expected to run exactly this long past the moment of the reconcile
  // that asked for it.
  const Duration longest = kit.node(C).tables()->config.sensing_interval_cap;

  const MonoTime start = kit.clock().now();
  // The member is added with a 10 s interval, and the clock has not moved since start, so the
  // first lease must end at start + longest.
  const RegistrationKey key = RegistrationKey::at_node(kit.id(S), sensing::Key32{0x77}, sensing::Key32{1});
  (void)kit.node(C).add_audience_member(key, interest, 1, Duration::from_secs(10), false);
  ASSERT_TRUE(test::wait_until([&] { return lease_at_s() == start + longest.to_nanos(); }))
      << "the first reconcile asked S for the node's longest interval";

  // Each refresh, 10 s apart, renews the lease at S: well past the first lease it still runs.
  for (uint64_t round = 1; round <= 5; ++round) {
    // Waiting for the round-th successful reconcile before stepping the clock means each step
    // makes exactly one refresh fall due.
    ASSERT_TRUE(test::wait_until([&] { return stats.reconcile_ok.load() == round; }));
    kit.clock().advance(10s);
    // After round 3, for example, the clock stands at start + 30 s, so the renewed lease must end
    // at start + 30 s + longest.
    const MonoTime renewed = start + std::chrono::seconds(10 * round) + longest.to_nanos();
    ASSERT_TRUE(test::wait_until([&] { return lease_at_s() == renewed; })) << "round " << round;
  }
  // After five rounds the clock is at start + 50 s, so this holds while longest is under 35 s; the
  // first lease has then lapsed, and only the renewals keep C subscribed.
  EXPECT_GT(kit.clock().now(), start + longest.to_nanos() + 15s);
  EXPECT_GT(*lease_at_s(), kit.clock().now()) << "still leased";
  // No reconcile in the run may fail or find the audience unavailable.
  EXPECT_EQ(stats.reconcile_failed.load() + stats.reconcile_unavailable.load(), 0u);
}

// Records what is sent, from any thread.
struct SendLog {
  // Guards sent, because the runtime's workers and the test threads may both call send.
  std::mutex mu;
  size_t sent = 0;
};

// Three threads join, remove, reconcile and reschedule the same four keys while the sweeper also
// runs; afterwards the schedule's two indexes must still agree.
TEST(AudienceRace, ConcurrentRegistrationsRemovalsReconcilesAndRefreshesKeepTheScheduleConsistent) {
  test::SensingReceiver node;
  // The log is shared, so the send callback keeps it alive through its own copy of the pointer.
  auto log = std::make_shared<SendLog>();
  node.ctx.send = [log](uint64_t, uint64_t, uint16_t, std::span<const uint8_t>) {
    std::lock_guard lock(log->mu);
    ++log->sent;
  };
  // Two workers on the node's manual clock: the sweeper only wakes when the test advances that
  // clock.
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2, .clock = &node.clock}};
  start_org_audience_sweeper(node.ctx);
  const SensingContext& ctx = node.ctx;
  sensing::OrgAudienceState& state = *node.tables->sensing.org_audiences;

  constexpr uint64_t kKeys = 4;
  constexpr uint64_t kRounds = 60;
  // Key n uses org byte n + 1, so the four keys differ even though all of them sit at the
  // producer's node.
  const auto key_of = [&](uint64_t n) {
    return RegistrationKey::at_node(node.producer.id(), sensing::Key32{static_cast<uint8_t>(n + 1)}, sensing::Key32{});
  };
  const auto interest_of = [&](uint64_t n) {
    return std::make_shared<const sensing::SensingInterest>(node.producer.interest("s" + std::to_string(n)));
  };

  // Each thread spins until go is set, so the three loops start at the same moment rather than one
  // after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // members join
    while (!go.load()) std::this_thread::yield();
    for (uint64_t r = 0; r < kRounds; ++r) {
      // Each round re-adds member r % 5 (0 to 4) at an interval of 1 to 7 s, which makes
      // generations and intervals keep moving.
      for (uint64_t n = 0; n < kKeys; ++n) {
        (void)add_audience_member(ctx, key_of(n), interest_of(n), r % 5, Duration::from_secs(1 + r % 7), false);
      }
    }
  });
  threads.emplace_back([&] {  // members leave, at once or deferred
    while (!go.load()) std::this_thread::yield();
    for (uint64_t r = 0; r < kRounds; ++r) {
      for (uint64_t n = 0; n < kKeys; ++n) {
        // The registration may have been dropped by another thread, and then that key is skipped
        // for this round.
        const auto held = node.tables->sensing.registrations->lookup(key_of(n));
        if (!held) continue;
        // Targets member (r + 2) % 5 at the generation just read, which another thread may have
        // superseded before the removal applies.
        const PendingRemoval removal{key_of(n), (r + 2) % 5, held->generation, r};
        // Even rounds apply the removal at once through refresh; odd rounds queue it for the
        // sweeper without asking for compaction.
        if (r % 2 == 0) {
          (void)refresh(ctx, removal);
        } else {
          (void)enqueue_member_removal(ctx, removal, false);
        }
      }
    }
  });
  threads.emplace_back([&] {  // refreshes fall due
    while (!go.load()) std::this_thread::yield();
    for (uint64_t r = 0; r < kRounds; ++r) {
      for (uint64_t n = 0; n < kKeys; ++n) {
        const auto held = node.tables->sensing.registrations->lookup(key_of(n));
        if (!held) continue;
        // Reconciles and then reschedules from the outcome, as the sweeper does, racing the
        // sweeper's own work on the same keys.
        const uint8_t outcome = reconcile(ctx, key_of(n), held->generation);
        maintain(ctx, key_of(n), held->generation, held->interval,
                 outcome == kReconcileOk ? kRefreshAfterSuccess : kRefreshAfterFailure, std::nullopt);
      }
    }
  });
  go.store(true);
  // Forty steps of 500 ms move the clock 20 s while the threads run, so refreshes and removal
  // deadlines fall due during the race.
  for (int step = 0; step < 40; ++step) {
    node.clock.advance(500ms);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  // Thirty more seconds go past every interval used here (at most 7 s), so the settled runtime
  // must have drained all that was due.
  node.clock.advance(30s);  // every deferred removal and refresh falls due
  ASSERT_TRUE(test::settle(rt));

  // Held while reading, so that no sweeper step changes the state during the check.
  std::lock_guard lock(state.mu);
  // Each entry must have a row under (next_refresh, seq) that names it; with equal sizes, no row
  // is left without its entry.
  ASSERT_EQ(state.refresh_entries.size(), state.refresh_deadlines.size());
  for (const auto& [k, e] : state.refresh_entries) {
    const auto row = state.refresh_deadlines.find({e.next_refresh, e.seq});
    ASSERT_NE(row, state.refresh_deadlines.end());
    EXPECT_EQ(row->second, k);
    // That is next_refresh >= now: no entry is left whose refresh fell due but never ran.
    EXPECT_GT(e.next_refresh, node.clock.now() - 1ns) << "nothing due is left behind";
  }
  EXPECT_TRUE(state.pending.empty());
  EXPECT_FALSE(state.pending_deadline);
  // At least one batch item or successful reconcile took place, so the check above did not pass on
  // an idle schedule.
  EXPECT_GT(state.stats.batch_items.load() + state.stats.reconcile_ok.load(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
