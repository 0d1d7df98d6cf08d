#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"

#include "wire/src/mutex.hpp"

#include <vector>

namespace qel::mesh {

namespace {

using sensing::ContinuityState;

constexpr uint8_t kEnded = static_cast<uint8_t>(ContinuityState::EpochChanged);

// Ends the lease unless it already is; true when it changed.
bool end_lease(sensing::ContinuityRecord& lease, uint8_t reason) {
  if (lease.state == ContinuityState::EpochChanged) return false;
  lease.state = ContinuityState::EpochChanged;
  lease.reason = reason;
  if (lease.last_interval) lease.observed_state = ContinuityState::EpochChanged;
  return true;
}

}  // namespace

bool end_peer_subscriptions(sensing::SharedSensingTable& table, sensing::SharedDeliveryState& state, uint64_t node,
                            uint8_t reason) {
  std::vector<sensing::SensingKey> ended;
  bool health_changed = false;
  {
    wire::MutexLock lock(state.mu);
    for (auto& [key, lease] : state.state.upstream) {
      if (key.node == node && end_lease(lease, reason)) ended.push_back(key);
    }
    for (auto& [key, lease] : state.state.consumed) {
      if (key.node != node) continue;
      const uint8_t before = lease.health_class();
      if (end_lease(lease, reason)) {
        ended.push_back(key);
        health_changed = health_changed || lease.health_class() != before;
      }
    }
  }
  if (!ended.empty()) {
    wire::MutexLock lock(table.mu);
    for (const auto& key : ended) table.table.set_continuity_state(key, kEnded);
  }
  return health_changed;
}

void end_peer_deliveries(sensing::DeliveryTable& table, uint64_t node, uint8_t reason) {
  for (auto& [key, registration] : table.registrations) {
    if (key.node == node && end_lease(registration.continuity, reason)) {
      table.subscriptions.set_continuity_state(key, kEnded);
    }
  }
}

}  // namespace qel::mesh
