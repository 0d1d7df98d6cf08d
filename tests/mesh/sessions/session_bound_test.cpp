// The session bound on a real node: holders of the mesh key who dial in made-up names from a few
// addresses, against a node with a peer that announced itself. At the bound per address and in
// all, the sessions of unannounced nodes go (never heard before heard, oldest first) with every
// table entry they made; the announced peer's session never goes, and a newcomer that finds only
// announced nodes' sessions gets no answer.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/udp_socket.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/channel/membership.hpp"
#include "wire/src/peer_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::MeshKit;
using qel::test::UdpTestSocket;

// Someone who holds the mesh key and dials node 0 in the name of `id` from its socket; it can
// finish the handshake and send one heartbeat on the session.
struct Dialer {
  Dialer(MeshKit& k, UdpTestSocket& s, uint64_t i) : kit(k), sock(s), id(i) {}

  // Sends the first message; whether node 0 answered.
  bool dial() {
    MeshNode& node = kit.node(0);
    const auto prologue = wire::handshake_prologue(id, node.node_id());
    auto init = wire::NoiseHandshake::initiator(kit.psk(), node.noise_static().public_key, prologue);
    if (!init) return false;
    const auto payload = handshake_payload(id);
    auto first = init->write_message(payload);
    if (!first) return false;
    const wire::SharedBytes d = handshake_datagram(id, node.node_id(), *first);
    if (!sock.send_to(d.span(), node.local_addr())) return false;
    auto reply = sock.recv_from(std::chrono::milliseconds(500));
    if (!reply || reply->bytes.size() < kHandshakeDatagramOverhead) return false;
    if (!init->read_message(std::span<const uint8_t>(reply->bytes).subspan(kHandshakeDatagramOverhead))) return false;
    auto keys = std::move(*init).into_session_keys();
    if (!keys) return false;
    session = std::make_shared<wire::PeerSession>(*keys, wire::PeerAddr::direct(node.local_addr()), 1, false, 0);
    return true;
  }
  // A heartbeat on the session: node 0 hears from it.
  bool heartbeat() {
    const wire::SharedBytes hb = session->pool().build_heartbeat();
    const uint64_t sid = session->session_id();
    if (!sock.send_to(hb.span(), kit.node(0).local_addr())) return false;
    return qel::test::wait_until([&] {
      const auto e = kit.node(0).tables()->sessions.table->get(id);
      return e && e->session->session_id() == sid && e->session->heard();
    });
  }

  MeshKit& kit;
  UdpTestSocket& sock;
  uint64_t id;
  std::shared_ptr<wire::PeerSession> session;
};

bool holds(MeshKit& kit, uint64_t id) { return kit.node(0).tables()->sessions.table->get(id).has_value(); }

TEST(SessionBound, UnannouncedSessionsGoOldestUnheardFirstAndAnAnnouncedPeersNever) {
  MeshKit kit(2, {.configure = [](size_t i, MeshNodeConfig& c) {
    if (i == 0) {
      c.max_sessions = 5;
      c.max_unvouched_sessions_per_addr = 2;
    }
  }});
  kit.start_all();
  kit.handshake(1, 0);
  NodeTables& t = *kit.node(0).tables();
  // Node 1 announced itself: its key is bound.
  ASSERT_EQ(t.identity.bindings->bind_first(kit.id(1), kit.node(1).entity_id()), identity::BindOutcome::Bound);

  // From one address: the third displaces the first.
  UdpTestSocket a;
  Dialer a1(kit, a, 0xA1), a2(kit, a, 0xA2), a3(kit, a, 0xA3);
  ASSERT_TRUE(a1.dial() && a2.dial());
  const uint64_t a1_session = a1.session->session_id();
  ASSERT_TRUE(a3.dial());
  EXPECT_FALSE(holds(kit, 0xA1));
  EXPECT_TRUE(holds(kit, 0xA2) && holds(kit, 0xA3));
  EXPECT_FALSE(t.sessions.session_ids->get(a1_session)) << "every table entry it made went with it";
  EXPECT_FALSE(t.addresses.peer_addrs->get(0xA1));

  // From another address: the one heard from stays, though it is the oldest.
  UdpTestSocket b;
  Dialer b1(kit, b, 0xB1), b2(kit, b, 0xB2), b3(kit, b, 0xB3);
  ASSERT_TRUE(b1.dial() && b1.heartbeat());
  ASSERT_TRUE(b2.dial());
  ASSERT_TRUE(b3.dial());
  EXPECT_TRUE(holds(kit, 0xB1));
  EXPECT_FALSE(holds(kit, 0xB2));
  EXPECT_TRUE(holds(kit, 0xB3));

  // Five sessions in all: a newcomer from a third address displaces the oldest unheard of any.
  ASSERT_EQ(t.sessions.table->size(), 5u);
  UdpTestSocket c;
  Dialer c1(kit, c, 0xC1);
  ASSERT_TRUE(c1.dial());
  EXPECT_FALSE(holds(kit, 0xA2));
  EXPECT_TRUE(holds(kit, 0xA3) && holds(kit, 0xB1) && holds(kit, 0xB3) && holds(kit, 0xC1));
  EXPECT_TRUE(holds(kit, kit.id(1))) << "the announced peer's session stays";
  EXPECT_EQ(t.sessions.table->size(), 5u);

  // Once all of them announced themselves, nobody makes room: the newcomer gets no answer.
  for (uint64_t id : {0xA3, 0xB1, 0xB3, 0xC1}) {
    ASSERT_EQ(t.identity.bindings->bind_first(id, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
  }
  UdpTestSocket d;
  Dialer d1(kit, d, 0xD1);
  EXPECT_FALSE(d1.dial());
  EXPECT_FALSE(holds(kit, 0xD1));
  EXPECT_EQ(t.sessions.table->size(), 5u);
}

// A real peer whose session the bound takes for a newcomer leaves with it what it held at the
// node: its channel membership goes at once, though its peer entry was alive when it went.
TEST(SessionBound, AnEvictedPeersChannelMembershipGoesWithItsSession) {
  MeshKit kit(2, {.configure = [](size_t i, MeshNodeConfig& c) {
    if (i == 0) c.max_sessions = 2;
  }});
  kit.start_all();
  kit.handshake(1, 0);
  NodeTables& t = *kit.node(0).tables();
  const uint64_t b = kit.id(1);

  // Node 1 (unannounced) subscribes to a channel of node 0, which has no channel registry.
  const auto subscribe = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
      1, wire::validate_channel_name("alerts").value(), {}, std::nullopt}}.encode().value();
  ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kMembershipSubprotocol, subscribe)));
  ASSERT_TRUE(qel::test::wait_until([&] { return t.channels.roster->holds(b, "alerts"); }));
  ASSERT_TRUE(qel::test::wait_until([&] {
    const auto e = t.sessions.table->get(b);
    return e && e->session->heard();
  }));

  // A newcomer fills the bound and is heard from; the next one takes the oldest heard session.
  UdpTestSocket a;
  Dialer a1(kit, a, 0xA1);
  ASSERT_TRUE(a1.dial() && a1.heartbeat());
  UdpTestSocket c;
  Dialer c1(kit, c, 0xC1);
  ASSERT_TRUE(c1.dial());
  EXPECT_TRUE(holds(kit, 0xA1) && holds(kit, 0xC1));
  EXPECT_TRUE(qel::test::wait_until([&] { return !t.channels.roster->holds(b, "alerts"); }))
      << "the evicted peer still holds its channel";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
