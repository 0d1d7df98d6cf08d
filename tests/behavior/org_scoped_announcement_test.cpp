/*
 * Checks how organisation-scoped announcements are sealed, encoded, decoded, opened and
 * signature-checked, both against a fixed byte vector and against records built to break each
 * rule. A shared Fixture supplies the signer, the org certificate, the audience, grant, key,
 * sequence and expiry. Its forged helper re-encrypts any plaintext with a valid tag and a valid
 * signature, so the framing rules inside open can be reached past authentication. Byte-exact tests
 * install a counting random seam for the nonce. The tests model the receiver's order: decode, then
 * open, then verify_signature.
 */
#include "src/adapter/qel/behavior/org_scoped_ann.hpp"

#include "tests/support/random_seam.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using namespace ::qel::identity;

using ::qel::testing::counting_getrandom;
using ::qel::testing::failing_getrandom;
using ::qel::testing::key_of;
using ::qel::testing::ScopedGetrandom;
using K = ScopedAnnouncementError::Kind;
using Key = std::array<uint8_t, 32>;

// Fills N bytes with first, first+step, first+2*step, and so on, wrapping modulo 256. For example,
// counting<32>(3, 7) gives 3, 10, 17, ..., ending at 3 + 7*31 = 220.
template <std::size_t N>
std::array<uint8_t, N> counting(uint8_t first, uint8_t step = 1) {
  std::array<uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + step * i);
  return out;
}

