// The single-message send paths between real nodes on loopback: what a send charges and how it
// is given back, routed and direct forms, the failures, packets built for the send queue and for
// spawned sends, the queue's eviction, and resends.
#include "src/adapter/qel/mesh/servers/request_replies.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/send_queue.hpp"
#include "tests/mesh/dispatch_fixture.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::join_of;
using qel::test::LinkDirection;
using qel::test::MeshKit;
using qel::test::OpenedPacket;
using qel::test::wait_until;

// Every send below carries this 100-byte message, and with the 88 bytes a single-event datagram
// adds around it, each one leaves as a 188-byte datagram.
const std::vector<uint8_t> kPayload(100, 0x5A);
// A stream opened by a send starts with this credit, so a charge of c leaves kDefaultCredit - c
// available.
constexpr uint32_t kDefaultCredit = wire::StreamTable::kDefaultWindow;

TEST(SendCreditCharge, KnownControlIdsButStreamControlPayTheWholeDatagram) {
  struct Case {
    uint16_t id;
    size_t payload;
    uint32_t charge;
  };
  // A paying id is charged payload + 88 and every other id here is charged 0; for example, 0x1100
  // with 8104 bytes pays 8192. The sum saturates at 0xFFFF'FFFF: 0xFFFF'FFFF - 88 bytes reaches it
  // exactly, and 2^40 bytes is clamped to it instead of wrapping.
  const Case cases[] = {
      {0x0500, 100, 188}, {0x0C00, 0, 88},        {0x0E00, 100, 188}, {0x1100, 8104, 8192},
      {0x0A02, 100, 0},   {0x0A01, 100, 0},       {0x0C02, 100, 0},   {0x0C03, 100, 0},
      {0x0B00, 100, 0},   {0x0B03, 100, 0},       {0x0000, 100, 0},   {0x1234, 100, 0},
      {0x0500, size_t{0xFFFF'FFFF} - 88, 0xFFFF'FFFF}, {0x0500, size_t{1} << 40, 0xFFFF'FFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(send_credit_charge(c.id, c.payload), c.charge) << std::hex << c.id;
}

// Node A (node 0) sends to node B (node 1) over a loopback link whose proxy records every
// datagram. Relay sessions exist only in tests that call add_relay_sessions.
struct SendPathsTest : ::testing::Test {
  static constexpr uint64_t kRelayedPeer = 0x7E1A;  // reached through a relay, routed
  static constexpr uint64_t kRelayFormPeer = 0x7E1B;  // a relay address on a direct entry
  MeshKit kit{2};
  // The proxy captures datagrams in both directions, and the link's keys let a test open what A
  // sent as B would.
  qel::test::KitLink& link = kit.connect(0, 1);
  MeshNode& a = kit.node(0);
  const uint64_t b = kit.id(1);
  const SocketAddr relay = SocketAddr::v4({127, 0, 0, 1}, 7);

  // Expects the peer to have a session in A's table, and is called only for b and the two relay
  // peers.
  std::shared_ptr<wire::PeerSession> session_with(uint64_t peer) {
    return a.tables()->sessions.table->get(peer)->session;
  }
  // A stream's credit, debt, bytes sent and next sequence number.
  using Accounts = std::array<uint64_t, 4>;
  // The order matters for the Accounts literals below: {0, 138, 188, 1} reads credit 0, debt 138,
  // 188 bytes sent, next sequence 1.
  static Accounts accounts(const wire::StreamEntry& e) {
    return {e.credit_available(), e.credit_debt(), e.bytes_sent(), e.next_sequence()};
  }
  std::shared_ptr<wire::StreamEntry> stream(uint64_t peer, uint64_t id) {
    return session_with(peer)->streams().find_stream(id);
  }
  // Runs the send to completion on the kit's runtime, so the stream's accounts are final when it
  // returns.
  Status<adapter::AdapterError> send(uint64_t peer, uint16_t id, std::span<const uint8_t> payload = kPayload) {
    return kit.rt().block_on(a.send_subprotocol(peer, id, payload));
  }
  // Sessions of `a` through the relay: one routed (relayed entry), one not (direct entry).
  void add_relay_sessions() {
    // Both relay sessions use the same key half. They differ in route form and in the relay
    // address's second argument (1 and 2), which keeps them separate entries.
    const auto keys = qel::test::make_session_pair(0x5E1A, 9);
    MeshKit::install_session(*a.tables(), kRelayedPeer, SessionRoute::relayed(PeerAddr::relay(relay, 1)), keys.a);
    MeshKit::install_session(*a.tables(), kRelayFormPeer, SessionRoute::direct(PeerAddr::relay(relay, 2)), keys.a);
  }
  // What A sent B, as B reads it.
  std::vector<OpenedPacket> b_received(size_t expect) {
    // Waits for at least `expect` captures in any direction, then keeps only the A-to-B ones. The
    // capture list is cumulative, so callers pass the running total of sends.
    EXPECT_TRUE(wait_until([&] { return link.proxy->captured_count() >= expect; }));
    std::vector<OpenedPacket> out;
    for (const auto& d : link.proxy->captured()) {
      if (d.direction != LinkDirection::AtoB) continue;
      // Every A-to-B datagram must open under B's key; one that does not is reported and skipped.
      auto opened = qel::test::open_captured(d.bytes, link.keys.b);
      EXPECT_TRUE(opened) << "a datagram B cannot open";
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }
  std::vector<size_t> captured_sizes() {
    std::vector<size_t> out;
    for (const auto& d : link.proxy->captured()) out.push_back(d.bytes.size());
    return out;
  }
};

TEST_F(SendPathsTest, ASendChargesItsStreamByItsIdAndCarriesOneEvent) {
  struct Case {
    uint16_t id;
    uint32_t charge;
  };
  size_t sent = 0;
  // The first send on an id opens its stream, so each case starts from default credit and sequence
  // 0; ids charged 0 still take a sequence number.
  for (const Case& c : {Case{0x0A02, 0}, Case{0x0500, 188}, Case{0x0B00, 0}}) {
    ASSERT_TRUE(send(b, c.id)) << std::hex << c.id;
    auto e = stream(b, c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bytes_sent(), c.charge) << std::hex << c.id;
    EXPECT_EQ(e->credit_available(), kDefaultCredit - c.charge) << std::hex << c.id;
    EXPECT_EQ(e->credit_debt(), 0u);
    EXPECT_EQ(e->next_sequence(), 1u);
    const auto got = b_received(++sent);
    ASSERT_EQ(got.size(), sent);
    const OpenedPacket& p = got.back();
    EXPECT_EQ(p.header.subprotocol, c.id);
    // A single-message send uses its subprotocol id as the stream id.
    EXPECT_EQ(p.header.stream_id, c.id);
    EXPECT_EQ(p.header.sequence, 0u);
    EXPECT_EQ(p.header.flags, 0u);
    // B's entry is direct, so no route header goes in front.
    EXPECT_FALSE(p.route);
    EXPECT_EQ(p.events, (std::vector<std::vector<uint8_t>>{kPayload}));
  }
  // All three datagrams are 188 bytes: the charge depends on the id, the wire size does not.
  EXPECT_EQ(captured_sizes(), (std::vector<size_t>{188, 188, 188}));
}

// With credit 50, the 188-byte charge takes all 50 and records the remaining 138 as debt rather
// than refusing the send.
TEST_F(SendPathsTest, AChargeBeyondTheCreditBecomesDebt) {
  session_with(b)->streams().open_stream_entry(0x0500, false, 1, 50);
  ASSERT_TRUE(send(b, 0x0500));
  EXPECT_EQ(accounts(*stream(b, 0x0500)), (Accounts{0, 138, 188, 1}));
}

// The first send goes into the open tunnel and leaves {0, 138, 188, 1}. The second, made after the
// tunnel closes, would have added 188 of debt and taken sequence 1, and both are handed back.
TEST_F(SendPathsTest, AFailedSendGivesTheChargeAndTheNumberBack) {
  add_relay_sessions();
  // Held in an optional so reset() can close the tunnel partway through; while it is open, sends
  // to the relayed peer succeed.
  std::optional<adapter::TunnelReceiver> tunnel(a.transport()->tunnels().open(relay, 8));
  session_with(kRelayedPeer)->streams().open_stream_entry(0x0500, false, 1, 50);
  ASSERT_TRUE(send(kRelayedPeer, 0x0500));  // into the tunnel
  auto e = stream(kRelayedPeer, 0x0500);
  EXPECT_EQ(e->credit_debt(), 138u);
  tunnel.reset();  // the tunnel closes: the next send fails
  const auto failed = send(kRelayedPeer, 0x0500);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, adapter::AdapterError::Kind::Connection);
  EXPECT_NE(failed.error().text().find("send failed"), std::string::npos) << failed.error().text();
  // The accounts are unchanged from after the first send: debt stays 138 instead of 326, and the
  // next sequence stays 1.
  EXPECT_EQ(accounts(*e), (Accounts{0, 138, 188, 1})) << "the failed send's charge and number went back";

  // From a fresh stream: everything as before the send.
  session_with(kRelayedPeer)->streams().open_stream_entry(0x0E00, false, 1, 50);
  ASSERT_FALSE(send(kRelayedPeer, 0x0E00));
  // A failed first send leaves a fresh stream exactly as opened: credit 50, no debt, nothing sent,
  // sequence 0.
  EXPECT_EQ(accounts(*stream(kRelayedPeer, 0x0E00)), (Accounts{50, 0, 0, 0}));
}

TEST_F(SendPathsTest, AMessageTooLargeForOnePacketIsAnErrorValueAndChargesNothing) {
  session_with(b)->streams().open_stream_entry(0x0500, false, 1, 50'000);
  // kMaxSingleEvent is the largest payload accepted. Both a payload one byte over it and a far
  // larger one are refused.
  const std::vector<uint8_t> largest(kMaxSingleEvent, 1), over(kMaxSingleEvent + 1, 1), huge(70'000, 1);
  for (const std::vector<uint8_t>* payload : {&over, &huge}) {
    const auto refused = send(b, 0x0500, *payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("fatal error: payload too large: {} bytes (max 8104)", payload->size()));
    // The size check comes before any charge, so credit stays 50'000 and no sequence number is
    // taken.
    EXPECT_EQ(accounts(*stream(b, 0x0500)), (Accounts{50'000, 0, 0, 0})) << "nothing charged, no number taken";
  }
  EXPECT_EQ(link.proxy->captured_count(), 0u);
  // A reply a peer's request made too large is dropped the same way, and the path stays usable.
  ReplyPath replies(*a.tables(), a.transport());
  // The reply path also returns a failed result for the oversized reply, and the send that follows
  // shows the node still sends normally.
  EXPECT_FALSE(kit.rt().block_on(replies.send(b, kSubnetAdmissionSubprotocol, over)));
  // A payload exactly at the limit still fits in one packet and arrives intact as one event.
  ASSERT_TRUE(send(b, 0x0500, largest));
  EXPECT_EQ(b_received(1).at(0).events.at(0).size(), kMaxSingleEvent);
}

// A relayed entry's frame is the relay frame header, an 18-byte route header and the 188-byte
// datagram. A direct entry whose address is a relay address gets no route header.
TEST_F(SendPathsTest, ARelayedEntryOfTheRelayFormSendsARouteHeaderInFront) {
  add_relay_sessions();
  adapter::TunnelReceiver tunnel = a.transport()->tunnels().open(relay, 8);
  ASSERT_TRUE(send(kRelayedPeer, 0x0C00));
  ASSERT_TRUE(send(kRelayFormPeer, 0x0C00));
  // The tunnel yields frames in send order, and the routed peer was sent to first.
  auto routed = tunnel.try_recv();
  auto plain = tunnel.try_recv();
  ASSERT_TRUE(routed && plain);
  ASSERT_EQ(routed->size(), adapter::kRelayFrameHeader + 18 + 188);
  ASSERT_EQ(plain->size(), adapter::kRelayFrameHeader + 188);
  const auto header = wire::RouteHeader::parse(routed->span().subspan(adapter::kRelayFrameHeader));
  ASSERT_TRUE(header);
  // The route header carries 8 as its first field, A's id cut to 32 bits, and the full destination
  // id.
  EXPECT_EQ(*header, (wire::RouteHeader{8, 0, 0, 0, static_cast<uint32_t>(a.node_id()), kRelayedPeer}));
  // The plain frame's payload must not parse as a route header: its datagram starts right after
  // the frame header.
  EXPECT_FALSE(wire::RouteHeader::parse(plain->span().subspan(adapter::kRelayFrameHeader)));
}

// Neither a peer id with no session nor an address mapped to no node reaches the network; both
// fail with the same text.
TEST_F(SendPathsTest, AnUnknownPeerIsAConnectionError) {
  const auto no_session = send(0xDEAD, 0x0C00);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().text(), "connection error: unknown peer");
  const auto unmapped =
      kit.rt().block_on(a.send_subprotocol_to_addr(SocketAddr::v4({127, 0, 0, 1}, 9), 0x0D00, kPayload));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().text(), "connection error: unknown peer");
  // The peer's session address finds it.
  ASSERT_TRUE(kit.rt().block_on(a.send_subprotocol_to_addr(kit.addr_of(1, 0).socket_addr(), 0x0D00, kPayload)));
  // Sending by B's session address resolves to B, and B sees the subprotocol that was given.
  EXPECT_EQ(b_received(1).at(0).header.subprotocol, 0x0D00);
}

TEST_F(SendPathsTest, ABlockedDestinationIsRefusedWithItsOwnError) {
  // Blocking B's session address is enough to refuse sends both by node id and by address.
  a.tables()->addresses.blocked->insert(kit.addr_of(1, 0));
  const auto by_id = send(b, 0x0500);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(is_peer_blocked_error(by_id.error()));
  EXPECT_EQ(by_id.error().text(), "connection error: peer address blocked");
  const auto by_addr =
      kit.rt().block_on(a.send_subprotocol_to_addr(kit.addr_of(1, 0).socket_addr(), 0x0500, kPayload));
  ASSERT_FALSE(by_addr);
  EXPECT_TRUE(is_peer_blocked_error(by_addr.error()));
  // The blocked check is specific: an ordinary connection error is not classified as blocked.
  EXPECT_FALSE(is_peer_blocked_error(adapter::AdapterError::connection("unknown peer")));
  // The block is checked before the stream is opened, so B's 0x0500 stream never comes into
  // existence.
  EXPECT_EQ(stream(b, 0x0500), nullptr) << "nothing charged, no number taken";
  // Building a packet for the send queue is refused for the blocked address as well, and nothing
  // reaches the proxy.
  EXPECT_FALSE(build_packet_to_node(SendRefs::of(*a.tables()), b, 0x0C03, 0x0C03, kPayload));
  EXPECT_EQ(link.proxy->captured_count(), 0u);
}

TEST_F(SendPathsTest, ASendDoesNotMoveTheLastReceiveStamp) {
  // Sending does not refresh the receive stamp, even after 10 s of manual clock time.
  const uint64_t stamped = session_with(b)->last_receive_ns();
  kit.clock().advance(std::chrono::seconds(10));
  ASSERT_TRUE(send(b, 0x0C00));
  EXPECT_EQ(session_with(b)->last_receive_ns(), stamped) << "only what the peer sends says it is alive";
}

TEST_F(SendPathsTest, BuildPacketToNode) {
  const SendRefs refs = SendRefs::of(*a.tables());
  // The address book maps node ids to session addresses, and the index maps addresses back to the
  // node ids that own them.
  AddressBook& book = *a.tables()->addresses.book;
  AddressIndex& index = *a.tables()->sessions.address_index;
  // 0x2222 has no session of its own, but its address is B's, so the build resolves to B's
  // session.
  book.note_session_addr(0x2222, kit.addr_of(1, 0));  // an address-book node at B's address
  book.note_session_addr(0x3333, v4(77));
  // An address indexed to A's own id is refused rather than used to build a packet to itself.
  index.insert_or_assign(v4(77), a.node_id());          // an address that is this node's own
  book.note_session_addr(0x4444, v4(78));
  // 0x4545 is indexed but has no session, so nothing can be built for 0x4444.
  index.insert_or_assign(v4(78), 0x4545);              // a node without a session
  struct Case {
    const char* name;
    uint64_t destination;
    bool built;
  };
  const Case cases[] = {
      {"the peer itself", b, true},
      {"through the address book to the peer's address", 0x2222, true},
      {"no address at all", 0x1111, false},
      {"an address that maps to this node", 0x3333, false},
      {"an address of a node without a session", 0x4444, false},
  };
  // Each built packet goes out of scope at the end of its iteration and returns its sequence
  // number, so every case sees sequence 0 on stream 42.
  for (const Case& c : cases) {
    auto p = build_packet_to_node(refs, c.destination, 42, kSensingInterestSubprotocol, kPayload);
    ASSERT_EQ(p.has_value(), c.built) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->to, kit.addr_of(1, 0)) << c.name;
    EXPECT_EQ(p->session, session_with(b)) << c.name;
    EXPECT_EQ(p->sequence(), 0u) << c.name << ": the unsent packet before gave its number back";
    // The packet records the stream's generation, and its reservation holds 0 bytes because built
    // packets are not charged.
    EXPECT_EQ(p->incarnation(), stream(b, 42)->generation());
    EXPECT_EQ(p->reservation.bytes(), 0u);
    // The datagram is already sealed: B's key opens it to a single event on stream 42.
    const auto opened = qel::test::open_captured(p->datagram.span(), link.keys.b);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(opened->header.stream_id, 42u);
    EXPECT_EQ(opened->header.subprotocol, kSensingInterestSubprotocol);
    EXPECT_EQ(opened->events, (std::vector<std::vector<uint8_t>>{kPayload}));
  }
  // Disarming the reservation keeps sequence 0 spent, so the next build on stream 42 gets sequence
  // 1.
  auto kept = build_packet_to_node(refs, b, 42, kSensingInterestSubprotocol, kPayload);
  kept->reservation.disarm();
  EXPECT_EQ(build_packet_to_node(refs, b, 42, kSensingInterestSubprotocol, kPayload)->sequence(), 1u);
  EXPECT_EQ(stream(b, 42)->bytes_sent(), 0u) << "built packets are not charged";
}

// spawn_send_to_node returns an invalid handle when no packet can be built. Otherwise the spawned
// task keeps its sequence number only if the datagram went out.
TEST_F(SendPathsTest, ASpawnedSendConsumesItsNumberOnlyWhenItWentOut) {
  add_relay_sessions();
  const SendRefs refs = SendRefs::of(*a.tables());
  auto spawn_and_join = [&](uint64_t to) {
    // The coroutine joins the spawned send so the stream's accounts are settled when block_on
    // returns. It reports only whether a task was spawned.
    auto run = [&]() -> asio::awaitable<bool> {
      auto h = spawn_send_to_node(a.transport(), refs, to, 0x0C03, kSensingDeliverySubprotocol, kPayload);
      if (!h.valid()) co_return false;
      (void)co_await h.join();
      co_return true;
    };
    return kit.rt().block_on(run());
  };
  EXPECT_TRUE(spawn_and_join(b));
  EXPECT_EQ(b_received(1).at(0).header.subprotocol, kSensingDeliverySubprotocol);
  EXPECT_EQ(stream(b, 0x0C03)->next_sequence(), 1u);
  // A tunnel whose receiving end is gone fails the send.
  { adapter::TunnelReceiver closed = a.transport()->tunnels().open(relay, 1); }
  // A task is still spawned (true), but its send fails, and the relayed peer's stream 0x0C03 is
  // back at sequence 0.
  EXPECT_TRUE(spawn_and_join(kRelayedPeer));
  EXPECT_EQ(stream(kRelayedPeer, 0x0C03)->next_sequence(), 0u) << "the failed send gave its number back";
  EXPECT_FALSE(spawn_and_join(0x1111)) << "nothing to build: no task";
}

TEST_F(SendPathsTest, TheFullQueueEvictsItsOldestEntryWithItsCharge) {
  const SendRefs refs = SendRefs::of(*a.tables());
  auto session = session_with(b);
  // Moves a built packet's reservation into the queue entry so the charge lasts as long as the
  // entry; every build here is to b and must succeed.
  const auto queue_entry = [&](std::optional<PreparedPacket> p) {
    return adapter::SendQueueEntry{p->datagram, p->to, std::move(p->reservation)};
  };
  struct Case {
    const char* name;
    bool touched;  // another number taken on the first entry's stream since
  };
  for (const Case& c : {Case{"untouched", false}, Case{"touched", true}}) {
    adapter::SendQueue queue;  // the node's capacity: 128
    // The session persists across cases, so each case uses its own stream and starts from default
    // credit and sequence 0.
    const uint64_t first_stream = c.touched ? 0x0E00 : 0x0500;
    // The first entry carries a real 188-byte charge through its guard, unlike the 127 uncharged
    // built packets that follow.
    auto charged = wire::charge_stream_credit(session->streams_ptr(), first_stream, 188);
    auto e = session->streams().find_stream(first_stream);
    ASSERT_TRUE(queue.push(adapter::SendQueueEntry{wire::SharedBytes::copy_of(kPayload), kit.addr_of(1, 0),
                                                   std::move(charged.guard)}));
    std::optional<wire::StreamReservation> later;
    // The touched case takes sequence 1 on the same stream after the first entry took sequence 0.
    if (c.touched) later.emplace(wire::charge_stream_credit(session->streams_ptr(), first_stream, 0));
    for (int i = 0; i < 127; ++i) {
      ASSERT_TRUE(queue.push(queue_entry(build_packet_to_node(refs, b, 0x0C03, 0x0C03, kPayload))));
    }
    EXPECT_EQ(e->credit_available(), kDefaultCredit - 188) << c.name;
    // One charged entry plus 127 built ones fill the queue to its capacity of 128 without a drop.
    EXPECT_EQ(queue.overflow_drops(), 0u);
    // The 129th pushes the first out.
    ASSERT_TRUE(queue.push(queue_entry(build_packet_to_node(refs, b, 0x0C03, 0x0C03, kPayload))));
    // Evicting the oldest entry releases its guard. Credit returns to the default and bytes sent
    // to 0. Sequence 0 is given back only if no later number was taken, hence 0 when untouched and
    // 2 when touched.
    EXPECT_EQ(queue.overflow_drops(), 1u) << c.name;
    EXPECT_EQ(queue.len(), 128u);
    EXPECT_EQ(e->credit_available(), kDefaultCredit) << c.name;
    EXPECT_EQ(e->bytes_sent(), 0u) << c.name;
    EXPECT_EQ(e->next_sequence(), c.touched ? 2u : 0u) << c.name;
    // The later reservation is disarmed so its number is not given back when it leaves scope.
    if (later) later->guard.disarm();
  }
}

// resend_datagrams_task sends already-sealed datagrams as they are and adds one to the
// retransmission counter for each that went out.
TEST_F(SendPathsTest, TheResendTaskCountsWhatWentOut) {
  add_relay_sessions();
  const auto counters = a.tables()->sends.counters;
  std::vector<wire::SharedBytes> three;
  for (uint8_t i = 0; i < 3; ++i) three.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(90, i)));
  // B's entry is direct, so the resends go to B's address with no route header, 90 bytes each.
  const auto direct = RouteDescriptor::of(*a.tables()->sessions.table->get(b), a.node_id());
  EXPECT_FALSE(direct.routed);
  kit.rt().block_on(resend_datagrams_task(direct, kit.addr_of(1, 0), a.transport(), three, counters));
  EXPECT_EQ(counters->retransmissions.load(), 3u);
  ASSERT_TRUE(wait_until([&] { return link.proxy->captured_count() == 3; }));
  EXPECT_EQ(captured_sizes(), (std::vector<size_t>{90, 90, 90}));

  // Routed: each behind its route header; into a closed tunnel: nothing counted.
  const auto routed = RouteDescriptor::of(*a.tables()->sessions.table->get(kRelayedPeer), a.node_id());
  EXPECT_TRUE(routed.routed);
  std::optional<adapter::TunnelReceiver> tunnel(a.transport()->tunnels().open(relay, 8));
  kit.rt().block_on(resend_datagrams_task(routed, PeerAddr::relay(relay, 1), a.transport(), three, counters));
  EXPECT_EQ(counters->retransmissions.load(), 6u);
  // Each routed resend is a relay frame around an 18-byte route header and the 90-byte datagram.
  EXPECT_EQ(tunnel->try_recv()->size(), adapter::kRelayFrameHeader + 18 + 90);
  tunnel.reset();
  // With the tunnel closed none of the three goes out, so the counter stays at 6.
  kit.rt().block_on(resend_datagrams_task(routed, PeerAddr::relay(relay, 1), a.transport(), three, counters));
  EXPECT_EQ(counters->retransmissions.load(), 6u);
}

// B records what its capability-announcement handler receives, through the kit's installed session
// on the connected link.
TEST(SendPathsBetweenNodes, AMessageReachesThePeersHandlerWithTheSendersId) {
  MeshKit kit(2);
  kit.connect(0, 1);
  auto log = std::make_shared<DispatchLog>();
  kit.node(1).tables()->receive.handlers->install_inbound(
      InboundBranch::CapabilityAnnouncement, std::make_shared<RecordingBranch>(InboundBranch::CapabilityAnnouncement, log));
  kit.start_all();
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // The handler must see node 0's id as the sender and the payload as a single event.
  ASSERT_TRUE(kit.rt().block_on(kit.node(0).send_subprotocol(kit.id(1), kCapabilityAnnouncementSubprotocol, hello)));
  ASSERT_TRUE(wait_until([&] { return log->size() == 1; }));
  const auto got = log->take();
  EXPECT_EQ(got[0].sender, kit.id(0));
  EXPECT_EQ(got[0].events, (std::vector<std::vector<uint8_t>>{hello}));
}

// The same over a session the two nodes agreed by a real handshake, in both directions.
TEST(SendPathsBetweenNodes, MessagesCrossASessionMadeByARealHandshakeBothWays) {
  MeshKit kit(2);
  auto log_a = std::make_shared<DispatchLog>();
  auto log_b = std::make_shared<DispatchLog>();
  constexpr auto kBranch = InboundBranch::Replication;
  kit.node(0).tables()->receive.handlers->install_inbound(kBranch, std::make_shared<RecordingBranch>(kBranch, log_a));
  kit.node(1).tables()->receive.handlers->install_inbound(kBranch, std::make_shared<RecordingBranch>(kBranch, log_b));
  kit.start_all();
  // Unlike the kit's installed sessions, this session comes from a handshake between the started
  // nodes, made before any message.
  kit.handshake(0, 1);
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'}, pong = {'p', 'o', 'n', 'g'};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kit.rt().block_on(kit.node(0).send_subprotocol(kit.id(1), kReplicationSubprotocol, ping)));
  }
  ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kReplicationSubprotocol, pong)));
  // Three pings to B and one pong to A must all be dispatched; the order across the two directions
  // is not checked.
  ASSERT_TRUE(wait_until([&] { return log_b->size() == 3 && log_a->size() == 1; }));
  for (const auto& got : log_b->take()) {
    EXPECT_EQ(got.sender, kit.id(0));
    EXPECT_EQ(got.events, (std::vector<std::vector<uint8_t>>{ping}));
  }
  const auto back = log_a->take();
  EXPECT_EQ(back[0].sender, kit.id(1));
  EXPECT_EQ(back[0].events, (std::vector<std::vector<uint8_t>>{pong}));
}

}  // namespace
}  // namespace qel::mesh
