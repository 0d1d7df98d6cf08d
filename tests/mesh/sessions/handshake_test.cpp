// Handshakes between real nodes on loopback: the dial, the responder's checks and install, the
// datagrams on the wire, what a dial does with late, stray and missing replies, two nodes dialling
// each other at once, a node restarted with the same identity (at its first dial, also when it and
// a peer dial each other at once), a live session probed and kept, and receive liveness.
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/udp_socket.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/packet_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::UdpTestSocket;
using qel::test::wait_until;

using DialHandle = runtime::JoinHandle<DialResult>;
using ConnectResult = Result<SessionInstallResult, adapter::AdapterError>;

// Nodes whose maintenance loop sends nothing while a test runs (its first tick is an hour away),
// for tests that count every datagram crossing a link or watch a session's stamps age.
qel::test::MeshKitOptions without_maintenance() {
  return {.configure = [](size_t, MeshNodeConfig& c) { c.heartbeat_interval = wire::Duration::from_secs(3600); }};
}

asio::awaitable<DialResult> dial(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t peer,
                                 wire::PeerAddr to) {
  co_return co_await node->connect_via(key, peer, to);
}

asio::awaitable<ConnectResult> connect(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t peer,
                                       wire::PeerAddr to) {
  co_return co_await node->connect(key, peer, to);
}

template <typename T>
T joined(MeshKit& kit, const runtime::JoinHandle<T>& h) {
  // A dial that never ends fails the test here rather than hanging it.
  if (!wait_until([&] { return h.is_finished(); })) bug("the dial task did not end");
  auto r = kit.rt().block_on(qel::test::join_of(h));
  if (!r) bug("the dial task did not end normally");
  return std::move(*r);
}

std::optional<SessionTableEntry> entry_of(MeshKit& kit, size_t at, size_t peer) {
  return kit.node(at).tables()->sessions.table->get(kit.id(peer));
}

size_t in_flight(MeshKit& kit, size_t i) { return kit.node(i).tables()->connect.in_flight->size(); }

std::vector<std::vector<uint8_t>> crossing(const qel::test::LinkProxy& proxy, LinkDirection d) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& c : proxy.captured()) {
    if (c.direction == d) out.push_back(std::move(c.bytes));
  }
  return out;
}

std::vector<std::vector<uint8_t>> crossing(const qel::test::KitLink& link, LinkDirection d) {
  return crossing(*link.proxy, d);
}

// Sends a heartbeat of `from`'s session with `to` (to the session's address); `corrupt` flips its
// last tag byte.
asio::awaitable<bool> send_heartbeat(std::shared_ptr<MeshNode> from, uint64_t to, bool corrupt) {
  auto e = from->tables()->sessions.table->get(to);
  if (!e) co_return false;
  auto builder = e->session->pool().acquire();
  wire::SharedBytes hb = wire::PacketBuilder::heartbeat(builder);
  if (corrupt) {
    std::vector<uint8_t> bytes(hb.span().begin(), hb.span().end());
    bytes.back() ^= 1;
    hb = wire::SharedBytes::copy_of(bytes);
  }
  auto sent = co_await from->transport()->send_to(std::move(hb), e->route.addr);
  co_return static_cast<bool>(sent);
}

uint64_t wall_ns(MeshKit& kit) { return unix_nanos(kit.clock().wall()); }

// A first message as an initiator that is not a node would write it.
struct FirstMessage {
  uint64_t hint_of = 0;    // whose low 32 bits go into the route header and prologue
  uint64_t payload = 0;    // the node id in the payload
  std::array<uint8_t, 32> psk{};
  std::array<uint8_t, 32> responder_static{};
};

std::vector<uint8_t> first_message_datagram(const FirstMessage& m, uint64_t responder,
                                            std::optional<wire::NoiseHandshake>* state = nullptr) {
  const auto prologue = wire::handshake_prologue(m.hint_of, responder);
  auto init = wire::NoiseHandshake::initiator(m.psk, m.responder_static, prologue);
  if (!init) bug("initiator: {}", init.error().text());
  const auto payload = handshake_payload(m.payload);
  auto msg = init->write_message(payload);
  if (!msg) bug("write: {}", msg.error().text());
  wire::SharedBytes d = handshake_datagram(m.hint_of, responder, *msg);
  if (state) state->emplace(std::move(*init));
  return std::vector<uint8_t>(d.span().begin(), d.span().end());
}

// Has node i answer a first message from a socket of its own, so that every datagram that reached
// the node before it has been handled (one receive loop reads the socket in order). The answer
// installs a session for a made-up initiator; whether the reply came.
bool probe(MeshKit& kit, size_t i) {
  static uint64_t next = 0x0F0F'0000'0000'0001ull;
  const uint64_t id = next++;
  UdpTestSocket sock;
  MeshNode& node = kit.node(i);
  const auto first = first_message_datagram({id, id, kit.psk(), node.noise_static().public_key}, node.node_id());
  return sock.send_to(first, node.local_addr()) && sock.recv_from().has_value();
}

// ---- two nodes ------------------------------------------------------------------------------

TEST(Handshake, TwoNodesShareOneSessionAndAcceptEachOthersHeartbeats) {
  MeshKit kit(2);
  kit.start_all();
  const qel::test::KitLink& link = kit.handshake(0, 1);

  const auto a = entry_of(kit, 0, 1);
  const auto b = entry_of(kit, 1, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session->session_id(), b->session->session_id());
  EXPECT_EQ(link.session_id, a->session->session_id());
  EXPECT_EQ(a->remote_static, kit.node(1).noise_static().public_key) << "the initiator knows the responder's key";
  EXPECT_TRUE(b->remote_static_unknown()) << "the responder learns no static key";
  ASSERT_TRUE(b->initiator_ephemeral);
  EXPECT_EQ(a->route, SessionRoute::direct(kit.addr_of(1, 0)));
  EXPECT_EQ(b->route, SessionRoute::direct(kit.addr_of(0, 1)));
  EXPECT_EQ(kit.node(1).tables()->sessions.session_ids->get(b->session->session_id()), kit.id(0));
  EXPECT_EQ(kit.node(1).tables()->sessions.address_index->get(kit.addr_of(0, 1)), kit.id(0));
  EXPECT_EQ(in_flight(kit, 0), 0u);

  const auto out = crossing(link, LinkDirection::AtoB);
  const auto back = crossing(link, LinkDirection::BtoA);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(back.size(), 1u);
  // Route header: "RT", TTL 16, hop count 0, flags 0, spare 0, source hint, destination.
  const std::vector<uint8_t>& m1 = out[0];
  ASSERT_EQ(m1.size(), 142u);
  EXPECT_EQ(m1[0], 'R');
  EXPECT_EQ(m1[1], 'T');
  EXPECT_EQ(m1[2], 16);
  EXPECT_EQ(m1[3], 0);
  EXPECT_EQ(m1[4], 0);
  EXPECT_EQ(m1[5], 0);
  EXPECT_EQ(wire::load_le<uint32_t>(m1.data() + 6), static_cast<uint32_t>(kit.id(0)));
  EXPECT_EQ(wire::load_le<uint64_t>(m1.data() + 10), kit.id(1));
  EXPECT_EQ(wire::load_le<uint32_t>(m1.data() + 18), 0x10014E45u);
  for (size_t i = 22; i < 18 + 64; ++i) ASSERT_EQ(m1[i], 0) << "header byte " << i - 18;
  EXPECT_EQ(wire::load_le<uint16_t>(m1.data() + 18 + 64), 56);
  EXPECT_EQ(wire::load_le<uint16_t>(m1.data() + 18 + 66), 0);

  const std::vector<uint8_t>& m2 = back[0];
  ASSERT_EQ(m2.size(), 134u);
  EXPECT_EQ(m2[2], 16);
  EXPECT_EQ(wire::load_le<uint32_t>(m2.data() + 6), static_cast<uint32_t>(kit.id(1)));
  EXPECT_EQ(wire::load_le<uint64_t>(m2.data() + 10), kit.id(0));
  EXPECT_EQ(wire::load_le<uint32_t>(m2.data() + 18), 0x10014E45u);
  EXPECT_EQ(wire::load_le<uint16_t>(m2.data() + 18 + 64), 48);

  // Each side's heartbeat passes the other's authentication and stamps its session.
  kit.clock().advance(2s);
  ASSERT_TRUE(kit.rt().block_on(send_heartbeat(kit.node_ptr(0), kit.id(1), false)));
  EXPECT_TRUE(wait_until([&] { return b->session->last_receive_ns() == wall_ns(kit); }));
  kit.clock().advance(2s);
  ASSERT_TRUE(kit.rt().block_on(send_heartbeat(kit.node_ptr(1), kit.id(0), false)));
  EXPECT_TRUE(wait_until([&] { return a->session->last_receive_ns() == wall_ns(kit); }));
}