// The error of a result, or nothing when it succeeded (so a wrong success fails the test only).
template <typename T>
std::optional<ScopedAnnouncementError> error_of(const Result<T, ScopedAnnouncementError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

// A failed hex decode is reported through EXPECT_TRUE and yields an empty vector, so the calling
// test keeps running and fails on its own comparisons.
std::vector<uint8_t> unhex(std::string_view text) {
  auto r = wire::hex_decode(text);
  EXPECT_TRUE(r.ok());
  return r ? *r : std::vector<uint8_t>{};
}

// Sender, organisation and audience of every test; the certificate is the org's, for the sender.
struct Fixture {
  // Fixed keys from key_of make every signature, and with it the fixed vector, reproducible. The
  // org's public key serves as its OrgId.
  EntityKeypair signer = EntityKeypair::from_signing_key(key_of(0x11));
  wire::Ed25519SigningKey org_key = key_of(0x22);
  OrgId org = org_key.public_key();
  OrgCert cert;
  AudienceId audience = counting<32>(0xA0);
  GrantId grant = counting<32>(0xC0);
  Key key = counting<32>(3, 7);
  // Each byte position differs, so a byte-order mistake in the sequence field changes the output.
  uint64_t sequence = 0x0102030405060708;
  // This is 3600 seconds after the certificate's not_before, inside its 86400-second validity
  // window.
  uint64_t expires_at = 1700003600;

  Fixture() {
    cert.subject = signer.entity_id();
    cert.not_before = 1700000000;
    cert.not_after = 1700086400;
    cert.generation = 3;
    cert.sign(org_key);
  }

  Result<OrgScopedAnnouncement, ScopedAnnouncementError> seal(std::span<const uint8_t> payload) const {
    return OrgScopedAnnouncement::seal(signer, org, cert, audience, grant, key, sequence, expires_at, payload);
  }
  // Seals and expects success, returning the record itself. A failure is reported with the error's
  // text.
  OrgScopedAnnouncement sealed(std::span<const uint8_t> payload) const {
    auto r = seal(payload);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return *r;
  }

  // A record whose ciphertext is `plaintext` sealed under the fixture's key with a valid tag and a
  // valid signature: what a key holder who breaks the framing rules could send.
  OrgScopedAnnouncement forged(std::vector<uint8_t> plaintext) const {
    // Starts from a genuinely sealed record, so the header fields and nonce are the ones seal
    // produced. Only the ciphertext and signature are replaced.
    OrgScopedAnnouncement r = sealed({});
    // The associated data is signer, owner org, audience and grant id (32 bytes each), then
    // sequence and expires_at as little-endian u64: 4*32 + 2*8 = 144 bytes. It must match what
    // open authenticates byte for byte, or every forged record would fail with Crypto before
    // reaching the framing checks. The owner certificate is not part of it.
    std::array<uint8_t, 144> ad{};
    uint8_t* p = std::copy(r.signer.bytes().begin(), r.signer.bytes().end(), ad.data());
    p = std::copy(r.owner_org.begin(), r.owner_org.end(), p);
    p = std::copy(r.audience.begin(), r.audience.end(), p);
    p = std::copy(r.grant_id.begin(), r.grant_id.end(), p);
    wire::store_le<uint64_t>(p, r.sequence);
    wire::store_le<uint64_t>(p + 8, r.expires_at);
    const std::size_t n = plaintext.size();
    // Adds 16 bytes of room for the tag. The seal encrypts the first n bytes in place and writes
    // the tag after them, giving a ciphertext of n + 16 bytes.
    plaintext.resize(n + wire::kAeadTagLen);
    wire::xchacha20poly1305_seal(key, r.nonce, ad, std::span<uint8_t>(plaintext.data(), n),
                                 std::span<uint8_t, 16>(plaintext.data() + n, 16));
    r.ciphertext = std::move(plaintext);
    // Re-signed after the ciphertext changes, so the record carries a signature over its current
    // signed message.
    r.signature = signer.sign(r.signed_message());
    return r;
  }
};

// A framed plaintext: the u16 length, then the payload, then zeros up to `padded` bytes.
std::vector<uint8_t> framed(uint16_t prefix, std::size_t payload_len, std::size_t padded) {
  // Example: framed(10, 10, 256) holds 0x0A 0x00, then ten payload bytes 0x30..0x39 at offsets
  // 2..11, then zeros up to byte 255.
  std::vector<uint8_t> out(padded, 0);
  if (padded >= 2) wire::store_le<uint16_t>(out.data(), prefix);
  // Payload bytes stop at the buffer's end, and prefix and payload_len are independent. This lets
  // rows declare a length that disagrees with the bytes present, as framed(255, 254, 256) does.
  for (std::size_t i = 0; i < payload_len && 2 + i < padded; ++i) out[2 + i] = static_cast<uint8_t>(0x30 + i % 64);
  return out;
}

// Codes run from 0 to 5 in row order, and formatting through fmt must give exactly the text that
// text() returns.
TEST(ScopedAnnouncementError, CodesAndTexts) {
  struct Row {
    ScopedAnnouncementError error;
    uint8_t code;
    const char* text;
  } rows[] = {
      {ScopedAnnouncementError::too_large(5888), 0, "scoped announcement payload too large: 5888 bytes (max 5737)"},
      {ScopedAnnouncementError::of(K::Crypto), 1, "scoped announcement sealing or authentication failed"},
      {ScopedAnnouncementError::of(K::Malformed), 2, "malformed scoped announcement payload"},
      {ScopedAnnouncementError::of(K::InvalidSignature), 3, "scoped announcement signature does not verify"},
      {ScopedAnnouncementError::of(K::InvalidEncoding), 4, "invalid scoped announcement wire format"},
      {ScopedAnnouncementError::of(K::PublicOnly), 5, "cannot sign a scoped announcement with a public-only keypair"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.text(), row.text);
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
  }
}

// Computed independently of this code: Python's `cryptography` package (Ed25519 and IETF
// ChaCha20-Poly1305) with HChaCha20 written out for the XChaCha20 subkey, from the fixture's
// inputs, the label "qel-org-scoped-ann-v1" and the nonce 0x50..0x67.
constexpr std::string_view kFixedVector =
    "01d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737a09aa5f47a6759802ff955f8dc2d2a"
    "14a5c99d23be97f864127ff9383455a4f0a09aa5f47a6759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4"
    "f0d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c977873700f153650000000080425565000000"
    "00030000000000000000000000065279d2114fc77e1bb4ca3045b2c62590c23286fb0874f424fbe138a2c733de3e3c04"
    "19005bc7e1d93752c49d7f00a342fde518fb6975e3d12ad2b0b65e0905a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2"
    "b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf080706"
    "050403020110ff536500000000505152535455565758595a5b5c5d5e5f60616263646566671001d75a4f0c94d63f7871"
    "cf745b27711fab68408b6b977c1ed265fe0879215edb7a1cc62f259bb466ccb1ddce5e782896cda94a936b9cf1f535a0"
    "11d2f731b3fdd140f60a600d569eccad5ab05903f01b7642b93430e20482ffbcb35753c1e0b6ab93c7e99bb24d6ebc68"
    "a8ae9f353d9f0f7eecf14aa8eae177a2cc56a9e0a25ebf47161eb4af227f94d5ab673e4ecaa28ab2766dddb150bdadfd"
    "2400b1c9e33d518dfcc718fee3ab129199a0552b351a4500a269e6dc243268a03285c413dd71cc492d22b948d7ddffb4"
    "7c54d0eb498dd728a0cb48ac6af03ba8b8cd8d6fb882ee6c36d5357f83d27d6da0c3be1d15d1a3ad4357bb64c5ec8877"
    "ca0488433967282238536ff197773963f2b803dea82d333baaa03b8d93c5637b7d0344b3d048e4dd7b9f400cd2506f0a"
    "0b1083e714f45101d6b213e3ee77478147db5d6d70d2b5befeda61457857da373cca5568e0940a";

TEST(OrgScopedAnnouncement, SealsTheFixedVectorByteForByte) {
  ScopedGetrandom nonce_source(counting_getrandom<0x50>);  // nonce 0x50, 0x51, ...
  Fixture f;
  const auto payload = ascii("capability set: gpu=2 region=eu");
  const auto record = f.sealed(payload);

  // The whole encoded record must equal the independently computed vector, so any change to field
  // order, nonce handling or framing shows up here.
  const auto wire_form = record.encode();
  EXPECT_EQ(wire::hex_encode(wire_form), kFixedVector);
  // That is 327 bytes of header and length field, 272 of ciphertext (one 256-byte padded bucket
  // plus the 16-byte tag) and a 64-byte signature.
  ASSERT_EQ(wire_form.size(), 327u + 272u + 64u);
  // encode_scoped_announcement yields the same bytes minus the trailing 64-byte signature.
  const auto body = encode_scoped_announcement(record);
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()),
            std::vector<uint8_t>(wire_form.begin(), wire_form.end() - 64));

  // The vector read back is the same record and opens to the payload.
  const auto decoded = OrgScopedAnnouncement::decode(unhex(kFixedVector));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, record);
  const auto opened = decoded->open(f.key);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, payload);
}

