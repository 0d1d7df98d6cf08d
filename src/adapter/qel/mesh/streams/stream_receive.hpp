#pragma once
// The receive accounting of stream packets: for every packet the dispatcher accounts to a stream,
// `stream_receive_check` makes the stream's entry on first sight (reliable when the node makes
// receive streams reliable or the packet carries flag 0x01), honours the peer's start (flag 0x40:
// the first one sets the receive point, a later one, after the peer gave packets up, moves it
// forward, never back, and what is held below it is delivered first;
// `StreamTable::upgrade_stream_to_reliable`), passes the sequence number to the stream's
// mode, decides whether the packet is delivered now, held for in-order delivery or dropped, counts
// the datagram's bytes as consumed and queues a credit grant for the peer.
//
// Outcomes:
//   - Drop: a packet of a stream the session has no entry for while it holds `max_streams`
//     entries (no entry is made; the session's stream table counts the refusal; its outcome's
//     incarnation is 0), a duplicate, a packet too far ahead of the receive point, or one that
//     would be held past the hold bounds below while packets are held already. A dropped
//     duplicate on a reliable stream still queues a grant, so the peer hears the acknowledgement
//     again.
//   - Hold: a packet of a reliable stream (other than stream control) that is still ahead of the
//     receive point once accepted; it carries the session id and the stream's generation (the
//     outcome's incarnation), which the holder checks again.
//   - Deliver: everything else; carries the same two values.
//
// How much a stream holds is sized from its receive window: the window it was opened with here,
// else (an entry a peer's packets made) the node's `stream_receive_window` (`receive_window`
// below). Ahead of a gap a stream holds up to max(receive window, credit window, 8192) bytes
// (`hold_admission_bound`), and its reorder reach is the receive window in 512-byte packets (32 to
// 16,384), so that a sender with that much in flight never has a packet refused because an earlier
// one was lost. Over all its streams a session holds at most `kMaxHeldPacketsPerSession` packets,
// so a peer with many streams cannot make the node hold a window per stream. The node asks for
// socket buffers of at least the receive window each (the kernel doubles the figure for its own
// bookkeeping), so a whole window in flight fits in the receiving socket.
//
// A stream whose receive accounting is 0 neither counts bytes nor queues grants. A grant goes to
// the peer of the session's current session-table entry (found through the session's cached peer
// id, else its address in the address index, else its id in the session-id index; never a walk of
// the table), and not to a blocked address. A session that no entry holds (a peer's stand-by)
// queues no grant, until an entry holds it again.
//
// Runs on the receive tasks, possibly two at once for one session; takes the stream's mode lock
// and reorder lock one at a time and never holds them while queueing a grant.

#include "src/adapter/qel/mesh/core/blocked_addrs.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/peer_session.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

// What the check reads besides the session.
struct StreamReceiveRefs {
  const SessionTable& sessions;
  const AddressIndex& address_index;
  const SessionIdMap& session_ids;
  const BlockedAddrSet& blocked;
  PendingGrantTable& grants;
  const Clock& clock;
  uint64_t max_streams = UINT64_MAX;  // entries a session's peer can make (`maintenance_limit`)
  uint64_t receive_window = wire::StreamTable::kDefaultWindow;  // of entries a peer's packets make
  FlushWake* flush = nullptr;  // poked when a packet is held behind a gap; may be null
  // When set, counts the reads of the session table and its indexes that finding a grant's peer
  // takes.
  std::atomic<uint64_t>* grant_lookups = nullptr;
};

// Packets a session holds ahead of gaps over all its streams, at most.
inline constexpr uint64_t kMaxHeldPacketsPerSession = 8192;

// `datagram_size` is the packet's payload length + 84; `charge` adds it to the stream's consumed
// bytes (false for stream control, which is counted by nobody).
ReceiveOutcome stream_receive_check(const wire::PacketHeader& header, uint64_t datagram_size, bool charge,
                                    const std::shared_ptr<wire::PeerSession>& session, const StreamReceiveRefs& refs);

// The largest held-bytes total a stream may reach by a hold while it already holds packets.
inline uint64_t hold_admission_bound(const wire::StreamEntry& stream) {
  uint64_t bound = stream.receive_window();
  if (stream.credit_window() > bound) bound = stream.credit_window();
  return bound > 8192 ? bound : 8192;
}

}  // namespace qel::mesh
