/*
 * Tests one reconcile pass: from the event loop's intents, placements, targets and state, it
 * returns the actions for one tick and updates the state's own bookkeeping (emitted backoffs, last
 * evictions, avoid list, cleared queues). Each test sets fields of the loop directly, runs `pass`
 * at a chosen monotonic time and compares whole action vectors, so the order of actions is pinned
 * as well as their content. The clock is never advanced; time enters only through the argument to
 * `reconcile`.
 */
#include "src/adapter/qel/grivix/reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Duration;
using A = GrivixAction;
using M = NodeMaintenanceState;

// kLocal is the node the loop runs as, given to the config; kOther stands for any other node.
constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kOther = 0x20;
constexpr uint64_t kChain = 0xC1;
const MonoTime kStart{seconds(5000)};

// Only status and lifecycle are set; health and every other field keep their defaults.
DaemonRecord record(uint8_t status, DaemonLifecycleState lifecycle = {}) {
  DaemonRecord r;
  r.status = status;
  r.lifecycle = std::move(lifecycle);
  return r;
}

class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() : clock_(kStart, WallTime(seconds(1'767'225'600))), loop_(GrivixConfig::defaults(kLocal), clock_, 7) {}

  // Reconciles at `now` rather than the clock's time, so a test can step time without touching the
  // clock.
  std::vector<GrivixAction> pass(MonoTime now) { return reconcile(loop_, now); }
  std::vector<GrivixAction> pass() { return pass(kStart); }
  // Leading a chain and having a holder entry for it are what forced and replica-count requests
  // look at.
  void lead(uint64_t chain, std::set<uint64_t> holders) {
    loop_.state.chain_leaders[chain] = kLocal;
    loop_.state.chain_holders[chain] = std::move(holders);
  }

  ManualClock clock_;
  GrivixEventLoop loop_;
};

// The freeze runs to kStart + 10 s: at kStart the queued eviction and cutover are discarded, not
// deferred, and no eviction time is recorded. At exactly the freeze's end it no longer applies.
TEST_F(ReconcileTest, FreezeClearsForcedQueuesAndEmitsNothingAndTheClearedRequestsAreNotRedone) {
  loop_.daemon_intents[DaemonKey{"web", 1}] = false;
  lead(kChain, {5, 9});
  loop_.state.pending_evictions.push_back({kChain, 5});
  loop_.state.pending_cutovers.push_back({kChain, 9});
  loop_.state.freeze_until = kStart + seconds(10);

  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(loop_.state.pending_evictions.empty());
  EXPECT_TRUE(loop_.state.pending_cutovers.empty());
  EXPECT_TRUE(loop_.state.chain_last_eviction.empty());

  // At the freeze's end only the standing rules act.
  EXPECT_EQ(pass(kStart + seconds(10)), (std::vector<A>{A{A::StartDaemon{"web", 1}}}));
}

// Both status 1 and kDaemonRunning count as live; the stop carries a deadline of now + 30 s. A
// daemon placed on another node is never started here, whether down or without a record.
TEST_F(ReconcileTest, DaemonPlacedElsewhereAndLiveHereIsStoppedWithThirtySeconds) {
  for (const uint8_t status : {uint8_t{1}, kDaemonRunning}) {
    loop_.daemon_intents[DaemonKey{"web", 1}] = false;  // stop flag does not matter
    loop_.daemon_placements[DaemonKey{"web", 1}] = kOther;
    loop_.state.daemons[DaemonKey{"web", 1}] = record(status);
    EXPECT_EQ(pass(), (std::vector<A>{A{A::StopDaemon{"web", 1, "desired-state intent: Stop", kStart + seconds(30)}}}));
  }
  loop_.state.daemons[DaemonKey{"web", 1}] = record(kDaemonDown);
  EXPECT_TRUE(pass().empty());  // down elsewhere-placed daemon: nothing, not even a start
  loop_.state.daemons.clear();
  EXPECT_TRUE(pass().empty());
}

// An intent of true means stop; with no record there is nothing to stop.
TEST_F(ReconcileTest, StopIntentStopsOnlyALiveDaemon) {
  loop_.daemon_intents[DaemonKey{"web", 1}] = true;
  loop_.daemon_placements[DaemonKey{"web", 1}] = kLocal;
  EXPECT_TRUE(pass().empty());
  loop_.state.daemons[DaemonKey{"web", 1}] = record(kDaemonRunning);
  const auto actions = pass();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind_name(), "stop_daemon");
}

// The ApplyBackoff is remembered by its until, so a later pass with the same gate emits nothing; a
// gate with a different until is emitted again, and once now reaches it the daemon is started.
TEST_F(ReconcileTest, BackoffIsEmittedOncePerUntilThenTheDaemonStarts) {
  const MonoTime until = kStart + seconds(4);
  const DaemonKey key{"web", 1};
  loop_.daemon_intents[key] = false;
  loop_.state.daemons[key] = record(kDaemonDown, {DaemonLifecycleState::BackingOff{until}});

  EXPECT_EQ(pass(), (std::vector<A>{A{A::ApplyBackoff{"web", 1, until}}}));
  EXPECT_EQ(loop_.state.restart_backoff_emitted.at(key), until);
  EXPECT_TRUE(pass(kStart + seconds(1)).empty());
  // A new gate (crash looping) is a new until.
  const MonoTime later = kStart + seconds(300);
  loop_.state.daemons[key] = record(kDaemonDown, {DaemonLifecycleState::CrashLooping{later}});
  EXPECT_EQ(pass(kStart + seconds(2)), (std::vector<A>{A{A::ApplyBackoff{"web", 1, later}}}));
  EXPECT_EQ(pass(later), (std::vector<A>{A{A::StartDaemon{"web", 1}}}));
  // A running daemon gets nothing.
  loop_.state.daemons[key] = record(kDaemonRunning);
  EXPECT_TRUE(pass(later).empty());
}

// Nothing records an emitted start, so each tick repeats it until a record appears.
TEST_F(ReconcileTest, DaemonWithoutRecordIsStartedEveryTick) {
  loop_.daemon_intents[DaemonKey{"web", 1}] = false;
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(pass(kStart + seconds(tick)), (std::vector<A>{A{A::StartDaemon{"web", 1}}}));
  }
}

