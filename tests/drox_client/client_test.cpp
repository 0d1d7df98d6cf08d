/*
 * Tests the client that submits admin commands and ICE actions into a Grivix runtime, and the sink
 * that forwards daemon lifecycle events into the runtime's channel. Each fixture test calls start
 * to generate an operator keypair, build runtime parts whose policy lists that operator, and build
 * a DroxClient from the parts' handles; spawn then moves the parts into a running runtime on a
 * manual runtime and clock. Admin helpers return a receipt or an error, while ICE failures arrive
 * as lines on the status sink. tick lets the loop apply what was submitted, after which outcomes
 * are read from the audit rows of the client's published state snapshot.
 */
#include "src/adapter/qel/drox_client/client.hpp"
#include "src/adapter/qel/drox_client/event_sink.hpp"

#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using grivix::AdminEvent;
using grivix::AuditOutcome;
using grivix::GrivixEvent;

constexpr uint64_t kLocal = 0x10;

// The sink appends under the mutex and taken copies under the same lock, so a reader never sees a
// half-made push.
struct StatusLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The lambda captures this, so the StatusLines must outlive every sink it hands out; the fixture
  // holds it as a member for that reason.
  StatusSink sink() {
    return [this](std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A console-like runtime: the operator registered in the policy with quorum 1, the client with no
// verifier and quorum 1.
struct RuntimeShape {
  // policy_quorum is the runtime's required signature count and client_quorum the client's
  // required ICE signature count; with a single operator key only 1 can be met.
  uint64_t policy_quorum = 1;
  uint64_t client_quorum = 1;
  // When false, the client keeps whatever verifier for_runtime gave it with a null third argument;
  // when true it gets either the policy's operator keys or an empty key set.
  bool verifier = false;
  bool verifier_lists_operator = true;
  // Bounds the event channel into the loop; the full-channel test lowers it to 1.
  uint64_t source_capacity = 1024;
};

class DroxClientTest : public ::testing::Test {
 protected:

  // start must come before spawn: it fills parts_ and client_, and spawn then moves parts_ into
  // the running runtime, so spawn runs once per start.
  void start(RuntimeShape setup = {}) {
    // A fresh keypair each time; its node id and entity id bytes form the only operator entry,
    // shared by the policy and the optional verifier.
    operator_key_ = std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
    const auto op_id = operator_key_->node_id();
    const auto keys = std::make_shared<const grivix::OperatorKeys>(
        grivix::OperatorKeys{{op_id, operator_key_->entity_id().bytes()}});

    grivix::GrivixConfig config = grivix::GrivixConfig::defaults(kLocal);
    config.source_capacity = setup.source_capacity;
    grivix::GrivixRuntimeOptions options;
    options.loop_config = config;
    options.executor_config = config;
    options.instance_id = 9;
    grivix::OperatorPolicy policy;
    policy.required_signatures = setup.policy_quorum;
    policy.operators = keys;
    options.policy = policy;
    options.migration_aborter = std::make_shared<grivix::NoopMigrationAborter>();
    // Building only: no task runs until spawn, which lets the full-channel test submit before the
    // loop exists.
    parts_.emplace(grivix::build_grivix_runtime(std::move(options), m_.clock));

    auto client = DroxClient::Parts::for_runtime(parts_->handles, operator_key_, nullptr);
    if (setup.verifier) {
      client.verifier = setup.verifier_lists_operator ? keys
                                                      : std::make_shared<const grivix::OperatorKeys>();
    }
    client.required_ice_signatures = setup.client_quorum;
    client_ = std::make_shared<DroxClient>(std::move(client), m_.clock);
  }

  void spawn() { runtime_.emplace(grivix::spawn_grivix_runtime(m_.rt, std::move(*parts_))); }

  // Lets the loop take what was submitted and publish it.
  void tick() {
    // The first settle lets submitted work reach the loop; the 250 ms advance is what the freeze
    // test later sees subtracted from the remaining freeze; the second settle runs whatever that
    // advance woke.
    ASSERT_TRUE(test::settle(m_.rt));
    m_.clock.advance(milliseconds(250));
    ASSERT_TRUE(test::settle(m_.rt));
  }

  std::vector<grivix::AuditRow> audit() const {
    // Reads only what the loop has published, so it reflects submissions after a tick and not
    // before.
    const auto snap = client_->state->load();
    return {snap->audit.begin(), snap->audit.end()};
  }

  void ice(grivix::IceRequest request, std::string_view verb) {
    // Blocks until the submission is done; failures show up as lines on status_ rather than as a
    // return value.
    m_.rt.block_on(submit_ice_action(client_, std::move(request), verb, status_.sink()));
  }

  // Members are destroyed in reverse order, so the manual runtime and clock outlive the runtime,
  // parts and client that run on them.
  test::ManualRuntime m_;
  std::shared_ptr<const identity::EntityKeypair> operator_key_;
  std::optional<grivix::GrivixRuntimeParts> parts_;
  std::optional<grivix::GrivixRuntime> runtime_;
  std::shared_ptr<DroxClient> client_;
  StatusLines status_;
};

// Receipts count from 1 across both submit paths, so the uncordon gets 2; their time is the manual
// clock's wall time, checked before any tick moves it.
TEST_F(DroxClientTest, AdminReceiptsAreNumberedFromOne) {
  start();
  spawn();
  const auto first = m_.rt.block_on(admin(client_).cordon(3));
  const auto second = m_.rt.block_on(submit_admin_command(client_, AdminEvent{AdminEvent::Uncordon{3}}, "uncordon"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->verb, "cordon");
  EXPECT_EQ(first->operator_id, operator_key_->node_id());
  EXPECT_EQ(first->at, m_.clock.wall());
  EXPECT_EQ(second->seq, 2u);
  tick();
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, AuditOutcome::unverified());  // no verifier: sent unsigned
  EXPECT_TRUE(rows[0].operators.empty());
}

// A verifier that lists the operator makes the client sign, and the audit row names that operator
// as signer.
TEST_F(DroxClientTest, WithAVerifierAdminCommandsAreSignedAndAccepted) {
  start({.verifier = true});
  spawn();
  ASSERT_TRUE(m_.rt.block_on(admin(client_).cordon(3)));
  tick();
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, AuditOutcome::accepted());
  EXPECT_EQ(rows[0].operators, (std::vector<uint64_t>{operator_key_->node_id()}));
}

// Freeze goes through the ICE path: no status line means the client raised nothing, and the audit
// shows the freeze accepted with the operator's signature.
TEST_F(DroxClientTest, FreezeCommitsAsAVerifiedProposalAndSetsTheCooldown) {
  start();
  spawn();
  ice(client_->ice().freeze_cluster(wire::Duration::from_secs(60)), "freeze_cluster");
  tick();
  EXPECT_TRUE(status_.taken().empty());
  auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, (AdminEvent{AdminEvent::FreezeCluster{wire::Duration::from_secs(60)}}));
  EXPECT_EQ(rows[0].outcome, AuditOutcome::accepted());
  EXPECT_EQ(rows[0].operators, (std::vector<uint64_t>{operator_key_->node_id()}));
  EXPECT_TRUE(client_->snapshot().freeze_remaining_ms.has_value());

  // The ICE cooldown now holds back the next cluster-wide verb.
  ice(client_->ice().freeze_cluster(wire::Duration::from_secs(60)), "freeze_cluster");
  // The second freeze still reaches the runtime and is recorded there as a rejection, not as a
  // status line.
  tick();
  rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[1].outcome.rejected());
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(rows[1].outcome.body).code, "ice_cooldown_active");
}

