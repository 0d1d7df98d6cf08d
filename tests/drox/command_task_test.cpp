// The command task: each confirmed verb's submission (against a fake source channel and against
// the runtime itself), failures on the status line, and the order of commands confirmed together.

#include "drox/src/app.hpp"
#include "drox/src/command_task.hpp"
#include "drox/src/streams.hpp"
#include "src/runtime/mpsc.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using grivix::AdminEvent;
using grivix::GrivixEvent;

// label is always "0x10" whatever node is passed; only verb and node differ between records.
ActionRecord admin_record(OperatorVerb verb, uint64_t node = 0x10) {
  ActionRecord a;
  a.verb = verb;
  a.node = node;
  a.label = "0x10";
  return a;
}

// A client whose source channel is the test's own, with the runtime's parts built but not run.
struct CommandFixture {
  test::ManualRuntime m;
  std::shared_ptr<const identity::EntityKeypair> key =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  std::optional<grivix::GrivixRuntimeParts> parts;
  std::optional<runtime::mpsc::Receiver<GrivixEvent>> events;
  std::shared_ptr<DroxClient> client;
  std::shared_ptr<StatusChannel> status = std::make_shared<StatusChannel>();

  // With fake_source, the client's source becomes a 1024-slot channel the test reads, so
  // submissions are captured rather than reaching the runtime loop; with false the runtime's own
  // channel stays and the runtime has to be spawned.
  explicit CommandFixture(bool fake_source = true) {
    grivix::GrivixConfig config = grivix::GrivixConfig::defaults(0x10);
    grivix::GrivixRuntimeOptions options;
    options.loop_config = config;
    options.executor_config = config;
    options.instance_id = 3;
    grivix::OperatorPolicy policy;
    // The fixture key is listed as the only operator, so the runtime's policy takes commands and
    // signatures made with it.
    policy.operators = std::make_shared<const grivix::OperatorKeys>(
        grivix::OperatorKeys{{key->node_id(), key->entity_id().bytes()}});
    options.policy = policy;
    options.migration_aborter = std::make_shared<grivix::NoopMigrationAborter>();
    parts.emplace(grivix::build_grivix_runtime(std::move(options), m.clock));
    auto client_parts = DroxClient::Parts::for_runtime(parts->handles, key, nullptr);
    if (fake_source) {
      auto [tx, rx] = runtime::mpsc::channel<GrivixEvent>(1024);
      client_parts.source = std::move(tx);
      events.emplace(std::move(rx));
    }
    client = std::make_shared<DroxClient>(std::move(client_parts), m.clock);
  }

  // Takes only what is already queued; try_recv never waits.
  std::vector<GrivixEvent> received() {
    std::vector<GrivixEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Tasks are spawned on the manual runtime, so they only make progress when a test settles it;
  // in_flight is shared so the test can inspect the tasks afterwards.
  std::shared_ptr<CommandQueue> queue(std::shared_ptr<InFlightCommands> in_flight = std::make_shared<InFlightCommands>()) {
    return std::make_shared<CommandQueue>(client, status, std::move(in_flight),
                                          [this](asio::awaitable<void> body) { return m.rt.spawn(std::move(body)); });
  }
};

TEST(CommandTask, EachAdminVerbSubmitsItsCommand) {
  CommandFixture f;
  const wire::Duration window = wire::Duration::from_secs(300);
  ActionRecord drain = admin_record(OperatorVerb::Drain);
  drain.window = window;
  ActionRecord drop = admin_record(OperatorVerb::DropReplicas);
  drop.chains = {5, 6};
  struct Case {
    ActionRecord action;
    AdminEvent command;
  };
  // Drain carries its window and DropReplicas its chains; EnterMaintenance is sent with no window
  // because the record sets none.
  const std::vector<Case> cases = {
      {admin_record(OperatorVerb::RestartAllDaemons), AdminEvent{AdminEvent::RestartAllDaemons{0x10}}},
      {admin_record(OperatorVerb::Cordon), AdminEvent{AdminEvent::Cordon{0x10}}},
      {admin_record(OperatorVerb::Uncordon), AdminEvent{AdminEvent::Uncordon{0x10}}},
      {drain, AdminEvent{AdminEvent::Drain{0x10, window}}},
      {admin_record(OperatorVerb::EnterMaintenance), AdminEvent{AdminEvent::EnterMaintenance{0x10, std::nullopt}}},
      {admin_record(OperatorVerb::ExitMaintenance), AdminEvent{AdminEvent::ExitMaintenance{0x10}}},
      {admin_record(OperatorVerb::ClearAvoidList), AdminEvent{AdminEvent::ClearAvoidList{0x10}}},
      {admin_record(OperatorVerb::InvalidatePlacement), AdminEvent{AdminEvent::InvalidatePlacement{0x10}}},
      {drop, AdminEvent{AdminEvent::DropReplicas{0x10, {5, 6}}}},
  };
  for (const Case& c : cases) {
    // block_on runs run_action to completion, after which exactly one event has to be waiting.
    f.m.rt.block_on(run_action(f.client, c.action, f.status));
    const auto got = f.received();
    ASSERT_EQ(got.size(), 1u);
    const auto* admin = std::get_if<GrivixEvent::Admin>(&got[0].body);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->command, c.command);
  }
  EXPECT_FALSE(f.status->take_newest());  // success is silent
}