TEST(Handshake, OnlyAnAuthenticatedPacketRefreshesReceiveLiveness) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  kit.handshake(0, 1);
  const auto a = entry_of(kit, 0, 1);
  const auto b = entry_of(kit, 1, 0);
  ASSERT_TRUE(a && b);
  const uint64_t a_stamp = a->session->last_receive_ns();
  const uint64_t b_stamp = b->session->last_receive_ns();

  kit.clock().advance(10s);
  // Node 0 keeps sending to a peer that never answers: its own session still ages.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kit.rt().block_on(send_heartbeat(kit.node_ptr(0), kit.id(1), false)));
  ASSERT_TRUE(wait_until([&] { return kit.link(0, 1).proxy->forwarded(LinkDirection::AtoB) == 4; }));
  ASSERT_TRUE(probe(kit, 1));
  EXPECT_EQ(b->session->last_receive_ns(), wall_ns(kit));
  EXPECT_EQ(a->session->last_receive_ns(), a_stamp) << "sending is no sign that the peer lives";
  EXPECT_EQ(a->session->activity_ns(), a_stamp);

  // A flood of forged heartbeats with the session's id leaves node 1's stamps where they were.
  kit.clock().advance(10s);
  const uint64_t before = b->session->last_receive_ns();
  EXPECT_NE(before, b_stamp);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(kit.rt().block_on(send_heartbeat(kit.node_ptr(0), kit.id(1), true)));
  // The first message, three heartbeats and the forgeries all crossed.
  ASSERT_TRUE(wait_until([&] { return kit.link(0, 1).proxy->forwarded(LinkDirection::AtoB) == 54; }));
  ASSERT_TRUE(probe(kit, 1));
  EXPECT_EQ(b->session->last_receive_ns(), before);
  EXPECT_EQ(b->session->activity_ns(), before);
}

TEST(Handshake, ASessionNeverHeardAfterItsHandshakeIsTornDownLikeOneThatWentQuiet) {
  MeshKit kit(2);
  kit.start_all();
  kit.handshake(0, 1);  // a peer that keeps sending heartbeats
  MeshNode& node = kit.node(0);
  // Holders of the mesh key that answer nothing after their first message.
  UdpTestSocket silent;
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 3; ++i) {
    const uint64_t id = 0x5111'0000'0000'0000ull + i;
    ids.push_back(id);
    const auto first = first_message_datagram({id, id, kit.psk(), node.noise_static().public_key}, node.node_id());
    ASSERT_TRUE(silent.send_to(first, node.local_addr()));
    ASSERT_TRUE(silent.recv_from());
    ASSERT_TRUE(node.tables()->sessions.table->get(id));
  }
  // The session and then its address leave the tables on the maintenance worker: both looked at.
  const auto gone = [&] {
    for (uint64_t id : ids) {
      if (node.tables()->sessions.table->get(id) || node.tables()->addresses.peer_addrs->get(id)) return false;
    }
    return true;
  };
  // Just short of 30 liveness intervals (900 s) of silence, the maintenance ticks running all along.
  kit.advance_until([] { return false; }, 30s, 29);
  ASSERT_TRUE(probe(kit, 0));
  EXPECT_FALSE(gone()) << "not before the limit";
  ASSERT_TRUE(kit.advance_until(gone, 10s, 10));
  EXPECT_TRUE(entry_of(kit, 0, 1)) << "the peer that talks stays";
}

// ---- the dial -------------------------------------------------------------------------------

struct DialFixture {
  MeshKit kit{1};
  UdpTestSocket peer;  // a peer that only listens
  std::array<uint8_t, 32> key = wire::generate_static_keypair().public_key;
  static constexpr uint64_t kPeer = 0xABCD'EF01'2345'6789ull;

  DialFixture() { kit.start(0); }
  MeshNode& node() { return kit.node(0); }
  wire::PeerAddr to() const { return wire::PeerAddr::direct(peer.addr()); }
  DialHandle start(uint64_t id = kPeer) { return kit.rt().spawn(dial(kit.node_ptr(0), key, id, to())); }
  DialResult run(uint64_t id, wire::PeerAddr addr) {
    return kit.rt().block_on(dial(kit.node_ptr(0), key, id, addr));
  }
  // Starts a dial and waits until its first message arrived.
  DialHandle waiting(std::vector<uint8_t>* first = nullptr) {
    DialHandle h = start();
    auto got = peer.recv_from();
    if (!got) bug("the dial sent nothing");
    if (first) *first = std::move(got->bytes);
    return h;
  }
};

TEST(ConnectVia, ASecondDialOfTheSamePeerOrKeyFailsAtOnceAndTheFirstTimesOut) {
  DialFixture f;
  DialHandle first = f.waiting();
  EXPECT_EQ(in_flight(f.kit, 0), 1u);

  const uint64_t same_key = DialFixture::kPeer ^ 0x0000'00FF'0000'0000ull;
  for (uint64_t id : {DialFixture::kPeer, same_key}) {
    DialResult again = f.run(id, f.to());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              adapter::AdapterError::connection(fmt::format("connect_via: handshake already in flight for peer 0x{:x}", id)));
  }
  EXPECT_EQ(f.run(same_key, f.to()).error().text(),
            "connection error: connect_via: handshake already in flight for peer 0xabcdeffe23456789");
  EXPECT_FALSE(first.is_finished());
  EXPECT_EQ(in_flight(f.kit, 0), 1u);

  ASSERT_TRUE(f.kit.advance_until([&] { return first.is_finished(); }, 1s, 10));
  DialResult r = joined(f.kit, first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), adapter::AdapterError::connection("handshake timeout"));
  EXPECT_EQ(in_flight(f.kit, 0), 0u);
}

TEST(ConnectVia, AStrayDatagramWithTheDialsSourceHintLeavesTheDialWaiting) {
  DialFixture f;
  std::vector<uint8_t> first;
  DialHandle h = f.waiting(&first);
  // Handshake datagrams "from" the dialled peer that are no reply: garbage of a reply's length,
  // and the dial's own first message sent back.
  std::vector<uint8_t> garbage(48, 0x5A);
  wire::SharedBytes stray = handshake_datagram(DialFixture::kPeer, f.node().node_id(), garbage);
  ASSERT_TRUE(f.peer.send_to(stray.span(), f.node().local_addr()));
  std::vector<uint8_t> echoed = first;
  wire::store_le<uint32_t>(echoed.data() + 6, static_cast<uint32_t>(DialFixture::kPeer));
  wire::store_le<uint64_t>(echoed.data() + 10, f.node().node_id());
  ASSERT_TRUE(f.peer.send_to(echoed, f.node().local_addr()));
  ASSERT_TRUE(probe(f.kit, 0));
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(in_flight(f.kit, 0), 1u);
  EXPECT_TRUE(f.peer.quiet_for(20ms)) << "nor is either answered";

  ASSERT_TRUE(f.kit.advance_until([&] { return h.is_finished(); }, 1s, 10));
  EXPECT_EQ(joined(f.kit, h).error().text(), "connection error: handshake timeout");
}

TEST(ConnectVia, AnAbortedDialLeavesNoEntryAndTheNextIsAccepted) {
  DialFixture f;
  DialHandle h = f.waiting();
  h.abort();
  ASSERT_TRUE(wait_until([&] { return in_flight(f.kit, 0) == 0; }));
  DialHandle next = f.waiting();
  EXPECT_EQ(in_flight(f.kit, 0), 1u);
  next.abort();
  ASSERT_TRUE(wait_until([&] { return in_flight(f.kit, 0) == 0; }));
}

