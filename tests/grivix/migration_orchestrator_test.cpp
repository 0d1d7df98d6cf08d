// Migrations through an orchestrator of their own, on real nodes on loopback: node 0 is the
// source, node 1 orchestrates, node 2 is the target (its factory pins node 1). A 2 MiB snapshot,
// and a 16 MiB one over links that lose 5 % of their datagrams, reach the target whole through the
// orchestrator, which forwards each chunk as it comes and drops none. An orchestrator that goes
// silent mid-transfer is given up by the source within the stall limit, the daemon running on the
// source alone, and the next migration of it completes. A target that orchestrates and starts
// anew mid-transfer (a new session with the source) gets the daemon at its next try, with no
// wait for the stall limit.
#include "tests/grivix/migration_nodes.hpp"

#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::testing::MigrationNode;
using qel::testing::MigrationNodes;
using qel::testing::StatefulProcess;
using Bytes = std::vector<uint8_t>;

constexpr size_t kSource = 0;
constexpr size_t kOrchestrator = 1;
constexpr size_t kTarget = 2;

struct ThroughAnOrchestrator : ::testing::Test {
  MeshKit kit{3};
  MigrationNodes nodes{kit};
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x93));
  const uint64_t x = key.origin_hash();
  MigrationNode source, orchestrator, target;

  void SetUp() override {
    kit.start_all();
    kit.handshake(kSource, kOrchestrator);
    kit.handshake(kOrchestrator, kTarget);
    ASSERT_TRUE(qel::testing::await_announcements(kit, kSource, kOrchestrator));
    ASSERT_TRUE(qel::testing::await_announcements(kit, kOrchestrator, kTarget));
    MigrationHandlerConfig source_config;
    source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kit.id(kOrchestrator)}};
    source = nodes.install(kSource, source_config);
    orchestrator = nodes.install(kOrchestrator, {});
    target = nodes.install(kTarget, {});
    target.handler->target().table().register_factory(
        x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(kOrchestrator)});
  }

  void host(const Bytes& state) {
    ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(state), {}, {x, 0, 7, 0x55}, 7})));
  }
  bool begin() { return nodes.begin(kOrchestrator, *orchestrator.handler, x, kSource, kTarget); }
  bool moved() {
    return !orchestrator.handler->record(x) && target.registry->get(x) && !source.registry->get(x) &&
           target.handler->target().table().completed(x);
  }
  Bytes target_state() {
    const auto host = target.registry->get(x);
    if (!host) return {};
    const auto fields = host->lock();
    return static_cast<StatefulProcess&>(*fields->process).state;
  }
  mesh::MigrationOutletCounts orchestrator_outlet() {
    const auto outlet = kit.node(kOrchestrator).tables()->delivery.migration_outlet->load();
    return static_cast<mesh::NodeMigrationOutlet&>(*outlet).counts();
  }
};

