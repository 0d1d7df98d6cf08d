#pragma once
// Acceptance of a session's sealed data packets: the receive path hands every data packet matched
// to a peer's current session to `accept_data_packet` (unless a test put its own data-packet
// handler in the receive tables' slot), which opens it and hands it to the inbound dispatcher
// (inbound_dispatch.hpp).
//
// In order: a packet of a closed session is dropped; so is one whose bytes after the header are
// not payload_len + 16 (unless it carries the handshake or heartbeat flag), before any decryption;
// then the tag must verify over the 56-byte associated data (the header without its nonce bytes,
// byte 6 read as zero) and the counter must pass the session's replay window (1024 counters
// deep). Only then are the session's activity and last-receive stamps set (the wall clock of the
// context, once), and the packet dispatched. A dropped packet changes nothing in the session:
// forged or replayed datagrams cannot keep a session alive. Each drop is counted by its reason in
// the receive counters.
//
// After the packet, held packets of its stream that have become due (below the stream's receive
// point) are released and dispatched in sequence order, as already accounted; then those of the
// streams a restart record moved while they held packets (a 0x0B02 packet carries no stream; its
// records name theirs, `StreamTable::take_due_streams`), and of no other stream. The first runs
// only while the session holds any packet, the second only while a stream is listed: a session
// without reordering pays two atomic loads.
//
// Both receive loops may accept packets of one session at once. Synchronous; never fails.

#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

void accept_data_packet(wire::ParsedPacket packet, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                        const ReceiveContext& ctx);

// The dispatch that follows acceptance, for a packet the caller opened and admitted itself
// (`wire::admit_opened`): the packet, then the held packets of its stream that became due.
void dispatch_accepted(const wire::PacketHeader& header, const wire::PeerAddr& source, wire::SharedBytes plaintext,
                       uint64_t sender, const std::shared_ptr<wire::PeerSession>& session, const ReceiveContext& ctx);

}  // namespace qel::mesh
