#include "wire/src/crypto/ed25519.hpp"

#include "tests/support/test_bytes.hpp"
#include "wire/src/crypto/sha512.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::hex;
using testing::unhex;
using testing::unhex_array;

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.public_key);
    const auto key = Ed25519SigningKey::from_seed(unhex_array<32>(c.seed));
    EXPECT_EQ(hex(key.public_key()), c.public_key);
    EXPECT_EQ(hex(key.seed()), c.seed);
    const auto message = unhex(c.message);
    const auto signature = key.sign(message);
    EXPECT_EQ(hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, signature));
    EXPECT_TRUE(ed25519_verify_strict(key.public_key(), message, signature));
  }
}

TEST(Ed25519, AlteredMessageSignatureOrKeyIsRefused) {
  const auto& c = kRfc8032[2];
  const auto key = Ed25519SigningKey::from_seed(unhex_array<32>(c.seed));
  const auto message = unhex(c.message);
  const auto signature = unhex_array<64>(c.signature);

  auto other_message = message;
  other_message[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), other_message, signature));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), other_message, signature));
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    auto bad = signature;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(key.public_key(), message, bad)) << "byte " << i;
    EXPECT_FALSE(ed25519_verify_strict(key.public_key(), message, bad)) << "byte " << i;
  }
  const auto other_key = unhex_array<32>(kRfc8032[0].public_key);
  EXPECT_FALSE(ed25519_verify_strict(other_key, message, signature));
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  auto a = Ed25519SigningKey::generate();
  auto b = Ed25519SigningKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  const auto msg = testing::ascii("hello");
  EXPECT_TRUE(ed25519_verify_strict(a->public_key(), msg, a->sign(msg)));
  EXPECT_FALSE(ed25519_verify_strict(b->public_key(), msg, a->sign(msg)));
}

// S + L, added little-endian: the same scalar mod L, but not canonical.
std::array<uint8_t, 32> add_group_order(std::span<const uint8_t, 32> s) {
  constexpr std::array<uint8_t, 32> L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::array<uint8_t, 32> out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + L[i] + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

TEST(Ed25519Strict, RefusesNonCanonicalS) {
  const auto& c = kRfc8032[1];
  const auto pk = unhex_array<32>(c.public_key);
  const auto message = unhex(c.message);
  auto signature = unhex_array<64>(c.signature);
  const auto s_plus_l = add_group_order(std::span<const uint8_t, 32>(signature.data() + 32, 32));
  std::copy(s_plus_l.begin(), s_plus_l.end(), signature.begin() + 32);
  EXPECT_FALSE(ed25519_scalar_is_canonical(s_plus_l));
  EXPECT_FALSE(ed25519_verify_strict(pk, message, signature));
  EXPECT_FALSE(ed25519_verify(pk, message, signature));
}

TEST(Ed25519Strict, ScalarCanonicalBoundary) {
  // L - 1 is canonical, L is not.
  auto l_minus_1 = unhex_array<32>("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto l = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_TRUE(ed25519_scalar_is_canonical(l_minus_1));
  EXPECT_FALSE(ed25519_scalar_is_canonical(l));
  EXPECT_TRUE(ed25519_scalar_is_canonical(std::array<uint8_t, 32>{}));
}

// Encodings of points of small order (1, 2, 4 and 8), canonical and not.
const char* const kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity, order 1
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1), order 2
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "0100000000000000000000000000000000000000000000000000000000000080",  // identity, x sign set
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // non-canonical y = 1
};

TEST(Ed25519Strict, RefusesSmallOrderPublicKeys) {
  // A small-order key with R = identity and S = 0 satisfies the group equation for every message.
  const auto message = testing::ascii("any message at all");
  for (const char* point : kSmallOrderPoints) {
    SCOPED_TRACE(point);
    const auto pk = unhex_array<32>(point);
    EXPECT_FALSE(ed25519_point_is_strict_valid(pk));
    std::array<uint8_t, 64> signature{};
    signature[0] = 0x01;  // R = identity
    EXPECT_FALSE(ed25519_verify_strict(pk, message, signature));
    EXPECT_FALSE(ed25519_verify(pk, message, signature));
  }
}

TEST(Ed25519Strict, RefusesSmallOrderR) {
  const auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[0].seed));
  const auto message = testing::ascii("m");
  auto signature = key.sign(message);
  for (const char* point : kSmallOrderPoints) {
    const auto r = unhex_array<32>(point);
    std::copy(r.begin(), r.end(), signature.begin());
    EXPECT_FALSE(ed25519_verify_strict(key.public_key(), message, signature)) << point;
  }
}

