// Node start: the loops in their order, once per node, and what stops or skips them.
#include "src/adapter/qel/mesh/node/mesh_node.hpp"

#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::wait_until;

// Records which stand-ins start spawned, in order; each parks until shutdown.
struct StandIns {
  std::mutex mu;
  std::vector<NodeLoop> spawned;
  std::function<void(NodeLoop)> on_spawn;

  // Takes the notification before checking is_set, so a shutdown signalled between the check and
  // the wait still wakes it; on a node already shut down it returns at once.
  static asio::awaitable<void> parked(runtime::ShutdownSignal s) {
    auto stop = s.notified();
    if (s.is_set()) co_return;
    co_await std::move(stop);
  }
  // The callback captures the node's shutdown signal by value. Each call records the loop under
  // the lock, then runs on_spawn outside it, so on_spawn may shut the node down without holding
  // mu. It returns a parked coroutine for every loop it is handed.
  LoopStandIns for_node(const std::shared_ptr<MeshNode>& node) {
    runtime::ShutdownSignal s = node->tables()->loops.shutdown;
    return [this, s](NodeLoop loop) -> std::optional<asio::awaitable<void>> {
      {
        std::lock_guard lock(mu);
        spawned.push_back(loop);
      }
      if (on_spawn) on_spawn(loop);
      return parked(s);
    };
  }
  // Returns a copy taken under the lock, so tests compare a snapshot while spawned tasks may still
  // append.
  std::vector<NodeLoop> list() {
    std::lock_guard lock(mu);
    return spawned;
  }
};

// Wraps start in a coroutine so block_on runs it on the manual runtime rather than on the test
// thread.
asio::awaitable<void> start_task(std::shared_ptr<MeshNode> node) {
  node->start();
  co_return;
}

struct NodeStartTest : ::testing::Test {
  StandIns stand_ins;  // outlives the runtime's tasks
  qel::test::ManualRuntime m;
  std::shared_ptr<MeshNode> node;

  void build(std::function<void(MeshNodeConfig&)> adjust = {}) {
    MeshNodeConfig c = console_config(std::array<uint8_t, 32>{3});
    if (adjust) adjust(c);
    node = m.rt.block_on(MeshNode::create(identity::EntityKeypair::generate(), std::move(c))).value();
    node->set_loop_stand_ins(stand_ins.for_node(node));
  }
  void start() { m.rt.block_on(start_task(node)); }
  // Counts the join handles start has pushed into the tracked task list.
  size_t tracked() {
    return node->tables()->loops.tracked_tasks->with([](const auto& handles) { return handles.size(); });
  }
  // True when the org routing task slot holds a handle.
  bool routing_loop() {
    return node->tables()->org_routing.task->with([](const auto& v) { return v.has_value(); });
  }
  ~NodeStartTest() override {
    if (node) node->shutdown();
    node.reset();
    m.rt.shutdown();
  }
};

const std::vector<NodeLoop> kStandInsInOrder = {NodeLoop::OrgCapabilityExpiry, NodeLoop::OrgCapabilityRefresh,
                                               NodeLoop::NatProbe};

TEST_F(NodeStartTest, StartSpawnsEveryLoopOnceInOrderEvenWhenCalledTwice) {
  build();
  start();
  EXPECT_TRUE(node->started());
  EXPECT_EQ(stand_ins.list(), kStandInsInOrder);
  EXPECT_EQ(tracked(), 11u) << "no sensing window: loops 1, 3-8, 10-12 and 14";
  EXPECT_TRUE(routing_loop());
  EXPECT_TRUE(node->router()->running());
  ASSERT_TRUE(node->tables()->loops.self_reference->is_set());
  EXPECT_EQ(node->tables()->loops.self_reference->get()->lock(), node);

  start();
  EXPECT_EQ(stand_ins.list(), kStandInsInOrder);
  EXPECT_EQ(tracked(), 11u);
}

