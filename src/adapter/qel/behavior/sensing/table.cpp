#include "src/adapter/qel/behavior/sensing/table.hpp"

#include "src/runtime/instant.hpp"
#include "wire/src/codec/fixed.hpp"

namespace qel::sensing {

namespace {

using Entries = std::unordered_map<SensingKey, SensingEntry, wire::SipHasher>;

OptDuration smallest_live(const SensingEntry& entry, MonoTime now, bool local_only) {
  OptDuration out;
  for (const auto& [who, sub] : entry.subscribers) {
    if (local_only && !who.is_local()) continue;
    if (now < sub.expires && (!out || sub.interval < *out)) out = sub.interval;
  }
  return out;
}

IntervalChange change_between(const OptDuration& cached, const OptDuration& now_live) {
  if (now_live) return cached == now_live ? IntervalChange::unchanged() : IntervalChange::set(*now_live);
  return cached ? IntervalChange::cleared() : IntervalChange::unchanged();
}

}  // namespace

std::array<uint8_t, 9> SensingSubscriber::key_bytes() const {
  std::array<uint8_t, 9> out{};
  out[0] = static_cast<uint8_t>(kind_);
  wire::store_le<uint64_t>(out.data() + 1, node_);
  return out;
}

UpsertOutcome SensingTable::upsert_subscription(const SensingKey& key, const SensingSubscriber& subscriber,
                                                Duration interval, Duration ttl, const Key32& scope, MonoTime now) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.floor && interval < *it->second.floor) {
    return UpsertOutcome{.kind = UpsertOutcome::Kind::BelowFloor, .floor = *it->second.floor};
  }
  const bool refresh = it != entries_.end() && it->second.subscribers.contains(subscriber);
  if (!refresh && held_by(subscriber) >= limit_) return UpsertOutcome{.kind = UpsertOutcome::Kind::Refused};
  if (it == entries_.end()) it = entries_.emplace(key, SensingEntry{}).first;
  SensingEntry& entry = it->second;
  entry.subscribers[subscriber] =
      Subscription{.scope = scope, .interval = interval, .ttl = ttl, .expires = runtime::saturating_add(now, ttl)};
  if (!refresh) ++index_[subscriber];
  const OptDuration live = smallest_live(entry, now, false);
  const IntervalChange change = change_between(entry.effective, live);
  entry.effective = live;
  return UpsertOutcome{.kind = UpsertOutcome::Kind::Accepted, .change = change};
}

FloorOutcome SensingTable::set_floor(const SensingKey& key, Duration floor, MonoTime now) {
  FloorOutcome out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  SensingEntry& entry = it->second;
  entry.floor = floor;
  std::erase_if(entry.subscribers, [&](const auto& kv) {
    if (kv.second.interval >= floor) return false;
    out.removed.push_back(kv.first);
    return true;
  });
  for (const auto& who : out.removed) release(who);
  out.change = change_between(entry.effective, smallest_live(entry, now, false));
  if (entry.subscribers.empty()) entries_.erase(it);
  return out;
}

void SensingTable::settle(Entries::iterator it, MonoTime now, std::vector<StreamChange>& out) {
  SensingEntry& entry = it->second;
  const OptDuration live = smallest_live(entry, now, false);
  const IntervalChange change = change_between(entry.effective, live);
  entry.effective = live;
  SensingKey key = it->first;
  if (entry.subscribers.empty()) entries_.erase(it);
  if (change.kind != IntervalChange::Kind::Unchanged) out.push_back(StreamChange{std::move(key), change});
}

std::vector<StreamChange> SensingTable::drain_keys(const std::vector<SensingKey>& keys,
                                                   const SensingSubscriber& subscriber, MonoTime now) {
  std::vector<StreamChange> out;
  for (const SensingKey& key : keys) {
    auto it = entries_.find(key);
    it->second.subscribers.erase(subscriber);
    release(subscriber);
    settle(it, now, out);
  }
  return out;
}

std::vector<StreamChange> SensingTable::drain_matching(const Key32& interest_key, std::optional<uint64_t> node,
                                                       const SensingSubscriber& subscriber, MonoTime now) {
  std::vector<SensingKey> keys;
  for (const auto& [key, entry] : entries_) {
    if (key.interest_key != interest_key || (node && key.node != *node)) continue;
    if (entry.subscribers.contains(subscriber)) keys.push_back(key);
  }
  return drain_keys(keys, subscriber, now);
}

std::vector<StreamChange> SensingTable::drain_peer(uint64_t peer, MonoTime now) {
  const SensingSubscriber subscriber = SensingSubscriber::peer(peer);
  std::vector<SensingKey> keys;
  for (const auto& [key, entry] : entries_) {
    if (entry.subscribers.contains(subscriber)) keys.push_back(key);
  }
  return drain_keys(keys, subscriber, now);
}

std::vector<SensingSubscriber> SensingTable::remove_key(const SensingKey& key) {
  std::vector<SensingSubscriber> out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  for (const auto& [who, sub] : it->second.subscribers) out.push_back(who);
  entries_.erase(it);
  for (const auto& who : out) release(who);
  return out;
}

std::vector<StreamChange> SensingTable::sweep_expired(MonoTime now) {
  std::vector<SensingKey> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  std::vector<StreamChange> out;
  for (const SensingKey& key : keys) {
    auto it = entries_.find(key);
    std::vector<SensingSubscriber> removed;
    std::erase_if(it->second.subscribers, [&](const auto& kv) {
      if (now < kv.second.expires) return false;
      removed.push_back(kv.first);
      return true;
    });
    for (const auto& who : removed) release(who);
    settle(it, now, out);
  }
  return out;
}

std::vector<SensingSubscriber> SensingTable::live_subscribers(const SensingKey& key, MonoTime now) const {
  std::vector<SensingSubscriber> out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  for (const auto& [who, sub] : it->second.subscribers) {
    if (now < sub.expires) out.push_back(who);
  }
  return out;
}

std::optional<Subscription> SensingTable::subscriber_entry(const SensingKey& key,
                                                           const SensingSubscriber& subscriber) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto sub = it->second.subscribers.find(subscriber);
  if (sub == it->second.subscribers.end()) return std::nullopt;
  return sub->second;
}

OptDuration SensingTable::effective_interval(const SensingKey& key, MonoTime now) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? std::nullopt : smallest_live(it->second, now, false);
}

OptDuration SensingTable::local_interval(const SensingKey& key, MonoTime now) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? std::nullopt : smallest_live(it->second, now, true);
}

void SensingTable::clear_node_floors(uint64_t node) {
  for (auto& [key, entry] : entries_) {
    if (key.node == node) entry.floor.reset();
  }
}

uint64_t SensingTable::held_by(const SensingSubscriber& subscriber) const {
  auto it = index_.find(subscriber);
  return it == index_.end() ? 0 : it->second;
}

void SensingTable::set_continuity_state(const SensingKey& key, uint8_t state) {
  if (auto it = entries_.find(key); it != entries_.end()) it->second.continuity_state = state;
}

void SensingTable::release(const SensingSubscriber& subscriber) {
  auto it = index_.find(subscriber);
  if (it == index_.end()) return;
  if (it->second <= 1) {
    index_.erase(it);
  } else {
    --it->second;
  }
}

}  // namespace qel::sensing
