/*
 * Seals a keypair's Ed25519 seed into a fixed 209-byte envelope and opens it again. `seal` draws
 * an ephemeral X25519 secret and derives the AEAD key from the shared secret and the nonce from
 * both public keys. It then encrypts the seed in place inside the envelope's ciphertext buffer,
 * with the binding as associated data, and signs target|binding with the source keypair. `decode`
 * and `encode` map the envelope to and from the byte layout given by the `field` offsets. `open`
 * reruns the derivations from the recipient's side and checks the signer, the attestation, the
 * target, the tag, the origin hash and the signer identity in turn.
 */
#include "src/adapter/qel/identity/identity_envelope.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/labels.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::identity {
namespace {

namespace field {
// Each field starts where the previous one ends (0, 1, 33, 65, 113, 145), and the assertion pins
// the last end at 209, so a change in any key, tag or signature length stops the build.
constexpr wire::FixedInt<uint8_t> version{0};
constexpr wire::FixedBytes<wire::kX25519KeyLen> target{1};
constexpr wire::FixedBytes<wire::kX25519KeyLen> ephemeral{33};
constexpr wire::FixedBytes<kEnvelopeCiphertextLen> ciphertext{65};
constexpr wire::FixedBytes<kEntityIdLen> signer{113};
constexpr wire::FixedBytes<wire::kEd25519SignatureLen> attestation{145};
static_assert(attestation.end() == kIdentityEnvelopeLen);
}  // namespace field

using Key = wire::Secret<wire::kAeadKeyLen>;
using Nonce = std::array<uint8_t, wire::kXChaChaNonceLen>;

// Both sides hash the same shared secret under the same label, so seal and open arrive at one key;
// the digest is wiped once copied, leaving the Secret as the only holder of the key.
Key derive_key(const wire::X25519SharedSecret& shared) {
  auto digest = wire::blake2s_keyed(wire::labels::bytes(wire::labels::kIdentityEnvelopeKey), shared.span());
  Key key{std::span<const uint8_t, wire::kAeadKeyLen>(digest)};
  wire::secure_wipe(digest);
  return key;
}

// The ephemeral key fills bytes 0..31 of the input and the target fills 32..63; the first 24 bytes
// of the keyed digest become the nonce. The nonce is never stored: the opener recomputes it from
// the two public keys carried in the envelope, and it changes with every new ephemeral key.
Nonce derive_nonce(const wire::X25519PublicKey& ephemeral, const wire::X25519PublicKey& target) {
  std::array<uint8_t, 64> input{};
  std::copy(ephemeral.begin(), ephemeral.end(), input.begin());
  std::copy(target.begin(), target.end(), input.begin() + 32);
  const auto digest = wire::blake2s_keyed(wire::labels::bytes(wire::labels::kIdentityEnvelopeNonce), input);
  Nonce nonce{};
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  return nonce;
}

// Target public key followed by the binding value.
std::array<uint8_t, 64> attested_message(const wire::X25519PublicKey& target,
                                         std::span<const uint8_t, kEnvelopeBindingLen> binding) {
  std::array<uint8_t, 64> message{};
  std::copy(target.begin(), target.end(), message.begin());
  std::copy(binding.begin(), binding.end(), message.begin() + 32);
  return message;
}

}  // namespace

std::string IdentityEnvelopeError::text() const {
  switch (kind) {
    case Kind::AttestationInvalid: return "identity envelope: attestation signature invalid";
    case Kind::OpenFailed: return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
    case Kind::OriginMismatch: return "identity envelope: decrypted seed's origin_hash does not match expected";
    case Kind::InvalidSignerKey: return "identity envelope: signer_pub is not a valid ed25519 point";
    case Kind::PublicOnlySource: return "identity envelope: source keypair is public-only; cannot attest";
    case Kind::UnknownVersion:
      return fmt::format("identity envelope: unknown wire version {:#04x} (expected {:#04x})", found_version,
                         expected_version);
    case Kind::InvalidLength:
      return fmt::format("identity envelope: {} bytes (expected {})", found_length, kIdentityEnvelopeLen);
    case Kind::InvalidTargetKey: return "identity envelope: target X25519 public key is of small order";
  }
  return "identity envelope: error";
}

