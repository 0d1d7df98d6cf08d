/*
 * Keeps the refusal map and its made-order deque in step. A lookup works on the map alone.
 * `remember`, under `order_mu_`, first drains aged positions, then checks the global and per-peer
 * bounds, then inserts the entry together with a numbered position. Each position carries the made
 * number of the entry it created, so a later entry under the same key is told apart from the one a
 * stale position names. `held_` counts positions per peer rather than entries, and is released
 * whenever a position is dropped.
 */
#include "src/adapter/qel/mesh/servers/membership_reject_cache.hpp"

#include "wire/src/codec/fixed.hpp"

namespace qel::mesh {
namespace {

// Example, lifetime 10 s: an entry stamped at 5 s is live at 14.9 s and aged at 15 s.
bool live(MonoTime stamp, MonoTime now, wire::Duration lifetime) {
  const Nanos age = now > stamp ? Nanos(now - stamp) : Nanos(0);
  return age < lifetime.to_nanos();
}

}  // namespace

MembershipRejectCache::Key MembershipRejectCache::key(uint64_t peer, uint64_t request_id) {
  // The key is 16 bytes: the peer id in bytes 0 to 7 and the request id in bytes 8 to 15, both
  // little-endian.
  Key k{};
  wire::store_le<uint64_t>(k.data(), peer);
  wire::store_le<uint64_t>(k.data() + 8, request_id);
  return k;
}

std::optional<wire::MembershipRejectReason> MembershipRejectCache::lookup(uint64_t peer, uint64_t request_id,
                                                                          MonoTime now, wire::Duration lifetime) {
  // Takes the write lock because an aged entry is erased in place.
  return map_.with_write(key(peer, request_id), [&](auto& map, const auto& k) -> std::optional<wire::MembershipRejectReason> {
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    if (live(it->second.stamp, now, lifetime)) return it->second.reason;
    map.erase(it);  // its position is dropped when a refusal reaches it
    return std::nullopt;
  });
}

bool MembershipRejectCache::remember(uint64_t peer, uint64_t request_id, wire::MembershipRejectReason reason,
                                     MonoTime now, wire::Duration lifetime) {
  wire::MutexLock lock(order_mu_);
  // Draining first frees room before the bounds below are checked.
  take_aged(now, lifetime);
  if (map_.size() >= kMembershipRejectCacheCapacity) return false;
  auto held = held_.find(peer);
  // The share counts positions, so a stale position of a remade key keeps using the peer's share
  // until it is reached.
  if (held != held_.end() && held->second >= kMembershipRejectCachePeerShare) return false;

  const uint64_t made = next_made_++;
  // Replacing an entry under the same key leaves its older position naming nothing. That position
  // is released when reached.
  map_.insert_or_assign(key(peer, request_id), Entry{now, reason, made});
  order_.push_back(Position{peer, request_id, made});
  ++held_[peer];
  // Positions of entries made again behind a live one wait for it; past twice the capacity they
  // are dropped at once, which leaves at most one position an entry.
  if (order_.size() > 2 * kMembershipRejectCacheCapacity) compact();
  return true;
}

void MembershipRejectCache::take_aged(MonoTime now, wire::Duration lifetime) {
  enum class Front { Live, Aged, Unnamed };
  while (!order_.empty()) {
    const Position& p = order_.front();
    ++examined_;
    const Front front = map_.with_write(key(p.peer, p.request_id), [&](auto& map, const auto& k) {
      auto it = map.find(k);
      // Unnamed covers both a key gone through lookup and a key made again with a newer number.
      if (it == map.end() || it->second.made != p.made) return Front::Unnamed;
      if (live(it->second.stamp, now, lifetime)) return Front::Live;
      map.erase(it);
      return Front::Aged;
    });
    // Stops at the first live position and leaves every position behind it untouched.
    if (front == Front::Live) return;
    release(p);
    order_.pop_front();
  }
}

bool MembershipRejectCache::names_entry(const Position& p) const {
  bool named = false;
  // The callback runs only for a present key, so a missing key leaves `named` false.
  map_.with_read(key(p.peer, p.request_id), [&](const Entry& e) { named = e.made == p.made; });
  return named;
}

void MembershipRejectCache::compact() {
  std::deque<Position> kept;
  for (const Position& p : order_) {
    ++examined_;
    if (names_entry(p)) {
      kept.push_back(p);
    } else {
      release(p);
    }
  }
  // Positions keep their made order, so the front still holds the oldest kept position.
  order_.swap(kept);
}

void MembershipRejectCache::release(const Position& p) {
  auto it = held_.find(p.peer);
  if (it == held_.end()) return;
  // A peer whose count reaches zero is erased, so `held_` lists only peers that hold positions.
  if (--it->second == 0) held_.erase(it);
}

uint64_t MembershipRejectCache::examined() const {
  wire::MutexLock lock(order_mu_);
  return examined_;
}

size_t MembershipRejectCache::positions() const {
  wire::MutexLock lock(order_mu_);
  return order_.size();
}

}  // namespace qel::mesh
