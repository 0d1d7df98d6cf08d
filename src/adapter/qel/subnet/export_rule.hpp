#pragma once
// A subnet export rule as the node's option record carries it. The name keys the node's rule map;
// the other fields are carried unchanged for the subnet layer. A plain value.

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace qel::subnet {

struct ExportRule {
  std::string name;
  std::array<uint8_t, 32> data{};
  uint32_t first = 0;
  uint32_t second = 0;
  uint8_t mode = 0;

  friend bool operator==(const ExportRule&, const ExportRule&) = default;
};

// Rule name -> rule, in byte order of the names.
using ExportRuleMap = std::map<std::string, ExportRule>;

}  // namespace qel::subnet
