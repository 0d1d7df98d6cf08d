/*
 * Builds the six inbound branch handlers that hand dispatcher messages to the delivery functions.
 * Every branch holds the same immutable DeliveryRefs behind one shared pointer, so all six and the
 * migration and replication stream sinks read the same tables. Each handle override forwards only
 * the message fields its delivery function needs and ignores the packet context.
 */
#include "src/adapter/qel/mesh/delivery/delivery_handlers.hpp"

#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"
#include "src/adapter/qel/mesh/delivery/replication_stream.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include <utility>

namespace qel::mesh {

namespace {

// Each branch holds the node's delivery refs, shared by the six.
class DeliveryBranch : public InboundHandler {
 public:
  // The DeliveryRefs value cannot be changed through a branch; the tables it points to are shared
  // and mutable.
  explicit DeliveryBranch(std::shared_ptr<const DeliveryRefs> refs) : refs_(std::move(refs)) {}

 protected:
  const std::shared_ptr<const DeliveryRefs> refs_;
};

struct EventDataBranch final : DeliveryBranch {
  using DeliveryBranch::DeliveryBranch;
  void handle(const InboundMessage& m, const PacketContext&) override {
    deliver_event_data(m.header, m.events, m.sender, *m.session, *refs_);
  }
};

// The only branch with extra state: the outlet its migration answers leave through, the same one
// passed to the migration stream sinks.
struct MigrationBranch final : DeliveryBranch {
  MigrationBranch(std::shared_ptr<const DeliveryRefs> refs, std::shared_ptr<MigrationOutlet> o)
      : DeliveryBranch(std::move(refs)), outlet(std::move(o)) {}
  void handle(const InboundMessage& m, const PacketContext&) override {
    deliver_migration(m.events, m.sender, *refs_, *outlet);
  }
  std::shared_ptr<MigrationOutlet> outlet;
};

struct ReplicationBranch final : DeliveryBranch {
  using DeliveryBranch::DeliveryBranch;
  void handle(const InboundMessage& m, const PacketContext&) override { deliver_replication(m.events, m.sender, *refs_); }
};

struct PluggableBranch final : DeliveryBranch {
  using DeliveryBranch::DeliveryBranch;
  void handle(const InboundMessage& m, const PacketContext&) override { deliver_pluggable(m.events, m.sender, *refs_); }
};

// The second pluggable id is served by fold-record delivery, not by the pluggable handler.
struct FoldRecordBranch final : DeliveryBranch {
  using DeliveryBranch::DeliveryBranch;
  void handle(const InboundMessage& m, const PacketContext&) override {
    deliver_fold_records(m.events, m.sender, *refs_);
  }
};

struct BlobFetchBranch final : DeliveryBranch {
  using DeliveryBranch::DeliveryBranch;
  void handle(const InboundMessage& m, const PacketContext&) override {
    serve_blob_fetch_requests(m.header, m.events, m.sender, *refs_);
  }
};

}  // namespace

std::array<BranchHandler, 6> delivery_handlers(DeliveryRefs refs, std::shared_ptr<MigrationOutlet> outlet) {
  // The stream sinks are installed before the handlers are returned, so they exist once the node
  // installs and starts the handlers.
  auto shared = std::make_shared<const DeliveryRefs>(std::move(refs));
  install_migration_stream_sinks(shared, outlet);
  install_replication_stream_sinks(shared);
  return {{
      {InboundBranch::EventData, std::make_shared<EventDataBranch>(shared)},
      {InboundBranch::Migration, std::make_shared<MigrationBranch>(shared, std::move(outlet))},
      {InboundBranch::Replication, std::make_shared<ReplicationBranch>(shared)},
      {InboundBranch::FirstPluggable, std::make_shared<PluggableBranch>(shared)},
      {InboundBranch::SecondPluggable, std::make_shared<FoldRecordBranch>(shared)},
      {InboundBranch::BlobFetch, std::make_shared<BlobFetchBranch>(shared)},
  }};
}

}  // namespace qel::mesh
