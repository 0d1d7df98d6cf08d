// Every datagram the node receives, handled by its kind: route records, punches, sealed and
// routed packets, route-hop frames; and the seams to the session layer.
#include "src/adapter/qel/mesh/packet/receive_path.hpp"

#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "src/runtime/wait.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/recording_sink.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::make_session_pair;

// Node ids for this node, its one session peer, and a third node met only as a route origin or a
// forwarding destination.
constexpr uint64_t kSelf = 0x5E1F;
constexpr uint64_t kPeer = 0x2001;
constexpr uint64_t kFar = 0x3003;

// One handler call as recorded: `route` is set only for handshakes, and `peer` is zero for them.
struct SeenPacket {
  uint64_t peer = 0;
  wire::PacketHeader header;
  size_t payload = 0;
  std::optional<wire::RouteHeader> route;
  wire::PeerAddr source;
};

// Takes both data packets and handshakes; each append holds `mu`, and data_count reads under it
// too, because the receive loop calls in from the runtime's workers.
struct Recorder final : DataPacketHandler, HandshakeHandler {
  void accept_data_packet(wire::ParsedPacket p, uint64_t peer, const std::shared_ptr<wire::PeerSession>&,
                          const PacketContext&) override {
    std::lock_guard lock(mu);
    data.push_back(SeenPacket{peer, p.header(), p.payload.size(), std::nullopt, p.source});
  }
  void complete_handshake(wire::ParsedPacket p, const wire::RouteHeader& route, const wire::PeerAddr& source,
                          const PacketContext&) override {
    std::lock_guard lock(mu);
    handshakes.push_back(SeenPacket{0, p.header(), p.payload.size(), route, source});
  }
  std::mutex mu;
  std::vector<SeenPacket> data;
  std::vector<SeenPacket> handshakes;
};

struct ReceivePathTest : ::testing::Test {
  // Builds the session tables, address tables over them, the peer's session at v4(2) under keys.a,
  // receive tables with the recorder as both handlers, and a loopback transport; ctx is made from
  // those same tables, and its sink is replaced by a recording one so forwarded datagrams can be
  // inspected.
  explicit ReceivePathTest(size_t workers = 2) : m(workers) {
    const auto sessions = SessionTables::create();
    const auto addresses = address_tables(config, kSelf, m.clock, sessions);
    session = qel::test::install_session(sessions, addresses, m.clock, config, kPeer, SessionRoute::direct(v4(2)),
                                         keys.a);
    const auto receive = ReceiveTables::create();
    receive.handlers->install(ReceiveHandlers{recorder, recorder});
    auto transport = adapter::Transport::bind(m.rt.io_context(), qel::test::loopback_v4()).value();
    ctx = receive_context(config, kSelf, m.clock, sessions, addresses, receive, transport);
    ctx.sink = sink;
  }

  qel::test::ManualRuntime m;
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  qel::test::SessionPair keys = make_session_pair(0xABCD, 4);
  std::shared_ptr<wire::PeerSession> session;  // ours with the peer
  ReceiveContext ctx;

  // Shuts the runtime down while the tables, recorder and sink are still alive, since members are
  // destroyed only after this body runs.
  ~ReceivePathTest() override { m.rt.shutdown(); }

