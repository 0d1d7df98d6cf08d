// Migration between two real nodes on loopback, with the handler installed in each node's
// migration slot: a daemon moves from one node to the other whichever end orchestrates; a node
// without a handler refuses the snapshot request with reason 2, which the orchestrator hears; the
// node's upkeep reclaims an abandoned reassembly; a snapshot of hundreds of chunks reaches a
// target whose receive buffer holds far fewer; 1 and 16 MiB snapshots cross a link that loses 5 %
// of its datagrams; a target that goes silent mid-transfer ends the migration as failed within
// the stall limit, the daemon still running on the source alone.
#include "tests/grivix/migration_nodes.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/udp_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using qel::test::MeshKit;
using qel::test::wait_until;
using qel::testing::StatefulProcess;
using qel::testing::state_pattern;
using Bytes = std::vector<uint8_t>;
using OnNode = qel::testing::MigrationNode;

struct MigrationOnNodes : ::testing::Test {
  MeshKit kit{2};
  qel::testing::MigrationNodes nodes{kit};
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x91));
  const uint64_t x = key.origin_hash();

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
    ASSERT_TRUE(qel::testing::await_announcements(kit, 0, 1));
  }

  template <typename F>
  void on_runtime(F f) {
    nodes.on_runtime(std::move(f));
  }
  OnNode install(size_t i, MigrationHandlerConfig config, Nanos period = kMigrationSweepPeriod) {
    return nodes.install(i, std::move(config), period);
  }
  std::size_t failure_count() { return nodes.failure_count(); }
  // The target on node 0 and the source on node 1, which takes snapshot requests only from the
  // orchestrator: the target itself or, otherwise, the source.
  struct Pair {
    size_t orchestrator;
    OnNode target;
    OnNode source;
  };
  Pair install_pair(bool target_orchestrates) {
    const size_t orchestrator = target_orchestrates ? 0 : 1;
    MigrationHandlerConfig source_config;
    source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kit.id(orchestrator)}};
    OnNode target = install(0, {});
    OnNode source = install(1, source_config);
    return Pair{orchestrator, std::move(target), std::move(source)};
  }
};

// Which node orchestrates: the source (node 1) or the target (node 0).
struct MigrationBetweenNodes : MigrationOnNodes, ::testing::WithParamInterface<bool> {};

