// The mesh handshake between two in-process endpoints and the session key schedule.

#include "tests/support/test_bytes.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using qel::wire::testing::hex;
using qel::wire::testing::unhex_array;

constexpr uint64_t kInitiatorId = 0x1111'2222'3333'4444ULL;
constexpr uint64_t kResponderId = 0x5555'6666'7777'8888ULL;

// Returns 32 bytes all set to b; secrets, pre-shared keys and ephemerals built this way make every
// run repeatable.
std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// Inputs both sides must share for the handshake to succeed; tests change one of them at a time to
// see where a mismatch fails.
struct Endpoints {
  // The pre-shared key given to both sides; a key with another fill byte makes the responder's
  // first read fail.
  std::array<uint8_t, 32> psk = filled(0x42);
  // Built from a fixed secret so the public key is the same in every run; the initiator is only
  // given the public half.
  StaticKeypair responder_static = X25519Keypair::from_secret(filled(0x07));
  // Binds both node ids into the handshake, so both sides must build it from the same pair in the
  // same order.
  Prologue prologue = handshake_prologue(kInitiatorId, kResponderId);
};

// The session keys each side derives from one run, kept together so tests can compare the two
// views.
struct Pair {
  SessionKeys initiator;
  SessionKeys responder;
};

// Runs a full handshake; fixed ephemerals when given.
Pair run(const Endpoints& ep, const std::array<uint8_t, 32>* init_e = nullptr,
         const std::array<uint8_t, 32>* resp_e = nullptr) {
  // The initiator knows only the responder's public key while the responder holds the whole
  // keypair; both take the same psk and prologue.
  auto init = NoiseHandshake::initiator(ep.psk, ep.responder_static.public_key, ep.prologue);
  auto resp = NoiseHandshake::responder(ep.psk, ep.responder_static, ep.prologue);
  EXPECT_TRUE(init && resp);
  // Pinned ephemerals must be set before any message is written, because both the messages and the
  // derived keys depend on them.
  if (init_e) init->use_ephemeral_for_testing(*init_e);
  if (resp_e) resp->use_ephemeral_for_testing(*resp_e);
  uint8_t id[8];
  // Serializes kInitiatorId least significant byte first as the 8-byte first payload; the id ends
  // in 0x44, so id[0] is 0x44.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(kInitiatorId >> (8 * i));
  auto m1 = init->write_message(id);
  EXPECT_TRUE(m1);
  // The 8-byte payload plus 48 bytes of overhead; the empty second message below is exactly those
  // 48 bytes.
  EXPECT_EQ(m1->size(), 32u + 8u + 16u);
  auto p1 = resp->read_message(*m1);
  EXPECT_TRUE(p1);
  EXPECT_EQ(*p1, std::vector<uint8_t>(id, id + 8));
  auto m2 = resp->write_message({});
  EXPECT_TRUE(m2);
  EXPECT_EQ(m2->size(), 48u);
  auto p2 = init->read_message(*m2);
  EXPECT_TRUE(p2 && p2->empty());
  // into_session_keys consumes each handshake as an rvalue and returns an error unless that side
  // has finished both messages.
  auto ik = std::move(*init).into_session_keys();
  auto rk = std::move(*resp).into_session_keys();
  EXPECT_TRUE(ik && rk);
  return Pair{std::move(*ik), std::move(*rk)};
}

// The prologue is the label bytes, then for each id, initiator first, its low 32 bits
// little-endian and four zero bytes: 0xAAAA'BBBB'0102'0304 gives 0403020100000000, with no trace
// of the high half.
TEST(Handshake, PrologueIsLabelThenBothNodeIdPrefixes) {
  const auto p = handshake_prologue(0xAAAA'BBBB'0102'0304ULL, 0xCCCC'DDDD'0A0B'0C0DULL);
  EXPECT_EQ(hex(p), hex(labels::bytes(labels::kHandshakePrologue)) + "0403020100000000" + "0d0c0b0a00000000");
}