  void handle(const std::vector<uint8_t>& d, const PeerAddr& from) {
    handle_datagram(wire::SharedBytes::copy_of(d), from, ctx);
  }
  // An encoded route record from `origin` with ttl 2 and the given hop count, as the bytes
  // handle() takes.
  static std::vector<uint8_t> record(uint64_t origin, uint8_t hops, uint64_t seq = 0) {
    RouteRecord r;
    r.origin = NodeKey::from_node_id(origin);
    r.sequence = seq;
    r.ttl = 2;
    r.hop_count = hops;
    const auto b = r.encode();
    return {b.begin(), b.end()};
  }
  // A packet header (no seal) of `len` bytes in all for session `sid`.
  static std::vector<uint8_t> packet(uint64_t sid, uint8_t flags = 0, size_t len = 68) {
    wire::PacketHeader h;
    h.flags = flags;
    h.session_id = sid;
    // For payload_len, 68 bytes give 0, 70 give 0, and 100 give 16 (100 - 68 - 16); the datagram
    // past the header keeps its 0x33 fill.
    h.payload_len = static_cast<uint16_t>(len - 68 >= 16 ? len - 68 - 16 : 0);
    std::vector<uint8_t> out(len, 0x33);
    h.encode(std::span<uint8_t, 68>(out.data(), 68));
    return out;
  }
  // Prepends an 18-byte route header addressed to `dest`, so the 68-byte packet() becomes 86
  // bytes.
  static std::vector<uint8_t> routed(uint64_t dest, const std::vector<uint8_t>& inner, uint8_t ttl = 4) {
    std::vector<uint8_t> out(wire::kRouteHeaderLen);
    wire::RouteHeader{ttl, 0, 0, 0, 1, dest}.encode(std::span<uint8_t, 18>(out.data(), 18));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }
  bool routed_to(uint64_t origin) const { return ctx.routes.state->routes().get(NodeKey::from_node_id(origin)).has_value(); }
  size_t data_count() {
    std::lock_guard lock(recorder->mu);
    return recorder->data.size();
  }
};

// ---- route records ----

TEST_F(ReceivePathTest, RouteRecordsFromAKnownPeerUpToFifteenHops) {
  handle(record(kFar, 15), v4(2));  // the direct peer's session address: applied
  EXPECT_TRUE(routed_to(kFar));
  handle(record(kFar + 1, 16), v4(2));
  EXPECT_FALSE(routed_to(kFar + 1));
  handle(record(kSelf, 0), v4(2));
  // The count of 1 is the 15-hop record alone: the 16-hop one was not counted either.
  EXPECT_EQ(ctx.routes.state->counters().received.load(), 1u) << "the own origin is not even counted";
  handle(record(kFar + 2, 0), v4(9));  // not a session address
  EXPECT_FALSE(routed_to(kFar + 2));
  ctx.addresses.blocked->insert(v4(2));
  handle(record(kFar + 3, 0), v4(2));
  EXPECT_FALSE(routed_to(kFar + 3)) << "a blocked source is dropped before its kind is read";
}

TEST_F(ReceivePathTest, SeventyTwoBytesThatAreNoRecord) {
  auto en = packet(0xABCD, 0, 72);  // starts "EN": a sealed packet, matched to its session
  handle(en, v4(2));
  ASSERT_EQ(data_count(), 1u);
  // Four payload bytes: the 72 less the 68-byte header.
  EXPECT_EQ(recorder->data[0].payload, 4u);
  auto state4 = record(kFar, 0);
  // With its first byte changed, the 72 bytes are taken neither as a record nor as a packet, so
  // nothing is counted or delivered.
  state4[0] = 'x';
  state4[63] = 4;
  handle(state4, v4(2));
  EXPECT_EQ(ctx.routes.state->counters().received.load(), 0u);
  std::vector<uint8_t> fourteen(14, 0);
  fourteen[0] = 'E';
  fourteen[1] = 'N';
  handle(fourteen, v4(2));  // a 14-byte datagram that is not "PH" is told by its magic: too short
  EXPECT_EQ(data_count(), 1u);
}

// ---- sealed packets ----

TEST_F(ReceivePathTest, SealedPacketsFindTheirSessionByAddressThenBySessionId) {
  handle(packet(0xABCD), v4(2));
  handle(packet(0xABCD), v4(8));  // the peer's address changed: found by its session id
  handle(packet(0xDEAD), v4(2));  // no such session: dropped
  ASSERT_EQ(data_count(), 2u);
  EXPECT_EQ(recorder->data[0].peer, kPeer);
  EXPECT_EQ(recorder->data[1].peer, kPeer);
  // The packet found by id is passed on with the address it actually came from.
  EXPECT_EQ(recorder->data[1].source, v4(8));
}

