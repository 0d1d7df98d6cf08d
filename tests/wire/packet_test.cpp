// Sealed packets, heartbeats and handshake datagrams: exact bytes, sizes, parsing and the receive
// checks.

#include "tests/support/test_bytes.hpp"
#include "tests/wire/session_fixture.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/route.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::hex;
using testing::loopback;
using testing::received;
using testing::SessionPair;
using testing::text;
using testing::unhex;

// Computed independently of this code base (Python: struct, cryptography's ChaCha20Poly1305).
constexpr const char* kDataVector =
    "454e01010000000000000000888888880000000000000000efcdab896745230107000000000000000900000000000000"
    "000000000000000000000000000000000a000200dead5a8c6e60bf3ff9a6c291e0eaf44f998aafc4117fb05128ac";
constexpr const char* kSubprotocolVector =
    "454e010000000000000a0000888888880100000000000000efcdab8967452301ffffffffffffffff0100000000000000"
    "000000000000000000000000000000000700010050c2738253e1c54bccc30b247f3b48a9ee8f7797748395";
constexpr const char* kHeartbeatVector =
    "454e01200000000000000000888888880200000000000000efcdab8967452301000000000000000000000000000000000000"
    "000000000000000000000000000000000000965c970c5a6ee9b06bb774723b698a55";
constexpr const char* kFragmentVector =
    "454e01000000000300000000888888880300000000000000efcdab896745230107000000000000000a00000000000000"
    "0000000000000000000000003412002008000100a1a1837a274be9ff08a2330cb82c0f420cbcaf274eded7f7";

// Wraps each string's bytes as one event span for the builders.
std::vector<std::span<const uint8_t>> evs(std::initializer_list<std::string_view> list) {
  std::vector<std::span<const uint8_t>> out;
  for (auto s : list) out.push_back(text(s));
  return out;
}

TEST(SealedPacket, BuildsMatchFixedVectorsByteForByte) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  const auto e1 = evs({"hi", ""});
  // Arguments are stream 7, sequence 9, the two events "hi" and "" and the reliable flag. The
  // sealed bytes must match the vector exactly.
  EXPECT_EQ(hex(PacketBuilder::build(b, 7, 9, e1, FLAG_RELIABLE).span()), kDataVector);
  const auto e2 = evs({"abc"});
  EXPECT_EQ(hex(PacketBuilder::build_subprotocol(b, kNoStream, 1, e2, 0, 0x0A00).span()), kSubprotocolVector);
  // Every build and heartbeat draws the pool's next counter, so the four vectors are sealed with
  // consecutive counters in this order.
  b.release();
  EXPECT_EQ(hex(s.a.pool().build_heartbeat().span()), kHeartbeatVector);
  auto c = s.a.pool().acquire();
  // Fragment values set on a builder apply to its next build only, as a later test checks.
  c.set_fragment(0x1234, 0x2000, 3);
  const auto e3 = evs({"frag"});
  EXPECT_EQ(hex(PacketBuilder::build(c, 7, 10, e3, 0).span()), kFragmentVector);
}

TEST(SealedPacket, SizesFollowTheFormat) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  EXPECT_EQ(s.a.pool().build_heartbeat().size(), 84u);
  // An empty packet is the 68-byte header plus the 16-byte tag.
  EXPECT_EQ(PacketBuilder::build(b, 1, 0, {}, 0).size(), 68u + 16u);
  const auto e = evs({"a", "bcd", "", "0123456789"});
  // Each event adds a 4-byte length prefix and its bytes: 5 + 7 + 4 + 14 = 30 payload bytes, so
  // 114 in all.
  EXPECT_EQ(PacketBuilder::build(b, 1, 0, e, 0).size(), 68u + (4 + 1) + (4 + 3) + 4 + (4 + 10) + 16u);
  // The largest payload: 8108 bytes in one event, 8192 on the wire.
  std::vector<uint8_t> big(8104, 0xAB);
  // 8104 bytes plus the 4-byte prefix is the 8108-byte payload limit, and 68 + 8108 + 16 = 8192.
  std::span<const uint8_t> one[] = {big};
  EXPECT_EQ(PacketBuilder::build(b, 1, 0, one, 0).size(), 8192u);
  // 2027 empty events fill 8108 bytes too.
  std::vector<std::span<const uint8_t>> many(2027);
  auto packet = PacketBuilder::build(b, 1, 0, many, 0);
  EXPECT_EQ(packet.size(), 8192u);
  // The count field must hold 2027, the most the parser accepts, as the parse cases below show.
  EXPECT_EQ(PacketHeader::decode(packet.span().first<kHeaderLen>()).event_count, 2027);
}

