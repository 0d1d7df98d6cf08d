// Known-answer tests of the Noise layer: the public cacophony vectors for
// Noise_NK_25519_ChaChaPoly_BLAKE2s and Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s, pinned here byte for
// byte: handshake hash, both handshake messages and the transport messages after the split.

#include "tests/support/test_bytes.hpp"
#include "wire/src/crypto/noise.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire::noise {
inline namespace QEL_TEST_LOCAL {

using qel::wire::testing::hex;
using qel::wire::testing::unhex;
using qel::wire::testing::unhex_array;

// One message of a vector: its payload and the expected wire bytes, both as lowercase hex.
struct Message {
  const char* payload;
  const char* ciphertext;
};

// A known-answer vector with every field in hex and keys of 32 bytes; an empty psk string selects
// NK in the test below.
struct Vector {
  const char* protocol;
  const char* prologue;
  const char* psk;  // empty for NK
  const char* init_ephemeral;
  const char* resp_static;
  const char* resp_ephemeral;
  const char* resp_static_public;
  // The hash both sides must hold once the second message is done.
  const char* handshake_hash;
  // The first two entries are the handshake messages; the rest are transport messages that
  // alternate, starting from the initiator.
  std::vector<Message> messages;
};

const Vector kNk = {
    "Noise_NK_25519_ChaChaPoly_BLAKE2s",
    "4a6f686e2047616c74",
    "",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62",
    "d7244d974066aae2376f7ba5534f60a6e4e82cd7c9751e226cae3928e6b49f14",
    {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794454ae7612d1724af42adb130160a9a94e67b5b169b4e00c189f6467cd17eb7cad"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843986a5c929337e337ac8b4a074af12ab9f76318a5f18c8b599a443af07383ce"},
    {"462e20412e20486179656b",
     "550027c7a5d450017bcb5e12b8253b1c53fd2213aeda84891d5f95"},
    {"4361726c204d656e676572",
     "dfbce0c38210ccee35e830aca9dd8b8b3997b933e75bfc8864b759"},
    {"4a65616e2d426170746973746520536179",
     "4c487a88330c7c65e44d430addf3d92d2a15b081a2892b96693e00b68aec0adac2"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "471cb9f8252d8ae7b25c93f4b4aebdbf25e5baa23f14bc743559e3ef7fd065e69cfaef55ee"}}};

// Same prologue, ephemerals and responder key as kNk, so any difference in the expected bytes
// comes from the psk alone.
const Vector kNkPsk0 = {
    "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s",
    "4a6f686e2047616c74",
    "54686973206973206d7920417573747269616e20706572737065637469766521",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62",
    "6bd69bd4066f41f32e47134976f5bf01606f7a4a0e04369fe61158b06f3a144e",
    {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794427635ede06947b2d3acd77a36788aaaf17e9f5a8ac252e560fb421ba161a2cf8"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d682eb9cf4fee6816c8c8cfd34c15774321e234e3a426d7cfd3f13e5e84d04"},
    {"462e20412e20486179656b",
     "b6645684db57679aa08f0b3352d58f32ec7f1e1a02083d5bd54277"},
    {"4361726c204d656e676572",
     "473a9a4109eba0939e934640d318984df8d0900aa922f0195a09ad"},
    {"4a65616e2d426170746973746520536179",
     "c8c44a16fff728f83e61272382149feadd3eb0ee1bab6313f84c72fe1581225236"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "21354f87158ac5e357529e87e8c84cfcdb49c8a080550c8f908d05ef7ea82ca525e3d1398e"}}};


// Each parameter points at one of the two static vectors, so instances can be named by comparing
// addresses.
class NoiseVectors : public ::testing::TestWithParam<const Vector*> {};