TEST(OrgScopedAnnouncement, RoundTripsEveryBucketBoundary) {
  Fixture f;
  // Each row pairs a payload length with its ciphertext size: the 2-byte prefix plus payload is
  // padded to a multiple of 256, then 16 tag bytes are added. 254+2 = 256 fills one bucket (272);
  // 255+2 = 257 needs two (528); 5374+2 = 5376 is 21 buckets (5392); 5630+2 = 5632 is the
  // 22-bucket limit (5648).
  struct Row {
    std::size_t payload;
    std::size_t ciphertext;
  } rows[] = {{0, 272}, {1, 272}, {254, 272}, {255, 528}, {510, 528}, {511, 784}, {5374, 5392}, {5375, 5648},
              {5630, 5648}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    std::vector<uint8_t> payload(row.payload);
    // A varying byte pattern, so a shifted or truncated payload fails the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 1);
    const auto record = f.sealed(payload);
    EXPECT_EQ(record.ciphertext.size(), row.ciphertext);
    EXPECT_TRUE(record.verify_signature().ok());

    const auto decoded = OrgScopedAnnouncement::decode(record.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, record);
    const auto opened = decoded->open(f.key);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, payload);
  }
}

TEST(OrgScopedAnnouncement, EmptyPayloadPlaintextStartsWithTwoZeroBytes) {
  ScopedGetrandom nonce_source(counting_getrandom<0x50>);  // nonce 0x50, 0x51, ...
  Fixture f;
  // forged below seals once more under the same counting seam, so the comparison rests on both
  // records getting the nonce 0x50, 0x51, ...
  const auto record = f.sealed({});
  // Sealing zeros under the same key, nonce and data gives the keystream; the ciphertext of an
  // empty payload equals it, so every plaintext byte (prefix and padding) is zero.
  const auto again = f.forged(std::vector<uint8_t>(256, 0));
  EXPECT_EQ(again.ciphertext, record.ciphertext);
}

