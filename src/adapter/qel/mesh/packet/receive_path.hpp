#pragma once
// The node's receive path: every datagram the node receives is handled here exactly once.
//
// `handle_datagram` drops a datagram from a blocked address, then tells its kind (see
// `classify_datagram`) and hands it on:
//   - a route record (hop count at most 15, another node's origin, from a session address the
//     address index knows) is applied and re-flooded;
//   - a "PH" punch packet goes to the waiter of its source;
//   - a sealed packet with the handshake flag goes to the handshake inbox of its source; any other
//     is matched to its session (the address index's node when that session has the header's
//     session id, else the session-id index's node when its session has it; never a scan) and is
//     a heartbeat (accepted ones touch the peer table) or goes to the data-packet handler;
//   - a routed datagram ("RT") for this node is stripped of its route header: heartbeats are
//     dropped, handshakes go to the handshake handler, data packets to the data-packet handler
//     when the session-id index names a session with that id; one for another node is forwarded
//     (see `forward_routed_datagram`) only when it came from a session peer's address;
//   - a route-hop frame ("HR") is forwarded when the node holds a transit grant.
// Every refusal is a silent drop. Handling is synchronous: nothing is awaited.
//
// The loops: `udp_receive_loop` reads the node's socket into a `ReceiveBuffer` in batches and
// hands each batch to a `ReceiveBatch` (which opens the data packets of a batch together, and
// otherwise handles each datagram as below, in arrival order), `receive_task`
// drains the node's in-process datagram channel; both unwrap relay datagrams first
// (`divert_to_inbound_channel`) and end on shutdown (the receive task also when its channel
// closes). Receive errors never end a loop.

#include "src/adapter/qel/mesh/packet/inbound_datagram.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/runtime/mpsc.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace qel::mesh {

struct SessionMatch {
  std::shared_ptr<wire::PeerSession> session;
  uint64_t node_id = 0;
  bool standby = false;  // the peer's stand-by session (core/standby_sessions.hpp), not its current one
};

// The session a sealed packet from `source` naming `session_id` belongs to: the address index's
// node when its current session has that id, else the session-id index's node when its current
// session has it; never a scan. (A sealed packet or heartbeat that matches no current session is
// matched to a peer's stand-by session by its id, core/standby_sessions.hpp, authenticated with
// its keys and handled as its peer's; each heartbeat that passes authentication goes to the
// handshake handler's `standby_heard`, and the peer table records the peer's current session.)
std::optional<SessionMatch> match_sealed_session(const wire::PeerAddr& source, uint64_t session_id,
                                                 const ReceiveContext& ctx);

// `waited_ns`: how long the datagram waited in the socket (0: unknown or not at all); a heartbeat
// counts as heard when it arrived there.
void handle_datagram(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx,
                     uint64_t waited_ns = 0);

// Relay unwrapping, then `handle_datagram`.
void receive_datagram(wire::SharedBytes datagram, const wire::PeerAddr& source, const ReceiveContext& ctx,
                      uint64_t waited_ns = 0);

asio::awaitable<void> udp_receive_loop(std::shared_ptr<const ReceiveContext> ctx, runtime::ShutdownSignal shutdown);

asio::awaitable<void> receive_task(std::shared_ptr<const ReceiveContext> ctx, runtime::mpsc::Receiver<InboundDatagram> inbound,
                                   runtime::ShutdownSignal shutdown);

}  // namespace qel::mesh
