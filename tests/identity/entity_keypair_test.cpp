/*
 * Tests the entity keypair: random and seeded creation, public-only keypairs, signing, and how the
 * node id and origin hash are derived from the 32-byte entity id. A full keypair and a public-only
 * one built from the same id must derive identical ids. Signing on a public-only keypair either
 * returns an error (try_sign) or ends the process (sign). The death tests install a panic hook or
 * swap the random source inside the EXPECT_DEATH block, so only the child process is affected.
 * Fixed vectors pin the keyed BLAKE2s labels and the little-endian reading of the first 8 digest
 * bytes.
 */
#include "src/adapter/qel/identity/entity_keypair.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"
#include "tests/support/random_seam.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

// Gives a 32-byte seed with every byte equal to fill, so seed_of(0x11) always yields the same
// signing key.
std::array<uint8_t, 32> seed_of(uint8_t fill) {
  std::array<uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// Reads d[0..7] as a little-endian integer: the loop starts at index 7 and shifts each earlier
// byte in below it, so d[0] ends as the low byte. For a digest starting 98 5d c7 8c ea 71 32 55
// the result is 0x553271ea8cc75d98.
uint64_t first_8_le(const std::array<uint8_t, 32>& d) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

// Two generated keypairs must differ in all three ids. A generated keypair is full, and its
// signing key's public key is the entity id's bytes.
TEST(EntityKeypair, GenerateGivesDistinctFullKeypairs) {
  const auto a = EntityKeypair::generate();
  const auto b = EntityKeypair::generate();
  EXPECT_NE(a.entity_id(), b.entity_id());
  EXPECT_NE(a.node_id(), b.node_id());
  EXPECT_NE(a.origin_hash(), b.origin_hash());
  EXPECT_FALSE(a.is_read_only());
  ASSERT_NE(a.signing_key(), nullptr);
  EXPECT_EQ(a.signing_key()->public_key(), a.entity_id().bytes());
}

// Derivation depends only on the public bytes, so the public-only keypair must match the full one
// on every id while having no signing key.
TEST(EntityKeypair, PublicOnlyDerivesExactlyAsTheFullKeypair) {
  const auto full = EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed_of(0x11)));
  const auto pub = EntityKeypair::from_public_key(full.entity_id());
  EXPECT_EQ(pub.entity_id(), full.entity_id());
  EXPECT_EQ(pub.node_id(), full.node_id());
  EXPECT_EQ(pub.origin_hash(), full.origin_hash());
  EXPECT_TRUE(pub.is_read_only());
  EXPECT_FALSE(full.is_read_only());
  EXPECT_EQ(pub.signing_key(), nullptr);
}

TEST(EntityKeypair, FromPublicKeyTakesTheBytesAsGiven) {
  // Not a curve point (y = 2): accepted without validation, ids still derived.
  std::array<uint8_t, 32> bytes{};
  bytes[0] = 2;
  const auto kp = EntityKeypair::from_public_key(bytes);
  EXPECT_EQ(kp.entity_id().bytes(), bytes);
  EXPECT_EQ(kp.node_id(), derive_node_id(bytes));
}

TEST(EntityKeypair, SignsPureEd25519OverTheMessageAsGiven) {
  // RFC 8032 test 2: the keypair signs exactly as bare Ed25519 does.
  std::array<uint8_t, 32> seed{};
  // This is an ASSERT because a failed decode would leave the seed all zero and the vector check
  // would then be meaningless.
  ASSERT_TRUE(wire::hex_decode_into("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", seed));
  const auto kp = EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed));
  const std::vector<uint8_t> message = {0x72};
  const auto sig = kp.sign(message);
  EXPECT_EQ(wire::hex_encode(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb"
            "4302aeeb00d291612bb0c00");
  // try_sign on a full keypair succeeds and gives the same bytes as sign.
  auto tried = kp.try_sign(message);
  ASSERT_TRUE(tried);
  EXPECT_EQ(*tried, sig);
  // Strict verification uses the entity id bytes as the public key, so the id is the Ed25519
  // public key itself.
  EXPECT_TRUE(wire::ed25519_verify_strict(kp.entity_id().bytes(), message, sig));
}

TEST(EntityKeypair, TrySignOnPublicOnlyReturnsTheError) {
  const auto pub = EntityKeypair::from_public_key(EntityKeypair::generate().entity_id());
  auto r = pub.try_sign(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EntityError{EntityError::Kind::PublicOnly});
  // Pins the enumerator's integer value at 2, so reordering EntityError::Kind fails here.
  EXPECT_EQ(static_cast<int>(r.error().kind), 2);
  EXPECT_EQ(r.error().text(), "cannot sign with a public-only keypair");
}

TEST(EntityKeypairDeathTest, SignOnPublicOnlyIsFatalWithItsText) {
  const auto pub = EntityKeypair::from_public_key(EntityKeypair::generate().entity_id());
  // The block runs in a child process, so the hook set there does not leak into other tests. The
  // matcher is a regex, which is why the brackets and parentheses are escaped.
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view m) { fprintf(stderr, "panic hook: [%.*s]\n", int(m.size()), m.data()); });
        (void)pub.sign(std::vector<uint8_t>{1});
      },
      "panic hook: \\[EntityKeypair::sign called on public-only keypair \xe2\x80\x94 use try_sign or check "
      "is_read_only\\(\\) before signing\\]");
}

using ::qel::testing::failing_getrandom;

