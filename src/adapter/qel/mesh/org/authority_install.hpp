#pragma once
// Installing a loaded node authority into a node: the authority and its revocation store become the
// node's own, the store's floors are applied to what the node holds, and the node's two revocation
// listeners (ownership, pending calls) are registered on the store.
//
// Refusals (`NodeAuthorityError`), checked before anything is published, so that a refused
// installation leaves slots, listeners and registry entry as they were:
// - `FleetRootCollision`: a configured sensing owner root equals the organisation's sensing
//   commitment;
// - the owner-certificate check against the store's current floors, unchanged;
// - `AlreadyOwned`: another organisation's authority is installed;
// - `RevocationStore` / `Poisoned`: the new store's path, or the installed store's, is poisoned;
// - `RevocationStore` / `WouldLower`: the new store's floors are not all at least the installed
//   store's (a pair it lacks counts as floor 0).
// Installing the authority that is already installed only refreshes: the epoch advances, the store
// slot is published again and the record index drops rows older than the new epoch.
//
// Locks (their order is in authority_locks.hpp): the node's install lock for the whole call; the
// revocation epoch's mutex and the merge mutexes of the new store and of a different installed
// one, held together from the floor checks until the node has switched stores (listeners,
// registry entry, epoch, installed store and authority), so that no merge runs and no verified
// view lives meanwhile; then, with those released, the record index, the capability rows and the
// capability index are brought in line. Replaced listeners' watchers are released, and the
// completions of the calls the new floors fail run, after every lock. Blocking; any thread;
// nothing here is fatal.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/node_authority_error.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/org/org_capability_rows.hpp"
#include "src/adapter/qel/mesh/core/periodic.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::mesh {

class MeshNode;

// The sensing commitment of an organisation: BLAKE3 derive-key of its id under the organisation
// audience label.
std::array<uint8_t, 32> org_sensing_commitment(const identity::OrgId& org);

// What an installation touches besides the node's tables. The shared members may be null (that
// part is then skipped); `registry` must outlive the call.
struct AuthorityInstallContext {
  identity::EntityId node_entity;  // the node's own identity (the certificate's subject)
  uint64_t instance = 0;           // key of the node's registry entry
  NodeRegistry* registry = nullptr;  // null: the process's registry
  std::shared_ptr<behavior::CapabilityIndex> capability_index;
  std::shared_ptr<RecordIndex> record_index;
  std::shared_ptr<OrgCapabilityRows> rows;
  // The organisation capability side: the installed authority is published into its state, and
  // its floors, as they rise, remove the rows of revoked announcers.
  std::optional<behavior::OrgCapabilityTables> org_capabilities;
  // Asks for a fresh capability announcement; called after a successful installation only when
  // the node has been started (its self-reference is set). May be empty.
  std::function<void()> announce;
};

struct NodeTables;

// The installed authority as the organisation capability handler reads it, under `floors`. The
// owner audience's identifier is the first 32 bytes of the audience key material, its payload key
// the key's secret 32 bytes.
std::shared_ptr<const behavior::OrgCapabilityAuthority> org_capability_authority(
    const identity::NodeAuthority& authority, const identity::EntityId& node, const identity::FloorMap& floors);

// The node's tables an installation reads and writes. A value of shared handles.
struct AuthorityInstallTables {
  AuthorityTables authority;
  const Clock* clock = nullptr;
  std::optional<std::array<uint8_t, 32>> sensing_owner_root;  // as configured
  std::shared_ptr<SelfReferenceCell<MeshNode>> self_reference;  // set once the node has started

  static AuthorityInstallTables of(const NodeTables& tables);
};

Status<identity::NodeAuthorityError> install_node_authority(const AuthorityInstallTables& tables,
                                                            const AuthorityInstallContext& ctx,
                                                            const std::shared_ptr<const identity::NodeAuthority>& authority);

}  // namespace qel::mesh
