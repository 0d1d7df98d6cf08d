// Two in-process endpoints: a handshake framed in handshake datagrams, then sealed packets,
// heartbeats and route-hop frames in both directions.

#include "tests/wire/session_fixture.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/route.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::wire {
// Only the low 32 bits of a sender id fit a route header's from field, as the casts below show;
// the destination keeps all 64.
inline namespace QEL_TEST_LOCAL {

using testing::loopback;
using testing::text;

constexpr uint64_t kAliceId = 0x0000'0001'A11C'E001ULL;
constexpr uint64_t kBobId = 0x0000'0002'0000'B0B0ULL;

// The handshake datagram as the session layer sends it: route header, then header and message.
std::vector<uint8_t> handshake_datagram(uint64_t from, uint64_t to, std::span<const uint8_t> message) {
  // A standalone builder is used here, not a session's pool, because no session exists until the
  // handshake completes.
  auto builder = PooledBuilder::standalone();
  auto packet = build_handshake_packet(builder, message);
  // Route fields in order: hop limit (kHandshakeTtl here), three zeroed fields, the truncated
  // sender, the full destination; the encoded header goes ahead of the packet bytes.
  const RouteHeader route{kHandshakeTtl, 0, 0, 0, static_cast<uint32_t>(from), to};
  const auto rh = route.encode();
  std::vector<uint8_t> out(rh.begin(), rh.end());
  out.insert(out.end(), packet.span().begin(), packet.span().end());
  return out;
}

// The receiving side: strip the route header, parse, take the Noise message.
std::vector<uint8_t> noise_message_of(const std::vector<uint8_t>& datagram) {
  // The route header must parse, and the packet header is then parsed from the bytes after its
  // kRouteHeaderLen bytes. EXPECT is used here because gtest allows ASSERT only in functions
  // returning void.
  EXPECT_TRUE(RouteHeader::parse(datagram));
  auto parsed = PacketHeader::parse(SharedBytes::copy_of(std::span(datagram).subspan(kRouteHeaderLen)), loopback(1));
  EXPECT_TRUE(parsed);
  EXPECT_EQ(parsed->flags(), FLAG_HANDSHAKE);
  return {parsed->payload.span().begin(), parsed->payload.span().end()};
}

TEST(TwoEndpoints, HandshakeThenPacketsHeartbeatsAndFramesBothWays) {
  std::array<uint8_t, 32> psk{};
  psk.fill(0x77);
  const StaticKeypair bob_static = generate_static_keypair();
  const Prologue prologue = handshake_prologue(kAliceId, kBobId);

  auto alice = NoiseHandshake::initiator(psk, bob_static.public_key, prologue);
  auto bob = NoiseHandshake::responder(psk, bob_static, prologue);
  ASSERT_TRUE(alice && bob);
  uint8_t id[8];
  // Alice's id in little-endian byte order is the first handshake message's payload, so Bob can
  // read exactly 8 bytes back out of it.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(kAliceId >> (8 * i));
  auto m1 = alice->write_message(id);
  ASSERT_TRUE(m1);
  const auto d1 = handshake_datagram(kAliceId, kBobId, *m1);
  // 18 + 68 = 86 bytes of framing precede the Noise message, so the datagram grows one for one
  // with the message.
  EXPECT_EQ(d1.size(), 18u + 68u + m1->size());
  auto p1 = bob->read_message(noise_message_of(d1));
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->size(), 8u);
  // Bob's reply carries an empty payload; once Alice reads it, both sides hold matching keys.
  auto m2 = bob->write_message({});
  ASSERT_TRUE(m2);
  ASSERT_TRUE(alice->read_message(noise_message_of(handshake_datagram(kBobId, kAliceId, *m2))));
  // into_session_keys is called on an rvalue, so each handshake object is used up once its keys
  // are taken out.
  auto ak = std::move(*alice).into_session_keys();
  auto bk = std::move(*bob).into_session_keys();
  ASSERT_TRUE(ak && bk);

  PeerSession a(*ak, loopback(2), 8, false, 1);
  // The bool sets the stream table's default mode, as the two checks below show: false for a, true
  // for b.
  PeerSession b(*bk, loopback(1), 8, true, 1);
  // Both ends derive the same session id and nonce prefix from the same handshake.
  EXPECT_EQ(a.session_id(), b.session_id());
  EXPECT_EQ(a.nonce_prefix(), b.nonce_prefix());
  // Each session carries its own stream table, bound to the session id and its default mode.
  EXPECT_EQ(a.streams().session_id(), a.session_id());
  EXPECT_FALSE(a.streams().reliable_by_default());
  EXPECT_TRUE(b.streams().reliable_by_default());

  const std::span<const uint8_t> events[] = {text("hello"), text("bob")};
  auto ab = a.pool().acquire();
  auto packet = PacketBuilder::build(ab, 1, 0, events, 0);
  // testing::received gives the receiver its own copy, apart from the builder's buffer.
  auto plain = accept_data_packet(b, *PacketHeader::parse(testing::received(packet), loopback(1)), 10);
  ASSERT_TRUE(plain);
  // 4 + 5 + 4 + 3 = 16 bytes: 4 bytes ahead of each event, then "hello" (5) and "bob" (3).
  EXPECT_EQ(plain->size(), 4u + 5u + 4u + 3u);

  auto ba = b.pool().acquire();
  auto reply = PacketBuilder::build_subprotocol(ba, kNoStream, 0, events, 0, 0x0A01);
  EXPECT_TRUE(accept_data_packet(a, *PacketHeader::parse(testing::received(reply), loopback(2)), 11));
  // A packet does not open on its own sender's side.
  auto own = PacketBuilder::build(ab, 1, 1, events, 0);
  EXPECT_FALSE(accept_data_packet(a, *PacketHeader::parse(testing::received(own), loopback(2)), 12));

  // Each side's pool builds a heartbeat, and only the other side is asked to accept it.
  EXPECT_TRUE(accept_heartbeat(a, *PacketHeader::parse(testing::received(b.pool().build_heartbeat()), loopback(2)), 13));
  EXPECT_TRUE(accept_heartbeat(b, *PacketHeader::parse(testing::received(a.pool().build_heartbeat()), loopback(1)), 14));

  // The frame buffer is exactly the route-hop overhead plus the 4-byte "hop!" payload; it is
  // reused for the frame in the other direction.
  std::vector<uint8_t> f(kRouteHopOverhead + 4);
  const RouteHeader route{8, 0, 0, 0, static_cast<uint32_t>(kAliceId), kBobId};
  // Each direction uses the sender's route-hop send key and a sequence number it draws; the
  // receiving session verifies the frame with its own keys.
  ASSERT_TRUE(encode_route_hop_frame(a.route_hop_send_key().span(), a.session_id(), a.next_route_hop_sequence(), route,
                                     text("hop!"), f));
  EXPECT_TRUE(verify_route_hop_frame(b, f).accepted());
  ASSERT_TRUE(encode_route_hop_frame(b.route_hop_send_key().span(), b.session_id(), b.next_route_hop_sequence(), route,
                                     text("hop!"), f));
  EXPECT_TRUE(verify_route_hop_frame(a, f).accepted());
  // Alice drew one sequence number for her frame, so the next one she hands out is 1.
  EXPECT_EQ(a.next_route_hop_sequence(), 1u);
}

}  // namespace
}  // namespace qel::wire
