/*
 * Tests the conversion of GrivixState into a GrivixStateSnapshot. Absolute MonoTime values become
 * milliseconds measured from the build time, with a floor of zero. Daemons are listed in id then
 * name order, chains come from holders and replica targets, and nodes are the union of the node
 * tables minus the local node. It also checks that two builds from one loop state are equal and
 * share journal rows, and that PublishedSnapshot readers keep what they loaded while a newer
 * snapshot is published.
 */
#include "src/adapter/qel/grivix/event_loop.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Duration;
using M = NodeMaintenanceState;
using MV = MaintenanceView;
using LV = DaemonLifecycleView;

constexpr uint64_t kLocal = 0x10;
const MonoTime kT0{seconds(1000)};
// kNow is 100 s after kT0, which is where the 100'000 ms values in the expectations come from.
const MonoTime kNow = kT0 + seconds(100);

class StateSnapshotTest : public ::testing::Test {
 protected:
  // Fills SnapshotInputs from the fixture's state and replica targets, leaves the other four
  // inputs empty, and passes kLocal and instance id 42.
  GrivixStateSnapshot build(MonoTime now = kNow) {
    return build_state_snapshot(SnapshotInputs{now, state_, replica_targets_, {}, {}, {}, {}, kLocal, 42});
  }

  GrivixState state_;
  U64Map<uint32_t> replica_targets_;
};

// A freeze already passed still reports 0 ms rather than no freeze, because only a tick clears
// freeze_until.
TEST_F(StateSnapshotTest, FreezeRemainingIsPresentWhileTheStateHoldsAFreeze) {
  EXPECT_FALSE(build().freeze_remaining_ms.has_value());
  state_.freeze_until = kNow + milliseconds(1500);
  EXPECT_EQ(build().freeze_remaining_ms, 1500u);
  state_.freeze_until = kNow - seconds(1);  // passed, not yet expired by a tick
  EXPECT_EQ(build().freeze_remaining_ms, 0u);
}

