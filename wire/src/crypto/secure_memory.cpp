/*
 * Implements the helpers with libsodium's constant-time compare and non-elidable zeroing.
 */
#include "wire/src/crypto/secure_memory.hpp"

#include <sodium.h>

namespace qel::wire {

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans are equal without calling libsodium.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

void secure_wipe(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

}  // namespace qel::wire