TEST(SealedPacket, HandshakeDatagramFramesTheMessage) {
  // A standalone builder has no session, so it can frame handshake messages but dies if asked to
  // seal.
  auto builder = PooledBuilder::standalone();
  const std::vector<uint8_t> message = {1, 2, 3};
  auto packet = build_handshake_packet(builder, message);
  // The 18 encoded route bytes go in front of the packet, as a datagram carries them.
  RouteHeader route{kHandshakeTtl, 0, 0, 0, 0xDEADBEEF, 0x1122334455667788ULL};
  const auto route_bytes = route.encode();
  std::vector<uint8_t> datagram(route_bytes.begin(), route_bytes.end());
  datagram.insert(datagram.end(), packet.data(), packet.data() + packet.size());
  EXPECT_EQ(datagram.size(), 18u + 68u + 3u);
  // Most of the handshake header is zero, and the three message bytes follow it directly with no
  // tag.
  EXPECT_EQ(hex(datagram),
            "525410000000efbeadde8877665544332211"
            "454e0110" + std::string(120, '0') + "03000000" + "010203");
  const auto h = PacketHeader::decode(packet.span().first<kHeaderLen>());
  EXPECT_EQ(h.flags, FLAG_HANDSHAKE);
  EXPECT_EQ(h.payload_len, 3);
  EXPECT_EQ(h.event_count, 0);
  // A 56-byte first message, as the handshake sends it.
  EXPECT_EQ(build_handshake_packet(builder, std::vector<uint8_t>(56)).size(), 68u + 56u);
}

TEST(SealedPacket, CountersAreConsecutiveFromZeroAcrossBuildersAndHeartbeats) {
  SessionPair s;
  auto b1 = s.a.pool().acquire();
  auto b2 = s.a.pool().acquire();
  std::vector<uint64_t> counters;
  auto counter_of = [](const SharedBytes& p) { return PacketHeader::decode(p.span().first<kHeaderLen>()).counter; };
  counters.push_back(counter_of(PacketBuilder::build(b1, 1, 0, {}, 0)));
  counters.push_back(counter_of(PacketBuilder::build(b2, 1, 1, {}, 0)));
  counters.push_back(counter_of(s.a.pool().build_heartbeat()));
  counters.push_back(counter_of(PacketBuilder::build(b1, 1, 2, {}, 0)));
  // Two builders and the heartbeat path share the pool counter, so interleaved calls still number
  // 0, 1, 2, 3 in call order.
  EXPECT_EQ(counters, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(SealedPacket, FragmentValuesApplyToOneBuildOnly) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  // Fragment id 7, offset 8104 and flags 1 reach the next header only; the second build carries
  // zeros again.
  b.set_fragment(7, 8104, 1);
  const auto e = evs({"x"});
  auto first = PacketHeader::decode(PacketBuilder::build(b, 1, 0, e, 0).span().first<kHeaderLen>());
  auto second = PacketHeader::decode(PacketBuilder::build(b, 1, 1, e, 0).span().first<kHeaderLen>());
  EXPECT_EQ(first.fragment_id, 7);
  EXPECT_EQ(first.fragment_offset, 8104);
  EXPECT_EQ(first.fragment_flags, 1);
  EXPECT_EQ(second.fragment_id, 0);
  EXPECT_EQ(second.fragment_offset, 0);
  EXPECT_EQ(second.fragment_flags, 0);
}

TEST(SealedPacket, BuiltDatagramsStayIntactWhileTheBuilderMovesOn) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  const auto e1 = evs({"first"});
  const auto e2 = evs({"second"});
  // p1 must keep its bytes while the same builder seals 200 more packets, so a build never
  // rewrites a buffer a caller still holds.
  auto p1 = PacketBuilder::build(b, 1, 0, e1, 0);
  const std::string before = hex(p1.span());
  std::vector<SharedBytes> later;
  for (int i = 0; i < 200; ++i) later.push_back(PacketBuilder::build(b, 1, 1 + i, e2, 0));
  EXPECT_EQ(hex(p1.span()), before);
  // The opened payload is the 4-byte prefix 5 followed by the bytes of "first".
  auto opened = accept_data_packet(s.b, *PacketHeader::parse(received(p1), loopback(1)), 5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->span()), "05000000" + hex(text("first")));
}

