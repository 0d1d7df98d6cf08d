#pragma once
// The node's authority tables: the installed node authority and revocation store, the ownership
// listener's watcher, the revocation epoch, the install lock, the counters of installations and
// owner-certificate emission, and the organisation admission replay cache.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. The slots are swapped as a whole; each table states its own
// locking; the counters are atomic.

#include "src/adapter/qel/behavior/org_admission_replay.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/mesh/org/installed_store_slot.hpp"
#include "src/adapter/qel/mesh/org/revocation_epoch.hpp"
#include "src/adapter/qel/mesh/org/revocation_listeners.hpp"
#include "src/runtime/swap_slot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::mesh {

using CounterCell = std::atomic<uint64_t>;

struct AuthorityTables {
  std::shared_ptr<InstalledStoreSlot> installed_store;
  std::shared_ptr<runtime::SwapSlot<const identity::NodeAuthority>> installed_authority;
  // The ownership listener's watcher; released at shutdown.
  std::shared_ptr<RevocationWatcherSlot> revocation_watcher;
  std::shared_ptr<RevocationEpoch> revocation_epoch;
  std::shared_ptr<std::mutex> install_lock;  // held through a whole authority installation
  std::shared_ptr<CounterCell> changes;      // installations that changed something; saturating
  std::shared_ptr<CounterCell> owner_cert_emission;  // flag
  std::shared_ptr<CounterCell> emissions;            // saturating
  // Organisation admissions kept for replay; nothing fills or consults it yet.
  std::shared_ptr<behavior::AdmissionReplayCache> admission_replay;

  // Nothing installed, the first epoch, counters 0, and the empty replay cache of limits the
  // record's check accepted (`AdmissionReplayConfig::validate` ends the process on others).
  static AuthorityTables create(const behavior::AdmissionReplayConfig& replay);
};

}  // namespace qel::mesh
