#include "src/adapter/qel/mesh/servers/membership_reject_cache.hpp"

#include "src/runtime/timer_service.hpp"
#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::mesh {
namespace {

bool live(MonoTime stamp, MonoTime now, wire::Duration lifetime) {
  const Nanos age = now > stamp ? Nanos(now - stamp) : Nanos(0);
  return age < lifetime.to_nanos();
}

}  // namespace

MembershipRejectCache::Key MembershipRejectCache::key(uint64_t peer, uint64_t request_id) {
  Key k{};
  wire::store_le<uint64_t>(k.data(), peer);
  wire::store_le<uint64_t>(k.data() + 8, request_id);
  return k;
}

std::optional<wire::MembershipRejectReason> MembershipRejectCache::lookup(uint64_t peer, uint64_t request_id,
                                                                          MonoTime now, wire::Duration lifetime) {
  return map_.with_write(key(peer, request_id), [&](auto& map, const auto& k) -> std::optional<wire::MembershipRejectReason> {
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    if (live(it->second.stamp, now, lifetime)) return it->second.reason;
    map.erase(it);
    return std::nullopt;
  });
}

bool MembershipRejectCache::remember(uint64_t peer, uint64_t request_id, wire::MembershipRejectReason reason,
                                     MonoTime now, wire::Duration lifetime) {
  if (map_.size() >= kMembershipRejectCacheCapacity) {
    const int64_t now_ns = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
    if (now_ns < next_purge_.load(std::memory_order_acquire)) return false;
    purges_.fetch_add(1, std::memory_order_relaxed);
    MonoTime oldest = now;
    map_.for_each_shard_write([&](auto& shard) {
      std::erase_if(shard, [&](const auto& kv) {
        if (!live(kv.second.stamp, now, lifetime)) return true;
        oldest = std::min(oldest, kv.second.stamp);
        return false;
      });
    });
    const MonoTime ages_out = runtime::saturating_add(oldest, lifetime.to_nanos());
    next_purge_.store(std::chrono::duration_cast<Nanos>(ages_out.time_since_epoch()).count(), std::memory_order_release);
    if (map_.size() >= kMembershipRejectCacheCapacity) return false;
  }
  map_.insert_or_assign(key(peer, request_id), Entry{now, reason});
  return true;
}

}  // namespace qel::mesh