TEST(SealedPacket, AnEncodedPayloadSealsLikeItsEvents) {
  // The same events on two sessions with the same keys: one sealed from the events, one from the
  // payload they encode to. Same counter, so the very same bytes.
  SessionPair s1;
  SessionPair s2;
  auto b1 = s1.a.pool().acquire();
  auto b2 = s2.a.pool().acquire();
  const auto e = evs({"hi", "", "third"});
  // encoded_events_len gives (4+2) + 4 + (4+5) = 19 bytes, and encode_events writes the
  // length-prefixed events into that buffer.
  std::vector<uint8_t> payload(encoded_events_len(e));
  encode_events(e, payload);
  EXPECT_EQ(hex(payload), "02000000" + hex(text("hi")) + "00000000" + "05000000" + hex(text("third")));
  const std::vector<uint8_t> before = payload;
  // build_encoded takes the event count, 3, alongside the payload. With the same keys and the same
  // counter, it must produce the same bytes as build from the events.
  EXPECT_EQ(hex(PacketBuilder::build_encoded(b2, 7, 9, payload, 3, FLAG_RELIABLE).span()),
            hex(PacketBuilder::build(b1, 7, 9, e, FLAG_RELIABLE).span()));
  EXPECT_EQ(hex(PacketBuilder::build_encoded(b2, kNoStream, 1, payload, 3, 0, 0x0B00).span()),
            hex(PacketBuilder::build_subprotocol(b1, kNoStream, 1, e, 0, 0x0B00).span()));
  EXPECT_EQ(payload, before);  // sealed into the datagram, not in place
}

TEST(SealedPacket, ARebuiltPacketTakesANewCounterAndOpensToTheSamePayload) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  const auto e = evs({"resend me"});
  // The events are encoded once into shared bytes, which the sent-packet record then keeps for
  // resending.
  SharedBytes payload = SharedBytes::allocate(encoded_events_len(e));
  encode_events(e, payload.mutable_span());
  // The record holds sequence 41, stream 7, the payload, one event and the flags; each rebuild
  // seals it again under the pool's next counter.
  const SentPacket sent{41, 7, payload, 1, FLAG_RELIABLE | FLAG_RELIABLE_START};
  const SharedBytes first = PacketBuilder::rebuild(b, sent);
  const SharedBytes again = PacketBuilder::rebuild(b, sent);
  const PacketHeader h1 = PacketHeader::decode(first.span().first<kHeaderLen>());
  const PacketHeader h2 = PacketHeader::decode(again.span().first<kHeaderLen>());
  EXPECT_EQ(h2.counter, h1.counter + 1);
  for (const PacketHeader& h : {h1, h2}) {
    EXPECT_EQ(h.stream_id, 7u);
    EXPECT_EQ(h.sequence, 41u);
    EXPECT_EQ(h.flags, FLAG_RELIABLE | FLAG_RELIABLE_START);
    EXPECT_EQ(h.event_count, 1u);
  }
  // Both pass the receiver's replay window: the resend is not a replay of the first.
  for (const SharedBytes* p : {&first, &again}) {
    // The same receiver opens both because their counters differ; 09000000 is the 4-byte prefix
    // holding the length of "resend me".
    auto opened = accept_data_packet(s.b, *PacketHeader::parse(received(*p), loopback(1)), 5);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(opened->span()), "09000000" + hex(text("resend me")));
  }
}

// --- Parsing -----------------------------------------------------------------------------------

std::vector<uint8_t> header_with(uint16_t payload_len, uint16_t event_count) {
  // Only payload length and event count are set, and the parse cases vary just these two fields.
  PacketHeader h;
  h.payload_len = payload_len;
  h.event_count = event_count;
  auto bytes = h.encode();
  return {bytes.begin(), bytes.end()};
}