// Of the two evictions queued for kChain only the first becomes a request; the one for kChain + 1,
// led by kOther, is dropped. The whole queue is cleared, so the second pass has nothing.
TEST_F(ReconcileTest, ForcedEvictionsOfOneChainYieldOneRequestAndOnlyForLedChains) {
  lead(kChain, {5, 9});
  loop_.state.chain_leaders[kChain + 1] = kOther;
  loop_.state.pending_evictions = {{kChain, 5}, {kChain, 9}, {kChain + 1, 3}};
  EXPECT_EQ(pass(), (std::vector<A>{A{A::RequestEviction{kChain, 5}}}));
  EXPECT_EQ(loop_.state.chain_last_eviction.at(kChain), kStart);
  EXPECT_TRUE(loop_.state.pending_evictions.empty());
  EXPECT_TRUE(pass().empty());
}

// The cutover target is pinned and the chain's other holders are listed (3 and 9 for target 5); a
// led chain with no holder entry gets an empty list.
TEST_F(ReconcileTest, ForcedCutoverPinsTheTargetAndListsTheOtherHolders) {
  lead(kChain, {3, 5, 9});
  loop_.state.pending_cutovers = {{kChain, 5}, {kChain + 7, 4}};
  loop_.state.chain_leaders[kChain + 7] = kLocal;  // led, but no holder entry
  EXPECT_EQ(pass(), (std::vector<A>{A{A::RequestPlacement{5, {3, 9}, kChain}},
                                    A{A::RequestPlacement{4, {}, kChain + 7}}}));
  EXPECT_TRUE(loop_.state.pending_cutovers.empty());
}

