/*
 * Routes response parts that arrive on the two replication streams into the node's replication
 * handler. `install_replication_stream_sinks` places one `ReplicationStreamSink` under both stream
 * ids whenever a sink table exists. The sink filters each event and passes the ones that remain,
 * as one-event spans, to `deliver_replication`.
 */
#include "src/adapter/qel/mesh/delivery/replication_stream.hpp"

#include "src/adapter/qel/mesh/delivery/replication_layout.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include <span>
#include <utility>

namespace qel::mesh {

namespace {

class ReplicationStreamSink final : public StreamSink {
 public:
  explicit ReplicationStreamSink(std::weak_ptr<const DeliveryRefs> refs) : refs_(std::move(refs)) {}
  void deliver(const StreamDelivery& d) override {
    // Only the type byte is checked here, and the 35-byte minimum keeps that read inside the
    // event. The subprotocol word and the slice bounds are checked later, by
    // `accept_replication_event` inside `deliver_replication`.
    if (d.sender == 0 || d.event.size() < kReplicationHeadLen ||
        replication_field::type.load(d.event.data()) != static_cast<uint8_t>(ReplicationType::ResponsePart)) {
      return;
    }
    const auto refs = refs_.lock();
    if (!refs) return;
    deliver_replication(std::span<const wire::SharedBytes>(&d.event, 1), d.sender, *refs);
  }

 private:
  // Weak: the refs hold the sink table this sink sits in.
  const std::weak_ptr<const DeliveryRefs> refs_;
};

}  // namespace

StreamConfig replication_stream_config() {
  return StreamConfig{
      .window = kReplicationStreamCredit, .weight = 1, .reliable = 1, .use_router = 0, .spare = 0, .high_flag = 0};
}

void install_replication_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs) {
  // There is no settings gate here: the sinks go in whenever the node has a sink table.
  if (!refs->delivery.stream_sinks) return;
  auto sink = std::make_shared<ReplicationStreamSink>(refs);
  refs->delivery.stream_sinks->insert_or_assign(kReplicationStreamLow, sink);
  refs->delivery.stream_sinks->insert_or_assign(kReplicationStreamHigh, sink);
}

}  // namespace qel::mesh
