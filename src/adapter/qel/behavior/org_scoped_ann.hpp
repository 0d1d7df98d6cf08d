#pragma once
// Organisation-scoped announcements: a payload sealed for one audience, bound to its sender's
// identity, owner certificate and grant, and signed by the sender.
//
// Wire form (integers little-endian):
//   0    1    version (1)
//   1    32   signer EntityId
//   33   32   owner org
//   65   156  owner certificate (its 156-byte wire form)
//   221  32   audience
//   253  32   grant id
//   285  8    sequence
//   293  8    expires_at (wall-clock seconds)
//   301  24   nonce
//   325  2    ciphertext length n (u16)
//   327  n    ciphertext: the padded payload sealed with XChaCha20-Poly1305, then the 16-byte tag
//   327+n 64  Ed25519 signature by the signer over the announcement label, then bytes 0..327+n
// Bytes 0..327+n are the body (`encode_scoped_announcement`).
//
// The sealed plaintext is the payload length (u16), the payload and zeros up to a multiple of 256
// bytes; at most 22 such buckets (payloads of at most 5630 bytes). The cipher's associated data
// (144 bytes) is signer, owner org, audience, grant id, sequence and expires_at; the owner
// certificate is covered by the signature only.
//
// `open` checks, in this order: ciphertext length, the tag under the caller's key, then the
// plaintext's framing. It does not check the signature, the certificate, the grant, the audience or
// the clock: those are the caller's (the receiver verifies the signature with `verify_signature`
// before it opens). Every failure is a value and changes
// nothing. All functions are pure and thread-safe.
//
// Fatal: `seal` ends the process with a "FATAL:" line when the operating system's random source
// cannot supply the nonce (a repeated nonce under one key would expose the payloads).

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::behavior {

inline constexpr uint8_t kScopedAnnouncementVersion = 1;
inline constexpr std::size_t kScopedAnnouncementHeaderLen = 327;  // body without the ciphertext
inline constexpr std::size_t kScopedAnnouncementAadLen = 144;
inline constexpr std::size_t kScopedAnnouncementNonceLen = wire::kXChaChaNonceLen;
inline constexpr std::size_t kScopedAnnouncementBucket = 256;
inline constexpr std::size_t kScopedAnnouncementMaxBuckets = 22;
inline constexpr std::size_t kScopedAnnouncementMaxPayload = 5630;
// The largest padded length `open` accepts before its bucket checks, and the maximum that both
// size errors report.
inline constexpr std::size_t kScopedAnnouncementMaxPadded = 5737;
inline constexpr std::size_t kScopedAnnouncementMinCiphertext = kScopedAnnouncementBucket + wire::kAeadTagLen;  // 272
inline constexpr std::size_t kScopedAnnouncementMaxCiphertext = kScopedAnnouncementMaxPadded + wire::kAeadTagLen;  // 5753

// The codes are stable.
struct ScopedAnnouncementError {
  enum class Kind : uint8_t {
    TooLarge = 0,          // "scoped announcement payload too large: {size} bytes (max {max})"
    Crypto = 1,            // "scoped announcement sealing or authentication failed"
    Malformed = 2,         // "malformed scoped announcement payload"
    InvalidSignature = 3,  // "scoped announcement signature does not verify"
    InvalidEncoding = 4,   // "invalid scoped announcement wire format"
    PublicOnly = 5,        // "cannot sign a scoped announcement with a public-only keypair"
  };

  Kind kind = Kind::Malformed;
  std::size_t size = 0;  // TooLarge: the padded size asked for
  std::size_t max = 0;   // TooLarge: 5737

  static ScopedAnnouncementError too_large(std::size_t size) {
    return {Kind::TooLarge, size, kScopedAnnouncementMaxPadded};
  }
  static ScopedAnnouncementError of(Kind k) { return {k, 0, 0}; }

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  friend bool operator==(const ScopedAnnouncementError&, const ScopedAnnouncementError&) = default;
};

using AudienceId = std::array<uint8_t, 32>;
using GrantId = std::array<uint8_t, 32>;
using ScopedAnnouncementNonce = std::array<uint8_t, kScopedAnnouncementNonceLen>;

struct OrgScopedAnnouncement {
  identity::EntityId signer;
  identity::OrgId owner_org{};
  identity::OrgCert owner_cert;
  AudienceId audience{};
  GrantId grant_id{};
  uint64_t sequence = 0;
  uint64_t expires_at = 0;
  ScopedAnnouncementNonce nonce{};
  std::vector<uint8_t> ciphertext;  // at most 65535 bytes (its length field is a u16)
  wire::Ed25519Signature signature{};

  // Seals `payload` for the holders of `key` under a fresh random nonce and signs the record with
  // `signer`. TooLarge for a payload above 5630 bytes; PublicOnly when `signer` has no secret key.
  static Result<OrgScopedAnnouncement, ScopedAnnouncementError> seal(
      const identity::EntityKeypair& signer, const identity::OrgId& owner_org, const identity::OrgCert& owner_cert,
      const AudienceId& audience, const GrantId& grant_id, std::span<const uint8_t, wire::kAeadKeyLen> key, uint64_t sequence,
      uint64_t expires_at, std::span<const uint8_t> payload);

  // The payload, after the checks listed at the top of this file. The decrypted plaintext is wiped
  // before returning.
  Result<std::vector<uint8_t>, ScopedAnnouncementError> open(std::span<const uint8_t, wire::kAeadKeyLen> key) const;

  // The announcement label followed by the body: the bytes the signature covers.
  std::vector<uint8_t> signed_message() const;
  // InvalidSignature unless `signature` is the signer's strict Ed25519 signature of
  // `signed_message`.
  Status<ScopedAnnouncementError> verify_signature() const;

  // The wire form: the body, then the signature.
  std::vector<uint8_t> encode() const;
  // Reads a wire form: version 1, at least 391 bytes, and exactly 391 + n bytes for the ciphertext
  // length n it carries; anything else is InvalidEncoding. Nothing is verified or decrypted.
  static Result<OrgScopedAnnouncement, ScopedAnnouncementError> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const OrgScopedAnnouncement&, const OrgScopedAnnouncement&) = default;
};

// The body: every field in layout order, without the signature (327 + n bytes). A ciphertext
// longer than 65535 bytes cannot be written; that is a broken invariant (panic), since only
// `seal` and `decode` make ciphertexts.
std::vector<uint8_t> encode_scoped_announcement(const OrgScopedAnnouncement& record);

}  // namespace qel::behavior
