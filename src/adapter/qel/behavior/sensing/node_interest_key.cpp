/*
 * Builds the 40-byte key of a node and interest key: the node id as 8 little-endian bytes,
 * followed by the 32 key bytes.
 */
#include "src/adapter/qel/behavior/sensing/node_interest_key.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::sensing {

std::array<uint8_t, 40> NodeInterestKey::key_bytes() const {
  std::array<uint8_t, 40> out{};
  wire::store_le<uint64_t>(out.data(), node);
  std::copy(interest_key.begin(), interest_key.end(), out.begin() + 8);
  return out;
}

}  // namespace qel::sensing
