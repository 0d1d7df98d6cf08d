#pragma once
// Response parts of event-log replication on a reliable stream between the two nodes.
//
// A sync response too large for one frame travels as a run of parts (type 37, replication_layout.hpp).
// Sent as single datagrams, one lost part loses the whole response, and a leader that hands the
// kernel parts faster than the follower takes them loses many; on a reliable stream the stream
// machinery numbers, acknowledges and resends the packets and paces the sender by the receiver's
// credit, so a response of any size up to the per-entry ceiling arrives whole, at the pace the
// follower keeps. Each direction of a pair has a stream of its own: the node with the lower id
// sends on `kReplicationStreamLow`, the other on `kReplicationStreamHigh`.
//
// Only a node that announces `behavior::kReplicationStreamFeatureTag` is sent parts this way
// (every node of this build does, and takes them: `install_replication_stream_sinks`); any other
// peer gets its parts as datagrams of subprotocol 0x0E00. A sink takes response parts only (every
// other event on these streams is dropped) and hands each, with the session's peer as sender, to
// the node's replication handler exactly as a part that came as a datagram.

#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

inline constexpr uint64_t kReplicationStreamLow = 0x0E00'0000'0000'0E00;
inline constexpr uint64_t kReplicationStreamHigh = 0x0E00'0000'0000'0E01;
// The credit window of a replication stream: room for a follower a round trip away to keep
// taking parts at the rate it applies them.
inline constexpr uint32_t kReplicationStreamCredit = 1u << 20;

// The stream `from` sends its response parts to `to` on.
constexpr uint64_t replication_stream_id(uint64_t from, uint64_t to) {
  return from < to ? kReplicationStreamLow : kReplicationStreamHigh;
}

// Credit 1 MiB, weight 1, reliable, straight to the transport (its packets leave in batches).
StreamConfig replication_stream_config();

// Makes the response parts of both replication streams reach the node's replication handler.
// The sinks hold `refs` weakly: they deliver while its owner (the node's delivery handlers)
// keeps it.
void install_replication_stream_sinks(const std::shared_ptr<const DeliveryRefs>& refs);

}  // namespace qel::mesh