TEST(ConnectVia, AClosedRelayTunnelIsASendFailure) {
  DialFixture f;
  const wire::SocketAddr relay = qel::test::loopback_v4(9);
  { auto dropped = f.node().transport()->tunnels().open(relay, 4); }
  DialResult r = f.run(DialFixture::kPeer, wire::PeerAddr::relay(relay, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection error: send failed: relay tunnel closed");
  EXPECT_EQ(in_flight(f.kit, 0), 0u);
}

TEST(ConnectVia, AReplyAfterTheTimeOutChangesNothing) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
  proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::BtoA ? LinkVerdict::hold() : LinkVerdict::pass();
  });
  DialHandle h = kit.rt().spawn(
      dial(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1), wire::PeerAddr::direct(proxy->facing_a())));
  ASSERT_TRUE(wait_until([&] { return entry_of(kit, 1, 0).has_value(); })) << "the responder installs";
  ASSERT_TRUE(wait_until([&] { return proxy->captured_count() == 2; }));
  ASSERT_TRUE(kit.advance_until([&] { return h.is_finished(); }, 1s, 10));
  EXPECT_EQ(joined(kit, h).error().text(), "connection error: handshake timeout");

  EXPECT_EQ(proxy->release_held(), 1u);
  ASSERT_TRUE(wait_until([&] { return proxy->forwarded(LinkDirection::BtoA) == 1; }));
  ASSERT_TRUE(probe(kit, 0));
  EXPECT_FALSE(entry_of(kit, 0, 1)) << "nothing installs the late reply";
  EXPECT_EQ(in_flight(kit, 0), 0u);
  EXPECT_EQ(proxy->captured_count(), 2u) << "and nothing answers it";
  proxy->close();
}

// ---- the responder --------------------------------------------------------------------------

TEST(Responder, DropsSilentlyWhatItMustNotAnswer) {
  MeshKit kit(1);
  kit.start(0);
  MeshNode& node = kit.node(0);
  const uint64_t own = node.node_id();
  const std::array<uint8_t, 32> psk = kit.psk();
  const std::array<uint8_t, 32> key = node.noise_static().public_key;
  std::array<uint8_t, 32> wrong_psk = psk;
  wrong_psk[0] ^= 1;
  const std::array<uint8_t, 32> wrong_key = wire::generate_static_keypair().public_key;

  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> short_message(31, 7);
    wire::SharedBytes d = handshake_datagram(0x1111, own, short_message);
    cases.push_back({"shorter than 32 bytes", std::vector<uint8_t>(d.span().begin(), d.span().end())});
  }
  cases.push_back({"wrong pre-shared key", first_message_datagram({0x2222, 0x2222, wrong_psk, key}, own)});
  cases.push_back({"wrong static key", first_message_datagram({0x3333, 0x3333, psk, wrong_key}, own)});
  cases.push_back({"payload id does not match the hint",
                   first_message_datagram({0x4444, 0x5555'0000'4445ull, psk, key}, own)});
  cases.push_back({"its own id", first_message_datagram({own, own, psk, key}, own)});

  UdpTestSocket sock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sock.send_to(c.datagram, node.local_addr()));
    // A good first message after it: its reply shows the one before was read, and dropped.
    const uint64_t good = 0x7777'0000'0000'0001ull + cases.size();
    std::optional<wire::NoiseHandshake> state;
    ASSERT_TRUE(sock.send_to(first_message_datagram({good, good, psk, key}, own, &state), node.local_addr()));
    auto reply = sock.recv_from();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->bytes.size(), 134u);
    EXPECT_EQ(wire::load_le<uint64_t>(reply->bytes.data() + 10), good);
    ASSERT_TRUE(state->read_message(std::span(reply->bytes).subspan(86)));
    auto keys = std::move(*state).into_session_keys();
    ASSERT_TRUE(keys);
    const auto e = node.tables()->sessions.table->get(good);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session->session_id(), keys->session_id) << "both ends derived one session";
    EXPECT_EQ(node.tables()->sessions.table->size(), 1u) << "the dropped message installed nothing";
    node.tables()->sessions.table->with_write(good, [](SessionTable::Map& m, const SessionTable::Key& k) { m.erase(k); });
  }
}

TEST(Responder, ARetransmittedFirstMessageGetsNoReplyAndChangesNothing) {
  MeshKit kit(1);
  kit.start(0);
  MeshNode& node = kit.node(0);
  const uint64_t initiator = 0x0123'4567'89AB'CDEFull;
  const auto first =
      first_message_datagram({initiator, initiator, kit.psk(), node.noise_static().public_key}, node.node_id());
  UdpTestSocket sock;
  ASSERT_TRUE(sock.send_to(first, node.local_addr()));
  ASSERT_TRUE(sock.recv_from());
  const auto installed = node.tables()->sessions.table->get(initiator);
  ASSERT_TRUE(installed);

  ASSERT_TRUE(sock.send_to(first, node.local_addr()));
  ASSERT_TRUE(probe(kit, 0));
  EXPECT_TRUE(sock.quiet_for(20ms));
  const auto after = node.tables()->sessions.table->get(initiator);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->session, installed->session);
}

TEST(Responder, AnUnprovenHandshakeDoesNotReplaceALiveProvenSessionInItsPeersName) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  kit.handshake(0, 1);  // node 1 answered: it holds no static key for node 0
  MeshNode& node = kit.node(1);
  const auto proven = entry_of(kit, 1, 0);
  ASSERT_TRUE(proven);
  ASSERT_TRUE(proven->remote_static_unknown());
  ASSERT_TRUE(node.tables()->identity.bindings->bind_proven(kit.id(0), identity::EntityId(std::array<uint8_t, 32>{9}),
                                                            proven->session->session_id()));
  const auto forged = [&] {
    return first_message_datagram({kit.id(0), kit.id(0), kit.psk(), node.noise_static().public_key}, node.node_id());
  };
  UdpTestSocket squatter;

  // Idle (no stream, nothing unacknowledged) but heard within the liveness interval: kept.
  kit.clock().advance(20s);
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  ASSERT_TRUE(probe(kit, 1));
  EXPECT_TRUE(squatter.quiet_for(20ms)) << "no reply: nothing was installed";
  EXPECT_EQ(entry_of(kit, 1, 0)->session, proven->session);
  // Node 1 asked node 0, on the proven session, whether it is there; node 0 answered.
  ASSERT_TRUE(wait_until([&] { return proven->session->last_receive_ns() == wall_ns(kit); }));
  // The peer's own heartbeats are still taken, and they keep the session live.
  const auto& proxy = kit.link(0, 1).proxy;
  const uint64_t crossed = proxy->forwarded(LinkDirection::AtoB);
  ASSERT_TRUE(kit.rt().block_on(send_heartbeat(kit.node_ptr(0), kit.id(1), false)));
  ASSERT_TRUE(wait_until([&] { return proxy->forwarded(LinkDirection::AtoB) == crossed + 1; }));
  ASSERT_TRUE(probe(kit, 1));
  EXPECT_EQ(proven->session->last_receive_ns(), wall_ns(kit));
  kit.clock().advance(25s);
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  ASSERT_TRUE(probe(kit, 1));
  EXPECT_TRUE(squatter.quiet_for(20ms));
  EXPECT_EQ(entry_of(kit, 1, 0)->session, proven->session);

  // Silent for longer than the liveness interval: the handshake takes its place.
  kit.clock().advance(6s);
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  EXPECT_TRUE(squatter.recv_from()) << "answered";
  EXPECT_NE(entry_of(kit, 1, 0)->session, proven->session);
}

asio::awaitable<void> follow_up(HandshakeAnswer answer, std::shared_ptr<adapter::Transport> transport) {
  co_await post_handshake_task(std::move(answer), std::move(transport), {}, std::make_shared<PeerAnnouncementHooks>());
}