// The pattern is anchored at both ends, so the child's output must be the FATAL line alone,
// without the hook's "panic hook ran" line.
TEST(EntityKeypairDeathTest, GenerateWritesTheFatalLineWhenTheRandomSourceFails) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view) { fprintf(stderr, "panic hook ran\n"); });
        wire::set_getrandom_for_testing(failing_getrandom);
        (void)EntityKeypair::generate();
      },
      "^FATAL: EntityKeypair::generate getrandom failure \\(getrandom: Input/output error \\(os error 5\\)\\); "
      "aborting to avoid weak ed25519 secret\n$");
}

// Each id is the first 8 bytes, read little-endian, of the entity id hashed with keyed BLAKE2s
// under its own label. The two labels must give different values.
TEST(Derivation, NodeIdAndOriginHashAreTheFirst8BytesOfTheLabelledDigests) {
  const auto kp = EntityKeypair::generate();
  const auto& id = kp.entity_id().bytes();
  const auto node_digest = keyed_blake2s(id, wire::labels::bytes(wire::labels::kNodeId));
  const auto origin_digest = keyed_blake2s(id, wire::labels::bytes(wire::labels::kOrigin));
  EXPECT_EQ(kp.node_id(), first_8_le(node_digest));
  EXPECT_EQ(kp.origin_hash(), first_8_le(origin_digest));
  EXPECT_EQ(kp.node_id(), derive_node_id(kp.entity_id()));
  EXPECT_EQ(kp.origin_hash(), derive_origin_hash(kp.entity_id()));
  EXPECT_NE(kp.node_id(), kp.origin_hash());
}

// Fixed values: the labels are part of the wire format, so these must never change. Computed with
//   hashlib.blake2s(bytes(range(32)), key=b"qel-node-id-v1") and key=b"qel-origin-v1".
TEST(Derivation, FixedVectorsForTheWireLabels) {
  // Pins the label strings themselves, since they are hashed into every node id and origin hash.
  EXPECT_EQ(wire::labels::kNodeId, "qel-node-id-v1");
  EXPECT_EQ(wire::labels::kOrigin, "qel-origin-v1");
  std::array<uint8_t, 32> id{};
  // Uses the entity id 00 01 02 ... 1f.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(wire::hex_encode(keyed_blake2s(id, wire::labels::bytes(wire::labels::kNodeId))),
            "985dc78cea71325577658e9b0e7ebc49a06dd467f03a8c027a46f28b461e3dfa");
  EXPECT_EQ(wire::hex_encode(keyed_blake2s(id, wire::labels::bytes(wire::labels::kOrigin))),
            "8be347408fa74a45d0b2cab69e1469ffe0c1c50bdc7d2691f318a461b58bd947");
  // These are the first 8 bytes of the digests above read little-endian. For example, 98 5d c7 8c
  // ea 71 32 55 becomes 0x553271ea8cc75d98.
  EXPECT_EQ(derive_node_id(id), 0x553271ea8cc75d98ull);
  EXPECT_EQ(derive_origin_hash(id), 0x454aa78f4047e38bull);
}

// a and b share bytes 0..7 but differ at bytes 8 and 31. The text forms show only the first 8
// bytes, while equality compares all 32.
TEST(EntityId, TextFormsShowTheFirstEightBytes) {
  std::array<uint8_t, 32> a{}, b{};
  for (std::size_t i = 0; i < 32; ++i) a[i] = b[i] = static_cast<uint8_t>(0xa0 + i);
  b[8] ^= 0xff;
  b[31] ^= 0xff;
  const EntityId ia(a), ib(b);
  EXPECT_EQ(ia.short_hex(), "a0a1a2a3a4a5a6a7...");
  EXPECT_EQ(ia.debug(), "EntityId(a0a1a2a3a4a5a6a7...)");
  const std::string random_debug = EntityKeypair::generate().entity_id().debug();
  // The expected length is 9 for "EntityId(", 16 hex digits, 3 for the dots and 1 for the
  // parenthesis, which makes 29.
  ASSERT_EQ(random_debug.size(), std::string("EntityId(").size() + 16 + 3 + 1);
  EXPECT_EQ(random_debug.substr(0, 9), "EntityId(");
  // The first non-hex character after the prefix sits at 9 + 16 = 25, and the digits must be
  // lowercase.
  EXPECT_EQ(random_debug.find_first_not_of("0123456789abcdef", 9), 25u);
  EXPECT_EQ(random_debug.substr(25), "...)");
  EXPECT_NE(ia, ib);
  EXPECT_EQ(ia.debug(), ib.debug());
}

// A copy keeps the signing key and signs identically. Assignment replaces both the ids and the
// signing ability.
TEST(EntityKeypair, CopiesSignAndDeriveAsTheOriginal) {
  const auto full = EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed_of(0x22)));
  const EntityKeypair copy = full;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.entity_id(), full.entity_id());
  EXPECT_EQ(copy.node_id(), full.node_id());
  EXPECT_EQ(copy.origin_hash(), full.origin_hash());
  EXPECT_FALSE(copy.is_read_only());
  const std::vector<uint8_t> message = {9, 9, 9};
  EXPECT_EQ(copy.sign(message), full.sign(message));

  const auto pub = EntityKeypair::from_public_key(full.entity_id());
  EntityKeypair assigned = EntityKeypair::generate();
  // Assigning a public-only keypair over a generated full one makes it read-only. Assigning the
  // full one back restores signing.
  assigned = pub;
  EXPECT_TRUE(assigned.is_read_only());
  EXPECT_EQ(assigned.node_id(), full.node_id());
  assigned = full;
  EXPECT_FALSE(assigned.is_read_only());
  EXPECT_EQ(assigned.sign(message), full.sign(message));
}

}  // namespace
}  // namespace qel::identity
