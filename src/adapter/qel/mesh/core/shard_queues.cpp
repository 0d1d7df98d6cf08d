/*
 * Keeps one bounded MpmcQueue per shard in a sharded map, made on the first `queue` call and never
 * removed. Producers get a queue once and push into it directly, counting overflow in `dropped_`.
 * `pop` and `expire` look queues up and take turns on `readers_`, and `expire` adds what it
 * removes to `expired_`.
 */
#include "src/adapter/qel/mesh/core/shard_queues.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <vector>

namespace qel::mesh {

std::string ShardEntry::id() const { return fmt::format("{}:{}", sequence, position); }

ShardQueues::ShardQueues(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) bug("shard queues need a capacity of at least 1");
}

std::shared_ptr<wire::MpmcQueue<ShardEntry>> ShardQueues::queue(uint16_t shard) {
  // This is the fast path, which skips `update`. Two callers racing to create a queue are settled
  // inside `update`, where an existing queue wins, so every caller for one shard gets the same
  // queue.
  if (auto found = queues_.get(shard)) return *found;
  return queues_.update(shard, [&](std::shared_ptr<wire::MpmcQueue<ShardEntry>>* existing,
                                   std::optional<std::shared_ptr<wire::MpmcQueue<ShardEntry>>>& insert) {
    if (existing != nullptr) return *existing;
    insert = std::make_shared<wire::MpmcQueue<ShardEntry>>(capacity_);
    return *insert;
  });
}

bool ShardQueues::push(wire::MpmcQueue<ShardEntry>& queue, ShardEntry entry) {
  if (queue.try_push(std::move(entry))) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::optional<ShardEntry> ShardQueues::pop(uint16_t shard) {
  const auto found = queues_.get(shard);
  if (!found) return std::nullopt;
  wire::MutexLock lock(readers_);
  return (*found)->try_pop();
}

size_t ShardQueues::expire(MonoTime before) {
  std::vector<std::shared_ptr<wire::MpmcQueue<ShardEntry>>> queues;
  // The queues are copied out before the reader lock is taken, so the lock is never held while the
  // map is walked. A queue made after this copy is not aged on this call.
  queues_.for_each([&](const auto&, const std::shared_ptr<wire::MpmcQueue<ShardEntry>>& q) { queues.push_back(q); });
  size_t out = 0;
  wire::MutexLock lock(readers_);
  for (const auto& q : queues) {
    while (q->try_pop_if([&](const ShardEntry& e) { return e.queued < before; })) ++out;
  }
  expired_.fetch_add(out, std::memory_order_relaxed);
  return out;
}

}  // namespace qel::mesh
