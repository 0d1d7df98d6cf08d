// The loopback link of the multi-node kit, and reading captured packets with a session's keys.
#include "tests/support/link_proxy.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qel::test {
// 25: Copies the characters of `s` as bytes with no terminator, so `bytes("to b")` is four bytes.
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::string s) { return {s.begin(), s.end()}; }

// Members are built in declaration order, so `m` and both sockets exist before `LinkProxy::open`
// reads their addresses and takes `m.rt`.
struct LinkProxyTest : ::testing::Test {
  ManualRuntime m;
  UdpTestSocket a, b;
  std::shared_ptr<LinkProxy> link = LinkProxy::open(m.rt, a.addr(), b.addr());
  // The proxy was opened on `m.rt`, so it is closed and released before that runtime is shut down.
  ~LinkProxyTest() override {
    link->close();
    link.reset();
    m.rt.shutdown();
  }
};

// Socket a sends to the proxy's a-facing address, and b sees the datagram arrive from the b-facing
// one; the reverse holds too. The capture keeps both datagrams in crossing order, each with its
// direction.
TEST_F(LinkProxyTest, EachSideSeesTheOtherAtTheProxy) {
  ASSERT_TRUE(a.send_to(bytes("to b"), link->facing_a()));
  auto at_b = b.recv_from();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->bytes, bytes("to b"));
  EXPECT_EQ(at_b->from, link->facing_b());
  ASSERT_TRUE(b.send_to(bytes("to a"), link->facing_b()));
  auto at_a = a.recv_from();
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->from, link->facing_a());
  const auto captured = link->captured();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].direction, LinkDirection::AtoB);
  EXPECT_EQ(captured[1].direction, LinkDirection::BtoA);
}

// Five sends trace as follows: "x" is dropped, "d" arrives twice, "h1" and "h2" are held, and "p"
// passes. So b reads d, d, p, and releasing the two held datagrams reversed delivers h2 before h1.
TEST_F(LinkProxyTest, TheHookDropsDuplicatesDelaysAndReorders) {
  std::atomic<int> n{0};
  link->set_hook([&](LinkDirection, std::span<const uint8_t> d) {
    const char first = static_cast<char>(d[0]);
    n.fetch_add(1);
    if (first == 'x') return LinkVerdict::drop();
    if (first == 'd') return LinkVerdict::duplicate();
    if (first == 'w') return LinkVerdict::delay_by(2s);
    if (first == 'h') return LinkVerdict::hold();
    return LinkVerdict::pass();
  });
  for (const char* s : {"x", "d", "h1", "h2", "p"}) ASSERT_TRUE(a.send_to(bytes(s), link->facing_a()));
  EXPECT_EQ(b.recv(), bytes("d"));
  EXPECT_EQ(b.recv(), bytes("d"));
  EXPECT_EQ(b.recv(), bytes("p"));
  EXPECT_EQ(link->release_held(/*reversed=*/true), 2u);
  EXPECT_EQ(b.recv(), bytes("h2"));
  EXPECT_EQ(b.recv(), bytes("h1"));

  // The hook has now run six times (five earlier sends plus "w"). Once the delay timer is armed on
  // the manual clock, 1999 ms is not enough and the last 1 ms makes the 2 s delay due.
  ASSERT_TRUE(a.send_to(bytes("w"), link->facing_a()));
  ASSERT_TRUE(wait_until([&] { return n.load() == 6; }));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(1999ms);
  EXPECT_TRUE(b.quiet_for(30ms));
  m.clock.advance(1ms);
  EXPECT_EQ(b.recv(), bytes("w"));
  // Six A-to-B forwards: d twice, p, h2, h1 and w; the dropped "x" is not counted.
  EXPECT_EQ(link->forwarded(LinkDirection::AtoB), 6u);
}