Result<IdentityEnvelope, IdentityEnvelopeError> IdentityEnvelope::seal(
    std::span<const uint8_t, kEnvelopeBindingLen> binding, const EntityKeypair& keypair,
    const wire::X25519PublicKey& target) {
  // Only a keypair that holds its signing key can both supply the seed and attest; a public-only
  // one is refused before any randomness is drawn.
  const wire::Ed25519SigningKey* signing_key = keypair.signing_key();
  if (signing_key == nullptr) return IdentityEnvelopeError::of(IdentityEnvelopeError::Kind::PublicOnlySource);

  wire::Secret<wire::kX25519KeyLen> ephemeral_secret;
  // A failed random source ends the process instead of returning, so the ephemeral secret is never
  // used unfilled.
  wire::random_bytes_or_fatal(ephemeral_secret.span(),
                              "FATAL: IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 "
                              "ephemeral");
  IdentityEnvelope envelope;
  envelope.target_ = target;
  envelope.ephemeral_ = wire::x25519_public_key(ephemeral_secret.span());
  // The ephemeral secret is wiped before the result is checked, so the InvalidTargetKey path also
  // leaves no scalar behind.
  auto shared = wire::x25519(ephemeral_secret.span(), target);
  ephemeral_secret.wipe();
  if (!shared) return IdentityEnvelopeError::of(IdentityEnvelopeError::Kind::InvalidTargetKey);

  Key key = derive_key(*shared);
  shared->wipe();
  // The nonce uses the ephemeral public key already stored in the envelope, the same bytes the
  // opener will read back.
  const Nonce nonce = derive_nonce(envelope.ephemeral_, target);

  // The seed is copied straight into the buffer that becomes the ciphertext, so no plain copy
  // outlives this call.
  auto data = std::span<uint8_t>(envelope.ciphertext_).first<wire::kEd25519SeedLen>();
  const auto seed = signing_key->seed();
  std::copy(seed.begin(), seed.end(), data.begin());
  // Encrypts the first 32 bytes of ciphertext_ in place and writes the tag into its last 16, with
  // the binding as associated data, so the same envelope presented with another snapshot's binding
  // fails the tag at open.
  wire::xchacha20poly1305_seal(key.span(), nonce, binding, data,
                               std::span<uint8_t>(envelope.ciphertext_).last<wire::kAeadTagLen>());
  key.wipe();

  envelope.signer_ = keypair.entity_id();
  // The attestation covers target and binding, not the ciphertext: it ties the signer to this
  // recipient and this snapshot.
  envelope.attestation_ = keypair.sign(attested_message(target, binding));
  return envelope;
}

Result<IdentityEnvelope, IdentityEnvelopeError> IdentityEnvelope::decode(std::span<const uint8_t> bytes) {
  // The version byte is read before the length is checked, so a 10-byte input starting with 2
  // reports UnknownVersion, while an empty input skips straight to InvalidLength with a found
  // length of 0.
  if (!bytes.empty() && field::version.load(bytes.data()) != kIdentityEnvelopeVersion) {
    return IdentityEnvelopeError::unknown_version(field::version.load(bytes.data()));
  }
  if (bytes.size() != kIdentityEnvelopeLen) return IdentityEnvelopeError::invalid_length(bytes.size());
  const uint8_t* p = bytes.data();
  IdentityEnvelope envelope;
  envelope.target_ = field::target.load(p);
  envelope.ephemeral_ = field::ephemeral.load(p);
  envelope.ciphertext_ = field::ciphertext.load(p);
  envelope.signer_ = EntityId(field::signer.view(p));
  envelope.attestation_ = field::attestation.load(p);
  return envelope;
}

