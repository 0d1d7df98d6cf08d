/*
 * Derives a session entry's send destination; it is routed only when the route is relayed and the
 * address has the relay form.
 */
#include "src/adapter/qel/mesh/streams/session_destination.hpp"

namespace qel::mesh {

SessionDestination SessionDestination::of(const SessionTableEntry& entry) {
  return SessionDestination{entry.route.addr, entry.route.is_relayed() && entry.route.addr.is_relay(), entry.node_id};
}

}  // namespace qel::mesh