// R = rB + T8 with S = r + h*a made over that R: every check on S and A passes, and R is a
// canonical encoding of a curve point that is not of small order, but off the prime-order subgroup.
// Both verifiers refuse it: [S]B - [h]A is rB, whose encoding is not R's.
TEST(Ed25519Strict, RefusesAnROffTheSubgroupOfAnHonestKey) {
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, 32> a{}, r{}, big_a{}, big_r{}, torsion_r{};
  crypto_core_ed25519_scalar_random(a.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_a.data(), a.data()), 0);
  crypto_core_ed25519_scalar_random(r.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()), 0);
  const auto t8 = unhex_array<32>(kSmallOrderPoints[4]);
  ASSERT_EQ(crypto_core_ed25519_add(torsion_r.data(), big_r.data(), t8.data()), 0);
  ASSERT_FALSE(ed25519_point_is_strict_valid(torsion_r));
  ASSERT_TRUE(ed25519_point_decodes(torsion_r));

  const std::vector<uint8_t> message = {0x42};
  std::vector<uint8_t> transcript(torsion_r.begin(), torsion_r.end());
  transcript.insert(transcript.end(), big_a.begin(), big_a.end());
  transcript.insert(transcript.end(), message.begin(), message.end());
  const Sha512Digest wide = sha512(transcript);
  std::array<uint8_t, 32> h{}, ha{}, s{};
  crypto_core_ed25519_scalar_reduce(h.data(), wide.data());
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
  std::array<uint8_t, 64> signature{};
  std::copy(torsion_r.begin(), torsion_r.end(), signature.begin());
  std::copy(s.begin(), s.end(), signature.begin() + 32);
  EXPECT_FALSE(ed25519_verify(big_a, message, signature));
  EXPECT_FALSE(ed25519_verify_strict(big_a, message, signature));
  // The same key signing honestly over rB passes, twice (the second time from the remembered key).
  std::copy(big_r.begin(), big_r.end(), transcript.begin());
  const Sha512Digest honest_wide = sha512(transcript);
  crypto_core_ed25519_scalar_reduce(h.data(), honest_wide.data());
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
  std::copy(big_r.begin(), big_r.end(), signature.begin());
  std::copy(s.begin(), s.end(), signature.begin() + 32);
  EXPECT_TRUE(ed25519_verify_strict(big_a, message, signature));
  EXPECT_TRUE(ed25519_verify_strict(big_a, message, signature));
}

TEST(Ed25519Strict, RefusesKeysThatDoNotDecode) {
  // y = 2 is not the y-coordinate of any curve point.
  const auto pk = unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519_point_is_strict_valid(pk));
  const auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[0].seed));
  EXPECT_FALSE(ed25519_verify_strict(pk, {}, key.sign({})));
}

TEST(Ed25519Strict, DecodingIsWeakerThanStrictValidity) {
  // Keys of real signers and small-order points decode; only the former are strictly valid.
  const auto key = Ed25519SigningKey::from_seed(unhex_array<32>(kRfc8032[0].seed));
  EXPECT_TRUE(ed25519_point_decodes(key.public_key()));
  for (const char* point : {kSmallOrderPoints[0], kSmallOrderPoints[1], kSmallOrderPoints[4], kSmallOrderPoints[5]}) {
    EXPECT_TRUE(ed25519_point_decodes(unhex_array<32>(point))) << point;
  }
  // y = 2 (no x), y = p and y = p + 1 (not canonical field elements) do not decode.
  for (const char* point : {"0200000000000000000000000000000000000000000000000000000000000000",
                            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    EXPECT_FALSE(ed25519_point_decodes(unhex_array<32>(point))) << point;
  }
}

// A key with a torsion component, A' = aB + T8, signs for the messages whose challenge h is a
// multiple of 8 (then h*T8 vanishes). libsodium's plain verification accepts such a signature;
// the strict one refuses the key.
// Verified first: signatures of 2,048 honest keys, so every remembered-key slot holds a good key
// and the torsion key must still be checked on its own bytes.
TEST(Ed25519Strict, RefusesAKeyWithATorsionComponentThatPlainVerificationAccepts) {
  ASSERT_GE(sodium_init(), 0);
  const auto fill_message = testing::ascii("fill");
  for (uint32_t i = 0; i < 2048; ++i) {
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    const auto honest = Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(ed25519_verify_strict(honest.public_key(), fill_message, honest.sign(fill_message)));
  }
  std::array<uint8_t, 32> a{}, r{}, big_a{}, big_r{}, torsion_key{};
  crypto_core_ed25519_scalar_random(a.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_a.data(), a.data()), 0);
  const auto t8 = unhex_array<32>(kSmallOrderPoints[4]);
  ASSERT_EQ(crypto_core_ed25519_add(torsion_key.data(), big_a.data(), t8.data()), 0);
  EXPECT_FALSE(ed25519_point_is_strict_valid(torsion_key));
  EXPECT_TRUE(ed25519_point_is_strict_valid(big_a));

  bool found = false;
  for (uint32_t attempt = 0; attempt < 256 && !found; ++attempt) {
    crypto_core_ed25519_scalar_random(r.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()), 0);
    const std::vector<uint8_t> message = {static_cast<uint8_t>(attempt), 0x42};
    std::vector<uint8_t> transcript(big_r.begin(), big_r.end());
    transcript.insert(transcript.end(), torsion_key.begin(), torsion_key.end());
    transcript.insert(transcript.end(), message.begin(), message.end());
    const Sha512Digest wide = sha512(transcript);
    std::array<uint8_t, 32> h{}, ha{}, s{};
    crypto_core_ed25519_scalar_reduce(h.data(), wide.data());
    if ((h[0] & 7) != 0) continue;
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
    std::array<uint8_t, 64> signature{};
    std::copy(big_r.begin(), big_r.end(), signature.begin());
    std::copy(s.begin(), s.end(), signature.begin() + 32);
    EXPECT_TRUE(ed25519_verify(torsion_key, message, signature));
    EXPECT_FALSE(ed25519_verify_strict(torsion_key, message, signature));
    found = true;
  }
  EXPECT_TRUE(found) << "no challenge divisible by 8 in 256 tries";
}

}  // namespace
}  // namespace qel::wire
