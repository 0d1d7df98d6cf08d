/*
 * Checks X25519 scalar multiplication and the key-pair helpers against RFC 7748 vectors and
 * against each other. The cases cover fixed inputs, the public key as the product with the base
 * point, a two-party exchange that must reach one secret, refusal of peer values that force an
 * all-zero result, and random key pairs. Each call returns an expected-like value, so success is
 * asserted before its bytes are read as hex.
 */
#include "wire/src/crypto/x25519.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::hex;
using testing::unhex_array;

// RFC 7748 section 5.2.
TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // Both inputs are parsed from 64 hex digits into 32-byte arrays. On failure the error text is
    // printed with the assertion.
    auto out = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(hex(out->span()), c.out);
  }
}

// RFC 7748 section 5.2, the iterated test after one iteration: k = u = 9.
TEST(X25519, Rfc7748OneIteration) {
  std::array<uint8_t, 32> nine{};
  nine[0] = 9;
  // With scalar and u both 9, the base point's u-coordinate, the exchange call and the public-key
  // helper must give the same bytes.
  auto out = x25519(nine, nine);
  ASSERT_TRUE(out);
  EXPECT_EQ(hex(out->span()), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  EXPECT_EQ(hex(x25519_public_key(nine)), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = X25519Keypair::from_secret(
      unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = X25519Keypair::from_secret(
      unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both results must compare
  // equal.
  auto k1 = x25519(alice.secret, bob.public_key);
  auto k2 = x25519(bob.secret, alice.public_key);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*k1 == *k2);
}

TEST(X25519, RefusesPeerKeysThatGiveTheAllZeroSecret) {
  // The secret stays fixed while only the peer value changes, so each refusal comes from the peer
  // value alone.
  const auto secret = unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // u = 0, u = 1, a point of order 8, and p - 1 (order 2).
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto out = x25519(secret, unhex_array<32>(u));
    ASSERT_FALSE(out) << u;
    EXPECT_EQ(out.error().kind, CryptoError::Kind::InvalidKey);
    EXPECT_EQ(out.error().text(), "invalid key: x25519 shared secret is all zero (small-order peer key)");
  }
}

TEST(X25519, GeneratedKeypairsAgree) {
  auto a = X25519Keypair::generate();
  auto b = X25519Keypair::generate();
  ASSERT_TRUE(a && b);
  // Two generated pairs must differ, and each stored public key must match the one derived again
  // from its secret.
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(a->public_key, x25519_public_key(a->secret));
  auto ab = x25519(a->secret, b->public_key);
  auto ba = x25519(b->secret, a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(*ab == *ba);
}

}  // namespace
}  // namespace qel::wire
