#pragma once
// The callables that carry a peer's liveness changes from the peer table to the rest of the node:
// the peer-up hook (a dead peer heard again), `peer_info` (a node's current session, for the
// address resolver) and `incarnation_matches` (whether a liveness event is still current).
// Each returns a function object over shared references; call it any number of times, from any
// thread. None of them fails.
//
// Wiring order: build the resolver with `make_peer_info`, build the peer-up hook over the
// resolver, build the peer table with the hooks, then `resolver.set_incarnation_check(
// make_incarnation_matches(table))`. The hook keeps the resolver alive; the check refers to the
// peer table without keeping it alive, so the three are released with their last outside holder.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/peer_address_resolver.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/duration.hpp"

#include <memory>

namespace qel::mesh {

// (node id, incarnation) -> whether the peer table knows the node and its entry still carries
// that incarnation. Takes one shard read lock of the peer table. Holds the table weakly (the
// table's hooks hold the resolver that holds this check); false once the table is gone.
IncarnationCheck make_incarnation_matches(const std::shared_ptr<const PeerTable>& peers);

// What the peer-up hook acts on: the resolver of `addresses` and the broadcast schedule of
// `routes` are required; the capability generation of `capabilities` is raised when sensing is
// enabled and may be null when sensing has no capability index.
struct PeerUpHookState {
  wire::Duration status_restart_interval = wire::Duration::from_millis(250);
  RouteRecordBroadcast broadcast;  // may be empty: a restart then sends nothing
  bool sensing_enabled = false;
  AddressTables addresses;
  RouteTables routes;
  behavior::CapabilityTables capabilities;
};

// The peer-up hook, for a `PeerEvent` of kind Up: re-learns the peer's address through the
// resolver (with the event's node id, session id and incarnation), tells the capability index that
// the peer holds a session (`CapabilityIndex::holder_joined`), asks the status broadcast to
// restart (on the calling thread's runtime, which must exist), then, when sensing is enabled,
// raises the capability-index generation. Events of another kind are ignored.
PeerHook make_peer_up_hook(PeerUpHookState state);

}  // namespace qel::mesh