// With client quorum 2 and one operator, every verb is refused by the client: one status line per
// verb and nothing reaches the audit.
TEST_F(DroxClientTest, ClientQuorumAboveOneRefusesEveryIceVerbBeforeTheRuntime) {
  start({.client_quorum = 2});
  spawn();
  const auto surface = client_->ice();
  const std::vector<std::pair<grivix::IceRequest, std::string_view>> verbs = {
      {surface.freeze_cluster(wire::Duration::from_secs(1)), "freeze_cluster"},
      {surface.thaw_cluster(), "thaw_cluster"},
      {surface.force_evict_replica(1, 2), "force_evict_replica"},
      {surface.kill_migration(7), "kill_migration"},
  };
  for (const auto& [request, verb] : verbs) ice(request, verb);
  tick();
  const auto lines = status_.taken();
  ASSERT_EQ(lines.size(), verbs.size());
  // Status lines read "ICE <verb> rejected: commit failed — " followed by the error text with its
  // kind tag.
  EXPECT_EQ(lines[0],
            "ICE freeze_cluster rejected: commit failed — <<drox-sdk-kind:insufficient_signatures>>ICE commit requires "
            "2 operator signatures; got 1");
  EXPECT_EQ(lines[3].substr(0, 30), "ICE kill_migration rejected: c");
  EXPECT_TRUE(audit().empty());
}