// A heartbeat built by the other side of the session, under keys.b, is accepted: it records the
// peer's liveness at the sending address and never reaches the data handler.
TEST_F(ReceivePathTest, AnAcceptedHeartbeatTouchesThePeer) {
  wire::PeerSession theirs(keys.b, v4(1), 1, false, 0, m.clock);
  const wire::SharedBytes hb = theirs.pool().build_heartbeat();
  handle(std::vector<uint8_t>(hb.span().begin(), hb.span().end()), v4(2));
  const auto entry = ctx.liveness.peers->get(kPeer);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->address, v4(2));
  EXPECT_EQ(data_count(), 0u);
  // A forged one (wrong key) is not.
  wire::PeerSession forger(make_session_pair(0xABCD, 5).b, v4(1), 1, false, 0, m.clock);
  const wire::SharedBytes bad = forger.pool().build_heartbeat();
  handle(std::vector<uint8_t>(bad.span().begin(), bad.span().end()), v4(3));
  EXPECT_EQ(ctx.liveness.peers->get(kPeer)->address, v4(2));
}

TEST_F(ReceivePathTest, HandshakePacketsGoToTheInboxOfTheirSource) {
  handle(packet(0, wire::FLAG_HANDSHAKE, 100), v4(5));  // no inbox: dropped
  auto inbox = ctx.receive.inboxes->open(v4(5));
  for (int i = 0; i < 9; ++i) {
    // Each handshake carries its index at byte 68, the first past the header, and that index is
    // read back below as byte 0 of a popped item.
    auto p = packet(0, wire::FLAG_HANDSHAKE, 70);
    p[68] = static_cast<uint8_t>(i);
    handle(p, v4(5));
  }
  EXPECT_EQ(inbox->size(), 8u);
  EXPECT_EQ(inbox->pop()->span()[0], 1) << "the ninth replaced the oldest";
  // Closing through the table marks as closed the inbox the test still holds.
  ctx.receive.inboxes->close(v4(5));
  EXPECT_TRUE(inbox->closed());
  EXPECT_EQ(data_count(), 0u);
}

// ---- routed datagrams ----

TEST_F(ReceivePathTest, RoutedDatagramsForThisNode) {
  // One byte short of 86 (18 + 68) leaves no whole packet after the route header, so nothing is
  // delivered.
  auto short_one = routed(kSelf, packet(0xABCD));
  short_one.pop_back();
  ASSERT_EQ(short_one.size(), 85u);
  handle(short_one, v4(2));
  EXPECT_EQ(data_count(), 0u);
  handle(routed(kSelf, packet(0xABCD)), v4(9));  // 86 bytes: stripped to the 68-byte packet
  ASSERT_EQ(data_count(), 1u);
  EXPECT_EQ(recorder->data[0].payload, 0u);
  EXPECT_EQ(recorder->data[0].peer, kPeer);
  handle(routed(kSelf, packet(0xABCD, wire::FLAG_HEARTBEAT)), v4(2));  // never accepted routed
  handle(routed(kSelf, packet(0xBEEF)), v4(2));                        // no session with that id
  EXPECT_EQ(data_count(), 1u);
  // A routed handshake goes to complete_handshake with its route header, keeping ttl 16 and the
  // source it came from; its payload is 32 bytes, 100 - 68.
  handle(routed(kSelf, packet(0, wire::FLAG_HANDSHAKE, 100), 16), v4(9));
  // The lock stays held to the end of the test while the recorded handshakes are read.
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->handshakes.size(), 1u);
  EXPECT_EQ(recorder->handshakes[0].route->ttl, 16);
  EXPECT_EQ(recorder->handshakes[0].source, v4(9));
  EXPECT_EQ(recorder->handshakes[0].payload, 32u);
}

