#pragma once
// The membership server's memory of recent refusals: (peer, request id) -> when it was refused and
// why, so that a retried Subscribe gets the same answer without being evaluated again and without
// another strike. Only refusals are kept, each for the cache lifetime (twice
// `membership_cache_base`); an entry that has aged out is removed when its key is next looked up,
// or by a later refusal.
//
// Entries are also kept in the order they were made. A refusal first takes the entries that have
// aged out from the front of that order and stops at the first live one, so what it looks at is
// what it takes away and one more: its cost does not grow with the entries held, however their
// ages are spread. A position whose entry went by lookup, or was made again under the same key,
// names it no more and is dropped when reached; it never removes the newer entry.
//
// Bounded: at most `kMembershipRejectCacheCapacity` entries; a refusal that still finds that many
// is not remembered. The room is shared: the refusals of one peer hold at most
// `kMembershipRejectCachePeerShare` places, so no peer fills the cache against the others; a
// refusal past its peer's share is not remembered either. The order holds at most twice the
// capacity in positions.
//
// Thread-safe: a lookup holds one shard's write lock; a refusal holds the order's lock and, within
// it, one shard lock at a time (a lookup never takes the order's lock).

#include "wire/src/channel/membership.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace qel::mesh {

inline constexpr size_t kMembershipRejectCacheCapacity = 4'096;
// Places one peer's refusals may hold: a sixteenth of the cache.
inline constexpr size_t kMembershipRejectCachePeerShare = kMembershipRejectCacheCapacity / 16;

class MembershipRejectCache {
 public:
  // The reason of a refusal of (peer, request id) younger than `lifetime` (its age is 0 when its
  // stamp lies ahead of `now`); an older entry is removed.
  std::optional<wire::MembershipRejectReason> lookup(uint64_t peer, uint64_t request_id, MonoTime now,
                                                     wire::Duration lifetime);
  // Remembers a refusal, replacing one under the same key, after taking the entries aged out at
  // `now` from the front of the order; false when the cache is full of live entries or the peer's
  // refusals hold their whole share.
  bool remember(uint64_t peer, uint64_t request_id, wire::MembershipRejectReason reason, MonoTime now,
                wire::Duration lifetime);
  size_t size() const { return map_.size(); }
  // How many positions of the order refusals have looked at, in all.
  uint64_t examined() const;
  // Positions in the order: one an entry, and those of entries gone or made again until they are
  // reached.
  size_t positions() const;

 private:
  struct Entry {
    MonoTime stamp;
    wire::MembershipRejectReason reason;
    uint64_t made;  // the number of the position that names this entry
  };
  struct Position {
    uint64_t peer;
    uint64_t request_id;
    uint64_t made;
  };
  using Key = std::array<uint8_t, 16>;  // peer LE, request id LE
  static Key key(uint64_t peer, uint64_t request_id);

  // Takes from the front the positions whose entries aged out at `now` or that name none.
  void take_aged(MonoTime now, wire::Duration lifetime) QEL_REQUIRES(order_mu_);
  // Drops every position that names no entry.
  void compact() QEL_REQUIRES(order_mu_);
  // Whether the position still names its entry.
  bool names_entry(const Position& p) const;
  void release(const Position& p) QEL_REQUIRES(order_mu_);

  wire::ShardedMap<Key, Entry> map_;
  mutable wire::Mutex order_mu_;
  std::deque<Position> order_ QEL_GUARDED_BY(order_mu_);
  // Positions held per peer.
  std::unordered_map<uint64_t, uint32_t, wire::SipHasher> held_ QEL_GUARDED_BY(order_mu_);
  uint64_t next_made_ QEL_GUARDED_BY(order_mu_) = 0;
  uint64_t examined_ QEL_GUARDED_BY(order_mu_) = 0;
};

}  // namespace qel::mesh
