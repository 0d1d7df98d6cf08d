/*
 * Implements the per-peer strike counter, keeping a sharded map of slots in step with a due order
 * keyed by each slot's `free_at`. Reads go through one shard only. Every change that moves
 * `free_at` (a strike, a reset or a clear) takes `order_mu_` first, then the peer's shard, and
 * then moves the peer's position from its old `free_at` to its new one. Eviction at the bound
 * walks that order from its front.
 */
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"

#include "src/runtime/timer_service.hpp"

#include <algorithm>

namespace qel::mesh {
namespace {

using Entry = MembershipRateLimiter::Entry;

// now − start, 0 for a start that lies ahead.
Nanos elapsed_since(MonoTime start, MonoTime now) { return now > start ? Nanos(now - start) : Nanos(0); }

// An entry with no window counts as over, so the first strike opens one at `now`.
bool window_over(const Entry& e, const MembershipLimits& limits, MonoTime now) {
  return !e.window_start || elapsed_since(*e.window_start, now) >= limits.window.to_nanos();
}

// `MonoTime::min()` maps to the smallest count, so a reset entry sorts first and is due at any
// `now`.
int64_t nanos_of(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

// The first instant at which the entry is neither blocked nor inside its window.
MonoTime free_from(const Entry& e, const MembershipLimits& limits) {
  // Example: blocked until 100 s, window started at 80 s, window 60 s: free at max(100, 140) = 140
  // s.
  MonoTime at = MonoTime::min();
  if (e.blocked_until) at = std::max(at, *e.blocked_until);
  // The saturating add keeps a start near the clock's maximum from wrapping to an early instant.
  if (e.window_start) at = std::max(at, runtime::saturating_add(*e.window_start, limits.window.to_nanos()));
  return at;
}

}  // namespace

std::optional<Entry> MembershipRateLimiter::entry(uint64_t peer) const {
  std::optional<Entry> out;
  map_.with_read(peer, [&](const Slot& s) { out = s.entry; });
  return out;
}

uint64_t MembershipRateLimiter::examined() const {
  wire::MutexLock lock(order_mu_);
  return order_.examined();
}

size_t MembershipRateLimiter::positions() const {
  wire::MutexLock lock(order_mu_);
  return order_.size();
}

void MembershipRateLimiter::clear(uint64_t peer) {
  // The lock-free probe lets a clear of an untracked peer return without the order's lock. The
  // entry is looked up again under the lock, because it may change in between.
  if (!map_.with_read(peer, [](const Slot&) {})) return;
  wire::MutexLock lock(order_mu_);
  std::optional<int64_t> was;
  map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    was = it->second.free_at;
    map.erase(it);
  });
  // `was` is the position recorded under the lock, so the order drops exactly the position the
  // erased slot held.
  order_.move(peer, was, std::nullopt);
}

bool MembershipRateLimiter::blocked(uint64_t peer, uint16_t limit, MonoTime now) {
  if (limit == kMembershipLimiterOff) return false;
  std::optional<MonoTime> until;
  map_.with_read(peer, [&](const Slot& s) { until = s.entry.blocked_until; });
  if (!until) return false;
  // Blocked only strictly before the instant. At or after it, the lock-taking reset runs.
  if (now < *until) return true;
  return reset_run_out(peer, now);
}

bool MembershipRateLimiter::reset_run_out(uint64_t peer, MonoTime now) {
  wire::MutexLock lock(order_mu_);
  bool still_blocked = false;
  std::optional<int64_t> was;
  map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end() || !it->second.entry.blocked_until) return;  // reset or cleared meanwhile
    if (now < *it->second.entry.blocked_until) {
      still_blocked = true;  // a strike moved the block out meanwhile
      return;
    }
    was = it->second.free_at;
    // The reset entry may go at once.
    it->second = Slot{Entry{}, nanos_of(MonoTime::min())};
  });
  // Only a reset that happened moves the position. A slot found gone or still blocked leaves the
  // order as it is.
  if (was) order_.move(peer, was, nanos_of(MonoTime::min()));
  return still_blocked;
}

void MembershipRateLimiter::strike(uint64_t peer, const MembershipLimits& limits, MonoTime now) {
  if (limits.limit == kMembershipLimiterOff) return;
  wire::MutexLock lock(order_mu_);
  // Only a peer without an entry, arriving at the bound, evicts. Strikes of tracked peers always
  // proceed.
  if (!map_.with_read(peer, [](const Slot&) {}) && map_.size() >= kMaxMembershipLimiterPeers) {
    // The entries the order reports due at `now` are erased from the map as they are taken.
    order_.take_due(nanos_of(now), [&](uint64_t free) {
      map_.with_write(free, [](auto& map, const auto& k) { map.erase(k); });
    });
    // When nothing could go, this strike is dropped and the peer stays untracked.
    if (map_.size() >= kMaxMembershipLimiterPeers) return;
  }
  std::optional<int64_t> was;
  // `existing` is the tracked slot, or null. On null, emplacing into `insert` creates the slot,
  // and `was` stays empty.
  const int64_t at = map_.update(peer, [&](Slot* existing, std::optional<Slot>& insert) {
    if (existing) was = existing->free_at;
    Slot& s = existing ? *existing : insert.emplace();
    Entry& e = s.entry;
    if (window_over(e, limits, now)) {
      e.window_start = now;
      e.count = 0;
    }
    // Example with limit 16 and the defaults: the 16th strike within 60 s sets `blocked_until` to
    // now + 30 s. A limit of 0 blocks at the first strike, since the count is then at least 1.
    e.count = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{e.count} + 1, 0xFFFF));
    if (e.count >= limits.limit) e.blocked_until = runtime::saturating_add(now, limits.penalty.to_nanos());
    s.free_at = nanos_of(free_from(e, limits));
    return s.free_at;
  });
  order_.move(peer, was, at);
}

bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now) {
  return limiter.blocked(peer, limit, now);
}

void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                              MonoTime now) {
  limiter.strike(peer, limits, now);
}

}  // namespace qel::mesh
