#include "src/adapter/qel/mesh/delivery/delivery_handlers.hpp"

#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include <utility>

namespace qel::mesh {

namespace {

struct EventDataBranch final : InboundHandler {
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    deliver_event_data(m.header, m.events, m.sender, *m.session, ctx);
  }
};

struct MigrationBranch final : InboundHandler {
  explicit MigrationBranch(std::shared_ptr<MigrationOutlet> o) : outlet(std::move(o)) {}
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    deliver_migration(m.events, m.sender, ctx, *outlet);
  }
  std::shared_ptr<MigrationOutlet> outlet;
};

struct ReplicationBranch final : InboundHandler {
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    deliver_replication(m.events, m.sender, ctx);
  }
};

struct PluggableBranch final : InboundHandler {
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    deliver_pluggable(m.events, m.sender, ctx);
  }
};

struct FoldRecordBranch final : InboundHandler {
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    deliver_fold_records(m.events, m.sender, ctx);
  }
};

struct BlobFetchBranch final : InboundHandler {
  void handle(const InboundMessage& m, const ReceiveContext& ctx) override {
    serve_blob_fetch_requests(m.header, m.events, m.sender, ctx);
  }
};

}  // namespace

void install_delivery_handlers(ReceiveHandlerSlot& slot, std::shared_ptr<MigrationOutlet> outlet) {
  slot.install_inbound(InboundBranch::EventData, std::make_shared<EventDataBranch>());
  slot.install_inbound(InboundBranch::Migration, std::make_shared<MigrationBranch>(std::move(outlet)));
  slot.install_inbound(InboundBranch::Replication, std::make_shared<ReplicationBranch>());
  slot.install_inbound(InboundBranch::FirstPluggable, std::make_shared<PluggableBranch>());
  slot.install_inbound(InboundBranch::SecondPluggable, std::make_shared<FoldRecordBranch>());
  slot.install_inbound(InboundBranch::BlobFetch, std::make_shared<BlobFetchBranch>());
}

}  // namespace qel::mesh
