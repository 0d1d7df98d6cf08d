/*
 * Builds entity keypairs from a fresh random seed, a signing key or a bare public key. All three
 * paths go through one private constructor that derives the node id and origin hash from the
 * entity id. Copying goes through that constructor too. Signing either panics or returns
 * PublicOnly when no secret key is held.
 */
#include "src/adapter/qel/identity/entity_keypair.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/crypto/secure_memory.hpp"

namespace qel::identity {

std::string EntityError::text() const {
  switch (kind) {
    case Kind::InvalidPublicKey: return "entity key is not a valid Ed25519 public key";
    case Kind::InvalidSignature: return "entity signature does not verify";
    case Kind::PublicOnly: return "cannot sign with a public-only keypair";
  }
  // Reached only for a Kind value outside the three enumerators.
  return "entity key error";
}

EntityKeypair::EntityKeypair(std::optional<wire::Ed25519SigningKey> secret_key, const EntityId& entity_id)
    : secret_key_(std::move(secret_key)),
      entity_id_(entity_id),
      origin_hash_(derive_origin_hash(entity_id)),
      node_id_(derive_node_id(entity_id)) {}

EntityKeypair EntityKeypair::generate() {
  wire::Secret<wire::kEd25519SeedLen> seed;
  wire::random_bytes_or_fatal(
      seed.span(), "FATAL: EntityKeypair::generate getrandom failure ({}); aborting to avoid weak ed25519 secret");
  const auto key = wire::Ed25519SigningKey::from_seed(seed.span());
  // Wiped right after the key is made, so the seed buffer holds no secret once the key exists.
  seed.wipe();
  return from_signing_key(key);
}

EntityKeypair EntityKeypair::from_signing_key(const wire::Ed25519SigningKey& key) {
  return EntityKeypair(key, EntityId(key.public_key()));
}

EntityKeypair EntityKeypair::from_public_key(std::span<const uint8_t, kEntityIdLen> public_key) {
  return EntityKeypair(std::nullopt, EntityId(public_key));
}

// Rebuilt through the constructor both factories use, so the derived values are computed afresh.
EntityKeypair::EntityKeypair(const EntityKeypair& other) : EntityKeypair(other.secret_key_, other.entity_id_) {}

EntityKeypair& EntityKeypair::operator=(const EntityKeypair& other) {
  if (this != &other) {
    // The full copy is built first, so members are assigned only after every derived value is
    // computed; self-assignment is skipped.
    const EntityKeypair rebuilt(other);
    secret_key_ = rebuilt.secret_key_;
    entity_id_ = rebuilt.entity_id_;
    origin_hash_ = rebuilt.origin_hash_;
    node_id_ = rebuilt.node_id_;
  }
  return *this;
}

wire::Ed25519Signature EntityKeypair::sign(std::span<const uint8_t> message) const {
  if (!secret_key_) {
    panic("EntityKeypair::sign called on public-only keypair \u2014 use try_sign or check is_read_only() before signing");
  }
  return secret_key_->sign(message);
}

Result<wire::Ed25519Signature, EntityError> EntityKeypair::try_sign(std::span<const uint8_t> message) const {
  // Makes the same check as sign, but reports it as a value instead of a panic.
  if (!secret_key_) return EntityError{EntityError::Kind::PublicOnly};
  return secret_key_->sign(message);
}

}  // namespace qel::identity