TEST_F(NodeStartTest, ASensingEpochAddsTheDeliveryLoop) {
  build([](MeshNodeConfig& c) {
    c.sensing_enabled = true;
    c.sensing_delivery_limit = 8;
  });
  start();
  EXPECT_EQ(tracked(), 12u);
  const auto spawned = stand_ins.list();
  EXPECT_NE(std::find(spawned.begin(), spawned.end(), NodeLoop::SensingDelivery), spawned.end());
}

TEST_F(NodeStartTest, ARouterAlreadyRunningStopsStartAfterTheFifthLoop) {
  build();
  ASSERT_TRUE(node->router()->claim_running());
  start();
  EXPECT_TRUE(node->started());
  EXPECT_TRUE(stand_ins.list().empty()) << "the first five loops are all built";
  EXPECT_EQ(tracked(), 0u) << "1, 3, 4 and 5 run on untracked";
  EXPECT_FALSE(routing_loop());
  start();  // nothing can complete the start any more
  EXPECT_TRUE(stand_ins.list().empty());
}

TEST_F(NodeStartTest, ShutdownBetweenLoopsEightAndTenLeavesNoRoutingLoop) {
  build();
  stand_ins.on_spawn = [&](NodeLoop loop) {
    if (loop == NodeLoop::OrgCapabilityRefresh) node->shutdown();
  };
  start();
  EXPECT_FALSE(routing_loop());
  EXPECT_EQ(node->tables()->org_routing.started->load(), 1u) << "its one spawn is used up";
}

// Presetting the started counter to 1 makes start skip spawning the routing loop.
TEST_F(NodeStartTest, TheRoutingLoopIsSpawnedOncePerNode) {
  build();
  node->tables()->org_routing.started->store(1);
  start();
  EXPECT_FALSE(routing_loop()) << "the slot keeps what it held";
}

TEST_F(NodeStartTest, ANodeShutDownBeforeStartStillRunsItsLoopsToTheirEnd) {
  build();
  node->shutdown();
  start();
  EXPECT_EQ(stand_ins.list(), kStandInsInOrder);
  EXPECT_FALSE(routing_loop());
  EXPECT_FALSE(node->router()->running()) << "the router's send loop ends with the others";
  auto& t = *node->tables()->loops.tracked_tasks;
  ASSERT_TRUE(wait_until([&] {
    return t.with([](const std::vector<runtime::JoinHandle<void>>& handles) {
      for (const auto& h : handles) {
        if (!h.is_finished()) return false;
      }
      return true;
    });
  }));
}

// Taking the receiver out first leaves the receive task nothing to read, yet the other 11 tracked
// loops still start and a datagram sent on the channel stays for the taken receiver.
TEST_F(NodeStartTest, ATakenInboundReceiverGivesNoReceiveTask) {
  build();
  std::optional<runtime::mpsc::Receiver<InboundDatagram>> taken = node->tables()->loops.inbound_receiver->take();
  start();
  EXPECT_EQ(tracked(), 11u) << "the other loops start";
  auto tx = node->tables()->loops.inbound_sender;
  ASSERT_TRUE(tx.try_send(InboundDatagram{wire::SharedBytes::copy_of(std::vector<uint8_t>{1}),
                                          wire::PeerAddr::direct(qel::test::loopback_v4(9))}));
  EXPECT_TRUE(taken->try_recv()) << "nobody else drains the channel";
}

