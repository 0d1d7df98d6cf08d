#pragma once
// The interest forward log: how often this node sends an interest for one stream towards the node
// that serves it. Keyed by (serving node, interest key); holds the instant of the last forward.
//
// A call answers true (and stores now) when the key is new, or when at least a second has passed
// since the stored instant, or the elapsed time's nanoseconds reach the window; a stored instant
// later than now counts as no time elapsed. Once the log holds more than 4096 entries, each call
// removes every entry at least 100 ms old. The entries are found through a queue of the instants
// stored, oldest first, so a call looks at the stores that have aged since the last removal (each
// store once) rather than at every entry. The queue is compacted to the stores still current once
// it holds more than twice the larger of 4096 and the log's size, so it stays within that however
// often one key is forwarded. Thread-safe: each step locks one shard, or the queue, at a time.

#include "src/adapter/qel/behavior/sensing/node_interest_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace qel::sensing {

class InterestForwardLog {
 public:
  static constexpr size_t kCleanAbove = 4096;

  InterestForwardLog() = default;
  explicit InterestForwardLog(size_t shards) : map_(shards) {}

  bool should_forward(uint64_t node, const Key32& interest_key, uint32_t window_nanos, MonoTime now);

  size_t size() const { return map_.size(); }
  // The stores the queue holds now.
  size_t queued() const;
  // The stores the removals have looked at so far.
  uint64_t aged_checked() const { return aged_checked_.load(std::memory_order_relaxed); }

 private:
  // Notes that `key` stored `at`.
  void note_store(const NodeInterestKey& key, MonoTime at);
  // Removes the entries at least 100 ms old at `now`, going through the queue from its front.
  void remove_aged(MonoTime now);
  // Drops the queue's stores that a later store of their key replaced or whose entry is gone.
  void compact_locked() QEL_REQUIRES(aged_mu_);

  wire::ShardedMap<NodeInterestKey, MonoTime> map_;
  mutable wire::Mutex aged_mu_;
  std::deque<std::pair<MonoTime, NodeInterestKey>> aged_ QEL_GUARDED_BY(aged_mu_);  // in store order
  std::atomic<uint64_t> aged_checked_{0};
};

}  // namespace qel::sensing
