#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"

#include "wire/src/bug.hpp"

#include <utility>

namespace qel::sensing {

namespace {

std::optional<wire::Duration> smallest_unexpired(const SensingEntry& entry, MonoTime now) {
  std::optional<wire::Duration> out;
  for (const auto& sub : entry.subscriptions) {
    if (sub.expires > now && (!out || sub.interval < *out)) out = sub.interval;
  }
  return out;
}

}  // namespace

std::vector<DrainedSensing> SensingTable::drain_peer(uint64_t node_id, MonoTime now) {
  std::vector<DrainedSensing> drained;
  for (auto it = entries.begin(); it != entries.end();) {
    auto& subs = it->second.subscriptions;
    const std::optional<wire::Duration> before = smallest_unexpired(it->second, now);
    const size_t removed = std::erase_if(subs, [&](const SensingSubscription& sub) {
      return sub.subscriber_kind == kRemoteSubscriber && sub.subscriber == node_id;
    });
    if (removed == 0) {
      ++it;
      continue;
    }
    const std::optional<wire::Duration> after = smallest_unexpired(it->second, now);
    if (before != after) drained.push_back(DrainedSensing{it->first, after});
    it = subs.empty() ? entries.erase(it) : std::next(it);
  }
  per_peer.erase(node_id);
  return drained;
}

std::optional<wire::Duration> SensingTable::next_expiry_after(const SensingKey& key, MonoTime now) const {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return smallest_unexpired(it->second, now);
}

std::optional<SensingSubscription> SensingTable::subscriber_entry(const SensingKey& key, uint8_t kind,
                                                                  uint64_t subscriber) const {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  for (const auto& sub : it->second.subscriptions) {
    if (sub.subscriber_kind == kind && sub.subscriber == subscriber) return sub;
  }
  return std::nullopt;
}

namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Length first, so that no two (name, key) pairs share bytes.
void put_name_key(std::vector<uint8_t>& out, const std::string& name, const Key32& key) {
  put_u64(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), key.begin(), key.end());
}

}  // namespace

std::vector<uint8_t> InterestKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(8 + name.size() + 32);
  put_name_key(out, name, key);
  return out;
}

std::vector<uint8_t> SensingKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(16 + name.size() + 32);
  put_name_key(out, name, key);
  put_u64(out, node_id);
  return out;
}

std::vector<uint8_t> AudienceKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(41);
  out.push_back(form);
  put_u64(out, scope);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::shared_ptr<SweeperSlot> OrgAudienceState::close() {
  std::multimap<uint64_t, AudienceKey> dropped;  // released outside the lock
  std::shared_ptr<SweeperSlot> slot;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    dropped.swap(deadlines);
    entries.clear();  // keeps the bucket array
    counter = 0;
    marker = kNoMarker;
    slot = sweeper;
  }
  return slot;
}

bool SweeperSlot::try_abort() {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock() || !task || !task->valid()) return false;
  task->abort();
  return true;
}

void OrgAudienceState::install_release_hooks(AudienceReleaseHooks hooks) {
  if (!hooks.refresh || !hooks.expire_due) bug("audience release hooks installed without both hooks");
  hooks_.store(std::make_shared<const AudienceReleaseHooks>(std::move(hooks)));
}

std::optional<uint32_t> OrgAudienceState::refresh(const AudienceScopeRecord& scope) const {
  const auto hooks = hooks_.load();
  if (!hooks) return std::nullopt;
  return hooks->refresh(scope);
}

uint8_t OrgAudienceState::expire_due(const AudienceScopeRecord& scope, uint8_t flag) const {
  const auto hooks = hooks_.load();
  if (!hooks) bug("OrgAudienceState::expire_due called with no release hooks installed");
  const uint8_t outcome = hooks->expire_due(scope, flag);
  if (outcome > 2) bug("OrgAudienceState::expire_due hook answered outcome {} (expected 0, 1 or 2)", outcome);
  return outcome;
}

std::optional<AudienceEntry> OrgAudienceState::remove(const AudienceKey& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  const AudienceEntry entry = it->second;
  entries.erase(it);
  auto [first, last] = deadlines.equal_range(entry.deadline);
  for (auto row = first; row != last; ++row) {
    if (row->second == key) {
      deadlines.erase(row);
      break;
    }
  }
  return entry;
}

SensingTables SensingTables::create(uint64_t peer_limit, std::optional<SensingDeliveryState> delivery) {
  auto slot = std::make_shared<SensingDeliverySlot>();
  slot->state = std::move(delivery);
  return SensingTables{
      .table = std::make_shared<SharedSensingTable>(peer_limit),
      .subscriptions = std::make_shared<SubscriptionTables>(),
      .delivery = std::make_shared<DeliveryTable>(peer_limit),
      .registry = std::make_shared<SubscriptionRegistry>(),
      .delivery_state = std::move(slot),
      .org_audiences = std::make_shared<OrgAudienceState>(),
      .audience_registrations = std::make_shared<AudienceRegistrationTable>(),
      .audience_release_counters = std::make_shared<AudienceReleaseCounters>(),
  };
}

}  // namespace qel::sensing
