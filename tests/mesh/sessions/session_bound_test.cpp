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
#include "tests/support/process_quiet.hpp"
#include "tests/support/udp_socket.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/channel/membership.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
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

// Three real nodes: N at a bound of two sessions, P and R each with a session to N and to each
// other. P lives on through R: what N takes of P it takes, at the end, from R's relayed copies of
// P's announcements. Then a newcomer dials N, and the bound takes P's session, which still
// stands, for it.
class LivesOnThroughAThirdNode : public ::testing::Test {
 protected:
  static constexpr size_t kN = 0;
  static constexpr size_t kP = 1;
  static constexpr size_t kR = 2;
  // Larger than a heartbeat, a route record or a stream control message; smaller than an
  // announcement.
  static constexpr size_t kLargeDatagram = 200;

  void SetUp() override {
    kit.start_all();
    for (size_t i = 0; i < kit.size(); ++i) ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(kTtl)));
    kit.handshake(kP, kN);
    kit.handshake(kR, kN);
    kit.handshake(kP, kR);
  }

  NodeTables& t() { return *kit.node(kN).tables(); }
  uint64_t p() { return kit.id(kP); }
  uint64_t r() { return kit.id(kR); }
  size_t reports_at_r() { return kit.completions(kR).packets_done(kit.id(kN), kAdjacencyReportSubprotocol); }
  std::optional<PeerEntry> entry_of_p() { return t().liveness.peers->get(p()); }
  std::optional<uint64_t> indexed_version_of_p() {
    const auto e = t().capabilities.index->stored({0, p()});
    return e ? std::optional(e->entry.version) : std::nullopt;
  }

  // Which of P's datagrams to N are lost: none, all, or the large ones (a path that drops what
  // does not fit). N's datagrams to P all arrive.
  enum class Loss { None, All, Large };
  void lose_from_p(Loss loss) {
    qel::test::KitLink& pn = kit.link(kP, kN);
    const auto from_p = pn.a == kP ? qel::test::LinkDirection::AtoB : qel::test::LinkDirection::BtoA;
    pn.proxy->set_hook([from_p, loss](qel::test::LinkDirection d, std::span<const uint8_t> bytes) {
      const bool lost = d == from_p && (loss == Loss::All || (loss == Loss::Large && bytes.size() > kLargeDatagram));
      return lost ? qel::test::LinkVerdict::drop() : qel::test::LinkVerdict::pass();
    });
  }

  // P announces anew (a new tag): its own copy to N is lost, R's relayed one arrives. The clock
  // stands still meanwhile.
  void announce_p_through_r(const char* tag) {
    behavior::CapabilitySet changed;
    behavior::collect_user_tag(changed.tags, tag);
    ASSERT_TRUE(kit.rt().block_on(kit.node(kP).announce_capabilities(kTtl, changed)));
    ASSERT_TRUE(qel::test::wait_until([&] {
      const auto e = t().capabilities.index->stored({0, p()});
      return e && std::find(e->entry.tags.begin(), e->entry.tags.end(), tag) != e->entry.tags.end();
    }));
    ASSERT_TRUE(t().announcements.latest_signed->get(p()));
    EXPECT_GE(t().announcements.latest_signed->get(p())->hop_count, 2) << "relayed (held one hop further on)";
    EXPECT_FALSE(t().identity.bindings->entity_of(p())) << "a relayed copy binds nothing";
  }

  // P subscribes to a channel of N (which has no channel registry).
  void p_subscribes(const char* name) {
    const auto subscribe = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
        1, wire::validate_channel_name(name).value(), {}, std::nullopt}}.encode().value();
    ASSERT_TRUE(kit.rt().block_on(kit.node(kP).send_subprotocol(kit.id(kN), kMembershipSubprotocol, subscribe)));
    ASSERT_TRUE(qel::test::wait_until([&] { return t().channels.roster->holds(p(), name); }));
  }

  // A newcomer at the bound: P's session, the only one of an unvouched node, goes for it, in the
  // newcomer's handshake (before N answers it). What N took of P through R stays.
  void newcomer_evicts_p() {
    const std::optional<uint64_t> version = indexed_version_of_p();
    ASSERT_TRUE(version);
    UdpTestSocket c;
    Dialer c1(kit, c, 0xC1);
    ASSERT_TRUE(c1.dial());
    EXPECT_TRUE(holds(kit, 0xC1));
    EXPECT_FALSE(holds(kit, p()));
    EXPECT_TRUE(holds(kit, r()));
    kit.clock().advance(std::chrono::seconds(1));  // past the adjacency reports' pacing
    (void)qel::test::wait_quiet();
    EXPECT_EQ(indexed_version_of_p(), version) << "the eviction took the entry of a peer that lives on";
  }

  static inline const wire::Duration kTtl = wire::Duration::from_secs(3600);
  MeshKit kit{3, {.configure = [](size_t i, MeshNodeConfig& c) {
                    if (i == kN) c.max_sessions = 2;
                  }}};
};

