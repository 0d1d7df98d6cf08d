#pragma once
// Accepting and serving sensing subscriptions.
//
// `handle_sensing_interest` turns a peer's interest into a `Peer` subscription of the stream it
// names (leased for at most the node's longest interval) and then serves it, when the addressed
// node is this one, or relays it: a new subscriber of a relayed stream gets the last delivery held
// for it at once (unpaced), the upstream lease follows the stream's effective interval, and the
// interest goes on to the serving node at most once per forward window (half the lease, at most
// 100 ms). A subscription below a served stream's floor is answered with one signed floor notice;
// a relayed stream losing its last subscriber is withdrawn upstream. An organisation-scoped
// interest is accepted only while the authority it was checked under is still the node's.
//
// `apply_sensing_update` brings the production window in line with a served stream's effective
// interval: admitted (the delivery loop is woken), full (the subscription just made is withdrawn
// again, silently), or below the window's minimum (the stream's floor rises to it, its removed
// subscribers get a floor notice, the window is re-timed or the stream deactivated).
//
// `fan_out_delivery` sends one stored delivery to every decided subscriber: local subscribers
// observe it on their consumed lease, peers get its bytes (0x0C03 when paced, 0x10C03 when not).
//
// Every step takes its locks one at a time in the node's order (registration lock, then the
// subscription table; the delivery state, window and relay state each alone) and sends only after
// releasing them. Nothing is ever answered with an error.

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/org/authority_stamp.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::mesh {

// `org_stamp` is present exactly for an organisation-scoped record: the authority state it was
// validated under.
void handle_sensing_interest(const SensingContext& ctx, const sensing::InterestRecord& record,
                             const AuthorityStamp* org_stamp, uint64_t peer, MonoTime now);

void apply_sensing_update(const SensingContext& ctx, const sensing::SensingKey& key,
                          const sensing::SensingInterest& interest, const sensing::SensingSubscriber& subscriber,
                          MonoTime now);

// Signs the floor record and sends it to the peer on 0x0C03 (paced); nothing when signing fails.
void send_floor_notice(const SensingContext& ctx, sensing::UnsignedDelivery record, uint64_t peer);

// The interest message that carries `record` to its node: kind 1, or kind 4 with the node's owner
// certificate for an organisation-scoped record (none when its organisation cannot be loaded).
std::optional<sensing::SensingMessage> build_forward_message(const sensing::InterestRecord& record,
                                                             const SensingContext& ctx);

// Tells the stream's serving node that nobody here wants the stream any more (kind 2 on 0x0C02);
// a stream asked of a relay is withdrawn at the relay instead, and its route is forgotten.
void send_sensing_withdraw(const SensingContext& ctx, const sensing::SensingKey& key);
// The withdrawal of one stream: kind 2 with its interest key and serving node.
sensing::SensingMessage sensing_withdraw_message(const sensing::SensingKey& key);

void fan_out_delivery(const SensingContext& ctx, const std::vector<sensing::DeliveryDecision>& decisions, MonoTime now);

// min(lease / 2, 100 ms) in nanoseconds: how often one stream's interest goes upstream.
uint32_t forward_window_nanos(Duration lease);

}  // namespace qel::mesh