TEST(Responder, AReplyThatCannotBeSentUndoesTheInstallAndRestoresTheSessionItReplaced) {
  MeshKit kit(1);
  MeshNode& node = kit.node(0);
  const HandshakeTables tables = HandshakeTables::of(*node.tables(), node.instance(), node.noise_static_ptr());
  const uint64_t initiator = 0x0BAD'0000'0000'0007ull;
  // The handshake came through a relay whose tunnel has closed: the reply cannot go out.
  const wire::SocketAddr relay = qel::test::loopback_v4(9);
  { auto dropped = node.transport()->tunnels().open(relay, 4); }
  const wire::PeerAddr source = wire::PeerAddr::relay(relay, 1);
  const auto answer_from = [&] {
    std::vector<uint8_t> d =
        first_message_datagram({initiator, initiator, kit.psk(), node.noise_static().public_key}, node.node_id());
    const auto route = *wire::RouteHeader::parse(d);
    return answer_handshake(std::span<const uint8_t>(d).subspan(kHandshakeDatagramOverhead), route, source, tables);
  };

  auto first = answer_from();
  ASSERT_TRUE(first);
  kit.rt().block_on(follow_up(std::move(*first), node.transport()));
  EXPECT_FALSE(node.tables()->sessions.table->get(initiator)) << "a first install leaves nothing behind";
  EXPECT_EQ(node.tables()->sessions.session_ids->size(), 0u);
  EXPECT_FALSE(node.tables()->sessions.address_index->get(source));
  EXPECT_FALSE(node.tables()->addresses.book->best_addr(initiator));

  // A working session that a new handshake replaces comes back when the reply fails.
  auto working = answer_from();
  ASSERT_TRUE(working);
  working->guard.disarm();
  const auto kept = node.tables()->sessions.table->get(initiator);
  ASSERT_TRUE(kept);
  auto replacing = answer_from();
  ASSERT_TRUE(replacing) << "the working session carries no stream: it may be replaced";
  EXPECT_NE(node.tables()->sessions.table->get(initiator)->session, kept->session);
  kit.rt().block_on(follow_up(std::move(*replacing), node.transport()));
  const auto after = node.tables()->sessions.table->get(initiator);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->session, kept->session);
  EXPECT_EQ(node.tables()->sessions.session_ids->get(kept->session->session_id()), initiator);
  EXPECT_EQ(node.tables()->sessions.session_ids->size(), 1u);
}

// ---- both ends at once, and a restart -------------------------------------------------------

// Of two nodes that dialled each other at once, the lower one's dial installed a session, the
// higher one's gave way as soon as its node answered the lower's first message (success, nothing
// installed of its own, the lower's session named), and both hold the one session.
void expect_the_lower_dial_won(MeshKit& kit, size_t lower, size_t higher,
                               const runtime::JoinHandle<ConnectResult>& lower_dial,
                               const runtime::JoinHandle<ConnectResult>& higher_dial) {
  ConnectResult won = joined(kit, lower_dial);
  ASSERT_TRUE(won) << won.error().text();
  EXPECT_TRUE(won->installed);
  // No time passes on the node's clock: the higher dial ends with the install it gave way to.
  ConnectResult gave_way = joined(kit, higher_dial);
  ASSERT_TRUE(gave_way) << gave_way.error().text();
  EXPECT_FALSE(gave_way->installed);
  EXPECT_EQ(gave_way->session_id, won->session_id);
  const auto at_lower = entry_of(kit, lower, higher);
  const auto at_higher = entry_of(kit, higher, lower);
  ASSERT_TRUE(at_lower && at_higher);
  EXPECT_EQ(at_lower->session->session_id(), at_higher->session->session_id());
  EXPECT_EQ(at_lower->session->session_id(), won->session_id);
  EXPECT_FALSE(at_lower->remote_static_unknown()) << "the lower node dialled the session both hold";
}

TEST(Handshake, TwoNodesDiallingEachOtherAtOnceEndWithOneSession) {
  MeshKit kit(2);
  kit.start_all();
  const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
  const size_t higher = 1 - lower;
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
  // Both first messages are held until both dials are registered, then crossed.
  proxy->set_hook([](LinkDirection, std::span<const uint8_t> d) {
    return d.size() == 142 ? LinkVerdict::hold() : LinkVerdict::pass();
  });
  const wire::PeerAddr to_1 = wire::PeerAddr::direct(proxy->facing_a());
  const wire::PeerAddr to_0 = wire::PeerAddr::direct(proxy->facing_b());
  auto from_0 = kit.rt().spawn(connect(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1), to_1));
  auto from_1 = kit.rt().spawn(connect(kit.node_ptr(1), kit.node(0).noise_static().public_key, kit.id(0), to_0));
  ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 2; }));
  EXPECT_EQ(proxy->release_held(), 2u);

  const auto& lower_dial = lower == 0 ? from_0 : from_1;
  const auto& higher_dial = lower == 0 ? from_1 : from_0;
  expect_the_lower_dial_won(kit, lower, higher, lower_dial, higher_dial);
  proxy->close();
}

// The handshake datagram `d` handed to `node`'s handshake handler as if it came from `from`.
void hand_to(MeshNode& node, const std::vector<uint8_t>& d, const wire::PeerAddr& from) {
  const HandshakeTables tables = HandshakeTables::of(*node.tables(), node.instance(), node.noise_static_ptr());
  const auto route = wire::RouteHeader::parse(d);
  if (!route) bug("not a handshake datagram");
  complete_handshake(std::span<const uint8_t>(d).subspan(kHandshakeDatagramOverhead), *route, from, tables,
                     node.transport());
}

// The higher id's dial gives way to the lower's first message only once the answer's reply went
// out. A reply that cannot be sent (here the handshake came through a relay whose tunnel has
// closed) rolls the install back, and the dial waits on: it never ends naming the session that
// went, and, the peer never answering it, times out. A reply that goes out ends the dial at once
// on the session the two then share.
TEST(Handshake, ADialGivesWayToThePeersFirstMessageOnlyOnceTheReplyWentOut) {
  for (const bool reply_goes_out : {true, false}) {
    SCOPED_TRACE(reply_goes_out ? "the reply goes out" : "the reply cannot be sent");
    MeshKit kit(1, without_maintenance());
    kit.start_all();
    MeshNode& node = kit.node(0);
    const uint64_t lower = node.node_id() / 2;
    ASSERT_NE(lower, 0u);
    UdpTestSocket unanswering;  // where the node dials the peer: nothing answers there
    UdpTestSocket peer_side;    // where the peer's first message comes from when its reply can go
    const wire::SocketAddr relay = qel::test::loopback_v4(9);
    { auto dropped = node.transport()->tunnels().open(relay, 4); }
    const wire::PeerAddr from =
        reply_goes_out ? wire::PeerAddr::direct(peer_side.addr()) : wire::PeerAddr::relay(relay, 1);

    auto dialling = kit.rt().spawn(connect(kit.node_ptr(0), wire::generate_static_keypair().public_key, lower,
                                           wire::PeerAddr::direct(unanswering.addr())));
    ASSERT_TRUE(unanswering.recv_from()) << "the node's first message";
    const std::vector<uint8_t> first =
        first_message_datagram({lower, lower, kit.psk(), node.noise_static().public_key}, node.node_id());
    kit.rt().block_on([&]() -> asio::awaitable<void> {
      hand_to(node, first, from);
      co_return;
    }());

    if (reply_goes_out) {
      ASSERT_TRUE(peer_side.recv_from()) << "the reply";
      ConnectResult ended = joined(kit, dialling);
      ASSERT_TRUE(ended) << ended.error().text();
      EXPECT_FALSE(ended->installed);
      const auto shared = node.tables()->sessions.table->get(lower);
      ASSERT_TRUE(shared);
      EXPECT_EQ(ended->session_id, shared->session->session_id());
      continue;
    }
    // The follow-up rolls the answer's install back.
    ASSERT_TRUE(wait_until([&] { return !node.tables()->sessions.table->get(lower); }));
    EXPECT_EQ(in_flight(kit, 0), 1u) << "the dial still waits";
    ASSERT_TRUE(kit.advance_until([&] { return dialling.is_finished(); }, 1s, 10));
    ConnectResult ended = joined(kit, dialling);
    ASSERT_FALSE(ended) << "ended on session " << fmt::format("{:x}", ended->session_id.value_or(0))
                        << ", which the node no longer holds";
    EXPECT_EQ(ended.error().text(), "connection error: handshake timeout");
    EXPECT_FALSE(node.tables()->sessions.table->get(lower));
    EXPECT_EQ(node.tables()->sessions.session_ids->size(), 0u);
  }
}

