/*
 * Adapts the node's session table and identity binding table to the EntitySources reads that the
 * entity index makes, and runs the step that ends each change. That step recomputes the index
 * while the caller's rebuild lock is still held, releases the lock, then purges the record index
 * with the resulting generation. The lock is released before the purge, so the rebuild lock is
 * never held together with the record index's mutex.
 */
#include "src/adapter/qel/mesh/core/entity_sources.hpp"

#include "src/adapter/qel/mesh/core/record_index.hpp"

#include <limits>
#include <mutex>

namespace qel::mesh {

std::vector<std::pair<uint64_t, Key32>> NodeEntitySources::bindings() const {
  std::vector<std::pair<uint64_t, Key32>> out;
  for (const auto& [node_id, entity] : bindings_.bindings()) out.emplace_back(node_id, entity.bytes());
  return out;
}

std::optional<Key32> NodeEntitySources::binding_of(uint64_t node_id) const {
  auto entity = bindings_.entity_of(node_id);
  if (!entity) return std::nullopt;
  return entity->bytes();
}

std::optional<EntitySources::Session> NodeEntitySources::session_of(uint64_t node_id) const {
  std::optional<Session> out;
  // The callback runs only when the table has an entry for the node, so a node without a session
  // yields an empty result; a route counts as direct when it is not relayed.
  sessions_.with_read(node_id, [&](const SessionTableEntry& e) {
    out = Session{e.node_id, e.session->session_id(), !e.route.is_relayed()};
  });
  return out;
}

void refresh_entity_index(std::unique_lock<std::mutex> rebuild_lock, EntityIndex& entity_index,
                          RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings) {
  const EntityIndex::RebuildResult rebuilt = entity_index.rebuild(NodeEntitySources(sessions, bindings));
  rebuild_lock.unlock();
  // An invalid result purges with u64::MAX instead of a stale generation.
  record_index.purge_stale(rebuilt.valid ? rebuilt.generation : std::numeric_limits<uint64_t>::max());
}

void refresh_entity_index(std::unique_lock<std::mutex> rebuild_lock, EntityIndex& entity_index,
                          RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings, std::span<const uint64_t> changed) {
  const EntityIndex::RebuildResult refreshed = entity_index.refresh(NodeEntitySources(sessions, bindings), changed);
  rebuild_lock.unlock();
  record_index.purge_stale(refreshed.valid ? refreshed.generation : std::numeric_limits<uint64_t>::max());
}

void refresh_entity_index(EntityIndex& entity_index, RecordIndex& record_index, const SessionTable& sessions,
                          const identity::IdentityBindingTable& bindings) {
  // The lock is taken here and moved into the overload above, which releases it before purging.
  refresh_entity_index(std::unique_lock(entity_index.rebuild_lock()), entity_index, record_index, sessions, bindings);
}

}  // namespace qel::mesh
