#pragma once
// What an entity-index rebuild reads of a node: its identity bindings and its session table.
//
// A thin view: it holds references to both tables, which must outlive it, and copies out of them
// under their own locks on every call. Thread-safe as the tables are.

#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/entity_index.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"

#include <mutex>
#include <span>

namespace qel::mesh {

class RecordIndex;

class NodeEntitySources final : public EntitySources {
 public:
  NodeEntitySources(const SessionTable& sessions, const identity::IdentityBindingTable& bindings)
      : sessions_(sessions), bindings_(bindings) {}

  std::vector<std::pair<uint64_t, Key32>> bindings() const override;
  std::optional<Key32> binding_of(uint64_t node_id) const override;
  // The peer's current session: its node id, session id and whether its route is direct.
  std::optional<Session> session_of(uint64_t node_id) const override;

 private:
  const SessionTable& sessions_;
  const identity::IdentityBindingTable& bindings_;
};

// The two steps that end every change of a node's sessions or bindings: rebuilds the entity index
// from them while `rebuild_lock` (the entity index's rebuild lock, held by the caller since it made
// the change) is still held, releases it, then purges the record index with the new generation
// (u64::MAX when the rebuild was invalid).
void refresh_entity_index(std::unique_lock<std::mutex> rebuild_lock, EntityIndex& entity_index,
                          RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings);

// The same for a caller that holds no lock: takes the rebuild lock first.
void refresh_entity_index(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings);

// The same two steps after a change of the sessions or bindings of `changed` alone: the entity
// index reads only what those nodes are bound to and their sessions (`EntityIndex::refresh`), so
// the step costs the same whatever the number of bound entities.
void refresh_entity_index(std::unique_lock<std::mutex> rebuild_lock, EntityIndex& entity_index,
                          RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings, std::span<const uint64_t> changed);

}  // namespace qel::mesh
