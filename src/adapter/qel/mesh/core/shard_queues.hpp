#pragma once
// The queues delivered events wait in for their shard's reader: one bounded queue per shard index,
// filled by the event-data delivery and aged by the maintenance tick.

#include "wire/src/clock.hpp"
#include "wire/src/mpmc_queue.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qel::mesh {

// An event queued for its shard: the packet's stream sequence number and the event's position in
// the packet (which make its id), the event (its own bytes, not a view of a receive block: see
// `SharedBytes::compacted`), the shard index, and when it was queued (monotonic).
struct ShardEntry {
  uint64_t sequence = 0;
  uint32_t position = 0;
  uint64_t mark = UINT64_MAX;  // always u64::MAX; kept for the queue's reader
  wire::SharedBytes event;
  uint16_t shard = 0;
  MonoTime queued{};

  // "{sequence}:{position}".
  std::string id() const;
};

// One bounded lock-free queue per shard index, made on first use and kept. Any number of threads
// push; the readers (`pop`, `expire`) take one lock among themselves.
class ShardQueues {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // `capacity` entries per queue, at least 1.
  explicit ShardQueues(size_t capacity);
  ShardQueues(const ShardQueues&) = delete;
  ShardQueues& operator=(const ShardQueues&) = delete;

  // The queue of `shard`, made when absent.
  std::shared_ptr<wire::MpmcQueue<ShardEntry>> queue(uint16_t shard);
  // Queues `entry` on `queue`; false when the queue is full (the entry is dropped and counted).
  bool push(wire::MpmcQueue<ShardEntry>& queue, ShardEntry entry);
  // The oldest entry of `shard`, or none (also when the shard has no queue).
  std::optional<ShardEntry> pop(uint16_t shard);
  // Drops, from the front of every queue, the entries queued before `before`; returns how many.
  size_t expire(MonoTime before);

  size_t capacity() const noexcept { return capacity_; }
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  uint64_t expired() const noexcept { return expired_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  wire::ShardedMap<uint16_t, std::shared_ptr<wire::MpmcQueue<ShardEntry>>> queues_;
  wire::Mutex readers_;  // held by `pop` and `expire`: one reader of the queues at a time
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> expired_{0};
};

}  // namespace qel::mesh
