/*
 * Keeps the name-to-sensor map under one mutex and issues a rising token on each insert.
 * `current_locked` then lets a reader holding `mutex()` check that the sensor it read is still the
 * one registered.
 */
#include "src/adapter/qel/behavior/sensing/sensor_registry.hpp"

#include "wire/src/mutex.hpp"

#include <utility>

namespace qel::sensing {

uint64_t SensorRegistry::insert(const std::string& name, std::shared_ptr<Sensor> sensor) {
  wire::MutexLock lock(mu_);
  // Tokens start at 1 and only grow, so registering the same name again always gives a different
  // token.
  const uint64_t token = next_token_++;
  sensors_.insert_or_assign(name, Found{std::move(sensor), token});
  return token;
}

void SensorRegistry::remove(const std::string& name) {
  wire::MutexLock lock(mu_);
  sensors_.erase(name);
}

std::optional<SensorRegistry::Found> SensorRegistry::lookup(const std::string& name) const {
  wire::MutexLock lock(mu_);
  const auto it = sensors_.find(name);
  if (it == sensors_.end()) return std::nullopt;
  return it->second;
}

bool SensorRegistry::current_locked(const std::string& name, std::optional<uint64_t> token) const {
  const auto it = sensors_.find(name);
  // An unregistered name counts as current only when the caller also expects no sensor.
  if (it == sensors_.end()) return !token.has_value();
  return token && it->second.token == *token;
}

}  // namespace qel::sensing
