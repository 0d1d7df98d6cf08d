/*
 * Builds a fresh set of authority tables, each handle pointing at a newly made object, so two
 * calls share nothing.
 */
#include "src/adapter/qel/mesh/org/authority_tables.hpp"

namespace qel::mesh {

AuthorityTables AuthorityTables::create(const behavior::AdmissionReplayConfig& replay) {
  // Designated initializers must follow AuthorityTables' declaration order, so a new member goes
  // in the same place here.
  return AuthorityTables{
      .installed_store = std::make_shared<InstalledStoreSlot>(),
      .installed_authority = std::make_shared<runtime::SwapSlot<const identity::NodeAuthority>>(),
      .revocation_watcher = std::make_shared<RevocationWatcherSlot>(),
      .revocation_epoch = std::make_shared<RevocationEpoch>(),
      .install_lock = std::make_shared<std::mutex>(),
      .changes = std::make_shared<CounterCell>(0),
      .owner_cert_emission = std::make_shared<CounterCell>(0),
      .emissions = std::make_shared<CounterCell>(0),
      .admission_replay = replay.validate(),
  };
}

}  // namespace qel::mesh
