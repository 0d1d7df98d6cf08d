#pragma once
// Stripping owner bindings that fell below a revocation floor from the capability index.
//
// Locks: only the index table's write lock while bindings are cleared; the event hook's lock and
// the generation cell's are taken after it is released. Thread-safe; nothing here fails.

#include "src/adapter/qel/identity/owner_binding.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"

#include <cstdint>

namespace qel::mesh {

inline constexpr uint32_t kOwnershipRetractedCode = 5;

// Removes, from the entries of the member's node, every owner binding of `org` whose generation is
// below `floor`. When any was removed, sends one "ownership-retracted" event (subject "node:" and the node id in lowercase hex) to the index's hook
// (when one is installed) and raises the index generation. Returns how many were removed.
uint64_t apply_ownership_retraction(behavior::CapabilityIndex& index, const identity::OrgId& org,
                                    const identity::EntityId& member, uint32_t floor);

// Retracts when `floors` holds a floor for (binding org, member) above the binding's generation.
void check_ownership_floors(behavior::CapabilityIndex& index, const identity::FloorMap* floors,
                            const identity::EntityId& member, const identity::OwnerBinding& binding);

}  // namespace qel::mesh
