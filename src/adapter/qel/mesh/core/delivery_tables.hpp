#pragma once
// The node's delivery tables: who receives what peers send on event data (subprotocol 0), on the
// storage and pluggable subprotocols and on the migration subprotocol, as installed by the
// components that own those receivers, and the bounds of delivery.
//
//   - channel subscribers: header channel field -> subscribers in list order (id and sink), with
//     the channel-name table (name -> subscriber id that registered it) and the registration-change
//     counter, raised on every registration and release;
//   - per-stream sinks: stream id -> sink;
//   - shard queues: shard index -> bounded queue of shard entries, made on first use; a full queue
//     drops the entry and counts it; entries nobody took within an age limit are dropped by the
//     maintenance tick (`expire`) and counted;
//   - slots: the ingest hook, the peer tag lookup, the blob transfer state, the replication handler,
//     the first pluggable handler (each behind a reader/writer lock) and the migration handler
//     (swapped as a whole, read without a lock);
//   - the blob holder limits (blob_holders.hpp).
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.
// Receivers are called after their table's lock is released, except the handlers behind a
// `HandlerSlot`, which run under the slot's read lock (installing or removing one waits for the
// packet in progress).

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/runtime/swap_slot.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mpmc_queue.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::mesh {

// One event of a channel for one of its subscribers.
struct SubscriberDelivery {
  wire::SharedBytes event;
  uint64_t session_id = 0;
  uint64_t subscriber_id = 0;
  uint64_t origin = 0;  // the packet header's origin field
  uint64_t sender = 0;  // node id
};

// One event of a stream that has a sink of its own.
struct StreamDelivery {
  wire::SharedBytes event;
  uint64_t sender = 0;
  uint64_t stream_id = 0;
};

// Receivers of events. Called on the receiving task, synchronously: a slow receiver delays the
// receive path of that session. Must accept concurrent calls.
class SubscriberSink {
 public:
  virtual ~SubscriberSink() = default;
  virtual void deliver(const SubscriberDelivery& delivery) = 0;
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void deliver(const StreamDelivery& delivery) = 0;
};

// Sees every event bound for a shard queue before it is queued.
class IngestHook {
 public:
  virtual ~IngestHook() = default;
  virtual void on_event(uint16_t channel, uint64_t origin, const behavior::TagSet& origin_tags,
                        wire::SharedBytes event) = 0;
};

class BlobTransfer;        // blob_transfer.hpp
class BlobHolderLimits;    // blob_holders.hpp
class ReplicationHandler;  // storage_delivery.hpp
class PluggableHandler;    // storage_delivery.hpp
class MigrationHandler;    // migration_delivery.hpp

struct ChannelSubscriber {
  uint64_t id = 0;
  std::shared_ptr<SubscriberSink> sink;
};

using ChannelSubscriberTable = wire::ShardedMap<uint16_t, std::vector<ChannelSubscriber>>;
using ChannelNameTable = wire::ShardedMap<std::string, uint64_t>;  // name -> subscriber id
using StreamSinkTable = wire::ShardedMap<uint64_t, std::shared_ptr<StreamSink>>;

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
  std::mutex readers_;  // held by `pop` and `expire`: one reader of the queues at a time
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> expired_{0};
};

// An optional shared handler behind a reader/writer lock. `with` runs its function under the read
// lock with the handler (null when none), so `install` and `remove` wait for calls in progress;
// the function must not touch the slot again.
template <typename T>
class HandlerSlot {
 public:
  void install(std::shared_ptr<T> handler) {
    wire::MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  void remove() { install(nullptr); }
  std::shared_ptr<T> load() const {
    wire::ReaderLock lock(mu_);
    return handler_;
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    wire::ReaderLock lock(mu_);
    return std::forward<F>(f)(std::as_const(handler_));
  }

 private:
  mutable wire::SharedMutex mu_;
  std::shared_ptr<T> handler_ QEL_GUARDED_BY(mu_);
};

// The migration handler, swapped as a whole and read without a lock.
using MigrationHandlerSlot = runtime::SwapSlot<MigrationHandler>;

struct DeliveryLimits {
  size_t shard_queue_capacity = ShardQueues::kDefaultCapacity;
  size_t blob_holders_per_peer = 8;
  size_t blob_holders_per_node = 64;
};

struct DeliveryTables {
  std::shared_ptr<ChannelSubscriberTable> subscribers;
  std::shared_ptr<ChannelNameTable> channel_names;
  // Raised by one on every subscription registered or released.
  std::shared_ptr<runtime::watch::Sender<uint64_t>> registrations;
  std::shared_ptr<StreamSinkTable> stream_sinks;
  std::shared_ptr<ShardQueues> shards;
  std::shared_ptr<HandlerSlot<IngestHook>> ingest_hook;
  // Read by the ingest hook and by the stream control sender (whether a peer acknowledges in ranges).
  std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags;
  // Chunks and resets of blob-transfer streams, and fetch requests.
  std::shared_ptr<HandlerSlot<BlobTransfer>> blob_transfer;
  std::shared_ptr<BlobHolderLimits> blob_holders;
  std::shared_ptr<HandlerSlot<ReplicationHandler>> replication;
  std::shared_ptr<HandlerSlot<PluggableHandler>> pluggable;
  std::shared_ptr<MigrationHandlerSlot> migration;

  // Every table empty, no receiver installed.
  static DeliveryTables create(const DeliveryLimits& limits);
};

}  // namespace qel::mesh
