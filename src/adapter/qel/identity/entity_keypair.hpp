#pragma once
// An entity's Ed25519 keypair and the two handles derived from its public key.
//
// A keypair is full (it holds the signing key: the 32-byte secret seed and the public key) or
// public-only. The node id and origin hash are computed once, when the keypair is built, and
// always agree with the entity id; a public-only keypair derives them exactly as a full one with
// the same public key. A keypair never changes after it is built; copying rebuilds it through the
// same constructor. Releasing a full keypair wipes its secret seed. Immutable, so any thread may
// read it without locking.
//
// Fatal paths: `generate` ends the process with a "FATAL:" line when the operating system's random
// source fails; `sign` on a public-only keypair is a broken invariant (panic); callers that may
// hold a public-only keypair use `try_sign` or check `is_read_only` first.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qel::identity {

// Errors of entity keys. The numbering of the kinds is stable (PublicOnly is 2).
struct EntityError {
  enum class Kind {
    InvalidPublicKey,  // "entity key is not a valid Ed25519 public key"
    InvalidSignature,  // "entity signature does not verify"
    PublicOnly,        // "cannot sign with a public-only keypair"
  };

  Kind kind;

  std::string text() const;
  friend bool operator==(const EntityError&, const EntityError&) = default;
};

class EntityKeypair {
 public:
  // A full keypair with a fresh secret seed from the operating system's random source.
  static EntityKeypair generate();
  static EntityKeypair from_signing_key(const wire::Ed25519SigningKey& key);
  // A public-only keypair. The bytes are taken as given: no point validation happens here.
  static EntityKeypair from_public_key(std::span<const uint8_t, kEntityIdLen> public_key);
  static EntityKeypair from_public_key(const EntityId& id) { return from_public_key(id.bytes()); }

  EntityKeypair(const EntityKeypair& other);
  EntityKeypair& operator=(const EntityKeypair& other);
  ~EntityKeypair() = default;

  const EntityId& entity_id() const { return entity_id_; }
  uint64_t node_id() const { return node_id_; }
  uint64_t origin_hash() const { return origin_hash_; }
  bool is_read_only() const { return !secret_key_.has_value(); }
  // The signing key of a full keypair; nullptr for a public-only one.
  const wire::Ed25519SigningKey* signing_key() const { return secret_key_ ? &*secret_key_ : nullptr; }

  // Pure Ed25519 over the message as given. Fatal on a public-only keypair.
  wire::Ed25519Signature sign(std::span<const uint8_t> message) const;
  // The same, with `EntityError` PublicOnly instead of the fatal error.
  Result<wire::Ed25519Signature, EntityError> try_sign(std::span<const uint8_t> message) const;

 private:
  EntityKeypair(std::optional<wire::Ed25519SigningKey> secret_key, const EntityId& entity_id);

  std::optional<wire::Ed25519SigningKey> secret_key_;
  EntityId entity_id_;
  uint64_t origin_hash_;
  uint64_t node_id_;
};

}  // namespace qel::identity