TEST(OrgScopedAnnouncement, EverySealDrawsAFreshNonce) {
  Fixture f;
  const auto payload = ascii("same payload");
  // No seam is installed here, so both seals draw from the real random source. Equal nonces would
  // also make the two ciphertexts of this same payload equal.
  const auto a = f.sealed(payload);
  const auto b = f.sealed(payload);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(OrgScopedAnnouncement, SealRefusals) {
  Fixture f;
  // 5631 + 2 = 5633 bytes need 23 buckets, and the error reports their padded size, 23 * 256 =
  // 5888, rather than the payload length.
  EXPECT_EQ(error_of(f.seal(std::vector<uint8_t>(5631))), ScopedAnnouncementError::too_large(5888));
  EXPECT_EQ(error_of(f.seal(std::vector<uint8_t>(5631))).value_or(ScopedAnnouncementError{}).text(),
            "scoped announcement payload too large: 5888 bytes (max 5737)");
  // 100000 + 2 = 100002 rounds up to 391 buckets: 391 * 256 = 100096.
  EXPECT_EQ(error_of(f.seal(std::vector<uint8_t>(100000))), ScopedAnnouncementError::too_large(100096));

  // A keypair built from the public entity id alone cannot sign, so seal refuses it with
  // PublicOnly.
  const auto public_only = EntityKeypair::from_public_key(f.signer.entity_id());
  const auto r = OrgScopedAnnouncement::seal(public_only, f.org, f.cert, f.audience, f.grant, f.key, 1, 2,
                                             ascii("payload"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ScopedAnnouncementError::of(K::PublicOnly));
  EXPECT_EQ(r.error().text(), "cannot sign a scoped announcement with a public-only keypair");
}

TEST(OrgScopedAnnouncementDeathTest, SealEndsTheProcessWhenTheRandomSourceFails) {
  Fixture f;
  // The failing source is installed inside the death statement, so only the child process that
  // runs it sees it. The anchored pattern must match the whole fatal line, OS error text included.
  EXPECT_DEATH(
      {
        wire::set_getrandom_for_testing(failing_getrandom);
        (void)f.seal(ascii("payload"));
      },
      "^FATAL: scoped-announcement nonce getrandom failure \\(getrandom: Input/output error \\(os error 5\\)\\); "
      "aborting to avoid nonce reuse\n$");
}

// One byte flipped in each region of the wire form, the first and the last byte of each: the first
// refusal of decoding, opening and the signature check the receiver makes.
TEST(OrgScopedAnnouncement, FlippedByteInEachRegionIsRefused) {
  Fixture f;
  const auto good = f.sealed(ascii("capability set: gpu=2 region=eu")).encode();
  // 327 + 272 + 64 bytes, as in the fixed-vector test, so the offsets below fall on the region
  // bounds.
  ASSERT_EQ(good.size(), 663u);
  const auto decode_error = ScopedAnnouncementError::of(K::InvalidEncoding);
  const auto crypto = ScopedAnnouncementError::of(K::Crypto);
  const auto signature = ScopedAnnouncementError::of(K::InvalidSignature);
  // Regions by offset: version 0, signer 1..32, owner org 33..64, owner certificate 65..220,
  // audience 221..252, grant id 253..284, sequence 285..292, expires_at 293..300, nonce 301..324,
  // ciphertext length 325..326, ciphertext 327..582, tag 583..598, signature 599..662.
  struct Row {
    const char* region;
    std::size_t offset;
    ScopedAnnouncementError expected;
    const char* text;
  } rows[] = {
      {"version", 0, decode_error, "invalid scoped announcement wire format"},
      {"signer", 1, crypto, "scoped announcement sealing or authentication failed"},
      {"signer", 32, crypto, "scoped announcement sealing or authentication failed"},
      {"owner org", 33, crypto, "scoped announcement sealing or authentication failed"},
      {"owner org", 64, crypto, "scoped announcement sealing or authentication failed"},
      {"owner certificate", 65, signature, "scoped announcement signature does not verify"},
      {"owner certificate", 220, signature, "scoped announcement signature does not verify"},
      {"audience", 221, crypto, "scoped announcement sealing or authentication failed"},
      {"audience", 252, crypto, "scoped announcement sealing or authentication failed"},
      {"grant id", 253, crypto, "scoped announcement sealing or authentication failed"},
      {"grant id", 284, crypto, "scoped announcement sealing or authentication failed"},
      {"sequence", 285, crypto, "scoped announcement sealing or authentication failed"},
      {"sequence", 292, crypto, "scoped announcement sealing or authentication failed"},
      {"expires_at", 293, crypto, "scoped announcement sealing or authentication failed"},
      {"expires_at", 300, crypto, "scoped announcement sealing or authentication failed"},
      {"nonce", 301, crypto, "scoped announcement sealing or authentication failed"},
      {"nonce", 324, crypto, "scoped announcement sealing or authentication failed"},
      {"ciphertext length", 325, decode_error, "invalid scoped announcement wire format"},
      {"ciphertext length", 326, decode_error, "invalid scoped announcement wire format"},
      {"ciphertext", 327, crypto, "scoped announcement sealing or authentication failed"},
      {"ciphertext", 582, crypto, "scoped announcement sealing or authentication failed"},
      {"tag", 583, crypto, "scoped announcement sealing or authentication failed"},
      {"tag", 598, crypto, "scoped announcement sealing or authentication failed"},
      {"signature", 599, signature, "scoped announcement signature does not verify"},
      {"signature", 662, signature, "scoped announcement signature does not verify"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.region << " at " << row.offset);
    auto bytes = good;
    // Flipping the low bit turns version 1 into 0, and a flipped length byte makes the declared
    // ciphertext length disagree with the input size. Decode refuses both.
    bytes[row.offset] ^= 0x01;
    const auto decoded = OrgScopedAnnouncement::decode(bytes);
    // Each row expects the first refusal in the order decode, open, verify_signature. The signer,
    // org, audience, grant, sequence, expiry and nonce all enter the cipher, so their flips fail
    // at open with Crypto before the signature is checked. The certificate does not enter the
    // cipher, so its flips pass open and fail only the signature check.
    auto error = decoded ? error_of(decoded->open(f.key)) : error_of(decoded);
    if (!error) error = error_of(decoded->verify_signature());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, row.expected);
    EXPECT_EQ(error->text(), row.text);
  }
}

TEST(OrgScopedAnnouncement, OpenRefusesForeignKeysAndSigners) {
  Fixture f;
  const auto record = f.sealed(ascii("for the audience only"));

  Key wrong = f.key;
  // One flipped bit in the key's last byte makes the tag check fail, which open reports as Crypto.
  wrong[31] ^= 0x80;
  EXPECT_EQ(error_of(record.open(wrong)), ScopedAnnouncementError::of(K::Crypto));

  // A valid tag, but the signature was made by another key over the same bytes.
  auto other_signature = record;
  // open checks only the tag, so this record still opens; the signer's key then rejects the
  // foreign signature.
  other_signature.signature = key_of(0x33).sign(record.signed_message());
  EXPECT_TRUE(other_signature.open(f.key).ok());  // the signature is the receiver's check
  EXPECT_EQ(error_of(other_signature.verify_signature()), ScopedAnnouncementError::of(K::InvalidSignature));

  // Another key holder claiming to be the signer cannot reuse the sender's ciphertext under its
  // own name: the signer is bound into the cipher's associated data.
  auto renamed = record;
  const auto impostor = EntityKeypair::from_signing_key(key_of(0x33));
  renamed.signer = impostor.entity_id();
  renamed.signature = impostor.sign(renamed.signed_message());
  // The signature matches the impostor's own id, so only the cipher's associated data catches the
  // rename.
  EXPECT_TRUE(renamed.verify_signature().ok());
  EXPECT_EQ(error_of(renamed.open(f.key)), ScopedAnnouncementError::of(K::Crypto));

}

TEST(OrgScopedAnnouncement, OwnerCertificateIsBoundBySignatureNotByTheCipher) {
  Fixture f;
  const auto record = f.sealed(ascii("payload"));
  auto replaced = record;
  replaced.owner_cert.generation += 1;
  // The cipher does not cover the certificate: the record still opens, and only the signature
  // check refuses it until the sender signs the new certificate.
  EXPECT_TRUE(replaced.open(f.key).ok());
  EXPECT_EQ(error_of(replaced.verify_signature()), ScopedAnnouncementError::of(K::InvalidSignature));
  replaced.signature = f.signer.sign(replaced.signed_message());
  EXPECT_TRUE(replaced.verify_signature().ok());
  const auto opened = replaced.open(f.key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, ascii("payload"));
}

// Ciphertexts of every length bound, each with a valid tag and signature unless stated.
TEST(OrgScopedAnnouncement, OpenLimitsAtAndJustOverEachBound) {
  Fixture f;
  const auto malformed = ScopedAnnouncementError::of(K::Malformed);
  struct Row {
    const char* what;
    std::vector<uint8_t> plaintext;  // sealed with a valid tag; empty with `raw` set
    std::size_t raw;                 // when non-zero: this many ciphertext bytes, no valid tag
    std::optional<ScopedAnnouncementError> expected;
    std::size_t payload;  // accepted rows: the payload length
  };
  // Byte 12 is the first byte after a 10-byte payload at offsets 2..11, and byte 255 ends the
  // single bucket. Both must be zero.
  auto one_byte_after_payload = framed(10, 10, 256);
  one_byte_after_payload[12] = 1;
  auto last_padding_byte = framed(10, 10, 256);
  last_padding_byte[255] = 0x80;
  // Read each ciphertext length as plaintext + 16. 272 and 5648 are one and 22 whole buckets; 271,
  // 273, 300 and 527 are not whole buckets; 16 and 15 leave no bucket at all. The prefix must fit
  // inside its buckets and use the fewest possible, so 255 needs two and 0 may not take two.
  const Row rows[] = {
      {"15 bytes: shorter than the tag", {}, 15, malformed, 0},
      {"16 bytes: tag only", {}, 0, malformed, 0},
      {"271 bytes", framed(0, 0, 255), 0, malformed, 0},
      {"272 bytes, empty payload", framed(0, 0, 256), 0, std::nullopt, 0},
      {"273 bytes", framed(0, 0, 257), 0, malformed, 0},
      {"300 bytes", framed(0, 0, 284), 0, malformed, 0},
      {"527 bytes", framed(255, 255, 511), 0, malformed, 0},
      {"5648 bytes: 22 buckets", framed(5630, 5630, 5632), 0, std::nullopt, 5630},
      {"5649 bytes", framed(5630, 5630, 5633), 0, malformed, 0},
      {"5753 bytes: the largest before the bucket checks", framed(5630, 5630, 5737), 0, malformed, 0},
      {"5754 bytes", {}, 5754, ScopedAnnouncementError::too_large(5738), 0},
      {"5904 bytes: 23 buckets", {}, 5904, ScopedAnnouncementError::too_large(5888), 0},
      {"65535 bytes", {}, 65535, ScopedAnnouncementError::too_large(65519), 0},
      {"prefix 254 in one bucket", framed(254, 254, 256), 0, std::nullopt, 254},
      {"prefix 255 in one bucket", framed(255, 254, 256), 0, malformed, 0},
      {"prefix 255 in two buckets", framed(255, 255, 512), 0, std::nullopt, 255},
      {"prefix 0 in two buckets", framed(0, 0, 512), 0, malformed, 0},
      {"prefix 5631 in 22 buckets", framed(5631, 5630, 5632), 0, malformed, 0},
      {"prefix 65535 in one bucket", framed(65535, 254, 256), 0, malformed, 0},
      {"non-zero byte right after the payload", one_byte_after_payload, 0, malformed, 0},
      {"non-zero last padding byte", last_padding_byte, 0, malformed, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OrgScopedAnnouncement record;
    // Raw rows keep a sealed header, fill the ciphertext with 0x5a and re-sign, but carry no valid
    // tag. They still get Malformed or too_large rather than Crypto, so open judges the length
    // before it authenticates. The plaintext length is the ciphertext minus 16: 5754 - 16 = 5738
    // is just over the 5737 that 5753 reaches, and 5753 still goes on to the bucket checks and
    // fails them as Malformed.
    if (row.raw != 0) {
      record = f.sealed({});
      record.ciphertext.assign(row.raw, 0x5a);
      record.signature = f.signer.sign(record.signed_message());
    } else {
      record = f.forged(row.plaintext);
    }
    const auto opened = record.open(f.key);
    if (row.expected) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), *row.expected);
      EXPECT_EQ(opened.error().text(), row.expected->text());
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(opened->size(), row.payload);
      // An accepted payload is the bytes after the 2-byte prefix, exactly as many as the prefix
      // says.
      EXPECT_EQ(*opened, std::vector<uint8_t>(row.plaintext.begin() + 2, row.plaintext.begin() + 2 + row.payload));
    }
  }
  EXPECT_EQ(ScopedAnnouncementError::too_large(5738).text(),
            "scoped announcement payload too large: 5738 bytes (max 5737)");
}

