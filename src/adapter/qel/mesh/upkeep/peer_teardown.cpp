/*
 * Ends the continuity leases of streams that a departed or changed serving node fed. Each lease
 * that is not yet EpochChanged moves there with the caller's reason, and its key is then marked
 * ended in the matching subscription table. Sensing leases are ended under the delivery state's
 * lock, and the collected keys are applied to the sensing table only after that lock is released.
 * Relay registrations are ended and marked together under the relay slot's lock.
 */
#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"

#include "wire/src/mutex.hpp"

#include <vector>

namespace qel::mesh {

namespace {

using sensing::ContinuityState;

// The subscription tables keep continuity as a byte, so the enum is cast once here.
constexpr uint8_t kEnded = static_cast<uint8_t>(ContinuityState::EpochChanged);

// Ends the lease unless it already is; true when it changed.
bool end_lease(sensing::ContinuityRecord& lease, uint8_t reason) {
  // An already-ended lease keeps its first reason and is not marked again.
  if (lease.state == ContinuityState::EpochChanged) return false;
  lease.state = ContinuityState::EpochChanged;
  lease.reason = reason;
  // The observed state is ended only when the lease has a last interval, that is, when it has seen
  // a delivery.
  if (lease.last_interval) lease.observed_state = ContinuityState::EpochChanged;
  return true;
}

}  // namespace

bool end_peer_subscriptions(sensing::SharedSensingTable& table, sensing::SharedDeliveryState& state, uint64_t node,
                            uint8_t reason) {
  // The keys are collected first, so the delivery lock and the table lock are never held together.
  std::vector<sensing::SensingKey> ended;
  bool health_changed = false;
  state.with([&](sensing::SensingDeliveryState& s) {
    for (auto& [key, lease] : sensing::node_streams(s.upstream, node)) {
      if (end_lease(lease, reason)) ended.push_back(key);
    }
    for (auto& [key, lease] : sensing::node_streams(s.consumed, node)) {
      const uint8_t before = lease.health_class();
      if (end_lease(lease, reason)) {
        ended.push_back(key);
        // Only consumed leases are checked for a health-class change, which tells the caller to
        // raise the capability generation.
        health_changed = health_changed || lease.health_class() != before;
      }
    }
  });
  if (!ended.empty()) {
    table.with([&](sensing::SensingTable& t) {
      for (const auto& key : ended) t.set_continuity_state(key, kEnded);
    });
  }
  return health_changed;
}

void end_peer_deliveries(sensing::DeliveryTable& table, uint64_t node, uint8_t reason) {
  for (auto& [key, registration] : sensing::node_streams(table.registrations, node)) {
    if (end_lease(registration.continuity, reason)) {
      table.subscriptions.set_continuity_state(key, kEnded);
    }
  }
}

void end_peer_deliveries(sensing::SharedRelayState& relay, uint64_t node, uint8_t reason) {
  relay.with([&](std::optional<sensing::RelayState>& state) {
    // With no relay state installed, nothing is ended.
    if (state) end_peer_deliveries(state->deliveries, node, reason);
  });
}

}  // namespace qel::mesh
