#pragma once
// The interest forward log: how often this node sends an interest for one stream towards the node
// that serves it. Keyed by (serving node, interest key); holds the instant of the last forward.
//
// A call answers true (and stores now) when the key is new, or when at least a second has passed
// since the stored instant, or the elapsed time's nanoseconds reach the window; a stored instant
// later than now counts as no time elapsed. Once the log holds more than 4096 entries, each call
// removes every entry at least 100 ms old. Thread-safe: each step locks one shard at a time.

#include "src/adapter/qel/behavior/sensing/node_interest_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::sensing {

class InterestForwardLog {
 public:
  static constexpr size_t kCleanAbove = 4096;

  InterestForwardLog() = default;
  explicit InterestForwardLog(size_t shards) : map_(shards) {}

  bool should_forward(uint64_t node, const Key32& interest_key, uint32_t window_nanos, MonoTime now);

  size_t size() const { return map_.size(); }

 private:
  wire::ShardedMap<NodeInterestKey, MonoTime> map_;
};

}  // namespace qel::sensing
