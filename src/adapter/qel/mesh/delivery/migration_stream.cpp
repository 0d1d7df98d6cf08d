/*
 * Routes events that arrive on the two migration streams into the migration delivery path.
 * `install_migration_stream_sinks` places one `MigrationStreamSink` under both stream ids in the
 * node's sink table. Each event is wrapped as a one-event span and passed to `deliver_migration`,
 * with the session's peer as sender and the sink's outlet for answers.
 */
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"

#include <span>
#include <utility>

namespace qel::mesh {

namespace {

class MigrationStreamSink final : public StreamSink {
 public:
  MigrationStreamSink(std::weak_ptr<const DeliveryRefs> refs, std::shared_ptr<MigrationOutlet> outlet)
      : refs_(std::move(refs)), outlet_(std::move(outlet)) {}
  void deliver(const StreamDelivery& d) override {
    // Sender 0 means an unknown peer, and such events are dropped before the refs are locked.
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

void install_migration_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs,
                                    std::shared_ptr<MigrationOutlet> outlet) {
  // With no sink table, or with migration streams turned off in settings, nothing is installed and
  // both streams stay without a sink.
  if (!refs->delivery.stream_sinks || !refs->settings.migration_streams) return;
  auto sink = std::make_shared<MigrationStreamSink>(refs, std::move(outlet));
  // `insert_or_assign` replaces any sink already under the id, so a second call moves both entries
  // to the new sink and outlet.
  refs->delivery.stream_sinks->insert_or_assign(kMigrationStreamLow, sink);
  refs->delivery.stream_sinks->insert_or_assign(kMigrationStreamHigh, sink);
}

}  // namespace qel::mesh
