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
//     the first pluggable handler (each behind a reader/writer lock), the migration handler and
//     the migration outlet (swapped as a whole, read without a lock);
//   - the blob holder limits (blob_holders.hpp).
//
// A value of shared handles: a copy shares the tables. Each table states its own locking.
// Receivers are called after their table's lock is released, except the handlers behind a
// `HandlerSlot`, which run under the slot's read lock (installing or removing one waits for the
// packet in progress).

#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/mesh/core/handler_slot.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/adapter/qel/mesh/core/shard_queues.hpp"
#include "src/runtime/swap_slot.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
struct MeshNodeConfig;     // config.hpp
class MigrationHandler;    // migration_delivery.hpp
class MigrationOutlet;     // migration_delivery.hpp

struct ChannelSubscriber {
  uint64_t id = 0;
  std::shared_ptr<SubscriberSink> sink;
};

using ChannelSubscriberTable = wire::ShardedMap<uint16_t, std::vector<ChannelSubscriber>>;
using ChannelNameTable = wire::ShardedMap<std::string, uint64_t>;  // name -> subscriber id
using StreamSinkTable = wire::ShardedMap<uint64_t, std::shared_ptr<StreamSink>>;

// The migration handler, swapped as a whole and read without a lock.
using MigrationHandlerSlot = runtime::SwapSlot<MigrationHandler>;
// Where the node's migration messages leave (its one outlet, so that what it sends one peer
// leaves in order); empty until the node installs it.
using MigrationOutletSlot = runtime::SwapSlot<MigrationOutlet>;

struct DeliveryLimits {
  size_t shard_queue_capacity = ShardQueues::kDefaultCapacity;
  size_t blob_holders_per_peer = 8;
  size_t blob_holders_per_node = 64;

  static DeliveryLimits of(const MeshNodeConfig& config);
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
  std::shared_ptr<MigrationOutletSlot> migration_outlet;

  // Every table empty, no receiver installed.
  static DeliveryTables create(const DeliveryLimits& limits);
};

}  // namespace qel::mesh
