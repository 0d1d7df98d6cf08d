// The repeats of a migration's cutover between real nodes on loopback, on the manual clock: node 0
// is the source, node 1 orchestrates, node 2 is the target (its factory pins node 1), every pair in
// session, stall limits of 2 s (repeats every 0.5 s, the upkeep at that pace). The source and the
// target are nodes of this build, or plain nodes, which do not announce "qel.migration.settle@1"
// (and whose source answers a notice for a daemon it holds no entry for with CleanupComplete,
// plain_source.hpp).
// - A notice or an activation that never reaches its node goes again, as does the source's word,
//   to a node that announces the tag, at most `kMigrationRepeatLimit` times, and never to one
//   that does not; the record then waits.
// - The source killed with the notice on its way and started again (same identity, a new session),
//   with the daemon or without it: one of this build is told the notice again, and hands the daemon
//   over or refuses the cutover; a plain one is not told again, and the daemon never runs on two
//   nodes.
#include "tests/grivix/migration_nodes.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/grivix/plain_source.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationPhase;
using qel::test::MeshKit;
using qel::testing::MigrationNode;
using qel::testing::MigrationNodes;
using qel::testing::MigrationSlotStandIn;
using qel::testing::StatefulProcess;
using namespace std::chrono_literals;

constexpr size_t kSource = 0;
constexpr size_t kOrchestrator = 1;
constexpr size_t kTarget = 2;
constexpr Nanos kStall = 2s;
constexpr Nanos kStep = 100ms;

// Message types.
constexpr uint8_t kCutoverNotify = 4;
constexpr uint8_t kActivateTarget = 8;
constexpr uint8_t kSourceSettled = 11;

// Heartbeats every 200 ms and a liveness interval of 1 s: a node started again is taken back
// within seconds. `plain`: the source and the target do not announce the settle tag.
qel::test::MeshKitOptions options(bool plain) {
  qel::test::MeshKitOptions out;
  out.configure = [plain](size_t i, mesh::MeshNodeConfig& config) {
    config.heartbeat_interval = wire::Duration::from_millis(200);
    config.liveness_interval = wire::Duration::from_secs(1);
    if (plain && i != kOrchestrator) config.use_migration_settle = false;
  };
  return out;
}

struct OnNodes {
  explicit OnNodes(bool plain) : plain(plain), kit(3, options(plain)) {}