// The packet is sealed with side a's session and opened with side b's keys, and only the receiving
// side's keys open it.
TEST(OpenCaptured, ReadsAPacketWithTheReceivingSidesKeys) {
  const SessionPair pair = make_session_pair(0x1234, 9);
  ManualClock clock;
  const auto to = wire::PeerAddr::direct(loopback_v4(9));
  wire::PeerSession sender(pair.a, to, 1, false, 0, clock);
  const std::vector<uint8_t> e1 = {1, 2, 3}, e2 = {4};
  const std::span<const uint8_t> events[] = {e1, e2};
  auto builder = sender.pool().acquire();
  const wire::SharedBytes sealed = wire::PacketBuilder::build_subprotocol(builder, 7, 3, events, 0, 0x0C01);

  const auto opened = open_captured(sealed, pair.b);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.subprotocol, 0x0C01);
  EXPECT_EQ(opened->header.session_id, 0x1234u);
  EXPECT_EQ(opened->events, (std::vector<std::vector<uint8_t>>{e1, e2}));
  EXPECT_FALSE(opened->route);
  EXPECT_FALSE(open_captured(sealed, pair.a)) << "the sender's own receive key does not open it";

  // Routed: the route header is read and the packet behind it opened.
  std::vector<uint8_t> routed(wire::kRouteHeaderLen);
  // The fixed-extent span is given 18 bytes over the kRouteHeaderLen buffer; the opened packet
  // reports destination 2 from this header.
  wire::RouteHeader{8, 0, 0, 0, 1, 2}.encode(std::span<uint8_t, wire::kRouteHeaderLen>(routed.data(), 18));
  // The sealed packet follows the route header byte for byte, so reading it means skipping exactly
  // kRouteHeaderLen bytes first.
  routed.insert(routed.end(), sealed.span().begin(), sealed.span().end());
  const auto via = open_captured(routed, pair.b);
  ASSERT_TRUE(via && via->route);
  EXPECT_EQ(via->route->destination, 2u);
  EXPECT_EQ(via->events.size(), 2u);
}

// The data-packet seam sees what crosses a kit link, and the capture reads the same packet.
struct RecordingDataHandler final : mesh::DataPacketHandler {
  // The node's matched session decides acceptance, and the peer and count are recorded only for
  // accepted packets; they are atomics because the test thread polls them while the node delivers.
  void accept_data_packet(wire::ParsedPacket packet, uint64_t peer, const std::shared_ptr<wire::PeerSession>& session,
                          const mesh::PacketContext&) override {
    if (wire::accept_data_packet(*session, std::move(packet), 0)) {
      from.store(peer);
      accepted.fetch_add(1);
    }
  }
  std::atomic<uint64_t> from{0};
  std::atomic<int> accepted{0};
};

// Node 0 sends one data packet over the kit link. Node 1's handler must accept it as coming from
// node 0, and the single captured datagram must open with the keys of its receiving side.
TEST(MeshKit, SessionsCarrySealedPacketsThatTheCaptureOpens) {
  MeshKit kit(2);
  auto& link = kit.connect(0, 1);
  auto handler = std::make_shared<RecordingDataHandler>();
  // Only a data handler is installed (the first slot is null), and this happens before start.
  kit.node(1).tables()->receive.handlers->install(mesh::ReceiveHandlers{nullptr, handler});
  kit.start_all();

  // The session that `connect` installed at node 0 for node 1.
  const auto session = kit.node(0).tables()->sessions.table->get(kit.id(1))->session;
  const std::vector<uint8_t> event = {0xAB, 0xCD};
  const std::span<const uint8_t> events[] = {event};
  auto builder = session->pool().acquire();
  const wire::SharedBytes packet = wire::PacketBuilder::build(builder, 1, 0, events, 0);
  // addr_of(1, 0) is the proxy socket facing node 0, so the packet crosses the link and is
  // captured.
  ASSERT_TRUE(kit.node(0).transport()->send_now(packet, kit.addr_of(1, 0)));

  ASSERT_TRUE(wait_until([&] { return handler->accepted.load() == 1; }));
  EXPECT_EQ(handler->from.load(), kit.id(0));
  const auto captured = link.proxy->captured();
  ASSERT_EQ(captured.size(), 1u);
  const auto opened = open_captured(captured[0].bytes, link.receiver_keys(captured[0].direction));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->events, std::vector<std::vector<uint8_t>>{event});
}

}  // namespace
}  // namespace qel::test