TEST_P(MigrationBetweenNodes, TheDaemonMovesToTheTarget) {
  const bool target_orchestrates = GetParam();
  Pair pair = install_pair(target_orchestrates);
  const size_t orchestrator = pair.orchestrator;
  OnNode& target = pair.target;
  OnNode& source = pair.source;

  // 36 chunks: more than the node hands back to itself for one message, when it is the source
  // and the orchestrator.
  constexpr std::size_t kState = 250'000;
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(orchestrator)});

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);

  ASSERT_TRUE(wait_until([&] { return !o.handler->record(x) && target.registry->get(x) && !source.registry->get(x); }));
  const auto host = target.registry->get(x);
  {
    const auto fields = host->lock();
    EXPECT_EQ(static_cast<StatefulProcess&>(*fields->process).state, Bytes(kState, StatefulProcess::kFill));
    EXPECT_EQ(fields->head_link, (lifecycle::CausalLink{x, 0, 7, 0x55}));
  }
  EXPECT_FALSE(source.handler->source().table().get(x));
  EXPECT_FALSE(target.handler->target().table().incoming(x));
  EXPECT_TRUE(target.handler->target().table().completed(x));
  EXPECT_EQ(target.handler->target().reassembly().daemons(), 0u);
  EXPECT_EQ(failure_count(), 0u);
  EXPECT_EQ(target.handler->refused_peers() + source.handler->refused_peers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, MigrationBetweenNodes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheTarget" : "OnTheSource"; });

// The link stands for a receive buffer of `kBufferedChunks` chunk datagrams that the target drains
// whenever the clock moves: a chunk arriving while it is full is lost, as a full socket loses it.
// A 2 MiB snapshot is about 300 chunks; the ones that find the buffer full are resent by the
// migration stream, and the snapshot arrives whole.
struct MigrationThroughASmallBuffer : MigrationOnNodes, ::testing::WithParamInterface<bool> {};

TEST_P(MigrationThroughASmallBuffer, ALargeSnapshotArrivesWholeThoughChunksAreLost) {
  const bool target_orchestrates = GetParam();
  Pair pair = install_pair(target_orchestrates);
  const size_t orchestrator = pair.orchestrator;
  OnNode& target = pair.target;
  OnNode& source = pair.source;

  constexpr std::size_t kState = 2u << 20;
  constexpr std::size_t kBufferedChunks = 100;
  constexpr std::size_t kChunkDatagram = 4'000;  // anything larger carries a chunk
  std::mutex link_mu;
  MonoTime drained_at = kit.clock().now();
  std::size_t buffered = 0;  // guarded by link_mu, with drained_at
  std::size_t lost = 0;      // guarded by link_mu
  kit.link(0, 1).proxy->set_hook([&](qel::test::LinkDirection, std::span<const uint8_t> datagram) {
    if (datagram.size() < kChunkDatagram) return qel::test::LinkVerdict::pass();
    std::lock_guard lock(link_mu);
    if (kit.clock().now() != drained_at) {
      drained_at = kit.clock().now();
      buffered = 0;
    }
    if (buffered == kBufferedChunks) {
      ++lost;
      return qel::test::LinkVerdict::drop();
    }
    ++buffered;
    return qel::test::LinkVerdict::pass();
  });

  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(orchestrator)});

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  const auto moved = [&] { return !o.handler->record(x) && target.registry->get(x) && !source.registry->get(x); };
  // Each move of the clock empties the buffer; the clock moves again only once the nodes are
  // quiet.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(link_mu);
    return buffered > 0;
  }));
  ASSERT_TRUE(qel::test::wait_quiet());
  ASSERT_TRUE(kit.advance_until(moved, mesh::kMigrationBurstGap, 5000))
      << "chunks lost: " << lost << "; dropped by the target's full socket: "
      << qel::test::udp_receive_drops(kit.node(0).local_addr()).value_or(0);
  const auto host = target.registry->get(x);
  const auto fields = host->lock();
  EXPECT_EQ(static_cast<StatefulProcess&>(*fields->process).state, Bytes(kState, StatefulProcess::kFill));
  EXPECT_EQ(target.handler->target().reassembly().daemons(), 0u);
  EXPECT_EQ(failure_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, MigrationThroughASmallBuffer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheTarget" : "OnTheSource"; });

// Every 20th datagram each way is lost (5 %) from the moment the migration starts: chunks,
// answers, acknowledgements and credit grants alike. The migration stream resends what is lost.
struct MigrationOverALossyLink : MigrationOnNodes,
                                 ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(MigrationOverALossyLink, TheDaemonArrivesWholeAndRunsOnlyOnTheTarget) {
  const auto [size, target_orchestrates] = GetParam();
  Pair pair = install_pair(target_orchestrates);
  OnNode& target = pair.target;
  OnNode& source = pair.source;
  const Bytes state = state_pattern(size);
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(state), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x,
      DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(pair.orchestrator)});

  auto counts = std::make_shared<std::array<std::atomic<uint64_t>, 2>>();
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  kit.link(0, 1).proxy->set_hook([counts, dropped](qel::test::LinkDirection d, std::span<const uint8_t>) {
    const uint64_t n = (*counts)[d == qel::test::LinkDirection::AtoB ? 0 : 1].fetch_add(1);
    if (n % 20 != 7) return qel::test::LinkVerdict::pass();
    dropped->fetch_add(1);
    return qel::test::LinkVerdict::drop();
  });

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(pair.orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  const auto moved = [&] { return !o.handler->record(x) && target.registry->get(x) && !source.registry->get(x); };
  ASSERT_TRUE(kit.advance_until(moved, std::chrono::milliseconds(20), 5000))
      << "datagrams lost: " << dropped->load() << "; target reassembly holds "
      << target.handler->target().reassembly().held_bytes() << " bytes";
  EXPECT_GT(dropped->load(), size / lifecycle::kMaxSnapshotChunkSize / 40) << "the link lost datagrams on the way";
  const auto host = target.registry->get(x);
  {
    const auto fields = host->lock();
    EXPECT_TRUE(static_cast<StatefulProcess&>(*fields->process).state == state);
  }
  EXPECT_FALSE(source.handler->source().table().get(x));
  EXPECT_EQ(target.handler->target().reassembly().daemons(), 0u);
  EXPECT_EQ(failure_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MigrationOverALossyLink,
                         ::testing::Values(std::tuple<std::size_t, bool>{1u << 20, false},
                                           std::tuple<std::size_t, bool>{1u << 20, true},
                                           std::tuple<std::size_t, bool>{16u << 20, true}),
                         [](const auto& info) {
                           return fmt::format("{}MiB{}", std::get<0>(info.param) >> 20,
                                              std::get<1>(info.param) ? "OrchestratedByTheTarget"
                                                                      : "OrchestratedByTheSource");
                         });

// The target stops hearing and answering after the first 50 chunks. The orchestrator gives the
// migration up once it has not moved for the stall limit: MigrationFailed on both nodes, the daemon
// running on the source alone, no reassembly left on the target once it hears again.
struct MigrationToASilentTarget : MigrationOnNodes, ::testing::WithParamInterface<bool> {};

TEST_P(MigrationToASilentTarget, EndsFailedWithinTheStallLimitWithTheDaemonOnTheSource) {
  const bool target_orchestrates = GetParam();
  Pair pair = install_pair(target_orchestrates);
  OnNode& target = pair.target;
  OnNode& source = pair.source;
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(2u << 20), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x,
      DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kit.id(pair.orchestrator)});

  struct Silence {
    std::mutex mu;
    bool on = false;  // guarded by mu
    std::optional<MonoTime> since;  // guarded by mu
    uint64_t chunks = 0;  // guarded by mu
  };
  auto silence = std::make_shared<Silence>();
  ManualClock& clock = kit.clock();
  kit.link(0, 1).proxy->set_hook([silence, &clock](qel::test::LinkDirection d, std::span<const uint8_t> bytes) {
    std::lock_guard lock(silence->mu);
    if (silence->on) return qel::test::LinkVerdict::drop();
    // Node 1 (side b) sends the chunks to node 0.
    if (d == qel::test::LinkDirection::BtoA && bytes.size() > 4000 && ++silence->chunks == 50) {
      silence->on = true;
      silence->since = clock.now();
    }
    return qel::test::LinkVerdict::pass();
  });

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  const MonoTime begun = kit.clock().now();
  on_runtime([&] { sent = begin_migration(kit.node(pair.orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  // The orchestrator's give-up and, when the target orchestrates, the source's own (its orchestrator
  // silent as long) come at about the same time, each on its node's upkeep tick: wait for the
  // orchestrator's record to go, not for the first failure heard.
  ASSERT_TRUE(kit.advance_until([&] { return failure_count() >= 1 && !o.handler->record(x); },
                                std::chrono::milliseconds(500), 200));
  MonoTime since{};
  {
    std::lock_guard lock(silence->mu);
    ASSERT_TRUE(silence->since);
    since = *silence->since;
  }
  // The limit counts from the last chunk or answer the orchestrator handled: at the silence when
  // the target orchestrates, at the start when the source does (it forwards every chunk at once).
  EXPECT_GE(kit.clock().now() - begun, kMigrationStallLimit);
  EXPECT_LE(kit.clock().now() - since, kMigrationStallLimit + 2 * kMigrationStallCheckPeriod);
  EXPECT_FALSE(o.handler->record(x));
  {
    // The orchestrator gives the migration up as stalled; a source whose orchestrator went silent
    // (here, the target) gives it up on its own at about the same time.
    for (const auto& [origin, reason] : nodes.failures()) {
      EXPECT_EQ(origin, x);
      EXPECT_TRUE(reason.message.starts_with("migration stalled: no progress for") ||
                  (target_orchestrates && reason.message.starts_with("migration orchestrator ")))
          << reason.message;
    }
  }
  EXPECT_TRUE(source.registry->get(x)) << "the daemon still runs on the source";
  EXPECT_FALSE(target.registry->get(x));
  // The source has let the migration go before it hears anything again: as its orchestrator, or
  // because its orchestrator (the target) went silent.
  EXPECT_TRUE(kit.advance_until([&] { return !source.handler->source().table().get(x); },
                                kMigrationStallCheckPeriod, 3));

  // The target hears again. Nothing of the migration is left anywhere: the source forgets it when
  // the failure reaches it; the target when the failure reaches it or, if it never does (the
  // migration stream gave up while the target was silent), when its reassembly has been idle for
  // its limit.
  {
    std::lock_guard lock(silence->mu);
    silence->on = false;
  }
  const auto settled = [&] {
    return !source.handler->source().table().get(x) && target.handler->target().reassembly().daemons() == 0;
  };
  EXPECT_TRUE(kit.advance_until(settled, std::chrono::seconds(5), 100))
      << "failures heard: " << failure_count() << ", reassemblies on the target: "
      << target.handler->target().reassembly().daemons();
  std::printf("silent target, orchestrated by the %s: %zu MigrationFailed heard\n",
              target_orchestrates ? "target" : "source", failure_count());
  EXPECT_TRUE(source.registry->get(x));
  EXPECT_FALSE(target.registry->get(x));
  EXPECT_FALSE(target.handler->target().table().incoming(x));
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, MigrationToASilentTarget, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheTarget" : "OnTheSource"; });

TEST_F(MigrationOnNodes, ANodeWithoutAHandlerRefusesWithReason2) {
  OnNode orchestrator = install(0, {});
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(0), *orchestrator.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  // The failure is heard before the record goes: wait for both.
  ASSERT_TRUE(wait_until([&] { return failure_count() == 1 && !orchestrator.handler->record(x); }));
  {
    const auto failures = nodes.failures();
    EXPECT_EQ(failures[0].first, x);
    EXPECT_EQ(failures[0].second, MigrationFailureReason::of(MigrationFailureReason::Code::Unsupported));
  }

  // Once the handler is removed, node 0 answers the same way.
  on_runtime([&] { remove_migration_handler(kit.node(0)); });
  OnNode other = install(1, {});
  on_runtime([&] { sent = begin_migration(kit.node(1), *other.handler, x, kit.id(0), kit.id(1)); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_until([&] { return failure_count() == 2 && !other.handler->record(x); }));
}

TEST_F(MigrationOnNodes, AnUnreachableSourceKeepsTheRecordAndSendsNothing) {
  OnNode orchestrator = install(0, {});
  bool sent = true;
  on_runtime([&] { sent = begin_migration(kit.node(0), *orchestrator.handler, x, 0xDEAD, kit.id(0)); });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(orchestrator.handler->record(x));
}

TEST_F(MigrationOnNodes, TheNodeReclaimsAnAbandonedReassembly) {
  OnNode node = install(0, {}, std::chrono::seconds(30));
  ASSERT_TRUE(node.handler->target().reassembly().accept(x, 3, 0, 2, Bytes(100, 1)));
  ASSERT_EQ(node.handler->target().reassembly().daemons(), 1u);
  const MonoTime start = kit.clock().now();
  ASSERT_TRUE(kit.advance_until([&] { return node.handler->target().reassembly().daemons() == 0; },
                                std::chrono::seconds(30)));
  // At the stall limit, not the 300 s idle limit: a partial snapshot nothing has added to for as
  // long belongs to a migration that will not finish it.
  EXPECT_GE(kit.clock().now() - start, kMigrationStallLimit);
  EXPECT_LT(kit.clock().now() - start, std::chrono::seconds(300));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
