// A peer's stand-by session: the session an install took out of the peer's entry, kept for a while
// so that a pair whose ends part on a handshake (its reply lost, or a dial that ended before the
// reply came; two handshakes that crossed) finds one session again at the next authenticated
// packet. Real nodes on loopback with a manual clock and no maintenance loop: every datagram that
// matters is sent by the test, one at a time, and each is handled before the next goes.
#include "src/adapter/qel/mesh/core/standby_sessions.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "wire/src/packet_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::wait_until;

using DialOutcome = Result<SessionInstallResult, adapter::AdapterError>;

constexpr size_t kLostReplyLen = 134;  // a responder's reply datagram

// Nodes whose maintenance loop never ticks while a test runs: the test sends every heartbeat.
qel::test::MeshKitOptions heartbeats_by_hand() {
  return {.configure = [](size_t, MeshNodeConfig& c) { c.heartbeat_interval = wire::Duration::from_secs(3600); }};
}

asio::awaitable<DialOutcome> dial_and_install(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t peer,
                                       wire::PeerAddr to) {
  co_return co_await node->connect(key, peer, to);
}

uint64_t session_at(MeshKit& kit, size_t at, size_t peer) {
  const auto e = kit.node(at).tables()->sessions.table->get(kit.id(peer));
  return e ? e->session->session_id() : 0;
}

StandbySessions& standby_of(MeshKit& kit, size_t i) { return *kit.node(i).tables()->sessions.standby; }

// Sends a heartbeat sealed with `session` to `to` from node `from`; `corrupt` flips its last tag byte.
bool seal_heartbeat(MeshKit& kit, size_t from, const std::shared_ptr<wire::PeerSession>& session,
                    const wire::PeerAddr& to, bool corrupt = false) {
  return kit.rt().block_on([&]() -> asio::awaitable<bool> {
    auto builder = session->pool().acquire();
    wire::SharedBytes hb = wire::PacketBuilder::heartbeat(builder);
    if (corrupt) {
      std::vector<uint8_t> bytes(hb.span().begin(), hb.span().end());
      bytes.back() ^= 1;
      hb = wire::SharedBytes::copy_of(bytes);
    }
    auto sent = co_await kit.node(from).transport()->send_to(std::move(hb), to);
    co_return static_cast<bool>(sent);
  }());
}

// Node `from`'s current session with `to`, heartbeat sent on it.
bool heartbeat_on_current(MeshKit& kit, size_t from, size_t to, bool corrupt = false) {
  const auto e = kit.node(from).tables()->sessions.table->get(kit.id(to));
  return e && seal_heartbeat(kit, from, e->session, e->route.addr, corrupt);
}

// Waits until node `at` has authenticated `count` packets on session `sid` (current or stand-by).
bool heard_on(MeshKit& kit, size_t at, size_t peer, uint64_t sid, uint64_t count) {
  return wait_until([&] {
    if (const auto e = kit.node(at).tables()->sessions.table->get(kit.id(peer)); e && e->session->session_id() == sid) {
      return e->session->receipts() >= count;
    }
    if (const auto s = standby_of(kit, at).of_peer(kit.id(peer)); s && s->session_id() == sid) {
      return s->entry.session->receipts() >= count;
    }
    return false;
  });
}

