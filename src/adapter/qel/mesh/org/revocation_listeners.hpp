#pragma once
// The two revocation listeners a node registers on its revocation store, and the slot that says
// which store the node has installed.
//
// - The pending-call listener fails the pending calls of callers whose owner binding fell below a
//   raised floor (every pending call on a reset notification, an empty list).
// - The ownership listener retracts owner bindings from the capability index, raises the
//   revocation epoch and invalidates the record index's older rows (or clears it once the epoch is
//   exhausted), removes organisation capability rows below the floors, and raises the floors of
//   the organisation capability state, whose store drops the rows of revoked announcers.
//
// Each acts only while its guard admits it and while the store it was registered on is still the
// installed one (the registry entry's store for the pending-call listener, the node's slot for the
// ownership listener); a notification from a replaced store is ignored.
//
// The ownership listener takes the revocation epoch's mutex, the record index's and the capability
// rows' locks one after the other (authority_locks.hpp). The pending-call listener completes
// calls under the registry entry's mutex and runs their completions after releasing it.
// Notifications run on the thread that raised the floors, with no store lock held.

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/identity/revocation_watcher.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/org/org_capability_rows.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/org/revocation_epoch.hpp"
#include "src/adapter/qel/mesh/org/installed_store_slot.hpp"
#include "src/runtime/take_slot.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace qel::mesh {

// The node's slot for its ownership listener's watcher. Release what `take` or `replace` returns
// only after the call, since a release waits for running notifications.
using RevocationWatcherSlot = runtime::TakeSlot<std::unique_ptr<identity::RevocationWatcher>>;

class PendingCallListener final : public identity::RevocationListener {
 public:
  PendingCallListener(std::shared_ptr<identity::RevocationListenerGuard> guard, std::weak_ptr<NodeEntry> entry,
                      std::weak_ptr<identity::RevocationCore> core);
  void on_floors_raised(std::span<const identity::RaisedFloor> raised) override;

 private:
  const std::shared_ptr<identity::RevocationListenerGuard> guard_;
  const std::weak_ptr<NodeEntry> entry_;
  const identity::RevocationCore* const core_;  // identity only
};

struct OwnershipTargets {
  std::shared_ptr<InstalledStoreSlot> installed;
  std::shared_ptr<behavior::CapabilityIndex> capability_index;
  std::shared_ptr<RevocationEpoch> epoch;
  std::shared_ptr<RecordIndex> record_index;
  std::shared_ptr<OrgCapabilityRows> rows;
  std::optional<behavior::OrgCapabilityTables> org_capabilities;
};

class OwnershipListener final : public identity::RevocationListener {
 public:
  OwnershipListener(std::shared_ptr<identity::RevocationListenerGuard> guard, OwnershipTargets targets,
                    std::weak_ptr<identity::RevocationCore> core);
  void on_floors_raised(std::span<const identity::RaisedFloor> raised) override;

 private:
  const std::shared_ptr<identity::RevocationListenerGuard> guard_;
  const OwnershipTargets targets_;
  const std::weak_ptr<identity::RevocationCore> core_;
};

// Registers a pending-call listener for `entry` on `core`; releasing the watcher unregisters it.
std::unique_ptr<identity::RevocationWatcher> watch_pending_calls(const std::shared_ptr<identity::RevocationCore>& core,
                                                                 const std::shared_ptr<NodeEntry>& entry);
// Registers an ownership listener over `targets` on `core`.
std::unique_ptr<identity::RevocationWatcher> watch_ownership(const std::shared_ptr<identity::RevocationCore>& core,
                                                             OwnershipTargets targets);

}  // namespace qel::mesh
