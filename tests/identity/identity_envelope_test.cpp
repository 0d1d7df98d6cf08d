/*
 * Tests the identity envelope, which seals an entity keypair's secret seed to a target X25519 key
 * under a fresh ephemeral key. The sealed seed carries an Ed25519 attestation over the target key
 * and a 32-byte binding. The encoding is 209 bytes: version byte 0, target key 1..33, ephemeral
 * key 33..65, ciphertext and tag 65..113, signer key 113..145, attestation 145..209. A
 * deterministic random source makes one seal reproduce a fixed vector. Every open check, and every
 * flipped byte, is driven from copies of that vector and must refuse with its own text.
 */
#include "src/adapter/qel/identity/identity_envelope.hpp"

#include "tests/support/random_seam.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

using Kind = IdentityEnvelopeError::Kind;
using ::qel::testing::counting_getrandom;
using ::qel::testing::failing_getrandom;
using ::qel::testing::ScopedGetrandom;

// The fixed vector's inputs.
EntityKeypair daemon_keypair() { return EntityKeypair::from_signing_key(qel::testing::key_of(0x11)); }
// Supplies another identity for the wrong-signer and wrong-origin cases.
EntityKeypair other_keypair() { return EntityKeypair::from_signing_key(qel::testing::key_of(0x33)); }

// Builds an X25519 keypair from a secret filled with one byte. The target uses 0x22 and the wrong
// recipient 0x44.
wire::X25519Keypair x25519_of(uint8_t fill) {
  std::array<uint8_t, 32> secret{};
  secret.fill(fill);
  return wire::X25519Keypair::from_secret(secret);
}
wire::X25519Keypair target_keypair() { return x25519_of(0x22); }

// Fills the binding with first, first+1, ..., with the cast wrapping each value modulo 256.
// kBinding starts at 0xa0, and binding_from(0x00) gives a different snapshot's binding.
EnvelopeBinding binding_from(uint8_t first) {
  EnvelopeBinding b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
const EnvelopeBinding kBinding = binding_from(0xa0);

// Computed independently with python3 (hashlib BLAKE2s, the `cryptography` package's X25519,
// Ed25519 and ChaCha20-Poly1305, HChaCha20 written out and checked against its published vector);
// the script is tests/identity/identity_envelope_vector.py.
constexpr const char* kVectorHex =
    "010faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f"
    "2079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a5"
    "1a567a1f22d9f8e65efe64640e2aa38ccb2716f5de0a8ab1819f2fb80c431a9e"
    "3ca30427ea8977a4ad3347afd6ac4076d3d04ab232742bb4ab3a1368bd4615e4"
    "e6d0224ab71a016baf8520a332c9778737a31c0ce543fd4d179bf8b709677f89"
    "ff75cc7d155cda9347f5be0e22800bf343349bb40b02c74908cea7e4de49aad8"
    "3ea1ac347a11a484216b24cbc2d6536c0f";

// Decodes the constant afresh on each call, so each caller gets its own copy to alter.
std::vector<uint8_t> vector_bytes() { return *wire::hex_decode(kVectorHex); }

// Reports a refused seal as a non-fatal failure with its text. The binding defaults to kBinding.
IdentityEnvelope seal_ok(const EntityKeypair& keypair, const wire::X25519PublicKey& target,
                         const EnvelopeBinding& binding = kBinding) {
  auto sealed = IdentityEnvelope::seal(binding, keypair, target);
  if (!sealed) ADD_FAILURE() << sealed.error().text();
  return *sealed;
}

// Round trip: opening with the right binding, expected origin and recipient must give back a full
// keypair with the same seed, ids and signatures.
TEST(IdentityEnvelope, SealThenOpenRestoresTheSameKeypair) {
  const auto daemon = EntityKeypair::generate();
  const auto target = wire::X25519Keypair::generate();
  ASSERT_TRUE(target);
  const auto bytes = seal_ok(daemon, target->public_key).encode();
  auto opened = open_identity_envelope(bytes, kBinding, daemon.origin_hash(), *target);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->is_read_only());
  EXPECT_EQ(opened->entity_id(), daemon.entity_id());
  EXPECT_EQ(opened->node_id(), daemon.node_id());
  EXPECT_EQ(opened->origin_hash(), daemon.origin_hash());
  ASSERT_NE(opened->signing_key(), nullptr);
  EXPECT_TRUE(std::ranges::equal(opened->signing_key()->seed(), daemon.signing_key()->seed()));
  const std::vector<uint8_t> message = {1, 2, 3};
  EXPECT_EQ(opened->sign(message), daemon.sign(message));
}

