#pragma once
// The node's hint table: node id -> a u64 hint about that node and the instant it was noted. The
// announcement path notes and takes hints; the maintenance loop drops every hint noted 40 s or
// more ago, and the teardown of a departed peer drops its hint.
//
// Thread-safe: a sharded map with a reader/writer lock per shard. The sweep takes one shard's
// write lock at a time.

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::mesh {

// How long a hint lives: a constant, not an option.
inline constexpr Nanos kHintLifetime = std::chrono::seconds(40);

struct NodeHint {
  uint64_t value = 0;
  MonoTime stamp;
  friend bool operator==(const NodeHint&, const NodeHint&) = default;
};

class HintTable {
 public:
  // Stores (or replaces) `n`'s hint, stamped `now`.
  void note(uint64_t n, uint64_t value, MonoTime now) { map_.insert_or_assign(n, NodeHint{value, now}); }
  std::optional<NodeHint> get(uint64_t n) const { return map_.get(n); }
  // Removes `n`'s hint and returns it.
  std::optional<NodeHint> remove_node_hint(uint64_t n);
  // Removes every hint whose stamp lies at least `kHintLifetime` before `now` (a stamp in the
  // future stays); returns how many went.
  size_t sweep(MonoTime now);

  size_t size() const { return map_.size(); }

 private:
  wire::ShardedMap<uint64_t, NodeHint> map_;
};

}  // namespace qel::mesh
