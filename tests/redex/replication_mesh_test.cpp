// Replication between real nodes on loopback: the replication service of each node is its inbound
// handler, its runtimes send through the node, and the nodes find their leader on their own.
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;

struct ReplicationOverTheMesh : ::testing::Test {
  test::MeshKit kit{3};
  std::vector<std::shared_ptr<ReplicationService>> services;
  std::vector<std::shared_ptr<RedexFile>> files;
  std::vector<std::shared_ptr<ReplicationChannel>> channels;

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
    kit.handshake(0, 2);
    kit.handshake(1, 2);
    // Replication sends only to peers whose heartbeats the node has heard.
    ASSERT_TRUE(kit.advance_until(
        [&] {
          for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
              if (i != j && !kit.node(i).tables()->liveness.peers->get(kit.id(j))) return false;
            }
          }
          return true;
        },
        1s));
  }

  void open_all(ReplicationConfig config) {
    for (size_t i = 0; i < 3; ++i) {
      auto service = std::make_shared<ReplicationService>(kit.node_ptr(i), std::make_shared<HeldCapabilities>());
      service->install();
      files.push_back(RedexFile::create_memory(test::channel_name("events/replicated"), {}, kit.clock()));
      kit.rt().block_on([&, i]() -> asio::awaitable<void> {
        channels.push_back(service->open(files[i], config));
        co_return;
      }());
      services.push_back(std::move(service));
    }
    for (auto& c : channels) ASSERT_EQ(kit.rt().block_on(c->start()).kind, StepResult::Kind::Transitioned);
  }

  ReplicationConfig config() {
    ReplicationConfig c;
    c.placement = PlacementStrategy::pinned_to({kit.id(0), kit.id(1), kit.id(2)});
    c.heartbeat_ms = 1000;
    c.replication_budget_fraction = 1.0f;
    return c;
  }

  // Advances the clock one heartbeat period at a time until `done` holds, at most `periods` times;
  // each period only once the nodes have done what the last one set off.
  bool run_periods(const std::function<bool()>& done, int periods) { return kit.advance_until(done, 1s, periods); }

  void TearDown() override {
    for (auto& c : channels) c->shutdown();
    for (auto& c : channels) test::wait_until([&] { return c->task().is_finished(); });
  }
};

void append_mesh_events(RedexFile& file, size_t count) {
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(test::payload(std::string(100, static_cast<char>('a' + i % 26))));
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

TEST_F(ReplicationOverTheMesh, FollowersCatchUpAndAFollowerTakesOverFromAKilledLeader) {
  open_all(config());
  append_mesh_events(*files[0], 10'000);

  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 10'000 && files[2]->next_seq() == 10'000; }, 400))
      << files[1]->next_seq() << " " << files[2]->next_seq();
  EXPECT_EQ(channels[0]->role(), R::Leader);
  EXPECT_EQ(channels[1]->role(), R::Follower);
  EXPECT_EQ(channels[2]->role(), R::Follower);
  const auto events = files[2]->read_range(9'990, 10'000);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(test::text_of(events.back().payload), std::string(100, static_cast<char>('a' + 9'999 % 26)));
  // The position follows the apply, which reports after the file has the events.
  EXPECT_TRUE(test::wait_until([&] { return channels[1]->runtime()->coordinator()->causal_position() == 10'000u; }));
  EXPECT_GT(channels[0]->runtime()->stats()->get(ReplicationStats::BytesServed), 10'000u * 112);

  // The leader goes away; the survivors elect one of themselves and replicate again.
  channels[0]->shutdown();
  kit.node(0).shutdown();
  ASSERT_TRUE(run_periods(
      [&] {
        // Settled: one leads and the other follows it (not the dead node any more).
        for (const auto& [l, f] : {std::pair<size_t, size_t>{1, 2}, {2, 1}}) {
          if (channels[l]->role() == R::Leader && channels[f]->role() == R::Follower &&
              channels[f]->runtime()->leader() == kit.id(l)) {
            return true;
          }
        }
        return false;
      },
      60));
  const size_t leader = channels[1]->role() == R::Leader ? 1 : 2;
  const size_t follower = 3 - leader;
  EXPECT_EQ(kit.id(leader), std::min(kit.id(1), kit.id(2)));  // equal ends: the higher id stepped down
  append_mesh_events(*files[leader], 100);
  ASSERT_TRUE(run_periods([&] { return files[follower]->next_seq() == 10'100; }, 60));
}

TEST_F(ReplicationOverTheMesh, TheCausalTagIsHeldInTheNodesCapabilitySet) {
  open_all(config());
  append_mesh_events(*files[0], 10);
  ASSERT_TRUE(run_periods([&] { return channels[0]->role() == R::Leader; }, 30));
  bool found = false;
  for (const auto& tag : services[0]->announcer()->current().tags) {
    found = found || tag.text().starts_with(fmt::format("causal:{:016x}:", kit.id(0)));
  }
  EXPECT_TRUE(found);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

TEST(MeshReplicationTransport, RefusesAPeerItHasNotHeardAndReadsLatenciesFromTheLinkTable) {
  test::MeshKit kit(1);
  MeshReplicationTransport transport(kit.node_ptr(0));
  const wire::ChannelId chan = wire::channel_id_for("events/replicated");
  const auto sent = kit.rt().block_on(transport.send_heartbeat(0xab12, Heartbeat{chan, 1, 1, 0}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "connection error: replication: peer 0xab12 unknown");

  mesh::MeshNode& node = kit.node(0);
  EXPECT_EQ(mesh_peer_rtt(node, node.node_id()), Nanos::zero());
  EXPECT_FALSE(mesh_peer_rtt(node, 0xab12).has_value());
  auto& links = node.tables()->routes.state->links();
  links.upsert(mesh::NodeKey::from_node_id(node.node_id()), mesh::NodeKey::from_node_id(0xab12), 900);
  links.upsert(mesh::NodeKey::from_node_id(0xab12), mesh::NodeKey::from_node_id(0x77), 400);
  links.upsert(mesh::NodeKey::from_node_id(0x77), mesh::NodeKey::from_node_id(0x78), 5);
  EXPECT_EQ(mesh_peer_rtt(node, 0xab12), Nanos(std::chrono::microseconds(400)));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
