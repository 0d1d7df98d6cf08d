/*
 * Renders each `CryptoError` as a fixed prefix for its kind followed by its detail; `InvalidNonce`
 * has no detail.
 */
#include "wire/src/crypto/crypto_error.hpp"

namespace qel::wire {

std::string CryptoError::text() const {
  switch (kind) {
    case Kind::Handshake: return "handshake error: " + detail;
    case Kind::Encryption: return "encryption error: " + detail;
    case Kind::Decryption: return "decryption error: " + detail;
    case Kind::InvalidKey: return "invalid key: " + detail;
    case Kind::InvalidNonce: return "invalid nonce";
  }
  return "unknown crypto error";
}

}  // namespace qel::wire