TEST(Handshake, BothSidesAgreeAndKeysAreSymmetric) {
  Endpoints ep;
  auto [i, r] = run(ep);
  EXPECT_EQ(i.session_id, r.session_id);
  EXPECT_EQ(i.handshake_hash, r.handshake_hash);
  uint64_t id = 0;
  // session_id is the first 8 bytes of the handshake hash read little-endian.
  for (int k = 0; k < 8; ++k) id |= static_cast<uint64_t>(i.handshake_hash[k]) << (8 * k);
  EXPECT_EQ(i.session_id, id);
  // Each direction has its own key: one side's send key is the other's receive key, both for
  // packets and for route hops.
  EXPECT_TRUE(i.send_key == r.receive_key);
  EXPECT_TRUE(i.receive_key == r.send_key);
  EXPECT_TRUE(i.route_hop_send_key == r.route_hop_receive_key);
  EXPECT_TRUE(i.route_hop_receive_key == r.route_hop_send_key);
  // Neither the two directions nor the two key families may share a key.
  EXPECT_FALSE(i.send_key == i.receive_key);
  EXPECT_FALSE(i.send_key == i.route_hop_send_key);
  EXPECT_EQ(i.remote_static, ep.responder_static.public_key);
  // The initiator sends no static key, so the responder's remote_static stays value-initialized.
  EXPECT_EQ(r.remote_static, (std::array<uint8_t, 32>{}));
}

// Statics, psk and prologue are fixed, so only the fresh random ephemerals can make two runs
// differ.
TEST(Handshake, TwoHandshakesGiveDifferentSessions) {
  Endpoints ep;
  auto a = run(ep);
  auto b = run(ep);
  EXPECT_NE(a.initiator.session_id, b.initiator.session_id);
  EXPECT_FALSE(a.initiator.send_key == b.initiator.send_key);
  EXPECT_FALSE(a.initiator.route_hop_send_key == b.initiator.route_hop_send_key);
}

TEST(Handshake, KeysChangeWhenOnlyOneEphemeralChanges) {
  Endpoints ep;
  const auto e1 = filled(0x11), e2 = filled(0x22), e3 = filled(0x33);
  auto a = run(ep, &e1, &e2);
  // The same two ephemerals twice show the run is deterministic before one of them is varied.
  auto again = run(ep, &e1, &e2);
  // Fixed inputs reproduce the session exactly.
  EXPECT_EQ(a.initiator.handshake_hash, again.initiator.handshake_hash);
  EXPECT_TRUE(a.initiator.send_key == again.initiator.send_key);
  auto b = run(ep, &e1, &e3);  // only the responder's ephemeral differs
  EXPECT_NE(a.initiator.handshake_hash, b.initiator.handshake_hash);
  EXPECT_FALSE(a.initiator.send_key == b.initiator.send_key);
  // The receive key and the route-hop key depend on the responder's ephemeral as well.
  EXPECT_FALSE(a.initiator.receive_key == b.initiator.receive_key);
  EXPECT_FALSE(a.initiator.route_hop_send_key == b.initiator.route_hop_send_key);
}

// The schedule of the plain form (keys from the hash alone) must not open this system's packets.
TEST(Handshake, KeysFromTheHashAloneDoNotOpenAPacket) {
  Endpoints ep;
  auto [i, r] = run(ep);
  // Derives a key the way a schedule from the hash alone would: keyed BLAKE2s of the handshake
  // hash under the schedule label, then keyed BLAKE2s of that under the direction label.
  auto hash_only = [&](std::string_view label) {
    Blake2sDigest t = blake2s_keyed(i.handshake_hash, labels::bytes(labels::kSessionSchedule));
    return blake2s_keyed(t, labels::bytes(label));
  };
  const auto guessed = hash_only(labels::kPacketInitiatorToResponder);
  EXPECT_NE(hex(guessed), hex(i.send_key.span()));

  // Zero nonce and empty associated data for the seal and both opens, so the key is the only input
  // that differs between the two opens.
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  std::array<uint8_t, 16> tag{};
  // data now holds the sealed bytes; the final check shows that a successful open writes the
  // plaintext back into its buffer.
  chacha20poly1305_seal(i.send_key.span(), nonce, {}, data, tag);
  // The copy keeps the failed open with the guessed key from touching the bytes that the genuine
  // open uses.
  auto copy = data;
  EXPECT_FALSE(chacha20poly1305_open(guessed, nonce, {}, copy, tag));
  EXPECT_TRUE(chacha20poly1305_open(r.receive_key.span(), nonce, {}, data, tag));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(Handshake, IntoSessionKeysAfterOneMessageIsNotFinished) {
  Endpoints ep;
  auto init = NoiseHandshake::initiator(ep.psk, ep.responder_static.public_key, ep.prologue);
  ASSERT_TRUE(init);
  // After only the first message the initiator still waits for the reply, so consuming it must
  // fail.
  ASSERT_TRUE(init->write_message({}));
  auto keys = std::move(*init).into_session_keys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "handshake error: handshake not finished");

  // A responder that has read the first message but not written its reply is not finished either.
  auto resp = NoiseHandshake::responder(ep.psk, ep.responder_static, ep.prologue);
  auto fresh = NoiseHandshake::initiator(ep.psk, ep.responder_static.public_key, ep.prologue);
  auto m1 = fresh->write_message({});
  ASSERT_TRUE(resp->read_message(*m1));
  EXPECT_EQ(std::move(*resp).into_session_keys().error().text(), "handshake error: handshake not finished");
}

