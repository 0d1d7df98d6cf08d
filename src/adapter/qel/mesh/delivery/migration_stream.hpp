#pragma once
// Migration messages on a reliable stream between the two nodes.
//
// Every migration message a node sends to a peer travels as one event on a reliable stream of the
// peer's session: the stream machinery numbers, acknowledges and resends its packets, delivers
// them in order and paces the sender by the receiver's credit, so a datagram lost on the way
// (a snapshot chunk or any of the answers) is resent and a migration does not stall on it. Each
// direction of a pair has a stream of its own: the node with the lower id sends on
// `kMigrationStreamLow`, the other on `kMigrationStreamHigh`. A node takes the events of both
// streams as migration messages from the session's peer (`install_migration_stream_sinks`), the
// same way as migration messages that arrive as single datagrams of subprotocol 0x0500 (which
// the node still takes, but no longer sends).
//
// `StreamMigrationOutlet` sends each call's messages in order from one task of the calling
// thread's runtime, one event per message, retrying backpressure like any stream sender; a
// message that still cannot leave (no session, the session replaced twice over, the peer blocked,
// 30 s without credit) is dropped with every later one of that call. The migration's own stall
// limit then ends the migration (migration_install.hpp). Thread-safe: calls may overlap; messages
// of different calls to one peer may interleave, in order within each call.

#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::mesh {

inline constexpr uint64_t kMigrationStreamLow = 0x0500'0000'0000'0500;
inline constexpr uint64_t kMigrationStreamHigh = 0x0500'0000'0000'0501;
inline constexpr uint32_t kMigrationStreamCredit = 256'000;
inline constexpr uint64_t kMigrationStreamSendRetries = 64;

// The stream `from` sends its migration messages to `to` on.
constexpr uint64_t migration_stream_id(uint64_t from, uint64_t to) {
  return from < to ? kMigrationStreamLow : kMigrationStreamHigh;
}
constexpr bool is_migration_stream(uint64_t stream_id) {
  return stream_id == kMigrationStreamLow || stream_id == kMigrationStreamHigh;
}

// Credit 256,000 bytes, weight 1, reliable, through the router.
StreamConfig migration_stream_config();

class StreamMigrationOutlet final : public MigrationOutlet {
 public:
  StreamMigrationOutlet(StreamSendContext ctx, uint64_t local_node) : ctx_(std::move(ctx)), local_node_(local_node) {}

  // Without the peer's node id a message goes as a single datagram (migration_sender.hpp);
  // migration delivery always names the node.
  void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
            std::vector<uint8_t> message) override;
  void send_all_to(uint64_t node, std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                   std::vector<std::vector<uint8_t>> messages) override;

 private:
  StreamSendContext ctx_;
  uint64_t local_node_;
};

// Makes the events of both migration streams reach `deliver_migration` (sender: the session's
// peer; events from an unknown sender are dropped), answers leaving through `outlet`. The sinks
// hold `refs` weakly: they deliver while its owner (the node's delivery handlers) keeps it.
void install_migration_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs,
                                    std::shared_ptr<MigrationOutlet> outlet);

}  // namespace qel::mesh
