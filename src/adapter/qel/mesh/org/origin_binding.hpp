#pragma once
// Binding an announced entity key to the node id that announced it, and the subnet the node's
// assignment rules give that node.
//
// `bind_entity_origin` is first-binding-wins: a node id keeps the first key bound to it (by an
// announcement or an identity proof) until the peer is torn down. A new binding also indexes the
// key's origin hash to the node id, replacing any node id stored for that origin, and then
// refreshes the entity index and purges the record index so that rows resolved under the old view
// are evaluated again.
//
// The caller has checked that the key derives the node id; a debug build ends with a "BUG:" text
// when a new binding breaks that.
//
// Locks: `bind_entity_origin` runs under the entity index's rebuild lock (taking the identity
// lock and the session table's shard read locks inside it) and purges the record index after
// releasing it. Thread-safe.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/entity_index.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"

#include <cstdint>

namespace qel::mesh {

// AlreadyBound (0) when the node id is bound to this key, Bound (1) when newly bound, Conflict (2)
// when it is bound to another key (the caller rejects the announcement). Only Bound changes
// anything.
identity::BindOutcome bind_entity_origin(EntityIndex& entity_index, RecordIndex& record_index,
                                         const SessionTable& sessions, identity::IdentityBindingTable& bindings,
                                         uint64_t node_id, const identity::EntityId& entity);

// The binding an identity proof or an admission makes: binds `node_id` to `entity` when it is
// unbound or bound to that key already, and records `session_id` as the session of its proof. A
// new binding rebuilds the entity index and purges the record index, as `bind_entity_origin` does;
// renewing a binding only moves the proof session. False, with nothing changed, when the node id
// is bound to another key.
bool bind_proven_entity(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                        identity::IdentityBindingTable& bindings, uint64_t node_id, const identity::EntityId& entity,
                        uint64_t session_id);

// Takes back the binding an identity proof or an admission on `session_id` made, when that
// session went before it was answered (`IdentityBindingTable::unbind_proven`): the proof session
// is forgotten while it is still `session_id`; a binding that proof made, and nothing removed
// since, goes, and the entity index is rebuilt and the record index purged. A peer that holds a
// session again by then keeps the binding (`IdentityBindingTable::release_proven`). Returns
// whether the binding went.
bool unbind_proven_entity(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                          identity::IdentityBindingTable& bindings, uint64_t node_id, uint64_t session_id);

// Sets the subnet of `node_id`, inserting or replacing it.
void record_peer_subnet(subnet::PeerSubnetTable& table, uint64_t node_id, subnet::SubnetId subnet);

}  // namespace qel::mesh
