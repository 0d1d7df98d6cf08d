/*
 * Exercises GrivixState::apply, which folds each GrivixEvent into the view held by node kLocal,
 * using a ManualClock so that time moves only when a test sets or advances it. The fixture's
 * helpers wrap a body into an event. Admin commands go inside E::Admin, ticks become E::Tick and
 * crashes become Crashed DaemonEvents. Every helper passes kLocal and the same clock, so each test
 * applies a sequence of events and then reads state_ fields directly. Ticks set state_.now and
 * expire avoid entries, backoff gates and freezes. Once a tick has been applied, admin durations
 * are measured from that tick and no longer from the clock.
 */
#include "src/adapter/qel/grivix/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using wire::Duration;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using E = GrivixEvent;
using A = AdminEvent;
using M = NodeMaintenanceState;

// kOther stands for any node other than the owner, so commands naming it are recorded per node but
// never move the local maintenance state.
constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kOther = 0x20;

// kStart lies 1000 s after the clock's origin, which leaves room for the earlier instants the
// tests build, such as kStart - 30 s.
const MonoTime kStart{seconds(1000)};

class GrivixStateTest : public ::testing::Test {
 protected:
  // The wall time only completes the clock; every assertion in these tests compares monotonic
  // instants.
  GrivixStateTest() : clock_(kStart, WallTime(seconds(1'767'225'600))) {}

  // Every event is applied as received by kLocal, with the shared clock, so advancing clock_
  // between calls is how the tests move time.
  void apply(E::Body body) { state_.apply(GrivixEvent{std::move(body)}, kLocal, clock_); }
  void admin(A::Body body) { apply(E::Admin{AdminEvent{std::move(body)}}); }
  void tick() { apply(E::Tick{}); }
  // The daemon is keyed by name and id together, and the crash carries no health and a zero count.
  void crash(const std::string& name, uint64_t id, MonoTime at) {
    apply(E::DaemonEvent{name, id, DaemonEventKind::Crashed, at, std::nullopt, 0});
  }

  ManualClock clock_;
  GrivixState state_;
};

// Expiry is inclusive. An entry due at t goes at the tick whose now equals t, while one due 1 ns
// later survives. The crash 500 ms before due starts the first backoff at its 500 ms base, so its
// gate lifts exactly at due as well.
TEST_F(GrivixStateTest, TickExpiresWhatIsDueAtOrBeforeIt) {
  const MonoTime due = kStart + seconds(10);
  state_.avoid_list[1] = AvoidEntry{"slow", due};
  state_.avoid_list[2] = AvoidEntry{"slower", due + nanoseconds(1)};
  crash("a", 1, due - milliseconds(500));  // backing off until `due`
  state_.freeze_until = due;

  // One nanosecond early, nothing has expired: both avoid entries remain, the backoff gate is
  // still set and the freeze still holds.
  clock_.set_now(due - nanoseconds(1));
  tick();
  EXPECT_EQ(state_.now, due - nanoseconds(1));
  EXPECT_EQ(state_.avoid_list.size(), 2u);
  EXPECT_FALSE(state_.daemons.at({"a", 1}).lifecycle.is_idle());
  // state_.now holds a value only after a tick, which the previous call supplied.
  EXPECT_TRUE(state_.frozen_at(*state_.now));

  // At exactly due the slow entry, the gate and the freeze all expire together, and freeze_until
  // becomes empty rather than a past instant.
  clock_.set_now(due);
  tick();
  EXPECT_EQ(state_.now, due);
  EXPECT_EQ(state_.avoid_list.size(), 1u);
  EXPECT_TRUE(state_.avoid_list.contains(2));
  EXPECT_TRUE(state_.daemons.at({"a", 1}).lifecycle.is_idle());
  EXPECT_FALSE(state_.freeze_until.has_value());
}

// The second 5 s freeze overwrites the first with the same end, because both are measured from
// kStart: the clock reading before the tick, and the tick's now after it.
TEST_F(GrivixStateTest, NowIsTheLastTickOnceThereIsOne) {
  admin(A::FreezeCluster{Duration::from_secs(5)});  // before any tick: the clock
  EXPECT_EQ(state_.freeze_until, kStart + seconds(5));
  tick();
  clock_.advance(seconds(100));  // ignored until the next tick
  admin(A::FreezeCluster{Duration::from_secs(5)});
  EXPECT_EQ(state_.freeze_until, kStart + seconds(5));
  // A thaw empties freeze_until however far off its end was.
  admin(A::ThawCluster{});
  EXPECT_FALSE(state_.freeze_until.has_value());
}

// Adding Duration::max(), or any duration that would pass the end of the range, clamps to
// MonoTime::max() instead of wrapping, so such a freeze holds at every later now.
TEST_F(GrivixStateTest, OperatorDurationsSaturateInsteadOfOverflowing) {
  tick();
  admin(A::FreezeCluster{Duration::max()});
  EXPECT_EQ(state_.freeze_until, MonoTime::max());
  EXPECT_TRUE(state_.frozen_at(*state_.now));
  // The entry records started = now, which is kStart because the first tick read the unadvanced
  // clock, and a deadline clamped to max.
  admin(A::EnterMaintenance{kLocal, Duration::max()});
  const auto& entering = std::get<M::EnteringMaintenance>(state_.maintenance.body);
  EXPECT_EQ(entering.deadline, MonoTime::max());
  EXPECT_EQ(entering.started, kStart);
  // Near the end of the clock's range the largest ordinary values saturate as well.
  clock_.set_now(MonoTime::max() - seconds(1));
  tick();
  // With now at max - 1 s, adding 1800 s would pass the end of the range, so freeze_until is
  // clamped to max.
  admin(A::FreezeCluster{Duration::from_secs(1800)});
  EXPECT_EQ(state_.freeze_until, MonoTime::max());
}

// Builds a sample state for a variant index with every timestamp set to t, so that results can be
// compared with operator==. EnteringMaintenance gets a deadline 60 s after t, and any index past
// the named cases yields Recovery.
M state_of(uint8_t index, MonoTime t) {
  switch (index) {
    case M::kActive:
      return M{M::Active{}};
    case M::kEnteringMaintenance:
      return M{M::EnteringMaintenance{t + seconds(60), t}};
    case M::kMaintenance:
      return M{M::Maintenance{t}};
    case M::kExitingMaintenance:
      return M{M::ExitingMaintenance{t}};
    case M::kDrainFailed:
      return M{M::DrainFailed{"drain deadline elapsed after 12500ms", t}};
    default:
      return M{M::Recovery{t}};
  }
}

// EnterMaintenance for kLocal replaces any prior state with EnteringMaintenance started at now.
// Its deadline is now plus the duration, or empty when no duration is given. ExitMaintenance moves
// to ExitingMaintenance only from Maintenance or DrainFailed; from any other state it leaves the
// state unchanged, timestamps included.
TEST_F(GrivixStateTest, AdminMaintenanceEntryFromAnyStateExitOnlyFromMaintenanceOrDrainFailed) {
  tick();
  const MonoTime earlier = kStart - seconds(30);
  // Indices 0 to 5 cover the six variants in the order used by state_of and by the allowed table
  // below.
  for (uint8_t from = 0; from < 6; ++from) {
    state_.maintenance = state_of(from, earlier);
    admin(A::EnterMaintenance{kLocal, Duration::from_secs(12)});
    EXPECT_EQ(state_.maintenance, (M{M::EnteringMaintenance{kStart + seconds(12), kStart}})) << int(from);
    // node_maintenance stores, per node, the variant index the command aims at: 1 (Entering) after
    // an entry.
    EXPECT_EQ(state_.node_maintenance.at(kLocal), 1) << int(from);

    state_.maintenance = state_of(from, earlier);
    admin(A::EnterMaintenance{kLocal, std::nullopt});
    EXPECT_EQ(state_.maintenance, (M{M::EnteringMaintenance{std::nullopt, kStart}})) << int(from);

    state_.maintenance = state_of(from, earlier);
    admin(A::ExitMaintenance{kLocal});
    const bool exits = from == M::kMaintenance || from == M::kDrainFailed;
    EXPECT_EQ(state_.maintenance, exits ? M{M::ExitingMaintenance{kStart}} : state_of(from, earlier)) << int(from);
    // After an exit it stores 3 (Exiting), even when the local state refused to move.
    EXPECT_EQ(state_.node_maintenance.at(kLocal), 3) << int(from);
  }
  // Another node's commands are recorded for that node only.
  state_.maintenance = state_of(M::kMaintenance, earlier);
  // Commands for kOther update only kOther's entry, while the local Maintenance state keeps its
  // earlier timestamp.
  admin(A::EnterMaintenance{kOther, Duration::from_secs(1)});
  EXPECT_EQ(state_.node_maintenance.at(kOther), 1);
  admin(A::ExitMaintenance{kOther});
  EXPECT_EQ(state_.node_maintenance.at(kOther), 3);
  EXPECT_EQ(state_.maintenance, state_of(M::kMaintenance, earlier));
}

// maintenance_step_allowed encodes the cycle Active, Entering, Maintenance, Exiting, Recovery and
// back to Active. DrainFailed is reachable from Entering or Maintenance and can only go on to
// Exiting. A local MaintenanceTransition is applied when the step is allowed or when from equals
// to; otherwise the state is kept.
TEST_F(GrivixStateTest, MaintenanceTransitionsFollowTheAllowedSteps) {
  // allowed[from][to], the same index aside.
  const bool allowed[6][6] = {
      {0, 1, 0, 0, 0, 0},  // Active -> Entering
      {0, 0, 1, 0, 1, 0},  // Entering -> Maintenance, DrainFailed
      {0, 0, 0, 1, 1, 0},  // Maintenance -> Exiting, DrainFailed
      {0, 0, 0, 0, 0, 1},  // Exiting -> Recovery
      {0, 0, 0, 1, 0, 0},  // DrainFailed -> Exiting
      {1, 0, 0, 0, 0, 0},  // Recovery -> Active
  };
  const MonoTime before = kStart - seconds(1);
  const MonoTime after = kStart + seconds(1);
  for (uint8_t from = 0; from < 6; ++from) {
    for (uint8_t to = 0; to < 6; ++to) {
      EXPECT_EQ(maintenance_step_allowed(from, to), allowed[from][to]) << int(from) << " -> " << int(to);
      state_.maintenance = state_of(from, before);
      apply(E::MaintenanceTransition{kLocal, state_of(to, after)});
      // from == to is absent from the table, yet the event still applies and refreshes the
      // timestamps, for example Maintenance{before} becomes Maintenance{after}.
      const bool taken = from == to || allowed[from][to];
      EXPECT_EQ(state_.maintenance, taken ? state_of(to, after) : state_of(from, before))
          << int(from) << " -> " << int(to);
      // The per-node record follows the requested index even when the local step was refused.
      EXPECT_EQ(state_.node_maintenance.at(kLocal), to);

      // Another node's transition is recorded whatever the local state.
      apply(E::MaintenanceTransition{kOther, state_of(to, after)});
      EXPECT_EQ(state_.node_maintenance.at(kOther), to);
      EXPECT_EQ(state_.maintenance, taken ? state_of(to, after) : state_of(from, before));
    }
  }
  // An out-of-range from index reports false.
  EXPECT_FALSE(maintenance_step_allowed(6, 0));
}

// Traced: {0, 7, 3} and {5, 7, 1} give chain 7 the holders {1, 3}. {1, 7, 3} removes 3, and {2, 7,
// 1} removes 1 but leaves an empty set under key 7 rather than erasing it.
TEST_F(GrivixStateTest, ChainHoldersAndLeaders) {
  apply(E::ChainHolderChanged{0, 7, 3});
  apply(E::ChainHolderChanged{5, 7, 1});
  EXPECT_EQ(state_.chain_holders.at(7), (std::set<uint64_t>{1, 3}));
  apply(E::ChainHolderChanged{1, 7, 3});
  EXPECT_EQ(state_.chain_holders.at(7), (std::set<uint64_t>{1}));
  apply(E::ChainHolderChanged{2, 7, 1});
  EXPECT_TRUE(state_.chain_holders.at(7).empty());
  apply(E::ChainHolderChanged{2, 8, 1});  // no entry for chain 8: nothing made
  EXPECT_FALSE(state_.chain_holders.contains(8));

  // ReplicaPlaced adds each node to the chain's holders; after placing 4 and then 5, chain 9's
  // leader is 5.
  apply(E::ReplicaPlaced{9, 4});
  apply(E::ReplicaPlaced{9, 5});
  EXPECT_EQ(state_.chain_holders.at(9), (std::set<uint64_t>{4, 5}));
  EXPECT_EQ(state_.chain_leaders.at(9), 5u);
  // Dropping a replica that is not the leader's still clears the leader.
  apply(E::ReplicaDropped{9, 4});
  EXPECT_FALSE(state_.chain_leaders.contains(9));
  EXPECT_EQ(state_.chain_holders.at(9), (std::set<uint64_t>{5}));
  // Dropping a replica from a chain with no holder set creates none.
  apply(E::ReplicaDropped{10, 4});
  EXPECT_FALSE(state_.chain_holders.contains(10));

  // ChainLeaderChanged stores the given leader, and an empty optional erases the key instead of
  // storing an empty value.
  apply(E::ChainLeaderChanged{9, 5});
  EXPECT_EQ(state_.chain_leaders.at(9), 5u);
  apply(E::ChainLeaderChanged{9, std::nullopt});
  EXPECT_FALSE(state_.chain_leaders.contains(9));
}

// Each case starts from avoid entries for peers 1 and 2 and lists the peers left after one
// command. Node scope flushes everything only when it names kLocal. Peer scope removes just that
// peer, if present. Global scope and ClearAvoidList empty the list, and ClearAvoidList does so
// even when it names another node.
TEST_F(GrivixStateTest, AvoidListFlushesByScope) {
  struct Case {
    const char* what;
    A::Body command;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {"node scope, local", A::FlushAvoidLists{AvoidScope{AvoidScope::Node{kLocal}}}, {}},
      {"node scope, another node", A::FlushAvoidLists{AvoidScope{AvoidScope::Node{kOther}}}, {1, 2}},
      {"peer scope", A::FlushAvoidLists{AvoidScope{AvoidScope::Peer{1}}}, {2}},
      {"peer scope, absent peer", A::FlushAvoidLists{AvoidScope{AvoidScope::Peer{3}}}, {1, 2}},
      {"global scope", A::FlushAvoidLists{AvoidScope{AvoidScope::Global{}}}, {}},
      {"clear, local", A::ClearAvoidList{kLocal}, {}},
      {"clear names another node", A::ClearAvoidList{kOther}, {}},
  };
  for (const Case& c : cases) {
    // The list is rebuilt for every case, so the cases do not depend on one another.
    state_.avoid_list = {};
    state_.avoid_list[1] = AvoidEntry{"rtt-degradation: 300 ms", kStart + seconds(300)};
    state_.avoid_list[2] = AvoidEntry{"rtt-degradation: 400 ms", kStart + seconds(300)};
    admin(c.command);
    std::vector<uint64_t> left;
    // The keys are sorted before comparing, so the test does not rely on the map's iteration
    // order.
    for (const auto& [peer, entry] : state_.avoid_list) left.push_back(peer);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.what;
  }
}

// The first event for an unknown (name, id) creates a default DaemonRecord and then applies its
// kind, so a lone Health event yields a default record whose only change is its health.
TEST_F(GrivixStateTest, DaemonEventsCreateTheRecordThenApplyTheirKind) {
  const MonoTime t = kStart + seconds(3);
  apply(E::DaemonEvent{"web", 1, DaemonEventKind::Health, t, DaemonHealth{DaemonHealth::Degraded{"slow"}}, 0});
  ASSERT_EQ(state_.daemons.size(), 1u);
  DaemonRecord want;
  want.health = DaemonHealth{DaemonHealth::Degraded{"slow"}};
  EXPECT_EQ(state_.daemons.at({"web", 1}), want);

  apply(E::DaemonEvent{"web", 1, DaemonEventKind::RestartCount, t, std::nullopt, 4});
  apply(E::DaemonEvent{"web", 1, DaemonEventKind::Health, t, std::nullopt, 0});  // absent clears
  // Started marks the daemon running and sets both started_at and last_started to the event's
  // instant.
  apply(E::DaemonEvent{"web", 1, DaemonEventKind::Started, t, std::nullopt, 0});
  const DaemonRecord& r = state_.daemons.at({"web", 1});
  EXPECT_EQ(r.restart_count, 4u);
  EXPECT_FALSE(r.health.has_value());
  EXPECT_EQ(r.status, kDaemonRunning);
  EXPECT_EQ(r.started_at, t);
  EXPECT_EQ(r.last_started, t);

  // A crash marks the daemon down, records crashed_at and starts a backoff gate, so the lifecycle
  // is no longer idle.
  crash("web", 1, t + seconds(1));
  EXPECT_EQ(r.status, kDaemonDown);
  EXPECT_EQ(r.crashed_at, t + seconds(1));
  EXPECT_FALSE(r.lifecycle.is_idle());
  // Stopped returns the lifecycle to idle but keeps the down status, records stopped_at and leaves
  // the trip from the crash in place.
  apply(E::DaemonEvent{"web", 1, DaemonEventKind::Stopped, t + seconds(2), std::nullopt, 0});
  EXPECT_EQ(r.status, kDaemonDown);
  EXPECT_EQ(r.stopped_at, t + seconds(2));
  EXPECT_TRUE(r.lifecycle.is_idle());
  EXPECT_EQ(r.trips.size(), 1u);  // two seconds is no stable run

  // The same name with another id is another daemon.
  apply(E::DaemonEvent{"web", 2, DaemonEventKind::Started, t, std::nullopt, 0});
  EXPECT_EQ(state_.daemons.size(), 2u);
}

// ForceRestartDaemon erases the named daemon's restart_backoff_emitted entry even when no record
// exists. For an existing record it also returns the lifecycle to idle, resets current_backoff to
// its 500 ms base and forgets every trip. DaemonRef lists the id before the name, while the map
// keys are (name, id).
TEST_F(GrivixStateTest, ForcedRestartClearsTheGateAndTheEmittedBackoff) {
  state_.restart_backoff_emitted[{"ghost", 9}] = kStart;
  state_.restart_backoff_emitted[{"db", 1}] = kStart;
  // No record: only the emitted-backoff entry goes.
  admin(A::ForceRestartDaemon{DaemonRef{9, "ghost"}});
  EXPECT_TRUE(state_.daemons.empty());
  EXPECT_FALSE(state_.restart_backoff_emitted.contains({"ghost", 9}));
  EXPECT_TRUE(state_.restart_backoff_emitted.contains({"db", 1}));

  // Five crashes one second apart all fall inside the trip window, so the fifth turns the gate
  // into CrashLooping rather than BackingOff.
  for (int i = 0; i < 5; ++i) crash("db", 1, kStart + seconds(i));
  ASSERT_TRUE(std::holds_alternative<DaemonLifecycleState::CrashLooping>(state_.daemons.at({"db", 1}).lifecycle.body));
  // The backoff is raised by hand so that the reset to the base is visible.
  state_.daemons.at({"db", 1}).current_backoff = Duration::from_secs(8);
  admin(A::ForceRestartDaemon{DaemonRef{1, "db"}});
  const DaemonRecord& r = state_.daemons.at({"db", 1});
  EXPECT_TRUE(r.lifecycle.is_idle());
  EXPECT_EQ(r.current_backoff, Duration::from_millis(500));
  EXPECT_TRUE(r.trips.empty());
  EXPECT_TRUE(state_.restart_backoff_emitted.empty());
}

// Forced evictions and cutovers are appended to separate queues in arrival order without
// deduplication, so the repeated {1, 2} eviction appears twice.
TEST_F(GrivixStateTest, ForcedEvictionsAndCutoversQueueInOrder) {
  admin(A::ForceEvictReplica{1, 2});
  admin(A::ForceCutover{3, 4});
  admin(A::ForceEvictReplica{1, 2});
  EXPECT_EQ(state_.pending_evictions, (std::vector<ChainNode>{{1, 2}, {1, 2}}));
  EXPECT_EQ(state_.pending_cutovers, (std::vector<ChainNode>{{3, 4}}));
}

TEST_F(GrivixStateTest, EventsThatLeaveTheStateAlone) {
  tick();
  // Each event below is applied in turn to the same state, and the compared fields are checked
  // against this snapshot after every one. A change by any event fails with that event's variant
  // index.
  const GrivixState before = state_;
  const E::Body untouched[] = {
      E::Admin{AdminEvent{A::Drain{kLocal, Duration::from_secs(10)}}},
      E::Admin{AdminEvent{A::Cordon{kLocal}}},
      E::Admin{AdminEvent{A::Uncordon{kLocal}}},
      E::Admin{AdminEvent{A::RestartAllDaemons{kLocal}}},
      E::Admin{AdminEvent{A::DropReplicas{kLocal, {1, 2}}}},
      E::Admin{AdminEvent{A::InvalidatePlacement{kLocal}}},
      E::Admin{AdminEvent{A::KillMigration{5}}},
      // Signed and ICE commands take effect only once the commit path has verified them.
      E::SignedAdmin{AdminEvent{A::FreezeCluster{Duration::from_secs(60)}}, OperatorSignature{}, 1},
      E::IceProposal{IceActionProposal{{}, IceAction{IceAction::ForceEvictReplica{1, 2}}, 1, {}}},
      E::Log{std::nullopt, "hello", 1},
      E::ReplicaTarget{1, 3},
      E::DaemonIntent{"web", 1, false, kOther},
      E::LocalReplicaIntent{1, 1},
  };
  for (const auto& body : untouched) {
    apply(body);
    EXPECT_TRUE(state_.daemons == before.daemons && state_.freeze_until == before.freeze_until &&
                state_.pending_evictions == before.pending_evictions && state_.maintenance == before.maintenance &&
                state_.chain_holders == before.chain_holders && state_.node_maintenance == before.node_maintenance)
        << GrivixEvent{body}.index();
  }
}

// A MemberChanged for an already listed member only updates the tag: 10 stays listed once and the
// tag becomes 9. A removal keeps the last tag. A removal from a list that does not exist creates
// no list.
TEST_F(GrivixStateTest, MembersRttAndHealth) {
  apply(E::MemberChanged{1, 10, 7, true});
  apply(E::MemberChanged{1, 11, 8, true});
  apply(E::MemberChanged{1, 10, 9, true});  // already listed: only the tag moves
  EXPECT_EQ(state_.member_lists.at(1), (MemberList{{10, 11}, 9}));
  apply(E::MemberChanged{1, 10, 0, false});
  EXPECT_EQ(state_.member_lists.at(1), (MemberList{{11}, 9}));
  apply(E::MemberChanged{2, 10, 0, false});
  EXPECT_FALSE(state_.member_lists.contains(2));

  // NodeRtt and NodeHealth keep only the latest value per node, so 251 ms is overwritten by 20 ms.
  apply(E::NodeRtt{5, Duration::from_millis(251)});
  apply(E::NodeRtt{5, Duration::from_millis(20)});
  apply(E::NodeHealth{5, 2});
  EXPECT_EQ(state_.node_rtt.at(5), Duration::from_millis(20));
  EXPECT_EQ(state_.node_health.at(5), 2);
}

}  // namespace
}  // namespace qel::grivix
