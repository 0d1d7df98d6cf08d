#pragma once
// Ending the sensing streams a serving node fed when it goes away, reports a lost adjacency or
// shows a new epoch or revision: their continuity leases move to EpochChanged with the caller's
// reason byte and stay in their maps; the streams' entries in the subscription table take
// continuity state 2.
//
// Reason bytes: 0 from the peer event hook and the adjacency-report handler; 1 (epoch changed) or
// 2 (revision changed) from the delivery receive path.
//
// Locks: `end_peer_subscriptions` takes the delivery state's mutex, then (released) the
// subscription table's. `end_peer_deliveries` on a relay state's slot takes the slot's mutex; on a
// delivery table it runs under that mutex, which its caller holds.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"

#include <cstdint>

namespace qel::mesh {

// Every `upstream` and `consumed` lease of streams served by `node` that is not EpochChanged yet
// becomes EpochChanged with `reason` (its observed state too when it has observed a delivery); the
// entries of those streams in the subscription table take continuity state 2. True when a consumed
// lease's health class changed, so the caller advances the capability generation.
bool end_peer_subscriptions(sensing::SharedSensingTable& table, sensing::SharedDeliveryState& state, uint64_t node,
                            uint8_t reason);

// Every registration of the relay's delivery table for streams served by `node` whose lease is
// not EpochChanged yet becomes EpochChanged with `reason` (observed state too when it observed a
// delivery), and the stream's entry in the delivery table's subscriptions takes continuity state 2.
// The caller holds the relay state's mutex.
void end_peer_deliveries(sensing::DeliveryTable& table, uint64_t node, uint8_t reason);
// The same on the relay state's delivery table, under the slot's mutex; nothing while no relay
// state is installed.
void end_peer_deliveries(sensing::SharedRelayState& relay, uint64_t node, uint8_t reason);

}  // namespace qel::mesh