// Two route records with distinct origins arrive by different paths, one as a real UDP datagram
// and one pushed straight into the inbound channel; both origins must show up in the route table.
TEST_F(NodeStartTest, BothReceiveLoopsHandleDatagrams) {
  build();
  qel::test::UdpTestSocket peer;
  const auto pair = qel::test::make_session_pair(0x77, 7);
  qel::test::MeshKit::install_session(*node, 0x4242, wire::PeerAddr::direct(peer.addr()), pair.a);
  start();
  RouteRecord r;
  r.origin = NodeKey::from_node_id(0x9001);
  const auto bytes = r.encode();
  ASSERT_TRUE(peer.send_to(bytes, node->local_addr()));  // the UDP receive loop
  r.origin = NodeKey::from_node_id(0x9002);
  const auto second = r.encode();
  auto tx = node->tables()->loops.inbound_sender;  // the receive task
  ASSERT_TRUE(tx.try_send(InboundDatagram{wire::SharedBytes::copy_of(second), wire::PeerAddr::direct(peer.addr())}));
  const auto& routes = node->tables()->routes.state->routes();
  ASSERT_TRUE(wait_until([&] {
    return routes.get(NodeKey::from_node_id(0x9001)).has_value() && routes.get(NodeKey::from_node_id(0x9002)).has_value();
  }));
}

// Zero intervals come out as 1 s periods and near-maximum ones saturate instead of wrapping, and
// start still spawns the usual 11 tracked tasks.
TEST_F(NodeStartTest, LoopPeriodsAndDerivedWindowsNeverWrapOrStall) {
  build([](MeshNodeConfig& c) {
    c.channel_guard_interval = wire::Duration::from_secs(0);
    c.capability_expiry_interval = wire::Duration::from_secs(0);
    c.nat_probe_interval = wire::Duration::from_secs(0);
    c.liveness_interval = wire::Duration(UINT64_MAX / 2, 0);
    c.heartbeat_interval = wire::Duration(UINT64_MAX / 2, 0);
    c.membership_cache_base = wire::Duration(UINT64_MAX - 1, 0);
  });
  const DerivedConfig& d = node->tables()->derived;
  EXPECT_EQ(d.channel_guard_period, wire::Duration::from_secs(1));
  EXPECT_EQ(d.capability_expiry_period, wire::Duration::from_secs(1));
  EXPECT_EQ(d.nat_probe_period, wire::Duration::from_secs(1));
  EXPECT_EQ(d.candidate_sweep_age, wire::Duration::max());
  EXPECT_EQ(d.liveness_sweep_age, wire::Duration::max());
  EXPECT_EQ(d.receive_liveness_window, wire::Duration(UINT64_MAX / 2, 0)) << "3 x heartbeat saturates";
  EXPECT_EQ(d.membership_cache_lifetime, wire::Duration::max());
  start();
  EXPECT_EQ(tracked(), 11u);
}

// The clock moves 1 s per step for up to 40 steps. Each step drains what the peer socket received,
// and the test picks out the heartbeat by its 84-byte length.
TEST_F(NodeStartTest, TheMaintenanceLoopSendsEachSessionPeerAHeartbeatAndThenTheRecordEveryTick) {
  build();
  qel::test::UdpTestSocket peer;
  const auto pair = qel::test::make_session_pair(0x78, 8);
  qel::test::MeshKit::install_session(*node, 0x4343, wire::PeerAddr::direct(peer.addr()), pair.a);
  start();
  // Ticks come every heartbeat interval (5 s); whatever start itself sends comes first.
  std::optional<std::vector<uint8_t>> heartbeat;
  for (int step = 0; step < 40 && !heartbeat; ++step) {
    m.clock.advance(1s);
    while (auto d = peer.recv(std::chrono::milliseconds(50))) {
      if (d->size() == 84) {
        heartbeat = std::move(d);
        break;
      }
    }
  }
  ASSERT_TRUE(heartbeat) << "no heartbeat within 40 s";
  EXPECT_TRUE(qel::test::open_captured(*heartbeat, pair.b)) << "sealed with the peer's session";
  // The datagram right after the heartbeat must be a route record whose origin is this node.
  const auto record = peer.recv();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), RouteRecord::kLen);
  EXPECT_EQ(RouteRecord::decode(std::span<const uint8_t, RouteRecord::kLen>(record->data(), RouteRecord::kLen)).origin,
            NodeKey::from_node_id(node->node_id()));
}

}  // namespace
}  // namespace qel::mesh
