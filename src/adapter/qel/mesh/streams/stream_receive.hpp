#pragma once
// The receive accounting of stream packets: for every packet the dispatcher accounts to a stream,
// `stream_receive_check` makes the stream's entry on first sight (reliable when the node makes
// receive streams reliable or the packet carries flag 0x01), honours the peer's first start
// (flag 0x40), passes the sequence number to the stream's mode, decides whether the packet is
// delivered now, held for in-order delivery or dropped, counts the datagram's bytes as consumed
// and queues a credit grant for the peer.
//
// Outcomes:
//   - Drop: a packet of a stream the session has no entry for while it holds `max_streams`
//     entries (no entry is made; the session's stream table counts the refusal; its outcome's
//     incarnation is 0), a duplicate, a packet too far ahead of the receive point, or one whose
//     hold would take the stream's held bytes past max(credit window, 8192) while packets are held
//     already. A
//     dropped duplicate on a reliable stream still queues a grant, so the peer hears the
//     acknowledgement again.
//   - Hold: a packet of a reliable stream (other than stream control) that is still ahead of the
//     receive point once accepted; it carries the session id and the stream's generation (the
//     outcome's incarnation), which the holder checks again.
//   - Deliver: everything else; carries the same two values.
// A stream whose receive accounting is 0 neither counts bytes nor queues grants. A grant goes to
// the peer of the session's current session-table entry (found through the session's cached peer
// id, else its address in the address index, else a scan), and not to a blocked address.
//
// Runs on the receive tasks, possibly two at once for one session; takes the stream's mode lock
// and reorder lock one at a time and never holds them while queueing a grant.

#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh {

// What the check reads besides the session.
struct StreamReceiveRefs {
  const SessionTable& sessions;
  const AddressIndex& address_index;
  const BlockedAddrSet& blocked;
  PendingGrantTable& grants;
  const Clock& clock;
  uint64_t max_streams = UINT64_MAX;  // entries a session's peer can make (`maintenance_limit`)
};

// `datagram_size` is the packet's payload length + 84; `charge` adds it to the stream's consumed
// bytes (false for stream control, which is counted by nobody).
ReceiveOutcome stream_receive_check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                                    const std::shared_ptr<wire::PeerSession>& session, const StreamReceiveRefs& refs);

// The largest held-bytes total a stream may reach by a hold while it already holds packets.
inline uint64_t hold_admission_bound(uint32_t credit_window) { return credit_window > 8192 ? credit_window : 8192; }

}  // namespace qel::mesh