TEST(PacketParse, RefusesWhatIsNotAHeaderAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool accepted;
  };
  // Copies the datagram and overwrites one byte, so each case starts from the same good header.
  auto with_byte = [](std::vector<uint8_t> d, std::size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  const auto good = header_with(0, 0);
  // Each case sits just inside or just outside one limit: at least 68 bytes, payload length up to
  // 8108, and event count up to 2027.
  const Case cases[] = {
      {"67 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"exactly 68 bytes", good, true},
      {"wrong magic", with_byte(good, 0, 'X'), false},
      {"wrong version", with_byte(good, 2, 2), false},
      {"payload_len 8108", header_with(8108, 0), true},
      {"payload_len 8109", header_with(8109, 0), false},
      {"event_count 2027", header_with(0, 2027), true},
      {"event_count 2028", header_with(0, 2028), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PacketHeader::parse(SharedBytes::copy_of(c.datagram), loopback(9));
    EXPECT_EQ(parsed.has_value(), c.accepted);
  }
  // A bare header parses with an empty payload and keeps the source address it was given.
  auto exact = PacketHeader::parse(SharedBytes::copy_of(good), loopback(9));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->payload.empty());
  EXPECT_EQ(exact->source, loopback(9));
}

TEST(PacketParse, PayloadSharesTheDatagramBuffer) {
  auto datagram = SharedBytes::copy_of(header_with(3, 1));
  std::vector<uint8_t> bytes(datagram.span().begin(), datagram.span().end());
  bytes.insert(bytes.end(), {9, 9, 9});
  auto shared = SharedBytes::copy_of(bytes);
  // Records where the payload starts before the buffer is moved into parse.
  const uint8_t* payload_at = shared.data() + kHeaderLen;
  auto parsed = PacketHeader::parse(std::move(shared), loopback(1));
  ASSERT_TRUE(parsed);
  // The payload must point into the datagram's own buffer, not a copy, and be that buffer's sole
  // holder once shared has been moved in.
  EXPECT_EQ(parsed->payload.data(), payload_at);
  EXPECT_TRUE(parsed->payload.unique());
}

// --- Opening -----------------------------------------------------------------------------------

TEST(OpenPacket, AnyAadByteChangeFailsAndSessionFoldDoesNot) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  const auto e = evs({"payload"});
  const auto packet = PacketBuilder::build(b, 3, 4, e, FLAG_RELIABLE);
  // Copies the sealed packet and XORs one byte. It then opens the copy on the receiver, with the
  // counter and AAD taken from the altered header.
  auto open_with = [&](std::size_t byte, uint8_t xor_mask) {
    std::vector<uint8_t> copy(packet.span().begin(), packet.span().end());
    copy[byte] ^= xor_mask;
    const auto header = std::span<const uint8_t, kHeaderLen>(copy.data(), kHeaderLen);
    const auto h = PacketHeader::decode(header);
    return s.b.open(h.counter, packet_aad(header), SharedBytes::copy_of(std::span(copy).subspan(kHeaderLen)));
  };
  // A zero mask changes nothing, so the untouched copy must open.
  ASSERT_TRUE(open_with(0, 0));
  // Bytes 0..11 and 24..67 are authenticated (byte 6 is read as zero; the rest is the AAD).
  for (std::size_t i = 0; i < kHeaderLen; ++i) {
    if (i == 6 || (i >= 12 && i < 16)) continue;
    if (i >= 16 && i < 24) continue;  // the counter changes the nonce instead; checked below
    SCOPED_TRACE(i);
    auto r = open_with(i, 0x01);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decryption error: decryption failed");
  }
  for (std::size_t i = 12; i < 16; ++i) EXPECT_TRUE(open_with(i, 0xFF)) << "session_fold byte " << i;
  EXPECT_TRUE(open_with(6, 0xFF)) << "byte 6 is read as zero";
  EXPECT_FALSE(open_with(16, 0x01)) << "another counter is another nonce";
  EXPECT_FALSE(open_with(kHeaderLen + 2, 0x01)) << "ciphertext";
  EXPECT_FALSE(open_with(packet.size() - 1, 0x01)) << "tag";
}

