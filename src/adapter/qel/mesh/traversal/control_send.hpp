#pragma once
// `spawn_control_send`: one address-exchange message (0x0D00 or 0x0D01) sent on a peer's session
// from a task of its own, fire and forget. Used for probe replies, refusals, introductions, relayed
// confirmations and a node's own confirmations.
//
// The task charges the session's stream whose id is the subprotocol id (the payload, its length
// prefix, header and tag: what credit there is, the rest as debt), stamps the stream and takes its
// next sequence number, seals one packet with the payload as its only event (no route header) and
// sends it with `Transport::send_to` to `to`. A failed send gives the charge (and the sequence
// number, when no later one was taken) back; the error is dropped. A payload longer than one
// packet's event is dropped unsent.
//
// Thread-safe; spawns on the calling thread's runtime and returns at once.

#include "src/adapter/qel/transport.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qel::mesh {

// The task's body: what `spawn_control_send` runs; awaited where the caller wants the send done.
asio::awaitable<void> control_send(std::shared_ptr<wire::PeerSession> session,
                                   std::shared_ptr<adapter::Transport> transport, uint16_t subprotocol,
                                   wire::SharedBytes payload, wire::PeerAddr to);

void spawn_control_send(std::shared_ptr<wire::PeerSession> session, std::shared_ptr<adapter::Transport> transport,
                        uint16_t subprotocol, wire::SharedBytes payload, wire::PeerAddr to);

}  // namespace qel::mesh
