/*
 * Hashes a byte span with xxHash's unseeded 64-bit XXH3 function.
 */
#include "wire/src/crypto/xxh3.hpp"

#include <xxhash.h>

namespace qel::wire {

uint64_t xxh3_64(std::span<const uint8_t> data) { return XXH3_64bits(data.data(), data.size()); }

}  // namespace qel::wire