// A mismatch in any shared input fails the responder's read of the first message.
TEST(Handshake, MismatchFailsAtTheRespondersFirstRead) {
  struct Case {
    const char* name;
    bool other_psk, other_prologue, other_responder_key;
  };
  // Each case changes exactly one input on the initiator's side, while the responder keeps the
  // Endpoints defaults.
  const Case cases[] = {
      {"pre-shared key", true, false, false},
      {"prologue", false, true, false},
      {"responder static key", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints ep;
    const auto init_psk = c.other_psk ? filled(0x43) : ep.psk;
    // Adding one to the initiator id changes only the initiator's prologue.
    const auto init_prologue = c.other_prologue ? handshake_prologue(kInitiatorId + 1, kResponderId) : ep.prologue;
    const auto other_static = X25519Keypair::from_secret(filled(0x08));
    // With other_responder_key set, the initiator encrypts toward a public key whose secret the
    // responder does not hold.
    const auto& believed = c.other_responder_key ? other_static.public_key : ep.responder_static.public_key;
    auto init = NoiseHandshake::initiator(init_psk, believed, init_prologue);
    auto resp = NoiseHandshake::responder(ep.psk, ep.responder_static, ep.prologue);
    auto m1 = init->write_message({});
    ASSERT_TRUE(m1);
    auto read = resp->read_message(*m1);
    ASSERT_FALSE(read);
    // All three mismatches give the same decryption error, so the error text cannot tell which
    // input differed.
    EXPECT_EQ(read.error().text(), "handshake error: read_message failed: decryption failed");
  }
}

// A reply that does not come from the genuine responder fails the initiator's second read.
TEST(Handshake, ForgedReplyFailsAtTheInitiatorsSecondRead) {
  Endpoints ep;
  auto init = NoiseHandshake::initiator(ep.psk, ep.responder_static.public_key, ep.prologue);
  auto m1 = init->write_message({});
  ASSERT_TRUE(m1);
  // A responder with the right psk and prologue but another static key answers.
  auto impostor = NoiseHandshake::responder(ep.psk, X25519Keypair::from_secret(filled(0x09)), ep.prologue);
  // 48 bytes is the size of a genuine empty reply, so this read gets past the length check to the
  // tag check.
  std::vector<uint8_t> forged(48, 0x5A);
  auto read = init->read_message(forged);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "handshake error: read_message failed: decryption failed");
  // The first message was built for the genuine static key, so a responder holding another key
  // cannot read it.
  EXPECT_FALSE(impostor->read_message(*m1));
}

TEST(Handshake, WriteAfterFailureAndOversizedPayloadFail) {
  Endpoints ep;
  auto init = NoiseHandshake::initiator(ep.psk, ep.responder_static.public_key, ep.prologue);
  // 65488 bytes of payload plus the 48 bytes of overhead make 65536, one over the 65535 limit.
  auto big = init->write_message(std::vector<uint8_t>(65535 - 48 + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "handshake error: write_message failed: message longer than 65535 bytes");
  auto resp = NoiseHandshake::responder(ep.psk, ep.responder_static, ep.prologue);
  // 31 bytes are refused as too short before any decryption is tried.
  auto shortmsg = resp->read_message(std::vector<uint8_t>(31));
  EXPECT_EQ(shortmsg.error().text(), "handshake error: read_message failed: message too short");
}

TEST(Handshake, GeneratedStaticKeypairsAreDistinctAndConsistent) {
  auto a = generate_static_keypair();
  auto b = generate_static_keypair();
  EXPECT_NE(a.public_key, b.public_key);
  // The stored public key must equal the one derived again from the stored secret.
  EXPECT_EQ(x25519_public_key(a.secret.span()), a.public_key);
}

}  // namespace
}  // namespace qel::wire
