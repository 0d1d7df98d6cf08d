// How often a node dials a peer it hears all along but cannot reach directly: a told peer (an
// operator's connect of it) that reached the node over a relay and announces an address where no
// dial of the node completes. Real nodes on loopback through the test kit, at default settings,
// under the manual clock.
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/udp_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::MeshKit;
using qel::test::UdpTestSocket;

double seconds(Nanos d) { return static_cast<double>(d.count()) / 1e9; }

// The most attempts the README's pace allows in `span` for `peer` as seen by `own`: the first at
// once, each next one the failure backoff after the one before (backing off to one every 48 to
// 64 s), the dials themselves taking no time.
size_t attempts_the_pace_allows(uint64_t own, uint64_t peer, Nanos span) {
  size_t n = 1;
  Nanos at{0};
  for (uint32_t failures = 1;; ++failures) {
    at += failure_backoff(own, peer, failures);
    if (at > span) return n;
    ++n;
  }
}

// Node 1 dials node 0, and node 0 holds the session as an inbound relayed handshake leaves it: its
// address is mapped to no node of the pair (a relay's or a forwarder's), so node 0's scheduler
// counts node 1 as not reached directly and dials the address node 1 announces. Node 0 was told to
// dial node 1 (on its way back, as an operator's connect leaves it). Node 1 announces `announced`,
// where no dial of node 0 completes, and its Noise key when `announces_key` (a node of this build set
// to; a plain node announces none, and its relayed handshake gave node 0 none either). The two hear
// each other on their session all along.
struct ToldOverARelay {
  static constexpr wire::Duration kTtl = wire::Duration::from_secs(3600);
  MeshKit kit;
  uint64_t peer = 0;
  uint64_t session_id = 0;

  explicit ToldOverARelay(const wire::SocketAddr& announced, bool announces_key = true)
      : kit(2, {.configure = [announced, announces_key](size_t i, MeshNodeConfig& c) {
                  if (i != 1) return;
                  c.announce_noise_pubkey = announces_key;
                  c.advertised_addr = announced;
                }}) {
    kit.start_all();
    for (size_t i = 0; i < 2; ++i) {
      if (!kit.rt().block_on(kit.node(i).announce_capabilities(kTtl))) ADD_FAILURE() << "node " << i << " announces";
    }
    session_id = kit.handshake(1, 0).session_id;
    peer = kit.id(1);
    NodeTables& t = tables();
    const wire::PeerAddr at = t.sessions.table->get(peer)->route.addr;
    t.sessions.table->with_write(peer, [&](SessionTable::Map& m, const SessionTable::Key& k) {
      m.at(k).route = SessionRoute::relayed(at);
    });
    t.sessions.address_index->with_write(at, [](auto& m, const auto& k) { m.erase(k); });
    // Node 1's own announcement reached node 0 with the handshake.
    if (!kit.advance_until([&] { return hooks().peer_announced_addr(peer) == announced; }, 50ms)) {
      ADD_FAILURE() << "node 0 never learnt where node 1 says it is";
    }
    // The operator names the key it connects to.
    t.connect.way_back->note_told(peer, wire::PeerAddr::direct(announced), kit.node(1).noise_static().public_key);
  }
  NodeTables& tables() { return *kit.node(0).tables(); }
  PeerAnnouncementHooks& hooks() { return *tables().connect.announcements->get(); }

  // Runs `span` of the manual clock in steps of 100 ms; when each of node 0's dials of node 1
  // started, from now.
  std::vector<Nanos> dials_in(Nanos span) {
    const ConnectStats& stats = *tables().connect.stats;
    std::vector<Nanos> out;
    uint64_t seen = stats.dials.load();
    for (Nanos at{0}; at < span;) {
      kit.clock().advance(100ms);
      at += 100ms;
      (void)qel::test::wait_quiet();
      for (const uint64_t now = stats.dials.load(); seen < now; ++seen) out.push_back(at);
    }
    return out;
  }

  // Node 1 is heard on the session it dialled, and not held dead.
  void expect_heard_all_along() {
    const auto e = tables().sessions.table->get(peer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session->session_id(), session_id) << "the pair stayed on its session";
    EXPECT_TRUE(e->session->heard());
    const auto live = tables().liveness.peers->get(peer);
    ASSERT_TRUE(live);
    EXPECT_NE(live->state, PeerState::Dead);
    EXPECT_EQ(tables().connect.stats->established.load(), 0u);
  }
};

// Ten minutes of a told peer heard over a relay that announces an address where nothing answers
// (each dial three handshake datagrams, each timed out after 5 s), or one of the other family (the
// send fails at once): the dials back off to one every 48 to 64 s, as the README says, however
// often the scheduler finds the peer heard.
TEST(RedialPace, AToldPeerHeardOverARelayIsDialledAtTheReconnectPace) {
  constexpr Nanos kSpan = 600s;
  struct Case {
    const char* what;
    bool times_out;
  };
  for (const Case c : {Case{"the announced address never answers", true},
                       Case{"the announced address is of the other family", false}}) {
    SCOPED_TRACE(c.what);
    UdpTestSocket silent;
    const wire::SocketAddr announced = c.times_out ? silent.addr() : qel::test::loopback_v6(9);
    ToldOverARelay f(announced);
    const uint64_t own = f.kit.id(0);
    const std::vector<Nanos> dials = f.dials_in(kSpan);
    std::string gaps;
    for (size_t i = 1; i < dials.size(); ++i) gaps += fmt::format(" {:.1f}", seconds(dials[i] - dials[i - 1]));
    std::cout << fmt::format("[ pace ] {}: {} dials in {} s; gaps (s):{}\n", c.what, dials.size(),
                             kSpan.count() / 1'000'000'000, gaps);
    f.expect_heard_all_along();
    ASSERT_FALSE(dials.empty()) << "node 1 is dialled at its announced address";
    EXPECT_LE(dials.size(), attempts_the_pace_allows(own, f.peer, kSpan));
    for (size_t i = 1; i < dials.size(); ++i) {
      EXPECT_GE(dials[i] - dials[i - 1], failure_backoff(own, f.peer, static_cast<uint32_t>(i)))
          << "the wait after failure " << i;
    }
    if (c.times_out) {
      size_t datagrams = 0;
      while (silent.recv_from(20ms)) ++datagrams;
      // The last dial may still be under way.
      EXPECT_LE(datagrams, 3 * dials.size()) << "three handshake datagrams per attempt";
      EXPECT_GT(datagrams, 3 * (dials.size() - 1));
    }
  }
}

// The same told peer as a plain node: it announces no Noise key, and its relayed handshake gave
// node 0 none, so no pass dials it past the session it is heard on (the key the operator named is
// for the way back, which waits until the peer is cut off): no dial in ten minutes, wherever its
// announced address leads.
TEST(RedialPace, AToldPlainPeerHeardOverARelayIsNotDialledPastItsSession) {
  UdpTestSocket silent;
  ToldOverARelay f(silent.addr(), /*announces_key=*/false);
  ASSERT_FALSE(f.hooks().peer_noise_key(f.peer)) << "a plain node announces no key";
  const std::vector<Nanos> dials = f.dials_in(600s);
  f.expect_heard_all_along();
  EXPECT_TRUE(dials.empty()) << dials.size() << " dials";
  EXPECT_FALSE(silent.recv_from(20ms)) << "nothing sent to its announced address";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