// A connect whose first message never reaches the peer, while the session the two hold carries the
// peer's packets, ends on that session (success, nothing installed, that session named) when it
// dialled the session's own address: the two are connected, as when a peer that holds a proven
// session leaves the first message unanswered. With no packet of the peer meanwhile, the dial
// still ends "handshake timeout"; and so does a dial of another address (one that reaches nothing),
// whatever the peer sends on its session elsewhere: that says nothing of the address dialled.
TEST(Handshake, AnUnansweredConnectEndsOnTheSessionTheTwoHoldWhenThePeerIsHeardThereMeanwhile) {
  struct Case {
    const char* what;
    bool at_session_address;
    bool peer_heard;
    bool ends_on_the_session;
  };
  for (const Case& c : {Case{"the session's address, peer heard", true, true, true},
                        Case{"the session's address, peer silent", true, false, false},
                        Case{"another address, peer heard at the session's", false, true, false}}) {
    SCOPED_TRACE(c.what);
    MeshKit kit(2, without_maintenance());
    kit.start_all();
    qel::test::KitLink& link = kit.handshake(0, 1);
    const auto held = entry_of(kit, 0, 1);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->route.addr, kit.addr_of(1, 0));
    // What node 0 sends node 1 over the session's link is lost from here on; the peer's packets
    // still come.
    link.proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
      return d == LinkDirection::AtoB ? LinkVerdict::drop() : LinkVerdict::pass();
    });
    // Another address of the peer, where nothing gets through.
    auto elsewhere = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
    elsewhere->set_hook([](LinkDirection, std::span<const uint8_t>) { return LinkVerdict::drop(); });
    const wire::PeerAddr dialled =
        c.at_session_address ? kit.addr_of(1, 0) : wire::PeerAddr::direct(elsewhere->facing_a());
    auto dialling = kit.rt().spawn(connect(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1), dialled));
    ASSERT_TRUE(wait_until([&] { return in_flight(kit, 0) == 1; }));
    if (c.peer_heard) {
      const uint64_t before = held->session->receipts();
      const std::array<uint8_t, 1> payload{0};
      ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kMembershipSubprotocol, payload)));
      ASSERT_TRUE(wait_until([&] { return held->session->receipts() > before; }));
    }
    ASSERT_TRUE(kit.advance_until([&] { return dialling.is_finished(); }, 1s, 10));
    ConnectResult ended = joined(kit, dialling);
    if (c.ends_on_the_session) {
      ASSERT_TRUE(ended) << ended.error().text();
      EXPECT_FALSE(ended->installed);
      EXPECT_EQ(ended->session_id, held->session->session_id());
    } else {
      ASSERT_FALSE(ended) << "ended on session " << fmt::format("{:x}", ended->session_id.value_or(0));
      EXPECT_EQ(ended.error().text(), "connection error: handshake timeout");
    }
    const auto after = entry_of(kit, 0, 1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->session, held->session) << "nothing replaced the session the two hold";
    elsewhere->close();
  }
}

TEST(Handshake, AConnectKeepsItsDialMarkUntilItsInstallSoAFirstMessageInBetweenIsNotAnswered) {
  // One worker, and the higher node's two datagrams handed to the lower one in one step on it: the
  // reply that finishes the lower node's dial, then the higher node's first message. The lower
  // node's connect resumes to install only after both were handled, so the first message meets
  // the connect's mark, whatever the order in which the receive loops would have read them.
  qel::test::MeshKitOptions options = without_maintenance();
  options.workers = 1;
  MeshKit kit(2, options);
  kit.start_all();
  const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
  const size_t higher = 1 - lower;
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(lower).local_addr(), kit.node(higher).local_addr());
  // Everything the higher node sends the lower one is kept back (captured, not sent on).
  proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::BtoA ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const auto from_higher_side = [&] { return crossing(*proxy, LinkDirection::BtoA); };
  const wire::PeerAddr to_higher = wire::PeerAddr::direct(proxy->facing_a());
  const wire::PeerAddr to_lower = wire::PeerAddr::direct(proxy->facing_b());
  auto from_higher = kit.rt().spawn(
      connect(kit.node_ptr(higher), kit.node(lower).noise_static().public_key, kit.id(lower), to_lower));
  ASSERT_TRUE(wait_until([&] { return from_higher_side().size() == 1; }));
  auto from_lower = kit.rt().spawn(
      connect(kit.node_ptr(lower), kit.node(higher).noise_static().public_key, kit.id(higher), to_higher));
  // The higher node answers the lower's first message; its reply is the second datagram.
  ASSERT_TRUE(wait_until([&] { return from_higher_side().size() == 2; }));
  const std::vector<std::vector<uint8_t>> held = from_higher_side();
  ASSERT_EQ(held[0].size(), 142u) << "the higher node's first message";
  ASSERT_EQ(held[1].size(), 134u) << "its reply to the lower node's";

  MeshNode& at_lower = kit.node(lower);
  const wire::PeerAddr from = wire::PeerAddr::direct(proxy->facing_a());
  kit.rt().block_on([&]() -> asio::awaitable<void> {
    hand_to(at_lower, held[1], from);
    EXPECT_EQ(in_flight(kit, lower), 0u) << "the reply finished the dial";
    hand_to(at_lower, held[0], from);
    co_return;
  }());

  expect_the_lower_dial_won(kit, lower, higher, from_lower, from_higher);
  ASSERT_TRUE(probe(kit, lower));
  EXPECT_EQ(proxy->forwarded(LinkDirection::AtoB), 1u) << "the lower node's first message alone: no reply";
  proxy->close();
}

// The peer's announced address, as the capability subsystem would report it.
struct AnnouncedAt final : PeerAnnouncementHooks {
  explicit AnnouncedAt(wire::SocketAddr a) : addr(a) {}
  wire::SocketAddr addr;
  std::optional<wire::SocketAddr> peer_announced_addr(uint64_t) const override { return addr; }
};

TEST(Handshake, BothSchedulersDiallingAtOnceEndWithOneSession) {
  MeshKit kit(2);
  const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
  const size_t higher = 1 - lower;
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
  // Each holds a session with the other through a relay address, and knows where the other says
  // it is: both schedulers dial (the lower by id, the higher because only the peer is public and
  // the pair is favourable).
  qel::test::SessionPair pair = qel::test::make_session_pair(0x5151);
  pair.a.remote_static = kit.node(1).noise_static().public_key;
  pair.b.remote_static = kit.node(0).noise_static().public_key;
  const wire::PeerAddr relay = wire::PeerAddr::relay(qel::test::loopback_v4(9), 1);
  MeshKit::install_session(kit.node(0), kit.id(1), relay, pair.a);
  MeshKit::install_session(kit.node(1), kit.id(0), relay, pair.b);
  for (size_t i : {0, 1}) {
    kit.node(i).tables()->sessions.address_index->with_write(relay, [](auto& m, const auto& k) { m.erase(k); });
  }
  kit.node(0).set_announcement_hooks(std::make_shared<AnnouncedAt>(proxy->facing_a()));
  kit.node(1).set_announcement_hooks(std::make_shared<AnnouncedAt>(proxy->facing_b()));
  kit.clock().advance(31s);  // the relayed sessions have gone quiet
  // Both first messages are kept from the other end until both dials are registered: the higher
  // node's is captured (not sent on), the lower node's held.
  const LinkDirection to_lower = lower == 0 ? LinkDirection::BtoA : LinkDirection::AtoB;
  const auto first_messages_to_lower = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : crossing(*proxy, to_lower)) {
      if (d.size() == 142) out.push_back(std::move(d));
    }
    return out;
  };
  auto seen = std::make_shared<std::atomic<int>>(0);
  proxy->set_hook([seen, to_lower](LinkDirection d, std::span<const uint8_t> bytes) {
    if (bytes.size() != 142 || seen->fetch_add(1) >= 2) return LinkVerdict::pass();
    return d == to_lower ? LinkVerdict::drop() : LinkVerdict::hold();
  });
  kit.start_all();
  ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 1 && first_messages_to_lower().size() == 1; }));
  // The two crossed in one order, made explicit: the lower node reads the higher's first message
  // while its own dial waits for its reply (and answers it not), then the higher node reads the
  // lower's. (A first message read only after the lower node's dial was installed would be
  // answered in place of that session, while the higher node's dial gave way to it.)
  const wire::PeerAddr from_higher = wire::PeerAddr::direct(lower == 0 ? proxy->facing_a() : proxy->facing_b());
  kit.rt().block_on([&]() -> asio::awaitable<void> {
    hand_to(kit.node(lower), first_messages_to_lower()[0], from_higher);
    co_return;
  }());
  EXPECT_EQ(proxy->release_held(), 1u);

  const auto same_session = [&] {
    const auto at_lower = entry_of(kit, lower, higher);
    const auto at_higher = entry_of(kit, higher, lower);
    return at_lower && at_higher && at_lower->session->session_id() == at_higher->session->session_id() &&
           at_lower->session->session_id() != 0x5151;
  };
  ASSERT_TRUE(wait_until(same_session));
  // The higher node's own dial gave way and ends; nothing changes the session after it.
  const auto installed = entry_of(kit, lower, higher)->session;
  EXPECT_FALSE(entry_of(kit, lower, higher)->remote_static_unknown()) << "the lower node's dial";
  ASSERT_TRUE(kit.advance_until(
      [&] { return !kit.node(higher).tables()->connect.reconnect->in_flight(kit.id(lower)); }, 1s, 30));
  for (int i = 0; i < 30; ++i) {  // thirty more ticks of both schedulers, each acted on
    kit.clock().advance(1s);
    ASSERT_TRUE(qel::test::wait_quiet());
  }
  ASSERT_TRUE(probe(kit, 0) && probe(kit, 1));
  EXPECT_TRUE(same_session());
  EXPECT_EQ(entry_of(kit, lower, higher)->session, installed);
  EXPECT_TRUE(kit.node(lower).tables()->connect.reconnect->get(kit.id(higher))->settled);
  EXPECT_EQ(kit.node(lower).tables()->connect.stats->established.load(), 1u);
  proxy->close();
}