TEST(CommandTask, IceVerbsGoAsSignedProposals) {
  CommandFixture f;
  ActionRecord freeze;
  freeze.verb = OperatorVerb::FreezeCluster;
  freeze.ttl = wire::Duration::from_secs(60);
  f.m.rt.block_on(run_action(f.client, freeze, f.status));
  const auto got = f.received();
  ASSERT_EQ(got.size(), 1u);
  const auto* proposal = std::get_if<GrivixEvent::IceProposal>(&got[0].body);
  ASSERT_NE(proposal, nullptr);
  EXPECT_EQ(proposal->proposal.action, (grivix::IceAction{grivix::IceAction::FreezeCluster{freeze.ttl}}));
  ASSERT_EQ(proposal->proposal.signatures.size(), 1u);
  EXPECT_EQ(proposal->proposal.signatures[0].operator_id, f.key->node_id());
}

TEST(CommandTask, FailuresReachTheStatusLineWithTheVerbName) {
  CommandFixture f;
  // Dropping the receiver closes the fake source, so the client's send fails with the loop-closed
  // error.
  f.events.reset();  // the runtime's loop is gone
  f.m.rt.block_on(run_action(f.client, admin_record(OperatorVerb::Cordon), f.status));
  EXPECT_EQ(f.status->take_newest(), "cordon failed — <<drox-sdk-kind:loop_closed>>Grivix loop has exited");
  ActionRecord thaw;
  thaw.verb = OperatorVerb::ThawCluster;
  f.m.rt.block_on(run_action(f.client, thaw, f.status));
  // ICE verbs report with their own prefix and the stage that failed.
  EXPECT_EQ(f.status->take_newest(),
            "ICE thaw_cluster rejected: commit failed — <<drox-sdk-kind:loop_closed>>Grivix loop has exited");
}

TEST(CommandTask, CommandsReachTheRuntimeInTheOrderConfirmed) {
  CommandFixture f;
  auto in_flight = std::make_shared<InFlightCommands>();
  auto queue = f.queue(in_flight);
  // 1000 rounds of two commands make 2000, more than the channel's 1024 slots, so the queue has to
  // wait for room partway.
  for (int round = 0; round < 1000; ++round) {
    queue->submit(admin_record(OperatorVerb::Cordon, static_cast<uint64_t>(round)));
    queue->submit(admin_record(OperatorVerb::Uncordon, static_cast<uint64_t>(round)));
  }
  // The channel holds 1024 events; the queue waits for room as the runtime would make it.
  std::vector<GrivixEvent> got;
  // Up to 100 passes of settling the runtime and draining the channel; each drain makes the room
  // that lets the queue continue.
  for (int i = 0; i < 100 && got.size() < 2000; ++i) {
    ASSERT_TRUE(test::settle(f.m.rt));
    for (auto& e : f.received()) got.push_back(std::move(e));
  }
  ASSERT_EQ(got.size(), 2000u);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& command = std::get<GrivixEvent::Admin>(got[i].body).command;
    // Pairs come in submission order: for example, i = 5 belongs to round 2 and, being odd, is its
    // Uncordon.
    const uint64_t round = i / 2;
    EXPECT_EQ(command, i % 2 == 0 ? AdminEvent{AdminEvent::Cordon{round}} : AdminEvent{AdminEvent::Uncordon{round}})
        << i;
  }
  // Finished drain tasks are dropped from the in-flight list as the next one is added; the one
  // audit watch over all 2000 commands still runs (nothing audits them here, and the clock stands).
  queue->submit(admin_record(OperatorVerb::Cordon));
  EXPECT_EQ(in_flight->size(), 2u);
  ASSERT_TRUE(test::settle(f.m.rt));
  EXPECT_EQ(f.received().size(), 1u);
}

