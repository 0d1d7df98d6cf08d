#pragma once
// Dialling a peer: one handshake attempt as initiator.
//
// `connect_via` builds the initiator (the peer's Noise static key, the mesh key, the prologue of
// both node ids), writes the first message (payload: this node's id), registers the dial under
// the peer's key (handshake_key), sends the handshake datagram to the given address (a relay-form
// address goes through its tunnel) and waits, from the end of the send, for the handshake time-out
// (a time-out that does not fit the clock counts as 946,080,000 s) for the receive path to finish
// the dial with the responder's reply (handshake_completion.hpp). One call is one attempt: the
// first message is never sent twice; retries are the caller's. It installs nothing: the caller
// installs the keys it returns.
//
// A dial can also end early, while it waits:
//   - it gives way (a `GaveWay` result, not an error): this node answered the peer's own first
//     message meanwhile, installed that handshake's session and sent the reply, so the pair now
//     shares that session (the higher id's dial gives way to the lower's, see
//     handshake_completion.hpp);
//   - it is superseded (a way-back redial whose peer now announces another Noise key): the error
//     below;
//   - it gives way to a session the pair already shares, which its caller names
//     (`DialContext::gives_way_to`, asked every 50 ms while it waits): a `GaveWay` result too.
//
// Errors, each an `AdapterError`:
//   Fatal      "handshake init failed: {crypto error}"
//   Connection "write_message failed: {crypto error}"
//   Connection "connect_via: handshake already in flight for peer 0x{node id, lowercase hex}"
//   Connection "send failed: {transport error}"
//   Connection "handshake timeout"
//   Connection "handshake channel dropped"
//   Fatal      "handshake failed: {crypto error}"
//   Connection "handshake superseded"
// After any return, and when the calling task is aborted while it waits, the dial's entry is gone
// (a later dial of the same peer is accepted at once); a reply that arrives later is handled as a
// first message and dropped by its checks.
//
// Runs as a task of the runtime whose clock times it; holds no lock across an await.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/mesh/sessions/pending_handshake.hpp"
#include "src/adapter/qel/transport.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::mesh {

// What a dial needs of its node.
struct DialContext {
  uint64_t node_id = 0;
  std::array<uint8_t, 32> mesh_psk{};
  std::shared_ptr<InFlightHandshakes> in_flight;
  std::shared_ptr<adapter::Transport> transport;
  wire::Duration handshake_timeout;
  DialTraits traits;  // outranking, not a way-back redial, unless set otherwise
  // Asked every 50 ms while the dial waits, when set: a session the pair shares already, which the
  // peer will not replace by answering this dial (see `MeshNode::connect`); the dial then gives way
  // to it (`GaveWay`). Runs on the dial's task between two waits; it must not await.
  std::function<std::optional<uint64_t>()> gives_way_to;
};

using DialResult = Result<DialEnd, adapter::AdapterError>;

asio::awaitable<DialResult> connect_via(DialContext ctx, std::array<uint8_t, 32> peer_static, uint64_t peer,
                                        wire::PeerAddr addr);

}  // namespace qel::mesh
