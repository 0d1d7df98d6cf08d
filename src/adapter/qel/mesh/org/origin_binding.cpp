/*
 * Makes the identity binding changes that the entity index depends on. Each runs under the entity
 * index's rebuild lock, so the binding check and the refresh that follows cannot interleave with
 * another rebuild. When a binding is added or removed, the held lock moves into
 * `refresh_entity_index` together with the one changed node id. A call that changes nothing
 * returns without a refresh. `record_peer_subnet` stands apart and only writes the peer subnet
 * table.
 */
#include "src/adapter/qel/mesh/org/origin_binding.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <limits>
#include <mutex>

namespace qel::mesh {

identity::BindOutcome bind_entity_origin(EntityIndex& entity_index, RecordIndex& record_index,
                                         const SessionTable& sessions, identity::IdentityBindingTable& bindings,
                                         uint64_t node_id, const identity::EntityId& entity) {
  using identity::BindOutcome;
  std::unique_lock lock(entity_index.rebuild_lock());
  // An existing binding settles the result without touching the table: the same key gives
  // AlreadyBound, any other key gives Conflict.
  if (auto bound = bindings.entity_of(node_id)) {
    return *bound == entity ? BindOutcome::AlreadyBound : BindOutcome::Conflict;
  }
#ifndef NDEBUG
  // Debug builds only: the node id is derived again and a mismatch ends in `bug()`; release builds
  // skip the check.
  if (identity::derive_node_id(entity) != node_id) {
    bug("bind_entity_origin: {} derives node id {:#x}, not {:#x}", entity.debug(), identity::derive_node_id(entity),
        node_id);
  }
#endif
  // An identity proof may have bound the peer since the lookup; its binding then stands.
  const BindOutcome outcome = bindings.bind_first(node_id, entity);
  // AlreadyBound or Conflict from `bind_first` leaves the entity index as it is.
  if (outcome != BindOutcome::Bound) return outcome;
  const uint64_t changed[] = {node_id};
  // The lock is handed over so the refresh itself decides when the rebuild lock is released.
  refresh_entity_index(std::move(lock), entity_index, record_index, sessions, bindings, changed);
  return BindOutcome::Bound;
}

bool bind_proven_entity(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                        identity::IdentityBindingTable& bindings, uint64_t node_id, const identity::EntityId& entity,
                        uint64_t session_id) {
  std::unique_lock lock(entity_index.rebuild_lock());
  const auto bound = bindings.entity_of(node_id);
  // Bound to a different key: refuse before `bind_proven`, so nothing changes.
  if (bound && *bound != entity) return false;
  if (!bindings.bind_proven(node_id, entity, session_id)) return false;
  // The key was already bound, so the entity index already reflects it; `bind_proven` only moved
  // the proof session, and no refresh is needed.
  if (bound) return true;
  const uint64_t changed[] = {node_id};
  refresh_entity_index(std::move(lock), entity_index, record_index, sessions, bindings, changed);
  return true;
}

bool unbind_proven_entity(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                          identity::IdentityBindingTable& bindings, uint64_t node_id, uint64_t session_id) {
  std::unique_lock lock(entity_index.rebuild_lock());
  // Under the lock a session install takes first: a peer that holds a session again (one that
  // replaced the proof's, or a new one) keeps the binding, the one its node id derives from; that
  // session's departure takes it.
  if (sessions.with_read(node_id, [](const SessionTableEntry&) {})) {
    bindings.release_proven(node_id, session_id);
    return false;
  }
  // False means no binding went, so the entity index is left alone.
  if (!bindings.unbind_proven(node_id, session_id)) return false;
  const uint64_t changed[] = {node_id};
  refresh_entity_index(std::move(lock), entity_index, record_index, sessions, bindings, changed);
  return true;
}

void record_peer_subnet(subnet::PeerSubnetTable& table, uint64_t node_id, subnet::SubnetId subnet) {
  // `update` passes either a pointer to the stored subnet or an empty insert slot. Writing through
  // the pointer replaces the value; filling the slot inserts one. The returned 0 is discarded
  // here.
  table.update(node_id, [&](uint32_t* existing, std::optional<uint32_t>& insert) {
    if (existing) {
      *existing = subnet.value();
    } else {
      insert = subnet.value();
    }
    return 0;
  });
}

}  // namespace qel::mesh