// The runtime of a loaded machine audits a command late: the refusal still reaches the status line
// however late it comes, and a watch ends quietly once the published rows no longer reach back to
// its command's row.
TEST(CommandTask, ARefusalAuditedLateStillReachesTheStatusLine) {
  const AdminEvent cordon{AdminEvent::Cordon{0x10}};
  auto row = [&](uint64_t seq, AdminEvent command, grivix::AuditOutcome outcome) {
    grivix::AuditRow r;
    r.command = std::move(command);
    r.outcome = std::move(outcome);
    r.seq = seq;
    return r;
  };
  struct Case {
    const char* name;
    Nanos audited_after;
    std::vector<grivix::AuditRow> rows;  // published then; seq 1 was audited before the command
    std::optional<std::string> status;
  };
  const auto refused = grivix::AuditOutcome::refused("freeze_in_effect", "the cluster is frozen");
  const Case cases[] = {
      {"refused within a tick", 200ms, {row(1, cordon, grivix::AuditOutcome::accepted()), row(2, cordon, refused)},
       "cordon refused — freeze_in_effect: the cluster is frozen"},
      {"refused after 8 s", 8s, {row(1, cordon, grivix::AuditOutcome::accepted()), row(2, cordon, refused)},
       "cordon refused — freeze_in_effect: the cluster is frozen"},
      {"accepted after 8 s", 8s,
       {row(1, cordon, grivix::AuditOutcome::accepted()), row(2, cordon, grivix::AuditOutcome::accepted())},
       std::nullopt},
      {"its row scrolled out", 8s, {row(3, AdminEvent{AdminEvent::Uncordon{0x10}}, refused)}, std::nullopt},
  };
  for (const Case& c : cases) {
    CommandFixture f;
    grivix::GrivixStateSnapshot before;
    // Row 1 is already published before the command is sent, so the watch has to look only at rows
    // that come after it.
    before.audit = grivix::SharedRows<grivix::AuditRow>({row(1, cordon, grivix::AuditOutcome::accepted())});
    f.client->state->publish(before);
    auto in_flight = std::make_shared<InFlightCommands>();
    auto queue = f.queue(in_flight);
    queue->submit(admin_record(OperatorVerb::Cordon));
    ASSERT_TRUE(test::settle(f.m.rt)) << c.name;
    ASSERT_EQ(f.received().size(), 1u) << c.name;
    // Time passes in 100 ms steps with a settle after each, 80 steps for the 8 s cases, while no
    // new row is published.
    for (Nanos t{0}; t < c.audited_after; t += 100ms) {
      f.m.clock.advance(100ms);
      ASSERT_TRUE(test::settle(f.m.rt)) << c.name;
    }
    EXPECT_FALSE(f.status->take_newest()) << c.name << ": nothing before the row";
    grivix::GrivixStateSnapshot after;
    after.audit = grivix::SharedRows<grivix::AuditRow>(c.rows);
    f.client->state->publish(after);
    // One more tick lets the watch see the rows just published; where only seq 3 with another
    // command is visible, its command's row is out of reach and nothing is reported.
    f.m.clock.advance(100ms);
    ASSERT_TRUE(test::settle(f.m.rt)) << c.name;
    EXPECT_EQ(f.status->take_newest(), c.status) << c.name;
    // take() empties the in-flight list; every task in it, the audit watch included, has to be
    // finished.
    for (const auto& task : in_flight->take()) EXPECT_TRUE(task.is_finished()) << c.name << ": the watch ended";
  }
}

// Two equal commands confirmed before the runtime audits either (a second freeze within the
// cooldown, pressed quickly): each takes its own row, so the second's refusal shows although the
// first, audited just before it, was accepted.
TEST(CommandTask, EqualCommandsAuditedTogetherEachTakeTheirOwnRow) {
  const AdminEvent cordon{AdminEvent::Cordon{0x10}};
  auto row = [&](uint64_t seq, grivix::AuditOutcome outcome) {
    grivix::AuditRow r;
    r.command = cordon;
    r.outcome = std::move(outcome);
    r.seq = seq;
    return r;
  };
  CommandFixture f;
  auto in_flight = std::make_shared<InFlightCommands>();
  auto queue = f.queue(in_flight);
  // Two equal commands are sent before any audit; row 1 goes to the first and row 2 to the second,
  // so the refusal shown is the second's.
  queue->submit(admin_record(OperatorVerb::Cordon));
  queue->submit(admin_record(OperatorVerb::Cordon));
  ASSERT_TRUE(test::settle(f.m.rt));
  ASSERT_EQ(f.received().size(), 2u);
  grivix::GrivixStateSnapshot audited;
  audited.audit = grivix::SharedRows<grivix::AuditRow>(
      {row(1, grivix::AuditOutcome::accepted()), row(2, grivix::AuditOutcome::refused("cooldown", "wait"))});
  f.client->state->publish(audited);
  f.m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(f.m.rt));
  EXPECT_EQ(f.status->take_newest(), std::optional<std::string>("cordon refused — cooldown: wait"));
  for (const auto& task : in_flight->take()) EXPECT_TRUE(task.is_finished()) << "the watch ended";
}