// (state size, whether both links lose every 20th datagram)
struct MigrationThroughAnOrchestrator : ThroughAnOrchestrator,
                                        ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(MigrationThroughAnOrchestrator, TheSnapshotReachesTheTargetWhole) {
  const auto [size, lossy] = GetParam();
  const Bytes state = qel::testing::state_pattern(size);
  host(state);
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  if (lossy) {
    for (const auto& [a, b] : {std::pair{kSource, kOrchestrator}, std::pair{kOrchestrator, kTarget}}) {
      auto counts = std::make_shared<std::array<std::atomic<uint64_t>, 2>>();
      kit.link(a, b).proxy->set_hook([counts, dropped](LinkDirection d, std::span<const uint8_t>) {
        const uint64_t n = (*counts)[d == LinkDirection::AtoB ? 0 : 1].fetch_add(1);
        if (n % 20 != 7) return LinkVerdict::pass();
        dropped->fetch_add(1);
        return LinkVerdict::drop();
      });
    }
  }
  ASSERT_TRUE(begin());
  ASSERT_TRUE(kit.advance_until([&] { return moved(); }, std::chrono::milliseconds(20), 5000))
      << "datagrams lost: " << dropped->load() << "; target reassembly holds "
      << target.handler->target().reassembly().held_bytes() << " bytes; orchestrator outlet dropped "
      << orchestrator_outlet().dropped;
  if (lossy) {
    EXPECT_GT(dropped->load(), 2 * size / lifecycle::kMaxSnapshotChunkSize / 40);
  }
  EXPECT_TRUE(target_state() == state);
  EXPECT_FALSE(source.handler->source().table().get(x));
  EXPECT_EQ(target.handler->target().reassembly().daemons(), 0u);
  EXPECT_EQ(nodes.failure_count(), 0u);
  // Every chunk went on to the target once, in order, on the migration stream.
  const mesh::MigrationOutletCounts sent = orchestrator_outlet();
  EXPECT_EQ(sent.dropped, 0u);
  EXPECT_EQ(sent.datagrams, 0u);
  EXPECT_GE(sent.streamed, (size + lifecycle::kMaxSnapshotChunkSize - 1) / lifecycle::kMaxSnapshotChunkSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MigrationThroughAnOrchestrator,
                         ::testing::Values(std::tuple<size_t, bool>{2u << 20, false},
                                           std::tuple<size_t, bool>{16u << 20, true}),
                         [](const auto& info) {
                           return fmt::format("{}MiB{}", std::get<0>(info.param) >> 20,
                                              std::get<1>(info.param) ? "OverLossyLinks" : "");
                         });

// The orchestrator stops hearing and being heard after the first 50 chunks reached it.
TEST_F(ThroughAnOrchestrator, ASilentOrchestratorIsGivenUpByTheSourceAndTheNextMigrationCompletes) {
  const Bytes state = qel::testing::state_pattern(2u << 20);
  host(state);
  struct Silence {
    std::mutex mu;
    bool on = false;      // guarded by mu
    uint64_t chunks = 0;  // guarded by mu
  };
  auto silence = std::make_shared<Silence>();
  const auto silent_hook = [silence](bool count_chunks) {
    return [silence, count_chunks](LinkDirection d, std::span<const uint8_t> bytes) {
      std::lock_guard lock(silence->mu);
      if (silence->on) return LinkVerdict::drop();
      // The source (side a of its link) sends the chunks.
      if (count_chunks && d == LinkDirection::AtoB && bytes.size() > 4000 && ++silence->chunks == 50) {
        silence->on = true;
      }
      return LinkVerdict::pass();
    };
  };
  kit.link(kSource, kOrchestrator).proxy->set_hook(silent_hook(true));
  kit.link(kOrchestrator, kTarget).proxy->set_hook(silent_hook(false));
  ASSERT_TRUE(begin());
  ASSERT_TRUE(kit.advance_until(
      [&] {
        std::lock_guard lock(silence->mu);
        return silence->on;
      },
      std::chrono::milliseconds(5)));
  ASSERT_TRUE(source.handler->source().table().get(x));
  const MonoTime silent_since = kit.clock().now();
  ASSERT_TRUE(kit.advance_until([&] { return !source.handler->source().table().get(x); },
                                std::chrono::milliseconds(500), 200));
  EXPECT_GE(kit.clock().now() - silent_since, kMigrationStallLimit - std::chrono::seconds(1));
  EXPECT_TRUE(source.registry->get(x)) << "the daemon still runs on the source";
  EXPECT_FALSE(target.registry->get(x));
  bool heard = false;
  for (const auto& [origin, reason] : nodes.failures()) {
    heard = heard || (origin == x && reason.message.starts_with(fmt::format(
                                         "migration orchestrator {:#x} gone: silent for", kit.id(kOrchestrator))));
  }
  EXPECT_TRUE(heard) << "the source heard its own MigrationFailed";

  // The orchestrator hears again. Its own give-up reaches the target (which then refuses stray
  // chunks of the daemon for the stall limit) or is dropped on the way; either way, after twice
  // the stall limit the daemon moves at the next try.
  {
    std::lock_guard lock(silence->mu);
    silence->on = false;
  }
  ASSERT_TRUE(kit.advance_until([&] { return !orchestrator.handler->record(x); }, std::chrono::seconds(1), 60));
  const MonoTime failed = kit.clock().now();
  ASSERT_TRUE(kit.advance_until([&] { return kit.clock().now() - failed > 2 * kMigrationStallLimit; },
                                std::chrono::seconds(1), 80));
  EXPECT_LE(nodes.failure_count_on(kTarget), 1u);
  ASSERT_TRUE(begin());
  ASSERT_TRUE(kit.advance_until([&] { return moved(); }, std::chrono::milliseconds(20), 5000))
      << "target reassembly holds " << target.handler->target().reassembly().held_bytes() << " bytes";
  EXPECT_TRUE(target_state() == state);
}

// Taking a snapshot the source reads nothing, and what its orchestrator says meanwhile waits in the
// socket. Here one migration waits on its target (whatever the orchestrator sends the target is
// lost), and the source takes the snapshot of another daemon for longer than its silence limit
// (the manual clock moves on in small steps, as the upkeep's ticks see it). That is no silence of
// the orchestrator: the source keeps the first migration, and both complete once the link heals.
TEST_F(ThroughAnOrchestrator, ASourceLongOnASnapshotDoesNotTakeItForItsOrchestratorsSilence) {
  struct SlowToSnapshot final : DaemonProcess {
    SlowToSnapshot(Bytes s, ManualClock& c) : state(std::move(s)), clock(c) {}
    std::string name() const override { return "slow to snapshot"; }
    Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override {
      for (int i = 0; i < 80; ++i) {
        clock.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the upkeep ticks meanwhile
      }
      return std::optional<wire::SharedBytes>(wire::SharedBytes::copy_of(state));
    }
    Status<DaemonError> restore(wire::SharedBytes) override { return Unit{}; }
    Bytes state;
    ManualClock& clock;
  };
  source.handler->set_stall_limit(std::chrono::seconds(5));  // the 8 s of the taking pass it
  const Bytes state = qel::testing::state_pattern(64u << 10);
  host(state);
  const EntityKeypair slow_key = EntityKeypair::from_signing_key(testing::key_of(0x94));
  const uint64_t slow = slow_key.origin_hash();
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{slow_key, std::make_unique<SlowToSnapshot>(state, kit.clock()), {}, {slow, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      slow, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, slow_key,
                                      kit.id(kOrchestrator)});
  auto cut = std::make_shared<std::atomic<bool>>(true);
  kit.link(kOrchestrator, kTarget).proxy->set_hook([cut](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::AtoB && cut->load() ? LinkVerdict::drop() : LinkVerdict::pass();
  });

  ASSERT_TRUE(begin());
  ASSERT_TRUE(kit.advance_until(
      [&] {
        const auto r = orchestrator.handler->record(x);
        return r && r->phase == lifecycle::MigrationPhase::Transfer && source.handler->source().table().get(x);
      },
      std::chrono::milliseconds(20), 500));
  const MonoTime began = kit.clock().now();
  ASSERT_TRUE(nodes.begin(kOrchestrator, *orchestrator.handler, slow, kSource, kTarget));
  ASSERT_TRUE(kit.advance_until([&] { return source.handler->source().table().get(slow) != nullptr; },
                                std::chrono::milliseconds(20), 500));
  EXPECT_GE(kit.clock().now() - began, std::chrono::seconds(8)) << "the taking lasted past the limit";
  (void)kit.advance_until([] { return false; }, std::chrono::milliseconds(100), 10);  // the upkeep ticks on
  EXPECT_TRUE(source.handler->source().table().get(x)) << "the first migration was let go";
  EXPECT_EQ(nodes.failure_count(), 0u) << nodes.failures().front().second.message;

  cut->store(false);
  ASSERT_TRUE(kit.advance_until([&] { return moved() && target.registry->get(slow); },
                                std::chrono::milliseconds(20), 5000));
  EXPECT_TRUE(target_state() == state);
  EXPECT_EQ(nodes.failure_count(), 0u);
}

// Node 1 is the target and orchestrates; it goes away after 50 chunks and comes back with the same
// identity (a new session with the source), then asks again.
TEST(MigrationToATargetThatStartsAnew, TheNextMigrationCompletesWithoutWaitingForTheStallLimit) {
  // A node takes a new session of a peer (with a new Noise key) once the old one has been silent
  // for the liveness interval: 1 s here.
  qel::test::MeshKitOptions options;
  options.configure = [](size_t, mesh::MeshNodeConfig& config) {
    config.heartbeat_interval = wire::Duration::from_millis(200);
    config.liveness_interval = wire::Duration::from_secs(1);
  };
  MeshKit kit{2, options};
  MigrationNodes nodes{kit};
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x94));
  const uint64_t x = key.origin_hash();
  kit.start_all();
  kit.handshake(0, 1);
  ASSERT_TRUE(qel::testing::await_announcements(kit, 0, 1));
  MigrationHandlerConfig source_config;
  source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kit.id(1)}};
  MigrationNode source = nodes.install(0, source_config);
  const Bytes state = qel::testing::state_pattern(2u << 20);
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(state), {}, {x, 0, 7, 0x55}, 7})));
  const auto install_target = [&] {
    MigrationNode t = nodes.install(1, {});
    t.handler->target().table().register_factory(
        x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(1)});
    return t;
  };

  {
    MigrationNode first = install_target();
    auto chunks = std::make_shared<std::atomic<uint64_t>>(0);
    kit.link(0, 1).proxy->set_hook([chunks](LinkDirection d, std::span<const uint8_t> bytes) {
      if (d == LinkDirection::AtoB && bytes.size() > 4000 && chunks->fetch_add(1) >= 50) return LinkVerdict::drop();
      return LinkVerdict::pass();
    });
    ASSERT_TRUE(nodes.begin(1, *first.handler, x, 0, 1));
    ASSERT_TRUE(kit.advance_until([&] { return chunks->load() > 50; }, std::chrono::milliseconds(5)));
    ASSERT_TRUE(source.handler->source().table().get(x));
  }
  const MonoTime restarted = kit.clock().now();
  kit.restart(1);
  kit.start(1);
  kit.clock().advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(qel::test::wait_quiet());
  kit.handshake(1, 0);
  ASSERT_TRUE(qel::testing::await_announcements(kit, 0, 1));
  MigrationNode second = install_target();
  ASSERT_TRUE(nodes.begin(1, *second.handler, x, 0, 1));
  const auto moved = [&] { return !second.handler->record(x) && second.registry->get(x) && !source.registry->get(x); };
  ASSERT_TRUE(kit.advance_until(moved, std::chrono::milliseconds(20), 5000));
  EXPECT_LT(kit.clock().now() - restarted, kMigrationStallLimit);
  {
    const auto host = second.registry->get(x);
    const auto fields = host->lock();
    EXPECT_TRUE(static_cast<StatefulProcess&>(*fields->process).state == state);
  }
  const auto failures = nodes.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second.message,
            fmt::format("migration orchestrator {:#x} gone: its session was replaced", kit.id(1)));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
