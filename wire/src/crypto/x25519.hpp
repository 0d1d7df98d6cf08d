#pragma once
// X25519 (RFC 7748). Secret scalars are clamped by the function, as the RFC specifies.
//
// `x25519` refuses a peer key that yields the all-zero shared secret (a small-order point) with
// `CryptoError` InvalidKey, so a contributory exchange is guaranteed. Thread-safe.

#include "wire/src/crypto/crypto_error.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kX25519KeyLen = 32;

using X25519PublicKey = std::array<uint8_t, kX25519KeyLen>;
using X25519SharedSecret = Secret<kX25519KeyLen>;

// The public key of a secret scalar: scalar multiplication of the base point (u = 9).
X25519PublicKey x25519_public_key(std::span<const uint8_t, kX25519KeyLen> secret);

// The shared secret of `secret` and the peer's public u-coordinate.
Result<X25519SharedSecret, CryptoError> x25519(std::span<const uint8_t, kX25519KeyLen> secret,
                                               std::span<const uint8_t, kX25519KeyLen> peer_public);

struct X25519Keypair {
  Secret<kX25519KeyLen> secret;
  X25519PublicKey public_key{};

  static X25519Keypair from_secret(std::span<const uint8_t, kX25519KeyLen> secret);
  // A keypair from 32 bytes of the operating system's random source.
  static Result<X25519Keypair, RandomError> generate();
};

}  // namespace qel::wire