TEST_P(NoiseVectors, HandshakeAndTransportMatchByteForByte) {
  const Vector& v = *GetParam();
  const bool psk_mode = std::string(v.psk).size() > 0;
  const Pattern pattern = psk_mode ? Pattern::NKpsk0 : Pattern::NK;
  const auto prologue = unhex(v.prologue);
  // Without a psk, 64 '0' digits just give unhex_array valid input; psk_arg then stays empty, so
  // this array goes unused.
  const auto psk = unhex_array<32>(psk_mode ? v.psk : std::string(64, '0'));
  std::optional<std::span<const uint8_t, 32>> psk_arg;
  if (psk_mode) psk_arg = std::span<const uint8_t, 32>(psk);

  const auto rs = unhex_array<32>(v.resp_static_public);
  const auto resp_static = X25519Keypair::from_secret(unhex_array<32>(v.resp_static));
  // Checks key derivation first, so a wrong public key fails here and not as a ciphertext mismatch
  // later.
  ASSERT_EQ(hex(resp_static.public_key), v.resp_static_public);

  auto init = HandshakeState::initiator(pattern, prologue, rs, psk_arg);
  auto resp = HandshakeState::responder(pattern, prologue, resp_static, psk_arg);
  // Pinning both ephemerals makes every message deterministic, which the byte-for-byte comparison
  // needs; both must be set before the first write.
  init.use_ephemeral(unhex_array<32>(v.init_ephemeral));
  resp.use_ephemeral(unhex_array<32>(v.resp_ephemeral));

  // Entries 0 and 1 are read below without further checks.
  ASSERT_GE(v.messages.size(), 2u);
  // Message 1: initiator to responder.
  auto m1 = init.write_message(unhex(v.messages[0].payload));
  ASSERT_TRUE(m1);
  EXPECT_EQ(hex(*m1), v.messages[0].ciphertext);
  auto p1 = resp.read_message(*m1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(hex(*p1), v.messages[0].payload);
  // Message 2: responder to initiator.
  auto m2 = resp.write_message(unhex(v.messages[1].payload));
  ASSERT_TRUE(m2);
  EXPECT_EQ(hex(*m2), v.messages[1].ciphertext);
  auto p2 = init.read_message(*m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(hex(*p2), v.messages[1].payload);

  // Both sides must be finished before the hash is read and split is called.
  ASSERT_TRUE(init.finished());
  ASSERT_TRUE(resp.finished());
  EXPECT_EQ(hex(init.handshake_hash()), v.handshake_hash);
  EXPECT_EQ(hex(resp.handshake_hash()), v.handshake_hash);

  // Transport: the initiator sends with the first split key, the responder with the second,
  // alternating from the initiator.
  auto ik = init.split();
  auto rk = resp.split();
  ASSERT_TRUE(ik && rk);
  // Each CipherState counts its own nonces, so every direction gets one state per side and the two
  // counters stay in step.
  CipherState init_send, init_recv, resp_send, resp_recv;
  init_send.initialize_key((*ik)[0].span());
  init_recv.initialize_key((*ik)[1].span());
  // The responder receives with the first split key and sends with the second, mirroring the
  // initiator.
  resp_recv.initialize_key((*rk)[0].span());
  resp_send.initialize_key((*rk)[1].span());
  for (std::size_t i = 2; i < v.messages.size(); ++i) {
    // Entries 2 and 4 come from the initiator and 3 and 5 from the responder, matching the order
    // of the vector.
    const bool from_initiator = (i % 2) == 0;
    CipherState& tx = from_initiator ? init_send : resp_send;
    CipherState& rx = from_initiator ? resp_recv : init_recv;
    std::vector<uint8_t> ct, pt;
    // Empty associated data; each ciphertext is the payload plus a 16-byte tag, so the 11-byte
    // payload of entry 2 becomes 27 bytes.
    ASSERT_TRUE(tx.encrypt_with_ad({}, unhex(v.messages[i].payload), ct));
    EXPECT_EQ(hex(ct), v.messages[i].ciphertext) << "transport message " << i;
    ASSERT_TRUE(rx.decrypt_with_ad({}, ct, pt));
    EXPECT_EQ(hex(pt), v.messages[i].payload);
  }
}

// Names the instances NK and NKpsk0 by comparing the parameter with kNk's address.
INSTANTIATE_TEST_SUITE_P(Cacophony, NoiseVectors, ::testing::Values(&kNk, &kNkPsk0),
                         [](const auto& info) { return std::string(info.param == &kNk ? "NK" : "NKpsk0"); });

// Turns must alternate: the responder may not write first, the initiator may not read first, and a
// write after both messages is refused.
TEST(NoiseHandshakeState, OutOfTurnAndAfterFinishFail) {
  const auto resp_static = X25519Keypair::from_secret(unhex_array<32>(kNk.resp_static));
  auto init = HandshakeState::initiator(Pattern::NK, {}, resp_static.public_key, std::nullopt);
  auto resp = HandshakeState::responder(Pattern::NK, {}, resp_static, std::nullopt);
  EXPECT_EQ(resp.write_message({}).error().kind, NoiseError::Kind::WrongTurn);
  // 48 bytes is long enough for an NK first message, so only the turn check can reject this read.
  EXPECT_EQ(init.read_message(std::vector<uint8_t>(48)).error().kind, NoiseError::Kind::WrongTurn);
  auto m1 = init.write_message({});
  ASSERT_TRUE(m1 && resp.read_message(*m1));
  auto m2 = resp.write_message({});
  ASSERT_TRUE(m2 && init.read_message(*m2));
  EXPECT_EQ(init.write_message({}).error().kind, NoiseError::Kind::AlreadyFinished);
}

TEST(NoiseHandshakeState, TamperedMessageFailsAndPoisonsTheState) {
  const auto resp_static = X25519Keypair::from_secret(unhex_array<32>(kNk.resp_static));
  auto init = HandshakeState::initiator(Pattern::NK, {}, resp_static.public_key, std::nullopt);
  auto resp = HandshakeState::responder(Pattern::NK, {}, resp_static, std::nullopt);
  auto m1 = init.write_message(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(m1);
  auto bad = *m1;
  // Flipping one bit of the last byte, which lies in the authentication tag, makes decryption
  // fail.
  bad.back() ^= 1;
  EXPECT_EQ(resp.read_message(bad).error().kind, NoiseError::Kind::DecryptFailed);
  // The genuine message no longer helps: the state is spent.
  EXPECT_EQ(resp.read_message(*m1).error().kind, NoiseError::Kind::Failed);
  auto short_resp = HandshakeState::responder(Pattern::NK, {}, resp_static, std::nullopt);
  // 47 bytes is one short of the 48 that an empty NK first message takes.
  EXPECT_EQ(short_resp.read_message(std::vector<uint8_t>(47)).error().kind, NoiseError::Kind::MessageTooShort);
  auto long_resp = HandshakeState::responder(Pattern::NK, {}, resp_static, std::nullopt);
  // 65536 is one over the 65535-byte message limit.
  EXPECT_EQ(long_resp.read_message(std::vector<uint8_t>(65536)).error().kind, NoiseError::Kind::MessageTooLong);
}

}  // namespace
}  // namespace qel::wire::noise
