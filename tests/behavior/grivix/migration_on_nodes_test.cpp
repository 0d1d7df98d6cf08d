// Migration between two real nodes on loopback, with the handler installed in each node's
// migration slot: a daemon moves from one node to the other whichever end orchestrates; a node
// without a handler refuses the snapshot request with reason 2, which the orchestrator hears; the
// node's upkeep reclaims an abandoned reassembly; a snapshot of hundreds of chunks reaches a
// target whose receive buffer holds far fewer.
#include "src/adapter/qel/behavior/grivix/migration_install.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using qel::test::MeshKit;
using qel::test::wait_until;
using Bytes = std::vector<uint8_t>;

struct StateProcess final : DaemonProcess {
  explicit StateProcess(std::size_t n) : state(n, 0xC3) {}
  std::string name() const override { return "state"; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override {
    return std::optional<wire::SharedBytes>(wire::SharedBytes::copy_of(state));
  }
  Status<DaemonError> restore(wire::SharedBytes s) override {
    state.assign(s.span().begin(), s.span().end());
    return Unit{};
  }
  Bytes state;
};

struct OnNode {
  std::shared_ptr<DaemonRegistry> registry;
  std::shared_ptr<MigrationHandler> handler;
};

struct MigrationOnNodes : ::testing::Test {
  MeshKit kit{2};
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x91));
  const uint64_t x = key.origin_hash();
  std::mutex mu;
  std::vector<std::pair<uint64_t, MigrationFailureReason>> failures;  // guarded by mu

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
  }

  // Runs `f` on a task of the kit's runtime and waits for it.
  template <typename F>
  void on_runtime(F f) {
    kit.rt().block_on([](F body) -> asio::awaitable<void> {
      body();
      co_return;
    }(std::move(f)));
  }

  OnNode install(size_t i, MigrationHandlerConfig config, Nanos period = kMigrationSweepPeriod) {
    config.local_node = kit.id(i);
    config.on_failed = [this](uint64_t origin, MigrationFailureReason reason) {
      std::lock_guard lock(mu);
      failures.emplace_back(origin, std::move(reason));
    };
    auto registry = std::make_shared<DaemonRegistry>(kit.clock());
    auto handler = std::make_shared<MigrationHandler>(registry, kit.clock(), std::move(config));
    on_runtime([&] { install_migration_handler(kit.node(i), handler, period); });
    return OnNode{registry, handler};
  }
  std::size_t failure_count() {
    std::lock_guard lock(mu);
    return failures.size();
  }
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
      DaemonHost::Fields{key, std::make_unique<StateProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StateProcess>(0); }, key, kit.id(orchestrator)});

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);

  ASSERT_TRUE(wait_until([&] { return !o.handler->record(x) && target.registry->get(x) && !source.registry->get(x); }));
  const auto host = target.registry->get(x);
  {
    const auto fields = host->lock();
    EXPECT_EQ(static_cast<StateProcess&>(*fields->process).state, Bytes(kState, 0xC3));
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
// A 2 MiB snapshot is about 300 chunks; sent in one burst, the ones past the buffer are lost and
// the migration stalls for good (nothing resends a chunk).
struct MigrationThroughASmallBuffer : MigrationOnNodes, ::testing::WithParamInterface<bool> {};

TEST_P(MigrationThroughASmallBuffer, ALargeSnapshotArrivesWholeWithNoChunkLost) {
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
      DaemonHost::Fields{key, std::make_unique<StateProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  target.handler->target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StateProcess>(0); }, key, kit.id(orchestrator)});

  OnNode& o = target_orchestrates ? target : source;
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(orchestrator), *o.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  const auto moved = [&] { return !o.handler->record(x) && target.registry->get(x) && !source.registry->get(x); };
  // The first burst crosses and the target takes it in before the clock first moves; after that
  // each move lets one more burst go, and the clock moves again only once the target has taken
  // that one in (the target's socket holds one burst, not two).
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(link_mu);
    return buffered > 0;
  }));
  ASSERT_TRUE(qel::test::wait_quiet());
  ASSERT_TRUE(kit.advance_until(moved, mesh::kMigrationBurstGap, 100))
      << "chunks lost: " << lost << "; dropped by the target's full socket: "
      << qel::test::udp_receive_drops(kit.node(0).local_addr()).value_or(0);
  {
    std::lock_guard lock(link_mu);
    EXPECT_EQ(lost, 0u);
  }
  const auto host = target.registry->get(x);
  const auto fields = host->lock();
  EXPECT_EQ(static_cast<StateProcess&>(*fields->process).state, Bytes(kState, 0xC3));
  EXPECT_EQ(target.handler->target().reassembly().daemons(), 0u);
  EXPECT_EQ(failure_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, MigrationThroughASmallBuffer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheTarget" : "OnTheSource"; });

TEST_F(MigrationOnNodes, ANodeWithoutAHandlerRefusesWithReason2) {
  OnNode orchestrator = install(0, {});
  bool sent = false;
  on_runtime([&] { sent = begin_migration(kit.node(0), *orchestrator.handler, x, kit.id(1), kit.id(0)); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_until([&] { return failure_count() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failures[0].first, x);
    EXPECT_EQ(failures[0].second, MigrationFailureReason::of(MigrationFailureReason::Code::Unsupported));
  }
  EXPECT_FALSE(orchestrator.handler->record(x));

  // Once the handler is removed, node 0 answers the same way.
  on_runtime([&] { remove_migration_handler(kit.node(0)); });
  OnNode other = install(1, {});
  on_runtime([&] { sent = begin_migration(kit.node(1), *other.handler, x, kit.id(0), kit.id(1)); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_until([&] { return failure_count() == 2; }));
  EXPECT_FALSE(other.handler->record(x));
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
  EXPECT_GE(kit.clock().now() - start, std::chrono::seconds(300));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