// P's datagrams stop reaching N: N's sweep declares P dead, and its departure takes P's entry and
// key binding and sends R one adjacency report. P's next announcement reaches N through R. The
// eviction of the session whose departure the sweep reported reports it no more, and leaves what
// N took back of P since.
TEST_F(LivesOnThroughAThirdNode, AnEvictionOfASessionTheSweepLostTakesNothingMore) {
  ASSERT_TRUE(kit.advance_until(
      [&] {
        return t().identity.bindings->entity_of(p()) && t().identity.bindings->entity_of(r()) && indexed_version_of_p();
      },
      std::chrono::milliseconds(50)))
      << "each announced itself to N";

  lose_from_p(Loss::All);
  ASSERT_TRUE(kit.advance_until([&] { return entry_of_p() && entry_of_p()->state == PeerState::Dead && reports_at_r() == 1; },
                                std::chrono::seconds(5), 60));
  EXPECT_FALSE(indexed_version_of_p()) << "the sweep's departure took P's entry";
  EXPECT_FALSE(t().identity.bindings->entity_of(p())) << "and its key binding";
  ASSERT_TRUE(t().sessions.table->get(p())) << "its session stands until the teardown";
  ASSERT_EQ(t().liveness.peers->get(r())->state, PeerState::Alive);
  kit.advance_until([] { return false; }, std::chrono::seconds(1), 2);  // past the adjacency reports' pacing

  announce_p_through_r("role:edge");
  const std::optional<uint64_t> departure = t().sessions.departures->get(p());
  ASSERT_TRUE(departure);
  newcomer_evicts_p();
  EXPECT_EQ(t().sessions.departures->get(p()), departure) << "a departure sequenced again";
  EXPECT_EQ(reports_at_r(), 1u) << "R heard of the departure once";
}

// A path from P to N that drops large datagrams: P's heartbeats and its Subscribe reach N, its
// announcements only through R, so N never binds P's key. P announces anew after its last
// heartbeat here: its eviction while alive is a departure of a peer that lives on. It keeps what
// N took of it through R (its capability entry), and everything of its session goes, once: its
// channel membership, one departure, one adjacency report to R.
TEST_F(LivesOnThroughAThirdNode, AnEvictionOfAPeerAnnouncedSinceItsLastHeartbeatTakesItsSessionAndKeepsItsEntry) {
  lose_from_p(Loss::Large);
  p_subscribes("alerts");
  ASSERT_TRUE(t().channels.guard->contains(p(), "alerts"));
  ASSERT_TRUE(kit.advance_until(
      [&] {
        const auto e = entry_of_p();
        return e && e->heartbeats >= 2 && t().identity.bindings->entity_of(r()) && indexed_version_of_p();
      },
      std::chrono::seconds(1), 60))
      << "P heard by heartbeat, its announcement through R";
  kit.advance_until([] { return false; }, std::chrono::seconds(1), 10);  // past P's announce interval
  ASSERT_FALSE(t().identity.bindings->entity_of(p()));

  kit.clock().advance(std::chrono::milliseconds(1));  // no heartbeat is due
  const MonoTime last_heartbeat = entry_of_p()->last_seen;
  announce_p_through_r("role:edge");
  ASSERT_EQ(entry_of_p()->last_seen, last_heartbeat) << "announced after its last heartbeat";
  ASSERT_EQ(entry_of_p()->state, PeerState::Alive);
  ASSERT_FALSE(t().sessions.departures->get(p()));
  ASSERT_EQ(reports_at_r(), 0u);

  newcomer_evicts_p();
  EXPECT_FALSE(t().channels.roster->holds(p(), "alerts")) << "its channel membership went with its session";
  EXPECT_FALSE(t().channels.guard->contains(p(), "alerts"));
  EXPECT_TRUE(t().sessions.departures->get(p())) << "one departure";
  EXPECT_TRUE(qel::test::wait_until([&] { return reports_at_r() == 1; })) << "R hears of it";
  (void)qel::test::wait_quiet();
  EXPECT_EQ(reports_at_r(), 1u) << "once";
}

