#pragma once
// The node's single inbound dispatcher: every opened data packet of a session goes through
// `dispatch_subprotocol`, which accounts it to its stream, holds it when it came ahead of its turn,
// cuts its payload into events and hands them to the branch of its subprotocol id.
//
// The frame, for a packet not accounted yet (`accounted` false; a released held packet was):
//   - event data (id 0) always goes through the stream receive accounting, charged;
//   - an id of `kAccountedControlIds` on a stream (stream id not u64::MAX) without the handshake
//     flag goes through it too, charged unless it is a stream-control id (0x0B00..0x0B03);
//   - the accounting's Drop drops the packet; Hold holds it; Deliver holds it as well while the
//     stream's reorder buffer still holds earlier packets, so that nothing overtakes them.
// Then the branch of the id (see `InboundBranch`) gets the packet's events; ids without a branch,
// accounted ones included, are dropped, and so is a packet without events. A sensing interest
// (0x0C02) reaches its branch only from a non-zero sender on a node with sensing enabled.
//
// Holding keeps the packet in its stream's reorder buffer (see `StreamTable::hold_packet`; a
// second packet with the same sequence replaces the first) only while the session and the stream
// entry the accounting saw are still the current ones; otherwise it is dropped.
//
// Every refusal is a silent drop. Runs synchronously on the receive task; locks only the stream
// table's shard and the stream's reorder lock, one at a time.

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/streams/stream_receive.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

void dispatch_subprotocol(wire::DecryptedPacket packet, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                          const ReceiveContext& ctx, bool accounted);

// `stream_receive_check` over the context's session, address and stream tables.
ReceiveOutcome stream_receive_check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                                    const std::shared_ptr<wire::PeerSession>& session, const ReceiveContext& ctx);

}  // namespace qel::mesh
