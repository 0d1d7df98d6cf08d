#pragma once
// XXH3-64 with seed 0: a fast non-cryptographic checksum. Never use it where an attacker chooses
// the input and a collision matters. Thread-safe.

#include <cstdint>
#include <span>

namespace qel::wire {

uint64_t xxh3_64(std::span<const uint8_t> data);

}  // namespace qel::wire
