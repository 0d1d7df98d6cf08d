#pragma once
// Ending what a peer held when it goes away or reports a lost adjacency: its subscription records
// and its delivery registrations are marked ended (state 2) with the caller's reason byte and stay
// in their tables; the registry records found for them are marked ended too.
//
// Reason bytes: 0 from the peer event hook and the adjacency-report handler; 1 or 2 from the
// dispatcher's other path.
//
// Locks: `end_peer_subscriptions` takes the subscription tables' mutex and the registry's mutex
// one after the other, never together, and wakes the watchers with neither held.
// `end_peer_deliveries` runs under the delivery table's mutex, which its caller holds, and takes
// the registry's mutex inside it.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"

#include <cstdint>

namespace qel::mesh {

// Ends the peer's records in both subscription tables.
// - First table: records of the peer not yet ended get state 2 and the reason (and stream state
//   2 when they have a stream); ending is idempotent there.
// - Second table: every record of the peer gets state 2 and the reason again (and stream state 2
//   when it has a stream). A record with a stream asks for a wake-up when it was in state 0 with
//   bit 0 of its flag set, or in state 1 with a flag other than 2.
// Registry records of the first-table records it ended get state 2. When any record asked for a
// wake-up, the watch version advances and every watcher is woken.
void end_peer_subscriptions(sensing::SubscriptionRegistry& registry, sensing::SubscriptionTables& tables,
                            uint64_t peer, uint8_t reason);

// Ends the peer's delivery registrations not yet ended (state 2, the reason, stream state 2 when
// they have a stream) and marks their registry records ended. The caller holds `table.mu` and
// calls this only while the delivery table is active (its marker is not `kInactive`).
void end_peer_deliveries(sensing::DeliveryTable& table, sensing::SubscriptionRegistry& registry, uint64_t peer,
                         uint8_t reason);

}  // namespace qel::mesh
