// Real nodes on loopback keeping their mesh by themselves: a ring of four, joined by real
// handshakes, whose maintenance loops exchange heartbeats; one node stops, its two neighbours see
// it suspect, then dead, report it to the node they share and finally tear it down, while the rest
// of the ring stays in session; restarted, it is back in session with both. And a report between
// two nodes: one message, charged to its stream, its charge given back when the send fails.
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/mesh/core/peer_list.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::wait_until;

std::optional<PeerState> state_of(MeshNode& at, uint64_t peer) {
  const auto e = at.tables()->liveness.peers->get(peer);
  return e ? std::optional<PeerState>(e->state) : std::nullopt;
}

std::optional<uint64_t> incarnation_at(MeshNode& at, uint64_t peer) {
  const auto e = at.tables()->liveness.peers->get(peer);
  return e ? std::optional<uint64_t>(e->incarnation) : std::nullopt;
}

bool has_session(MeshNode& at, uint64_t peer) { return at.tables()->sessions.table->get(peer).has_value(); }

bool heard_report(MeshNode& at, uint64_t reporter, uint64_t about) {
  return at.tables()->upkeep.adjacency->get(reporter, about).has_value();
}

TEST(UpkeepRing, AStoppedNodeTurnsSuspectThenDeadIsReportedTornDownAndBackInSessionOnceRestarted) {
  // Heartbeats every second, liveness interval 5 s: suspect after 10 s of silence, dead after
  // 15 s, torn down after 150 s.
  MeshKit kit(4, {.configure = [](size_t, MeshNodeConfig& c) {
                    c.heartbeat_interval = wire::Duration::from_secs(1);
                    c.liveness_interval = wire::Duration::from_secs(5);
                  }});
  kit.start_all();
  for (size_t i = 0; i < 4; ++i) kit.handshake(i, (i + 1) % 4);

  // Alive, and heard by heartbeat (an install makes the entry before any heartbeat came).
  const auto alive = [&](size_t i, size_t n) {
    const auto e = kit.node(i).tables()->liveness.peers->get(kit.id(n));
    return e && e->state == PeerState::Alive && e->heartbeats > 0;
  };
  const auto all_alive = [&] {
    for (size_t i = 0; i < 4; ++i) {
      if (!alive(i, (i + 1) % 4) || !alive(i, (i + 3) % 4)) return false;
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
  // The death took an incarnation at each neighbour: its events name that one.
  const uint64_t death_at_1 = *incarnation_at(kit.node(1), gone);
  const uint64_t death_at_3 = *incarnation_at(kit.node(3), gone);
  EXPECT_GT(death_at_1, 0u);
  EXPECT_GT(death_at_3, 0u);
  EXPECT_EQ(kit.node(0).tables()->liveness.peers->declared_dead(), 0u);
  // Each neighbour tells the one other peer it has, node 0, over their session.
  ASSERT_TRUE(wait_until(
      [&] { return heard_report(kit.node(0), kit.id(1), gone) && heard_report(kit.node(0), kit.id(3), gone); }));

  // A tick removes the session first and the peer's other entries after it: wait until both
  // nodes have finished the teardown.
  ASSERT_TRUE(kit.advance_until(
      [&] { return kit.completions(1).teardowns(gone) > 0 && kit.completions(3).teardowns(gone) > 0; }, 2s, 120))
      << "torn down after 30 liveness intervals";
  for (size_t i : {1u, 3u}) {
    const NodeTables& t = *kit.node(i).tables();
    EXPECT_EQ(kit.completions(i).teardowns(gone), 1u) << "node " << i;
    EXPECT_FALSE(has_session(kit.node(i), gone)) << "node " << i;
    EXPECT_FALSE(t.liveness.peers->get(gone)) << "node " << i;
    EXPECT_FALSE(t.addresses.peer_addrs->get(gone)) << "node " << i;
    EXPECT_FALSE(t.sessions.address_index->get(kit.addr_of(2, i))) << "node " << i;
  }
  EXPECT_TRUE(has_session(kit.node(0), kit.id(1)) && has_session(kit.node(0), kit.id(3)));
  EXPECT_TRUE(has_session(kit.node(1), kit.id(0)) && has_session(kit.node(3), kit.id(0)));
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(kit.node(i).tables()->liveness.peers->declared_dead(), i == 0 ? 0u : 1u) << "node " << i;
  }

  // The same identity on a new port with a new Noise key dials both its old neighbours again.
  const MonoTime restarted = kit.clock().now();
  kit.restart(2);
  kit.start(2);
  kit.handshake(2, 1);
  kit.handshake(2, 3);
  ASSERT_TRUE(kit.advance_until([&] { return alive(1, 2) && alive(3, 2) && alive(2, 1) && alive(2, 3); }, 1s, 20));
  for (auto [i, death] : {std::pair{1u, death_at_1}, std::pair{3u, death_at_3}}) {
    const auto e = kit.node(i).tables()->liveness.peers->get(gone);
    ASSERT_TRUE(e) << "node " << i;
    EXPECT_GE(e->first_seen, restarted) << "a new entry at node " << i;
    EXPECT_FALSE(kit.node(i).tables()->liveness.peers->incarnation_is(gone, death))
        << "events of the earlier life never match at node " << i;
  }
  EXPECT_EQ(kit.node(1).tables()->liveness.peers->declared_dead(), 1u) << "no new death";
  EXPECT_TRUE(all_alive());
}

std::vector<uint8_t> report_bytes(uint64_t about, uint64_t sequence) {
  const AdjacencyReportBytes e = AdjacencyReport{about, sequence}.encode();
  return {e.begin(), e.end()};
}

TEST(AdjacencyReportSend, OneChargedMessageThePeerRecordsAndAFailedSendGivesItsChargeBack) {
  constexpr uint64_t kAbout = 0xAB0A'B0AB;
  constexpr uint64_t kRelayedPeer = 0x7E1A;
  constexpr uint32_t kFullCredit = wire::StreamTable::kDefaultWindow;
  static_assert(kAdjacencyReportCharge == 4 + AdjacencyReportLayout::kLen + 84);
  ASSERT_EQ(send_credit_charge(kAdjacencyReportSubprotocol, AdjacencyReportLayout::kLen), kAdjacencyReportCharge);

  MeshKit kit(2);
  qel::test::KitLink& link = kit.connect(0, 1);
  kit.start_all();
  MeshNode& a = kit.node(0);
  AdjacencyReportSender& sender = *a.tables()->upkeep.report_sender;
  const auto send = [&](uint64_t to, uint64_t sequence) {
    const auto entry = a.tables()->sessions.table->get(to);
    const PeerListEntry peer{entry->session, entry->route.addr, to};
    const AdjacencyReportBytes event = AdjacencyReport{kAbout, sequence}.encode();
    return kit.rt().block_on(sender.send_report(peer, event));
  };
  const auto stream = [&](uint64_t peer) {
    return a.tables()->sessions.table->get(peer)->session->streams().find_stream(kAdjacencyReportSubprotocol);
  };

  // B's credit grants would refill the stream at once; keep them off the link while it is read.
  link.proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::BtoA ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  ASSERT_TRUE(send(kit.id(1), 7));
  ASSERT_NE(stream(kit.id(1)), nullptr);
  EXPECT_EQ(stream(kit.id(1))->credit_available(), kFullCredit - kAdjacencyReportCharge);
  EXPECT_EQ(stream(kit.id(1))->next_sequence(), 1u);
  ASSERT_TRUE(wait_until([&] { return heard_report(kit.node(1), kit.id(0), kAbout); })) << "through B's dispatcher";
  EXPECT_EQ(kit.node(1).tables()->upkeep.adjacency->get(kit.id(0), kAbout)->sequence, 7u);
  size_t reports = 0;
  for (const auto& d : link.proxy->captured()) {
    if (d.direction != LinkDirection::AtoB) continue;
    const auto opened = qel::test::open_captured(d.bytes, link.keys.b);
    if (!opened || opened->header.subprotocol != kAdjacencyReportSubprotocol) continue;
    ++reports;
    EXPECT_EQ(opened->header.stream_id, kAdjacencyReportSubprotocol);
    EXPECT_EQ(opened->events, (std::vector<std::vector<uint8_t>>{report_bytes(kAbout, 7)}));
    EXPECT_EQ(d.bytes.size(), kAdjacencyReportCharge) << "the charge is the datagram";
  }
  EXPECT_EQ(reports, 1u);

  // A peer behind a relay tunnel whose receiving end is gone: the send fails and gives back the
  // charge and the number it took.
  const wire::SocketAddr relay = wire::SocketAddr::v4({127, 0, 0, 1}, 7);
  MeshKit::install_session(*a.tables(), kRelayedPeer, SessionRoute::relayed(wire::PeerAddr::relay(relay, 1)),
                           qel::test::make_session_pair(0x5E1A, 9).a);
  { adapter::TunnelReceiver closed = a.transport()->tunnels().open(relay, 1); }
  EXPECT_FALSE(send(kRelayedPeer, 8));
  ASSERT_NE(stream(kRelayedPeer), nullptr);
  EXPECT_EQ(stream(kRelayedPeer)->credit_available(), kFullCredit);
  EXPECT_EQ(stream(kRelayedPeer)->credit_debt(), 0u);
  EXPECT_EQ(stream(kRelayedPeer)->next_sequence(), 0u);
}

// A report crosses from the node that lost the neighbour to one that reached the neighbour only
// through it; that node finds another way through its other peer and takes it.
TEST(AdjacencyReportSend, AReportOverTheWireStartsAPathRepairThatFindsAnotherHop) {
  constexpr uint64_t kLost = 0xBEEF'0001;
  const auto key = [](uint64_t n) { return NodeKey::from_node_id(n); };
  // No maintenance tick while the test runs: no route record moves the seeded state.
  MeshKit kit(3, {.configure = [](size_t, MeshNodeConfig& c) { c.heartbeat_interval = wire::Duration::from_secs(3600); }});
  kit.connect(0, 1);
  kit.connect(0, 2);
  kit.start_all();
  // Node 0 knows the lost node only through node 1, and node 2's link to it (as route records
  // from both would have left them).
  const NodeTables& t = *kit.node(0).tables();
  t.addresses.book->merge_route_candidate(kLost, kit.addr_of(1, 0), kit.id(1), 3);
  t.routes.state->links().upsert(t.routes.state->own_key(), key(kit.id(2)), 0);
  t.routes.state->links().upsert(key(kit.id(2)), key(kLost), 0);
  t.routes.state->links().upsert(key(kit.id(1)), key(kLost), 0);

  const auto sent = kit.rt().block_on(
      send_adjacency_report(AdjacencyReporter::of(*kit.node(1).tables()), kLost, std::nullopt));
  EXPECT_EQ(sent, 1u) << "node 1's one session peer";
  const auto through_2 = [&] {
    const auto snap = t.addresses.book->snapshot(kLost);
    return snap && snap->preferred && snap->preferred->address == kit.addr_of(2, 0);
  };
  ASSERT_TRUE(wait_until([&] { return through_2() && t.upkeep.repairs->load() == 0; }));
  const auto snap = t.addresses.book->snapshot(kLost);
  EXPECT_EQ(snap->preferred->source, CandidateSource::through(kit.id(2)));
  EXPECT_EQ(snap->preferred->rank, 3) << "three nodes on the way: this one, node 2, the lost one";
  EXPECT_FALSE(t.routes.state->links().get(key(kit.id(1)), key(kLost))) << "the reporter's link went";
  EXPECT_TRUE(heard_report(kit.node(0), kit.id(1), kLost));
  EXPECT_FALSE(heard_report(kit.node(2), kit.id(0), kLost)) << "repaired: nothing passed on";
}

}  // namespace
}  // namespace qel::mesh
