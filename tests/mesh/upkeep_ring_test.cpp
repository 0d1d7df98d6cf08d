// Real nodes on loopback keeping their mesh by themselves: a ring of four whose maintenance loops
// exchange heartbeats; one node stops, its two neighbours see it suspect, then dead, report it
// and finally tear it down, while the rest of the ring stays in session.
#include "src/adapter/qel/mesh/adjacency_report.hpp"
#include "src/adapter/qel/mesh/receive_context.hpp"
#include "src/adapter/qel/mesh/receive_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "wire/src/packet_receive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;
using qel::test::MeshKit;

// What the dispatcher does with an accepted heartbeat, for as long as nodes have no dispatcher of
// their own: authenticate the packet (which stamps the session) and mark the peer heard.
struct HeartbeatToucher final : DataPacketHandler {
  void accept_data_packet(wire::ParsedPacket packet, uint64_t peer, const std::shared_ptr<wire::PeerSession>& session,
                          const ReceiveContext& ctx) override {
    const wire::PeerAddr source = packet.source;
    if (wire::accept_data_packet(*session, std::move(packet), unix_nanos(ctx.clock->wall()))) {
      ctx.liveness.peers->touch(peer, source, session->session_id());
    }
  }
};

class RecordingSender final : public AdjacencyReportSender {
 public:
  asio::awaitable<bool> send_report(const PeerListEntry& to, std::span<const uint8_t, AdjacencyReportLayout::kLen> event) override {
    std::lock_guard lock(mu_);
    sent_.emplace(to.node_id, AdjacencyReport::decode(event)->neighbour);
    co_return true;
  }
  std::set<std::pair<uint64_t, uint64_t>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::set<std::pair<uint64_t, uint64_t>> sent_;  // (to, about)
};

std::optional<PeerState> state_of(MeshNode& at, uint64_t peer) {
  const auto e = at.tables()->liveness.peers->get(peer);
  return e ? std::optional<PeerState>(e->state) : std::nullopt;
}

bool has_session(MeshNode& at, uint64_t peer) { return at.tables()->sessions.table->get(peer).has_value(); }

TEST(UpkeepRing, AStoppedNodeTurnsSuspectThenDeadIsReportedAndTornDownWhileTheRingStaysInSession) {
  // Heartbeats every second, liveness interval 5 s: suspect after 10 s of silence, dead after
  // 15 s, torn down after 150 s.
  MeshKit kit(4, {.configure = [](size_t, MeshNodeConfig& c) {
                    c.heartbeat_interval = wire::Duration::from_secs(1);
                    c.liveness_interval = wire::Duration::from_secs(5);
                  }});
  std::vector<std::shared_ptr<RecordingSender>> senders;
  for (size_t i = 0; i < 4; ++i) {
    kit.node(i).tables()->receive.handlers->install(ReceiveHandlers{nullptr, std::make_shared<HeartbeatToucher>()});
    senders.push_back(std::make_shared<RecordingSender>());
    kit.node(i).tables()->upkeep.report_sender->install(senders.back());
  }
  for (size_t i = 0; i < 4; ++i) kit.connect(i, (i + 1) % 4);
  kit.start_all();

  const auto all_alive = [&] {
    for (size_t i = 0; i < 4; ++i) {
      for (size_t n : {(i + 1) % 4, (i + 3) % 4}) {
        if (state_of(kit.node(i), kit.id(n)) != PeerState::Alive) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(kit.advance_until(all_alive, 1s, 20)) << "every neighbour heard";

  const uint64_t gone = kit.id(2);
  kit.node(2).shutdown();
  ASSERT_TRUE(kit.advance_until([&] { return state_of(kit.node(1), gone) == PeerState::Suspect; }, 1s, 40));
  ASSERT_TRUE(kit.advance_until(
      [&] { return state_of(kit.node(1), gone) == PeerState::Dead && state_of(kit.node(3), gone) == PeerState::Dead; },
      1s, 40));
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(kit.node(i).tables()->liveness.peers->declared_dead(), 1u) << "one death at node " << i;
  }
  EXPECT_EQ(kit.node(0).tables()->liveness.peers->declared_dead(), 0u);
  // Each neighbour tells the one other peer it has: node 0.
  ASSERT_TRUE(qel::test::wait_until([&] { return !senders[1]->sent().empty() && !senders[3]->sent().empty(); }));
  using Sent = std::set<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(senders[1]->sent(), (Sent{{kit.id(0), gone}}));
  EXPECT_EQ(senders[3]->sent(), (Sent{{kit.id(0), gone}}));

  ASSERT_TRUE(kit.advance_until([&] { return !has_session(kit.node(1), gone) && !has_session(kit.node(3), gone); }, 2s,
                                120))
      << "torn down after 30 liveness intervals";
  for (size_t i : {1u, 3u}) {
    const NodeTables& t = *kit.node(i).tables();
    EXPECT_FALSE(t.liveness.peers->get(gone)) << "node " << i;
    EXPECT_FALSE(t.addresses.peer_addrs->get(gone)) << "node " << i;
    EXPECT_FALSE(t.sessions.address_index->get(kit.addr_of(2, i))) << "node " << i;
  }
  EXPECT_TRUE(has_session(kit.node(0), kit.id(1)) && has_session(kit.node(0), kit.id(3)));
  EXPECT_TRUE(has_session(kit.node(1), kit.id(0)) && has_session(kit.node(3), kit.id(0)));
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(kit.node(i).tables()->liveness.peers->declared_dead(), i == 0 ? 0u : 1u) << "node " << i;
  }
}

}  // namespace
}  // namespace qel::mesh
