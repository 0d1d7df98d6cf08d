#pragma once
// One node's description of itself, as a report source delivers it. The runtime keeps the latest
// per node and shows it on the node's view. A plain value.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qel::grivix {

struct NodeReport {
  struct Usage {  // bytes
    std::optional<uint64_t> used;
    std::optional<uint64_t> total;
    friend bool operator==(const Usage&, const Usage&) = default;
  };

  uint64_t node = 0;               // the node described
  std::optional<double> cpu_1m;    // one-minute CPU load figure
  Usage memory;
  Usage disk;
  std::optional<uint64_t> fork_of;  // the id this node was forked from
  std::optional<std::string> version;
  std::optional<float> sat;        // saturation as a fraction, 0 to 1
  std::set<std::string> caps;      // capability tags

  friend bool operator==(const NodeReport&, const NodeReport&) = default;
};

}  // namespace qel::grivix
