/*
 * Serialises a SensingKey as an 8-byte little-endian name length, the name, the 32-byte interest
 * key and an 8-byte node, hence the reserve of 48 plus the name.
 */
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::sensing {

std::vector<uint8_t> SensingKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(48 + name.size());
  wire::append_le<uint64_t>(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), interest_key.begin(), interest_key.end());
  wire::append_le<uint64_t>(out, node);
  return out;
}

}  // namespace qel::sensing
