/*
 * Tests blast_radius, which predicts for an ICE action against a state snapshot the nodes, chains
 * and daemons it touches, any delay it imposes, a stability delta and a list of warnings. One
 * sample snapshot drives a table with every action kind; other tests check the exact float bits of
 * the deltas, empty and run-out snapshots, and that encode_blast_radius gives equal bytes for
 * equal inputs and different bytes when any field, or the order of the warnings, changes.
 */
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using wire::Duration;
using WK = BlastWarning::Kind;
using A = IceAction;

constexpr uint64_t kChain = 7;
constexpr uint64_t kHolder = 20;
constexpr uint64_t kStranger = 99;

// Three nodes, one chain held by 10 and 20, an idle and a backing-off daemon, one migration.
GrivixStateSnapshot sample_snapshot() {
  // Nodes go in as 30, 10, 20 while the expected list is 10, 20, 30, so node lists come out in
  // ascending id order; chain 7 is held by 10 and 20, "busy" on origin 5 is backing off, and both
  // migrations come from daemon origin 3.
  GrivixStateSnapshot s;
  s.nodes[30] = NodeView{};
  s.nodes[10] = NodeView{};
  s.nodes[kHolder] = NodeView{};
  s.chains[kChain] = ChainView{10, {10, kHolder}, std::nullopt};
  s.daemons[{"idle", 4}] = DaemonView{};
  s.daemons[{"busy", 5}].lifecycle.body = DaemonLifecycleView::BackingOff{100};
  s.migrations = SharedRows<MigrationRow>({MigrationRow{.daemon_origin = 3}, MigrationRow{.daemon_origin = 3}});
  return s;
}

// Builds a warning with up to two numeric arguments, zero where unused.
BlastWarning w(WK kind, uint64_t first = 0, uint64_t second = 0) { return BlastWarning{kind, first, second}; }

TEST(BlastRadiusSimulation, EveryActionAgainstOneSnapshot) {
  const GrivixStateSnapshot snap = sample_snapshot();
  const std::vector<uint64_t> all = {10, kHolder, 30};
  struct Case {
    const char* what;
    IceAction action;
    BlastRadius want;
  };
  // An action naming a node lists only that node even when the snapshot lacks it; deltas are 0.05
  // for a peer flush, 0.1 for a global flush, 0.15 for evict and cutover and 0 otherwise; the
  // general warning always comes before the specific one; killing migration 3 names daemon {3, ""}
  // because a listed migration comes from origin 3.
  const Case cases[] = {
      {"freeze", A{A::FreezeCluster{Duration::from_secs(90)}},
       {all, {}, {}, Duration::from_secs(90), 0.0f, {w(WK::FreezeBlocksOperators)}}},
      {"thaw without a freeze", A{A::ThawCluster{}}, {{}, {}, {}, std::nullopt, 0.0f, {w(WK::ThawWithoutFreeze)}}},
      {"flush one node", A{A::FlushAvoidLists{AvoidScope{AvoidScope::Node{kStranger}}}},
       {{kStranger}, {}, {}, std::nullopt, 0.0f, {w(WK::NodeScopedFlush)}}},
      {"flush one peer", A{A::FlushAvoidLists{AvoidScope{AvoidScope::Peer{kStranger}}}},
       {all, {}, {}, std::nullopt, 0.05f, {w(WK::PeerUnavoided, kStranger)}}},
      {"flush everywhere", A{A::FlushAvoidLists{AvoidScope{AvoidScope::Global{}}}},
       {all, {}, {}, std::nullopt, 0.1f, {w(WK::GlobalAvoidFlush)}}},
      {"evict a holder", A{A::ForceEvictReplica{kChain, kHolder}},
       {{kHolder}, {kChain}, {}, std::nullopt, 0.15f, {w(WK::EvictionBypassesCooldown, kChain, kHolder)}}},
      {"evict a non-holder", A{A::ForceEvictReplica{kChain, kStranger}},
       {{kStranger},
        {kChain},
        {},
        std::nullopt,
        0.15f,
        {w(WK::EvictionBypassesCooldown, kChain, kStranger), w(WK::VictimNotHolder, kChain, kStranger)}}},
      {"evict from an unknown chain", A{A::ForceEvictReplica{8, kHolder}},
       {{kHolder},
        {8},
        {},
        std::nullopt,
        0.15f,
        {w(WK::EvictionBypassesCooldown, 8, kHolder), w(WK::EvictionChainMissing, 8)}}},
      {"cut over to a new node", A{A::ForceCutover{kChain, 30}},
       {{30}, {kChain}, {}, std::nullopt, 0.15f, {w(WK::CutoverBypassesScorer, kChain, 30)}}},
      {"cut over to a holder", A{A::ForceCutover{kChain, kHolder}},
       {{kHolder},
        {kChain},
        {},
        std::nullopt,
        0.15f,
        {w(WK::CutoverBypassesScorer, kChain, kHolder), w(WK::TargetAlreadyHolds, kChain, kHolder)}}},
      {"cut over an unknown chain", A{A::ForceCutover{8, kHolder}},
       {{kHolder},
        {8},
        {},
        std::nullopt,
        0.15f,
        {w(WK::CutoverBypassesScorer, 8, kHolder), w(WK::CutoverChainMissing, 8)}}},
      {"restart a backing-off daemon", A{A::ForceRestartDaemon{DaemonRef{5, "busy"}}},
       {{}, {}, {DaemonRef{5, "busy"}}, std::nullopt, 0.0f, {w(WK::RestartBypassesBackoff, 5)}}},
      {"restart an idle daemon", A{A::ForceRestartDaemon{DaemonRef{4, "idle"}}},
       {{},
        {},
        {DaemonRef{4, "idle"}},
        std::nullopt,
        0.0f,
        {w(WK::RestartBypassesBackoff, 4), w(WK::DaemonAlreadyIdle, 4)}}},
      {"restart under another name", A{A::ForceRestartDaemon{DaemonRef{4, "other"}}},
       {{},
        {},
        {DaemonRef{4, "other"}},
        std::nullopt,
        0.0f,
        {w(WK::RestartBypassesBackoff, 4), w(WK::DaemonNotObserved, 4)}}},
      {"kill a listed migration", A{A::KillMigration{3}},
       {{}, {}, {DaemonRef{3, ""}}, std::nullopt, 0.0f, {w(WK::KillIsLocalOnly, 3)}}},
      {"kill an unlisted migration", A{A::KillMigration{4}},
       {{}, {}, {}, std::nullopt, 0.0f, {w(WK::KillIsLocalOnly, 4)}}},
  };
  // Whole results are compared, so the order of the warnings is checked too.
  for (const Case& c : cases) EXPECT_EQ(blast_radius(snap, c.action), c.want) << c.what;
}

