#pragma once
// (node id, interest key): one stream as a table that is keyed per producing or serving node sees
// it. Equal when both are; hashed over both. A plain value.

#include "src/adapter/qel/behavior/sensing/interest.hpp"

#include <array>
#include <cstdint>

namespace qel::sensing {

struct NodeInterestKey {
  uint64_t node = 0;
  Key32 interest_key{};

  // The node id little-endian, then the interest key.
  std::array<uint8_t, 40> key_bytes() const;
  friend bool operator==(const NodeInterestKey&, const NodeInterestKey&) = default;
};

}  // namespace qel::sensing
