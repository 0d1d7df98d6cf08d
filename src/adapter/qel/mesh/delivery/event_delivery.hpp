#pragma once
// Event data (subprotocol 0): where each event of a packet goes.
//
//   1. On the node's subnet control stream every event is also applied as a subnet control
//      message (subnet_control.hpp), then delivered as below.
//   2. A channel with subscribers (the header's channel field in the subscriber table): the events
//      go to its subscribers, and nowhere else. A broadcast event (shorter than 24 bytes, or a first
//      byte outside 16..22) reaches every subscriber in list order; an addressed event (at least 32
//      bytes, first byte in 16..22) reaches the one subscriber whose id is the u64 at bytes 24..31,
//      and nobody when no subscriber or several have that id; an event of 24 to 31 bytes with a
//      first byte in 16..22 reaches nobody. A channel entry without subscribers, or a sender whose
//      node id cannot be found, drops the events.
//   3. A blob-transfer stream: the events go to the blob transfer state, or are dropped without one.
//   4. Any other stream: to the stream's own sink when it has one; otherwise each event passes the
//      ingest hook (when installed, with the origin's capability tags) and is queued on the shard
//      of the stream (stream id modulo the shard count; 0 without shards), stamped with the
//      monotonic time. A full shard queue drops the event and counts it.
//
// Events are handed on as slices of the packet's payload, never copied, except into a shard
// queue: a queued event that fills less than half of its receive block is copied out of it. Receivers run on the
// calling task after the table locks are released (the blob transfer state under its slot's read
// lock).

#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace qel::mesh {

// The shard of a stream: its id modulo `shard_count`, 0 when there are no shards.
constexpr uint16_t shard_index(uint64_t stream_id, uint16_t shard_count) {
  return shard_count == 0 ? 0 : static_cast<uint16_t>(stream_id % shard_count);
}

// How a channel event is addressed.
struct ChannelEventTarget {
  enum class Kind : uint8_t { Everyone, One, Nobody };
  Kind kind = Kind::Nobody;
  uint64_t subscriber = 0;  // One only
};
ChannelEventTarget channel_event_target(std::span<const uint8_t> event);

// The node id of the peer of `session`: `sender` when known (non-zero), else the node the
// session-id index names for the session, else 0.
uint64_t session_sender(uint64_t sender, const wire::PeerSession& session, const DeliveryRefs& ctx);

// Delivers the events of one event-data packet (see above).
void deliver_event_data(const wire::PacketHeader& header, std::span<const wire::SharedBytes> events, uint64_t sender,
                        const wire::PeerSession& session, const DeliveryRefs& ctx);

}  // namespace qel::mesh
