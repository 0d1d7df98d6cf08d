#pragma once
// The key of a sensing stream: one interest (its name and interest key) served by one node. Equal
// when all three fields are; hashed over all three. A plain value.
//
// `SensingKeyByNode` orders keys by serving node first (then interest key, then name), so that the
// streams of one node are one range of an ordered map: `node_streams` gives that range.

#include "src/adapter/qel/behavior/sensing/interest.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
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

struct SensingKeyByNode {
  bool operator()(const SensingKey& a, const SensingKey& b) const {
    return std::tie(a.node, a.interest_key, a.name) < std::tie(b.node, b.interest_key, b.name);
  }
};

// The entries of `node`'s streams in `map`, an ordered map keyed by `SensingKeyByNode` (or by a key
// that orders by its stream's key the same way, given by `first_of`: the smallest map key of a stream
// key). Found with two searches, whatever else the map holds.
template <typename It>
struct StreamRange {
  It first;
  It last;
  It begin() const { return first; }
  It end() const { return last; }
  bool empty() const { return first == last; }
};
template <typename Map, typename FirstOf>
auto node_streams(Map& map, uint64_t node, FirstOf first_of) {
  const auto begin = map.lower_bound(first_of(SensingKey{{}, {}, node}));
  const auto end = node == std::numeric_limits<uint64_t>::max() ? map.end()
                                                                : map.lower_bound(first_of(SensingKey{{}, {}, node + 1}));
  return StreamRange<decltype(begin)>{begin, end};
}
template <typename Map>
auto node_streams(Map& map, uint64_t node) {
  return node_streams(map, node, [](SensingKey k) { return k; });
}

}  // namespace qel::sensing