// ---- a session that looks live, and a newcomer in its peer's name -------------------------------

// Node 0 dialled node 1 (its session names node 1's key); node 1 is replaced by a new run with the
// same identity, a new key and a new port, which dials node 0 through a link of its own. The dials
// are the test's own: no scheduler redials a node it was told to dial (its way back).
qel::test::MeshKitOptions dials_of_its_own() {
  return {.configure = [](size_t, MeshNodeConfig& c) { c.connect_scheduler_enabled = 0; }};
}

struct Restarted {
  explicit Restarted(MeshKit& k) : kit(k) {
    kit.start_all();
    kit.handshake(0, 1);
    old = entry_of(kit, 0, 1);
    if (!old) bug("no session to restart from");
    kit.restart(1);
    kit.start(1);
    proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(1).local_addr(), kit.node(0).local_addr());
  }
  ~Restarted() { proxy->close(); }
  runtime::JoinHandle<ConnectResult> dial() {
    return kit.rt().spawn(connect(kit.node_ptr(1), kit.node(0).noise_static().public_key, kit.id(0),
                                  wire::PeerAddr::direct(proxy->facing_a())));
  }
  void expect_new_session(const ConnectResult& back) {
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->installed);
    const auto now_0 = entry_of(kit, 0, 1);
    const auto now_1 = entry_of(kit, 1, 0);
    ASSERT_TRUE(now_0 && now_1);
    EXPECT_NE(now_0->session, old->session);
    EXPECT_EQ(now_0->session->session_id(), now_1->session->session_id());
    EXPECT_EQ(now_0->route.addr, wire::PeerAddr::direct(proxy->facing_b()));
    EXPECT_FALSE(kit.node(0).tables()->sessions.session_ids->get(old->session->session_id()));
  }

  MeshKit& kit;
  std::optional<SessionTableEntry> old;
  std::shared_ptr<qel::test::LinkProxy> proxy;
};

TEST(Handshake, ARestartedNodeIsTakenAtItsFirstDialOnceItsOldRunFailsToAnswer) {
  MeshKit kit(2, dials_of_its_own());
  Restarted r(kit);
  const auto start = kit.clock().now();
  auto first = r.dial();
  // Node 0 heard the old run moments ago: it asks that session whether its peer is there, and
  // holds the first message meanwhile.
  ASSERT_TRUE(wait_until([&] { return r.proxy->forwarded(LinkDirection::AtoB) == 1; }));
  ASSERT_TRUE(probe(kit, 0));
  EXPECT_FALSE(first.is_finished());
  EXPECT_EQ(entry_of(kit, 0, 1)->session, r.old->session);
  EXPECT_EQ(kit.node(0).tables()->connect.probes->size(), 1u);

  // Nobody answers for the old run: when the probe's window ends, the held message is answered.
  ASSERT_TRUE(kit.advance_until([&] { return first.is_finished(); }, 250ms, 8));
  EXPECT_LE(kit.clock().now() - start, TakeoverProbes::kWindow + 250ms) << "within the probe's window";
  r.expect_new_session(joined(kit, first));
}

TEST(Handshake, ASessionMadeWithAKeyItsPeerNoLongerHasIsReplacedAtOnce) {
  MeshKit kit(2, dials_of_its_own());
  Restarted r(kit);
  // Node 0 learnt the new run's key (its announcement): the session it dialled is of a gone run.
  struct NewKey final : PeerAnnouncementHooks {
    explicit NewKey(std::array<uint8_t, 32> k) : key(k) {}
    std::array<uint8_t, 32> key;
    std::optional<std::array<uint8_t, 32>> peer_noise_key(uint64_t) const override { return key; }
  };
  kit.node(0).set_announcement_hooks(std::make_shared<NewKey>(kit.node(1).noise_static().public_key));
  r.expect_new_session(joined(kit, r.dial()));
  EXPECT_EQ(kit.node(0).tables()->connect.probes->size(), 0u) << "nothing to probe";
}

TEST(Handshake, ALiveSessionAnswersItsProbeAndKeepsItsPlaceFromAnyHolderOfTheMeshKey) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  const qel::test::KitLink& link = kit.handshake(0, 1);  // node 0 dialled: its session names node 1's key
  MeshNode& node = kit.node(0);
  const auto live = entry_of(kit, 0, 1);
  ASSERT_TRUE(live);
  UdpTestSocket squatter;
  const auto forged = [&] {
    return first_message_datagram({kit.id(1), kit.id(1), kit.psk(), node.noise_static().public_key}, node.node_id());
  };
  const uint64_t asked_before = link.proxy->forwarded(LinkDirection::AtoB);

  kit.clock().advance(10s);
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  ASSERT_TRUE(probe(kit, 0));
  // Node 1 answers the challenge request node 0 sent it on the session.
  ASSERT_TRUE(wait_until([&] { return live->session->last_receive_ns() == wall_ns(kit); }));
  EXPECT_EQ(link.proxy->forwarded(LinkDirection::AtoB), asked_before + 1) << "one request, answered";
  kit.advance_until([] { return false; }, 250ms, 5);  // past the probe's window
  EXPECT_TRUE(squatter.quiet_for(20ms)) << "the held first message was dropped";
  EXPECT_EQ(entry_of(kit, 0, 1)->session, live->session);
  EXPECT_EQ(link.proxy->forwarded(LinkDirection::AtoB), asked_before + 1) << "no request once it was answered";

  // Another first message in node 1's name: the session answered its probe and is kept as live,
  // without a second probe.
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  ASSERT_TRUE(probe(kit, 0));
  EXPECT_TRUE(squatter.quiet_for(20ms));
  EXPECT_EQ(entry_of(kit, 0, 1)->session, live->session);
  EXPECT_EQ(link.proxy->forwarded(LinkDirection::AtoB), asked_before + 1);

  // Silent for longer than the liveness interval, it goes to the first newcomer, as before.
  kit.clock().advance(31s);
  ASSERT_TRUE(squatter.send_to(forged(), node.local_addr()));
  EXPECT_TRUE(squatter.recv_from()) << "answered";
  EXPECT_NE(entry_of(kit, 0, 1)->session, live->session);
}

