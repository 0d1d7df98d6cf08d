/*
 * Removes owner bindings that fell below a revocation floor from the capability index and reports
 * the removal. `check_ownership_floors` looks up one binding's floor and hands off to
 * `apply_ownership_retraction`. That function keys the removal by the member's derived node id.
 */
#include "src/adapter/qel/mesh/org/ownership_floors.hpp"

#include "src/adapter/qel/identity/derivation.hpp"

#include <fmt/format.h>


namespace qel::mesh {

namespace {
// Two lowercase hex digits per byte, 64 characters for 32 bytes; used only to name the org in the
// event text.
std::string hex32(const std::array<uint8_t, 32>& bytes) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

uint64_t apply_ownership_retraction(behavior::CapabilityIndex& index, const identity::OrgId& org,
                                    const identity::EntityId& member, uint32_t floor) {
  const uint64_t node_id = identity::derive_node_id(member);
  const uint64_t count = index.retract_owners(node_id, org, floor);
  // Nothing removed: no event and no generation bump.
  if (count == 0) return 0;
  if (auto hook = index.event_hook()) {
    hook->on_event(behavior::CapabilityEvent{
        kOwnershipRetractedCode,
        "ownership-retracted",
        fmt::format("node:{:x}", node_id),
        fmt::format("ownership retracted under org {} at floor {} ({} entries)", hex32(org), floor, count),
    });
  }
  // The generation is raised only when at least one binding went, and only after the event was
  // sent.
  index.bump_generation();
  return count;
}

void check_ownership_floors(behavior::CapabilityIndex& index, const identity::FloorMap* floors,
                            const identity::EntityId& member, const identity::OwnerBinding& binding) {
  if (floors == nullptr) return;
  auto it = floors->find(identity::FloorKey{binding.org_key, member});
  // Retraction needs a floor strictly above the binding's generation: floor 4 removes a generation
  // 3 binding, while a generation 4 binding returns here untouched.
  if (it == floors->end() || binding.generation >= it->second) return;
  apply_ownership_retraction(index, binding.org_key, member, it->second);
}

}  // namespace qel::mesh
