/*
 * Tracks, for each stream, its subscribers with their intervals and expiry, and derives the
 * stream's effective interval: the smallest interval among subscribers that have not expired. Each
 * entry indexes its subscribers twice, by subscriber and by (interval, subscriber). Two table-wide
 * indices sit beside the entries: `index_` counts the streams each subscriber holds, and
 * `streams_` groups stream keys by (subscriber, interest key). `hold` and `release` keep these
 * indices in step with each add and remove, and `indices_match_entries` checks this. Upsert and
 * settle compare the recomputed interval with the cached `effective` and store the new value.
 * `visited_` counts loop steps of the scans.
 */
#include "src/adapter/qel/behavior/sensing/table.hpp"

#include "src/runtime/instant.hpp"
#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::sensing {

namespace {

// For example, cached 5s and live 5s gives unchanged; live 3s gives set(3s); cached 5s with no
// live subscriber gives cleared; none on both sides gives unchanged.
IntervalChange change_between(const OptDuration& cached, const OptDuration& now_live) {
  if (now_live) return cached == now_live ? IntervalChange::unchanged() : IntervalChange::set(*now_live);
  return cached ? IntervalChange::cleared() : IntervalChange::unchanged();
}

// The smallest subscriber of the `Peer` kind.
const SensingSubscriber kFirstPeer = SensingSubscriber::peer(0);

}  // namespace

// The layout is the kind byte followed by the node as a little-endian u64.
std::array<uint8_t, 9> SensingSubscriber::key_bytes() const {
  std::array<uint8_t, 9> out{};
  out[0] = static_cast<uint8_t>(kind_);
  wire::store_le<uint64_t>(out.data() + 1, node_);
  return out;
}

// In full mode, the method walks `by_interval` in ascending order and returns the first interval
// whose subscriber is unexpired. For example, with {(2s, A), (5s, B)} and A expired, it returns
// 5s. In local mode, it scans subscribers only while they are local and keeps the smallest
// unexpired interval.
OptDuration SensingTable::smallest_live(const SensingEntry& entry, MonoTime now, bool local_only) const {
  if (local_only) {
    // The local kinds order first among the subscribers.
    OptDuration out;
    for (const auto& [who, sub] : entry.subscribers) {
      ++visited_;
      // The first non-local subscriber ends the local run.
      if (!who.is_local()) break;
      if (now < sub.expires && (!out || sub.interval < *out)) out = sub.interval;
    }
    return out;
  }
  for (const auto& [interval, who] : entry.by_interval) {
    ++visited_;
    const auto sub = entry.subscribers.find(who);
    if (sub != entry.subscribers.end() && now < sub->second.expires) return interval;
  }
  return std::nullopt;
}

// Registers a new hold in the interval index and both table-wide indices. The caller adds the
// subscriber to `entry.subscribers` itself.
void SensingTable::hold(SensingEntry& entry, const SensingKey& key, const SensingSubscriber& subscriber,
                        Duration interval) {
  entry.by_interval.emplace(interval, subscriber);
  ++index_[subscriber];
  streams_[{subscriber, key.interest_key}].insert(key);
}

// Undoes `hold` in the table-wide indices only: the count is erased when it reaches its last
// stream, and the group is erased once empty. The caller removes the subscriber from the entry's
// own maps.
void SensingTable::release(const SensingKey& key, const SensingSubscriber& subscriber) {
  if (auto it = index_.find(subscriber); it != index_.end()) {
    if (it->second <= 1) {
      index_.erase(it);
    } else {
      --it->second;
    }
  }
  if (auto held = streams_.find({subscriber, key.interest_key}); held != streams_.end()) {
    held->second.erase(key);
    if (held->second.empty()) streams_.erase(held);
  }
}

