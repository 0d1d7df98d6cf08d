/*
 * Makes a fresh set of empty tables and slots, each behind its own shared pointer, so copies of
 * the returned value share them.
 */
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"

#include "src/adapter/qel/mesh/delivery/blob_holders.hpp"

namespace qel::mesh {

DeliveryTables DeliveryTables::create(const DeliveryLimits& limits) {
  // The watch channel starts at zero and only its sender half is kept. Shard queue capacity and
  // both blob holder bounds come from limits, and the blob holder constructor rejects a zero
  // bound.
  return DeliveryTables{
      .subscribers = std::make_shared<ChannelSubscriberTable>(),
      .channel_names = std::make_shared<ChannelNameTable>(),
      .registrations = std::make_shared<runtime::watch::Sender<uint64_t>>(runtime::watch::channel<uint64_t>(0).first),
      .stream_sinks = std::make_shared<StreamSinkTable>(),
      .shards = std::make_shared<ShardQueues>(limits.shard_queue_capacity),
      .ingest_hook = std::make_shared<HandlerSlot<IngestHook>>(),
      .peer_tags = std::make_shared<runtime::SwapSlot<const PeerTagLookup>>(),
      .blob_transfer = std::make_shared<HandlerSlot<BlobTransfer>>(),
      .blob_holders = std::make_shared<BlobHolderLimits>(limits.blob_holders_per_peer, limits.blob_holders_per_node),
      .replication = std::make_shared<HandlerSlot<ReplicationHandler>>(),
      .pluggable = std::make_shared<HandlerSlot<PluggableHandler>>(),
      .migration = std::make_shared<MigrationHandlerSlot>(),
      .migration_outlet = std::make_shared<MigrationOutletSlot>(),
  };
}

}  // namespace qel::mesh
