#pragma once
// A node's picture of the mesh built from flooded route records: the seen table that lets each
// (origin, sequence) through once, one route entry per origin, the link table of directed edges
// with smoothed latencies, and the counters of the records received. It also holds what the
// node's own records are built from: its origin key, the record sequence, the TTL it writes, its
// status byte and its capability status. Shared (by reference count) by the receive path, the
// maintenance loop, the status broadcast, path repair and sensing. Thread-safe.
//
// Ageing: `sweep` removes the route entries, the seen pairs and the links not updated within the
// staleness it is given (the maintenance loop passes 3 x liveness_interval), so a full seen table
// refills with new records instead of refusing them for good, and the edges of nodes that left
// make room for new ones.
//
// `estimate_latency` and `find_path` answer from it: two point lookups in the common case, a
// breadth-first search otherwise, which walks back from the target over the edges into each node
// it meets and so reads only the edges that lead towards the target.

#include "src/adapter/qel/behavior/capability_status.hpp"
#include "src/adapter/qel/mesh/routing/link_table.hpp"
#include "src/adapter/qel/mesh/routing/node_key.hpp"
#include "src/adapter/qel/mesh/routing/route_entry.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::mesh {

struct RouteConfig {
  uint64_t route_limit = 40'000;
  uint64_t link_limit = LinkTable::kDefaultLimit;
  uint64_t seen_capacity = 65'536;
  uint8_t record_ttl = 3;
};

using RouteTable = wire::ShardedMap<NodeKey, RouteEntry>;

// (origin key, sequence) pairs already applied, each with the instant it was last seen. The
// last quarter of the capacity is kept for origins that already have a route entry (see
// `apply_route_record`). Thread-safe.
class SeenTable {
 public:
  using Key = std::array<uint8_t, NodeKey::kLen + 8>;
  static Key key_of(const NodeKey& origin, uint64_t sequence) noexcept;

  explicit SeenTable(uint64_t capacity) : capacity_(capacity) {}

  bool contains(const Key& key) const { return map_.get(key).has_value(); }
  // Records the pair at `now`, or refreshes its instant when it is there already.
  void record(const Key& key, MonoTime now);
  // Removes the pairs last seen before `cutoff`; returns how many went.
  size_t remove_before(MonoTime cutoff);

  uint64_t count() const noexcept { return map_.size(); }
  uint64_t capacity() const noexcept { return capacity_; }

 private:
  const uint64_t capacity_;
  wire::ShardedMap<Key, MonoTime> map_;
};

struct RouteCounters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> dropped{0};  // duplicates and records refused by a full table
  std::atomic<uint64_t> reflooded{0};
  std::atomic<uint64_t> entries_created{0};
};

// What the path searches have done: searches run, and link entries they read (each edge listed
// into a node the search took, and each lookup of an edge from the own key).
struct PathSearchCounters {
  std::atomic<uint64_t> searches{0};
  std::atomic<uint64_t> visits{0};
};

struct RouteSweep {
  size_t routes_removed = 0;
  size_t seen_removed = 0;
  size_t links_removed = 0;
};

class RouteState {
 public:
  // `capability` is the node's capability status that its records summarise; null reads as no
  // capability set.
  RouteState(const NodeKey& own_key, const Clock& clock, RouteConfig config = {},
             std::shared_ptr<behavior::CapabilityStatus> capability = nullptr);
  RouteState(const RouteState&) = delete;
  RouteState& operator=(const RouteState&) = delete;

  const NodeKey& own_key() const noexcept { return own_key_; }
  const RouteConfig& config() const noexcept { return config_; }
  const Clock& clock() const noexcept { return *clock_; }

  LinkTable& links() noexcept { return links_; }
  const LinkTable& links() const noexcept { return links_; }
  RouteTable& routes() noexcept { return routes_; }
  const RouteTable& routes() const noexcept { return routes_; }
  SeenTable& seen() noexcept { return seen_; }
  const SeenTable& seen() const noexcept { return seen_; }
  RouteCounters& counters() noexcept { return counters_; }
  const RouteCounters& counters() const noexcept { return counters_; }
  // Kept by `find_path`, which reads the state as const.
  PathSearchCounters& search_counters() const noexcept { return search_counters_; }

  // The next sequence for a record of this node: 0 for its first record, then 1, 2, ...;
  // reaching 2^64 - 1 is fatal.
  uint64_t take_record_sequence();
  // Records built so far (raised by the record builder).
  uint64_t records_built() const noexcept { return records_built_.load(std::memory_order_relaxed); }
  void count_record_built() noexcept { records_built_.fetch_add(1, std::memory_order_relaxed); }

  uint8_t status_byte() const noexcept { return status_byte_.load(std::memory_order_relaxed); }
  void set_status_byte(uint8_t v) noexcept { status_byte_.store(v, std::memory_order_relaxed); }
  // The node's capability status: the announce path stores the node's set into it, the record
  // builder reads it. May be null (records then carry no capability).
  const std::shared_ptr<behavior::CapabilityStatus>& capability() const noexcept { return capability_; }

  // Removes the route entries, seen pairs and links not updated within `stale_after` of now.
  // Nothing goes while the monotonic clock has not yet run that long.
  RouteSweep sweep(Nanos stale_after);

 private:
  NodeKey own_key_;
  const Clock* clock_;
  RouteConfig config_;
  LinkTable links_;
  RouteTable routes_;
  SeenTable seen_;
  RouteCounters counters_;
  mutable PathSearchCounters search_counters_;
  std::shared_ptr<behavior::CapabilityStatus> capability_;
  std::atomic<uint64_t> next_sequence_{0};
  std::atomic<uint64_t> records_built_{0};
  std::atomic<uint8_t> status_byte_{0};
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
// edge the search must not take. [own key] when the target is the own key. Among several shortest
// paths any one may come back. The search starts at the target and walks back over the edges into
// each node it takes, nearest first, until it takes a node the own key has an edge to: it reads
// the edges into the nodes that lead to the target within that distance and no others, so the
// edges a node has to nodes off the way (however many) cost it nothing. Every edge's source is
// the own key or a node whose records arrived directly, so the nodes it takes are the target and
// such neighbours. Counts itself in `search_counters`.
std::optional<std::vector<NodeKey>> find_path(const RouteState& state, const NodeKey& target,
                                              const std::optional<LinkEdge>& excluded = std::nullopt);

}  // namespace qel::mesh