// Two holders against a target of 3 asks for one placement with no pinned node; against 1 evicts
// holder 5 of {5, 9}; a missing holder entry counts as none held.
TEST_F(ReconcileTest, ReplicaCountsAgainstTargets) {
  struct Case {
    std::optional<std::set<uint64_t>> holders;
    uint32_t target;
    std::vector<A> want;
  };
  const std::vector<Case> cases = {
      {std::set<uint64_t>{5, 9}, 3, {A{A::RequestPlacement{std::nullopt, {5, 9}, kChain}}}},
      {std::set<uint64_t>{5, 9}, 1, {A{A::RequestEviction{kChain, 5}}}},
      {std::set<uint64_t>{5, 9}, 2, {}},
      {std::nullopt, 2, {A{A::RequestPlacement{std::nullopt, {}, kChain}}}},
      {std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from empty state, so no bookkeeping from an earlier case carries over.
    loop_.state = GrivixState{};
    loop_.state.chain_leaders[kChain] = kLocal;
    loop_.state.chain_leaders[0x99] = kLocal;
    loop_.state.chain_holders[0x99] = {1};  // keeps the holder table non-empty
    if (c.holders) loop_.state.chain_holders[kChain] = *c.holders;
    loop_.replica_targets = {{kChain, c.target}};
    EXPECT_EQ(pass(), c.want) << "target " << c.target;
  }
  // A chain another node leads is not this node's to place.
  loop_.state.chain_leaders[kChain] = kOther;
  loop_.replica_targets = {{kChain, 5}};
  EXPECT_TRUE(pass().empty());
}

// The forced eviction of 9 stands in for the replica-count eviction, which would have named 5: one
// eviction per chain per tick.
TEST_F(ReconcileTest, ReplicaCountDoesNotEvictAChainAlreadyForcedThisTick) {
  lead(kChain, {5, 9});
  loop_.replica_targets[kChain] = 1;
  loop_.state.pending_evictions = {{kChain, 9}};
  EXPECT_EQ(pass(), (std::vector<A>{A{A::RequestEviction{kChain, 9}}}));
}

// Chain 1 is dropped since this node holds it; chain 2 is pulled from 4, the smaller of {9, 4};
// chain 3 is already held and chain 4 has no holder, so neither yields an action.
TEST_F(ReconcileTest, LocalReplicaIntentsDropOrPullFromTheSmallestOtherHolder) {
  loop_.state.chain_holders[1] = {kLocal, 3};
  loop_.state.chain_holders[2] = {9, 4};
  loop_.state.chain_holders[3] = {kLocal};
  loop_.desired_local_replicas = {{1, kDropLocalReplica}, {2, 0}, {3, 0}, {4, 0}};
  EXPECT_EQ(pass(), (std::vector<A>{A{A::DropReplica{1}}, A{A::PullReplica{2, 4}}}));
}

// 250 ms is not above the threshold and is left alone; the two avoids come out by node id, 2
// before 7, each for 300 s, and an entry already on the avoid list is not marked again.
TEST_F(ReconcileTest, SlowPeersAreAvoidedStrictlyAboveTheThreshold) {
  loop_.state.node_rtt[7] = Duration::from_millis(251);
  loop_.state.node_rtt[3] = Duration::from_millis(250);
  loop_.state.node_rtt[2] = Duration::from_millis(900);
  EXPECT_EQ(pass(), (std::vector<A>{A{A::MarkAvoid{"rtt-degradation: 900 ms", Duration::from_secs(300), 2}},
                                    A{A::MarkAvoid{"rtt-degradation: 251 ms", Duration::from_secs(300), 7}}}));
  EXPECT_EQ(loop_.state.avoid_list.at(7), (AvoidEntry{"rtt-degradation: 251 ms", kStart + seconds(300)}));
  EXPECT_TRUE(pass(kStart + seconds(1)).empty());
}

// EnteringMaintenance fails the drain only after its deadline and only while a chain is still
// held; the message gives the time since the start (12.5 s gives 12500ms). With a deadline of
// nullopt a live daemon keeps it draining indefinitely. Recovery commits Active only once 300 s
// have passed since its start, and a start later than now yields nothing.
TEST_F(ReconcileTest, MaintenanceStateMachine) {
  using T = MaintenanceTarget;
  const auto commit = [](T target) { return std::vector<A>{A{A::CommitMaintenanceTransition{std::move(target), kLocal}}}; };

  // Still holding a chain 12.5 s into a 12 s drain.
  loop_.state.maintenance = M{M::EnteringMaintenance{kStart + seconds(12), kStart}};
  loop_.state.chain_holders[kChain] = {kLocal};
  EXPECT_TRUE(pass(kStart + seconds(11)).empty());
  EXPECT_EQ(pass(kStart + milliseconds(12'500)), commit(T{T::DrainFailed{"drain deadline elapsed after 12500ms"}}));
  // Drained: Maintenance even past the deadline, at every tick while it holds.
  loop_.state.chain_holders[kChain] = {3};
  loop_.state.daemons[DaemonKey{"web", 1}] = record(kDaemonDown);
  EXPECT_EQ(pass(kStart + seconds(20)), commit(T{T::Maintenance{}}));
  EXPECT_EQ(pass(kStart + seconds(21)), commit(T{T::Maintenance{}}));
  // A live daemon keeps it draining.
  loop_.state.daemons[DaemonKey{"web", 1}] = record(1);
  loop_.state.maintenance = M{M::EnteringMaintenance{std::nullopt, kStart}};
  EXPECT_TRUE(pass(kStart + seconds(999)).empty());

  // Exiting with no records, then with an unhealthy one.
  loop_.state.daemons.clear();
  loop_.state.maintenance = M{M::ExitingMaintenance{kStart}};
  EXPECT_EQ(pass(), commit(T{T::Recovery{}}));
  DaemonRecord degraded = record(kDaemonRunning);
  degraded.health = DaemonHealth{DaemonHealth::Degraded{"slow"}};
  loop_.state.daemons[DaemonKey{"web", 1}] = degraded;
  EXPECT_TRUE(pass().empty());

  loop_.state.maintenance = M{M::Recovery{kStart}};
  EXPECT_TRUE(pass(kStart + seconds(299)).empty());
  EXPECT_EQ(pass(kStart + seconds(300)), commit(T{T::Active{}}));
  loop_.state.maintenance = M{M::Recovery{kStart + seconds(10)}};  // since after now
  EXPECT_TRUE(pass(kStart).empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