// Nodes 0 and 1 share session X; then, after a silence longer than the liveness interval (so that
// node 1 no longer counts X as live), node 0 dials node 1 and node 1's reply is lost: node 1 holds
// the new session Y with X standing by, node 0 keeps X (its dial timed out). Returns X.
struct Parted {
  uint64_t x = 0;
  uint64_t y = 0;
};
Parted part_on_a_lost_reply(MeshKit& kit) {
  kit.start_all();
  qel::test::KitLink& link = kit.handshake(0, 1);
  const uint64_t x = link.session_id;
  kit.clock().advance(31s);
  link.proxy->set_hook([](LinkDirection d, std::span<const uint8_t> bytes) {
    return d == LinkDirection::BtoA && bytes.size() == kLostReplyLen ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  auto dial = kit.rt().spawn(dial_and_install(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1),
                                     kit.addr_of(1, 0)));
  if (!wait_until([&] { return session_at(kit, 1, 0) != x; })) bug("node 1 did not answer");
  if (!kit.advance_until([&] { return dial.is_finished(); }, 1s, 10)) bug("the dial did not end");
  const DialOutcome r = *kit.rt().block_on(qel::test::join_of(dial));
  if (r) bug("the dial whose reply was lost succeeded");
  link.proxy->set_hook([](LinkDirection, std::span<const uint8_t>) { return LinkVerdict::pass(); });
  return Parted{x, session_at(kit, 1, 0)};
}

// ---- a handshake whose reply is lost -----------------------------------------------------------

TEST(StandbySession, ALostReplyPartsThePairUntilTheInitiatorsNextPacketBringsTheResponderBack) {
  MeshKit kit(2, heartbeats_by_hand());
  const Parted p = part_on_a_lost_reply(kit);
  // The two ends hold different sessions: neither would hear the other.
  ASSERT_EQ(session_at(kit, 0, 1), p.x);
  ASSERT_NE(p.y, p.x);
  ASSERT_TRUE(standby_of(kit, 1).of_peer(kit.id(0)));

  // A heartbeat that fails authentication on X changes nothing.
  ASSERT_TRUE(heartbeat_on_current(kit, 0, 1, /*corrupt=*/true));
  ASSERT_TRUE(heartbeat_on_current(kit, 0, 1));
  ASSERT_TRUE(heard_on(kit, 1, 0, p.x, 1));
  // The genuine one does: node 1 never heard a packet on Y, so its peer never took it.
  ASSERT_TRUE(wait_until([&] {
    const auto& ids = *kit.node(1).tables()->sessions.session_ids;
    return ids.get(p.x) == kit.id(0) && !ids.get(p.y);
  }));
  EXPECT_EQ(session_at(kit, 1, 0), p.x);
  EXPECT_EQ(session_at(kit, 0, 1), p.x);
  EXPECT_EQ(kit.node(1).tables()->sessions.session_ids->get(p.x), kit.id(0));
  EXPECT_FALSE(kit.node(1).tables()->sessions.session_ids->get(p.y));

  // And the pair goes on on X: node 1's heartbeat is heard by node 0 as its current session's.
  const uint64_t before = kit.node(0).tables()->sessions.table->get(kit.id(1))->session->receipts();
  ASSERT_TRUE(heartbeat_on_current(kit, 1, 0));
  EXPECT_TRUE(heard_on(kit, 0, 1, p.x, before + 1));
}

TEST(StandbySession, AStandByOutlivesNeitherItsHoldNorItsPeersEntry) {
  for (const bool torn_down : {false, true}) {
    SCOPED_TRACE(torn_down ? "the peer's session is evicted" : "the hold ends");
    MeshKit kit(2, heartbeats_by_hand());
    const Parted p = part_on_a_lost_reply(kit);
    const std::shared_ptr<wire::PeerSession> x_at_1 = standby_of(kit, 1).of_peer(kit.id(0))->entry.session;
    const uint64_t heard = x_at_1->receipts();
    if (torn_down) {
      InstallTables::of(*kit.node(1).tables(), kit.node(1).instance()).evict(std::vector{SessionRef{kit.id(0), p.y}});
      EXPECT_FALSE(standby_of(kit, 1).of_peer(kit.id(0)));
    } else {
      kit.clock().advance(91s);  // past three liveness intervals
      EXPECT_FALSE(standby_of(kit, 1).find(p.x, kit.clock().now()));
      standby_of(kit, 1).sweep(kit.clock().now());
      EXPECT_EQ(standby_of(kit, 1).size(), 0u);
    }
    ASSERT_TRUE(heartbeat_on_current(kit, 0, 1));
    ASSERT_TRUE(qel::test::wait_quiet());
    EXPECT_EQ(x_at_1->receipts(), heard) << "the heartbeat on X was not even opened";
    EXPECT_EQ(session_at(kit, 1, 0), torn_down ? 0 : p.y);
  }
}

// ---- two ends each holding the other's session as its stand-by ---------------------------------

// Both nodes hold Y with X standing by (two handshakes in a row); then node `first` alone is put
// back on X (as a crossing can leave it; here by telling it twice that the peer used X): each end's current session is the other's stand-by.
// Each end then sends one heartbeat on its current session, node `first` before the other, each
// handled before the next is sent: both end on one session.
TEST(StandbySession, TwoEndsEachHoldingTheOthersSessionAsStandByConvergeOnOne) {
  for (const size_t first : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(first == 0 ? "node 0 sends first" : "node 1 sends first");
    MeshKit kit(2, heartbeats_by_hand());
    kit.start_all();
    const uint64_t x = kit.handshake(0, 1).session_id;
    const DialOutcome again = kit.dial(0, 1);
    ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
    const uint64_t y = *again->session_id;
    for (size_t i : {size_t{0}, size_t{1}}) {
      ASSERT_EQ(session_at(kit, i, 1 - i), y);
      const auto s = standby_of(kit, i).of_peer(kit.id(1 - i));
      ASSERT_TRUE(s && s->session_id() == x);
    }
    const InstallTables at_first = InstallTables::of(*kit.node(first).tables(), kit.node(first).instance());
    // Two heartbeats on X with nothing on Y between: X is what the peer uses (as far as `first`
    // can tell), and it goes back in.
    ASSERT_TRUE(qel::test::wait_quiet());
    const bool at_once = standby_heard(at_first, kit.id(first), kit.id(1 - first), x, true);
    ASSERT_TRUE(at_once || standby_heard(at_first, kit.id(first), kit.id(1 - first), x, true));
    ASSERT_EQ(session_at(kit, first, 1 - first), x);
    ASSERT_EQ(session_at(kit, 1 - first, first), y);

    const size_t second = 1 - first;
    ASSERT_TRUE(heartbeat_on_current(kit, first, second));
    ASSERT_TRUE(heard_on(kit, second, first, x, 1));
    ASSERT_TRUE(heartbeat_on_current(kit, second, first));
    const uint64_t sid = session_at(kit, second, first);
    ASSERT_TRUE(heard_on(kit, first, second, sid, 1));
    EXPECT_EQ(session_at(kit, 0, 1), session_at(kit, 1, 0));
    EXPECT_NE(session_at(kit, 0, 1), 0u);
  }
}

// ---- which of two sessions both ends prefer ------------------------------------------------------

TEST(StandbySession, BothEndsPreferTheSameOfTwoSessions) {
  // Node ids 5 (lower) and 9. A session is held as "answered" (no static key for the peer) by the
  // end that did not start its handshake.
  const auto entry = [](bool answered) {
    const wire::SessionKeys keys = qel::test::make_session_pair(1).a;
    SessionTableEntry e{SessionRoute::direct(wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1"))),
                        std::make_shared<wire::PeerSession>(keys, wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1")),
                                                            1, false, 0),
                        0,
                        keys.remote_static,
                        0,
                        std::nullopt};
    if (answered) e.remote_static = {};
    return e;
  };
  struct Case {
    const char* name;
    uint64_t standby_by;  // whose handshake made the stand-by
    uint64_t current_by;
    bool standby_newer;
    bool preferred;  // the stand-by, as both ends see it
  };
  const Case cases[] = {
      {"the lower id's handshake beats the higher's", 5, 9, false, true},
      {"the higher id's handshake loses to the lower's", 9, 5, true, false},
      {"of one end's two handshakes, the newer", 9, 9, true, true},
      {"of one end's two handshakes, not the older", 5, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [own, peer] : {std::pair<uint64_t, uint64_t>{5, 9}, std::pair<uint64_t, uint64_t>{9, 5}}) {
      StandbySession s{.peer = peer, .entry = entry(c.standby_by != own), .newer = c.standby_newer};
      EXPECT_EQ(standby_preferred(own, peer, s, entry(c.current_by != own)), c.preferred) << "on node " << own;
    }
  }
}

// ---- the table ----------------------------------------------------------------------------------

TEST(StandbySessions, OneStandByPerPeerFoundByItsSessionIdAndBoundedByCount) {
  const auto standby = [](uint64_t peer, uint64_t sid, MonoTime until) {
    const wire::SessionKeys keys = qel::test::make_session_pair(sid).a;
    const wire::PeerAddr addr = wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1"));
    return StandbySession{.peer = peer,
                          .entry = SessionTableEntry{SessionRoute::direct(addr),
                                                     std::make_shared<wire::PeerSession>(keys, addr, 1, false, 0), peer,
                                                     keys.remote_static, 0, std::nullopt},
                          .until = until};
  };
  const MonoTime t0{};
  StandbySessions table(2);
  table.keep(standby(1, 0x11, t0 + 10s), t0);
  table.keep(standby(1, 0x12, t0 + 20s), t0);  // the peer's later stand-by takes the earlier's place
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.find(0x11, t0));
  ASSERT_TRUE(table.find(0x12, t0));
  EXPECT_FALSE(table.find(0x12, t0 + 20s)) << "its hold is over";

  table.keep(standby(2, 0x21, t0 + 5s), t0);
  table.keep(standby(3, 0x31, t0 + 30s), t0);  // full: the hold that ends first (peer 2's) goes
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.of_peer(2));
  EXPECT_TRUE(table.of_peer(1) && table.of_peer(3));
  // Past the holds of some, those go first.
  table.keep(standby(4, 0x41, t0 + 60s), t0 + 25s);
  EXPECT_FALSE(table.of_peer(1));
  EXPECT_TRUE(table.of_peer(3) && table.of_peer(4));

  // A flood of peers never grows it past its bound.
  for (uint64_t p = 100; p < 200; ++p) table.keep(standby(p, p << 8, t0 + 100s), t0 + 26s);
  EXPECT_EQ(table.size(), 2u);

  // The newest always goes in; take and forget take out what they name.
  ASSERT_TRUE(table.of_peer(199));
  EXPECT_FALSE(table.take(199, 0x1234)) << "another session id";
  EXPECT_TRUE(table.take(199, uint64_t{199} << 8));
  EXPECT_EQ(table.size(), 1u);
  table.keep(standby(7, 0x71, t0 + 100s), t0 + 26s);
  table.forget(7);
  EXPECT_FALSE(table.of_peer(7));
  EXPECT_FALSE(table.find(0x71, t0 + 26s));
  table.sweep(t0 + 100s);
  EXPECT_EQ(table.size(), 0u) << "every hold is over";
  table.keep(standby(5, 0x51, t0 + 200s), t0 + 26s);
  table.sweep(t0 + 200s);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
