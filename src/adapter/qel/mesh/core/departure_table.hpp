#pragma once
// When each departed peer left, as a per-table sequence number: node id -> the sequence value
// taken when the peer was declared dead. The table never holds more than 4096 entries: recording a
// departure into a fuller table first takes a sequence value into `floor` and empties every shard,
// so a reader that finds no entry knows the peer left, if at all, before `floor`.
//
// Thread-safe: the map locks per shard; the counter and floor are atomics. Emptying locks the
// shards one after another.

#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>

namespace qel::mesh {

class DepartureTable {
 public:
  static constexpr size_t kEmptyAbove = 4095;

  // Stores the next sequence value for `peer` (insert or overwrite) and returns it.
  uint64_t record(uint64_t peer) {
    if (map_.size() > kEmptyAbove) {
      floor_.store(next(), std::memory_order_release);
      map_.for_each_shard_write([](auto& shard) { shard.clear(); });
    }
    const uint64_t seq = next();
    map_.update(peer, [&](uint64_t* existing, std::optional<uint64_t>& insert) {
      if (existing) *existing = seq; else insert = seq;
      return 0;
    });
    return seq;
  }

  std::optional<uint64_t> get(uint64_t peer) const { return map_.get(peer); }
  size_t size() const { return map_.size(); }
  uint64_t floor() const { return floor_.load(std::memory_order_acquire); }
  size_t shard_count() const noexcept { return map_.shard_count(); }
  const wire::SipKey& hash_key() const noexcept { return map_.hash_key(); }

 private:
  uint64_t next() { return sequence_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  wire::ShardedMap<uint64_t, uint64_t> map_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> floor_{0};
};

}  // namespace qel::mesh
