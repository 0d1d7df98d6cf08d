#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"

#include "src/adapter/qel/mesh/delivery/migration_sender.hpp"
#include "src/runtime/runtime.hpp"

#include <span>
#include <utility>

namespace qel::mesh {

namespace {

// Sends `messages` in order on the migration stream to `node`, one event each. A new session for
// the peer meanwhile is followed once; any other failure drops the message and the rest.
asio::awaitable<void> send_in_order(StreamSendContext ctx, uint64_t local_node, uint64_t node,
                                    std::vector<std::vector<uint8_t>> messages) {
  const uint64_t stream_id = migration_stream_id(local_node, node);
  auto opened = open_stream(ctx, node, stream_id, migration_stream_config());
  if (!opened) co_return;
  StreamHandle stream = *opened;
  for (const std::vector<uint8_t>& m : messages) {
    const std::span<const uint8_t> event(m);
    auto sent = co_await send_on_stream(ctx, stream, wire::EventList(&event, 1), kMigrationStreamSendRetries);
    if (!sent && sent.error().kind == StreamSendError::Kind::SessionReplaced) {
      auto again = open_stream(ctx, node, stream_id, migration_stream_config());
      if (!again) co_return;
      stream = *again;
      sent = co_await send_on_stream(ctx, stream, wire::EventList(&event, 1), kMigrationStreamSendRetries);
    }
    if (!sent) co_return;
  }
}

class MigrationStreamSink final : public StreamSink {
 public:
  MigrationStreamSink(std::weak_ptr<const DeliveryRefs> refs, std::shared_ptr<MigrationOutlet> outlet)
      : refs_(std::move(refs)), outlet_(std::move(outlet)) {}
  void deliver(const StreamDelivery& d) override {
    if (d.sender == 0) return;
    const auto refs = refs_.lock();
    if (!refs) return;
    deliver_migration(std::span<const wire::SharedBytes>(&d.event, 1), d.sender, *refs, *outlet_);
  }

 private:
  // Weak: the refs hold the sink table this sink sits in.
  const std::weak_ptr<const DeliveryRefs> refs_;
  const std::shared_ptr<MigrationOutlet> outlet_;
};

}  // namespace

StreamConfig migration_stream_config() {
  return StreamConfig{
      .window = kMigrationStreamCredit, .weight = 1, .reliable = 1, .use_router = 1, .spare = 1, .high_flag = 0};
}

void StreamMigrationOutlet::send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                                 std::vector<uint8_t> message) {
  TransportMigrationOutlet(ctx_.transport).send(std::move(session), to, std::move(message));
}

void StreamMigrationOutlet::send_all_to(uint64_t node, std::shared_ptr<wire::PeerSession>, const wire::PeerAddr&,
                                        std::vector<std::vector<uint8_t>> messages) {
  if (messages.empty()) return;
  runtime::spawn_detached(send_in_order(ctx_, local_node_, node, std::move(messages)));
}

void install_migration_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs,
                                    std::shared_ptr<MigrationOutlet> outlet) {
  if (!refs->delivery.stream_sinks) return;
  auto sink = std::make_shared<MigrationStreamSink>(refs, std::move(outlet));
  refs->delivery.stream_sinks->insert_or_assign(kMigrationStreamLow, sink);
  refs->delivery.stream_sinks->insert_or_assign(kMigrationStreamHigh, sink);
}

}  // namespace qel::mesh
