#include "src/adapter/qel/mesh/core/entity_index.hpp"

#include <limits>

namespace qel::mesh {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

EntityIndex::EntityIndex()
    : generation_(std::make_shared<std::atomic<uint64_t>>(0)), snapshot_(std::make_shared<const EntitySnapshot>()) {}

EntityIndex::RebuildResult EntityIndex::rebuild(const EntitySources& sources) {
  const uint64_t gen = generation_->load(std::memory_order_acquire);
  if (gen == kMax) return {false, 0};
  if (gen == kMax - 1) {
    generation_->store(kMax, std::memory_order_release);
    return {false, 0};
  }

  auto next = std::make_shared<EntitySnapshot>();
  next->generation = gen + 1;
  for (const auto& [node_id, entity] : sources.bindings()) {
    const auto session = sources.session_of(node_id);
    if (!session || session->node_id != node_id) continue;
    // Both may have moved since the copy: keep the pair only when neither did.
    const auto binding_again = sources.binding_of(node_id);
    const auto session_again = sources.session_of(node_id);
    if (!binding_again || *binding_again != entity) continue;
    if (!session_again || *session_again != *session) continue;
    next->entries[entity] = EntityIndexEntry{session->direct ? 1u : 0u, node_id, session->session_id};
  }
  snapshot_.store(std::move(next), std::memory_order_release);
  generation_->store(gen + 1, std::memory_order_release);
  return {true, gen + 1};
}

}  // namespace qel::mesh