TEST(IdentityEnvelope, ByteLayoutMatchesTheFixedVector) {
  // Without the fixed source, each seal draws a new ephemeral key and the bytes could never equal
  // the vector.
  const ScopedGetrandom fixed(counting_getrandom<0x40>);  // ephemeral secret 0x40, 0x41, ...
  const auto target = target_keypair();
  const auto daemon = daemon_keypair();
  const auto envelope = seal_ok(daemon, target.public_key);
  const auto bytes = envelope.encode();
  EXPECT_EQ(wire::hex_encode(bytes), kVectorHex);

  // The fields sit where the layout says.
  EXPECT_EQ(bytes[0], 1);
  // The target public key follows the version byte directly.
  EXPECT_TRUE(std::equal(target.public_key.begin(), target.public_key.end(), bytes.begin() + 1));
  std::array<uint8_t, 32> ephemeral_secret{};
  // Runs the same counting source again to get the ephemeral secret the seal drew. Its public key
  // must sit at offset 33.
  counting_getrandom<0x40>(ephemeral_secret.data(), ephemeral_secret.size(), 0);
  const auto ephemeral = wire::x25519_public_key(ephemeral_secret);
  EXPECT_TRUE(std::equal(ephemeral.begin(), ephemeral.end(), bytes.begin() + 33));
  // The signer key sits at 113, after 48 bytes of ciphertext and tag starting at 65.
  EXPECT_TRUE(std::equal(daemon.entity_id().bytes().begin(), daemon.entity_id().bytes().end(), bytes.begin() + 113));
  // The attested message is 64 bytes: the target key, then the binding at offset 32. The signature
  // occupies 145..209, the end of the encoding.
  std::array<uint8_t, 64> attested{};
  std::copy(target.public_key.begin(), target.public_key.end(), attested.begin());
  std::copy(kBinding.begin(), kBinding.end(), attested.begin() + 32);
  const auto signature = daemon.sign(attested);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), bytes.begin() + 145));

  // Decoding gives back the same envelope, and the vector opens to the daemon's keypair.
  auto decoded = IdentityEnvelope::decode(vector_bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, envelope);
  EXPECT_EQ(decoded->encode(), bytes);
  auto opened = decoded->open(kBinding, daemon.origin_hash(), target);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->entity_id(), daemon.entity_id());
}

// The attestation covers only target and binding, so it repeats across seals while the ephemeral
// key and ciphertext change.
TEST(IdentityEnvelope, SealingTwiceDrawsAFreshEphemeralKey) {
  const auto target = target_keypair();
  const auto daemon = daemon_keypair();
  const auto a = seal_ok(daemon, target.public_key);
  const auto b = seal_ok(daemon, target.public_key);
  EXPECT_NE(a.ephemeral(), b.ephemeral());
  EXPECT_NE(a.ciphertext(), b.ciphertext());
  EXPECT_EQ(a.target(), b.target());
  EXPECT_EQ(a.signer(), b.signer());
  EXPECT_EQ(a.attestation(), b.attestation());  // Ed25519 is deterministic over the same message
}

// A public-only source has no seed to seal, so seal refuses it. The refusal text must also format
// through fmt as the runtime's log line does.
TEST(IdentityEnvelope, SealRefusals) {
  const auto daemon = daemon_keypair();
  const auto public_only = EntityKeypair::from_public_key(daemon.entity_id());
  auto refused = IdentityEnvelope::seal(kBinding, public_only, target_keypair().public_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::PublicOnlySource);
  EXPECT_EQ(refused.error().text(), "identity envelope: source keypair is public-only; cannot attest");
  // The text the daemon runtime reports for a refused seal.
  EXPECT_EQ(fmt::format("identity envelope seal failed for daemon {:#x}: {}", 0x2aULL, refused.error()),
            "identity envelope seal failed for daemon 0x2a: identity envelope: source keypair is public-only; "
            "cannot attest");

  // A small-order target key makes the shared secret all zero, which anyone can compute.
  const wire::X25519PublicKey zero{};
  wire::X25519PublicKey order_two{};
  order_two[0] = 1;
  for (const auto& target : {zero, order_two}) {
    auto small = IdentityEnvelope::seal(kBinding, daemon, target);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "identity envelope: target X25519 public key is of small order");
  }
}

