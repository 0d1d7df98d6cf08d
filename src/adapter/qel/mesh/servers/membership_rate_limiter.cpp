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

}  // namespace

void MembershipRateLimiter::clear(uint64_t peer) {
  map_.with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
}

bool MembershipRateLimiter::purge(const MembershipLimits& limits, MonoTime now) {
  bool removed = false;
  map_.for_each_shard_write([&](auto& shard) {
    removed |= std::erase_if(shard, [&](const auto& kv) {
                 const Entry& e = kv.second;
                 const bool blocked = e.blocked_until && now < *e.blocked_until;
                 return !blocked && window_over(e, limits, now);
               }) > 0;
  });
  return removed;
}

bool membership_peer_blocked(uint64_t peer, MembershipRateLimiter& limiter, uint16_t limit, MonoTime now) {
  if (limit == kMembershipLimiterOff) return false;
  return limiter.map_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end() || !it->second.blocked_until) return false;
    if (now < *it->second.blocked_until) return true;
    it->second = Entry{};
    return false;
  });
}

void record_membership_strike(uint64_t peer, MembershipRateLimiter& limiter, const MembershipLimits& limits,
                              MonoTime now) {
  if (limits.limit == kMembershipLimiterOff) return;
  std::unique_lock admit(limiter.admit_mu_, std::defer_lock);
  if (!limiter.map_.with_read(peer, [](const Entry&) {})) {
    admit.lock();
    if (limiter.map_.size() >= kMaxMembershipLimiterPeers && !limiter.purge(limits, now)) return;
  }
  limiter.map_.update(peer, [&](Entry* existing, std::optional<Entry>& insert) {
    Entry& e = existing ? *existing : insert.emplace();
    if (window_over(e, limits, now)) {
      e.window_start = now;
      e.count = 0;
    }
    e.count = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{e.count} + 1, 0xFFFF));
    if (e.count >= limits.limit) e.blocked_until = runtime::saturating_add(now, limits.penalty.to_nanos());
    return 0;
  });
}

}  // namespace qel::mesh
