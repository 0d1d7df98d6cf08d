/*
 * Turns one log event into a digest term: the sequence and the payload's xxh3 hash are packed
 * little-endian into 16 bytes, which are hashed again with xxh3.
 */
#include "src/adapter/qel/redex/prefix_digest.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include <array>

namespace qel::redex {

uint64_t digest_term(uint64_t seq, uint64_t payload_hash) {
  std::array<uint8_t, 16> bytes{};
  wire::store_le<uint64_t>(bytes.data(), seq);
  wire::store_le<uint64_t>(bytes.data() + 8, payload_hash);
  return wire::xxh3_64(bytes);
}

uint64_t digest_term_of(uint64_t seq, std::span<const uint8_t> payload) {
  return digest_term(seq, wire::xxh3_64(payload));
}

}  // namespace qel::redex
