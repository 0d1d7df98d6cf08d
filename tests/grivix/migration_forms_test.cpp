// The form migration messages take between two real nodes on loopback, read from the packet
// headers that cross the link: with a peer that speaks migration only as single 0x0500 datagrams
// (a node with the migration streams off: it neither announces them nor takes their events), a
// node of this build sends only such datagrams, whichever role each plays, and the migration
// completes both ways; its own refusal as a node without a handler (MigrationFailed reason 2)
// leaves the same way. Between two nodes of this build everything, that refusal included, goes on
// the migration streams and no 0x0500 datagram crosses.
#include "tests/grivix/migration_nodes.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationFailureReason;
using qel::test::LinkDirection;
using qel::test::MeshKit;
using qel::testing::MigrationNode;
using qel::testing::MigrationNodes;
using qel::testing::MigrationTraffic;
using qel::testing::StatefulProcess;

// Node 1 is the peer; `parts_only` makes it one that knows only the 0x0500 datagrams.
qel::test::MeshKitOptions peer_options(bool parts_only) {
  qel::test::MeshKitOptions options;
  options.configure = [parts_only](size_t i, mesh::MeshNodeConfig& config) {
    if (i == 1 && parts_only) config.use_migration_streams = false;
  };
  return options;
}

struct MigrationFormsFixture {
  explicit MigrationFormsFixture(bool parts_only) : kit(2, peer_options(parts_only)) {
    kit.start_all();
    kit.handshake(0, 1);
    kit.link(0, 1).proxy->set_hook(qel::testing::counting_hook(traffic));
  }

  MeshKit kit;
  MigrationNodes nodes{kit};
  std::shared_ptr<MigrationTraffic> traffic = std::make_shared<MigrationTraffic>();
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x92));
  const uint64_t x = key.origin_hash();
};

// (which node is the source, and so which one orchestrates as the target: the other).
struct MigrationWithAPartsOnlyPeer : ::testing::TestWithParam<size_t> {};

TEST_P(MigrationWithAPartsOnlyPeer, OnlyDatagramsCrossAndTheDaemonMoves) {
  MigrationFormsFixture f(true);
  ASSERT_TRUE(qel::testing::await_announcements(f.kit, 0, 1));
  ASSERT_FALSE(qel::testing::announces_streams(f.kit, 0, 1)) << "the peer announces no migration stream";
  ASSERT_TRUE(qel::testing::announces_streams(f.kit, 1, 0));

  const size_t source = GetParam();
  const size_t target = 1 - source;
  MigrationHandlerConfig source_config;
  source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {f.kit.id(target)}};
  MigrationNode s = f.nodes.install(source, source_config);
  MigrationNode t = f.nodes.install(target, {});
  // 1 MiB: 150 chunks, more than one paced burst.
  constexpr std::size_t kState = 1u << 20;
  const std::vector<uint8_t> state = qel::testing::state_pattern(kState);
  ASSERT_TRUE(s.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{f.key, std::make_unique<StatefulProcess>(state), {}, {f.x, 0, 7, 0x55}, 7})));
  t.handler->target().table().register_factory(
      f.x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, f.key, f.kit.id(target)});

  ASSERT_TRUE(f.nodes.begin(target, *t.handler, f.x, source, target));
  const auto moved = [&] { return !t.handler->record(f.x) && t.registry->get(f.x) && !s.registry->get(f.x); };
  ASSERT_TRUE(f.kit.advance_until(moved, mesh::kMigrationBurstGap, 5000));
  {
    const auto host = t.registry->get(f.x);
    const auto fields = host->lock();
    EXPECT_TRUE(static_cast<StatefulProcess&>(*fields->process).state == state);
  }
  EXPECT_EQ(f.nodes.failure_count(), 0u);
  // Chunks one way, TakeSnapshot and CutoverNotify the other; nothing on a migration stream.
  EXPECT_GE(f.traffic->datagrams_from(source == 0 ? LinkDirection::AtoB : LinkDirection::BtoA),
            kState / lifecycle::kMaxSnapshotChunkSize);
  EXPECT_EQ(f.traffic->datagrams_from(source == 0 ? LinkDirection::BtoA : LinkDirection::AtoB), 2u);
  EXPECT_EQ(f.traffic->streamed_from(LinkDirection::AtoB), 0u);
  EXPECT_EQ(f.traffic->streamed_from(LinkDirection::BtoA), 0u);
}

INSTANTIATE_TEST_SUITE_P(Source, MigrationWithAPartsOnlyPeer, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "ThisNode" : "ThePeer"; });

// Node 0, of this build, has no migration handler; the peer (node 1) asks it for a snapshot.
struct RefusalOfANodeWithoutAHandler : ::testing::TestWithParam<bool> {};

TEST_P(RefusalOfANodeWithoutAHandler, TakesThePeersForm) {
  const bool parts_only = GetParam();
  MigrationFormsFixture f(parts_only);
  ASSERT_TRUE(qel::testing::await_announcements(f.kit, 0, 1));
  MigrationNode peer = f.nodes.install(1, {});
  ASSERT_TRUE(f.nodes.begin(1, *peer.handler, f.x, 0, 1));
  ASSERT_TRUE(f.kit.advance_until([&] { return f.nodes.failure_count() == 1; }, std::chrono::milliseconds(5)));
  EXPECT_EQ(f.nodes.failures()[0].second, MigrationFailureReason::of(MigrationFailureReason::Code::Unsupported));
  EXPECT_FALSE(peer.handler->record(f.x));
  // The request and the refusal: each one message, in the form its receiver takes.
  if (parts_only) {
    EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::BtoA), 1u);
    EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::AtoB), 1u);
    EXPECT_EQ(f.traffic->streamed_from(LinkDirection::AtoB), 0u);
  } else {
    EXPECT_GE(f.traffic->streamed_from(LinkDirection::BtoA), 1u);
    EXPECT_GE(f.traffic->streamed_from(LinkDirection::AtoB), 1u);
    EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::AtoB), 0u);
    EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::BtoA), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Peer, RefusalOfANodeWithoutAHandler, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PartsOnly" : "OfThisBuild"; });

// Two nodes of this build: the whole migration on the streams, no 0x0500 datagram.
TEST(MigrationBetweenNodesOfThisBuild, EverythingGoesOnTheMigrationStreams) {
  MigrationFormsFixture f(false);
  ASSERT_TRUE(qel::testing::await_announcements(f.kit, 0, 1));
  MigrationHandlerConfig source_config;
  source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {f.kit.id(0)}};
  MigrationNode t = f.nodes.install(0, {});
  MigrationNode s = f.nodes.install(1, source_config);
  ASSERT_TRUE(s.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{f.key, std::make_unique<StatefulProcess>(100'000), {}, {f.x, 0, 7, 0x55}, 7})));
  t.handler->target().table().register_factory(
      f.x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, f.key, f.kit.id(0)});
  ASSERT_TRUE(f.nodes.begin(0, *t.handler, f.x, 1, 0));
  const auto moved = [&] { return !t.handler->record(f.x) && t.registry->get(f.x) && !s.registry->get(f.x); };
  ASSERT_TRUE(f.kit.advance_until(moved, std::chrono::milliseconds(5)));
  EXPECT_GE(f.traffic->streamed_from(LinkDirection::BtoA), 100'000u / lifecycle::kMaxSnapshotChunkSize);
  EXPECT_GE(f.traffic->streamed_from(LinkDirection::AtoB), 2u);  // TakeSnapshot, CutoverNotify
  EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::AtoB), 0u);
  EXPECT_EQ(f.traffic->datagrams_from(LinkDirection::BtoA), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
