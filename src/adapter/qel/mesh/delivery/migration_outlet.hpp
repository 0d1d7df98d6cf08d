#pragma once
// The node's migration outlet: where every migration message the node sends to a peer leaves.
//
// Messages for one peer wait in one queue, in the order they were handed over, and one task at a
// time sends them (started by the first message of an empty queue, ended when the queue is empty),
// so a snapshot that arrives chunk by chunk and is forwarded chunk by chunk leaves as one ordered,
// paced send, as one handed over whole does. The form is chosen per peer, each time the task
// takes the next messages from the queue:
//   - a peer that announces `kMigrationStreamFeatureTag` (and a node whose `use_streams` is on)
//     gets them as events on the node's reliable migration stream to it (migration_stream.hpp):
//     resent when lost, paced by the peer's credit;
//   - any other peer gets each as a single datagram of subprotocol 0x0500 (migration_sender.hpp)
//     on the session it was handed over with: `kMigrationBurstBytes` back to back, then a wait of
//     `kMigrationBurstGap`; a datagram that fails to leave is dropped (counted) and the rest go.
// A peer whose announcement arrives later gets the stream from its next messages on.
//
// A message belongs to the peer's session it was handed over with: on the stream, one whose
// session the peer no longer has (it started anew, or dialled again) is dropped (counted), not
// sent on the new one, since it was part of what the two were doing before.
//
// Bounds: at most `queue_limit` (`kMigrationQueueBytes`) of messages wait in all the node's queues; a
// message that would pass it is dropped with the rest of its call (counted). A stream message that
// cannot leave (no session, the peer blocked, its credit stalled past the send budget) is dropped
// with everything queued behind it for that peer (counted): the migrations concerned then end by
// their stall limit.
//
// Thread-safe; `send_all_to` never waits. The tasks run on the runtime of the thread that handed
// over the message that started them.

#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/runtime/swap_slot.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::mesh {

inline constexpr std::size_t kMigrationQueueBytes = 128u << 20;

// Whether `node` takes migration messages on the reliable migration streams (it announces so).
bool peer_takes_migration_streams(const PeerTagLookup* tags, uint64_t node);

struct MigrationOutletCounts {
  uint64_t streamed = 0;   // messages sent on a migration stream
  uint64_t datagrams = 0;  // messages sent as single datagrams
  uint64_t dropped = 0;    // messages that never left
};

class NodeMigrationOutlet final : public MigrationOutlet {
 public:
  NodeMigrationOutlet(StreamSendContext ctx, uint64_t local_node,
                      std::shared_ptr<runtime::SwapSlot<const PeerTagLookup>> peer_tags, bool use_streams,
                      std::size_t queue_limit = kMigrationQueueBytes);

  // Without the peer's node id no queue applies: a single datagram at once.
  void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
            std::vector<uint8_t> message) override;
  void send_all_to(uint64_t node, std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                   std::vector<std::vector<uint8_t>> messages) override;

  MigrationOutletCounts counts() const;
  // Bytes of messages waiting in the queues.
  std::size_t queued_bytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel::mesh
