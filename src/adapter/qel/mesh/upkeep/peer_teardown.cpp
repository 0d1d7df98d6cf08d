#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qel::mesh {

namespace {

using sensing::kNoStream;
using sensing::kStateEnded;

bool asks_for_wake(uint8_t old_state, uint8_t flags) {
  return (old_state == 0 && (flags & 1) != 0) || (old_state == 1 && flags != 2);
}

void mark_ended(sensing::SubscriptionRecord& record, uint8_t reason) {
  record.end_reason = reason;
  record.state = kStateEnded;
  if (record.stream != kNoStream) record.stream_state = kStateEnded;
}

}  // namespace

void end_peer_subscriptions(sensing::SubscriptionRegistry& registry, sensing::SubscriptionTables& tables,
                            uint64_t peer, uint8_t reason) {
  std::vector<sensing::SensingKey> ended;
  bool wake = false;
  {
    std::lock_guard lock(tables.mu);
    for (auto& record : tables.first) {
      if (record.node_id != peer || record.state == kStateEnded) continue;
      mark_ended(record, reason);
      ended.push_back(sensing::SensingKey{record.name, record.key, record.node_id});
    }
    for (auto& record : tables.second) {
      if (record.node_id != peer) continue;
      if (record.stream != kNoStream && asks_for_wake(record.state, record.flags)) wake = true;
      mark_ended(record, reason);
    }
  }

  if (!ended.empty()) {
    std::lock_guard lock(registry.mu);
    for (const auto& key : ended) {
      if (auto it = registry.by_subscription.find(key); it != registry.by_subscription.end()) {
        it->second.state = kStateEnded;
      }
    }
  }

  if (wake) {
    {
      std::lock_guard lock(tables.mu);
      if (tables.watch_version != UINT64_MAX) ++tables.watch_version;
    }
    tables.watch_changed.notify_waiters();
  }
}

void end_peer_deliveries(sensing::DeliveryTable& table, sensing::SubscriptionRegistry& registry, uint64_t peer,
                         uint8_t reason) {
  std::vector<const sensing::SensingKey*> ended;
  for (auto& [key, registration] : table.registrations) {
    if (registration.peer != peer || registration.state == kStateEnded) continue;
    registration.state = kStateEnded;
    registration.end_reason = reason;
    if (registration.stream != kNoStream) registration.stream_state = kStateEnded;
    ended.push_back(&key);
  }
  if (ended.empty()) return;
  std::lock_guard lock(registry.mu);
  for (const auto* key : ended) {
    if (auto it = registry.by_delivery.find(*key); it != registry.by_delivery.end()) it->second.state = kStateEnded;
  }
}

}  // namespace qel::mesh