TEST(BlastRadiusSimulation, DeltasAreTheNearestSinglePrecisionValues) {
  const GrivixStateSnapshot snap;
  // Comparing the raw bits catches a delta that is one step off from the expected float; the empty
  // snapshot gives the same deltas as the sample here.
  const auto bits = [&snap](IceAction::Body body) {
    return std::bit_cast<uint32_t>(blast_radius(snap, IceAction{std::move(body)}).stability_delta);
  };
  EXPECT_EQ(bits(A::FlushAvoidLists{AvoidScope{AvoidScope::Peer{1}}}), 0x3D4CCCCDu);
  EXPECT_EQ(bits(A::FlushAvoidLists{AvoidScope{AvoidScope::Global{}}}), 0x3DCCCCCDu);
  EXPECT_EQ(bits(A::ForceEvictReplica{1, 2}), 0x3E19999Au);
  EXPECT_EQ(bits(A::ForceCutover{1, 2}), 0x3E19999Au);
}

TEST(BlastRadiusSimulation, EdgesOfTheSnapshot) {
  GrivixStateSnapshot empty;
  // An empty snapshot gives a freeze no nodes, but the delay and the warning still appear.
  const BlastRadius freeze = blast_radius(empty, A{A::FreezeCluster{Duration::from_secs(1)}});
  EXPECT_TRUE(freeze.nodes.empty());
  EXPECT_EQ(freeze.delay, Duration::from_secs(1));
  EXPECT_EQ(freeze.warnings, std::vector<BlastWarning>{w(WK::FreezeBlocksOperators)});

  GrivixStateSnapshot run_out;
  run_out.freeze_remaining_ms = 0;  // passed, not yet cleared
  // A remaining time that is set, even at 0, counts as a freeze, so thaw warns that reconcile
  // resumes instead of warning of no freeze.
  EXPECT_EQ(blast_radius(run_out, A{A::ThawCluster{}}).warnings,
            std::vector<BlastWarning>{w(WK::ThawResumesReconcile)});
  // With no migrations in the snapshot, a kill names no daemon.
  EXPECT_TRUE(blast_radius(empty, A{A::KillMigration{3}}).daemons.empty());
}

TEST(BlastRadiusSimulation, SameInputsSameHashAndEveryFieldMovesIt) {
  const GrivixStateSnapshot snap = sample_snapshot();
  const IceAction evict{A::ForceEvictReplica{kChain, kStranger}};
  const BlastRadius base = blast_radius(snap, evict);
  // A result built from a fresh copy of the same snapshot encodes to the same bytes, so the
  // encoding depends only on the inputs.
  EXPECT_EQ(encode_blast_radius(blast_radius(sample_snapshot(), evict)), encode_blast_radius(base));

  std::vector<BlastRadius> variants(7, base);
  variants[0].nodes.push_back(1);
  variants[1].chains = {kChain + 1};
  variants[2].daemons = {DaemonRef{1, "x"}};
  variants[3].delay = Duration::from_millis(1);
  variants[4].stability_delta = 0.1f;
  variants[5].warnings.pop_back();
  std::swap(variants[6].warnings[0], variants[6].warnings[1]);  // same warnings, other order
  // Each variant changes exactly one thing from base, and each must encode differently.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(encode_blast_radius(variants[i]), encode_blast_radius(base)) << i;
  }
}

}  // namespace
}  // namespace qel::grivix