TEST(Handshake, ARestartedNodeAndItsPeerDiallingEachOtherAtOnceEndWithOneSession) {
  MeshKit kit(2, dials_of_its_own());
  Restarted r(kit);
  const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
  const size_t higher = 1 - lower;
  // Both first messages are held until both dials are registered, then crossed. Node 0 dials the
  // new run with its new key (the key its announcement carries).
  r.proxy->set_hook([](LinkDirection, std::span<const uint8_t> d) {
    return d.size() == 142 ? LinkVerdict::hold() : LinkVerdict::pass();
  });
  auto from_1 = r.dial();
  auto from_0 = kit.rt().spawn(connect(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1),
                                       wire::PeerAddr::direct(r.proxy->facing_b())));
  ASSERT_TRUE(wait_until([&] { return r.proxy->held_count() == 2; }));
  EXPECT_EQ(r.proxy->release_held(), 2u);

  const auto& lower_dial = lower == 0 ? from_0 : from_1;
  const auto& higher_dial = lower == 0 ? from_1 : from_0;
  // The lower id's dial completes at once, whichever of the two was restarted.
  ASSERT_TRUE(wait_until([&] { return lower_dial.is_finished(); }));
  expect_the_lower_dial_won(kit, lower, higher, lower_dial, higher_dial);
  EXPECT_NE(entry_of(kit, 0, 1)->session, r.old->session);
}


// ---- the way back, and dials that cannot complete -------------------------------------------

asio::awaitable<void> redial(std::shared_ptr<MeshNode> node, WayBackEntry way) {
  co_await way_back_task(ConnectContext::of(*node), std::move(way));
}

// A node restarted with a new Noise key and port while its peer's way back redials the run that is
// gone (the key the peer's session was dialled with, a dial that cannot complete): the peer
// answers the new run's first dial at once, whichever of the two has the lower id.
TEST(Handshake, ARestartedNodeIsAnsweredAtOnceWhileItsPeersWayBackRedialsItsOldRun) {
  for (const size_t restarted : {size_t{0}, size_t{1}}) {
    const size_t survivor = 1 - restarted;
    MeshKit kit(2, dials_of_its_own());
    kit.start_all();
    SCOPED_TRACE(kit.id(survivor) < kit.id(restarted) ? "the survivor has the lower id"
                                                      : "the survivor has the higher id");
    kit.handshake(survivor, restarted);  // the survivor's session names the old run's key
    const auto old = entry_of(kit, survivor, restarted);
    ASSERT_TRUE(old);
    kit.restart(restarted);
    kit.start(restarted);
    auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(restarted).local_addr(), kit.node(survivor).local_addr());
    kit.clock().advance(31s);  // the old run has been silent for longer than the liveness interval
    MeshNode& s = kit.node(survivor);
    auto way_back = kit.rt().spawn(redial(
        kit.node_ptr(survivor),
        WayBackEntry{kit.id(restarted), wire::PeerAddr::direct(proxy->facing_b()), old->remote_static, false}));
    ASSERT_TRUE(wait_until([&] { return s.tables()->connect.in_flight->dialling(kit.id(restarted)); }));

    // The new run's dial is answered with no time passing on the nodes' clock.
    auto back = kit.rt().spawn(connect(kit.node_ptr(restarted), s.noise_static().public_key, kit.id(survivor),
                                       wire::PeerAddr::direct(proxy->facing_a())));
    ConnectResult r = joined(kit, back);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->installed);
    const auto at_survivor = entry_of(kit, survivor, restarted);
    const auto at_restarted = entry_of(kit, restarted, survivor);
    ASSERT_TRUE(at_survivor && at_restarted);
    EXPECT_EQ(at_survivor->session->session_id(), at_restarted->session->session_id());
    EXPECT_NE(at_survivor->session, old->session);

    // The redial gave way to it (the survivor has the higher id) or ends unanswered; either way
    // the session stays.
    ASSERT_TRUE(kit.advance_until([&] { return way_back.is_finished(); }, 1s, 10));
    EXPECT_EQ(entry_of(kit, survivor, restarted)->session, at_survivor->session);
    proxy->close();
  }
}

// Both ends' ways back redial each other at once with keys that still hold (a cut that outlasted
// twice the dead mark): neither redial outranks the other's first message, so both may be
// answered, and both nodes end on one session, in whichever order the datagrams land. (The higher
// id's redial gives way when its node answers the lower's first message before its own reply
// arrives; when its own dial completes first, its node keeps the session it dialled, which the
// lower node answered and holds, and the lower node's redial finds no answer.)
TEST(Handshake, TwoRedialsOfTheWayBackAtOnceEndOnOneSession) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "node 1's first message first" : "node 0's first message first");
    MeshKit kit(2, dials_of_its_own());
    kit.start_all();
    kit.handshake(0, 1);
    const uint64_t before = entry_of(kit, 0, 1)->session->session_id();
    kit.clock().advance(31s);  // quiet for longer than the liveness interval, as after a cut
    const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
    const size_t higher = 1 - lower;
    auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
    proxy->set_hook([](LinkDirection, std::span<const uint8_t> d) {
      return d.size() == 142 ? LinkVerdict::hold() : LinkVerdict::pass();
    });
    auto from_0 = kit.rt().spawn(redial(
        kit.node_ptr(0), WayBackEntry{kit.id(1), wire::PeerAddr::direct(proxy->facing_a()),
                                      kit.node(1).noise_static().public_key, false}));
    auto from_1 = kit.rt().spawn(redial(
        kit.node_ptr(1), WayBackEntry{kit.id(0), wire::PeerAddr::direct(proxy->facing_b()),
                                      kit.node(0).noise_static().public_key, false}));
    ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 2; }));
    EXPECT_EQ(proxy->release_held(reversed), 2u);

    ASSERT_TRUE(kit.advance_until([&] { return from_0.is_finished() && from_1.is_finished(); }, 1s, 10));
    const auto at_lower = entry_of(kit, lower, higher);
    const auto at_higher = entry_of(kit, higher, lower);
    ASSERT_TRUE(at_lower && at_higher);
    EXPECT_EQ(at_lower->session->session_id(), at_higher->session->session_id());
    EXPECT_NE(at_lower->session->session_id(), before);
    proxy->close();
  }
}

asio::awaitable<std::vector<uint64_t>> pass(std::shared_ptr<MeshNode> node) {
  co_return connect_tick(ConnectContext::of(*node));
}

// Every install gives the peer a liveness entry, as if heard at the install, whichever path made
// it (this node's own dial as a new entry or in place of a session, the answer to a peer's dial):
// a session its peer never speaks on is then held dead at the dead mark, as one that fell silent
// (and the way back takes it up), rather than left unwatched until the teardown.
TEST(Handshake, EveryInstallGivesItsPeerALivenessEntrySoASessionNeverHeardIsHeldDeadAtTheDeadMark) {
  MeshKit kit(2, without_maintenance());  // no heartbeat: only the installs make entries
  kit.start_all();
  const uint64_t first = kit.handshake(0, 1).session_id;  // node 0's own dial, node 1's answer
  PeerTable& at_0 = *kit.node(0).tables()->liveness.peers;
  PeerTable& at_1 = *kit.node(1).tables()->liveness.peers;
  ASSERT_TRUE(at_0.get(kit.id(1)));
  ASSERT_TRUE(at_1.get(kit.id(0)));
  EXPECT_EQ(at_0.get(kit.id(1))->session_id, first);
  EXPECT_EQ(at_1.get(kit.id(0))->session_id, first);
  EXPECT_EQ(at_0.get(kit.id(1))->state, PeerState::Alive);
  EXPECT_EQ(at_0.get(kit.id(1))->heartbeats, 0u) << "made by the install, no heartbeat yet";

  // A dial in place of the session (the outbound install) makes the entry the peer lacks.
  ASSERT_TRUE(at_0.remove(kit.id(1), 0));
  auto again = kit.dial(0, 1);
  ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
  ASSERT_TRUE(at_0.get(kit.id(1)));
  EXPECT_EQ(at_0.get(kit.id(1))->session_id, *again->session_id);

  // Nothing heard on it for three liveness intervals: the sweep holds the peer dead.
  kit.clock().advance(kit.node(0).config().liveness_interval.to_nanos() * 3 + 1s);
  at_0.sweep_liveness();
  EXPECT_EQ(at_0.get(kit.id(1))->state, PeerState::Dead);
}