TEST(OrgScopedAnnouncement, DecodeRefusesTruncatedAndOverlongInput) {
  Fixture f;
  const auto good = f.sealed(ascii("payload")).encode();
  const auto refused = ScopedAnnouncementError::of(K::InvalidEncoding);
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"version byte only", {1}},
      {"header without ciphertext or signature", std::vector<uint8_t>(good.begin(), good.begin() + 327)},
      {"390 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 390)},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"signature missing", std::vector<uint8_t>(good.begin(), good.end() - 64)},
  };
  // A header-only input (327 bytes) still declares a 272-byte ciphertext. The 390-byte input is
  // one short of the smallest valid form, which is 391 bytes. The remaining rows cut into the
  // signature.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(error_of(OrgScopedAnnouncement::decode(row.bytes)), refused);
  }
  // A trailing byte is refused too, because decode needs the input to end exactly at the
  // signature.
  auto longer = good;
  longer.push_back(0);
  EXPECT_EQ(error_of(OrgScopedAnnouncement::decode(longer)), refused);
  auto version_two = good;
  version_two[0] = 2;
  EXPECT_EQ(error_of(OrgScopedAnnouncement::decode(version_two)), refused);

  // The smallest wire form (no ciphertext) decodes; open then refuses it.
  std::vector<uint8_t> minimal(good.begin(), good.begin() + 327);
  // A zeroed length field declares no ciphertext, and 327 + 64 = 391 bytes then form a complete
  // record. Decode accepts it, since ciphertext lengths are judged in open, which refuses fewer
  // than 16 bytes as Malformed.
  minimal[325] = 0;
  minimal[326] = 0;
  minimal.insert(minimal.end(), 64, 0);
  const auto decoded = OrgScopedAnnouncement::decode(minimal);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->ciphertext.empty());
  EXPECT_EQ(error_of(decoded->open(f.key)), ScopedAnnouncementError::of(K::Malformed));
}

TEST(OrgScopedAnnouncementDeathTest, EncodingAnOversizedCiphertextIsABug) {
  OrgScopedAnnouncement record;
  // 65536 is one more than a u16 length can hold (65535), so encoding aborts with the BUG message.
  record.ciphertext.assign(65536, 0);
  EXPECT_DEATH((void)encode_scoped_announcement(record),
               "BUG: scoped announcement ciphertext of 65536 bytes does not fit its u16 length");
}

}  // namespace
}  // namespace qel::behavior
