#pragma once
// Migration messages on a reliable stream between the two nodes.
//
// A migration message may travel as one event on a reliable stream of the peer's session: the
// stream machinery numbers, acknowledges and resends its packets, delivers them in order and paces
// the sender by the receiver's credit, so a datagram lost on the way (a snapshot chunk or any of
// the answers) is resent and a migration does not stall on it. Each direction of a pair has a
// stream of its own: the node with the lower id sends on `kMigrationStreamLow`, the other on
// `kMigrationStreamHigh`. A node takes the events of both streams as migration messages from the
// session's peer (`install_migration_stream_sinks`), the same way as migration messages that
// arrive as single datagrams of subprotocol 0x0500. It sends on them only to a peer that announces
// it takes them (migration_outlet.hpp).

#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

inline constexpr uint64_t kMigrationStreamLow = 0x0500'0000'0000'0500;
inline constexpr uint64_t kMigrationStreamHigh = 0x0500'0000'0000'0501;
inline constexpr uint32_t kMigrationStreamCredit = 256'000;
// Backpressure retries of one send before its first packet left: about the 30 s send budget.
inline constexpr uint64_t kMigrationStreamSendRetries = 160;

// The stream `from` sends its migration messages to `to` on.
constexpr uint64_t migration_stream_id(uint64_t from, uint64_t to) {
  return from < to ? kMigrationStreamLow : kMigrationStreamHigh;
}
constexpr bool is_migration_stream(uint64_t stream_id) {
  return stream_id == kMigrationStreamLow || stream_id == kMigrationStreamHigh;
}

// Credit 256,000 bytes, weight 1, reliable, through the router.
StreamConfig migration_stream_config();

// Makes the events of both migration streams reach `deliver_migration` (sender: the session's
// peer; events from an unknown sender are dropped), answers leaving through `outlet`; nothing on a
// node whose settings turn the migration streams off. The sinks hold `refs` weakly: they deliver
// while its owner (the node's delivery handlers) keeps it.
void install_migration_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs,
                                    std::shared_ptr<MigrationOutlet> outlet);

}  // namespace qel::mesh
