#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"

#include "src/runtime/timer_service.hpp"

#include <algorithm>

namespace qel::mesh {
namespace {

using Entry = MembershipRateLimiter::Entry;

// now − start, 0 for a start that lies ahead.
Nanos elapsed_since(MonoTime start, MonoTime now) { return now > start ? Nanos(now - start) : Nanos(0); }

bool window_over(const Entry& e, const MembershipLimits& limits, MonoTime now) {
  return !e.window_start || elapsed_since(*e.window_start, now) >= limits.window.to_nanos();
}

int64_t nanos_of(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

// Lowers `cell` to `value` when that is earlier.
void lower_to(std::atomic<int64_t>& cell, int64_t value) {
  int64_t held = cell.load(std::memory_order_acquire);
  while (value < held && !cell.compare_exchange_weak(held, value, std::memory_order_acq_rel)) {
  }
}

// The first instant at which the entry is neither blocked nor inside its window.
MonoTime free_from(const Entry& e, const MembershipLimits& limits) {
  MonoTime at = MonoTime::min();
  if (e.blocked_until) at = std::max(at, *e.blocked_until);
  if (e.window_start) at = std::max(at, runtime::saturating_add(*e.window_start, limits.window.to_nanos()));
  return at;
}

}  // namespace

void MembershipRateLimiter::clear(uint64_t peer) {
  map_.with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
}

bool MembershipRateLimiter::purge(const MembershipLimits& limits, MonoTime now) {
  purges_.fetch_add(1, std::memory_order_relaxed);
  // Only newcomers read the note, under the admission lock this walk holds. Raised for the walk, it
  // keeps every lowering made meanwhile (an entry reset or added in a shard already walked), and
  // what the walk found joins those below rather than overwriting them.
  next_purge_.store(std::numeric_limits<int64_t>::max(), std::memory_order_release);
  bool removed = false;
  MonoTime first_free = MonoTime::max();
  map_.for_each_shard_write([&](auto& shard) {
    removed |= std::erase_if(shard, [&](const auto& kv) {
                 const Entry& e = kv.second;
                 const bool blocked = e.blocked_until && now < *e.blocked_until;
                 if (!blocked && window_over(e, limits, now)) return true;
                 first_free = std::min(first_free, free_from(e, limits));
                 return false;
               }) > 0;
  });
  if (after_walk_) after_walk_();
  lower_to(next_purge_, nanos_of(first_free));
  return removed;
}

bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now) {
  if (limit == kMembershipLimiterOff) return false;
  return limiter.map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end() || !it->second.blocked_until) return false;
    if (now < *it->second.blocked_until) return true;
    it->second = Entry{};
    // The reset entry may go at once: a full table is walked again at the next newcomer.
    limiter.next_purge_.store(std::numeric_limits<int64_t>::min(), std::memory_order_release);
    return false;
  });
}

void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                              MonoTime now) {
  if (limits.limit == kMembershipLimiterOff) return;
  std::unique_lock admit(limiter.admit_mu_, std::defer_lock);
  if (!limiter.map_.with_read(peer, [](const Entry&) {})) {
    admit.lock();
    if (limiter.map_.size() >= kMaxMembershipLimiterPeers) {
      if (nanos_of(now) < limiter.next_purge_.load(std::memory_order_acquire)) return;
      if (!limiter.purge(limits, now)) return;
    }
  }
  limiter.map_.update(peer, [&](Entry* existing, std::optional<Entry>& insert) {
    Entry& e = existing ? *existing : insert.emplace();
    if (window_over(e, limits, now)) {
      e.window_start = now;
      e.count = 0;
    }
    // A new entry (its window starts now) may go before every other one did.
    if (!existing) lower_to(limiter.next_purge_, nanos_of(runtime::saturating_add(now, limits.window.to_nanos())));
    e.count = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{e.count} + 1, 0xFFFF));
    if (e.count >= limits.limit) e.blocked_until = runtime::saturating_add(now, limits.penalty.to_nanos());
    return 0;
  });
}

}  // namespace qel::mesh
