/*
 * Tests ReplicationCoordinator: which (from, to, event) steps it accepts, and the side effects of
 * each step. A FakeNode records every causal-tag call and can be made to fail them. The Fixture
 * wires the coordinator to that node (node id 7), a stats object and a manual clock, and an
 * observer collects the kind of each transition record. A last test checks causal_tag_text and how
 * CausalTagNode edits the tag set of a HeldCapabilities.
 */
#include "src/adapter/qel/redex/causal_tag_node.hpp"
#include "src/adapter/qel/redex/replication_coordinator.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using R = ReplicationRole;
using Kind = StepResult::Kind;

// Records the node calls; fails them on demand.
struct FakeNode final : CoordinatorNode {
  // The call is recorded before `fail` is checked, so a failing call still shows up in `calls`.
  asio::awaitable<Status<adapter::AdapterError>> set_causal_tag(uint64_t id, uint64_t position) override {
    calls.push_back("set " + std::to_string(id) + " " + std::to_string(position));
    if (fail) co_return adapter::AdapterError::connection("announce failed");
    co_return Unit{};
  }
  asio::awaitable<Status<adapter::AdapterError>> clear_causal_tag(uint64_t id) override {
    calls.push_back("clear " + std::to_string(id));
    if (fail) co_return adapter::AdapterError::connection("announce failed");
    co_return Unit{};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

struct Fixture {
  Fixture() {
    // Node id 7 is what appears in the recorded calls, as in "set 7 42".
    coordinator = std::make_shared<ReplicationCoordinator>(ReplicationConfig{}, 7, node, stats, rt.clock);
    coordinator->set_observer([this](const TransitionRecord& r) { records.push_back(r.kind); });
  }
  // block_on runs the coroutine to completion on the manual runtime, so each step's result is
  // ready when this returns.
  StepResult step(R to, uint8_t event) { return rt.rt.block_on(coordinator->step(to, event)); }
  // Walks a new coordinator to `role` through allowed steps.
  void reach(R role) {
    // Follows the only path the table allows from Stopped: Follower with event 0, Candidate with
    // 1, Leader with 2. Results are not checked here; TransitionTable asserts the role it reached.
    if (role == R::Stopped) return;
    step(R::Follower, 0);
    if (role == R::Follower) return;
    step(R::Candidate, 1);
    if (role == R::Candidate) return;
    step(R::Leader, 2);
  }

  test::ManualRuntime rt;
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::shared_ptr<ReplicationStats> stats = std::make_shared<ReplicationStats>();
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::vector<uint64_t> records;
};

TEST(ReplicationCoordinator, TransitionTable) {
  struct Case {
    const char* what;
    R from;
    R to;
    uint8_t event;
    Kind kind;
    // nullopt where the (from, to) pair is not in the table at all. Where the pair exists but the
    // event is wrong, the Refused result still reports that event (Stopped to Follower with 5).
    std::optional<uint8_t> reported_event;
  };
  const Case cases[] = {
      {"start", R::Stopped, R::Follower, 0, Kind::Transitioned, 0},
      {"start with the wrong event", R::Stopped, R::Follower, 5, Kind::Refused, 5},
      {"stopped to candidate: no such pair", R::Stopped, R::Candidate, 1, Kind::Refused, std::nullopt},
      {"stopped again, event 8", R::Stopped, R::Stopped, 8, Kind::NoOp, 8},
      {"stopped again, event 5", R::Stopped, R::Stopped, 5, Kind::Refused, std::nullopt},
      {"leader lost", R::Follower, R::Candidate, 1, Kind::Transitioned, 1},
      {"elected", R::Candidate, R::Leader, 2, Kind::Transitioned, 2},
      {"elected with event 3", R::Candidate, R::Leader, 3, Kind::Refused, 3},
      {"candidate to candidate", R::Candidate, R::Candidate, 1, Kind::Refused, std::nullopt},
      {"another elected", R::Candidate, R::Follower, 3, Kind::Transitioned, 3},
      {"leader leaves with 6", R::Leader, R::Stopped, 6, Kind::Transitioned, 6},
      {"leader stops with 4", R::Leader, R::Stopped, 4, Kind::Transitioned, 4},
      {"leader stops with 5", R::Leader, R::Stopped, 5, Kind::Refused, 5},
      {"follower leaves with 5", R::Follower, R::Stopped, 5, Kind::Transitioned, 5},
      {"candidate leaves with 7", R::Candidate, R::Stopped, 7, Kind::Transitioned, 7},
      {"shutdown from candidate", R::Candidate, R::Stopped, 8, Kind::Transitioned, 8},
      {"stepped down", R::Leader, R::Follower, 9, Kind::Transitioned, 9},
      {"follower to leader", R::Follower, R::Leader, 2, Kind::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Fixture per case, so each row starts from a new coordinator and empty records.
    Fixture f;
    f.reach(c.from);
    ASSERT_EQ(f.coordinator->role(), c.from);
    const StepResult r = f.step(c.to, c.event);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.to, c.to);
    EXPECT_EQ(r.event, c.reported_event);
    // The role changes only on Transitioned; Refused and NoOp leave it at `from`.
    EXPECT_EQ(f.coordinator->role(), c.kind == Kind::Transitioned ? c.to : c.from);
  }
}

TEST(ReplicationCoordinator, TagsCountersAndRecords) {
  Fixture f;
  // Stopping a stopped coordinator calls nothing.
  EXPECT_EQ(f.step(R::Stopped, 8).kind, Kind::NoOp);
  EXPECT_TRUE(f.node->calls.empty());

  f.coordinator->raise_causal_position(42);
  // The position is raised to 42, and the later 40 leaves it at 42, which is why every
  // announcement below carries 42.
  f.coordinator->raise_causal_position(40);  // never lowered
  f.step(R::Follower, 0);
  f.step(R::Candidate, 1);
  f.step(R::Leader, 2);
  f.step(R::Follower, 9);
  f.step(R::Candidate, 1);
  f.step(R::Leader, 2);
  f.step(R::Stopped, 6);
  // Seven steps produce three announcements at 42 and one clear on the final stop, five observer
  // records, and two each of BecameLeader and LeadersLost.
  EXPECT_EQ(f.node->calls, (std::vector<std::string>{"set 7 42", "set 7 42", "set 7 42", "clear 7"}));
  EXPECT_EQ(f.records, (std::vector<uint64_t>{0, 2, 3, 2, 4}));
  EXPECT_EQ(f.stats->get(ReplicationStats::BecameLeader), 2u);
  EXPECT_EQ(f.stats->get(ReplicationStats::LeadersLost), 2u);
  EXPECT_EQ(f.stats->get(ReplicationStats::TagClearFailures), 0u);

  // A failed withdrawal: the role changed anyway, word 8 counts it, no record.
  Fixture g;
  g.reach(R::Follower);
  // `fail` is set only after reaching Follower, so only the clear made on stopping fails.
  g.node->fail = true;
  const StepResult r = g.step(R::Stopped, 5);
  EXPECT_EQ(r.kind, Kind::TagFailure);
  EXPECT_EQ(r.error.text(), "connection error: announce failed");
  EXPECT_EQ(g.coordinator->role(), R::Stopped);
  EXPECT_EQ(g.stats->get(ReplicationStats::TagClearFailures), 1u);
  // Only the start's record is present: the failed withdrawal adds none.
  EXPECT_EQ(g.records, (std::vector<uint64_t>{0}));
}

TEST(CausalTag, TextAndSetEdits) {
  // The id is written as 16 zero-padded lower-case hex digits, and the position in decimal.
  EXPECT_EQ(causal_tag_text(1, 42), "causal:0000000000000001:42");
  EXPECT_EQ(causal_tag_text(0xabcdef0123456789, 0), "causal:abcdef0123456789:0");

  test::ManualRuntime rt;
  auto held = std::make_shared<HeldCapabilities>();
  behavior::CapabilitySet start;
  for (const char* t : {"causal:0000000000000001:7", "causal:0000000000000001[x]", "causal:0000000000000001",
                        "causal:00000000000000012:1", "causal:0000000000000002:5", "hardware.gpu=1"}) {
    start.tags.insert(*behavior::Tag::parse(t));
  }
  ASSERT_TRUE(rt.rt.block_on(held->announce(start)).ok());
  CausalTagNode node(held);
  // Setting node 1 to 42 removes its ":7", "[x]" and bare forms and adds ":42". The 17-digit form
  // is kept, so 6 tags become 4.
  ASSERT_TRUE(rt.rt.block_on(node.set_causal_tag(1, 42)).ok());
  std::vector<std::string> texts;
  for (const auto& t : held->current().tags) texts.push_back(t.text());
  // Sorted so the comparison does not depend on the order in which current() yields tags.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"causal:00000000000000012:1", "causal:0000000000000001:42",
                                             "causal:0000000000000002:5", "hardware.gpu=1"}));
  ASSERT_TRUE(rt.rt.block_on(node.clear_causal_tag(1)).ok());
  // Clearing node 1 removes only its ":42" tag, leaving 3 of the 4.
  EXPECT_EQ(held->current().tags.size(), 3u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
