#pragma once
// The key of a sensing stream: one interest (its name and interest key) served by one node. Equal
// when all three fields are; hashed over all three. A plain value.

#include "src/adapter/qel/behavior/sensing/interest.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::sensing {

struct SensingKey {
  std::string name;
  Key32 interest_key{};
  uint64_t node = 0;  // the serving node

  // Length-prefixed name, key, node: no two keys share bytes.
  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const SensingKey&, const SensingKey&) = default;
};

}  // namespace qel::sensing
