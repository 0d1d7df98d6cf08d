#include "src/adapter/qel/behavior/org_capability_tables.hpp"

#include "src/adapter/qel/identity/path_registry.hpp"

namespace qel::behavior {

OrgCapabilityTables OrgCapabilityTables::create() {
  return OrgCapabilityTables{
      .store = std::make_shared<OrgCapabilityStore>(),
      .stats = std::make_shared<OrgCapabilityStats>(),
      .flood = std::make_shared<OrgCapabilityFlood>(),
      .cost = std::make_shared<OrgCapabilityCost>(),
      .state = std::make_shared<std::atomic<std::shared_ptr<const OrgCapabilityState>>>(),
  };
}

OrgCapabilitySource OrgCapabilityTables::source() const {
  return OrgCapabilitySource{
      [slot = state] { return slot->load(std::memory_order_acquire); },
      [](const std::string& directory) {
        return !directory.empty() &&
               identity::path_registry_contains(identity::StoreKey::of_path(directory), directory);
      }};
}

}  // namespace qel::behavior
