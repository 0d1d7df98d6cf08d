#pragma once
// Deterministic Ed25519 keys for tests: the seed is 32 copies of one byte.

#include "wire/src/crypto/ed25519.hpp"

#include <array>
#include <cstdint>

namespace qel::testing {

inline wire::Ed25519SigningKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

}  // namespace qel::testing
