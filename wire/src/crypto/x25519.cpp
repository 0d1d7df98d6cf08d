#include "wire/src/crypto/x25519.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/sodium.hpp"

#include <sodium.h>

namespace qel::wire {

X25519PublicKey x25519_public_key(std::span<const uint8_t, kX25519KeyLen> secret) {
  ensure_sodium();
  X25519PublicKey out{};
  // A clamped scalar is never a multiple of the base point's order, so this cannot fail.
  if (crypto_scalarmult_base(out.data(), secret.data()) != 0) bug("X25519 base-point multiplication failed");
  return out;
}

Result<X25519SharedSecret, CryptoError> x25519(std::span<const uint8_t, kX25519KeyLen> secret,
                                               std::span<const uint8_t, kX25519KeyLen> peer_public) {
  ensure_sodium();
  X25519SharedSecret shared;
  // libsodium returns -1 exactly when the result is all zero.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) {
    return CryptoError::invalid_key("x25519 shared secret is all zero (small-order peer key)");
  }
  return shared;
}

X25519Keypair X25519Keypair::from_secret(std::span<const uint8_t, kX25519KeyLen> secret) {
  X25519Keypair kp;
  kp.secret = Secret<kX25519KeyLen>(secret);
  kp.public_key = x25519_public_key(secret);
  return kp;
}

Result<X25519Keypair, RandomError> X25519Keypair::generate() {
  Secret<kX25519KeyLen> secret;
  auto filled = random_bytes(secret.span());
  if (!filled) return filled.error();
  return from_secret(secret.span());
}

}  // namespace qel::wire
