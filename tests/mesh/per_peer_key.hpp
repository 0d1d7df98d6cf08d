#pragma once
// Keys of the per-peer (adjacency) table for tests: the reporting node's id in the first 8 bytes,
// then a tag that tells a node's entries apart.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::mesh::test {

inline std::array<uint8_t, 32> per_peer_key(uint64_t node, uint8_t tag) {
  std::array<uint8_t, 32> k{};
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(node >> (8 * i));
  k[8] = tag;
  return k;
}

}  // namespace qel::mesh::test