// The client needs one signature and sends; the runtime's policy needs two, so the refusal is an
// audit row and no status line appears.
TEST_F(DroxClientTest, PolicyQuorumOfTwoRejectsInTheRuntime) {
  start({.policy_quorum = 2});
  spawn();
  ice(client_->ice().thaw_cluster(), "thaw_cluster");
  tick();
  EXPECT_TRUE(status_.taken().empty());
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].outcome.rejected());
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(rows[0].outcome.body).code, "insufficient_signatures");
}

// No tick before reading the status: the refusal happens in the client before the runtime is
// involved.
TEST_F(DroxClientTest, VerifierWithoutTheOperatorRefusesNotAuthorized) {
  start({.verifier = true, .verifier_lists_operator = false});
  spawn();
  ice(client_->ice().thaw_cluster(), "thaw_cluster");
  const auto lines = status_.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<<drox-sdk-kind:not_authorized>>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("ICE thaw_cluster rejected: commit failed — ", 0), 0u);
}

TEST_F(DroxClientTest, EnvelopeFromTheFutureIsRefusedByTheRuntime) {
  start();
  spawn();
  grivix::IceRequest request = client_->ice().thaw_cluster();
  // Moving the issue time 31 seconds past the manual clock is enough for the runtime to refuse the
  // envelope.
  request.issued_at_ms += 31'000;
  ice(request, "thaw_cluster");
  tick();
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].outcome.rejected());
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(rows[0].outcome.body).code, "envelope_from_future");
}