  const bool plain;
  MeshKit kit;
  MigrationNodes nodes{kit};
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x95));
  const uint64_t x = key.origin_hash();
  MigrationNode source, orchestrator, target;

  void set_up() {
    kit.start_all();
    for (const auto& [a, b] : {std::pair{kOrchestrator, kSource}, std::pair{kOrchestrator, kTarget},
                               std::pair{kSource, kTarget}}) {
      kit.handshake(a, b);
      ASSERT_TRUE(qel::testing::await_announcements(kit, a, b));
    }
    ASSERT_EQ(takes_settle(kOrchestrator, kSource), !plain);
    ASSERT_EQ(takes_settle(kOrchestrator, kTarget), !plain);
    source = install_source();
    orchestrator = install(kOrchestrator, {});
    target = install(kTarget, {});
    target.handler->target().table().register_factory(
        x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(kOrchestrator)});
    host(source);
  }
  // The handler's upkeep ticks at its repeat pace.
  MigrationNode install(size_t i, MigrationHandlerConfig config) {
    config.stall_limit = kStall;
    return nodes.install(i, std::move(config), kStall / 4);
  }
  MigrationNode install_source() {
    MigrationHandlerConfig config;
    config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kit.id(kOrchestrator)}};
    return install(kSource, config);
  }
  void host(MigrationNode& n) {
    ASSERT_TRUE(n.registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(20'000), {}, {x, 0, 7, 0x55}, 7})));
  }
  // Whether node `at` has heard node `of` announce the settle messages.
  bool takes_settle(size_t at, size_t of) {
    const auto tags = kit.node(at).tables()->delivery.peer_tags->load();
    return tags && tags->announces(kit.id(of), behavior::kMigrationSettleFeatureTag);
  }
  // Stands in front of node i's handler (see plain_source.hpp).
  std::shared_ptr<MigrationSlotStandIn> stand_in(size_t i, const MigrationNode& n, std::set<uint8_t> drop,
                                                 bool plain_source) {
    auto s = std::make_shared<MigrationSlotStandIn>(n.handler, std::move(drop), plain_source);
    kit.node(i).tables()->delivery.migration->store(s);
    return s;
  }
  bool begin() { return nodes.begin(kOrchestrator, *orchestrator.handler, x, kSource, kTarget); }
  bool waits_in(MigrationPhase phase) {
    const auto r = orchestrator.handler->record(x);
    return r && r->phase == phase;
  }
  // The daemon runs on the node as its own: registered, not a copy waiting for activation.
  static bool runs_on(const MigrationNode& n, uint64_t x) {
    return n.registry->get(x) != nullptr && !n.handler->target().table().incoming(x);
  }
  int running() { return static_cast<int>(runs_on(source, x)) + static_cast<int>(runs_on(target, x)); }
  // The clock moves on by `span` in steps, the daemon never on two nodes meanwhile.
  void let_time_pass(Nanos span) {
    const int steps = static_cast<int>(span / kStep);
    int most = 0;
    (void)kit.advance_until(
        [&] {
          most = std::max(most, running());
          return false;
        },
        kStep, steps);
    EXPECT_LE(most, 1) << "the daemon ran on two nodes";
  }
  // Long enough for every repeat of a message: the limit's worth of intervals, and more.
  Nanos every_repeat() { return (kMigrationRepeatLimit + 6) * orchestrator.handler->repeat_interval(); }
};

// ---- Never reached: a node of this build is told again, at most the limit; a plain one once ----

struct NeverReached : OnNodes, ::testing::TestWithParam<std::tuple<uint8_t, bool>> {
  NeverReached() : OnNodes(std::get<1>(GetParam())) {}
  void SetUp() override { set_up(); }
};

TEST_P(NeverReached, TheMessageGoesAgainOnlyToANodeThatAnnouncesTheTagAndAtMostTheLimit) {
  const uint8_t said = std::get<0>(GetParam());
  const bool notice = said == kCutoverNotify;
  ASSERT_EQ(orchestrator.handler->repeat_interval(), 500ms);
  // The notice never reaches the source; or the activation never reaches the target, nor the
  // source's word, which would activate it by itself.
  const auto gate = notice ? stand_in(kSource, source, {kCutoverNotify}, plain)
                           : stand_in(kTarget, target, {kActivateTarget, kSourceSettled}, false);
  ASSERT_TRUE(begin());
  const MigrationPhase waits = notice ? MigrationPhase::Cutover : MigrationPhase::Complete;
  ASSERT_TRUE(kit.advance_until([&] { return waits_in(waits) && gate->seen(said) == 1; }, 20ms, 500));
  let_time_pass(every_repeat());

  EXPECT_EQ(gate->seen(said), plain ? 1u : 1u + kMigrationRepeatLimit);
  ASSERT_TRUE(waits_in(waits)) << "the record waits for its answer";
  EXPECT_EQ(orchestrator.handler->record(x)->repeats, plain ? 0u : kMigrationRepeatLimit);
  if (notice) {
    EXPECT_TRUE(runs_on(source, x)) << "never told to retire it";
    EXPECT_TRUE(target.handler->target().table().incoming(x));
  } else {
    // Retired on the source, the copy never activated. The source's word went as the notice did.
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(target.handler->target().table().incoming(x));
    EXPECT_EQ(gate->seen(kSourceSettled), plain ? 0u : 1u + kMigrationRepeatLimit);
    EXPECT_EQ(source.handler->settlements(), 0u) << "said as often as it may be, then forgotten";
  }
}

INSTANTIATE_TEST_SUITE_P(Message, NeverReached,
                         ::testing::Combine(::testing::Values(kCutoverNotify, kActivateTarget), ::testing::Bool()),
                         [](const auto& info) {
                           const bool notice = std::get<0>(info.param) == kCutoverNotify;
                           return fmt::format("{}To{}", notice ? "CutoverNotify" : "ActivateTarget",
                                              std::get<1>(info.param) ? "PlainNodes" : "NodesOfThisBuild");
                         });

// ---- The source killed with the notice on its way, and started again ----

struct SourceStartedAgain : OnNodes, ::testing::TestWithParam<std::tuple<bool, bool>> {
  SourceStartedAgain() : OnNodes(std::get<0>(GetParam())) {}
  void SetUp() override { set_up(); }
};

TEST_P(SourceStartedAgain, ItIsToldTheNoticeAgainOnlyWhenItAnnouncesTheTagAndTheDaemonNeverRunsOnTwoNodes) {
  const bool runs_again = std::get<1>(GetParam());
  // The notice reaches the source and dies with it.
  const auto gate = stand_in(kSource, source, {kCutoverNotify}, false);
  ASSERT_TRUE(begin());
  ASSERT_TRUE(kit.advance_until([&] { return waits_in(MigrationPhase::Cutover) && gate->seen(kCutoverNotify) == 1; },
                                20ms, 500));
  kit.restart(kSource);
  kit.start(kSource);
  // The old session falls silent past the liveness interval: its node's new one is taken.
  (void)kit.advance_until([] { return false; }, kStep, 15);
  kit.handshake(kSource, kOrchestrator);
  kit.handshake(kSource, kTarget);
  ASSERT_TRUE(qel::testing::await_announcements(kit, kSource, kOrchestrator));
  ASSERT_TRUE(qel::testing::await_announcements(kit, kSource, kTarget));
  ASSERT_EQ(takes_settle(kOrchestrator, kSource), !plain);
  source = install_source();
  std::shared_ptr<MigrationSlotStandIn> again;
  if (plain) again = stand_in(kSource, source, {}, true);
  if (runs_again) host(source);
  let_time_pass(every_repeat());

  if (plain) {
    // Told nothing more: it would have answered CleanupComplete, whether it runs the daemon or not.
    EXPECT_EQ(again->seen(kCutoverNotify), 0u);
    ASSERT_TRUE(waits_in(MigrationPhase::Cutover)) << "the record waits";
    EXPECT_TRUE(target.handler->target().table().incoming(x)) << "the copy never activated";
    EXPECT_EQ(runs_on(source, x), runs_again);
    EXPECT_EQ(running(), runs_again ? 1 : 0);
    return;
  }
  EXPECT_FALSE(orchestrator.handler->record(x));
  EXPECT_FALSE(target.handler->target().table().incoming(x));
  if (runs_again) {
    // Refused: the target drops its copy.
    EXPECT_TRUE(runs_on(source, x));
    EXPECT_FALSE(target.registry->get(x));
  } else {
    EXPECT_TRUE(runs_on(target, x));
    EXPECT_TRUE(target.handler->target().table().completed(x));
  }
  EXPECT_EQ(running(), 1);
}

INSTANTIATE_TEST_SUITE_P(Source, SourceStartedAgain, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return fmt::format("{}{}", std::get<0>(info.param) ? "Plain" : "OfThisBuild",
                                              std::get<1>(info.param) ? "RunningItAgain" : "WithoutIt");
                         });

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
