// Datagrams that waited in the node's socket past their limit, as a node whose process was stopped
// finds them: which ones count as stale (handshakes and heartbeats only), and a node that does not
// answer a first message its initiator has given up on.
#include "src/adapter/qel/mesh/packet/stale_datagram.hpp"

#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/packet_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::MeshKit;
using qel::test::UdpTestSocket;

// A first message in the name of `id` to the node `responder` with Noise key `key`.
std::vector<uint8_t> first_message(uint64_t id, uint64_t responder, const std::array<uint8_t, 32>& psk,
                                   const std::array<uint8_t, 32>& key) {
  auto init = wire::NoiseHandshake::initiator(psk, key, wire::handshake_prologue(id, responder));
  if (!init) bug("initiator: {}", init.error().text());
  auto message = init->write_message(handshake_payload(id));
  if (!message) bug("first message: {}", message.error().text());
  const wire::SharedBytes d = handshake_datagram(id, responder, *message);
  return std::vector<uint8_t>(d.span().begin(), d.span().end());
}

TEST(StaleDatagram, AHandshakeIsStalePastTheHandshakeTimeOutAHeartbeatPastTheDeadMarkNothingElseEver) {
  const std::array<uint8_t, 32> psk{};
  const std::array<uint8_t, 32> key = wire::generate_static_keypair().public_key;
  const std::vector<uint8_t> routed_handshake = first_message(0x11, 0x22, psk, key);
  const std::vector<uint8_t> straight_handshake(routed_handshake.begin() + wire::kRouteHeaderLen,
                                                routed_handshake.end());
  auto pair = test::make_session_pair(0x77);
  wire::PeerSession session(pair.a, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9)), 4, false, 0);
  const wire::SharedBytes hb = session.pool().build_heartbeat();
  const std::vector<uint8_t> heartbeat(hb.span().begin(), hb.span().end());
  // A data packet (a migration message on its stream) and a stream control packet of the session.
  const std::vector<uint8_t> message(17, 4);
  auto builder = session.pool().acquire();
  const std::span<const uint8_t> event(message);
  const wire::SharedBytes d = wire::PacketBuilder::build(builder, 0x0500'0000'0000'0500ull, 3, wire::EventList(&event, 1),
                                                         wire::FLAG_RELIABLE);
  const std::vector<uint8_t> data(d.span().begin(), d.span().end());
  const wire::SharedBytes c =
      wire::PacketBuilder::build_subprotocol(builder, UINT64_MAX, 0, wire::EventList(&event, 1), 0, 0x0B02);
  const std::vector<uint8_t> control(c.span().begin(), c.span().end());
  const std::vector<uint8_t> record(72, 0);

  ASSERT_TRUE(is_handshake_datagram(routed_handshake));
  ASSERT_TRUE(is_handshake_datagram(straight_handshake));
  ASSERT_FALSE(is_handshake_datagram(heartbeat));
  ASSERT_FALSE(is_handshake_datagram(record));
  ASSERT_TRUE(is_heartbeat_datagram(heartbeat));
  ASSERT_FALSE(is_heartbeat_datagram(data));
  ASSERT_FALSE(is_heartbeat_datagram(control));
  ASSERT_FALSE(is_heartbeat_datagram(straight_handshake));
  ASSERT_FALSE(is_heartbeat_datagram(record));

  const StaleLimits limits{.handshake = 5s, .heartbeat = 90s};
  constexpr uint64_t kAt = 1'700'000'000'000'000'000ull;  // when the kernel took the datagram in
  struct Case {
    const char* what;
    const std::vector<uint8_t>& datagram;
    uint64_t arrived;
    Nanos waited;
    bool stale;
  };
  const Case cases[] = {
      {"a first message read at once", routed_handshake, kAt, 1ms, false},
      {"one at the time-out", routed_handshake, kAt, 5s, false},
      {"one past it", routed_handshake, kAt, 5s + 1ns, true},
      {"a straight handshake past it", straight_handshake, kAt, 6s, true},
      {"a heartbeat past the time-out", heartbeat, kAt, 60s, false},
      {"a heartbeat at the dead mark", heartbeat, kAt, 90s, false},
      {"a heartbeat past the dead mark", heartbeat, kAt, 90s + 1ns, true},
      {"a handshake past the dead mark", routed_handshake, kAt, 91s, true},
      {"a data packet past the dead mark", data, kAt, 3600s, false},
      {"a stream control packet past the dead mark", control, kAt, 3600s, false},
      {"a route record past the dead mark", record, kAt, 3600s, false},
      {"a heartbeat with no receive time", heartbeat, 0, 3600s, false},
      {"a handshake with no receive time", routed_handshake, 0, 3600s, false},
      {"a receive time ahead of the clock", routed_handshake, kAt, -1s, false},
  };
  for (const Case& c : cases) {
    const uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(kAt) + c.waited.count());
    EXPECT_EQ(waited_too_long(c.datagram, c.arrived, now, limits), c.stale) << c.what;
  }
  EXPECT_FALSE(waited_too_long(routed_handshake, kAt, kAt + 3600'000'000'000ull, StaleLimits{}))
      << "no limit: never stale";
}

// A node that did not read its socket for a while (its process stopped) finds a first message
// there that waited longer than the handshake time-out: its initiator has given up, and the node
// drops it unanswered, installing nothing. A first message that came since is answered.
TEST(StaleDatagram, AFirstMessageThatWaitedInTheSocketPastTheHandshakeTimeOutIsNotAnswered) {
  MeshKit kit(1, {.configure = [](size_t, MeshNodeConfig& c) { c.handshake_timeout = wire::Duration::from_millis(300); }});
  MeshNode& node = kit.node(0);  // not started yet: nothing reads its socket
  constexpr uint64_t kStale = 0x0A0A'0000'0000'0001ull;
  constexpr uint64_t kFresh = 0x0A0A'0000'0000'0002ull;
  UdpTestSocket stale, fresh;
  ASSERT_TRUE(stale.send_to(first_message(kStale, node.node_id(), kit.psk(), node.noise_static().public_key),
                            node.local_addr()));
  std::this_thread::sleep_for(1s);  // in real time: the kernel's receive time is what counts
  kit.start(0);
  ASSERT_TRUE(fresh.send_to(first_message(kFresh, node.node_id(), kit.psk(), node.noise_static().public_key),
                            node.local_addr()));
  ASSERT_TRUE(fresh.recv_from()) << "a first message that came since is answered";
  EXPECT_TRUE(stale.quiet_for(200ms)) << "the one its initiator gave up on is not";
  EXPECT_FALSE(node.tables()->sessions.table->get(kStale));
  EXPECT_TRUE(node.tables()->sessions.table->get(kFresh));
  EXPECT_EQ(node.tables()->receive.counters->stale.load(), 1u);
}

// A node whose socket was not read for longer than its dead mark (its process stopped) finds there
// a heartbeat and a data packet of a session it holds: the heartbeat is dropped unread (the peer's
// liveness entry counts nothing), the data packet is read and delivered, as it would have been.
TEST(StaleDatagram, OfWhatWaitedPastTheDeadMarkOnlyTheHeartbeatIsDropped) {
  MeshKit kit(1, {.configure = [](size_t, MeshNodeConfig& c) { c.liveness_interval = wire::Duration::from_millis(100); }});
  MeshNode& node = kit.node(0);  // not started yet: nothing reads its socket
  constexpr uint64_t kPeer = 0x0A0A'0000'0000'0003ull;
  UdpTestSocket peer;
  const auto pair = test::make_session_pair(0x51);
  MeshKit::install_session(node, kPeer, wire::PeerAddr::direct(peer.addr()), pair.b);
  wire::PeerSession theirs(pair.a, wire::PeerAddr::direct(node.local_addr()), 4, false, 0);
  const wire::SharedBytes heartbeat = theirs.pool().build_heartbeat();
  const std::vector<uint8_t> body(100, 9);
  const std::span<const uint8_t> event(body);
  auto builder = theirs.pool().acquire();
  const wire::SharedBytes data = wire::PacketBuilder::build(builder, 5, 0, wire::EventList(&event, 1), 0);
  ASSERT_TRUE(peer.send_to(heartbeat.span(), node.local_addr()));
  ASSERT_TRUE(peer.send_to(data.span(), node.local_addr()));
  const auto heard = [&]() -> uint64_t {
    const auto entry = node.tables()->liveness.peers->get(kPeer);
    return entry ? entry->heartbeats : 0;
  };
  const uint64_t heard_before = heard();
  std::this_thread::sleep_for(1s);  // past the dead mark (0.3 s), in real time
  kit.start(0);
  ASSERT_TRUE(kit.completions(0).wait_packets_done(kPeer, 5)) << "the data packet is read and delivered";
  EXPECT_EQ(heard(), heard_before) << "the heartbeat is not";
  EXPECT_EQ(node.tables()->receive.counters->stale.load(), 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