// Node 0's sweep declares node 1 dead while its data still comes (its heartbeats are lost on the
// way), and the departure takes what it held; then node 1 subscribes on that session, which still
// stands. The session bound then evicts the session for a newcomer: the departure was reported
// already, and what node 1 made on the session since goes with the session all the same.
TEST(SessionBound, ASubscriptionMadeOnASessionAfterItsDepartureGoesWithTheSession) {
  MeshKit kit(2, {.configure = [](size_t i, MeshNodeConfig& c) {
    if (i == 0) c.max_sessions = 2;
  }});
  kit.start_all();
  kit.handshake(1, 0);
  NodeTables& t = *kit.node(0).tables();
  const uint64_t b = kit.id(1);
  qel::test::KitLink& link = kit.link(1, 0);
  const auto from_1 = link.a == 1 ? qel::test::LinkDirection::AtoB : qel::test::LinkDirection::BtoA;
  link.proxy->set_hook([from_1](qel::test::LinkDirection d, std::span<const uint8_t> bytes) {
    const bool heartbeat = d == from_1 && bytes.size() == wire::kHeartbeatLen;
    return heartbeat ? qel::test::LinkVerdict::drop() : qel::test::LinkVerdict::pass();
  });
  ASSERT_TRUE(kit.advance_until(
      [&] {
        // The departure is sequenced by the hook, after the entry was declared dead.
        const auto e = t.liveness.peers->get(b);
        return e && e->state == PeerState::Dead && t.sessions.departures->get(b);
      },
      std::chrono::seconds(5), 120))
      << "declared dead, its departure reported";
  ASSERT_TRUE(t.sessions.table->get(b)) << "its session stands";

  const auto subscribe = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
      1, wire::validate_channel_name("alerts").value(), {}, std::nullopt}}.encode().value();
  ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kMembershipSubprotocol, subscribe)));
  ASSERT_TRUE(qel::test::wait_until([&] { return t.channels.roster->holds(b, "alerts"); }));
  ASSERT_TRUE(t.channels.guard->contains(b, "alerts"));
  ASSERT_EQ(t.liveness.peers->get(b)->state, PeerState::Dead) << "data says nothing of liveness";
  const std::optional<uint64_t> departure = t.sessions.departures->get(b);
  // From now on nothing of node 1 reaches node 0.
  link.proxy->set_hook([](qel::test::LinkDirection, std::span<const uint8_t>) { return qel::test::LinkVerdict::drop(); });

  // A newcomer fills the bound and is heard from; the next one takes the oldest heard session.
  UdpTestSocket a;
  Dialer a1(kit, a, 0xA1);
  ASSERT_TRUE(a1.dial() && a1.heartbeat());
  UdpTestSocket c;
  Dialer c1(kit, c, 0xC1);
  ASSERT_TRUE(c1.dial());
  EXPECT_FALSE(holds(kit, b)) << "evicted";
  EXPECT_FALSE(t.liveness.peers->get(b));
  EXPECT_FALSE(t.channels.roster->holds(b, "alerts")) << "the subscription made after the departure stays";
  EXPECT_FALSE(t.channels.guard->contains(b, "alerts"));
  EXPECT_EQ(t.sessions.departures->get(b), departure) << "no departure sequenced again";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
