#pragma once
// The node's answering side of channel membership (subprotocol 0x0A00): one event per message.
//
// A malformed event is dropped without an Ack, a strike or a cache entry.
//
// Unsubscribe: the peer leaves the guard, its accepted chain for the channel is deleted, it leaves
// the roster, and the request is accepted (also for a channel it never joined).
//
// Subscribe, in this order:
//  1. A refusal of the same (peer, request id) younger than the cache lifetime is answered again
//     with its reason, and nothing else happens: no strike, no evaluation.
//  2. A peer blocked by the membership rate limiter is refused RateLimited.
//  3. A peer that holds `max_channels_per_peer` subscriptions, none of them this channel, is refused
//     TooManyChannels.
//  4. The channel rules (`decide_subscribe`).
//  5. Admitted: a chain that admitted it is kept for the guard loop, the peer enters the guard and
//     the roster (with its queue group), its limiter entry is cleared, and the Ack says accepted.
//     A sender that holds no session once it entered them (its session went after the event was
//     dispatched) is taken out of all three again, with no Ack: its departure, and the removal of
//     what a peer held by way of a session that the node runs once the session left the table,
//     may have run before it entered them, and nothing would take them later.
//  6. Refused: the refusal is remembered in the reject cache, struck in the limiter unless it is
//     RateLimited or TooManyChannels, and the Ack carries the reason.
//
// Ack: completes the node's pending membership request of that id when it names the sender.
//
// A peer that departs loses its accepted chains with its subscriptions (the peer event hook, and
// the removal of a session by the node: `remove_session_state`).
//
// Each event runs to its end on the calling thread; its Ack goes through the context's reply sink,
// which never waits. Thread-safe.

#include "src/adapter/qel/mesh/servers/membership_context.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace qel::mesh {

// `between` (a test seam: what another thread may do meanwhile) runs in an admitted Subscribe
// after the guard's insert and before the roster's.
void handle_membership_event(const MembershipContext& ctx, uint64_t sender, std::span<const uint8_t> event,
                             const std::function<void()>& between = {});

}  // namespace qel::mesh