UpsertOutcome SensingTable::upsert_subscription(const SensingKey& key, const SensingSubscriber& subscriber,
                                                Duration interval, Duration ttl, const Key32& scope, MonoTime now) {
  auto it = entries_.find(key);
  // A floor rejects an interval below it even for an existing subscriber. Nothing is changed, and
  // the floor is returned.
  if (it != entries_.end() && it->second.floor && interval < *it->second.floor) {
    return UpsertOutcome{.kind = UpsertOutcome::Kind::BelowFloor, .floor = *it->second.floor};
  }
  const bool refresh = it != entries_.end() && it->second.subscribers.contains(subscriber);
  // The limit applies only to new holds. For example, with a limit of 2 and two streams held, a
  // third stream is refused, while refreshing either held stream is accepted.
  if (!refresh && held_by(subscriber) >= limit_) return UpsertOutcome{.kind = UpsertOutcome::Kind::Refused};
  // The entry is created only after both checks pass, so a refused request leaves no empty entry
  // behind.
  if (it == entries_.end()) it = entries_.emplace(key, SensingEntry{}).first;
  SensingEntry& entry = it->second;
  // The expiry saturates, so a very large TTL cannot wrap around to an early expiry.
  const Subscription fresh{.scope = scope, .interval = interval, .ttl = ttl, .expires = runtime::saturating_add(now, ttl)};
  if (refresh) {
    Subscription& held = entry.subscribers.at(subscriber);
    // The interval is part of the `by_interval` key, so a change needs an erase and a reinsert.
    // The table-wide indices stay as they are because the subscriber still holds the stream.
    if (held.interval != interval) {
      entry.by_interval.erase({held.interval, subscriber});
      entry.by_interval.emplace(interval, subscriber);
    }
    held = fresh;
  } else {
    entry.subscribers.emplace(subscriber, fresh);
    hold(entry, key, subscriber, interval);
  }
  const OptDuration live = smallest_live(entry, now, false);
  const IntervalChange change = change_between(entry.effective, live);
  entry.effective = live;
  return UpsertOutcome{.kind = UpsertOutcome::Kind::Accepted, .change = change};
}

FloorOutcome SensingTable::set_floor(const SensingKey& key, Duration floor, MonoTime now) {
  FloorOutcome out;
  auto it = entries_.find(key);
  // An unknown stream gets no floor recorded and an empty outcome.
  if (it == entries_.end()) return out;
  SensingEntry& entry = it->second;
  entry.floor = floor;
  // The subscribers below the floor are the first ones by interval.
  while (!entry.by_interval.empty() && entry.by_interval.begin()->first < floor) {
    const SensingSubscriber who = entry.by_interval.begin()->second;
    entry.by_interval.erase(entry.by_interval.begin());
    entry.subscribers.erase(who);
    release(key, who);
    out.removed.push_back(who);
  }
  // Reported in subscriber order, as the entry lists them.
  std::sort(out.removed.begin(), out.removed.end());
  // The change is computed against the cached `effective`.
  out.change = change_between(entry.effective, smallest_live(entry, now, false));
  // A stream whose subscribers were all below the floor loses its entry.
  if (entry.subscribers.empty()) entries_.erase(it);
  return out;
}

void SensingTable::settle(SensingEntries::iterator it, MonoTime now, std::vector<StreamChange>& out) {
  SensingEntry& entry = it->second;
  const OptDuration live = smallest_live(entry, now, false);
  const IntervalChange change = change_between(entry.effective, live);
  entry.effective = live;
  // The key is copied before the erase, because erasing invalidates `it->first`.
  SensingKey key = it->first;
  if (entry.subscribers.empty()) entries_.erase(it);
  // Only real interval changes are reported.
  if (change.kind != IntervalChange::Kind::Unchanged) out.push_back(StreamChange{std::move(key), change});
}

std::vector<StreamChange> SensingTable::drain_keys(const std::vector<SensingKey>& keys,
                                                   const SensingSubscriber& subscriber, MonoTime now) {
  std::vector<StreamChange> out;
  for (const SensingKey& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    const auto sub = it->second.subscribers.find(subscriber);
    if (sub == it->second.subscribers.end()) continue;
    // The stored interval is read before `sub` is erased, because the `by_interval` row is keyed
    // by it.
    it->second.by_interval.erase({sub->second.interval, subscriber});
    it->second.subscribers.erase(sub);
    release(key, subscriber);
    settle(it, now, out);
  }
  return out;
}

std::vector<StreamChange> SensingTable::drain_matching(const Key32& interest_key, std::optional<uint64_t> node,
                                                       const SensingSubscriber& subscriber, MonoTime now) {
  // Keys are collected first, because draining calls `release`, which erases from the very set
  // being iterated.
  std::vector<SensingKey> keys;
  const auto held = streams_.find({subscriber, interest_key});
  if (held != streams_.end()) {
    const auto add = [&](const SensingKey& key) {
      ++visited_;
      keys.push_back(key);
    };
    if (node) {
      // With a node given, only the keys `node_streams` yields for that node are drained.
      // Otherwise, all of the subscriber's streams for this interest are drained.
      for (const SensingKey& key : node_streams(held->second, *node)) add(key);
    } else {
      for (const SensingKey& key : held->second) add(key);
    }
  }
  return drain_keys(keys, subscriber, now);
}