TEST(CommandTask, ConfirmedInTheConsoleTheRuntimeAuditsTheCommand) {
  CommandFixture f(false);
  grivix::GrivixRuntime runtime = grivix::spawn_grivix_runtime(f.m.rt, std::move(*f.parts));
  // Audit rows from the running runtime are collected into a 2000-row ring every 100 ms of manual
  // time, which is what the test reads back.
  auto ring = std::make_shared<AuditRing>(2000);
  f.m.rt.spawn(audit_stream(f.client->state, wire::Duration::from_millis(100), ring, std::make_shared<StreamCounters>()))
      .detach();
  auto queue = f.queue();
  AppParts parts;
  parts.state = f.client->state;
  parts.client = f.client;
  parts.local_node_id = 0x10;
  parts.proc_root = "/nonexistent-proc";
  parts.status = f.status;
  // Confirmed actions from the App go through the same command queue the other tests use.
  parts.actions = [queue](ActionRecord a) { queue->submit(std::move(a)); };
  App app(parts, f.m.clock.now());
  // Four rounds of settling and 250 ms steps give the runtime, the queue and the audit stream one
  // second of manual time, then a final settle.
  auto let_run = [&] {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(test::settle(f.m.rt));
      f.m.clock.advance(250ms);
    }
    ASSERT_TRUE(test::settle(f.m.rt));
  };

  // c on NODES (the own node), then Enter.
  app.tab = Tab::Nodes;
  // On the Nodes tab, c then Enter confirms a cordon of the own node, 0x10, and closes the modal.
  app.on_key(term::Key::character('c'));
  app.on_key(term::Key::named(term::KeyCode::Enter));
  EXPECT_FALSE(app.modal);
  let_run();
  auto rows = ring->copy();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, AdminEvent{AdminEvent::Cordon{0x10}});
  EXPECT_FALSE(rows[0].outcome.rejected());
  EXPECT_FALSE(f.status->take_newest()) << "a command the runtime took says nothing";

  // F, 60s as offered, Enter, then Enter to confirm: an accepted ICE row and the cooldown.
  app.on_key(term::Key::character('F'));
  app.on_key(term::Key::named(term::KeyCode::Enter));
  ASSERT_TRUE(app.modal);
  ASSERT_TRUE(std::holds_alternative<ActionRecord>(*app.modal))
      << modal_kind(*app.modal) << " " << std::get<ParamInputModal>(*app.modal).error.value_or("");
  app.on_key(term::Key::named(term::KeyCode::Enter));
  let_run();
  rows = ring->copy();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].command, AdminEvent{AdminEvent::FreezeCluster{wire::Duration::from_secs(60)}});
  EXPECT_EQ(rows[1].outcome, grivix::AuditOutcome::accepted());
  EXPECT_TRUE(f.client->snapshot().freeze_remaining_ms);
  // The cooldown holds back a second freeze.
  app.on_key(term::Key::character('F'));
  app.on_key(term::Key::named(term::KeyCode::Enter));
  app.on_key(term::Key::character(' '));
  let_run();
  rows = ring->copy();
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(rows[2].outcome.rejected());
  const auto& cooldown = std::get<grivix::AuditOutcome::Rejected>(rows[2].outcome.body);
  EXPECT_EQ(cooldown.code, "ice_cooldown_active");
  // The refusal the runtime audited reaches the status line.
  EXPECT_EQ(f.status->take_newest(), "ICE freeze_cluster refused — ice_cooldown_active: " + cooldown.message);
  // An admin verb during the freeze is refused by the runtime the same way.
  app.on_key(term::Key::character('c'));
  app.on_key(term::Key::named(term::KeyCode::Enter));
  let_run();
  rows = ring->copy();
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_TRUE(rows[3].outcome.rejected());
  const auto& frozen = std::get<grivix::AuditOutcome::Rejected>(rows[3].outcome.body);
  EXPECT_EQ(f.status->take_newest(), "cordon refused — " + frozen.code + ": " + frozen.message);
  // The runtime's loop and executor tasks are aborted here so neither keeps running once the test
  // ends.
  runtime.loop_task.abort();
  runtime.executor_task.abort();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