// Writes each field at the same offset decode reads it from, so encode's output decodes to the
// same field values.
std::array<uint8_t, kIdentityEnvelopeLen> IdentityEnvelope::encode() const {
  std::array<uint8_t, kIdentityEnvelopeLen> out{};
  uint8_t* p = out.data();
  field::version.store(p, kIdentityEnvelopeVersion);
  field::target.store(p, target_);
  field::ephemeral.store(p, ephemeral_);
  field::ciphertext.store(p, ciphertext_);
  field::signer.store(p, signer_.bytes());
  field::attestation.store(p, attestation_);
  return out;
}

Result<EntityKeypair, IdentityEnvelopeError> IdentityEnvelope::open(
    std::span<const uint8_t, kEnvelopeBindingLen> binding, uint64_t expected_origin_hash,
    const wire::X25519Keypair& recipient) const {
  using Kind = IdentityEnvelopeError::Kind;
  // The signer point and the attestation are checked before any secret work, so a forged envelope
  // costs no X25519 or AEAD operation. The attestation is checked against the envelope's own
  // target_, which must then equal the recipient's key.
  if (!wire::ed25519_point_is_strict_valid(signer_.bytes())) return IdentityEnvelopeError::of(Kind::InvalidSignerKey);
  if (!wire::ed25519_verify_strict(signer_.bytes(), attested_message(target_, binding), attestation_)) {
    return IdentityEnvelopeError::of(Kind::AttestationInvalid);
  }

  // An envelope sealed to another node cannot open here; say so without trying.
  if (target_ != recipient.public_key) return IdentityEnvelopeError::of(Kind::OpenFailed);
  // X25519 of the recipient secret with the stored ephemeral key gives the shared secret seal
  // derived; an unusable result is reported as OpenFailed, just like a wrong key.
  auto shared = wire::x25519(recipient.secret.span(), ephemeral_);
  if (!shared) return IdentityEnvelopeError::of(Kind::OpenFailed);
  Key key = derive_key(*shared);
  shared->wipe();
  const Nonce nonce = derive_nonce(ephemeral_, target_);

  // The seed Secret is filled with the ciphertext bytes and decrypted in place, so the plaintext
  // seed only ever sits in a wipeable buffer.
  wire::Secret<wire::kEd25519SeedLen> seed(
      std::span<const uint8_t>(ciphertext_).first<wire::kEd25519SeedLen>());
  const auto opened = wire::xchacha20poly1305_open(key.span(), nonce, binding, seed.span(),
                                                   std::span<const uint8_t>(ciphertext_).last<wire::kAeadTagLen>());
  key.wipe();
  if (!opened) return IdentityEnvelopeError::of(Kind::OpenFailed);

  // The origin-hash check has to follow decryption, because the hash is computed from the restored
  // keypair.
  EntityKeypair restored = EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed.span()));
  seed.wipe();
  if (restored.origin_hash() != expected_origin_hash) return IdentityEnvelopeError::of(Kind::OriginMismatch);
  // The attestation speaks for the seed only when the seed is the signer's own key.
  if (restored.entity_id() != signer_) return IdentityEnvelopeError::of(Kind::AttestationInvalid);
  return restored;
}

// Decode errors (version, length) are returned before open runs its own checks.
Result<EntityKeypair, IdentityEnvelopeError> open_identity_envelope(std::span<const uint8_t> bytes,
                                                                    std::span<const uint8_t, kEnvelopeBindingLen> binding,
                                                                    uint64_t expected_origin_hash,
                                                                    const wire::X25519Keypair& recipient) {
  auto envelope = IdentityEnvelope::decode(bytes);
  if (!envelope) return envelope.error();
  return envelope->open(binding, expected_origin_hash, recipient);
}

}  // namespace qel::identity
