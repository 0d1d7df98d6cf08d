#pragma once
// Ed25519 (RFC 8032, pure: the message is signed as given, with no pre-hash or context).
//
// `Ed25519SigningKey` holds the 32-byte secret seed and the public key expanded from it; the
// secret bytes are wiped when the key is released. Signing with a key cannot fail; should
// libsodium ever report a failure the process ends with the panic "signature operation failed".
//
// Two verifiers:
// - `ed25519_verify`: libsodium's verification. It refuses a non-canonical S (S >= L), a public
//   key or R that is not a canonical encoding or is of small order, and a key that does not
//   decode to a curve point.
// - `ed25519_verify_strict`: for certificates, grants and tokens. In addition to the above it
//   checks explicitly, before any curve arithmetic: S < L; the public key is a canonical encoding
//   of a point on the curve, not of small order and in the prime-order subgroup (a key that passed
//   is remembered, so a signer met again costs one verification); R likewise, which then follows
//   from the verification itself (R must equal the encoding of [S]B - [h]A, a subgroup point). Keys
//   and signatures made by any conforming signer pass (A = aB and R = rB lie in that subgroup);
//   keys with a torsion component, which plain verification can accept for one message in eight,
//   are refused.
// All functions are thread-safe.

#include "wire/src/crypto/random.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kEd25519SeedLen = 32;
inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeyLen>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureLen>;

class Ed25519SigningKey {
 public:
  // Expands a 32-byte secret seed (SHA-512, clamp, base-point multiplication).
  static Ed25519SigningKey from_seed(std::span<const uint8_t, kEd25519SeedLen> seed);
  // A key from a fresh seed of the operating system's random source.
  static Result<Ed25519SigningKey, RandomError> generate();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  std::span<const uint8_t, kEd25519SeedLen> seed() const { return expanded_.span().first<kEd25519SeedLen>(); }

  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  Ed25519SigningKey() = default;

  Secret<64> expanded_;  // seed followed by the public key, as libsodium keeps it
  Ed25519PublicKey public_key_{};
};

bool ed25519_verify(std::span<const uint8_t, kEd25519PublicKeyLen> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, kEd25519SignatureLen> signature);

bool ed25519_verify_strict(std::span<const uint8_t, kEd25519PublicKeyLen> public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t, kEd25519SignatureLen> signature);

// True when the bytes are a canonical encoding of a curve point of large prime order: the public
// key check of `ed25519_verify_strict`.
bool ed25519_point_is_strict_valid(std::span<const uint8_t, 32> point);

// True when the bytes decode to a point on the curve (RFC 8032 decoding: y below the field prime,
// x recoverable). Small-order and torsion points decode; `ed25519_point_is_strict_valid` is the
// stronger check.
bool ed25519_point_decodes(std::span<const uint8_t, 32> point);

// True when the 32 bytes, read little-endian, are below the group order L.
bool ed25519_scalar_is_canonical(std::span<const uint8_t, 32> scalar);

}  // namespace qel::wire