// A node stopped past the teardown wakes to a peer's dial in its socket (sent within the dial's
// time-out) and answers it before its first sweep: the new session takes the place of the one the
// node held, and the peer's liveness starts afresh with it, since the node watched nothing of it
// while away. Its first sweep back finds the peer that just dialled alive (no peer-down, which
// would drop what the node learnt of it), and the session stands.
TEST(Handshake, APeerWhoseDialANodeAnswersOnWakingIsAliveAtItsFirstSweep) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  const uint64_t first = kit.handshake(1, 0).session_id;  // node 1 dials, node 0 answers
  PeerTable& at_0 = *kit.node(0).tables()->liveness.peers;
  at_0.touch(kit.id(1), kit.addr_of(1, 0), first);  // heard by heartbeat
  at_0.sweep_liveness();
  const Nanos interval = kit.node(0).config().liveness_interval.to_nanos();

  kit.clock().advance(interval * 31);  // node 0 away past the teardown: no sweep meanwhile
  auto again = kit.dial(1, 0);         // answered as node 0 wakes
  ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
  ASSERT_TRUE(entry_of(kit, 0, 1));
  EXPECT_EQ(entry_of(kit, 0, 1)->session->session_id(), *again->session_id);

  const LivenessSweep swept = at_0.sweep_liveness();
  EXPECT_TRUE(swept.after_pause);
  EXPECT_EQ(swept.declared_dead, 0u);
  EXPECT_EQ(at_0.get(kit.id(1))->state, PeerState::Alive);
  EXPECT_EQ(at_0.declared_dead(), 0u);
  const TeardownReport torn = teardown_dead_peers(TeardownContext::of(*kit.node(0).tables(), kit.node(0).instance()),
                                                  interval * 30);
  EXPECT_EQ(torn, TeardownReport{});
  ASSERT_TRUE(entry_of(kit, 0, 1));
  EXPECT_EQ(entry_of(kit, 0, 1)->session->session_id(), *again->session_id) << "the session stands";
}

// A dial whose peer's session the teardown takes while it waits for the reply (the peer, silent
// past the limit, answers just then) installs its own session as a new one: the peer holds it.
TEST(Handshake, ADialWhoseSessionTheTeardownTookWhileItWaitedInstallsItsOwnAsANewOne) {
  MeshKit kit(2, without_maintenance());
  kit.start_all();
  kit.handshake(0, 1);
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(0).local_addr(), kit.node(1).local_addr());
  proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::BtoA ? LinkVerdict::hold() : LinkVerdict::pass();
  });
  auto connecting = kit.rt().spawn(connect(kit.node_ptr(0), kit.node(1).noise_static().public_key, kit.id(1),
                                           wire::PeerAddr::direct(proxy->facing_a())));
  ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 1; })) << "the reply waits";
  kit.node(0).tables()->sessions.table->with_write(kit.id(1), [](auto& m, const auto& k) { m.erase(k); });
  EXPECT_EQ(proxy->release_held(), 1u);
  ConnectResult r = joined(kit, connecting);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->installed);
  const auto at_0 = entry_of(kit, 0, 1);
  const auto at_1 = entry_of(kit, 1, 0);
  ASSERT_TRUE(at_0 && at_1);
  EXPECT_EQ(at_0->session->session_id(), at_1->session->session_id());
  proxy->close();
}

// A first message of the lower id's way back that comes late (held on the way until its dial gave
// up) while the higher id's own redial runs: the higher node answers it, and its redial gives way
// to it, while the lower node answered that redial and holds its session. Each end holds a session
// the other does not, and neither hears the other. Neither way back counts the other as found on
// such a session: once the one the higher node holds has gone unheard for two heartbeat intervals,
// its next pass redials, and the pair ends on one session both ends hear (and both find the other).
TEST(Handshake, AWayBackThatGaveWayToALateFirstMessageRedialsUntilBothEndsHearOneSession) {
  MeshKit kit(2, dials_of_its_own());
  kit.start_all();
  kit.handshake(0, 1);
  kit.link(0, 1).proxy->close();  // the pair is cut
  kit.clock().advance(31s);       // quiet past the liveness interval
  const size_t lower = kit.id(0) < kit.id(1) ? 0 : 1;
  const size_t higher = 1 - lower;
  // A: the lower node, B: the higher one. What the lower node sends waits until released, in order.
  auto proxy = qel::test::LinkProxy::open(kit.rt(), kit.node(lower).local_addr(), kit.node(higher).local_addr());
  proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::AtoB ? LinkVerdict::hold() : LinkVerdict::pass();
  });
  const WayBackEntry to_higher{kit.id(higher), wire::PeerAddr::direct(proxy->facing_a()),
                               kit.node(higher).noise_static().public_key, false};
  const WayBackEntry to_lower{kit.id(lower), wire::PeerAddr::direct(proxy->facing_b()),
                              kit.node(lower).noise_static().public_key, false};
  // Each holds the other as lost, as the peer-down hooks of a cut note it.
  kit.node(lower).tables()->connect.way_back->note_lost(to_higher.node_id, to_higher.addr, *to_higher.key);
  kit.node(higher).tables()->connect.way_back->note_lost(to_lower.node_id, to_lower.addr, *to_lower.key);

  // The lower node's redial: its first message is held, and the dial gives up.
  auto from_lower = kit.rt().spawn(redial(kit.node_ptr(lower), to_higher));
  ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 1; }));
  ASSERT_TRUE(kit.advance_until([&] { return from_lower.is_finished(); }, 1s, 10));
  // The higher node's redial: the lower node answers it, and the reply waits behind that first message.
  auto from_higher = kit.rt().spawn(redial(kit.node_ptr(higher), to_lower));
  ASSERT_TRUE(wait_until([&] { return proxy->held_count() == 2; }));
  proxy->set_hook([](LinkDirection, std::span<const uint8_t>) { return LinkVerdict::pass(); });
  EXPECT_EQ(proxy->release_held(), 2u);
  ASSERT_TRUE(kit.advance_until([&] { return from_higher.is_finished(); }, 100ms, 50));
  ASSERT_TRUE(probe(kit, higher));
  const auto split_higher = entry_of(kit, higher, lower);
  const auto split_lower = entry_of(kit, lower, higher);
  ASSERT_TRUE(split_higher && split_lower);
  ASSERT_NE(split_higher->session->session_id(), split_lower->session->session_id())
      << "each end holds a session the other does not";

  // Just installed: waited for. Two heartbeat intervals unheard: cut off, and dialled again.
  EXPECT_TRUE(kit.rt().block_on(pass(kit.node_ptr(higher))).empty());
  ASSERT_TRUE(kit.node(higher).tables()->connect.way_back->get(kit.id(lower)));
  EXPECT_FALSE(kit.node(higher).tables()->connect.way_back->get(kit.id(lower))->told) << "not found on it";
  kit.clock().advance(kit.node(higher).config().heartbeat_interval.to_nanos() * 2 + 1ms);
  EXPECT_EQ(kit.rt().block_on(pass(kit.node_ptr(higher))), std::vector<uint64_t>{kit.id(lower)});
  const auto one_session_both_hear = [&] {
    const auto h = entry_of(kit, higher, lower);
    const auto l = entry_of(kit, lower, higher);
    return h && l && h->session->session_id() == l->session->session_id() && h->session->heard() &&
           l->session->heard();
  };
  ASSERT_TRUE(kit.advance_until(one_session_both_hear, 100ms, 100));
  EXPECT_TRUE(kit.rt().block_on(pass(kit.node_ptr(lower))).empty());
  EXPECT_TRUE(kit.rt().block_on(pass(kit.node_ptr(higher))).empty());
  // Found: the lost entries left (node 0 keeps the node it was told to dial).
  for (const auto& [at, of] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
    const auto way = kit.node(at).tables()->connect.way_back->get(kit.id(of));
    EXPECT_TRUE(!way || way->told) << "found at node " << at;
  }
  proxy->close();
}

}  // namespace
}  // namespace qel::mesh