// Same pattern as the keypair test: the anchored pattern expects only the FATAL line for the
// seal's random failure.
TEST(IdentityEnvelopeDeathTest, SealWritesTheFatalLineWhenTheRandomSourceFails) {
  const auto daemon = daemon_keypair();
  const auto target = target_keypair().public_key;
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view) { fprintf(stderr, "panic hook ran\n"); });
        wire::set_getrandom_for_testing(failing_getrandom);
        (void)IdentityEnvelope::seal(kBinding, daemon, target);
      },
      "^FATAL: IdentityEnvelope::seal getrandom failure \\(getrandom: Input/output error \\(os error 5\\)\\); "
      "aborting to avoid weak X25519 ephemeral\n$");
}

// One opener case: the envelope bytes, the snapshot's binding and expected origin, the recipient.
struct OpenCase {
  std::string name;
  std::vector<uint8_t> bytes;
  EnvelopeBinding binding = kBinding;
  // The defaults are the fixed vector's own binding, origin and recipient, so a case that gives
  // only a name and bytes tests the bytes alone.
  uint64_t expected_origin = daemon_keypair().origin_hash();
  wire::X25519Keypair recipient = target_keypair();
};

// Overwrites the bytes starting at offset with field. By default it starts from a fresh copy of
// the fixed vector.
std::vector<uint8_t> with_field(std::size_t offset, std::span<const uint8_t> field,
                                std::vector<uint8_t> bytes = vector_bytes()) {
  std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

// Every case must be refused with exactly the given text. The case name is added to both failure
// messages.
void expect_refused(const OpenCase& c, const std::string& text) {
  auto opened = open_identity_envelope(c.bytes, c.binding, c.expected_origin, c.recipient);
  ASSERT_FALSE(opened) << c.name << " opened";
  EXPECT_EQ(opened.error().text(), text) << c.name;
}

TEST(IdentityEnvelopeOpen, EachCheckRefusesWithItsText) {
  const std::string attestation = "identity envelope: attestation signature invalid";
  const std::string open_failed = "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
  const std::string origin = "identity envelope: decrypted seed's origin_hash does not match expected";
  const std::string signer_key = "identity envelope: signer_pub is not a valid ed25519 point";

  const auto daemon = daemon_keypair();
  const auto other = other_keypair();
  const auto target = target_keypair();

  // Attestation by another key over the same target and binding, beside the daemon's own seed.
  const auto by_other = seal_ok(other, target.public_key).encode();
  // Takes the other key's signer and attestation, 96 bytes from 113, and places them beside the
  // daemon's ciphertext.
  auto swapped_signer = with_field(113, std::span(by_other).subspan(113, 96));
  // The other key sealing its own seed: a well-formed envelope for the wrong identity.
  const auto other_whole = std::vector<uint8_t>(by_other.begin(), by_other.end());
  // The daemon's key attested under another key's name.
  auto foreign_signature = with_field(145, std::span(by_other).subspan(145, 64));

  std::array<uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  not_a_point[31] = 0x7f;  // y = 2^255 - 1, above the field prime
  std::array<uint8_t, 32> identity_point{};
  identity_point[0] = 1;  // small order
  // An all-zero ephemeral key is expected to fail as a failed seal_open, not with a small-order
  // text of its own.
  const wire::X25519PublicKey zero_ephemeral{};

  // Changes only byte 0, so the length stays 209 and the version check is what fails.
  auto versioned = [](uint8_t v) {
    auto b = vector_bytes();
    b[0] = v;
    return b;
  };
  // Truncates or pads the vector with zeros to n bytes, leaving the version byte valid so the
  // length check is what fails.
  auto sized = [](std::size_t n) {
    auto b = vector_bytes();
    b.resize(n, 0);
    return b;
  };

  // The single byte 0xff reports its version, while the empty input reports its length. So a bad
  // first byte is reported before the total length.
  const std::vector<std::pair<OpenCase, std::string>> cases = {
      {{"wrong target key", vector_bytes(), kBinding, daemon.origin_hash(), x25519_of(0x44)}, open_failed},
      {{"binding of another snapshot", vector_bytes(), binding_from(0x00)}, attestation},
      {{"expected origin of another daemon", vector_bytes(), kBinding, other.origin_hash()}, origin},
      {{"attestation by another key", swapped_signer}, attestation},
      {{"another daemon's whole envelope", other_whole}, origin},
      {{"signature by another key under the daemon's name", foreign_signature}, attestation},
      {{"signer not a curve point", with_field(113, not_a_point)}, signer_key},
      {{"signer of small order", with_field(113, identity_point)}, signer_key},
      {{"ephemeral of small order", with_field(33, zero_ephemeral)}, open_failed},
      {{"version 2", versioned(2)}, "identity envelope: unknown wire version 0x02 (expected 0x01)"},
      {{"version 0", versioned(0)}, "identity envelope: unknown wire version 0x00 (expected 0x01)"},
      {{"version 0xff truncated", {0xff}}, "identity envelope: unknown wire version 0xff (expected 0x01)"},
      {{"empty", {}}, "identity envelope: 0 bytes (expected 209)"},
      {{"truncated by one", sized(208)}, "identity envelope: 208 bytes (expected 209)"},
      {{"one byte too many", sized(210)}, "identity envelope: 210 bytes (expected 209)"},
      {{"doubled", sized(418)}, "identity envelope: 418 bytes (expected 209)"},
  };
  for (const auto& [c, text] : cases) expect_refused(c, text);
}

// Flips bit 0 and bit 7 of every byte from 1 to 208, which is 416 opens. The version byte is left
// to the cases above.
TEST(IdentityEnvelopeOpen, AFlippedByteInEachRegionIsRefused) {
  struct Region {
    const char* name;
    std::size_t from, to;
    std::vector<std::string> texts;  // what a flip there may give
  };
  const std::vector<Region> regions = {
      {"target key", 1, 33, {"identity envelope: attestation signature invalid"}},
      {"ephemeral key", 33, 65, {"identity envelope: seal_open failed (wrong target key or tampered ciphertext)"}},
      {"ciphertext and tag", 65, 113,
       {"identity envelope: seal_open failed (wrong target key or tampered ciphertext)"}},
      // A flipped key either stops decoding as a point or decodes to another key.
      {"signer key", 113, 145,
       {"identity envelope: signer_pub is not a valid ed25519 point",
        "identity envelope: attestation signature invalid"}},
      {"attestation", 145, 209, {"identity envelope: attestation signature invalid"}},
  };
  for (const auto& region : regions) {
    for (std::size_t offset = region.from; offset < region.to; ++offset) {
      for (const uint8_t bit : {0x01, 0x80}) {
        auto bytes = vector_bytes();
        bytes[offset] ^= bit;
        // Rebuilds the daemon and target keypairs on every iteration, so no state carries over
        // between flips.
        auto opened = open_identity_envelope(bytes, kBinding, daemon_keypair().origin_hash(), target_keypair());
        ASSERT_FALSE(opened) << region.name << " byte " << offset << " bit " << int(bit);
        EXPECT_NE(std::find(region.texts.begin(), region.texts.end(), opened.error().text()), region.texts.end())
            << region.name << " byte " << offset << ": " << opened.error().text();
      }
    }
  }
}

// Errors compare by kind and, for unknown_version, by the version byte. The version is printed as
// two hex digits.
TEST(IdentityEnvelopeError, TextsAndEquality) {
  EXPECT_EQ(IdentityEnvelopeError::unknown_version(0x2a).text(),
            "identity envelope: unknown wire version 0x2a (expected 0x01)");
  EXPECT_EQ(IdentityEnvelopeError::unknown_version(2), IdentityEnvelopeError::unknown_version(2));
  EXPECT_NE(IdentityEnvelopeError::unknown_version(2), IdentityEnvelopeError::unknown_version(3));
  EXPECT_EQ(IdentityEnvelopeError::of(Kind::OpenFailed), IdentityEnvelopeError::of(Kind::OpenFailed));
  EXPECT_NE(IdentityEnvelopeError::of(Kind::OpenFailed), IdentityEnvelopeError::of(Kind::AttestationInvalid));
}

}  // namespace
}  // namespace qel::identity
