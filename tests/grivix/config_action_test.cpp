/*
 * Tests that GrivixConfig::defaults fills every tuning field with fixed values, and that the
 * result differs from a default-built record only in local_node. Tests that each GrivixAction
 * alternative has a fixed kind index and name, and that QueuedAction and NodeReport compare field
 * by field. one_of_each_kind builds one action per kind in index order, so the kind test can use
 * each vector position as that action's expected kind.
 */
#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/node_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using wire::Duration;

TEST(GrivixConfig, DefaultsHoldTheConsoleValues) {
  const GrivixConfig c = GrivixConfig::defaults(0xFEEDu);
  EXPECT_EQ(c.local_node, 0xFEEDu);
  EXPECT_EQ(c.source_capacity, 1024u);
  EXPECT_EQ(c.action_capacity, 1024u);
  EXPECT_EQ(c.replica_pull_spacing, Duration(0, 250'000'000));
  EXPECT_EQ(c.replica_op_cooldown, Duration(60, 0));
  EXPECT_EQ(c.backpressure_high_watermark, 1000u);
  EXPECT_EQ(c.backpressure_low_watermark, 200u);
  EXPECT_EQ(c.max_blob_migrations_per_sec, 10u);
  EXPECT_EQ(c.max_defer_count, 16u);
  EXPECT_EQ(c.eviction_cooldown, Duration(300, 0));
  EXPECT_EQ(c.heat_resample_interval, Duration(30, 0));
  EXPECT_EQ(c.heat_threshold, 0.5f);
  EXPECT_EQ(c.heat_min_gain, 0.2f);
  EXPECT_EQ(c.heat_cost_weight, 0.1f);
  EXPECT_EQ(c.tick_interval, Duration(0, 250'000'000));
  EXPECT_EQ(c.rtt_avoid_threshold, Duration(0, 250'000'000));
  EXPECT_EQ(c.avoid_ttl, Duration(300, 0));
  EXPECT_EQ(c.default_drain_window, Duration(600, 0));
  EXPECT_EQ(c.recovery_period, Duration(300, 0));
  // Only the node id differs from a default-built record.
  GrivixConfig plain;
  EXPECT_EQ(plain.local_node, 0u);
  plain.local_node = 0xFEED;
  // Whole-record equality after setting only local_node shows that defaults() sets nothing else
  // beyond what the default constructor already does.
  EXPECT_EQ(plain, c);
}

// Entries must stay in kind-index order, 0 through 10, because the test compares each position
// with kind() and with the names table.
std::vector<GrivixAction> one_of_each_kind() {
  const MonoTime t{std::chrono::seconds(42)};
  return {
      {GrivixAction::StartDaemon{"a", 1}},
      {GrivixAction::StopDaemon{"a", 1, "desired-state intent: Stop", t}},
      {GrivixAction::PullReplica{2, 3}},
      {GrivixAction::DropReplica{2}},
      {GrivixAction::RequestPlacement{9, {5, 7}, 2}},
      {GrivixAction::RequestEviction{2, 5}},
      {GrivixAction::MigrateBlob{{1, 2, 3}}},
      {GrivixAction::ReduceHeat{4, 5}},
      {GrivixAction::MarkAvoid{"rtt-degradation: 251 ms", Duration::from_secs(300), 8}},
      {GrivixAction::ApplyBackoff{"a", 1, t}},
      {GrivixAction::CommitMaintenanceTransition{MaintenanceTarget{MaintenanceTarget::DrainFailed{"late"}}, 1}},
  };
}

TEST(GrivixAction, KindsHaveTheirFixedIndexAndName) {
  const char* names[] = {
      "start_daemon",     "stop_daemon",  "pull_replica", "drop_replica", "request_placement",
      "request_eviction", "migrate_blob", "reduce_heat",  "mark_avoid",   "apply_backoff",
      "commit_maintenance_transition",
  };
  const auto actions = one_of_each_kind();
  // Ties the list to kKindCount, so a new kind without a matching entry here fails this assertion.
  ASSERT_EQ(actions.size(), GrivixAction::kKindCount);
  for (std::size_t kind = 0; kind < actions.size(); ++kind) {
    EXPECT_EQ(actions[kind].kind(), kind);
    EXPECT_EQ(actions[kind].kind_name(), names[kind]);
    EXPECT_EQ(action_kind_name(kind), names[kind]);
    // A copy is an equal action of the same kind, and differs from every other kind.
    const GrivixAction copy = actions[kind];
    EXPECT_EQ(copy, actions[kind]);
    EXPECT_EQ(copy.kind(), kind);
    for (std::size_t other = 0; other < actions.size(); ++other) {
      if (other != kind) {
        EXPECT_NE(copy, actions[other]);
      }
    }
  }
  // 11 is one past the last of the eleven listed kinds, and the free function answers "unknown"
  // for it.
  EXPECT_EQ(action_kind_name(11), "unknown");
}

TEST(QueuedAction, CarriesActionStampAndId) {
  const QueuedAction q{GrivixAction{GrivixAction::DropReplica{4}}, MonoTime(std::chrono::seconds(7)), 1};
  QueuedAction copy = q;
  EXPECT_EQ(copy, q);
  // Only action_id changes, and the copies become unequal, so the id takes part in comparison.
  copy.action_id = 2;
  EXPECT_NE(copy, q);
}

NodeReport report() {
  NodeReport r;
  r.node = 3;
  r.cpu_1m = 0.75;
  r.memory = {1 << 20, 1 << 30};
  // Used disk is left empty while the total is set, which the test below relies on.
  r.disk = {std::nullopt, 1ull << 40};
  r.version = std::string("0.37.0");
  r.sat = 0.5f;
  r.caps = {"gpu", "arm64"};
  return r;
}

TEST(NodeReport, EqualOnlyWhenEveryFieldIs) {
  const NodeReport a = report();
  NodeReport b = report();
  EXPECT_EQ(a, b);
  // "arm64" was inserted after "gpu" but comes first, so caps iterates in sorted order rather than
  // insertion order.
  EXPECT_EQ(*b.caps.begin(), "arm64");  // an ordered set
  // A present zero is not equal to an empty optional, so this single change makes the reports
  // differ.
  b.disk.used = 0;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel::grivix
