// Migrations that the source lets go while their orchestrator (the target itself, or a third node)
// is frozen, among handlers joined by an in-memory wire that keeps each pair's messages in order
// and holds those of a frozen node until it thaws, on the manual clock:
// - the thawed orchestrator finishes the transfer, the source refuses the cutover of the daemon
//   it still runs, the failure reaches the target (through the orchestrator when that is a third
//   node), and the daemon ends on the source alone, nothing of the migration left anywhere;
// - the orchestrator begins the daemon's next migration as soon as it thaws, while the old
//   migration's chunks are still on their way: the old snapshot, restored on the target, drives no
//   cutover, and the daemon ends on the target alone with the state of the new snapshot.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "tests/grivix/migration_wire.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::OutboundMessage;
using qel::testing::StatefulProcess;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint64_t kSource = 1;
constexpr uint64_t kThird = 2;
constexpr uint64_t kTarget = 3;
// Three chunks: the first reaches the target before the freeze, the others after the thaw.
constexpr std::size_t kState = 20'000;

Bytes encode(MigrationMessage::Body body) { return MigrationMessage{std::move(body)}.encode().value(); }

using Wire = testing::MigrationWire;

struct LetGo : ::testing::TestWithParam<bool> {
  Wire wire;
  const EntityKeypair key = EntityKeypair::from_signing_key(qel::testing::key_of(0x97));
  const uint64_t x = key.origin_hash();
  const bool third = GetParam();
  const uint64_t orchestrator = third ? kThird : kTarget;
  Wire::Node* source = nullptr;
  Wire::Node* target = nullptr;
  Wire::Node* orchestrating = nullptr;

  void SetUp() override {
    MigrationHandlerConfig source_config;
    source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {orchestrator}};
    source = &wire.add(kSource, source_config);
    target = &wire.add(kTarget, {});
    orchestrating = third ? &wire.add(kThird, {}) : target;
    target->handler->target().table().register_factory(
        x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, orchestrator});
    ASSERT_TRUE(source->registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  }

  void begin() {
    orchestrating->handler->add_record(x, kSource, kTarget);
    wire.in_flight.push_back(Wire::Sent{orchestrator, kSource, encode(MigrationMessage::TakeSnapshot{x, kTarget})});
  }
  // The migration begins; once its first chunk has passed the orchestrator the orchestrator is
  // frozen (the other chunks wait for it), and the source, its orchestrator silent past the limit,
  // lets the migration go.
  void begin_and_freeze_until_the_source_lets_go() {
    begin();
    ASSERT_TRUE(wire.run_until([&] {
      const auto r = orchestrating->handler->record(x);
      return r && r->progress == 1;
    }));
    wire.frozen.insert(orchestrator);
    wire.clock.advance(kMigrationStallLimit);
    wire.silent_for[orchestrator] = kMigrationStallLimit;
    wire.send(kSource, source->handler->fail_orphaned());
    ASSERT_FALSE(source->handler->source().table().get(x));
    ASSERT_EQ(source->heard.size(), 1u);
    EXPECT_EQ(source->heard[0].message,
              fmt::format("migration orchestrator {:#x} gone: silent for 30 s", orchestrator));
    // A third node's target takes the first chunk, and refuses the source's own word of the let-go:
    // it answers to the orchestrator.
    wire.run();
    ASSERT_GT(target->handler->target().reassembly().held_bytes(), 0u);
    ASSERT_FALSE(target->handler->target().table().incoming(x));
  }
  void thaw() {
    wire.frozen.erase(orchestrator);
    wire.silent_for[orchestrator] = 0s;
  }
  Bytes state_on(Wire::Node& n) {
    const auto host = n.registry->get(x);
    if (!host) return {};
    const auto fields = host->lock();
    return static_cast<StatefulProcess&>(*fields->process).state;
  }
  // Nothing of a migration of the daemon is left on any node.
  void expect_nothing_left() {
    for (const auto& [id, n] : wire.nodes) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(n.handler->record(x));
      EXPECT_FALSE(n.handler->source().table().get(x));
      EXPECT_FALSE(n.handler->target().table().incoming(x));
      EXPECT_EQ(n.handler->target().reassembly().held_bytes(), 0u);
    }
  }
};

TEST_P(LetGo, TheDaemonEndsOnTheSourceAloneAndTheTargetDropsItsCopy) {
  begin_and_freeze_until_the_source_lets_go();
  thaw();
  wire.run();

  EXPECT_EQ(state_on(*source), Bytes(kState, StatefulProcess::kFill)) << "the daemon runs on the source";
  EXPECT_FALSE(target->registry->get(x)) << "the target's copy is gone";
  EXPECT_FALSE(target->handler->target().table().completed(x));
  expect_nothing_left();
  // The target restored the snapshot and reported it; the source refused the cutover.
  EXPECT_EQ(wire.delivered_of(4, orchestrator, kSource), 1u);  // CutoverNotify
  EXPECT_EQ(wire.delivered_of(5, kSource, orchestrator), 0u);  // CleanupComplete
  EXPECT_EQ(wire.delivered_of(8, orchestrator, kTarget), 0u);  // ActivateTarget
  const std::string refused =
      fmt::format("cutover refused: daemon {:#x} still runs here, with no migration of it under way", x);
  ASSERT_FALSE(orchestrating->heard.empty());
  EXPECT_EQ(orchestrating->heard.back().message, refused);
  if (third) {
    // The orchestrator passed it on.
    EXPECT_EQ(wire.delivered_of(6, kThird, kTarget), 1u);
    ASSERT_EQ(target->heard.size(), 1u);
    EXPECT_EQ(target->heard[0].message, refused);
  }
}

// The daemon moves on on the source meanwhile (a later head, another state), and the orchestrator
// begins its next migration as soon as it thaws: its TakeSnapshot leaves behind the old chunks
// still on their way, which complete the old snapshot on the target first.
TEST_P(LetGo, TheOldSnapshotDrivesNoCutoverOfTheNextMigration) {
  begin_and_freeze_until_the_source_lets_go();
  const Bytes newer(kState, 0x33);
  {
    const auto fields = source->registry->get(x)->lock();
    static_cast<StatefulProcess&>(*fields->process).state = newer;
    fields->head_link = {x, 0, 9, 0x99};
    fields->through_seq = 9;
  }
  thaw();
  begin();
  wire.run();

  EXPECT_FALSE(source->registry->get(x)) << "the daemon was handed over";
  EXPECT_EQ(state_on(*target), newer) << "the target runs the new snapshot's state, not the old one's";
  EXPECT_EQ(target->registry->get(x)->lock()->head_link.sequence, 9u);
  EXPECT_TRUE(target->handler->target().table().completed(x));
  expect_nothing_left();
  EXPECT_EQ(wire.delivered_of(4, orchestrator, kSource), 1u) << "one cutover, the new migration's";
  EXPECT_EQ(wire.delivered_of(6, orchestrator, kSource) + wire.delivered_of(6, kSource, orchestrator), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, LetGo, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAThirdNode" : "OnTheTarget"; });

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