// Trace: "crashed last" has a stop at 20 s and a crash at 30 s, so 100 - 30 gives 70'000. A
// running daemon counts from its start, and a start in the future gives 0.
TEST_F(StateSnapshotTest, DaemonSinceCountsFromTheLastStopOrCrashWhileDown) {
  struct Case {
    const char* what;
    std::optional<MonoTime> started, stopped, crashed;
    uint8_t status;
    uint64_t since_ms;
  };
  const Case cases[] = {
      {"never seen", std::nullopt, std::nullopt, std::nullopt, kDaemonDown, 0},
      {"running", kT0, std::nullopt, std::nullopt, kDaemonRunning, 100'000},
      {"running after a crash", kT0 + seconds(10), std::nullopt, kT0, kDaemonRunning, 90'000},
      {"crashed last", kT0, kT0 + seconds(20), kT0 + seconds(30), kDaemonDown, 70'000},
      {"stopped last", kT0, kT0 + seconds(40), kT0 + seconds(30), kDaemonDown, 60'000},
      {"crash at the stop", kT0, kT0 + seconds(50), kT0 + seconds(50), kDaemonDown, 50'000},
      {"stopped without a start", std::nullopt, kT0 + seconds(99), std::nullopt, kDaemonDown, 1'000},
      {"start in the future", kNow + seconds(5), std::nullopt, std::nullopt, kDaemonRunning, 0},
  };
  // Cleared each pass, so only one record is in the state when its case is checked.
  for (const Case& c : cases) {
    state_.daemons.clear();
    DaemonRecord record;
    record.started_at = c.started;
    record.stopped_at = c.stopped;
    record.crashed_at = c.crashed;
    record.status = c.status;
    state_.daemons[{"d", 1}] = record;
    EXPECT_EQ(build().daemons.at({"d", 1}).since_ms, c.since_ms) << c.what;
  }
}

// The key order is id first, so zeta/2 comes before api/7 and web/7. BackingOff until now + 250 ms
// shows 250, and CrashLooping at a time already passed shows 0.
TEST_F(StateSnapshotTest, DaemonsSharingAnIdAreBothShownInIdThenNameOrder) {
  DaemonRecord backing;
  backing.lifecycle.body = DaemonLifecycleState::BackingOff{kNow + milliseconds(250)};
  backing.restart_count = 3;
  backing.health = DaemonHealth{DaemonHealth::Degraded{"slow"}};
  DaemonRecord looping;
  looping.lifecycle.body = DaemonLifecycleState::CrashLooping{kNow - seconds(1)};
  state_.daemons[{"web", 7}] = backing;
  state_.daemons[{"api", 7}] = looping;
  state_.daemons[{"zeta", 2}] = DaemonRecord{};

  const auto snap = build();
  ASSERT_EQ(snap.daemons.size(), 3u);
  std::vector<DaemonKey> keys;
  for (const auto& [key, view] : snap.daemons) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<DaemonKey>{{"zeta", 2}, {"api", 7}, {"web", 7}}));
  EXPECT_EQ(snap.daemons.at({"web", 7}),
            (DaemonView{LV{LV::BackingOff{250}}, "web", DaemonHealth{DaemonHealth::Degraded{"slow"}}, kLocal, 0, 3,
                        kDaemonDown}));
  EXPECT_EQ(snap.daemons.at({"api", 7}).lifecycle, LV{LV::CrashLooping{0}});
  EXPECT_TRUE(snap.daemons.at({"zeta", 2}).lifecycle.is_idle());
}

// Holders come out sorted (10, 20, 30) with leader 20 and target 3. Chain 2 has only a leader and
// is left out; chain 3 has an empty holder set and still appears.
TEST_F(StateSnapshotTest, ChainsComeFromHoldersAndTargetsNotLeadersAlone) {
  state_.chain_holders[1] = {30, 10, 20};
  state_.chain_leaders[1] = 20;
  state_.chain_leaders[2] = 10;  // a leader and nothing else: not listed
  state_.chain_holders[3] = {};  // its holders all left: still listed
  replica_targets_[1] = 3;
  replica_targets_[4] = 2;  // a target only

  const auto chains = build().chains;
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains.at(1), (ChainView{20, {10, 20, 30}, 3}));
  EXPECT_EQ(chains.at(3), (ChainView{std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(chains.at(4), (ChainView{std::nullopt, {}, 2}));
  EXPECT_FALSE(chains.contains(2));
}

// Node 1's RTT of 1 s plus 250,999,999 ns is cut to 1250 ms. Tables that lack a node fill its
// fields with nullopt or kNoNodeByte.
TEST_F(StateSnapshotTest, NodesAreTheUnionOfEveryNodeTable) {
  state_.node_rtt[1] = Duration(1, 250'999'999);
  state_.node_health[2] = 4;
  state_.node_maintenance[3] = M::kMaintenance;
  NodeReport report;
  report.node = 4;
  report.version = "0.37.0";
  state_.node_reports[4] = report;
  state_.node_health[1] = 9;

  const auto nodes = build().nodes;
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes.at(1), (NodeView{1250, std::nullopt, 9, kNoNodeByte}));
  EXPECT_EQ(nodes.at(2), (NodeView{std::nullopt, std::nullopt, 4, kNoNodeByte}));
  EXPECT_EQ(nodes.at(3), (NodeView{std::nullopt, std::nullopt, kNoNodeByte, M::kMaintenance}));
  EXPECT_EQ(nodes.at(4), (NodeView{std::nullopt, report, kNoNodeByte, kNoNodeByte}));
}

// The local node is left out even with entries in every node table. Its maintenance shows as
// 100'000 ms because the clock used in apply is at kT0.
TEST_F(StateSnapshotTest, TheLocalNodeIsNeverInTheNodeMapEvenInMaintenance) {
  // Entering maintenance on this node files it under node_maintenance like any node; the map
  // still lists only the peers, and the local state is the snapshot's own maintenance view.
  const ManualClock clock(kT0, WallTime{});
  state_.apply(GrivixEvent{GrivixEvent::Admin{AdminEvent{AdminEvent::EnterMaintenance{kLocal, std::nullopt}}}}, kLocal,
               clock);
  state_.node_maintenance[3] = M::kMaintenance;
  state_.node_rtt[kLocal] = Duration(0, 1'000'000);
  state_.node_health[kLocal] = 0;
  NodeReport own;
  own.node = kLocal;
  state_.node_reports[kLocal] = own;

  const auto snap = build();
  EXPECT_FALSE(snap.nodes.contains(kLocal));
  ASSERT_EQ(snap.nodes.size(), 1u);
  EXPECT_EQ(snap.nodes.at(3).maintenance, M::kMaintenance);
  EXPECT_EQ(snap.maintenance, (MV{MV::EnteringMaintenance{std::nullopt, 100'000}}));
  EXPECT_EQ(state_.node_maintenance.at(kLocal), M::kEnteringMaintenance) << "the state itself keeps the entry";
}

// Deadlines become time left (2000), and starts become time elapsed (100'000). Values on the wrong
// side of now give 0, as with the past deadline or Recovery at now + 1 s; ExitingMaintenance shows
// 1 ms elapsed.
TEST_F(StateSnapshotTest, MaintenanceAvoidAndActionsAreRelativeToNow) {
  struct Case {
    M state;
    MV view;
  };
  const Case cases[] = {
      {M{M::Active{}}, MV{MV::Active{}}},
      {M{M::EnteringMaintenance{kNow + seconds(2), kT0}}, MV{MV::EnteringMaintenance{2000, 100'000}}},
      {M{M::EnteringMaintenance{std::nullopt, kNow}}, MV{MV::EnteringMaintenance{std::nullopt, 0}}},
      {M{M::EnteringMaintenance{kT0, kT0}}, MV{MV::EnteringMaintenance{0, 100'000}}},
      {M{M::Maintenance{kT0}}, MV{MV::Maintenance{100'000}}},
      {M{M::ExitingMaintenance{kNow - milliseconds(1)}}, MV{MV::ExitingMaintenance{1}}},
      {M{M::DrainFailed{"stuck", kT0}}, MV{MV::DrainFailed{"stuck", 100'000}}},
      {M{M::Recovery{kNow + seconds(1)}}, MV{MV::Recovery{0}}},
  };
  for (const Case& c : cases) {
    state_.maintenance = c.state;
    // Prints the variant index so a failing case can be identified.
    EXPECT_EQ(build().maintenance, c.view) << int(c.state.index());
  }

  // An expired avoid entry stays listed with 0 ms left. The queued action shows its name, its id
  // 11 and an age of 40 ms.
  state_.avoid_list[8] = AvoidEntry{"rtt-degradation: 300 ms", kNow + milliseconds(700)};
  state_.avoid_list[9] = AvoidEntry{"old", kT0};
  state_.action_log.push_back(QueuedAction{GrivixAction{GrivixAction::DropReplica{5}}, kNow - milliseconds(40), 11});
  const auto snap = build();
  EXPECT_EQ(snap.avoid.at(8), (AvoidView{"rtt-degradation: 300 ms", 700}));
  EXPECT_EQ(snap.avoid.at(9).remaining_ms, 0u);
  ASSERT_EQ(snap.recent_actions.size(), 1u);
  EXPECT_EQ(snap.recent_actions[0], (ActionView{"drop_replica", 11, 40}));
  EXPECT_EQ(snap.instance_id, 42u);
}

// The third constructor argument, 9, becomes the snapshot's instance_id. The single migration row
// comes from the MigrationSnapshotSource set on the loop.
TEST(EventLoopSnapshot, TwoBuildsOfOneStateAreEqualAndCarryTheJournals) {
  ManualClock clock(kT0, WallTime(seconds(1'767'225'600)));
  GrivixEventLoop loop(GrivixConfig::defaults(kLocal), clock, 9);
  loop.state.daemons[{"a", 1}].started_at = kT0;
  loop.state.chain_holders[2] = {kLocal};
  loop.replica_targets[2] = 1;
  loop.state.node_health[kLocal] = 1;
  loop.journals.append_admin_audit(AdminEvent{AdminEvent::Cordon{1}}, {}, AuditOutcome::unverified());
  loop.journals.append_log_line(1, "up", 1);
  loop.journals.record_failure("s", "r");
  struct Rows final : MigrationSnapshotSource {
    std::vector<MigrationRow> migration_rows() override { return {MigrationRow{5, 1, 2, 100, 3, 50, 1, 10, 20}}; }
  };
  loop.migration_rows = std::make_shared<Rows>();

  const auto a = loop.build_snapshot(kNow);
  const auto b = loop.build_snapshot(kNow);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.audit.size(), 1u);
  EXPECT_EQ(a.logs.size(), 1u);
  EXPECT_EQ(a.failures.size(), 1u);
  ASSERT_EQ(a.migrations.size(), 1u);
  EXPECT_EQ(a.migrations[0].daemon_origin, 5u);
  EXPECT_EQ(a.instance_id, 9u);
  // Row lists are shared between builds. A later build still differs once time moves or a journal
  // grows.
  EXPECT_TRUE(a.audit.shares_with(b.audit));  // the journals are not copied per build

  EXPECT_NE(loop.build_snapshot(kNow + milliseconds(1)), a);  // since_ms moved
  loop.journals.append_log_line(1, "down", 1);
  EXPECT_NE(loop.build_snapshot(kNow), a);
}

// The pointer from load keeps the first snapshot's content after a publish from another thread,
// and a clone shares the audit rows it was copied from.
TEST(PublishedSnapshotTest, ReadersKeepWhatTheyLoadedAcrossPublications) {
  PublishedSnapshot published;
  // Before any publish, load returns a default-constructed snapshot.
  EXPECT_EQ(*published.load(), GrivixStateSnapshot{});
  GrivixStateSnapshot first;
  first.instance_id = 1;
  first.audit = SharedRows<AuditRow>({AuditRow{}});
  published.publish(first);
  const auto held = published.load();
  GrivixStateSnapshot copy = published.clone();
  EXPECT_TRUE(copy.audit.shares_with(held->audit));  // a clone shares the row lists

  GrivixStateSnapshot second;
  second.instance_id = 2;
  std::thread writer([&] { published.publish(second); });
  writer.join();
  EXPECT_EQ(held->instance_id, 1u);
  EXPECT_EQ(copy, first);
  EXPECT_EQ(published.load()->instance_id, 2u);
}

}  // namespace
}  // namespace qel::grivix
