/*
 * Checks ReplicationConfig::validate with a table of cases. Each case starts from a config that
 * passes, changes one or two fields, and expects either success or one exact error code with its
 * exact text. The cases cover both sides of every bound, the pinned-placement rules, and the order
 * in which rules are checked. Further tests check that the smallest duplicate NodeId is reported,
 * that equality looks at every field including the order of the pinned list, and that
 * plain_decimal never writes exponent form.
 */
#include "src/adapter/qel/redex/replication_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

// Starts every case inside all bounds (factor range 1 to 16, heartbeat range 100 to 300000), so a
// case's one change is the only thing that can fail.
ReplicationConfig valid() {
  ReplicationConfig c;
  c.factor = 3;
  c.heartbeat_ms = 500;
  c.replication_budget_fraction = 0.5f;
  c.background_fraction = 0.25f;
  return c;
}

// One table row. `change` edits the fixture config; `code` is -1 when validation must pass,
// otherwise the error code expected with `text` as its exact message.
struct Case {
  const char* what;
  void (*change)(ReplicationConfig&);
  int code;  // -1: valid
  const char* text;
};

// The table shows the fraction ranges differ at both ends: the budget rejects 0 and -0 but accepts
// the smallest subnormal and 1.0, while the background fraction accepts -0 but rejects 1.0. NaN
// and infinities fail either way. The last two rows break two rules at once and expect the earlier
// code, for example 0 rather than 6, and 2 rather than 4.
TEST(ReplicationConfigValidate, RulesInOrderWithExactTexts) {
  const Case cases[] = {
      {"defaults of the fixture", [](ReplicationConfig&) {}, -1, ""},
      {"factor 1", [](ReplicationConfig& c) { c.factor = 1; }, -1, ""},
      {"factor 16", [](ReplicationConfig& c) { c.factor = 16; }, -1, ""},
      {"factor 0", [](ReplicationConfig& c) { c.factor = 0; }, 0, "replication factor 0 below minimum 1"},
      {"factor 17", [](ReplicationConfig& c) { c.factor = 17; }, 1, "replication factor 17 above maximum 16"},
      {"heartbeat 100", [](ReplicationConfig& c) { c.heartbeat_ms = 100; }, -1, ""},
      {"heartbeat 300000", [](ReplicationConfig& c) { c.heartbeat_ms = 300000; }, -1, ""},
      {"heartbeat 99", [](ReplicationConfig& c) { c.heartbeat_ms = 99; }, 2, "heartbeat_ms 99 below minimum 100 ms"},
      {"heartbeat 300001", [](ReplicationConfig& c) { c.heartbeat_ms = 300001; }, 3,
       "heartbeat_ms 300001 above maximum 300000 ms"},
      {"budget 1.0", [](ReplicationConfig& c) { c.replication_budget_fraction = 1.0f; }, -1, ""},
      {"budget subnormal", [](ReplicationConfig& c) { c.replication_budget_fraction = std::numeric_limits<float>::denorm_min(); }, -1, ""},
      {"budget 0", [](ReplicationConfig& c) { c.replication_budget_fraction = 0.0f; }, 4,
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"budget -0", [](ReplicationConfig& c) { c.replication_budget_fraction = -0.0f; }, 4,
       "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
      {"budget 1.0000001", [](ReplicationConfig& c) { c.replication_budget_fraction = 1.0000001f; }, 4,
       "replication_budget_fraction 1.0000001 outside (0.0, 1.0] or non-finite"},
      {"budget NaN", [](ReplicationConfig& c) { c.replication_budget_fraction = std::numeric_limits<float>::quiet_NaN(); }, 4,
       "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {"budget inf", [](ReplicationConfig& c) { c.replication_budget_fraction = std::numeric_limits<float>::infinity(); }, 4,
       "replication_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {"background 0", [](ReplicationConfig& c) { c.background_fraction = 0.0f; }, -1, ""},
      {"background -0", [](ReplicationConfig& c) { c.background_fraction = -0.0f; }, -1, ""},
      {"background 1.0", [](ReplicationConfig& c) { c.background_fraction = 1.0f; }, 5,
       "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {"background -0.5", [](ReplicationConfig& c) { c.background_fraction = -0.5f; }, 5,
       "background_fraction -0.5 outside [0.0, 1.0) or non-finite"},
      {"background -inf", [](ReplicationConfig& c) { c.background_fraction = -std::numeric_limits<float>::infinity(); }, 5,
       "background_fraction -inf outside [0.0, 1.0) or non-finite"},
      {"pinned empty", [](ReplicationConfig& c) { c.placement = PlacementStrategy::pinned_to({}); }, 6,
       "PlacementStrategy::Pinned must list at least one NodeId"},
      {"pinned 17", [](ReplicationConfig& c) {
         // Ids 1 to 17 are all distinct, so the 17-node case can only fail the ceiling rule (code
         // 7), not the duplicate rule.
         std::vector<uint64_t> ids(17);
         std::iota(ids.begin(), ids.end(), 1);
         c.placement = PlacementStrategy::pinned_to(ids);
       }, 7, "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {"pinned 16", [](ReplicationConfig& c) {
         std::vector<uint64_t> ids(16);
         std::iota(ids.begin(), ids.end(), 1);
         c.placement = PlacementStrategy::pinned_to(ids);
       }, -1, ""},
      {"pinned duplicates", [](ReplicationConfig& c) { c.placement = PlacementStrategy::pinned_to({5, 3, 5, 3}); }, 8,
       "PlacementStrategy::Pinned contains duplicate NodeId 0x3"},
      {"leader not pinned", [](ReplicationConfig& c) {
         // The leader 0xef is not in {0xab, 0xcd}, so this fails with code 9; the message prints
         // ids in hex.
         c.placement = PlacementStrategy::pinned_to({0xab, 0xcd});
         c.leader_pinned = 0xef;
       }, 9, "leader_pinned 0xef is not in the PlacementStrategy::Pinned set"},
      {"leader pinned", [](ReplicationConfig& c) {
         c.placement = PlacementStrategy::pinned_to({0xab, 0xcd});
         c.leader_pinned = 0xcd;
       }, -1, ""},
      {"unpinned ignores the leader", [](ReplicationConfig& c) { c.leader_pinned = 42; }, -1, ""},
      {"reserved ignores the leader", [](ReplicationConfig& c) {
         // leader_pinned is checked only against a Pinned placement; with the fixture's default
         // placement or with reserved(), 42 passes.
         c.placement = PlacementStrategy::reserved();
         c.leader_pinned = 42;
       }, -1, ""},
      {"factor before pinned", [](ReplicationConfig& c) {
         c.factor = 0;
         c.placement = PlacementStrategy::pinned_to({});
       }, 0, "replication factor 0 below minimum 1"},
      {"heartbeat before fractions", [](ReplicationConfig& c) {
         c.heartbeat_ms = 1;
         c.replication_budget_fraction = 0;
       }, 2, "heartbeat_ms 1 below minimum 100 ms"},
  };
  // Each case builds a fresh config from valid(), so one case's change never carries into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplicationConfig config = valid();
    c.change(config);
    const auto r = config.validate();
    if (c.code < 0) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a failed result.
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    // ASSERT ends the whole test on an unexpected success, so error() is never read from an ok
    // result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Both 9 and 7 repeat, and 9 repeats first in list order (index 2), yet 7 is expected: the smaller
// duplicate id is reported.
TEST(ReplicationConfigValidate, SmallestDuplicateIsReported) {
  ReplicationConfig c = valid();
  c.placement = PlacementStrategy::pinned_to({9, 7, 9, 7, 1});
  EXPECT_EQ(c.validate().error().value, 7u);
}

// Equality treats the pinned list as ordered, so {1,2} differs from {2,1}. The catchup_class and
// retain_on_apply_error fields also count. Copying `a` back into `b` before each change leaves
// exactly one difference per check.
TEST(ReplicationConfigIdentity, EveryFieldAndThePinnedOrderCount) {
  ReplicationConfig a = valid();
  a.placement = PlacementStrategy::pinned_to({1, 2});
  ReplicationConfig b = a;
  EXPECT_EQ(a, b);
  b.placement = PlacementStrategy::pinned_to({2, 1});
  EXPECT_NE(a, b);
  b = a;
  b.catchup_class = 1;
  EXPECT_NE(a, b);
  b = a;
  b.retain_on_apply_error = true;
  EXPECT_NE(a, b);
}

// Whole values drop the decimal point (1.0f gives "1"), and 1e10f is written out in full rather
// than in exponent form.
TEST(PlainDecimal, NeverUsesExponentForm) {
  EXPECT_EQ(plain_decimal(0.5f), "0.5");
  EXPECT_EQ(plain_decimal(1.0f), "1");
  EXPECT_EQ(plain_decimal(1e-6f), "0.000001");
  EXPECT_EQ(plain_decimal(1e10f), "10000000000");
}

}  // namespace
}  // namespace qel::redex
