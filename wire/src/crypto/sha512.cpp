/*
 * Hashes with libsodium's SHA-512, after ensure_sodium prepares the library.
 */
#include "wire/src/crypto/sha512.hpp"

#include "wire/src/crypto/sodium.hpp"

#include <sodium.h>

namespace qel::wire {

Sha512Digest sha512(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

}  // namespace qel::wire