TEST(OpenPacket, ShortBufferAndCopyOnSharedPayload) {
  SessionPair s;
  PacketAad aad{};
  // Fifteen bytes cannot hold the 16-byte tag, so open reports a too-small buffer rather than a
  // decryption failure.
  auto r = s.b.open(0, aad, SharedBytes::copy_of(std::vector<uint8_t>(15)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "decryption error: buffer too small");

  auto b = s.a.pool().acquire();
  const auto e = evs({"shared"});
  auto packet = PacketBuilder::build(b, 1, 0, e, 0);
  const std::string sealed = hex(packet.span());
  auto parsed = PacketHeader::parse(packet, loopback(1));  // the builder and `packet` still share it
  ASSERT_TRUE(parsed);
  auto plain = accept_data_packet(s.b, *parsed, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex(plain->span()), "06000000" + hex(text("shared")));
  EXPECT_EQ(hex(packet.span()), sealed) << "a shared datagram is opened on a copy";
}

// --- Receive rules -----------------------------------------------------------------------------

TEST(ReceiveRules, DataPacketLengthClosedReplayAndStamps) {
  SessionPair s;
  auto b = s.a.pool().acquire();
  const auto e = evs({"abc"});
  const auto packet = PacketBuilder::build(b, 1, 0, e, 0);
  // Parses the datagram one byte short, one byte long or as built. Parse accepts all three, so
  // only the receive rule refuses the wrong lengths.
  auto with_len = [&](std::ptrdiff_t delta) {
    std::vector<uint8_t> bytes(packet.span().begin(), packet.span().end());
    if (delta < 0) bytes.pop_back();
    if (delta > 0) bytes.push_back(0);
    return *PacketHeader::parse(SharedBytes::copy_of(bytes), loopback(1));
  };
  // The last argument is the receive time. Refused packets must leave last_receive_ns at the
  // fixture's start value.
  EXPECT_FALSE(accept_data_packet(s.b, with_len(-1), 10));
  EXPECT_FALSE(accept_data_packet(s.b, with_len(+1), 10));
  EXPECT_EQ(s.b.last_receive_ns(), testing::kStartNs);
  auto ok = accept_data_packet(s.b, with_len(0), 20);
  ASSERT_TRUE(ok);
  // The opened payload is the 4-byte prefix plus "abc", 7 bytes.
  EXPECT_EQ(ok->size(), 7u);
  EXPECT_EQ(s.b.last_receive_ns(), 20u);
  EXPECT_EQ(s.b.activity_ns(), 20u);
  // The same counter again is a replay.
  EXPECT_FALSE(accept_data_packet(s.b, with_len(0), 30));
  EXPECT_EQ(s.b.last_receive_ns(), 20u);
  // A closed session drops everything.
  const auto next = PacketBuilder::build(b, 1, 1, e, 0);
  s.b.mark_closed();
  EXPECT_FALSE(accept_data_packet(s.b, *PacketHeader::parse(received(next), loopback(1)), 40));
  // A 68-byte datagram is dropped by the length rule.
  EXPECT_FALSE(accept_data_packet(s.a, *PacketHeader::parse(SharedBytes::copy_of(header_with(0, 0)), loopback(1)), 1));
}

TEST(ReceiveRules, HeartbeatGenuineFreshOnce) {
  SessionPair s;
  const auto hb = s.a.pool().build_heartbeat();
  auto parsed = PacketHeader::parse(received(hb), loopback(1));
  ASSERT_TRUE(parsed);
  // A heartbeat parses with the heartbeat flag alone set.
  EXPECT_EQ(parsed->flags(), FLAG_HEARTBEAT);
  EXPECT_TRUE(accept_heartbeat(s.b, *parsed, 50));
  EXPECT_EQ(s.b.last_receive_ns(), 50u);
  EXPECT_EQ(s.b.activity_ns(), 50u);
  // Replayed: refused, stamps untouched.
  EXPECT_FALSE(accept_heartbeat(s.b, *parsed, 60));
  EXPECT_EQ(s.b.last_receive_ns(), 50u);
  EXPECT_EQ(s.b.activity_ns(), 50u);
  // A data packet's counter, once accepted, refuses a heartbeat with that counter.
  auto b = s.a.pool().acquire();
  const auto data = PacketBuilder::build(b, 1, 0, {}, 0);
  ASSERT_TRUE(accept_data_packet(s.b, *PacketHeader::parse(received(data), loopback(1)), 70));
  std::vector<uint8_t> forged(hb.span().begin(), hb.span().end());
  // A heartbeat from the wrong key, a tampered one and a 68-byte one are all refused.
  forged[20] ^= 1;
  EXPECT_FALSE(accept_heartbeat(s.b, *PacketHeader::parse(SharedBytes::copy_of(forged), loopback(1)), 80));
  // s.a is handed the heartbeat it built itself, which stands for one sealed under the wrong key.
  EXPECT_FALSE(accept_heartbeat(s.a, *PacketHeader::parse(received(s.a.pool().build_heartbeat()), loopback(1)), 80));
  EXPECT_FALSE(accept_heartbeat(s.b, *PacketHeader::parse(SharedBytes::copy_of(header_with(0, 0)), loopback(1)), 80));
  // None of these refusals moved the stamp left by the data packet accepted at 70.
  EXPECT_EQ(s.b.last_receive_ns(), 70u);
}

// --- Fatal errors ------------------------------------------------------------------------------

TEST(SealedPacketDeathTest, TooManyEventsIsFatalWithItsText) {
  SessionPair s;
  std::vector<std::span<const uint8_t>> many(2028);
  // EXPECT_DEATH matches a regular expression, so the literal dots and parentheses are escaped.
  EXPECT_DEATH(
      {
        auto b = s.a.pool().acquire();
        (void)PacketBuilder::build(b, 1, 0, many, 0);
      },
      "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027\\. The batching layer must split "
      "before calling build\\(\\)\\.");
  EXPECT_DEATH(
      {
        auto b = s.a.pool().acquire();
        (void)PacketBuilder::build_subprotocol(b, 1, 0, many, 0, 0x0A00);
      },
      "PacketBuilder::build_subprotocol called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
}

TEST(SealedPacketDeathTest, PayloadOver8108IsFatal) {
  SessionPair s;
  // 8105 bytes plus the 4-byte prefix makes 8109, one over the payload limit.
  std::vector<uint8_t> big(8105);
  std::span<const uint8_t> one[] = {big};
  EXPECT_DEATH(
      {
        auto b = s.a.pool().acquire();
        (void)PacketBuilder::build(b, 1, 0, one, 0);
      },
      "BUG: PacketBuilder::build called with a 8109-byte payload; the largest payload is 8108 bytes");
  EXPECT_DEATH(
      {
        auto b = s.a.pool().acquire();
        (void)PacketBuilder::build_subprotocol(b, 1, 0, one, 0, 1);
      },
      "BUG: PacketBuilder::build_subprotocol called with a 8109-byte payload");
}

TEST(SealedPacketDeathTest, PlaceholderBuilderNeverSeals) {
  const auto e = evs({"x"});
  // Data and heartbeat sealing both abort on a standalone builder.
  EXPECT_DEATH(
      {
        auto b = PooledBuilder::standalone();
        (void)PacketBuilder::build(b, 1, 0, e, 0);
      },
      "BUG: PacketBuilder::build called on a handshake-only builder");
  EXPECT_DEATH(
      {
        auto b = PooledBuilder::standalone();
        (void)PacketBuilder::heartbeat(b);
      },
      "BUG: .* handshake-only builder");
}

TEST(SealedPacketDeathTest, NonceCounterNeverWraps) {
  SessionPair s;
  // Starting the counter at UINT64_MAX − 1 lets exactly one build succeed; the next one would need
  // UINT64_MAX and dies instead of wrapping.
  s.a.pool().counter().set_for_testing(UINT64_MAX - 1);
  auto b = s.a.pool().acquire();
  auto last = PacketBuilder::build(b, 1, 0, {}, 0);
  EXPECT_EQ(PacketHeader::decode(last.span().first<kHeaderLen>()).counter, UINT64_MAX - 1);
  EXPECT_DEATH((void)PacketBuilder::build(b, 1, 1, {}, 0),
               "BUG: packet nonce counter of session 0123456789abcdef exhausted");
  // The heartbeat path draws on the same exhausted counter and dies with the same message.
  EXPECT_DEATH((void)s.a.pool().build_heartbeat(), "BUG: packet nonce counter of session 0123456789abcdef exhausted");
}

}  // namespace
}  // namespace qel::wire