// Both are submitted before one tick and appear in submission order; the remaining freeze is 120
// 000 − 250 = 119 750 ms because tick advanced the clock by 250 ms.
TEST_F(DroxClientTest, FreezeThenCordonEndToEnd) {
  start();
  spawn();
  ice(client_->ice().freeze_cluster(wire::Duration::from_secs(120)), "freeze_cluster");
  ASSERT_TRUE(m_.rt.block_on(admin(client_).cordon(5)));  // accepted by the channel, refused by the loop
  tick();
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, AuditOutcome::accepted());
  ASSERT_TRUE(rows[1].outcome.rejected());
  EXPECT_EQ(std::get<AuditOutcome::Rejected>(rows[1].outcome.body).code, "freeze_in_effect");
  EXPECT_EQ(client_->snapshot().freeze_remaining_ms, std::optional<uint64_t>(120'000 - 250));
}

// Before spawn nothing drains the channel; with capacity 1 and one Tick already in it, the cordon
// submission has to wait until spawn starts the loop.
TEST_F(DroxClientTest, SubmissionIntoAFullChannelWaitsThenSucceeds) {
  start({.source_capacity = 1});
  ASSERT_TRUE(client_->source.is_closed() == false);
  // A copy of the client's source handle, sending into the same channel.
  grivix::GrivixSource filler = client_->source;
  ASSERT_TRUE(filler.try_send(GrivixEvent{GrivixEvent::Tick{}}));
  auto pending = m_.rt.spawn(submit_admin_command(client_, AdminEvent{AdminEvent::Cordon{1}}, "cordon"));
  ASSERT_TRUE(test::settle(m_.rt));
  EXPECT_FALSE(pending.is_finished());
  spawn();
  const auto receipt = m_.rt.block_on(test::join_of(pending));
  ASSERT_TRUE(receipt);
  // The first check is that the join returned, the second that the receipt itself succeeded.
  ASSERT_TRUE(*receipt);
  EXPECT_EQ((*receipt)->seq, 1u);
}

TEST_F(DroxClientTest, AfterTheLoopEndsSubmissionsFailLoopClosed) {
  start();
  spawn();
  // Aborting and joining the loop task ends the loop; afterwards both paths report the same
  // loop_closed error text.
  runtime_->loop_task.abort();
  (void)m_.rt.block_on(test::join_of(runtime_->loop_task));
  const auto refused = m_.rt.block_on(admin(client_).cordon(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "<<drox-sdk-kind:loop_closed>>Grivix loop has exited");
  ice(client_->ice().thaw_cluster(), "thaw_cluster");
  EXPECT_EQ(status_.taken(), (std::vector<std::string>{"ICE thaw_cluster rejected: commit failed — "
                                                       "<<drox-sdk-kind:loop_closed>>Grivix loop has exited"}));
}

// Verb names are the snake-case command tags; default payloads are enough because only the tag is
// read here.
TEST(DroxVerbNames, FollowTheCommandTags) {
  EXPECT_EQ(admin_verb_name(AdminEvent{AdminEvent::EnterMaintenance{}}), "enter_maintenance");
  EXPECT_EQ(admin_verb_name(AdminEvent{AdminEvent::InvalidatePlacement{}}), "invalidate_placement");
  EXPECT_EQ(admin_verb_name(AdminEvent{AdminEvent::KillMigration{}}), "kill_migration");
  EXPECT_EQ(ice_verb_name(grivix::IceAction{grivix::IceAction::FreezeCluster{}}), "freeze_cluster");
  EXPECT_EQ(ice_verb_name(grivix::IceAction{grivix::IceAction::ForceCutover{}}), "force_cutover");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// The channel holds one event: the first is queued, the second is counted as dropped without
// waiting for room, and after close a third counts as well.
TEST(DroxEventSinkTest, ForwardsLifecycleEventsWithoutWaitingAndCountsDrops) {
  auto [tx, rx] = runtime::mpsc::channel<GrivixEvent>(1);
  DroxEventSink sink(tx);
  grivix::DaemonLifecycleEvent event;
  event.kind = grivix::DaemonEventKind::Health;
  // origin becomes the daemon id; health text "slow disk" becomes Degraded with that text, and
  // "healthy" becomes Healthy.
  event.origin = 0xAB;
  event.name = "web";
  event.health = "slow disk";
  sink.on_event(event);
  sink.on_event(event);  // the channel is full
  EXPECT_EQ(sink.dropped(), 1u);
  const auto got = rx.try_recv();
  ASSERT_TRUE(got);
  const auto& daemon = std::get<GrivixEvent::DaemonEvent>(got->body);
  EXPECT_EQ(daemon.name, "web");
  EXPECT_EQ(daemon.id, 0xABu);
  EXPECT_EQ(daemon.health, (grivix::DaemonHealth{grivix::DaemonHealth::Degraded{"slow disk"}}));
  event.health = "healthy";
  // The conversion is called directly here, with no channel involved.
  EXPECT_EQ(std::get<GrivixEvent::DaemonEvent>(DroxEventSink::to_grivix_event(event).body).health,
            (grivix::DaemonHealth{grivix::DaemonHealth::Healthy{}}));
  rx.close();
  sink.on_event(event);
  EXPECT_EQ(sink.dropped(), 2u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
