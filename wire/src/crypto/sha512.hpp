#pragma once
// SHA-512 (FIPS 180-4). Thread-safe.

#include <array>
#include <cstdint>
#include <span>

namespace qel::wire {

using Sha512Digest = std::array<uint8_t, 64>;

Sha512Digest sha512(std::span<const uint8_t> data);

}  // namespace qel::wire
