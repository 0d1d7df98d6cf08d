#pragma once
// A node's picture of the mesh built from flooded route records: the link table of directed
// edges with smoothed latencies, and one route entry per origin. Shared (by reference count) by
// the receive path, the maintenance loop, path repair and sensing. Thread-safe.
//
// `estimate_latency` and `find_path` answer from it: two point lookups in the common case, a
// breadth-first search over a copy of the link table (bounded by the link limit) otherwise.

#include "src/adapter/qel/mesh/link_table.hpp"
#include "src/adapter/qel/mesh/node_key.hpp"
#include "src/adapter/qel/mesh/route_entry.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::mesh {

struct RouteConfig {
  uint64_t route_limit = 40'000;
  uint64_t link_limit = LinkTable::kDefaultLimit;
  uint8_t record_ttl = 3;
};

using RouteTable = wire::ShardedMap<NodeKey, RouteEntry>;

class RouteState {
 public:
  RouteState(const NodeKey& own_key, const Clock& clock, RouteConfig config = {});
  RouteState(const RouteState&) = delete;
  RouteState& operator=(const RouteState&) = delete;

  const NodeKey& own_key() const noexcept { return own_key_; }
  const RouteConfig& config() const noexcept { return config_; }
  const Clock& clock() const noexcept { return *clock_; }

  LinkTable& links() noexcept { return links_; }
  const LinkTable& links() const noexcept { return links_; }
  RouteTable& routes() noexcept { return routes_; }
  const RouteTable& routes() const noexcept { return routes_; }

  // The next sequence for a record of this node (from 1); reaching 2^64 - 1 is fatal.
  uint64_t take_record_sequence();

 private:
  NodeKey own_key_;
  const Clock* clock_;
  RouteConfig config_;
  LinkTable links_;
  RouteTable routes_;
  std::atomic<uint64_t> next_sequence_{1};
};

inline constexpr Nanos kPerHopLatency = std::chrono::milliseconds(50);
inline constexpr Nanos kUnknownLatency = std::chrono::seconds(1);

// A link latency of `us` microseconds as a duration, saturating at the largest one.
Nanos latency_from_us(uint64_t us) noexcept;

// The expected latency to node `peer`: 0 for the local node; else the smaller measured latency of
// the two direct edges, or 50 ms when a direct edge exists unmeasured; else 50 ms per hop of a
// shortest path, or 1 s when none is known.
Nanos estimate_latency(const RouteState& state, uint64_t peer);

// A shortest path from the own key to `target` (both included), or nothing. `excluded` names one
// edge the search must not take. [own key] when the target is the own key.
std::optional<std::vector<NodeKey>> find_path(const RouteState& state, const NodeKey& target,
                                              const std::optional<LinkEdge>& excluded = std::nullopt);

}  // namespace qel::mesh
