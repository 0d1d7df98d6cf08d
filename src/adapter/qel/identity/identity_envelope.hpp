#pragma once
// Identity envelopes: a migrating daemon's Ed25519 secret seed, encrypted to the target node's
// X25519 key, bound to the snapshot it travels with and attested by the daemon's own key.
//
// Envelope (209 bytes):
//   0    1  wire version, 1
//   1   32  target X25519 public key
//   33  32  ephemeral X25519 public key
//   65  48  XChaCha20-Poly1305 ciphertext of the 32-byte seed, then its 16-byte tag
//   113 32  signer's Ed25519 public key (the daemon's EntityId)
//   145 64  attestation: Ed25519 signature over target public key | binding value
//
// The binding value is 32 bytes of the carrying snapshot (its head link); it is not stored in the
// envelope. Derivations:
//   shared = X25519(ephemeral secret, target) = X25519(target secret, ephemeral public)
//   key    = keyed BLAKE2s-256(envelope key label, shared)
//   nonce  = first 24 bytes of keyed BLAKE2s-256(envelope nonce label, ephemeral public | target)
//   associated data = binding value
//
// Opening checks, in this order: version and length; the signer key is a canonical Ed25519 point
// of prime order; the attestation verifies (strictly) under it; the target key is the recipient's
// and the ciphertext opens; the seed's keypair has the expected origin hash; the seed's public key
// is the signer key. Every secret (ephemeral scalar, shared secret, symmetric key, seed copies) is
// wiped before `seal` or `open` returns, on every path.
//
// Pure computations, thread-safe. Fatal: `seal` ends the process with a "FATAL:" line when the
// operating system's random source fails; no envelope is ever sealed with a weak ephemeral key.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/crypto/x25519.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qel::identity {

inline constexpr std::size_t kIdentityEnvelopeLen = 209;
inline constexpr uint8_t kIdentityEnvelopeVersion = 1;
inline constexpr std::size_t kEnvelopeBindingLen = 32;
inline constexpr std::size_t kEnvelopeCiphertextLen = wire::kEd25519SeedLen + wire::kAeadTagLen;  // 48

using EnvelopeBinding = std::array<uint8_t, kEnvelopeBindingLen>;

struct IdentityEnvelopeError {
  enum class Kind {
    AttestationInvalid,  // "identity envelope: attestation signature invalid"
    OpenFailed,          // "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"
    OriginMismatch,      // "identity envelope: decrypted seed's origin_hash does not match expected"
    InvalidSignerKey,    // "identity envelope: signer_pub is not a valid ed25519 point"
    PublicOnlySource,    // "identity envelope: source keypair is public-only; cannot attest"
    UnknownVersion,      // "identity envelope: unknown wire version {:#04x} (expected {:#04x})"
    InvalidLength,       // "identity envelope: {} bytes (expected 209)"
    InvalidTargetKey,    // "identity envelope: target X25519 public key is of small order"
  };

  Kind kind;
  uint8_t found_version = 0;     // UnknownVersion
  uint8_t expected_version = 0;  // UnknownVersion
  std::size_t found_length = 0;  // InvalidLength

  static IdentityEnvelopeError of(Kind kind) { return {kind}; }
  static IdentityEnvelopeError unknown_version(uint8_t found) {
    return {Kind::UnknownVersion, found, kIdentityEnvelopeVersion, 0};
  }
  static IdentityEnvelopeError invalid_length(std::size_t found) { return {Kind::InvalidLength, 0, 0, found}; }

  std::string text() const;
  friend bool operator==(const IdentityEnvelopeError&, const IdentityEnvelopeError&) = default;
};

class IdentityEnvelope {
 public:
  // Seals the keypair's secret seed to `target`, bound to `binding`, and attests it with the
  // keypair. Refuses a public-only keypair (PublicOnlySource) and a small-order target key, to
  // which every party could compute the shared secret (InvalidTargetKey).
  static Result<IdentityEnvelope, IdentityEnvelopeError> seal(std::span<const uint8_t, kEnvelopeBindingLen> binding,
                                                              const EntityKeypair& keypair,
                                                              const wire::X25519PublicKey& target);

  // Parses the 209 wire bytes: UnknownVersion when the first byte is not 1 (checked first, so a
  // later format of another length is named as such), else InvalidLength when the size is wrong.
  static Result<IdentityEnvelope, IdentityEnvelopeError> decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, kIdentityEnvelopeLen> encode() const;

  // Restores the daemon's full keypair with the recipient's X25519 keypair, the binding value of
  // the snapshot being restored and the origin hash that snapshot expects.
  Result<EntityKeypair, IdentityEnvelopeError> open(std::span<const uint8_t, kEnvelopeBindingLen> binding,
                                                    uint64_t expected_origin_hash,
                                                    const wire::X25519Keypair& recipient) const;

  const wire::X25519PublicKey& target() const { return target_; }
  const wire::X25519PublicKey& ephemeral() const { return ephemeral_; }
  const std::array<uint8_t, kEnvelopeCiphertextLen>& ciphertext() const { return ciphertext_; }
  const EntityId& signer() const { return signer_; }
  const wire::Ed25519Signature& attestation() const { return attestation_; }

  friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;

 private:
  IdentityEnvelope() = default;

  wire::X25519PublicKey target_{};
  wire::X25519PublicKey ephemeral_{};
  std::array<uint8_t, kEnvelopeCiphertextLen> ciphertext_{};
  EntityId signer_;
  wire::Ed25519Signature attestation_{};
};

// Decodes the wire bytes and opens them: the opener's whole sequence of checks.
Result<EntityKeypair, IdentityEnvelopeError> open_identity_envelope(std::span<const uint8_t> bytes,
                                                                    std::span<const uint8_t, kEnvelopeBindingLen> binding,
                                                                    uint64_t expected_origin_hash,
                                                                    const wire::X25519Keypair& recipient);

}  // namespace qel::identity
