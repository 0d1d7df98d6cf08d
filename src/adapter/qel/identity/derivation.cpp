/*
 * Derives the node id and origin hash by hashing the 32-byte entity id with keyed BLAKE2s under a
 * fixed label, then keeping the first 8 digest bytes.
 */
#include "src/adapter/qel/identity/derivation.hpp"

#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/labels.hpp"

namespace qel::identity {
namespace {

uint64_t first_u64_le(const std::array<uint8_t, 32>& digest) {
  uint64_t v = 0;
  // Byte 0 ends up lowest: digest bytes 01 02 followed by zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

std::array<uint8_t, 32> keyed_blake2s(std::span<const uint8_t, 32> input, std::span<const uint8_t> key) {
  return wire::blake2s_keyed(key, input);
}

uint64_t derive_node_id(std::span<const uint8_t, kEntityIdLen> entity_id) {
  return first_u64_le(keyed_blake2s(entity_id, wire::labels::bytes(wire::labels::kNodeId)));
}

uint64_t derive_origin_hash(std::span<const uint8_t, kEntityIdLen> entity_id) {
  return first_u64_le(keyed_blake2s(entity_id, wire::labels::bytes(wire::labels::kOrigin)));
}

}  // namespace qel::identity