TEST_F(ReceivePathTest, RoutedDatagramsAreForwardedOnlyForSessionPeers) {
  ctx.addresses.book->note_session_addr(kFar, v4(3));
  const auto d = routed(kFar, packet(1));
  handle(d, v4(9));  // not a session peer's address
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(ctx.receive.counters->routed_from_non_peers.load(), 1u);

  // Handing the path its own copy lets the sent datagram be compared by address with `where`.
  wire::SharedBytes alone = wire::SharedBytes::copy_of(d);
  const uint8_t* where = alone.data();
  handle_datagram(std::move(alone), v4(2), ctx);
  const auto sent = sink->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, v4(3));
  EXPECT_EQ(sent[0].data, where) << "rewritten in place";
  EXPECT_EQ(sent[0].bytes[2], 3);

  // In route-hop mode only "HR" frames are forwarded.
  auto settings = std::make_shared<RouteHopSettings>();
  // Installing settings with a default grant puts ctx in route-hop mode for the rest of the test.
  settings->grant = TransitGrant{};
  ctx.routes.route_hop->install(settings);
  handle(d, v4(2));
  EXPECT_TRUE(sink->take().empty());
}

// ---- punches ----

TEST_F(ReceivePathTest, APunchReachesOnlyTheWaiterThatExpectsItsNode) {
  // The waiter is keyed by address v4(6) and expects node 0x77; only a punch matching both removes
  // it and completes the channel.
  auto [tx, rx] = runtime::oneshot::channel<PunchReply>();
  ctx.receive.punch_waiters->wait_for(v4(6), 0x77, std::move(tx));
  // Byte 2 carries the node id checked against the waiter, 0x78 here and so one off; byte 10
  // carries the 9 that comes back in the reply.
  std::vector<uint8_t> ph = {'P', 'H', 0x78, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
  handle(ph, v4(6));
  EXPECT_EQ(ctx.receive.punch_waiters->size(), 1u) << "another node id leaves the waiter";
  ph[2] = 0x77;
  handle(ph, v4(7));  // another address
  EXPECT_EQ(ctx.receive.punch_waiters->size(), 1u);
  handle(ph, v4(6));
  EXPECT_EQ(ctx.receive.punch_waiters->size(), 0u);
  // The reply was sent during handle(), so a non-blocking receive finds it.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (PunchReply{0x77, 9}));
}

// ---- the receive loop ----

struct ReceiveLoopTest : ReceivePathTest {
  // One worker, so the loop and any other task share a single thread and take turns only when one
  // of them yields.
  ReceiveLoopTest() : ReceivePathTest(1) {}
};

// Runs while the loop has not handled `total` datagrams, noting each new count it finds.
asio::awaitable<void> note_progress(ReceiveLoopTest* test, size_t total, std::vector<size_t>* seen) {
  // Appends the count only when it has changed, yields between checks so the loop can run, and
  // returns once all `total` datagrams are handled.
  for (size_t n = test->data_count(); n < total; n = test->data_count()) {
    if (seen->empty() || seen->back() != n) seen->push_back(n);
    co_await runtime::yield_now();
  }
}

TEST_F(ReceiveLoopTest, ASocketThatStaysFullLetsTheOtherTasksOfItsWorkerRun) {
  constexpr size_t kQueued = 100;
  qel::test::UdpTestSocket peer;
  // All hundred are queued in the socket before the loop starts, so the loop could read them back
  // to back without waiting.
  for (size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(peer.send_to(packet(0xABCD), ctx.transport->local_addr()));
  runtime::ShutdownSignal shutdown;
  std::vector<size_t> seen;
  // The other task first: it keeps itself queued from then on, so it is there whenever the loop
  // gives the worker up.
  auto other = m.rt.spawn(note_progress(this, kQueued, &seen));
  // The loop gets a shared read-only copy of ctx, built over the same tables the recorder is wired
  // into.
  auto loop = m.rt.spawn(udp_receive_loop(std::make_shared<const ReceiveContext>(ctx), shutdown));
  ASSERT_TRUE(m.rt.block_on(other.join()));
  shutdown.trigger();
  ASSERT_TRUE(m.rt.block_on(loop.join()));
  EXPECT_EQ(data_count(), kQueued);
  // On one worker the other task can only run between two reads if the loop gives the worker up.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](size_t n) { return n > 0 && n < kQueued; }))
      << "the loop read the whole socket before anything else ran: " << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace qel::mesh
