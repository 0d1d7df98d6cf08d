#pragma once
// The membership server's memory of recent refusals: (peer, request id) -> when it was refused and
// why, so that a retried Subscribe gets the same answer without being evaluated again and without
// another strike. Only refusals are kept, each for the cache lifetime (twice
// `membership_cache_base`); an entry that has aged out is removed when its key is next looked up,
// or by the purge below.
//
// Bounded: a refusal that finds 4,096 entries or more first drops every entry at least a lifetime
// old; when more than 4,095 remain it is not remembered. A walk that leaves the cache full notes
// when its oldest remaining entry ages out, and no walk runs before then: a full cache of live
// entries costs a refusal no walk at all.
//
// Thread-safe: a lookup or an insert holds one shard's write lock; the purge visits the shards one
// at a time.

#include "wire/src/channel/membership.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace qel::mesh {

inline constexpr size_t kMembershipRejectCacheCapacity = 4'096;

class MembershipRejectCache {
 public:
  // The reason of a refusal of (peer, request id) younger than `lifetime` (its age is 0 when its
  // stamp lies ahead of `now`); an older entry is removed.
  std::optional<wire::MembershipRejectReason> lookup(uint64_t peer, uint64_t request_id, MonoTime now,
                                                     wire::Duration lifetime);
  // Remembers a refusal, replacing one under the same key; false when the cache is full of live
  // entries.
  bool remember(uint64_t peer, uint64_t request_id, wire::MembershipRejectReason reason, MonoTime now,
                wire::Duration lifetime);
  size_t size() const { return map_.size(); }
  // How many full-cache walks ran.
  uint64_t purges() const { return purges_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    MonoTime stamp;
    wire::MembershipRejectReason reason;
  };
  using Key = std::array<uint8_t, 16>;  // peer LE, request id LE
  static Key key(uint64_t peer, uint64_t request_id);

  wire::ShardedMap<Key, Entry> map_;
  // No entry ages out before this instant (nanoseconds of the monotonic clock).
  std::atomic<int64_t> next_purge_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> purges_{0};
};

}  // namespace qel::mesh
