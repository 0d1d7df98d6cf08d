/*
 * Keeps the service map behind `mu_` and bumps the atomic generation inside the lock after each
 * change, so a reader that sees a new generation finds the change already in the map.
 */
#include "src/adapter/qel/behavior/service_registry.hpp"

#include "wire/src/mutex.hpp"

#include <utility>

namespace qel::behavior {

void ServiceRegistry::put(std::string name, ServiceVisibility visibility) {
  wire::MutexLock lock(mu_);
  // Raises the generation even when the visibility is unchanged.
  services_[std::move(name)] = visibility;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

bool ServiceRegistry::remove(const std::string& name) {
  wire::MutexLock lock(mu_);
  // An unknown name changes nothing, so the generation stays as it was.
  if (services_.erase(name) == 0) return false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::optional<ServiceVisibility> ServiceRegistry::visibility_of(const std::string& name) const {
  wire::MutexLock lock(mu_);
  const auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceEntry> ServiceRegistry::entries() const {
  wire::MutexLock lock(mu_);
  std::vector<ServiceEntry> out;
  out.reserve(services_.size());
  for (const auto& [name, visibility] : services_) out.push_back(ServiceEntry{name, visibility});
  return out;
}

}  // namespace qel::behavior