std::vector<StreamChange> SensingTable::drain_peer(uint64_t peer, MonoTime now) {
  const SensingSubscriber subscriber = SensingSubscriber::peer(peer);
  // `streams_held` copies the keys out before the drain changes `streams_`.
  return drain_keys(streams_held(subscriber), subscriber, now);
}

// Subscribers are collected before the entry is erased and released afterwards. No interval change
// is reported for the removed stream.
std::vector<SensingSubscriber> SensingTable::remove_key(const SensingKey& key) {
  std::vector<SensingSubscriber> out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  for (const auto& [who, sub] : it->second.subscribers) out.push_back(who);
  entries_.erase(it);
  for (const auto& who : out) release(key, who);
  return out;
}

std::vector<StreamChange> SensingTable::sweep_expired(MonoTime now) {
  std::vector<SensingKey> keys;
  keys.reserve(entries_.size());
  // The keys are snapshotted because `settle` may erase an entry during the loop. Each erase
  // touches only the stream being settled, so every later key is still found.
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  std::vector<StreamChange> out;
  for (const SensingKey& key : keys) {
    auto it = entries_.find(key);
    SensingEntry& entry = it->second;
    for (auto sub = entry.subscribers.begin(); sub != entry.subscribers.end();) {
      // A subscriber counts as expired from `now >= expires` onward, matching the strict `<` test
      // used everywhere else.
      if (now < sub->second.expires) {
        ++sub;
        continue;
      }
      const SensingSubscriber who = sub->first;
      entry.by_interval.erase({sub->second.interval, who});
      // `erase` returns the next subscriber, which keeps the loop valid.
      sub = entry.subscribers.erase(sub);
      release(key, who);
    }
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

bool SensingTable::live_peers_at_least(const SensingKey& key, size_t n, MonoTime now) const {
  // Zero is always reached, even for an unknown stream.
  if (n == 0) return true;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const auto& subscribers = it->second.subscribers;
  size_t live = 0;
  // The walk starts at the smallest `Peer` subscriber and returns as soon as the n-th unexpired
  // one is counted. For example, with n = 2 and peers {live, expired, live}, it returns true at
  // the third peer.
  for (auto sub = subscribers.lower_bound(kFirstPeer); sub != subscribers.end(); ++sub) {
    ++visited_;
    if (now < sub->second.expires && ++live == n) return true;
  }
  return false;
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
  for (auto& [key, entry] : node_streams(entries_, node)) {
    ++visited_;
    // Only the floor is cleared. Existing subscribers and the cached interval are left untouched.
    entry.floor.reset();
  }
}

std::vector<SensingKey> SensingTable::streams_held(const SensingSubscriber& subscriber) const {
  std::vector<SensingKey> keys;
  // A subscriber's groups are contiguous in `streams_`, so the scan runs from the first group for
  // the subscriber until the subscriber changes.
  for (auto it = streams_.lower_bound({subscriber, Key32{}}); it != streams_.end() && it->first.first == subscriber;
       ++it) {
    for (const SensingKey& key : it->second) {
      ++visited_;
      keys.push_back(key);
    }
  }
  return keys;
}

std::vector<SensingKey> SensingTable::node_streams_held(uint64_t node, const SensingSubscriber& subscriber) const {
  std::vector<SensingKey> keys;
  // The method scans every stream `node_streams` yields for the node and tests membership in each
  // one.
  for (const auto& [key, entry] : node_streams(entries_, node)) {
    ++visited_;
    if (entry.subscribers.contains(subscriber)) keys.push_back(key);
  }
  return keys;
}

uint64_t SensingTable::held_by(const SensingSubscriber& subscriber) const {
  auto it = index_.find(subscriber);
  // `release` erases a count when its last stream goes, so an absent entry means zero streams
  // held.
  return it == index_.end() ? 0 : it->second;
}

void SensingTable::set_continuity_state(const SensingKey& key, uint8_t state) {
  // Setting the state on an unknown stream does nothing.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.continuity_state = state;
}

// The method rebuilds each entry's interval index and the whole `streams_` grouping from the
// subscriber maps, then compares them with the stored copies.
bool SensingTable::indices_match_entries() const {
  StreamsHeld held;
  for (const auto& [key, entry] : entries_) {
    std::set<std::pair<Duration, SensingSubscriber>> by_interval;
    for (const auto& [who, sub] : entry.subscribers) {
      by_interval.emplace(sub.interval, who);
      held[{who, key.interest_key}].insert(key);
    }
    if (by_interval != entry.by_interval) return false;
  }
  return held == streams_;
}

}  // namespace qel::sensing
